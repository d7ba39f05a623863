"""FuturesAPI driven through the simulated CQG server: every request that
waits is answered by an event on the server's own thread while it waits."""

import threading
import time

import pytest
from win32com.client import constants as C

from cqg_fakes import CountingEvent
from quillon.core.constants import Direction, OrderStatus, OrderType
from quillon.core.order import Order
from quillon.gateways.cqg.wrapper import futures_api as fa
from quillon.gateways.cqg.wrapper.futures_api import FuturesAPI
from quillon_sim.cqg import connect


class ThreadNoting(FuturesAPI):
    """Notes the thread each handler runs on (and proves overrides are honoured)."""

    def __init__(self):
        super().__init__()
        self.threads = set()

    def OnGWConnectionStatusChanged(self, connectionStatus):
        self.threads.add(threading.current_thread().name)
        super().OnGWConnectionStatusChanged(connectionStatus)


@pytest.fixture
def sim():
    gateway, server, api = connect(["EPZ26", "MEPZ26"], api=ThreadNoting())
    yield gateway, server, api
    server.close()
    assert server.handler_errors == []


@pytest.fixture
def no_pause(monkeypatch):
    """The account subscription's 2-second pause, recorded instead of slept."""
    pauses = []
    real_sleep = time.sleep
    monkeypatch.setattr(time, "sleep", lambda s: pauses.append(s) if s == 2 else real_sleep(s))
    return pauses


def out_lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_logon_and_logoff(sim, capsys, no_pause):
    gateway, server, api = sim
    api.Logon("trader", "secret")
    assert api.threads == {"cqg-events"}
    assert server.calls[0] == ("GWLogon", ("trader", "secret"))
    api.subscribe_account_and_positions(1001)
    assert no_pause == [2] and api.GWAccountID == 1001
    api.Logoff()
    server.drain()
    out = out_lines(capsys)
    for line in ["Connecting to GW", "Waiting for GW connection...", "GW connection is UP!",
                 "DataConnectionStatus=0", "Logoff from GW", "GW connection is DOWN!",
                 "Successfully logoff account SIM-1001"]:
        assert line in out
    assert out.index("GW connection is DOWN!") < out.index("Successfully logoff account SIM-1001")


def test_logoff_without_a_selected_account(sim, capsys):
    gateway, server, api = sim
    api.Logon("trader", "secret")
    api.Logoff()
    assert "Successfully logoff account None" in out_lines(capsys)


def test_connection_time_outs(sim):
    gateway, server, api = sim
    server.silent |= {"GWLogon", "GWLogoff"}
    api.eventGatewayIsUp = CountingEvent()
    with pytest.raises(AssertionError, match="^GW connection timeout!$"):
        api.Logon("trader", "secret")
    api.eventGatewayIsDown = CountingEvent()
    with pytest.raises(AssertionError, match="^GW disconnection timeout!$"):
        api.Logoff()
    assert api.eventGatewayIsUp.waits == [10] and api.eventGatewayIsDown.waits == [10]


def test_logon_after_the_connection_dropped_waits_again(sim, capsys):
    gateway, server, api = sim
    api.eventGatewayIsUp = up = CountingEvent(grace=2.0)  # room for the up status under load
    api.Logon("trader", "secret")
    server.silent.add("GWLogon")
    api.Logon("trader", "secret")  # still up: returns at once
    server.disconnect()
    server.drain()
    with pytest.raises(AssertionError, match="GW connection timeout!"):
        api.Logon("trader", "secret")
    server.silent.clear()
    api.Logon("trader", "secret")  # the up status sets the event waited on
    assert up.waits == [10, 10, 10, 10]


