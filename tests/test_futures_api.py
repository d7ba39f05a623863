"""FuturesAPI handlers and requests against small fakes: reading order,
record building, argument checks, the label and status tables."""

import contextlib
import inspect
import pydoc
import threading
from datetime import datetime
from types import SimpleNamespace

import py_futures_api as py
import pytest
from win32com.client import constants as C

from cqg_fakes import ComOrder, CountingEvent, Recording, Root, bound, com_fill, com_order, timestamp
from quillon.core.balance import AccountBalance
from quillon.core.constants import Direction, OrderStatus, OrderType
from quillon.core.data import Bar, OrderBook, Quote
from quillon.core.order import Order
from quillon.gateways.cqg.wrapper import futures_api as fa
from quillon.gateways.cqg.wrapper.CELEnvironment import CELSinkBase
from quillon.gateways.cqg.wrapper.futures_api import FuturesAPI
from support.crash import OddStr
from support.leaks import assert_no_leak

INVALID = fa.INVALID_VALUE


@pytest.fixture
def api():
    return FuturesAPI()


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# ---- module surface ------------------------------------------------------------------


def test_module_constants_and_initial_state(api):
    assert (fa.TIMEOUT, fa.INVALID_VALUE) == (10, -2147483648)
    assert fa.TIMEZONE.zone == "Asia/Hong_Kong"
    assert fa.lock.acquire(blocking=False)
    try:
        assert not fa.lock.acquire(blocking=False)  # not re-entrant
    finally:
        fa.lock.release()
    assert issubclass(FuturesAPI, CELSinkBase) and FuturesAPI.__doc__ == "CQG Integrated Client API"
    state = vars(api)
    assert list(state) == ["eventGatewayIsUp", "eventGatewayIsDown", "eventAccountIsReady", "eventOrderPlaced",
                           "eventQuoteDone", "eventOrderbookDone", "eventBarDone", "subscribe_bars_data",
                           "account_balance", "positions", "order_id", "_placement_lock", "_ack_lock",
                           "_awaited_order"]
    events = [v for v in state.values() if isinstance(v, threading.Event)]
    assert len({id(e) for e in events}) == 7 and not any(e.is_set() for e in events)
    assert state["subscribe_bars_data"] == {} and state["positions"] == [] and state["order_id"] is None
    assert state["_awaited_order"] is None and FuturesAPI()._placement_lock is not state["_placement_lock"]
    assert state["account_balance"] == AccountBalance()


def test_every_event_has_a_handler_and_help_works():
    from quillon.gateways.cqg.wrapper.CELEnvironment import EVENT_NAMES

    assert {n for n in vars(FuturesAPI) if n.startswith("On")} == set(EVENT_NAMES)
    text = pydoc.render_doc(FuturesAPI, renderer=pydoc.plaintext)
    assert "subscribe_bar(self, /, cqg_symbol, lookback_period, freq='1Min')" in text
    assert str(inspect.signature(fa.QuoteType2String)) == "(quoteType)"


@pytest.mark.parametrize("name, text", [
    ("Init", "(self, /, gateway)"),
    ("Logon", "(self, /, user_name, password)"),
    ("subscribe_bar", "(self, /, cqg_symbol, lookback_period, freq='1Min')"),
    ("unsubscribe_bar", "(self, /, cqg_symbol)"),
    ("OnOrderChanged", "(self, /, changeType, cqgOrder, oldProperties, cqgFill, cqgError)"),
])
def test_signatures(name, text):
    assert str(inspect.signature(getattr(FuturesAPI, name))) == text


def test_unsubscribe_bar_goes_through_safe_call(api, capsys):
    assert FuturesAPI.unsubscribe_bar.__wrapped__ is not None
    assert api.unsubscribe_bar("EPZ26") is None  # not bound: the decorator reports it
    assert lines(capsys) == ["[safe_call] FuturesAPI.unsubscribe_bar failed: "
                             "AttributeError(\"'FuturesAPI' object has no attribute 'celEnvironment'\")"]
    with pytest.raises(AttributeError):
        api.unsubscribe_quote("EPZ26")  # no other method is wrapped


@pytest.mark.parametrize("call, message", [
    (lambda a: a.Logon(b"user", "pw"), "Argument 'user_name' has incorrect type (expected str, got bytes)"),
    (lambda a: a.Logon(OddStr("user"), "pw"), "Argument 'user_name' has incorrect type (expected str, got OddStr)"),
    (lambda a: a.Logon("user", None), "Argument 'password' has incorrect type (expected str, got NoneType)"),
    (lambda a: a.subscribe_bar("EPZ26", "100"), "Argument 'lookback_period' has incorrect type (expected int, got str)"),
    (lambda a: a.subscribe_bar("EPZ26", 5, freq=1), "Argument 'freq' has incorrect type (expected str, got int)"),
    (lambda a: a.get_account_from_gwaccountid("1001"),
     "Argument 'GWAccountID' has incorrect type (expected int, got str)"),
    (lambda a: a.cancel_order(None), "Argument 'orderid' has incorrect type (expected str, got NoneType)"),
    (lambda a: a.subscribe_quote(7), "Argument 'cqg_symbol' has incorrect type (expected str, got int)"),
    (lambda a: a.Logoff(1), "Logoff() takes exactly 0 positional arguments (1 given)"),
    (lambda a: a.OnTicksAdded(None), "OnTicksAdded() takes exactly 2 positional arguments (1 given)"),
])
def test_wrong_arguments_raise_type_error_before_any_com_call(api, call, message):
    root = Root()
    bound(api, root=root)
    with pytest.raises(TypeError) as err:
        call(api)
    assert str(err.value) == message
    assert root.calls == []


