"""MainlandGateway under hostile input: odd arguments at every method, odd
replies from the link, odd attributes in place of its own; and reference-leak
loops over its main paths. The sweep runs in a child process (this file run as
a script), so a crash is reported as a failure instead of killing the run."""

import contextlib
import datetime as dt
import os
import sys

import pytest

from gateway_helpers import PFB, MOUTAI, StubLink, offline
from quillon.core.constants import Direction, OrderType
from quillon.core.order import Order
from quillon.gateways.qmt import mainland_gateway as mg
from support.crash import assert_child_ok
from support.leaks import assert_no_leak

METHODS = ["close", "set_trade_mode", "subscribe", "unsubscribe", "_on_event", "get_security", "_refresh_quotes",
           "get_quote", "get_orderbook", "place_order", "cancel_order", "get_broker_balance",
           "get_all_broker_positions", "get_broker_position", "get_recent_bar", "get_recent_bars",
           "get_recent_data", "req_historical_bars"]

TICK = {"600000.SH": {"lastPrice": 10.0, "open": 9.9, "high": 10.2, "low": 9.8, "lastClose": 9.95, "volume": 1000,
                      "amount": 10000.0, "bidPrice": [9.99, 9.98, 9.97, 9.96, 9.95], "askPrice": [10.01] * 5,
                      "bidVol": [100] * 5, "askVol": [200] * 5}}
HISTORY = {"600000.SH": [{"time": f"20261211{9 + (30 + i) // 60:02d}{(30 + i) % 60:02d}00", "open": 10.0,
                          "high": 10.5, "low": 9.5, "close": 10.2, "volume": 100} for i in range(60)]}
REPLIES = {"ping": {"pong": True}, "get_full_tick": TICK, "get_market_data_ex": HISTORY,
           "place_order": {"order_id": 1}, "cancel_order": {"cancelled": True},
           "query_asset": {"m_dBalance": 100.0}, "query_positions": [{"code": "600000.SH", "volume": 100}]}


def gateway(replies=REPLIES, record=True, **cfg):
    return offline(mg.MainlandGateway, [PFB, MOUTAI], StubLink(replies, record), dict({"allow_orders": True}, **cfg))


def test_methods_survive_odd_arguments_and_replies():
    assert_child_ok(__file__, timeout=600)


@pytest.mark.parametrize("name, call", [
    ("refresh", lambda g: g._refresh_quotes()),
    ("quote", lambda g: g.get_quote(PFB)),
    ("bar", lambda g: g.get_recent_bar(PFB)),
    ("place", lambda g: g.place_order(Order(PFB, 10.0, 100, Direction.LONG, OrderType.LIMIT))),
    ("place failed", lambda g: (g._rpc.replies.__setitem__("place_order", RuntimeError("busy")),
                                g.place_order(Order(PFB, 10.0, 100, Direction.LONG, OrderType.LIMIT)))),
    ("cancel", lambda g: g.cancel_order("x")),
    ("balance", lambda g: g.get_broker_balance()),
    ("positions", lambda g: g.get_broker_position(PFB, Direction.LONG)),
    ("history", lambda g: g.req_historical_bars(PFB, 30, "1Min", dt.datetime(2026, 12, 11, 15))),
    ("5min", lambda g: g.req_historical_bars(PFB, 10, "5Min", dt.datetime(2026, 12, 11, 15))),
    ("history failed", lambda g: (g._rpc.replies.__setitem__("get_market_data_ex", TimeoutError("late")),
                                  g.req_historical_bars(PFB, 3, "1Day"))),
    ("no bars", lambda g: g.req_historical_bars(PFB, 3, "1Day") if g._rpc.replies.pop("get_market_data_ex", 1)
     else None),
    ("event", lambda g: (g.orders.put("A", Order(PFB, 1.0, 1, Direction.LONG, OrderType.LIMIT)),
                         g._on_event({"type": "order", "data": {"order_ref": "A", "cancelled": True}}))),
    ("event first", lambda g: (g._on_event({"type": "order", "data": {"order_ref": "B", "cancelled": True}}),
                               g.place_order(Order(PFB, 10.0, 100, Direction.LONG, OrderType.LIMIT, orderid="B")))),
    ("readers", lambda g: (mg._first_number(TICK["600000.SH"], ["x", "bidPrice", "lastPrice"]),
                           mg._level_number(TICK["600000.SH"], ["askVol"], 4),
                           mg._first_str({"a": 600000}, ["a"]), mg._first_int({"a": "1e3"}, ["a"]))),
    ("wrong types", lambda g: g.req_historical_bars(PFB, None, 1)),
])
def test_no_reference_leaks(name, call):
    gw = gateway(record=False)

    def once():
        try:
            call(gw)
        finally:
            gw.orders.queue.clear()  # every placed order is stored, by design

    with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
        assert_no_leak(once, calls=1000, warmup=100)


class Fickle:
    """Equal to another instance only the first time it is asked."""

    def __init__(self):
        self.asked = 0

    def __hash__(self):
        return 1

    def __eq__(self, other):
        self.asked += 1
        return self.asked == 1


def test_a_bar_found_is_returned_though_its_key_would_not_match_again():
    gw = gateway({"get_full_tick": {}})
    stored, asked = Fickle(), Fickle()
    gw._recent_bars = {stored: "bar"}
    assert gw.get_recent_bar(asked) == "bar"
    assert stored.asked == 1


def _sweep():
    import faulthandler
    import math
    import random

    from support.crash import ODD, Hostile, attempt, sweep

    faulthandler.enable()
    rng = random.Random(5)
    calls = 0
    odd_replies = [None, [], {}, "x", 1e308, math.nan, [None], [{}], {"600000.SH": None},
                   {"600000.SH": ["x"]}, {"600000.SH": {"lastPrice": Hostile()}}, {"SH.600000": [{"time": None}]},
                   {"600000.SH": [{"time": "20261211093000", "open": "x", "close": 10**400}]},
                   RuntimeError("busy"), KeyboardInterrupt(), Hostile()]
    odd = ODD + [PFB, Order(PFB, math.nan, math.inf, Direction.LONG, OrderType.LIMIT, orderid=Hostile())]
    gw = gateway()
    bare = mg.MainlandGateway.__new__(mg.MainlandGateway)  # __init__ never ran
    for target in (gw, bare):
        for name in METHODS:
            calls += sweep(getattr(target, name), rng, values=odd, rounds=200)
    for reply in odd_replies:
        g = gateway({op: reply for op in REPLIES})
        for name in METHODS:
            for args in ((), (PFB,), (PFB, 5, "1Min"), (PFB, 2, "5Min"), (PFB, Direction.LONG), ("A",),
                         ({"type": "order", "data": reply},)):
                try:
                    getattr(g, name)(*args)
                except BaseException:
                    pass
                calls += 1
    for attr in ("securities", "quote", "orderbook", "orders", "_rpc", "_cfg", "_recent_bars", "NAME",
                 "KL_ALLOWED"):
        for value in odd:
            g = gateway()
            setattr(g, attr, value)
            for name in METHODS:
                attempt(getattr(g, name), (PFB,) if name.startswith("get_") else (), {})
                calls += 1
    for name in METHODS:
        for self_ in odd[:8]:
            attempt(getattr(mg.MainlandGateway, name), (self_,), {})
            calls += 1
    print(calls, "calls", flush=True)


if __name__ == "__main__":
    sys.path.insert(0, __file__.rsplit("/", 1)[0])
    _sweep()