def test_market_data_subscriptions(sim, capsys):
    gateway, server, api = sim
    api.Logon("trader", "secret")
    ep = gateway.securities[0]
    api.subscribe_quote("MEPZ26")
    api.subscribe_quote("EPZ26")
    api.subscribe_orderbook("EPZ26")
    server.drain()
    quote = gateway.cqg_quotes[ep]
    assert gateway.pushed["quote"][-1] is quote
    assert (quote.last_price, quote.bid_price, quote.ask_price) == (6012.25, 6012.0, 6012.5)
    assert (quote.open_price, quote.high_price, quote.low_price, quote.prev_close_price) == (
        6009.75, 6017.25, 6007.25, 6011.0)
    book = gateway.wait_for("orderbook")
    assert (book.bid_price_1, book.bid_volume_1, book.ask_price_1, book.ask_volume_1) == (6012.0, 12, 6012.5, 9)
    request = next(args[0] for name, args in server.calls if name == "RequestTicks")
    assert (request.Symbol, request.Type, request.TickFilter, request.SessionsFilter, request.Limit) == (
        "EPZ26", C.trtCurrentNotify, C.tfAll, 31, 10)
    server.move("EPZ26", 6020.0)
    assert gateway.wait_for("quote", lambda q: q.last_price == 6020.0) is not None
    assert gateway.wait_for("orderbook", lambda b: b.bid_price_1 == 6019.75) is not None
    # "EPZ26" names its own instrument even though "MEPZ26" was listed first.
    api.unsubscribe_quote("EPZ26")
    assert [i.FullName for i in server.Instruments] == ["F.US.MEPZ26"]
    api.unsubscribe_orderbook("EPZ26")
    api.unsubscribe_orderbook("EPZ26")
    api.unsubscribe_quote("CLEF27")
    assert server.AllTicks.Count == 0 and gateway.cqg_quotes[ep] is not None
    out = out_lines(capsys)
    assert out.count("Successfully unsubscribe orderbook for EPZ26") == 1
    assert "Limit: 10" in out and "Successfully unsubscribe quote for EPZ26" in out


@pytest.mark.parametrize("fault", ["errors", "silent"])
def test_resolve_faults_are_traced(sim, capsys, fault):
    gateway, server, api = sim
    getattr(server, fault).update({"NewInstrument", "RequestTicks", "RequestTimedBars"})
    for name in ("eventQuoteDone", "eventOrderbookDone", "eventBarDone"):
        setattr(api, name, CountingEvent(result=False) if fault == "silent" else threading.Event())
    api.subscribe_quote("EPZ26")
    api.subscribe_orderbook("EPZ26")
    api.subscribe_bar("EPZ26", 3)
    out = out_lines(capsys)
    if fault == "silent":
        reports = ["Instrument for EPZ26 did not resolve in time.", "Ticks for EPZ26 did not resolve in time.",
                   "Timed bars for EPZ26 did not resolve in time."]
    else:
        reports = [line for line in out if "could not be resolved" in line]
        assert [r.split(":")[0] for r in reports] == ["Instrument EPZ26 could not be resolved",
                                                      "Ticks for EPZ26 could not be resolved",
                                                      "Timed bars for EPZ26 could not be resolved"]
    for done in ("eventQuoteDone is done.", "eventOrderbookDone is done.", "eventBarDone is done."):
        assert done in out
    for report in reports:
        assert report in out
    assert api.subscribe_bars_data == {}


