"""A simulated CQG Integrated Client root object for dry runs and tests.

``CQGServer`` offers the members the COM client calls (logon, accounts,
instruments, ticks, timed bars, orders) over a small deterministic market,
and delivers every event on its own thread, "cqg-events", never on the
caller's: a request that waits for its event is answered while it waits.

Faults are switched on per member:

- ``silent``: names of members whose follow-up event is withheld ("GWLogon",
  "GWLogoff", "NewInstrument", "RequestTicks", "RequestTimedBars", "Place",
  "AccountSubscriptionLevel"), so the waiting request times out;
- ``errors``: names of members whose follow-up event carries a ``SimError``
  ("NewInstrument", "RequestTicks", "RequestTimedBars", "Place");
- ``foreign_orders``: when true, every placement is followed, before its
  acknowledgement, by an order another client placed by hand on the same
  account (added, then in the order book); those orders are listed in
  ``foreign``;
- ``disconnect()`` reports the gateway connection down at any time;
- ``post(event, *args)`` delivers any event, for example one about an order
  or instrument the client never asked for.
"""

import copy
import itertools
import queue
import threading
import traceback
import uuid
from datetime import datetime, timedelta

from win32com.client import constants as C

__all__ = ["CQGServer", "SimError", "INVALID_VALUE", "DEFAULT_CONTRACTS"]

INVALID_VALUE = -2147483648

# Short symbol -> (full name, last price, tick size).
DEFAULT_CONTRACTS = {
    "EPZ26": ("F.US.EPZ26", 6012.25, 0.25),
    "MEPZ26": ("F.US.MEPZ26", 6012.5, 0.25),
    "CLEF27": ("F.US.CLEF27", 71.42, 0.01),
}


class SimError:
    """The COM error object an event may carry."""

    def __init__(self, code, description):
        self.Code = code
        self.Description = description

    def __repr__(self):
        return f"SimError({self.Code!r}, {self.Description!r})"


class Collection:
    """A COM collection: iterable, with Count, Item and ItemByIndex."""

    def __init__(self, items=()):
        self._items = list(items)

    def __iter__(self):
        return iter(list(self._items))

    def __len__(self):
        return len(self._items)

    @property
    def Count(self):
        return len(self._items)

    def Item(self, index):
        return self._items[index]

    ItemByIndex = Item

    def _add(self, item):
        self._items.append(item)

    def _remove(self, item):
        self._items.remove(item)


class Summary:
    """Account summary figures; each is read with an integer selector."""

    def __init__(self, balance, collaterals=0.0):
        self.balance = balance
        self.collaterals = collaterals
        self.profit_loss = 0.0
        self.open_pl = 0.0
        self.margin = 0.0
        self.fail = None  # an exception to raise on every read

    def _read(self, value):
        if self.fail is not None:
            raise self.fail
        return value

    def Balance(self, which):
        return self._read(self.balance)

    def Collaterals(self, which):
        return self._read(self.collaterals)

    def NLV(self, which):
        return self._read(self.balance + self.open_pl)

    def MaintenanceMargin(self, which):
        return self._read(self.margin)

    def ProfitLoss(self, which):
        return self._read(self.profit_loss)

    def UPL(self, which):
        return self._read(self.open_pl)


class Position:
    def __init__(self, instrument_name, side, quantity, average_price):
        self.InstrumentName = instrument_name
        self.Side = side
        self.Quantity = quantity
        self.AveragePrice = average_price
        self.OTE = 0.0
        self.ProfitLoss = 0.0


class Account:
    def __init__(self, account_id, name, balance):
        self.GWAccountID = account_id
        self.GWAccountName = name
        self.Summary = Summary(balance)
        self.Positions = Collection()
        self.AutoSubscribeInstruments = False
        self.PositionSubcriptionLevel = C.pslNoPositions


class Quote:
    def __init__(self, quote_type, price, valid=True):
        self.Type = quote_type
        self.price = price
        self.IsValid = valid