# ---- tables ----------------------------------------------------------------------------

QUOTE_LABELS = {
    "qtAsk": "Best ask", "qtBid": "Best bid", "qtCohUndAsk": "Coherent underlying price for the best ask",
    "qtCohUndBid": "Coherent underlying price for the best bid", "qtDayHigh": "Current day high price",
    "qtDayLow": "Current day low price", "qtDayOpen": "Day open price", "qtImpliedAsk": "Implied best ask",
    "qtImpliedBid": "Implied best bid", "qtIndicativeOpen": "Indicative open", "qtMarker": "Marker price",
    "qtOutrightAsk": "Outright best ask", "qtOutrightBid": "Outright best bid", "qtSettlement": "Settlement price",
    "qtTodayMarker": "Marker price", "qtTrade": "Last trade price",
    "qtYesterdaySettlement": "Yesterday's settlement price",
}
TICK_LABELS = {"tptAsk": "Ask price", "tptBid": "Bid price", "tptSettlement": "Settlement price",
               "tptTrade": "Trade price"}


def test_label_tables():
    assert {n: fa.QuoteType2String(getattr(C, n)) for n in QUOTE_LABELS} == QUOTE_LABELS
    assert {n: fa.TickType2String(getattr(C, n)) for n in TICK_LABELS} == TICK_LABELS
    for fn, value in ((fa.QuoteType2String, C.tptAsk), (fa.TickType2String, C.qtAsk), (fa.TickType2String, None)):
        with pytest.raises(KeyError) as err:
            fn(value)
        assert err.value.args == (value,)


STATUS_GROUPS = {
    OrderStatus.UNKNOWN: ["osActiveAt", "osContingent", "osInCancel", "osInClient", "osInModify", "osInTransit",
                          "osNotSent", "osParked"],
    OrderStatus.SUBMITTED: ["osInOrderBook"],
    OrderStatus.FILLED: ["osFilled", "osBusted"],
    OrderStatus.CANCELLED: ["osCanceled"],
    OrderStatus.FAILED: ["osRejectFCM", "osRejectGW", "osDisconnected", "osExpired", "osInTransitTimeout"],
}


def test_order_status_mapping():
    for status, names in STATUS_GROUPS.items():
        for name in names:
            assert fa.convert_orderstatus_cqg2quillon(getattr(C, name)) is status, name
    with pytest.raises(ValueError, match=r"^Order status 9999 is not valid to be handled by quillon\.$"):
        fa.convert_orderstatus_cqg2quillon(9999)


# ---- connection and accounts ------------------------------------------------------------


def accounts(*pairs):
    return [SimpleNamespace(GWAccountID=i, GWAccountName=n) for i, n in pairs]


def test_account_lookup_traces_until_found(api, capsys):
    root = Root(Accounts=accounts((1, "A"), (2, "B"), (3, "C")))
    bound(api, root=root)
    assert api.get_account_from_gwaccountid(2.9) is root.Accounts[1]  # int() of a number
    assert lines(capsys) == ["GW Account id: 1 name: A", "GW Account id: 2 name: B", "[Found] GW Account id: 2 name: B"]
    assert api.get_account_from_gwaccountid(7) is None
    assert len(lines(capsys)) == 3


@pytest.mark.parametrize("status, trace, up, down", [
    ("csConnectionUp", "GW connection is UP!", True, False),
    ("csConnectionDown", "GW connection is DOWN!", False, True),
    ("csConnectionDelayed", None, None, False),
    ("csConnectionTrouble", None, None, False),
    ("csConnectionNotLoggedOn", None, None, False),
])
def test_gateway_status(api, capsys, status, trace, up, down):
    api.eventGatewayIsUp.set()
    api.OnGWConnectionStatusChanged(getattr(C, status))
    assert lines(capsys) == ([trace] if trace else [])
    # A down status clears "up", so a later Logon waits for a real connection.
    assert api.eventGatewayIsUp.is_set() is (True if up is None else up)
    assert api.eventGatewayIsDown.is_set() is down


def test_data_connection_status_and_errors(api, capsys):
    api.OnDataConnectionStatusChanged(2)
    api.OnDataError(None, "ignored")
    api.OnDataError(SimpleNamespace(Code=17, Description="no data"), "ignored")
    assert lines(capsys) == ["DataConnectionStatus=2", "OnDataError: Code: 17 Description: no data"]
    assert not api.eventQuoteDone.is_set()


# ---- lookups ---------------------------------------------------------------------------


