"""MainlandGateway end to end: a real redis-server and the simulated bridge
agent running as its own process, driven as the framework drives a gateway."""

import datetime as dt
import inspect
import json
import os
import re
import subprocess
import sys
import textwrap
import threading

import pytest

import py_mainland_gateway as ref
from gateway_helpers import (FAULTS, MOUTAI, PAB, PFB, QmtConfig, RecordingLink, listener_threads, subscribers,
                             wait_for)
from quillon.core.balance import AccountBalance
from quillon.core.constants import Direction, OrderStatus, OrderType
from quillon.core.order import Order
from quillon.core.security import Stock
from quillon.gateways import BaseGateway
from quillon.gateways.qmt import mainland_gateway as mg
from quillon.gateways.qmt.ashare_charges import AshareChargesCN
from quillon.gateways.qmt.kv_link import QmtKvLink
from quillon_sim.qmt_agent import reshape_ticks

MainlandGateway = mg.MainlandGateway
# A Friday afternoon in the past: history requests that end here are the same in every run.
CLOSE = dt.datetime(2026, 12, 11, 15, 0)


@pytest.fixture
def qmt(redis_server):
    config = QmtConfig(redis_server)
    yield config.cfg
    config.restore()


@pytest.fixture
def open_gateway(qmt):
    opened = []

    def open_(securities=(PFB, MOUTAI), cls=MainlandGateway, **kwargs):
        gw = cls(list(securities), **kwargs)
        opened.append(gw)
        return gw

    yield open_
    for gw in opened:
        gw.close()


@pytest.fixture
def gw(open_gateway, agent):
    return open_gateway()


@pytest.fixture
def link(redis_server):
    link = QmtKvLink(port=redis_server.port, password=redis_server.password, timeout=2.0)
    yield link
    link.close()


def order(security=PFB, price=10.0, quantity=100, direction=Direction.LONG, order_type=OrderType.LIMIT, **kw):
    return Order(security=security, price=price, quantity=quantity, direction=direction, order_type=order_type,
                 **kw)


# ---- construction and lifecycle ----------------------------------------------------------

def test_construction_pings_listens_snapshots_and_close_stops(qmt, agent, redis_client, capsys):
    gw = MainlandGateway([PFB, PAB], start=CLOSE)
    try:
        out = capsys.readouterr().out
        assert re.match(r"QMT Redis bridge ping ok: \{'pong': True, 'agent': 'quillon_sim'", out)
        assert gw.fees is AshareChargesCN and gw.start == CLOSE and gw.end is None
        assert gw._cfg is qmt and isinstance(gw, BaseGateway)
        assert set(gw.quote.queue) == set(gw.orderbook.queue) == {PFB, PAB}
        assert set(gw._recent_bars) == {PFB, PAB}
        assert len(listener_threads()) == 1 and subscribers(redis_client) == 1
    finally:
        gw.close()
    assert wait_for(lambda: not listener_threads()) and subscribers(redis_client) == 0


def test_unknown_gateway_name_fails_before_any_connection(qmt, redis_client):
    before = len(redis_client.client_list())
    with pytest.raises(KeyError, match="Nope"):
        MainlandGateway([PFB], gateway_name="Nope")
    assert len(redis_client.client_list()) == before


@pytest.mark.parametrize("field, value, error, message", [
    # The agent takes the ping and never answers: the request cannot be withdrawn.
    ("drop:ping", "1", TimeoutError, r"^QMT Redis RPC timeout after 1\.0s \(op=ping, id=[0-9a-f]{32}\)\. "
                                     r"Is the Big QMT bridge agent running\? "
                                     r"The agent took the request and may still execute it\.$"),
    ("error:ping", "agent stopping", RuntimeError, "^agent stopping$"),
    # The first snapshot fails after the listener started: it must not outlive the failure.
    ("canned:get_full_tick", "[1, 2]", AttributeError, "get"),
])
def test_failed_start_leaves_no_link_running(qmt, agent, redis_client, field, value, error, message):
    qmt["rpc_timeout"] = 1.0
    redis_client.hset(FAULTS, field, value)
    with pytest.raises(error, match=message):
        MainlandGateway([PFB])
    assert wait_for(lambda: not listener_threads()) and subscribers(redis_client) == 0


