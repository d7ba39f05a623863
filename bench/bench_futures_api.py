"""FuturesAPI's per-event work (one quote event, one tick event, one order
event with a fill, one bar read-out, the tables) against plain Python."""

import copy
from datetime import datetime
from types import SimpleNamespace

import py_futures_api as py
from common import best_times, compare, header, row

from win32com.client import constants as C

from quillon.core.data import Bar
from quillon.gateways.cqg.wrapper import futures_api as fa
from quillon_sim.cqg import SimCQGGateway


class Gateway(SimCQGGateway):
    """Keeps the latest pushes only, so timing loops do not grow lists."""

    def process_quote(self, quote):
        self.last = quote

    process_orderbook = process_order = process_deal = process_quote


class Ticks:
    def __init__(self, symbol, items):
        self.Request = SimpleNamespace(Symbol=symbol)
        self.items = items
        self.Count = len(items)

    def Item(self, index):
        return self.items[index]


def _bound(api):
    gateway = Gateway(["EPZ26"])
    gateway.celEnvironment.cqgCEL = SimpleNamespace()
    api.Init(gateway)
    api.eventOrderPlaced = SimpleNamespace(is_set=lambda: True, set=lambda: None)
    return gateway


def _inputs():
    instrument = SimpleNamespace(FullName="F.US.EPZ26")
    quote_types = [getattr(C, n) for n in vars(C) if n.startswith("qt")]
    quotes = [SimpleNamespace(Type=t, price=6000.0 + i * 0.25, IsValid=i % 8 != 7) for i, t in enumerate(quote_types)]
    ticks = Ticks("EPZ26", [SimpleNamespace(PriceType=C.tptBid, Price=5999.75, Volume=12),
                            SimpleNamespace(PriceType=C.tptAsk, Price=6000.25, Volume=9),
                            SimpleNamespace(PriceType=C.tptTrade, Price=6000.0, Volume=1)])
    when = datetime(2026, 3, 2, 9, 30, 15, 250000)
    values = {C.opGWStatus: C.osFilled, C.opGUID: "G-1", C.opEventServerTimestamp: when,
              C.opAverageFillPrice: 6000.25, C.opFilledQuantity: 2}
    order = SimpleNamespace(Properties=lambda p: SimpleNamespace(Value=values[p]), GUID="G-1")
    fill = SimpleNamespace(Status=C.fsNormal, Timestamp=when, Price=6000.25, Quantity=2, Order=order, Id="F-1")
    return instrument, quotes, ticks, order, fill


def _window(n=100):
    bars = []
    for i in range(n):
        bar = Bar(datetime(2026, 3, 2, 9, i % 60), "S", 1.0 + i, 2.0 + i, 0.5 + i, 1.5 + i, 10 + i)
        if i % 7 == 3:
            bar.volume = fa.INVALID_VALUE
        bars.append(bar)
    return bars


def main():
    header("futures_api: per-event work")
    compare("QuoteType2String(qtYesterdaySettlement)", fa.QuoteType2String, py.QuoteType2String,
            (C.qtYesterdaySettlement,), number=20_000)
    compare("convert_orderstatus(osInTransitTimeout)", fa.convert_orderstatus_cqg2quillon,
            py.convert_orderstatus_cqg2quillon, (C.osInTransitTimeout,), number=20_000)

    native, python = fa.FuturesAPI(), py.PyFuturesAPI()
    gn, gp = _bound(native), _bound(python)
    instrument, quotes, ticks, order, fill = _inputs()

    def same(store):
        a, b = (next(iter(getattr(g, store).values())) for g in (gn, gp))
        a, b = replace_time(a), replace_time(b)
        assert a == b, (store, a, b)

    def replace_time(record):
        record = copy.copy(record)
        record.datetime = None
        return record

    cases = [
        ("OnInstrumentChanged(17 quotes)", "OnInstrumentChanged", (instrument, quotes, None), "cqg_quotes", 5_000),
        ("OnTicksAdded(3 ticks)", "OnTicksAdded", (ticks, 3), "cqg_orderbooks", 10_000),
        ("OnOrderChanged(changed, with a fill)", "OnOrderChanged", (C.ctChanged, order, None, fill, None), None,
         10_000),
    ]
    for name, method, args, store, number in cases:
        getattr(native, method)(*args)
        getattr(python, method)(*args)
        if store:
            same(store)
        else:
            assert gn.last == gp.last, (gn.last, gp.last)
        row(name, *best_times([getattr(native, method), getattr(python, method)], args, number))

    native.subscribe_bars_data["S"], python.subscribe_bars_data["S"] = _window(), _window()
    a, b = native.get_subscribe_bars_data("S"), python.get_subscribe_bars_data("S")
    assert [vars(x) for x in a] == [vars(y) for y in b]
    # After the first read-out the window is whole; the passes still test and assign every field.
    row("get_subscribe_bars_data(100 bars)",
        *best_times([native.get_subscribe_bars_data, python.get_subscribe_bars_data], ("S",), 500))


if __name__ == "__main__":
    main()