def test_lookups_prefer_an_exact_symbol(api):
    names = ["F.US.MEPZ26", "F.US.EPZ26", "F.US.EPZ26X"]
    instruments = [SimpleNamespace(FullName=n) for n in names]
    subscriptions = [SimpleNamespace(Request=SimpleNamespace(Symbol=n.split(".")[-1])) for n in names]
    bound(api, root=Root(Instruments=instruments, AllTicks=subscriptions, AllTimedBars=subscriptions))
    cases = [("EPZ26", 1), ("F.US.EPZ26", 1), ("PZ2", 0), ("", 0), ("ZZ", None)]
    for symbol, index in cases:
        want = None if index is None else instruments[index]
        assert api.get_instrument_from_cqg_symbol(symbol) is want, symbol
        want = None if index is None else subscriptions[index]
        if symbol != "F.US.EPZ26":
            assert api.get_ticks_from_cqg_symbol(symbol) is want, symbol
            assert api.get_timedbars_from_cqg_symbol(symbol) is want, symbol


# ---- quotes and order books -------------------------------------------------------------


def quote(kind, price, valid=True):
    return SimpleNamespace(Type=getattr(C, kind), price=price, IsValid=valid)


def test_quote_events_build_and_push_records(api):
    gw = bound(api, symbols=["EPZ26"])
    sec = gw.securities[0]
    inst = SimpleNamespace(FullName="F.US.EPZ26")
    api.OnInstrumentChanged(inst, [quote("qtTrade", 99.0, valid=False), quote("qtBid", 100.0)], None)
    first = gw.cqg_quotes[sec]
    assert (first.bid_price, first.last_price, first.exchange) == (100.0, 0.0, sec.exchange)
    assert gw.pushed["quote"] == []  # bid without ask is not a quote yet
    api.OnInstrumentChanged(inst, [quote("qtAsk", 100.5), quote("qtSettlement", 1.0)], None)
    stored = gw.cqg_quotes[sec]
    assert (stored.bid_price, stored.ask_price) == (100.0, 100.5)
    assert gw.pushed["quote"] == [stored, stored]  # the settlement quote stores and pushes it again
    for kind, field in [("qtTrade", "last_price"), ("qtDayOpen", "open_price"), ("qtDayHigh", "high_price"),
                        ("qtDayLow", "low_price"), ("qtYesterdaySettlement", "prev_close_price")]:
        before = gw.cqg_quotes[sec]
        api.OnInstrumentChanged(inst, [quote(kind, 7.25)], None)
        after = gw.cqg_quotes[sec]
        assert getattr(after, field) == 7.25 and after is not before and after.datetime >= before.datetime
    # Unknown symbols are skipped; an unknown quote type stops at that quote.
    api.OnInstrumentChanged(SimpleNamespace(FullName="F.US.CLEF27"), [quote("qtTrade", 1.0)], None)
    with pytest.raises(KeyError):
        api.OnInstrumentChanged(inst, [quote("qtTrade", 8.0), SimpleNamespace(Type=-1, price=0, IsValid=True)], None)
    assert gw.cqg_quotes[sec].last_price == 8.0


def tick(kind, price, volume):
    return SimpleNamespace(PriceType=getattr(C, kind), Price=price, Volume=volume)


class Ticks:
    def __init__(self, symbol, items):
        self.Request = SimpleNamespace(Symbol=symbol)
        self.items = items
        self.Count = len(items)
        self.read = []

    def Item(self, index):
        self.read.append(index)
        return self.items[index]


def test_tick_events_build_the_book(api):
    gw = bound(api, symbols=["EPZ26"])
    sec = gw.securities[0]
    ticks = Ticks("EPZ26", [tick("tptTrade", 1, 1), tick("tptBid", 99.5, 3), tick("tptAsk", 100.0, 0),
                            tick("tptTrade", 99.75, 2)])
    api.OnTicksAdded(ticks, 0)
    assert ticks.read == [] and gw.cqg_orderbooks[sec] is None
    api.OnTicksAdded(ticks, 3)
    assert ticks.read == [1, 2, 3]
    book = gw.cqg_orderbooks[sec]
    assert isinstance(book, OrderBook)
    assert (book.bid_price_1, book.bid_volume_1, book.ask_price_1, book.ask_volume_1) == (99.5, 3, 100.0, 0)
    assert gw.pushed["orderbook"] == []  # an ask volume of 0 is not a book
    api.OnTicksAdded(Ticks("EPZ26", [tick("tptAsk", 100.0, 4)]), 1)
    assert gw.pushed["orderbook"] == [gw.cqg_orderbooks[sec]]
    api.OnTicksAdded(Ticks("CLEF27", [tick("tptAsk", 1.0, 4)]), 1)  # not the gateway's
    api.OnTicksRemoved(ticks, 0)
    assert len(gw.pushed["orderbook"]) == 1