def test_connection_settings_come_from_the_configuration(open_gateway, qmt, start_agent, redis_server):
    start_agent(key_prefix="desk:qmt", db=3)
    qmt.update(redis_db="3", key_prefix="desk:qmt::", redis_password=redis_server.password or "",
               rpc_timeout="1.5")
    gw = open_gateway()
    assert (gw._rpc.key_prefix, gw._rpc.timeout) == ("desk:qmt", 1.5)
    assert PFB in gw.quote.queue


def test_a_gateway_never_closed_exits_cleanly(redis_server, agent, tmp_path):
    script = tmp_path / "unclosed.py"
    script.write_text(textwrap.dedent(f"""
        from quillon_config import GATEWAYS
        GATEWAYS["Qmt"].update(redis_port={redis_server.port}, redis_password={redis_server.password!r})
        from quillon.core.security import Stock
        from quillon.gateways.qmt.mainland_gateway import MainlandGateway
        gws = [MainlandGateway([Stock("SH.600000")]) for _ in range(3)]
        print("built", len(gws))
    """))
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.rstrip().endswith("built 3")


# ---- quotes and order books ---------------------------------------------------------------

def fields(record):
    return {k: v for k, v in vars(record).items() if k != "datetime"}


@pytest.mark.parametrize("shape", ["lists", "levels", "native", "levels,framework"])
def test_snapshot_shapes(open_gateway, agent, link, redis_client, shape):
    plain = link.call("get_full_tick", {"codes": ["600000.SH", "600519.SH"]})
    # The same rows for both gateways: the terminal's snapshot pasted in, reshaped.
    redis_client.hset(FAULTS, "canned:get_full_tick", json.dumps(reshape_ticks(plain, shape)))
    gw = open_gateway()
    py = open_gateway(cls=ref.PyMainlandGateway)
    row = plain["600000.SH"]
    quote, book = gw.get_quote(PFB), gw.get_orderbook(PFB)
    assert (quote.last_price, quote.bid_price, quote.ask_price, quote.prev_close_price) == (
        row["lastPrice"], row["bidPrice"][0], row["askPrice"][0], row["lastClose"])
    assert quote.price_spread == pytest.approx(row["askPrice"][0] - row["bidPrice"][0])
    assert [getattr(book, f"ask_volume_{i}") for i in range(1, 6)] == row["askVol"]
    assert [getattr(book, f"bid_price_{i}") for i in range(1, 6)] == row["bidPrice"]
    for sec in (PFB, MOUTAI):
        assert fields(gw.get_quote(sec)) == fields(py.get_quote(sec))
        assert fields(gw.get_orderbook(sec)) == fields(py.get_orderbook(sec))
        assert fields(gw._recent_bars[sec]) == fields(py._recent_bars[sec])
    bar = gw.get_recent_bar(PFB)
    assert (bar.close, bar.volume, bar.datetime.second, bar.datetime.microsecond) == (
        row["lastPrice"], row["volume"], 0, 0)


# Replies of every odd shape: the native gateway ends exactly as the plain one does.
ODD_TICKS = [
    "null", "[]", "{}", '"text"', "[1, 2]", "7",
    '{"600000.SH": null, "SH.600000": {"lastPrice": 9.5}}',
    '{"600000.SH": [], "600519.SH": "row"}',
    '{"600000.SH": {"lastPrice": "10.5", "bid_price": 10.0, "bidPrice": "x", "askPrice": [null, 10.6], '
    '"askPrice1": "abc", "volume": "1_000", "open": true}}',
    '{"600000.SH": {"lastPrice": 0, "lastClose": 9.5, "high": 1e999, "low": -1e999, "amount": NaN, '
    '"volume": 123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890'
    '123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345678'
    '90123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789012345}}',
    '{"600000.SH": {"bidPrice": [1, 2], "bidVol": [[1], {"a": 1}, "3"], "m_dAskPrice3": "inf"}}',
    '{"600000.SH": {"lastClose": 9.5}, "600519.SH": {"price": 1500, "m_dOpen": 1490}}',
]