def test_timed_bars(sim, capsys):
    gateway, server, api = sim
    api.Logon("trader", "secret")
    ep = gateway.securities[0]
    api.subscribe_bar("EPZ26", 12.9)
    request = next(args[0] for name, args in server.calls if name == "RequestTimedBars")
    assert (request.RangeStart, request.RangeEnd, request.IntradayPeriod, request.HistoricalPeriod) == (
        0, -13, C.pfds1Min, None)
    assert (request.DailyBarClose, request.UpdatesEnabled, request.SessionsFilter) == (
        C.dbcLastQuoteOrSettlement, True, "all")
    assert request.outputs == [(C.tbrContractVolume, True), (C.tbrCommodityVolume, True)]
    window = api.subscribe_bars_data[ep]
    assert len(window) == 12 and any(fa.INVALID_VALUE in (b.open, b.volume) for b in window)
    bars = api.get_subscribe_bars_data(ep)
    assert bars is window and not any(fa.INVALID_VALUE in (b.open, b.high, b.low, b.close, b.volume) for b in bars)
    first = window[0].datetime
    server.complete_bar("EPZ26")
    server.drain()
    assert len(window) == 12 and window[0].datetime > first
    assert any(line.startswith("[2] OnTimedBarsAdded: Bar(") for line in out_lines(capsys))
    api.subscribe_bar("EPZ26", 3, "1Day")
    daily = [args[0] for name, args in server.calls if name == "RequestTimedBars"][-1]
    assert (daily.HistoricalPeriod, daily.IntradayPeriod, daily.RangeEnd) == (C.hpDaily, None, -4)
    assert api.subscribe_bars_data[ep] is window  # a second resolution keeps the filled window
    api.unsubscribe_bar("EPZ26")
    assert ep not in api.subscribe_bars_data
    assert "Successfully unsubscribe timedbar for EPZ26" in out_lines(capsys)


def limit_order(gateway, price, quantity=2, direction=Direction.LONG):
    return Order(security=gateway.securities[0], price=price, quantity=quantity, direction=direction,
                 order_type=OrderType.LIMIT)


@pytest.fixture
def trading(sim, no_pause):
    gateway, server, api = sim
    api.Logon("trader", "secret")
    api.subscribe_quote("EPZ26")
    api.subscribe_account_and_positions(1001)
    return sim


def test_order_that_fills(trading, capsys):
    gateway, server, api = trading
    guid = api.place_order(limit_order(gateway, 6013.0))
    deal = gateway.wait_for("deal")
    assert deal["order_id"] == guid and (deal["filled_avg_price"], deal["filled_quantity"]) == (6012.5, 2)
    server.drain()
    statuses = [u["status"] for u in gateway.pushed["order"] if u["order_id"] == guid]
    assert statuses == [OrderStatus.SUBMITTED, OrderStatus.FILLED]
    api.update_positions()
    api.update_account_balance()
    [pos] = api.positions
    assert (pos.direction, pos.quantity, pos.holding_price) == (Direction.LONG, 2, 6012.5)
    assert api.account_balance.cash == pytest.approx(100_000 - 2 * 1.92)
    second = api.place_order(limit_order(gateway, 6000.0, direction=Direction.LONG))
    assert second != guid
    api.cancel_order(second)
    assert gateway.wait_for("order", lambda u: u["order_id"] == second and u["status"] == OrderStatus.CANCELLED)
    server.post("OnOrderChanged", C.ctAdded, server.Orders.Item(0), None, None, None)  # another client's order
    server.drain()
    assert any(line.endswith("is not placed by algo") for line in out_lines(capsys))


def place_together(api, orders):
    """Places the orders from one thread each, released at once; each
    result is the GUID returned or the exception raised."""
    barrier = threading.Barrier(len(orders))
    results = [None] * len(orders)

    def run(i):
        barrier.wait()
        try:
            results[i] = api.place_order(orders[i])
        except Exception as exc:
            results[i] = exc

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(orders))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    return results


@pytest.mark.parametrize("foreign", [False, True], ids=["alone", "with another client"])
def test_each_placement_gets_its_own_guid(trading, capsys, foreign):
    gateway, server, api = trading
    server.foreign_orders = foreign
    for trial in range(40):
        # Resting buys, told apart by price.
        prices = (6000.0 - trial, 5000.0 - trial)
        results = place_together(api, [limit_order(gateway, p) for p in prices])
        assert all(isinstance(r, str) for r in results), results
        placed = [server.Orders.ItemByGuid(guid) for guid in results]
        assert [(o.price, o.Manual) for o in placed] == [(p, 0) for p in prices]
    server.drain()
    assert len(server.foreign) == (80 if foreign else 0)
    not_ours = sorted(line.split()[1] for line in out_lines(capsys) if line.endswith("is not placed by algo"))
    assert not_ours == sorted(o.GUID for o in server.foreign)