def test_resolve_events_release_waits_and_report_errors(api, capsys):
    bound(api)
    inst = SimpleNamespace(FullName="F.US.EPZ26", DataSubscriptionLevel=None)
    api.OnInstrumentResolved("EPZ26", inst, None)
    assert inst.DataSubscriptionLevel == C.dsQuotesAndBBA and api.eventQuoteDone.is_set()
    error = SimpleNamespace(Code=3, Description="unknown symbol")
    api.eventQuoteDone.clear()
    api.OnInstrumentResolved("XX", None, error)
    api.OnTicksResolved(Ticks("XX", []), error)
    api.OnTimedBarsResolved(Ticks("XX", []), error)
    assert api.eventQuoteDone.is_set() and api.eventOrderbookDone.is_set() and api.eventBarDone.is_set()
    assert lines(capsys) == ["Instrument XX could not be resolved: Code: 3 Description: unknown symbol",
                             "Ticks for XX could not be resolved: Code: 3 Description: unknown symbol",
                             "Timed bars for XX could not be resolved: Code: 3 Description: unknown symbol"]


# ---- timed bars ----------------------------------------------------------------------


def com_bar(minute, o=1.0, h=2.0, low=0.5, c=1.5, v=10):
    return SimpleNamespace(Timestamp=datetime(2026, 3, 2, 9, minute, 59, 999000), Open=o, High=h, Low=low, Close=c,
                           ActualVolume=v)


def test_timed_bar_events_fill_and_roll_the_window(api, capsys):
    gw = bound(api)
    sec = gw.securities[0]
    bars = Ticks("EPZ26", [com_bar(0)])
    api.OnTimedBarsResolved(bars, None)
    assert api.subscribe_bars_data[sec] == [] and api.eventBarDone.is_set()  # the newest is never stored
    bars = Ticks("EPZ26", [com_bar(0), com_bar(1, o=3.0), com_bar(2)])
    api.OnTimedBarsResolved(bars, None)
    window = api.subscribe_bars_data[sec]
    assert window == [Bar(datetime(2026, 3, 2, 9, 0, 59), sec, 1.0, 2.0, 0.5, 1.5, 10),
                      Bar(datetime(2026, 3, 2, 9, 1, 59), sec, 3.0, 2.0, 0.5, 1.5, 10)]
    api.OnTimedBarsResolved(Ticks("EPZ26", [com_bar(5), com_bar(6), com_bar(7)]), None)
    assert api.subscribe_bars_data[sec] is window and window[0].datetime.minute == 0  # kept
    api.OnTimedBarsAdded(Ticks("EPZ26", [com_bar(0), com_bar(1), com_bar(2)]))  # same time as the last
    assert capsys.readouterr().out == ""
    api.OnTimedBarsAdded(Ticks("EPZ26", [com_bar(1), com_bar(2, c=9.0), com_bar(3)]))
    assert [b.datetime.minute for b in window] == [1, 2] and window[-1].close == 9.0
    assert lines(capsys) == [f"[2] OnTimedBarsAdded: {window[-1]}"]
    api.OnTimedBarsAdded(Ticks("EPZ26", [com_bar(1)]))  # fewer than two: nothing
    api.subscribe_bars_data[sec] = None
    with pytest.raises(AssertionError, match="We should have initiated data in OnTimedBarsResolved first!"):
        api.OnTimedBarsAdded(Ticks("EPZ26", [com_bar(4), com_bar(5)]))


def window_of(*rows):
    return [Bar(datetime(2026, 3, 2, 9, i), "S", *row) for i, row in enumerate(rows)]


@pytest.mark.parametrize("rows, want", [
    # a missing close takes the one before; a missing first open takes the one after
    ([(1, 2, 0, 5, 9), (1, 2, 0, INVALID, 9), (1, 2, 0, 6, 9)], [(1, 2, 0, 5, 9), (1, 2, 0, 5, 9), (1, 2, 0, 6, 9)]),
    ([(INVALID, 2, 0, 5, 9), (7, 2, 0, 5, 9)], [(7, 2, 0, 5, 9), (7, 2, 0, 5, 9)]),
    # runs take the last valid value before them; the newest bar is repaired forward
    ([(1, 2, 0, 5, 9), (INVALID, 2, 0, 5, INVALID), (INVALID, 2, 0, 5, INVALID)],
     [(1, 2, 0, 5, 9), (1, 2, 0, 5, 9), (1, 2, 0, 5, 9)]),
])
def test_bar_window_repair(api, rows, want):
    window = window_of(*rows)
    api.subscribe_bars_data["S"] = window
    assert api.get_subscribe_bars_data("S") is window
    assert [(b.open, b.high, b.low, b.close, b.volume) for b in window] == want


def test_bar_window_without_repair(api):
    assert api.get_subscribe_bars_data("S") is None
    api.subscribe_bars_data["S"] = []
    assert api.get_subscribe_bars_data("S") is None
    api.subscribe_bars_data["S"] = window_of((1, 2, 0, 5, INVALID), (1, 2, 0, 5, INVALID))
    with pytest.raises(ValueError, match=r"^The latest bar is INVALID: Bar\(.*\)\.$"):
        api.get_subscribe_bars_data("S")


def test_subscribe_bar_checks_frequency_first(api, capsys):
    root = Root()
    bound(api, root=root)
    with pytest.raises(ValueError) as err:
        api.subscribe_bar("EPZ26", 10, "5Min")
    assert str(err.value) == "Parameter freq=5Min is Not supported. Only ('1Day', '1Min') are allowed."
    assert capsys.readouterr().out == "" and root.calls == []