@pytest.mark.parametrize("reply", ODD_TICKS)
def test_odd_snapshot_replies_end_as_the_plain_gateway(open_gateway, agent, redis_client, reply):
    gw, py = open_gateway(), open_gateway(cls=ref.PyMainlandGateway)
    redis_client.hset(FAULTS, "canned:get_full_tick", reply)

    def outcome(g):
        try:
            g._refresh_quotes()
        except Exception as e:
            return type(e)
        return [(repr(fields(g.quote.get(s))), repr(fields(g.orderbook.get(s))),
                 repr(fields(g._recent_bars[s])) if s in g._recent_bars else None) for s in g.securities]

    assert outcome(gw) == outcome(py)


def test_bridge_failure_keeps_the_cached_snapshot(gw, redis_client, capsys):
    before = gw.get_quote(PFB)
    capsys.readouterr()
    redis_client.hset(FAULTS, "error:get_full_tick", "terminal busy")
    gw._refresh_quotes()
    assert capsys.readouterr().out == "[QMT] get_full_tick failed: terminal busy\n"
    assert gw.get_quote(PFB) is before
    with pytest.raises(ValueError, match=r"^No bars/ticks available for SH\.600000\. Is the Big QMT agent"):
        gw._recent_bars.clear()
        gw.get_recent_bar(PFB)


def test_cached_quote_sends_no_request_and_get_security(gw):
    gw._rpc = RecordingLink(gw._rpc)
    try:
        assert gw.get_quote(PFB) is gw.quote.get(PFB) and gw._rpc.calls == []
        unknown = Stock("SZ.000002")
        assert gw.get_quote(unknown) is None  # a refresh ran; the security is not ours
        assert [c[0] for c in gw._rpc.calls] == ["get_full_tick"]
    finally:
        gw._rpc = gw._rpc.link
    for code in ("600000.SH", "sh.600000", "SH.600000", " 600000.ss "):
        assert gw.get_security(code) is PFB
    assert gw.get_security("000001.SZ") is None


# ---- orders -----------------------------------------------------------------------------------

def test_orders_are_blocked_unless_allowed(gw, qmt, capsys):
    qmt.pop("allow_orders")
    gw._rpc = RecordingLink(gw._rpc)
    try:
        assert gw.place_order(order()) == ""
        assert gw.cancel_order("x") is None
        assert gw._rpc.calls == [] and gw.orders.queue == {}
    finally:
        gw._rpc = gw._rpc.link
    assert capsys.readouterr().out.splitlines()[-2:] == [
        "[QMT] place_order blocked: set GATEWAYS['Qmt']['allow_orders']=True and agent ALLOW_ORDERS=True",
        "[QMT] cancel_order blocked: allow_orders=False"]


class EventLog(MainlandGateway):
    """Keeps the agent's last word per order, then lets the gateway apply it."""

    def __init__(self, *args, **kwargs):
        self.agent_status = {}
        super().__init__(*args, **kwargs)

    def _on_event(self, event):
        data = event.get("data") or {}
        self.agent_status[str(data.get("order_ref"))] = data.get("status")
        super()._on_event(event)


