"""Plain-Python versions of FuturesAPI's per-event work: the label and status
tables, the handlers that run once per quote, tick, order event or bar
read-out, the resolve reports and order placement. The benchmark times them
next to the native class; tests compare what each reads, and in which order."""

import threading
from dataclasses import replace
from datetime import datetime

from win32com.client import Dispatch, constants

from quillon.core.constants import Direction, OrderStatus, OrderType
from quillon.core.data import Bar, OrderBook, Quote
from quillon.gateways.cqg.wrapper.CELEnvironment import AssertMessage, CELSinkBase, Trace

INVALID_VALUE = -2147483648
TIMEOUT = 10


def QuoteType2String(quoteType):
    table = {
        constants.qtAsk: "Best ask", constants.qtBid: "Best bid",
        constants.qtCohUndAsk: "Coherent underlying price for the best ask",
        constants.qtCohUndBid: "Coherent underlying price for the best bid",
        constants.qtDayHigh: "Current day high price", constants.qtDayLow: "Current day low price",
        constants.qtDayOpen: "Day open price", constants.qtImpliedAsk: "Implied best ask",
        constants.qtImpliedBid: "Implied best bid", constants.qtIndicativeOpen: "Indicative open",
        constants.qtMarker: "Marker price", constants.qtOutrightAsk: "Outright best ask",
        constants.qtOutrightBid: "Outright best bid", constants.qtSettlement: "Settlement price",
        constants.qtTodayMarker: "Marker price", constants.qtTrade: "Last trade price",
        constants.qtYesterdaySettlement: "Yesterday's settlement price",
    }
    return table[quoteType]


def TickType2String(tickType):
    table = {constants.tptAsk: "Ask price", constants.tptBid: "Bid price",
             constants.tptSettlement: "Settlement price", constants.tptTrade: "Trade price"}
    return table[tickType]


def convert_orderstatus_cqg2quillon(status):
    groups = [
        (("osActiveAt", "osContingent", "osInCancel", "osInClient", "osInModify", "osInTransit", "osNotSent",
          "osParked"), OrderStatus.UNKNOWN),
        (("osInOrderBook",), OrderStatus.SUBMITTED),
        (("osFilled", "osBusted"), OrderStatus.FILLED),
        (("osCanceled",), OrderStatus.CANCELLED),
        (("osRejectFCM", "osRejectGW", "osDisconnected", "osExpired", "osInTransitTimeout"), OrderStatus.FAILED),
    ]
    for names, result in groups:
        for name in names:
            if status == getattr(constants, name):
                return result
    raise ValueError("Order status " + str(status) + " is not valid to be handled by quillon.")


QUOTE_FIELDS = {"Last trade price": "last_price", "Best bid": "bid_price", "Best ask": "ask_price",
                "Day open price": "open_price", "Current day high price": "high_price",
                "Current day low price": "low_price", "Yesterday's settlement price": "prev_close_price"}


def _naive(ts):
    return datetime(year=ts.year, month=ts.month, day=ts.day, hour=ts.hour, minute=ts.minute, second=ts.second)


def _text(obj, fallback):
    try:
        return str(obj)
    except Exception:
        return fallback


def _error_text(error):
    try:
        e = Dispatch(error)
        code, description = e.Code, e.Description
        return "Code: " + str(code) + " Description: " + str(description)
    except Exception:
        return _text(error, "<unprintable error>")


def _request_symbol_text(collection):
    try:
        return str(Dispatch(collection).Request.Symbol)
    except Exception:
        return "<unknown symbol>"


def _set_if_not_set(event):
    if not event.is_set():
        event.set()