def test_dump_bar_traces_one_line(api, capsys):
    bar = SimpleNamespace(Timestamp="T", Open=1, High=2, Low=0, Close=1.5, ActualVolumeFractional=3.0,
                          CommodityVolumeFractional=4.0, ContractVolumeFractional=5.0, TickVolume=6)
    api.dumpBar(bar, 4)
    assert lines(capsys) == ["Bar index: 4 Timestamp T Open 1 High 2 Low 0 Close 1.5 ActualVolumeFractional 3.0 "
                             "CommodityVolumeFractional 4.0 ContractVolumeFractional 5.0 TickVolume 6"]


# ---- orders ----------------------------------------------------------------------


def test_order_event_reading_order_and_dicts(api):
    gw = bound(api)
    log = []
    order = com_order(log, status=C.osFilled, filled=2, avg=101.5)
    fill = com_fill(log, order)
    api.OnOrderChanged(C.ctChanged, order, None, fill, None)
    assert log == ["order.Properties", "prop.status", "prop.guid", "prop.timestamp", "prop.avg", "prop.filled",
                   "fill.Status", "fill.Timestamp", "fill.Price", "fill.Quantity", "fill.Order", "order.GUID",
                   "fill.Id"]
    assert gw.pushed["order"] == [{"order_id": "G-1", "updated_time": datetime(2026, 3, 2, 9, 30, 15),
                                   "filled_avg_price": 101.5, "filled_quantity": 2, "status": OrderStatus.FILLED}]
    assert list(gw.pushed["order"][0]) == ["order_id", "updated_time", "filled_avg_price", "filled_quantity", "status"]
    assert gw.pushed["deal"] == [{"deal_id": "F-1", "order_id": "G-1", "updated_time": datetime(2026, 3, 2, 9, 31, 2),
                                  "filled_avg_price": 101.5, "filled_quantity": 2}]


def test_order_events_that_push_nothing(api, capsys):
    gw = bound(api)
    log = []
    api.OnOrderChanged(C.ctChanged, com_order(log), None, com_fill(log, None), SimpleNamespace(Code=1))
    assert log == []  # an event with an error is not looked at
    order = com_order(log)
    api.OnOrderChanged(C.ctChanged, order, None, com_fill(log, order, status=C.fsNormal + 1), None)
    assert len(gw.pushed["order"]) == 1 and gw.pushed["deal"] == []  # abnormal fill
    api.OnOrderChanged(C.ctAdded, order, None, None, None)
    assert (api.order_id, api.eventOrderPlaced.is_set()) == ("G-1", True)
    api.OnOrderChanged(C.ctAdded, com_order(log, guid="G-2"), None, com_fill(log, order), None)
    assert api.order_id == "G-1" and gw.pushed["deal"] == []
    assert lines(capsys) == ["orderid G-2 is not placed by algo"]
    with pytest.raises(ValueError, match="Order status 1 is not valid"):
        api.OnOrderChanged(C.ctChanged, com_order(log, status=1), None, None, None)
    assert len(gw.pushed["order"]) == 1


class Instrument(SimpleNamespace):
    pass


def order_for(gw, order_type=OrderType.LIMIT, direction=Direction.LONG, price=100.0, stop=None, quantity=2):
    return Order(security=gw.securities[0], price=price, quantity=quantity, direction=direction,
                 order_type=order_type, stop_price=stop)


@pytest.mark.parametrize("order_type, cqg_type, extra", [
    (OrderType.MARKET, "otMarket", ()),
    (OrderType.LIMIT, "otLimit", (100.0,)),
    (OrderType.STOP, "otStop", (100.0, 99.0)),
])
def test_place_order_arguments(api, capsys, order_type, cqg_type, extra):
    instrument = Instrument(FullName="F.US.EPZ26")
    com = SimpleNamespace(Manual=1, placed=0)
    root = Root(Instruments=[instrument], Accounts=accounts((5, "A")), _returns={"CreateOrder": com})
    gw = bound(api, root=root)
    api.GWAccountID = 5

    def place():
        com.placed += 1
        api.order_id = "GUID-1"
        api.eventOrderPlaced.set()

    com.Place = place
    api.eventOrderPlaced.set()  # left set by an earlier placement: cleared first
    api.eventOrderPlaced = CountingEvent(result=False)
    assert api.place_order(order_for(gw, order_type, Direction.SHORT, stop=99.0)) == "GUID-1"
    assert root.calls == [("CreateOrder", (getattr(C, cqg_type), instrument, root.Accounts[0], 2, C.osdSell, *extra))]
    assert (com.Manual, com.placed, api.order_id, api.eventOrderPlaced.waits) == (0, 1, None, [10])