class Instrument:
    def __init__(self, server, symbol, full_name):
        self._server = server
        self._symbol = symbol
        self.FullName = full_name
        self._level = None

    @property
    def DataSubscriptionLevel(self):
        return self._level

    @DataSubscriptionLevel.setter
    def DataSubscriptionLevel(self, level):
        self._level = level
        if level == C.dsQuotesAndBBA:
            self._server._post("OnInstrumentChanged", self, Collection(self._server._quotes(self._symbol)), None)


class Request:
    """A ticks or timed-bars request: plain settable members."""

    def __init__(self):
        self.Symbol = ""
        self.outputs = []

    def IncludeOutput(self, output, include):
        self.outputs.append((output, include))


class Tick:
    def __init__(self, price_type, price, volume, when):
        self.PriceType = price_type
        self.Price = price
        self.Volume = volume
        self.Timestamp = when


class TimedBar:
    def __init__(self, when, o, h, low, c, volume):
        self.Timestamp = when
        self.Open, self.High, self.Low, self.Close = o, h, low, c
        self.ActualVolume = volume
        self.ActualVolumeFractional = volume
        self.CommodityVolumeFractional = volume
        self.ContractVolumeFractional = volume
        self.TickVolume = volume // 3 if volume != INVALID_VALUE else volume


class Subscription(Collection):
    """AllTicks / AllTimedBars entry: items plus the request it answers."""

    def __init__(self, request, items=()):
        super().__init__(items)
        self.Request = request


class Property:
    def __init__(self, value):
        self.Value = value


class Fill:
    def __init__(self, fill_id, order, price, quantity, when, status=None):
        self.Id = fill_id
        self.Order = order
        self.Price = price
        self.Quantity = quantity
        self.Timestamp = when
        self.Status = C.fsNormal if status is None else status


class Order:
    """A COM order. Events carry snapshots of it (copies), which compare
    equal to the order and to each other as COM wrappers of one underlying
    object do, and unequal to every other order."""

    def __init__(self, server, order_type, instrument, account, quantity, side, price=None, stop_price=None):
        self._identity = object()  # shared by the snapshots: the COM object itself
        self._server = server
        self.order_type, self.instrument, self.account = order_type, instrument, account
        self.quantity, self.side, self.price, self.stop_price = quantity, side, price, stop_price
        self.GUID = str(uuid.uuid4())
        self.Manual = 1
        self.status = C.osNotSent
        self.filled_quantity = 0
        self.average_fill_price = 0.0
        self.timestamp = server.now()

    def Properties(self, prop):
        values = {
            C.opGWStatus: self.status,
            C.opGUID: self.GUID,
            C.opEventServerTimestamp: self.timestamp,
            C.opAverageFillPrice: self.average_fill_price,
            C.opFilledQuantity: self.filled_quantity,
        }
        return Property(values[prop])

    def __eq__(self, other):
        if not isinstance(other, Order):
            return NotImplemented
        return self._identity is other._identity

    def __hash__(self):
        return id(self._identity)

    def Place(self):
        self._server._place(self)

    def Cancel(self):
        self._server._cancel(self)


class Orders(Collection):
    def ItemByGuid(self, guid):
        for order in self._items:
            if order.GUID == guid:
                return order
        raise KeyError(f"no order with GUID {guid}")


