"""MainlandGateway against the simulated bridge agent, next to the plain-Python
gateway (tests/reference/py_mainland_gateway.py) in the same run.

A throw-away redis-server and the agent run as their own processes. Each case
is timed twice:

* end to end: the request goes over Redis, the agent builds the reply, the
  gateway turns it into records (both gateways use the same native link, so
  the difference between them is the gateway's own work);
* own share: the link is replaced by one that hands back the agent's reply,
  decoded once in advance, so only the gateway's work is left: reading the
  rows, building the framework's records, and for "5Min" the aggregation.
  For the snapshots, the framework's record constructors (plain Python,
  the same for both gateways) are timed alone as well, and the rest is
  shown as the work beyond the records.

Times are the best of several repeats.
"""

import datetime as dt
import time

from common import header, row

import py_mainland_gateway as ref
from quillon.core.data import Bar, OrderBook, Quote
from quillon.core.security import Stock
from quillon.gateways.qmt.mainland_gateway import MainlandGateway
from quillon_config import GATEWAYS
from quillon_sim.agent_process import AgentProcess
from quillon_sim.local_redis import RedisServer

CLOSE = dt.datetime(2026, 12, 11, 15, 0)  # a past Friday close: the same history in every run


def securities(n):
    half = n // 2
    return ([Stock(f"SH.6{i:05d}", lot_size=100) for i in range(half)] +
            [Stock(f"SZ.0{i:05d}", lot_size=100) for i in range(n - half)])


class PreparedLink:
    """Answers every call with the reply recorded from the real link."""

    def __init__(self, link):
        self.link = link
        self.replies = {}

    def record(self, op, params=None, timeout=None):
        data = self.link.call(op, params, timeout)
        self.replies[(op, (params or {}).get("count"))] = data
        return data

    def call(self, op, params=None, timeout=None):
        return self.replies[(op, (params or {}).get("count"))]


def best(fn, number, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t0) / number)
    return min(times)


BOOK_LEVELS = [(f"bid_price_{i}", f"ask_price_{i}", f"bid_volume_{i}", f"ask_volume_{i}") for i in range(1, 6)]


def records_floor(gw):
    """What every snapshot costs either gateway in the framework's own code:
    the Quote, OrderBook and Bar constructors, the level stores and the
    store puts, for each security (values are constants)."""
    now = dt.datetime.now()
    quote, book, bars = gw.quote, gw.orderbook, {}

    def build():
        for s in gw.securities:
            quote.put(s, Quote(security=s, exchange=s.exchange, datetime=now, last_price=1.0, open_price=1.0,
                               high_price=1.0, low_price=1.0, prev_close_price=1.0, volume=1.0, turnover=1.0,
                               bid_price=1.0, ask_price=1.0, price_spread=0.0))
            ob = OrderBook(security=s, exchange=s.exchange, datetime=now, bid_price_1=1.0, ask_price_1=1.0,
                           bid_volume_1=1.0, ask_volume_1=1.0)
            for names in BOOK_LEVELS:
                for name in names:
                    setattr(ob, name, 1.0)
            book.put(s, ob)
            bars[s] = Bar(datetime=now, security=s, open=1.0, high=1.0, low=1.0, close=1.0, volume=1.0)

    return build


def case(name, native_gw, python_gw, fn, number_e2e, number_own, floor=None):
    """fn(gateway) is the call; prints the end-to-end and own-share rows."""
    results = [fn(native_gw), fn(python_gw)]
    if results[0] is not None:
        a, b = ([(x.datetime, x.open, x.high, x.low, x.close, x.volume) for x in r] for r in results)
        if a != b:
            raise AssertionError(f"{name}: native and python results differ")
    e2e = [best(lambda g=g: fn(g), number_e2e) for g in (native_gw, python_gw)]
    prepared = []
    for g in (native_gw, python_gw):
        link = g._rpc
        g._rpc = PreparedLink(link)
        g._rpc.call, record = g._rpc.record, g._rpc.call
        fn(g)
        g._rpc.call = record
        prepared.append((g, link))
    own = [best(lambda g=g: fn(g), number_own) for g, _ in prepared]
    for g, link in prepared:
        g._rpc = link
    row(name + "  end to end", *e2e)
    row(name + "  own share", *own)
    if floor is not None:
        t = best(floor, number_own)
        print(f"{'  of which framework records, in both':<46} {t * 1e3:>9.2f} ms")
        row(name + "  beyond the records", own[0] - t, own[1] - t)
    return e2e, own


def main():
    saved = dict(GATEWAYS["Qmt"])
    with RedisServer() as server, AgentProcess(port=server.port, password=server.password):
        GATEWAYS["Qmt"].update(redis_port=server.port, redis_password=server.password, rpc_timeout=120.0)
        try:
            header("MainlandGateway (native vs plain Python, same link, same agent)")
            for n, e2e_n, own_n in ((100, 10, 100), (1000, 2, 10)):
                secs = securities(n)
                gws = (MainlandGateway(secs), ref.PyMainlandGateway(secs))
                try:
                    case(f"_refresh_quotes, {n} securities", *gws, lambda g: g._refresh_quotes(), e2e_n, own_n,
                         floor=records_floor(gws[0]))
                finally:
                    for g in gws:
                        g.close()
            secs = securities(2)
            gws = (MainlandGateway(secs), ref.PyMainlandGateway(secs))
            try:
                case('req_historical_bars(s, 1000, "1Min")', *gws,
                     lambda g: g.req_historical_bars(secs[0], 1000, "1Min", CLOSE), 10, 100)
                case('req_historical_bars(s, 100, "5Min")', *gws,
                     lambda g: g.req_historical_bars(secs[0], 100, "5Min", CLOSE), 10, 100)
            finally:
                for g in gws:
                    g.close()
        finally:
            GATEWAYS["Qmt"].clear()
            GATEWAYS["Qmt"].update(saved)


if __name__ == "__main__":
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "reference"))
    main()
