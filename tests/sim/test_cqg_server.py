"""The simulated CQG server on its own, with a recording sink: events come
on the server's thread, faults withhold or spoil them."""

import threading

import pytest
from win32com.client import constants as C

from quillon.gateways.cqg.wrapper.CELEnvironment import EVENT_NAMES, CELEnvironment, CELSinkBase
from quillon_sim.cqg import INVALID_VALUE, CQGServer, SimError


class Sink(CELSinkBase):
    def __init__(self):
        self.events = []

    def __getattr__(self, name):
        if name not in EVENT_NAMES:
            raise AttributeError(name)
        return lambda *args: self.events.append((name, threading.current_thread().name, args))


@pytest.fixture
def server():
    sink = Sink()
    server = CQGServer(CELEnvironment(sink=sink))
    server.sink = sink
    yield server
    server.close()


def names(server):
    server.drain()
    return [name for name, _, _ in server.sink.events]


def test_events_arrive_on_the_server_thread(server):
    server.GWLogon("u", "p")
    server.AccountSubscriptionLevel = C.aslAccountUpdatesAndOrders
    assert names(server) == ["OnGWConnectionStatusChanged", "OnDataConnectionStatusChanged", "OnAccountChanged"]
    assert {thread for _, thread, _ in server.sink.events} == {"cqg-events"}
    assert server.sink.events[0][2] == (C.csConnectionUp,)


def test_quotes_ticks_and_bars(server):
    server.NewInstrument("EPZ26")
    server.drain()
    instrument = server.sink.events[0][2][1]
    instrument.DataSubscriptionLevel = C.dsQuotesAndBBA
    request = server.CreateTicksRequest()
    request.Symbol = "EPZ26"
    server.RequestTicks(request)
    bars_request = server.CreateTimedBarsRequest()
    bars_request.Symbol, bars_request.RangeEnd = "EPZ26", -21
    server.RequestTimedBars(bars_request)
    assert names(server) == ["OnInstrumentResolved", "OnInstrumentChanged", "OnTicksResolved", "OnTicksAdded",
                             "OnTimedBarsResolved"]
    quotes = list(server.sink.events[1][2][1])
    assert sorted(q.Type for q in quotes) == sorted(getattr(C, n) for n in vars(C) if n.startswith("qt"))
    bars = server.sink.events[-1][2][0]
    assert bars.Count == 21
    assert any(bars.Item(i).ActualVolume == INVALID_VALUE for i in range(21))
    assert any(bars.Item(i).Open == INVALID_VALUE for i in range(21))
    server.complete_bar("EPZ26")
    assert names(server)[-1] == "OnTimedBarsAdded" and bars.Count == 22


def test_order_lifecycle(server):
    server.NewInstrument("EPZ26")
    server.drain()
    instrument = server.Instruments.Item(0)
    account = server.Accounts.Item(0)
    filled = server.CreateOrder(C.otLimit, instrument, account, 2, C.osdBuy, 7000.0)
    filled.Place()
    resting = server.CreateOrder(C.otLimit, instrument, account, 1, C.osdBuy, 5000.0)
    resting.Place()
    resting.Cancel()
    server.drain()
    changes = [(args[0], args[1].GUID, args[1].Properties(C.opGWStatus).Value, args[3] is not None)
               for name, _, args in server.sink.events if name == "OnOrderChanged"]
    assert changes == [
        (C.ctAdded, filled.GUID, C.osInTransit, False), (C.ctChanged, filled.GUID, C.osInOrderBook, False),
        (C.ctChanged, filled.GUID, C.osFilled, True),
        (C.ctAdded, resting.GUID, C.osInTransit, False), (C.ctChanged, resting.GUID, C.osInOrderBook, False),
        (C.ctChanged, resting.GUID, C.osCanceled, False), (C.ctRemoved, resting.GUID, C.osCanceled, False)]
    assert account.Positions.Item(0).Quantity == 2
    assert "OnAccountChanged" in names(server)


def test_foreign_order_between_a_placement_and_its_acknowledgement(server):
    server.NewInstrument("EPZ26")
    server.drain()
    account = server.Accounts.Item(0)
    server.foreign_orders = True
    mine = server.CreateOrder(C.otLimit, server.Instruments.Item(0), account, 2, C.osdBuy, 5000.0)
    mine.Manual = 0
    mine.Place()
    server.drain()
    [foreign] = server.foreign
    assert (foreign.Manual, foreign.account, foreign.side) == (1, account, C.osdBuy)
    orders = [(args[0], args[1]) for name, _, args in server.sink.events if name == "OnOrderChanged"]
    assert [(change, order.GUID) for change, order in orders] == [
        (C.ctAdded, foreign.GUID), (C.ctChanged, foreign.GUID), (C.ctAdded, mine.GUID), (C.ctChanged, mine.GUID)]
    # Events carry snapshots, which compare as wrappers of one COM object do.
    snapshot = orders[2][1]
    assert snapshot is not mine and snapshot == mine and hash(snapshot) == hash(mine)
    assert orders[0][1] != mine and orders[0][1] == foreign and snapshot != orders[0][1]


@pytest.mark.parametrize("fault", ["silent", "errors"])
def test_faults(server, fault):
    getattr(server, fault).update({"NewInstrument", "RequestTicks", "Place", "GWLogon"})
    server.GWLogon("u", "p")
    server.NewInstrument("EPZ26")
    request = server.CreateTicksRequest()
    request.Symbol = "EPZ26"
    server.RequestTicks(request)
    server.NewInstrument("NOPE")  # unknown symbols resolve with an error unless silenced
    events = [(n, a) for n, _, a in (server.drain() or server.sink.events)]
    if fault == "silent":
        assert [n for n, _ in events] == ["OnDataConnectionStatusChanged"]
    else:
        errors = [a[-1] for n, a in events if n in ("OnInstrumentResolved", "OnTicksResolved")]
        assert len(errors) == 3 and all(isinstance(e, SimError) for e in errors)
    server.disconnect()
    assert names(server)[-1] == "OnGWConnectionStatusChanged"