class CQGServer:
    """The root COM object (``cqgCEL``) of a simulated CQG Integrated Client.

    ``env`` is the CQG environment whose sink receives the events; the
    server installs itself as ``env.cqgCEL``. ``clock`` gives the server's
    time (``datetime.now`` by default).
    """

    def __init__(self, env, contracts=None, accounts=((1001, "SIM-1001", 100_000.0),), clock=datetime.now):
        self.env = env
        env.cqgCEL = self
        self.now = clock
        self.contracts = dict(DEFAULT_CONTRACTS if contracts is None else contracts)
        self.Accounts = Collection(Account(i, n, b) for i, n, b in accounts)
        self.Instruments = Collection()
        self.AllTicks = Collection()
        self.AllTimedBars = Collection()
        self.Orders = Orders()
        self._subscription_level = C.aslNone
        self.silent = set()
        self.errors = set()
        self.foreign_orders = False
        self.foreign = []          # orders placed by the other client
        self.handler_errors = []  # exceptions raised by the sink's handlers
        self.calls = []           # (member, args) of every request, in order
        self.connected = False
        self._last = {s: c[1] for s, c in self.contracts.items()}
        self._ids = itertools.count(1)
        self._events = queue.Queue()
        self._thread = threading.Thread(target=self._deliver, name="cqg-events", daemon=True)
        self._thread.start()

    # ---- event delivery ------------------------------------------------------

    def _deliver(self):
        while True:
            item = self._events.get()
            try:
                if item is None:
                    return
                name, args = item
                try:
                    self.env.fire(name, *args)
                except Exception as exc:  # reported to the test, as COM would drop it
                    self.handler_errors.append(exc)
                    traceback.print_exc()
            finally:
                self._events.task_done()

    def _post(self, name, *args):
        self._events.put((name, args))

    def post(self, name, *args):
        """Delivers any event to the sink on the event thread."""
        self._post(name, *args)

    def drain(self):
        """Returns once every event posted so far has been delivered."""
        self._events.join()

    def close(self):
        """Stops the event thread after the events already posted."""
        if self._thread.is_alive():
            self._events.put(None)
            self._thread.join(5)

    def _answer(self, member, event, *args, error_event=None):
        """Posts the follow-up event of a request, unless the member is silent."""
        if member in self.silent:
            return
        if member in self.errors and error_event is not None:
            self._post(*error_event)
            return
        self._post(event, *args)

    def _error(self, member):
        return SimError(next(self._ids), f"{member} failed (simulated)")

    # ---- connection -------------------------------------------------------------

    def GWLogon(self, user, password):
        self.calls.append(("GWLogon", (user, password)))
        self.connected = True
        self._answer("GWLogon", "OnGWConnectionStatusChanged", C.csConnectionUp)
        self._post("OnDataConnectionStatusChanged", C.csConnectionUp)

    def GWLogoff(self):
        self.calls.append(("GWLogoff", ()))
        self.connected = False
        self._answer("GWLogoff", "OnGWConnectionStatusChanged", C.csConnectionDown)

    def disconnect(self):
        """The gateway connection drops."""
        self.connected = False
        self._post("OnGWConnectionStatusChanged", C.csConnectionDown)

    # ---- accounts -------------------------------------------------------------------

    @property
    def AccountSubscriptionLevel(self):
        return self._subscription_level

    @AccountSubscriptionLevel.setter
    def AccountSubscriptionLevel(self, level):
        self.calls.append(("AccountSubscriptionLevel", (level,)))
        self._subscription_level = level
        if level == C.aslAccountUpdatesAndOrders:
            self._answer("AccountSubscriptionLevel", "OnAccountChanged", C.actAccountsReloaded, None, None)

    # ---- instruments and quotes ------------------------------------------------------

    def _contract(self, symbol):
        return self.contracts.get(symbol)

    def _quotes(self, symbol):
        """One quote of every type; the two implied ones are not valid."""
        last = self._last[symbol]
        step = self.contracts[symbol][2]
        prices = {
            C.qtTrade: last, C.qtBid: last - step, C.qtAsk: last + step, C.qtDayOpen: last - 10 * step,
            C.qtDayHigh: last + 20 * step, C.qtDayLow: last - 20 * step, C.qtYesterdaySettlement: last - 5 * step,
            C.qtSettlement: last - 5 * step, C.qtMarker: last, C.qtTodayMarker: last,
            C.qtIndicativeOpen: last - 9 * step, C.qtOutrightAsk: last + step, C.qtOutrightBid: last - step,
            C.qtCohUndAsk: last + step, C.qtCohUndBid: last - step, C.qtImpliedAsk: last + 2 * step,
            C.qtImpliedBid: last - 2 * step,
        }
        return [Quote(t, p, valid=t not in (C.qtImpliedAsk, C.qtImpliedBid)) for t, p in prices.items()]

    def NewInstrument(self, symbol):
        self.calls.append(("NewInstrument", (symbol,)))
        contract = self._contract(symbol)
        if contract is None or "NewInstrument" in self.errors:
            if "NewInstrument" not in self.silent:
                self._post("OnInstrumentResolved", symbol, None, self._error("NewInstrument"))
            return
        instrument = Instrument(self, symbol, contract[0])
        self.Instruments._add(instrument)
        self._answer("NewInstrument", "OnInstrumentResolved", symbol, instrument, None)

    def RemoveInstrument(self, instrument):
        self.calls.append(("RemoveInstrument", (instrument,)))
        self.Instruments._remove(instrument)

    def move(self, symbol, price):
        """The market of ``symbol`` trades at ``price``: subscribed
        instruments and tick subscriptions hear of it."""
        self._last[symbol] = price
        for instrument in self.Instruments:
            if instrument._symbol == symbol and instrument._level == C.dsQuotesAndBBA:
                self._post("OnInstrumentChanged", instrument, Collection(self._quotes(symbol)), None)
        for ticks in self.AllTicks:
            if ticks.Request.Symbol == symbol:
                self._add_ticks(ticks)

    # ---- ticks ----------------------------------------------------------------------

    def CreateTicksRequest(self):
        return Request()

    def _add_ticks(self, ticks):
        symbol = ticks.Request.Symbol
        last, step = self._last[symbol], self.contracts[symbol][2]
        when = self.now()
        new = [Tick(C.tptBid, last - step, 12, when), Tick(C.tptAsk, last + step, 9, when),
               Tick(C.tptTrade, last, 1, when)]
        for tick in new:
            ticks._add(tick)
        self._post("OnTicksAdded", ticks, len(new))

    def RequestTicks(self, request):
        self.calls.append(("RequestTicks", (request,)))
        ticks = Subscription(request)
        if self._contract(request.Symbol) is None or "RequestTicks" in self.errors:
            if "RequestTicks" not in self.silent:
                self._post("OnTicksResolved", ticks, self._error("RequestTicks"))
            return
        self.AllTicks._add(ticks)
        if "RequestTicks" in self.silent:
            return
        self._post("OnTicksResolved", ticks, None)
        self._add_ticks(ticks)

    def RemoveTicks(self, ticks):
        self.calls.append(("RemoveTicks", (ticks,)))
        self.AllTicks._remove(ticks)

    # ---- timed bars -----------------------------------------------------------------------

    def CreateTimedBarsRequest(self):
        request = Request()
        request.HistoricalPeriod = None
        request.IntradayPeriod = None
        return request

    def _bar(self, symbol, when, index):
        """A deterministic bar; every 7th misses its volume and every 11th
        its open, as the server reports gaps."""
        base = self.contracts[symbol][1]
        step = self.contracts[symbol][2]
        o = base + (index % 5) * step
        c = base + ((index + 2) % 5) * step
        volume = 100 + index
        bar = TimedBar(when, o, max(o, c) + step, min(o, c) - step, c, volume)
        if index % 7 == 3:
            bar.ActualVolume = INVALID_VALUE
        if index % 11 == 5:
            bar.Open = INVALID_VALUE
        return bar

    def _bar_step(self, request):
        return timedelta(days=1) if request.HistoricalPeriod == C.hpDaily else timedelta(minutes=1)

    def RequestTimedBars(self, request):
        self.calls.append(("RequestTimedBars", (request,)))
        bars = Subscription(request)
        symbol = request.Symbol
        if self._contract(symbol) is None or "RequestTimedBars" in self.errors:
            if "RequestTimedBars" not in self.silent:
                self._post("OnTimedBarsResolved", bars, self._error("RequestTimedBars"))
            return
        count = -request.RangeEnd  # bars back, plus the one in progress
        step = self._bar_step(request)
        newest = self.now().replace(second=0, microsecond=0)
        if step.days:
            newest = newest.replace(hour=0, minute=0)
        for i in range(count):
            bars._add(self._bar(symbol, newest - (count - 1 - i) * step, i))
        bars._next = count
        self.AllTimedBars._add(bars)
        self._answer("RequestTimedBars", "OnTimedBarsResolved", bars, None)

    def complete_bar(self, symbol):
        """The bar in progress of every timed-bars subscription of the symbol
        completes and a new one starts."""
        for bars in self.AllTimedBars:
            if bars.Request.Symbol != symbol:
                continue
            step = self._bar_step(bars.Request)
            newest = bars.Item(bars.Count - 1).Timestamp + step
            bars._add(self._bar(symbol, newest, bars._next))
            bars._next += 1
            self._post("OnTimedBarsAdded", bars)

    def RemoveTimedBars(self, timedbars):
        self.calls.append(("RemoveTimedBars", (timedbars,)))
        self.AllTimedBars._remove(timedbars)

    # ---- orders -------------------------------------------------------------------

    def CreateOrder(self, order_type, instrument, account, quantity, side, *prices):
        self.calls.append(("CreateOrder", (order_type, instrument, account, quantity, side, *prices)))
        order = Order(self, order_type, instrument, account, quantity, side, *prices)
        self.Orders._add(order)
        return order

    def _order_event(self, change, order, fill=None, error=None):
        # The event carries the order as it is now, not as it will be when
        # the event thread gets to it.
        order.timestamp = self.now()
        self._post("OnOrderChanged", change, copy.copy(order), None, fill, error)

    def _place(self, order):
        self.calls.append(("Place", (order,)))
        if "Place" in self.silent:
            return
        if "Place" in self.errors:
            self._order_event(C.ctAdded, order, error=self._error("Place"))
            return
        if self.foreign_orders:
            self._foreign_order(order)
        order.status = C.osInTransit
        self._order_event(C.ctAdded, order)
        order.status = C.osInOrderBook
        self._order_event(C.ctChanged, order)
        symbol = next((s for s, c in self.contracts.items() if c[0] == order.instrument.FullName), None)
        if symbol is None:
            return
        last, step = self._last[symbol], self.contracts[symbol][2]
        buy = order.side == C.osdBuy
        touch = last + step if buy else last - step
        if order.order_type == C.otMarket or (order.order_type == C.otLimit and (
                (buy and order.price >= touch) or (not buy and order.price <= touch))):
            self._fill(order, touch)

    def _foreign_order(self, placed):
        """Another client's manual order on the account of ``placed``, added
        before the server gets to ``placed``; it rests unfilled."""
        order = Order(self, C.otLimit, placed.instrument, placed.account, 1, placed.side, placed.price)
        self.Orders._add(order)
        self.foreign.append(order)
        order.status = C.osInTransit
        self._order_event(C.ctAdded, order)
        order.status = C.osInOrderBook
        self._order_event(C.ctChanged, order)

    def _fill(self, order, price):
        order.status = C.osFilled
        order.filled_quantity = order.quantity
        order.average_fill_price = price
        fill = Fill(f"F{next(self._ids)}", order, price, order.quantity, self.now())
        self._order_event(C.ctChanged, order, fill)
        self._book_position(order, price)

    def _book_position(self, order, price):
        account = order.account
        if account is None:
            return
        signed = order.quantity if order.side == C.osdBuy else -order.quantity
        name = order.instrument.FullName
        for position in account.Positions:
            if position.InstrumentName == name:
                position.Quantity += signed
                position.Side = C.osdBuy if position.Quantity >= 0 else C.osdSell
                change = C.actPositionChanged
                break
        else:
            position = Position(name, order.side, signed, price)
            account.Positions._add(position)
            change = C.actPositionAdded
        account.Summary.balance -= 1.92 * order.quantity
        self._post("OnAccountChanged", change, account, position)

    def _cancel(self, order):
        self.calls.append(("Cancel", (order,)))
        if order.status in (C.osFilled, C.osCanceled):
            return
        order.status = C.osCanceled
        self._order_event(C.ctChanged, order)
        self.Orders._remove(order)
        self._order_event(C.ctRemoved, order)
