"""Small fakes of CQG COM objects for handler-level tests of FuturesAPI:
each records what was read from it, so a test can check reading order and
that nothing is read on paths that must not look."""

import threading
from datetime import datetime
from types import SimpleNamespace

from win32com.client import constants as C

from quillon_sim.cqg import SimCQGGateway


class Recorder(list):
    """Shared log of member reads."""


class Recording:
    """An object whose listed members log their reads into ``log``."""

    def __init__(self, log, name, **members):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_members", members)

    def __getattr__(self, member):
        members = object.__getattribute__(self, "_members")
        if member not in members:
            raise AttributeError(member)
        object.__getattribute__(self, "_log").append(f"{object.__getattribute__(self, '_name')}.{member}")
        return members[member]

    def __setattr__(self, member, value):
        object.__getattribute__(self, "_members")[member] = value


def timestamp(minute=30, second=15):
    return datetime(2026, 3, 2, 9, minute, second, 123456)


def com_order(log, status=None, guid="G-1", filled=0, avg=0.0, when=None):
    values = {
        C.opGWStatus: ("status", C.osInOrderBook if status is None else status),
        C.opGUID: ("guid", guid),
        C.opEventServerTimestamp: ("timestamp", when or timestamp()),
        C.opAverageFillPrice: ("avg", avg),
        C.opFilledQuantity: ("filled", filled),
    }

    def properties(prop):
        name, value = values[prop]
        log.append(f"prop.{name}")
        return SimpleNamespace(Value=value)

    return Recording(log, "order", Properties=properties, GUID=guid)


def com_fill(log, order, status=None, fill_id="F-1", price=101.5, quantity=2):
    return Recording(log, "fill", Status=C.fsNormal if status is None else status, Timestamp=timestamp(31, 2),
                     Price=price, Quantity=quantity, Order=order, Id=fill_id)


class Root(SimpleNamespace):
    """A root COM object holding plain lists and recording calls."""

    def __init__(self, **members):
        members.setdefault("Accounts", [])
        members.setdefault("Instruments", [])
        members.setdefault("AllTicks", [])
        members.setdefault("AllTimedBars", [])
        super().__init__(**members)
        self.calls = []

    def __getattr__(self, member):
        if member.startswith("_"):
            raise AttributeError(member)

        def call(*args):
            self.calls.append((member, args))
            return getattr(self, "_returns", {}).get(member)

        return call


def bound(api, symbols=("EPZ26",), root=None):
    """Binds ``api`` to a stand-in gateway whose root object is ``root``."""
    gateway = SimCQGGateway(list(symbols))
    gateway.celEnvironment.cqgCEL = root if root is not None else Root()
    api.Init(gateway)
    return gateway


class CountingEvent(threading.Event):
    """An Event whose waits last at most ``grace`` seconds (True at once
    when ``result`` is), recording the time-out asked for: the time-out
    paths without waiting them out."""

    def __init__(self, result=False, grace=0.3):
        super().__init__()
        self.result = result
        self.grace = grace
        self.waits = []

    def wait(self, timeout=None):
        self.waits.append(timeout)
        return self.result or super().wait(self.grace)


class ComOrder:
    """A COM order the client created. Each order event brings its own
    wrapper (``wrapper()``) of the order, equal to it as pywin32's wrappers
    of one COM object are, and unequal to every other order."""

    def __init__(self, guid, on_place=None):
        self.GUID = guid
        self.Manual = 1
        self._identity = object()
        self._on_place = on_place

    def __eq__(self, other):
        if not isinstance(other, ComOrder):
            return NotImplemented
        return self._identity is other._identity

    def __hash__(self):
        return id(self._identity)

    def wrapper(self):
        twin = ComOrder(self.GUID)
        twin._identity = self._identity
        return twin

    def Properties(self, prop):
        values = {C.opGWStatus: C.osInTransit, C.opGUID: self.GUID, C.opEventServerTimestamp: timestamp(),
                  C.opAverageFillPrice: 0.0, C.opFilledQuantity: 0}
        return SimpleNamespace(Value=values[prop])

    def Place(self):
        if self._on_place is not None:
            self._on_place(self)