def test_buy_fills_and_sell_is_cancelled(open_gateway, start_agent, capsys):
    start_agent(args=["--fill-delay", "0.3"])
    gw = open_gateway(cls=EventLog)
    price = gw.get_quote(PFB).last_price
    gw._rpc = RecordingLink(gw._rpc)
    buy = order(price=price, quantity=100.0)
    oid = gw.place_order(buy)
    assert re.fullmatch(r"[0-9a-f]{32}", oid) and buy.orderid == oid and gw.orders.get(oid) is buy
    assert gw._rpc.calls[0][1] == {"code": "600000.SH", "direction": "BUY", "order_type": "LIMIT",
                                   "price": price, "volume": 100, "order_ref": oid}
    assert buy.status is OrderStatus.SUBMITTED
    assert wait_for(lambda: gw.agent_status.get(oid) == "filled")
    assert buy.status is OrderStatus.SUBMITTED and buy.updated_time is not None
    assert "[QMT] place_order ok: {'order_id': " in capsys.readouterr().out

    sell = order(price=price * 1.05, quantity=100, direction=Direction.SHORT, order_type=OrderType.STOP,
                 orderid=4242)
    assert gw.place_order(sell) == "4242" and gw.orders.get("4242") is sell and sell.orderid == "4242"
    assert gw._rpc.calls[-1][1]["direction"] == "SELL" and gw._rpc.calls[-1][1]["order_type"] == "LIMIT"
    gw.cancel_order("4242")
    assert sell.status is OrderStatus.CANCELLED
    assert gw._rpc.calls[-1][1] == {"order_id": "4242"}
    assert wait_for(lambda: gw.agent_status.get("4242") == "cancelled")
    assert sell.status is OrderStatus.CANCELLED


def test_order_failures(gw, qmt, redis_client, capsys):
    qmt["rpc_timeout"] = 1.0
    gw._rpc.timeout = 1.0
    redis_client.hset(FAULTS, "error:place_order", "terminal busy")
    refused = order()
    assert gw.place_order(refused) == ""
    assert refused.status is OrderStatus.FAILED and refused.orderid == ""
    [(key, stored)] = gw.orders.queue.items()
    assert stored is refused and re.fullmatch(r"[0-9a-f]{32}", key)
    redis_client.hset(FAULTS, "drop:place_order", "1")
    assert gw.place_order(order(orderid="mine")) == "" and gw.orders.get("mine").status is OrderStatus.FAILED
    bad_price = order(price="ten")
    assert gw.place_order(bad_price) == "" and bad_price.status is OrderStatus.FAILED
    gw.cancel_order(42)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "[QMT] place_order failed: terminal busy"
    assert lines[1].startswith("[QMT] place_order failed: QMT Redis RPC timeout after 1.0s (op=place_order")
    assert lines[2] == "[QMT] place_order failed: could not convert string to float: 'ten'"
    assert lines[3] == "[QMT] cancel_order(42) failed: unknown order_id: 42"
    with pytest.raises(AttributeError):  # an order without a direction is not the bridge's failure
        gw.place_order(object())


@pytest.mark.parametrize("data, status", [
    ({"order_ref": "A", "cancelled": True, "submitted": True}, OrderStatus.CANCELLED),
    ({"order_ref": "", "order_id": "A", "submitted": 1}, OrderStatus.SUBMITTED),
    ({"order_ref": "A"}, OrderStatus.FAILED),
])
def test_order_events(gw, data, status):
    stored = order(orderid="A", status=OrderStatus.FAILED)
    gw.orders.put("A", stored)
    gw._on_event({"type": "order", "data": data})
    assert stored.status is status and stored.updated_time is not None
    for ignored in ({"type": "quote", "data": data}, {"data": data}, {"type": "order", "data": {}},
                    {"type": "order", "data": {"order_ref": "B", "cancelled": True}}):
        stored.updated_time = None
        gw._on_event(ignored)
        assert stored.updated_time is None
    gw.orders.put("42", stored)
    gw._on_event({"type": "order", "data": {"order_id": 42, "cancelled": True}})
    assert stored.status is OrderStatus.CANCELLED
    with pytest.raises(AttributeError):
        gw._on_event({"type": "order", "data": [1]})