class PyFuturesAPI(CELSinkBase):
    def __init__(self):
        self.eventOrderPlaced = threading.Event()
        self.eventQuoteDone = threading.Event()
        self.eventOrderbookDone = threading.Event()
        self.eventBarDone = threading.Event()
        self.subscribe_bars_data = {}
        self.order_id = None
        self._placement_lock = threading.RLock()
        self._ack_lock = threading.Lock()
        self._awaited_order = None

    def Init(self, gateway):
        self.celEnvironment = gateway.celEnvironment
        self.gateway = gateway

    def OnInstrumentChanged(self, cqgInstrument, cqgQuotes, cqgInstrumentProperties):
        instrument = Dispatch(cqgInstrument)
        quotes = Dispatch(cqgQuotes)
        for quote in quotes:
            if not quote.IsValid:
                continue
            symbol = instrument.FullName.split(".")[-1]
            security = self.gateway.get_quillon_security_from_cqg_symbol(symbol)
            if security is None:
                continue
            record = self.gateway.cqg_quotes[security]
            if record is None:
                record = Quote(security=security, exchange=security.exchange, datetime=datetime.now())
            field = QUOTE_FIELDS.get(QuoteType2String(quote.Type))
            if field is not None:
                record = replace(record, **{field: quote.price, "datetime": datetime.now()})
            self.gateway.cqg_quotes[security] = record
            if record.last_price != 0 or (record.bid_price != 0 and record.ask_price != 0):
                self.gateway.process_quote(record)

    def OnTicksAdded(self, cqgTicks, addedTicksCount):
        ticks = Dispatch(cqgTicks)
        for index in range(ticks.Count - addedTicksCount, ticks.Count):
            tick = ticks.Item(index)
            security = self.gateway.get_quillon_security_from_cqg_symbol(ticks.Request.Symbol)
            if security is None:
                continue
            book = self.gateway.cqg_orderbooks[security]
            if book is None:
                book = OrderBook(security=security, exchange=security.exchange, datetime=datetime.now())
            label = TickType2String(tick.PriceType)
            if label == "Ask price":
                book = replace(book, ask_volume_1=tick.Volume, ask_price_1=tick.Price, datetime=datetime.now())
            elif label == "Bid price":
                book = replace(book, bid_volume_1=tick.Volume, bid_price_1=tick.Price, datetime=datetime.now())
            self.gateway.cqg_orderbooks[security] = book
            if book.bid_price_1 != 0 and book.ask_price_1 != 0 and book.bid_volume_1 != 0 and book.ask_volume_1 != 0:
                self.gateway.process_orderbook(book)

    def OnOrderChanged(self, changeType, cqgOrder, oldProperties, cqgFill, cqgError):
        if cqgError is not None:
            return
        order = Dispatch(cqgOrder)
        props = Dispatch(order.Properties)
        status_prop = props(constants.opGWStatus)
        guid_prop = props(constants.opGUID)
        updated = _naive(props(constants.opEventServerTimestamp).Value)
        avg_price = props(constants.opAverageFillPrice).Value
        filled = props(constants.opFilledQuantity).Value
        status = convert_orderstatus_cqg2quillon(status_prop.Value)
        order_id = guid_prop.Value
        if changeType == constants.ctAdded:
            with self._ack_lock:
                awaited = self._awaited_order
                if awaited is not None:
                    ours = order == awaited
                else:
                    ours = not self.eventOrderPlaced.is_set()
                if not ours:
                    print("orderid " + str(order_id) + " is not placed by algo")
                    return
                self.order_id = order_id
                self.eventOrderPlaced.set()
        elif changeType == constants.ctChanged or changeType == constants.ctRemoved:
            self.gateway.process_order({"order_id": order_id, "updated_time": updated, "filled_avg_price": avg_price,
                                        "filled_quantity": filled, "status": status})
        if cqgFill:
            fill = Dispatch(cqgFill)
            if fill.Status == constants.fsNormal:
                when = _naive(fill.Timestamp)
                price, quantity, guid, deal_id = fill.Price, fill.Quantity, fill.Order.GUID, fill.Id
                self.gateway.process_deal({"deal_id": deal_id, "order_id": guid, "updated_time": when,
                                           "filled_avg_price": price, "filled_quantity": quantity})

    def place_order(self, order):
        cqg_symbol = self.gateway.get_cqg_symbol_from_quillon_security(order.security)
        instrument = self.get_instrument_from_cqg_symbol(cqg_symbol)
        if instrument is None:
            raise ValueError("cqg_symbol " + str(cqg_symbol) + " has not been subscribed.")
        order_type, prices = order.order_type, 0
        if order_type == OrderType.LIMIT:
            cqg_type, prices = constants.otLimit, 1
        elif order_type == OrderType.MARKET:
            cqg_type = constants.otMarket
        elif order_type == OrderType.STOP:
            cqg_type, prices = constants.otStop, 2
        else:
            raise ValueError("Unsupported order type " + str(order_type))
        direction = order.direction
        if direction == Direction.LONG:
            side = constants.osdBuy
        elif direction == Direction.SHORT:
            side = constants.osdSell
        else:
            raise ValueError("Unsupported order side " + str(direction))
        account = self.get_account_from_gwaccountid(GWAccountID=self.GWAccountID)
        with self._placement_lock:
            cel = self.celEnvironment.cqgCEL
            args = [cqg_type, instrument, account, order.quantity, side]
            if prices >= 1:
                args.append(order.price)
            if prices == 2:
                args.append(order.stop_price)
            com_order = Dispatch(cel.CreateOrder(*args))
            com_order.Manual = 0
            with self._ack_lock:
                self.eventOrderPlaced.clear()
                self.order_id = None
                self._awaited_order = com_order
            try:
                com_order.Place()
                placed = self.eventOrderPlaced.wait(TIMEOUT)
            finally:
                with self._ack_lock:
                    self._awaited_order = None
                    order_id, self.order_id = self.order_id, None
        AssertMessage(placed, "Order placing timeout!\n" + str(order) + " ")
        if order_id is None:
            raise ValueError("Order id can not be obtained!\n" + str(order))
        if not isinstance(order_id, str):
            raise TypeError("Expected str, got " + type(order_id).__name__)
        return order_id

    def OnInstrumentResolved(self, symbol, cqgInstrument, cqgError):
        if cqgError is not None:
            symbol_text = _text(symbol, "?")
            Trace("Instrument " + symbol_text + " could not be resolved: " + _error_text(cqgError))
            _set_if_not_set(self.eventQuoteDone)
            return
        Dispatch(cqgInstrument).DataSubscriptionLevel = constants.dsQuotesAndBBA
        _set_if_not_set(self.eventQuoteDone)

    def OnTicksResolved(self, cqgTicks, cqgError):
        if cqgError is not None:
            symbol_text = _request_symbol_text(cqgTicks)
            Trace("Ticks for " + symbol_text + " could not be resolved: " + _error_text(cqgError))
        _set_if_not_set(self.eventOrderbookDone)

    def _bar(self, item, security):
        when = _naive(item.Timestamp)
        return Bar(datetime=when, security=security, open=item.Open, high=item.High, low=item.Low, close=item.Close,
                   volume=item.ActualVolume)

    def OnTimedBarsResolved(self, cqgTimedBars, cqgError):
        if cqgError is not None:
            symbol_text = _request_symbol_text(cqgTimedBars)
            Trace("Timed bars for " + symbol_text + " could not be resolved: " + _error_text(cqgError))
            _set_if_not_set(self.eventBarDone)
            return
        bars = Dispatch(cqgTimedBars)
        count = bars.Count
        if count == 0:
            _set_if_not_set(self.eventBarDone)
            return
        security = self.gateway.get_quillon_security_from_cqg_symbol(bars.Request.Symbol)
        stored = self.subscribe_bars_data.get(security)
        if stored is not None and stored:
            _set_if_not_set(self.eventBarDone)
            return
        window = self.subscribe_bars_data[security] = []
        for index in range(count - 1):
            window.append(self._bar(bars.Item(index), security))
        _set_if_not_set(self.eventBarDone)

    def get_subscribe_bars_data(self, security):
        bars = self.subscribe_bars_data.get(security)
        if not bars:
            return None
        fields = ("open", "high", "low", "close", "volume")
        for i in range(1, len(bars)):
            bar, prev = bars[i], bars[i - 1]
            for f in fields:
                value = getattr(bar, f)
                if value == INVALID_VALUE and getattr(prev, f) != INVALID_VALUE:
                    value = getattr(prev, f)
                setattr(bar, f, value)
            bars[i] = bar
        for i in range(len(bars) - 2, -1, -1):
            bar, nxt = bars[i], bars[i + 1]
            for f in fields:
                value = getattr(bar, f)
                if value == INVALID_VALUE and getattr(nxt, f) != INVALID_VALUE:
                    value = getattr(nxt, f)
                setattr(bar, f, value)
            bars[i] = bar
        last = bars[-1]
        if any(getattr(last, f) == INVALID_VALUE for f in fields):
            raise ValueError("The latest bar is INVALID: " + str(last) + ".")
        return bars
