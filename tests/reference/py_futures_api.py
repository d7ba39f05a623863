"""Plain-Python versions of FuturesAPI's per-event work: the label and status
tables and the handlers that run once per quote, tick, order event or bar
read-out. The benchmark times them next to the native class."""

from dataclasses import replace
from datetime import datetime

from win32com.client import Dispatch, constants

from quillon.core.constants import OrderStatus
from quillon.core.data import OrderBook, Quote
from quillon.gateways.cqg.wrapper.CELEnvironment import CELSinkBase

INVALID_VALUE = -2147483648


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


class PyFuturesAPI(CELSinkBase):
    def __init__(self):
        self.subscribe_bars_data = {}
        self.order_id = None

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
            if self.eventOrderPlaced.is_set():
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
                self.gateway.process_deal({"deal_id": fill.Id, "order_id": fill.Order.GUID, "updated_time": when,
                                           "filled_avg_price": fill.Price, "filled_quantity": fill.Quantity})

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