def test_concurrent_orders_and_events_end_in_their_final_status(open_gateway, start_agent):
    start_agent(args=["--fill-delay", "0.2", "--cash", "1e9"])
    gw = open_gateway(cls=EventLog)
    price = gw.get_quote(PFB).last_price
    placed, errors = [], []

    def trader(n):
        try:
            for i in range(12):
                oid = gw.place_order(order(price=price, quantity=100))
                placed.append(oid)
                if i % 2:
                    gw.cancel_order(oid)
                gw.get_recent_bar(PFB if n % 2 else MOUTAI)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=trader, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors and len(placed) == 48 and all(placed) and len(gw.orders.queue) == 48
    assert wait_for(lambda: all(gw.agent_status.get(o) in ("filled", "cancelled") for o in placed), timeout=15)
    assert wait_for(lambda: all(
        gw.orders.get(o).status is (OrderStatus.CANCELLED if gw.agent_status[o] == "cancelled"
                                    else OrderStatus.SUBMITTED) for o in placed))


# ---- balance and positions --------------------------------------------------------------------

def test_balance_and_positions(gw):
    balance = gw.get_broker_balance()
    assert (balance.cash, balance.available_cash, balance.net_cash_power) == (1_000_000.0,) * 3
    positions = gw.get_all_broker_positions()
    assert [(p.security.code, p.quantity, p.direction) for p in positions] == [
        ("SZ.000001", 2000, Direction.LONG), ("SH.600000", 1000, Direction.LONG)]
    assert positions[1].security is PFB  # matched from 600000 + SH
    assert positions[0].security == Stock("SZ.000001", security_name="SZ.000001", lot_size=100,
                                          exchange=PAB.exchange)
    assert gw.get_broker_position(PFB, Direction.LONG).quantity == 1000
    assert gw.get_broker_position(PFB, Direction.SHORT) is None


@pytest.mark.parametrize("op, reply, expected", [
    ("query_asset", '{"m_dBalance": 1000.0, "m_dAvailable": 800.0}', (1000.0, 800.0, 800.0, 0.0)),
    ("query_asset", '{"m_dFetchBalance": "500", "m_dFloatProfit": -3}', (500.0, 500.0, 500.0, -3.0)),
    ("query_asset", "null", (0.0, 0.0, 0.0, 0.0)),
    ("query_asset", "[1]", TypeError),
    ("query_positions", '[{"code": "600000.SH", "volume": 0, "can_use_volume": 100}, {"volume": 5},'
                        ' {"stock_code": " 000002.sz ", "m_nVolume": "-300.7", "m_dAvgPrice": "8.5"}]',
     [("SZ.000002", -300, 8.5)]),
    ("query_positions", '[{"code": "600000", "exchange": "SH", "volume": 1e999}]', OverflowError),
    ("query_positions", '["row"]', TypeError),
    ("query_positions", "{}", []),
])
def test_account_replies_of_terminal_and_odd_shapes(gw, redis_client, op, reply, expected):
    redis_client.hset(FAULTS, f"canned:{op}", reply)
    if isinstance(expected, type):
        with pytest.raises(expected):
            gw.get_broker_balance() if op == "query_asset" else gw.get_all_broker_positions()
        return
    if op == "query_asset":
        b = gw.get_broker_balance()
        assert (b.cash, b.available_cash, b.net_cash_power, b.unrealized_pnl) == expected
    else:
        got = gw.get_all_broker_positions()
        assert [(p.security.code, p.quantity, p.holding_price) for p in got] == expected


def test_account_bridge_failures_give_neutral_results(gw, redis_client, capsys):
    redis_client.hset(FAULTS, "error:*", "terminal busy")
    assert gw.get_broker_balance() == AccountBalance()
    assert gw.get_all_broker_positions() == [] and gw.get_broker_position(PFB, Direction.LONG) is None
    assert capsys.readouterr().out.splitlines()[-3:] == [
        "[QMT] get_broker_balance failed: terminal busy",
        "[QMT] get_all_broker_positions failed: terminal busy",
        "[QMT] get_all_broker_positions failed: terminal busy"]