def test_place_order_failures(api):
    com = SimpleNamespace(Manual=1, Place=lambda: None)
    root = Root(Instruments=[Instrument(FullName="F.US.EPZ26")], Accounts=accounts((5, "A")),
                _returns={"CreateOrder": com})
    gw = bound(api, symbols=["EPZ26", "CLEF27"], root=root)
    api.GWAccountID = 5
    other = Order(security=gw.securities[1], price=1, quantity=1, direction=Direction.LONG, order_type=OrderType.LIMIT)
    with pytest.raises(ValueError, match=r"^cqg_symbol CLEF27 has not been subscribed\.$"):
        api.place_order(other)
    with pytest.raises(ValueError, match=r"^Unsupported order type OrderType.FAK"):
        api.place_order(SimpleNamespace(security=gw.securities[0], order_type="OrderType.FAK", direction=None))
    with pytest.raises(ValueError, match=r"^Unsupported order side None$"):
        api.place_order(SimpleNamespace(security=gw.securities[0], order_type=OrderType.MARKET, direction=None))
    assert root.calls == []
    order = order_for(gw)
    api.eventOrderPlaced = CountingEvent(result=False)
    with pytest.raises(AssertionError) as err:
        api.place_order(order)
    assert str(err.value) == f"Order placing timeout!\n{order} "
    api.eventOrderPlaced = CountingEvent(result=True)
    with pytest.raises(ValueError) as err:
        api.place_order(order)
    assert str(err.value) == f"Order id can not be obtained!\n{order}"
    api.eventOrderPlaced = CountingEvent(result=True)
    api.order_id = "left over"  # by an acknowledgement that came after its placement gave up
    with pytest.raises(ValueError, match="^Order id can not be obtained!"):
        api.place_order(order)
    com.Place = lambda: setattr(api, "order_id", 42)
    with pytest.raises(TypeError, match="Expected str, got int"):
        api.place_order(order)
    assert (api.order_id, api._awaited_order) == (None, None)


# ---- the order hand-off, native and plain Python alike ---------------------------------------


class Fixed:
    """Lookups without COM collections, so that either implementation places."""

    def get_instrument_from_cqg_symbol(self, cqg_symbol):
        return "INSTRUMENT"

    def get_account_from_gwaccountid(self, GWAccountID):
        return "ACCOUNT"


@pytest.fixture(params=[FuturesAPI, py.PyFuturesAPI], ids=["native", "python"])
def placing(request):
    api = type("Api", (Fixed, request.param), {})()
    root = Root()
    gw = bound(api, root=root)
    api.GWAccountID = 5
    return api, gw, root


def added(api, order, fill=None):
    api.OnOrderChanged(C.ctAdded, order.wrapper(), None, fill, None)


def lock_is_free(lock):
    """Whether another thread can take ``lock`` (an RLock is always free to its owner)."""
    got = []

    def take():
        got.append(lock.acquire(timeout=5))
        if got[0]:
            lock.release()

    thread = threading.Thread(target=take)
    thread.start()
    thread.join()
    return got == [True]


def test_only_the_order_placed_acknowledges_its_placement(placing, capsys):
    api, gw, root = placing
    foreign, stale, log = ComOrder("G-foreign"), ComOrder("G-stale"), []

    def acknowledge(own):
        added(api, foreign, com_fill(log, foreign))  # another client's order, added first
        added(api, stale)  # of a placement that gave up earlier
        added(api, own)

    root._returns = {"CreateOrder": ComOrder("G-own", on_place=acknowledge)}
    assert api.place_order(order_for(gw)) == "G-own"
    assert lines(capsys) == ["orderid G-foreign is not placed by algo", "orderid G-stale is not placed by algo"]
    assert log == [] and gw.pushed["deal"] == []  # a foreign order's fill is not looked at
    assert (api.order_id, api._awaited_order) == (None, None)


def test_a_placement_that_gives_up_leaves_nothing_behind(placing, capsys):
    api, gw, root = placing
    first = ComOrder("G-first")
    root._returns = {"CreateOrder": first}
    api.eventOrderPlaced = CountingEvent(grace=0.05)
    with pytest.raises(AssertionError, match="^Order placing timeout!\n"):
        api.place_order(order_for(gw))
    assert (api.order_id, api._awaited_order) == (None, None)
    # Its acknowledgement comes after all, while nothing waits: taken as ever.
    added(api, first)
    assert (api.order_id, api.eventOrderPlaced.is_set()) == ("G-first", True)
    # The next placement neither returns it nor takes a repeat of it.
    root._returns = {"CreateOrder": ComOrder("G-next", on_place=lambda own: (added(api, first), added(api, own)))}
    assert api.place_order(order_for(gw)) == "G-next"
    assert lines(capsys) == ["orderid G-first is not placed by algo"]

    def refuse(own):
        raise RuntimeError("refused")

    root._returns = {"CreateOrder": ComOrder("G-refused", on_place=refuse)}
    with pytest.raises(RuntimeError, match="^refused$"):
        api.place_order(order_for(gw))
    assert api._awaited_order is None and lock_is_free(api._placement_lock) and lock_is_free(api._ack_lock)
    added(api, ComOrder("G-later"))  # nothing waits and the event is clear: taken as before
    assert (api.order_id, api.eventOrderPlaced.is_set(), lines(capsys)) == ("G-later", True, [])


# ---- reading order, native and plain Python alike ---------------------------------------


class Logged:
    """Logs the client's reads of its gateway and CQG environment."""

    @property
    def gateway(self):
        self.log.append("self.gateway")
        return self._gateway

    @gateway.setter
    def gateway(self, value):
        self._gateway = value

    @property
    def celEnvironment(self):
        self.log.append("self.celEnvironment")
        return self._environment

    @celEnvironment.setter
    def celEnvironment(self, value):
        self._environment = value