def test_order_placing_faults(trading):
    gateway, server, api = trading
    for fault in ("silent", "errors"):
        getattr(server, fault).add("Place")
        api.eventOrderPlaced = CountingEvent()
        with pytest.raises(AssertionError, match="^Order placing timeout!\n"):
            api.place_order(limit_order(gateway, 6013.0))
        getattr(server, fault).clear()
    server.drain()
    assert gateway.pushed["order"] == [] and gateway.pushed["deal"] == []


def test_account_subscription(sim, no_pause, capsys):
    gateway, server, api = sim
    api.Logon("trader", "secret")
    api.subscribe_account_and_positions(1001)
    with pytest.raises(ValueError, match="^GWAccountID 77 can not be found!$"):
        api.subscribe_account_and_positions(77)
    assert api.GWAccountID == 1001  # the failed selection keeps the previous account
    # A second subscription waits for its own reload of the account list.
    server.silent.add("AccountSubscriptionLevel")
    api.eventAccountIsReady = CountingEvent()
    api.eventAccountIsReady.set()
    with pytest.raises(AssertionError, match="^Accounts coming timeout!$"):
        api.subscribe_account_and_positions(1001)
    server.silent.clear()
    with pytest.raises(ValueError, match="^GWAccountID 77 can not be found!$"):
        api.unsubscribe_account_and_positions(77)
    assert server.AccountSubscriptionLevel == C.aslNone
    api.unsubscribe_account_and_positions(1001)
    account = server.Accounts.Item(0)
    assert (account.AutoSubscribeInstruments, account.PositionSubcriptionLevel) == (False, C.pslNoPositions)
    assert "Unsubscribe account 1001." in out_lines(capsys)


def test_waits_release_the_gil(trading):
    gateway, server, api = trading
    ticks = 0
    stop = threading.Event()

    def spin():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    server.silent.add("Place")
    event = threading.Event()
    api.eventOrderPlaced = event
    threading.Timer(0.3, lambda: (setattr(api, "order_id", "LATE"), event.set())).start()
    try:
        started = ticks
        assert api.place_order(limit_order(gateway, 6013.0)) == "LATE"
        assert ticks > started
    finally:
        stop.set()
        spinner.join()


def test_events_after_logoff_and_for_unknown_objects(sim):
    gateway, server, api = sim
    api.Logon("trader", "secret")
    api.Logoff()
    from quillon_sim.cqg.server import Instrument, Order as SimOrder

    stranger = Instrument(server, "ZZZ", "F.US.ZZZ")
    server.post("OnInstrumentChanged", stranger, server._quotes("EPZ26"), None)
    server.post("OnOrderChanged", C.ctChanged, SimOrder(server, C.otLimit, stranger, None, 1, C.osdBuy), None, None,
                None)
    server.post("OnGWConnectionStatusChanged", C.csConnectionDown)
    server.post("OnAccountChanged", C.actAccountsReloaded, None, None)
    server.drain()
    # Unknown instruments are skipped; an unknown order is still reported to the gateway.
    assert gateway.pushed["quote"] == [] and [u["status"] for u in gateway.pushed["order"]] == [OrderStatus.UNKNOWN]


def test_demo_runs_from_logon_to_fees(no_pause, capsys):
    import importlib.util
    from pathlib import Path

    path = Path(__file__).resolve().parents[1] / "demo" / "futures_demo.py"
    spec = importlib.util.spec_from_file_location("futures_demo", path)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    demo.main()
    out = capsys.readouterr().out
    for start in ("quote   EPZ26: last 6012.25", "deal    F1: 3 @ 6012.5", "status  SUBMITTED -> FILLED",
                  "position CME.EPZ26 LONG 3 @ 6012.5", "fees    commissions=5.76", "logged off"):
        assert start in out
    assert "GW connection" not in out  # traces stay quiet unless asked for