# ---- bars -----------------------------------------------------------------------------------------

def bar_tuple(b):
    return (b.datetime, b.security, b.open, b.high, b.low, b.close, b.volume)


@pytest.mark.parametrize("periods, freq", [(30, "1Min"), (10, "1Day"), (12, "5Min"), (8, "15Min")])
def test_history_at_native_and_aggregated_frequencies(open_gateway, agent, periods, freq):
    gw, py = open_gateway(), open_gateway(cls=ref.PyMainlandGateway)
    bars = gw.req_historical_bars(PFB, periods, freq, CLOSE)
    assert len(bars) == periods and all(b.security is PFB for b in bars)
    assert [b.datetime for b in bars] == sorted(b.datetime for b in bars)
    assert [bar_tuple(b) for b in bars] == [bar_tuple(b) for b in py.req_historical_bars(PFB, periods, freq, CLOSE)]
    assert gw._recent_bars[PFB].datetime <= CLOSE


def test_history_requests_and_configuration(gw, qmt, capsys):
    gw._rpc = rec = RecordingLink(gw._rpc)
    try:
        gw.req_historical_bars(PFB, 3, "1Day")
        op, params, timeout = rec.calls[-1]
        assert (op, timeout, params["codes"], params["period"], params["count"], params["end_time"]) == (
            "get_market_data_ex", 30.0, ["600000.SH"], "1d", 3, "")
        assert list(params) == ["codes", "period", "count", "start_time", "end_time", "fields", "dividend_type",
                                "fill_data", "subscribe"]
        assert (params["fields"], params["dividend_type"], params["fill_data"], params["subscribe"]) == (
            ["open", "high", "low", "close", "volume"], "follow", False, False)
        assert re.fullmatch(r"\d{8}", params["start_time"])

        bars = gw.req_historical_bars(PFB, 5000, "1Min", CLOSE)
        assert len(bars) == 1000 and rec.calls[-1][1]["count"] == 1000
        assert capsys.readouterr().out.endswith(
            "[QMT] Only 1000/5000 bars for SH.600000 freq=1Min. Download more local history in QMT.\n")

        qmt.update(hist_max_count=50, hist_rpc_timeout="12", hist_fill_data=1, hist_subscribe="y",
                   hist_dividend_type="front", rpc_timeout=45)
        gw.req_historical_bars(PFB, 60, "1Min", CLOSE)
        _, params, timeout = rec.calls[-1]
        assert (params["count"], timeout, params["fill_data"], params["subscribe"], params["dividend_type"]) == (
            50, 12.0, True, True, "front")
        qmt.pop("hist_rpc_timeout")
        gw.req_historical_bars(PFB, 2, "1Day")
        assert rec.calls[-1][2] == 45.0

        del rec.calls[:]
        assert len(gw.get_recent_bars(PFB, "5Min", 3)) == 3
        assert [(c[1]["period"], c[1]["count"]) for c in rec.calls] == [("1m", 20)]
        assert len(gw.get_recent_bars(PFB, "1day", 3)) == 3 and rec.calls[-1][1]["period"] == "1m"
        del rec.calls[:]
        assert gw.get_recent_bars(PFB)[0] is gw._recent_bars[PFB] and rec.calls[0][0] == "get_full_tick"
        assert gw.get_recent_data(PFB) is gw._recent_bars[PFB]
        assert gw.get_recent_data(PFB, dfield="kline") is gw._recent_bars[PFB]
    finally:
        gw._rpc = rec.link