class LoggedText:
    def __init__(self, log, text):
        self.log, self.text = log, text

    def __str__(self):
        self.log.append("str(symbol)")
        return self.text


def _error(log):
    return Recording(log, "error", Code=3, Description="unknown")


def _collection(log, symbol="XX", bars=()):
    return Recording(log, "coll", Count=len(bars), Request=Recording(log, "request", Symbol=symbol),
                     Item=lambda i: bars[i])


def _stop_order(log, gw):
    return Recording(log, "order", security=gw.securities[0], order_type=OrderType.STOP,
                     direction=Direction.SHORT, quantity=2, price=100.0, stop_price=99.0)


@pytest.mark.parametrize("call", [
    lambda api, gw, log: api.OnInstrumentResolved(LoggedText(log, "XX"), None, _error(log)),
    lambda api, gw, log: api.OnTicksResolved(_collection(log), _error(log)),
    lambda api, gw, log: api.OnTimedBarsResolved(_collection(log), _error(log)),
    lambda api, gw, log: api.OnTimedBarsResolved(_collection(log, "EPZ26", [com_bar(0), com_bar(1)]), None),
    lambda api, gw, log: api.OnOrderChanged(C.ctChanged, com_order(log), None, com_fill(log, com_order(log)), None),
    lambda api, gw, log: api.place_order(_stop_order(log, gw)),
], ids=["instrument error", "ticks error", "bars error", "bars", "order changed", "place order"])
def test_reads_in_the_order_python_reads(call, capsys):
    # Getters may have side effects (COM properties do): what the client
    # reads, and the order it reads it in, are part of its behaviour.
    outcomes = []
    for cls in (FuturesAPI, py.PyFuturesAPI):
        api = type("Api", (Logged, Fixed, cls), {})()
        api.log = []
        gw = bound(api)
        api.GWAccountID = 5
        gw.celEnvironment.cqgCEL._returns = {"CreateOrder": ComOrder("G-1", on_place=lambda own: added(api, own))}
        api.log.clear()
        call(api, gw, api.log)
        outcomes.append((api.log, capsys.readouterr().out, gw.pushed, api.subscribe_bars_data))
    assert outcomes[0] == outcomes[1]
    assert outcomes[0][0]


# ---- accounts and positions -------------------------------------------------------------


class Positions:
    def __init__(self, items):
        self.items = items
        self.Count = len(items)

    def ItemByIndex(self, index):
        return self.items[index]


def position(name, side, qty, price=10.0):
    return SimpleNamespace(InstrumentName=name, Side=side, Quantity=qty, AveragePrice=price, OTE=0, ProfitLoss=0)


def account_with(*items, summary=None):
    return SimpleNamespace(GWAccountID=5, GWAccountName="A", Positions=Positions(list(items)), Summary=summary)


def test_update_positions(api, capsys):
    acct = account_with(position("F.US.EPZ26", C.osdBuy, 0), position("F.US.EPZ26", C.osdSell, -3, 12.5),
                        position("F.US.CLEF27", C.osdBuy, 4))
    gw = bound(api, root=Root(Accounts=[acct]))
    api.GWAccountID = 5
    api.update_positions()
    [pos] = api.positions
    assert (pos.security, pos.direction, pos.holding_price, pos.quantity) == (gw.securities[0], Direction.SHORT, 12.5, 3)
    assert isinstance(pos.update_time, datetime)
    before = api.positions
    acct.Positions = Positions([position("F.US.EPZ26", C.osdBuy, 1), position("F.US.EPZ26", "sideways", 1)])
    with pytest.raises(ValueError, match=r"^Return CQG Position Side sideways is invalid!$"):
        api.update_positions()
    assert api.positions is before  # a failed refresh keeps the last complete list
    assert fa.lock.acquire(blocking=False)
    fa.lock.release()


class Summary:
    def __init__(self, fail=None):
        self.fail = fail

    def _value(self, base, which):
        if self.fail:
            raise RuntimeError(self.fail)
        return base + which

    def Balance(self, w): return self._value(1000.0, w)
    def Collaterals(self, w): return self._value(100.0, w)
    def NLV(self, w): return self._value(1200.0, w)
    def MaintenanceMargin(self, w): return self._value(300.0, w)
    def ProfitLoss(self, w): return self._value(50.0, w)
    def UPL(self, w): return self._value(-20.0, w)


def test_update_account_balance(api, capsys):
    acct = account_with(summary=Summary())
    bound(api, root=Root(Accounts=[acct]))
    api.GWAccountID = 5
    api.update_account_balance()
    assert api.account_balance == AccountBalance(cash=1000.0, available_cash=899.0, net_cash_power=1200.0,
                                                 unrealized_pnl=-20.0, realized_pnl=50.0, maintenance_margin=301.0)
    acct.Summary = Summary(fail="summary gone")
    capsys.readouterr()
    api.update_account_balance()
    [line] = lines(capsys)[2:]
    when, _, text = line.partition(": ")
    assert text == "summary gone" and datetime.fromisoformat(when)
    assert api.account_balance == AccountBalance()
    del api.GWAccountID
    api.update_account_balance()  # no account selected: printed, not raised
    assert lines(capsys)[0].endswith("'FuturesAPI' object has no attribute 'GWAccountID'")
    assert fa.lock.acquire(blocking=False)
    fa.lock.release()