@pytest.mark.parametrize("fault, value, call, error, message", [
    ("error:get_market_data_ex", "no data", (PFB, 5, "1Day"), RuntimeError,
     r"^\[QMT\] get_market_data_ex failed for SH\.600000: no data$"),
    ("canned:get_market_data_ex", "{}", (PFB, 5, "1Day"), ValueError,
     r"^\[QMT\] No historical bars for SH\.600000 \(freq=1Day, periods=5\)\. Ensure Big QMT has local history "
     r"for this symbol/period \(数据管理 → 补充数据\)\.$"),
    ("canned:get_market_data_ex",
     '{"600000.SH": [{"time": "20261211093000", "open": 0, "high": 0, "low": 0, "close": 0, "volume": 0}]}',
     (PFB, 5, "1Min"), ValueError, "No historical bars"),
    ("canned:get_market_data_ex", "[1]", (PFB, 5, "1Day"), AttributeError, "get"),
    # the one-minute request inside the five-minute one fails on its own
    ("canned:get_market_data_ex", "null", (PFB, 2, "5Min"), ValueError,
     r"^\[QMT\] No historical bars for SH\.600000 \(freq=1Min, periods=15\)"),
    (None, None, (PFB, 5, "7Min"), AssertionError,
     r"^Parameter freq=7Min is Not supported\. Only \('1Day', '1Min'\) are allowed \(or aggregatable N-min "
     r"such as 5Min / 15Min\)\.$"),
    (None, None, (PFB, 0, "1Day"), ValueError, None),
    (None, None, (PFB, 0, "5Min"), ValueError, "periods must be > 0, got 0"),
])
def test_history_failures(gw, redis_client, fault, value, call, error, message):
    if fault:
        redis_client.hset(FAULTS, fault, value)
    with pytest.raises(error, match=message) as err:
        gw.req_historical_bars(*call)
    if error is RuntimeError:
        assert isinstance(err.value.__cause__, RuntimeError) and err.value.__suppress_context__


def test_history_rows_keyed_by_any_code_form(gw, redis_client, capsys):
    rows = [{"time": f"202612110{930 + i}00", "open": 10 + i, "high": 11 + i, "low": 9 + i, "close": 10.5 + i,
             "volume": 100} for i in range(5)]
    for key in ("SH.600000", "sh.600000", "600000.ss"):
        redis_client.hset(FAULTS, "canned:get_market_data_ex", json.dumps({"other": [], key: rows}))
        bars = gw.req_historical_bars(PFB, 3, "1Min", CLOSE)
        assert [b.close for b in bars] == [12.5, 13.5, 14.5]  # only the last count of a longer reply
    assert len(gw.req_historical_bars(PFB, 8, "1Min", CLOSE)) == 5
    assert "[QMT] Only 5/8 bars for SH.600000 freq=1Min." in capsys.readouterr().out


# ---- the class as the framework sees it ------------------------------------------------------------

def test_module_constants_and_class_attributes():
    assert mg.QMT is mg.GATEWAYS["Qmt"] and mg._DEFAULT_HIST_RPC_TIMEOUT == 30.0
    assert MainlandGateway.__doc__ == "Live gateway backed by the Big QMT Redis bridge agent."
    assert (MainlandGateway.NAME, MainlandGateway.KL_ALLOWED, MainlandGateway.SHORT_INTEREST_RATE) == (
        "QMT", ("1Day", "1Min"), 0.0)
    assert MainlandGateway.TIME_STEP == mg.TIME_STEP and MainlandGateway.__mro__[1] is BaseGateway
    assert mg._level_number.__doc__.endswith("Read level-N from list fields like bidPrice/askVol (Big QMT tick "
                                             "shape).")
    for name in ("close", "set_trade_mode", "subscribe", "unsubscribe", "_on_event", "get_security",
                 "_refresh_quotes", "get_quote", "get_orderbook", "place_order", "cancel_order",
                 "get_broker_balance", "get_all_broker_positions", "get_broker_position", "get_recent_bar",
                 "get_recent_bars", "get_recent_data", "req_historical_bars", "__init__"):
        method = getattr(MainlandGateway, name)
        assert str(inspect.signature(method)).startswith("(self, /"), name
        assert name in pydoc_text(method)
    assert str(inspect.signature(MainlandGateway.req_historical_bars)) == (
        "(self, /, security, periods, freq, cur_datetime=None, trading_sessions=None, mode='direct', **kwargs)")
    # The default fee model is the class itself, as a Python signature shows it.
    assert inspect.signature(MainlandGateway).parameters["fees"].default is mg.AshareChargesCN
    assert list(inspect.signature(MainlandGateway).parameters) == [
        "securities", "gateway_name", "start", "end", "fees", "kwargs"]