def test_account_events(api, capsys):
    acct = SimpleNamespace(GWAccountName="A")
    pos = position("F.US.EPZ26", C.osdBuy, 2, 10.5)
    api.OnAccountChanged(C.actPositionAdded, acct, pos)
    api.OnAccountChanged(C.actPositionChanged, acct, pos)
    api.OnAccountChanged(C.ctAdded, acct, pos)
    assert not api.eventAccountIsReady.is_set()
    api.OnAccountChanged(C.actAccountsReloaded, None, None)
    assert api.eventAccountIsReady.is_set()
    tail = "account - instrument: F.US.EPZ26 average price: 10.5 quantity: 2 OTE: 0 PL: 0"
    assert lines(capsys) == [f"OnAccountChanged - open position is added for A {tail}",
                             f"OnAccountChanged - open position is changed for A {tail}",
                             "OnAccountChanged - Accounts are ready!"]


# ---- overriding and leaks -------------------------------------------------------------


def test_subclass_overrides_are_used(capsys):
    class Api(FuturesAPI):
        def get_account_from_gwaccountid(self, GWAccountID):
            self.asked = GWAccountID
            return None

    api = Api()
    bound(api, root=Root())
    with pytest.raises(ValueError, match="^GWAccountID 8 can not be found!$"):
        api.unsubscribe_account_and_positions(8)
    assert api.asked == 8


def test_no_leaks(api, capsys):
    gw = bound(api)
    inst = SimpleNamespace(FullName="F.US.EPZ26")
    quotes = [quote("qtTrade", 100.0), quote("qtBid", 99.0), quote("qtAsk", 101.0)]
    ticks = Ticks("EPZ26", [tick("tptBid", 99.5, 3), tick("tptAsk", 100.0, 2)])
    class NoLog(list):
        def append(self, item):
            pass

    log = NoLog()
    order = com_order(log, status=C.osFilled)
    fill = com_fill(log, order)
    for name in ("process_quote", "process_orderbook", "process_order", "process_deal"):
        setattr(gw, name, lambda record: None)
    api.subscribe_bars_data["S"] = window_of((INVALID, 2, 0, 5, 9), (1, 2, 0, INVALID, 9))
    calls = [
        lambda: api.OnInstrumentChanged(inst, quotes, None),
        lambda: api.OnTicksAdded(ticks, 2),
        lambda: api.OnOrderChanged(C.ctChanged, order, None, fill, None),
        lambda: api.get_subscribe_bars_data("S"),
        lambda: fa.convert_orderstatus_cqg2quillon(C.osExpired),
        lambda: fa.convert_orderstatus_cqg2quillon(-5),
        lambda: fa.QuoteType2String(-5),
        lambda: api.Logon(b"u", "p"),
        lambda: api.subscribe_bar("EPZ26", 1, "5Min"),
    ]
    for call in calls:
        assert_no_leak(call, calls=1500, warmup=200)
        capsys.readouterr()


class _Discard:
    def write(self, text):
        return len(text)

    def flush(self):
        pass


def test_no_leaks_on_account_and_order_paths(api, capsys):
    acct = account_with(position("F.US.EPZ26", C.osdSell, -3), summary=Summary())
    broken = account_with(position("F.US.EPZ26", "sideways", 1), summary=Summary(fail="gone"))
    broken.GWAccountID = 6
    gw = bound(api, root=Root(Accounts=[acct, broken], Instruments=[Instrument(FullName="F.US.EPZ26")]))
    order = order_for(gw, order_type="bogus")

    def select(account_id, call):
        def run():
            api.GWAccountID = account_id
            call()
        return run

    with contextlib.redirect_stdout(_Discard()):
        for call in (select(5, api.update_positions), select(6, api.update_positions),
                     select(5, api.update_account_balance), select(6, api.update_account_balance),
                     lambda: api.place_order(order), lambda: api.unsubscribe_account_and_positions(99)):
            assert_no_leak(call, calls=1500, warmup=200)
    assert fa.lock.acquire(blocking=False)
    fa.lock.release()



def test_no_leaks_on_the_order_hand_off(capsys):
    api = type("Api", (Fixed, FuturesAPI), {})()
    root = SimpleNamespace()  # records nothing, unlike Root
    gw = bound(api, root=root)
    api.GWAccountID = 5
    order = order_for(gw)
    foreign = ComOrder("G-foreign")

    def acknowledge(own):
        added(api, foreign)
        added(api, own)

    def place(com, event):
        def run():
            root.CreateOrder = lambda *args: com
            api.eventOrderPlaced = event
            api.place_order(order)
        return run

    acknowledged = place(ComOrder("G-own", on_place=acknowledge), threading.Event())
    timed_out = place(ComOrder("G-silent"), CountingEvent(grace=0))
    with contextlib.redirect_stdout(_Discard()):
        for call in (acknowledged, timed_out):
            assert_no_leak(call, calls=1500, warmup=200)
    assert (api.order_id, api._awaited_order) == (None, None)