def pydoc_text(obj):
    import pydoc
    return pydoc.render_doc(obj, renderer=pydoc.plaintext)


@pytest.mark.parametrize("call, message", [
    (lambda g: MainlandGateway("SH.600000"), "Argument 'securities' has incorrect type (expected list, got str)"),
    (lambda g: MainlandGateway([], gateway_name=None), "Argument 'gateway_name' has incorrect type"),
    (lambda g: g.get_security(600000), "Argument 'code' has incorrect type (expected str, got int)"),
    (lambda g: g._on_event([]), "Argument 'event' has incorrect type (expected dict, got list)"),
    (lambda g: g.req_historical_bars(PFB, None, "1Min"), "Argument 'periods' has incorrect type"),
    (lambda g: g.req_historical_bars(PFB, 1, b"1Min"), "Argument 'freq' has incorrect type"),
    (lambda g: g.req_historical_bars(PFB, 1, "1Min", None, ()), "Argument 'trading_sessions' has incorrect type"),
    (lambda g: g.req_historical_bars(PFB, 1, "1Min", mode=1), "Argument 'mode' has incorrect type"),
    (lambda g: g.get_recent_bars(PFB, 5), "Argument 'bar_interval' has incorrect type"),
    (lambda g: g.get_recent_bar(PFB, 1), "Argument 'bar_interval' has incorrect type"),
    (lambda g: g.get_quote(), "get_quote() takes exactly 1 positional argument (0 given)"),
    (lambda g: g.close(1), "close() takes exactly 0 positional arguments (1 given)"),
    (lambda g: mg._first_number((), []), "Argument 'row' has incorrect type (expected dict, got tuple)"),
    (lambda g: mg._first_str({}, ("a",)), "Argument 'keys' has incorrect type (expected list, got tuple)"),
    (lambda g: mg._first_str({}, [], None), "Argument 'default' has incorrect type (expected str, got NoneType)"),
    (lambda g: mg._first_int({}, [], 1.5), "Argument 'default' has incorrect type (expected int, got float)"),
])
def test_wrong_argument_types(call, message):
    from gateway_helpers import StubLink, offline
    gw = offline(MainlandGateway, [PFB], StubLink())
    with pytest.raises(TypeError) as err:
        call(gw)
    assert str(err.value).startswith(message)


def test_python_subclass_overrides_are_used():
    from gateway_helpers import StubLink, offline

    class Spy(MainlandGateway):
        def __init__(self):
            self.seen = []

        def _refresh_quotes(self):
            self.seen.append("refresh")

        def req_historical_bars(self, security, periods, freq, *args, **kwargs):
            self.seen.append((periods, freq, args, kwargs))
            if freq == "1Min":
                start = dt.datetime(2026, 12, 11, 9, 30)
                return [mg.Bar(start + dt.timedelta(minutes=i), security, 1.0, 2.0, 0.5, 1.5, 10)
                        for i in range(periods)]
            return super().req_historical_bars(security, periods, freq, *args, **kwargs)

    gw = offline(Spy, [PFB], StubLink())
    gw.seen = []
    gw.subscribe()
    assert gw.get_quote(PFB) is None and gw.seen == ["refresh", "refresh"]
    del gw.seen[:]
    bars = gw.get_recent_bars(PFB, "15Min", 2)
    assert len(bars) == 2 and bars[-1].volume == 150
    periods, freq, args, kwargs = gw.seen[1]
    assert (periods, freq, kwargs) == (45, "1Min", {"trading_sessions": None, "mode": "direct"})
    assert isinstance(args[0], dt.datetime)  # the caller's "now", passed on to the one-minute request
