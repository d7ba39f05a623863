"""MainlandGateway when order events overtake the reply to place_order, and
when the console cannot take the lines place_order prints.

Each case runs against the native gateway and the plain-Python reference.
The agent here is a scripted one (gateway_helpers.ScriptedAgent) so that a
test decides whether an event reaches the listener before or after the
reply."""

import io
import queue
import sys
import threading
import time

import pytest

import py_mainland_gateway as ref
from gateway_helpers import PFB, QmtConfig, ScriptedAgent, StubLink, offline, wait_for
from quillon.core.constants import Direction, OrderStatus, OrderType
from quillon.core.order import Order
from quillon.gateways.qmt.mainland_gateway import MainlandGateway

SUBMITTED, CANCELLED, FAILED = OrderStatus.SUBMITTED, OrderStatus.CANCELLED, OrderStatus.FAILED


@pytest.fixture(params=[MainlandGateway, ref.PyMainlandGateway], ids=["native", "reference"])
def gateway_cls(request):
    return request.param


def observed(cls):
    class Observed(cls):
        """Tells the test each time the listener has handed it an event."""

        def __init__(self, *args, **kwargs):
            self.handled = queue.Queue()
            super().__init__(*args, **kwargs)

        def _on_event(self, event):
            try:
                super()._on_event(event)
            finally:
                self.handled.put(event)

    return Observed


@pytest.fixture
def live(redis_server, redis_client, gateway_cls):
    """live(script, **settings): a gateway on the test server whose agent runs
    ``script`` for every order request."""
    config = QmtConfig(redis_server)
    agents, gateways = [], []

    def open_(script, **settings):
        config.cfg.update(settings)
        agents.append(ScriptedAgent(redis_server, script).__enter__())
        gateways.append(observed(gateway_cls)([PFB]))
        return gateways[-1], agents[-1]

    yield open_
    for gw in gateways:
        gw.close()
    for agent in agents:
        agent.__exit__()
    config.restore()
    assert not [e for agent in agents for e in agent.errors]


def order(**kw):
    return Order(security=PFB, price=10.0, quantity=100, direction=Direction.LONG, order_type=OrderType.LIMIT, **kw)


def event(oid, **flags):
    return {"type": "order", "data": dict(order_ref=oid, **flags)}


# ---- events that arrive before the reply ---------------------------------------------------------

@pytest.mark.parametrize("events, status", [
    ([{"cancelled": True}], CANCELLED),
    ([{"submitted": True}, {"cancelled": True}], CANCELLED),
    ([{"cancelled": True}, {"submitted": True}], SUBMITTED),  # applied in arrival order: the last word wins
    ([{"cancelled": True}, {}], CANCELLED),
])
def test_events_before_the_reply_are_applied_before_place_order_returns(live, capsys, events, status):
    def script(agent, req):
        for flags in events:
            agent.publish(order_ref=req["params"]["order_ref"], **flags)
        for _ in events:
            gw.handled.get(timeout=10)  # the listener has seen them: the reply comes after
        return {"order_id": 7}

    gw, agent = live(script)
    placed = order()
    oid = gw.place_order(placed)
    assert oid and gw.orders.get(oid) is placed and placed.orderid == oid
    assert placed.status is status and placed.updated_time is not None
    assert capsys.readouterr().out.splitlines()[-1] == "[QMT] place_order ok: {'order_id': 7}"


def test_no_event_is_lost_when_it_races_the_reply(live):
    # The agent publishes the cancellation and pushes the reply at once: the
    # listener and place_order race for every order.
    def script(agent, req):
        agent.publish(order_ref=req["params"]["order_ref"], cancelled=True)
        return {"order_id": 1}

    gw, agent = live(script)
    placed = [order() for _ in range(200)]
    assert all(gw.place_order(o) for o in placed)
    assert wait_for(lambda: gw.handled.qsize() == 200, timeout=30)
    assert [o.status for o in placed] == [CANCELLED] * 200


def test_events_of_a_timed_out_placement_update_the_failed_order(live, capsys):
    # The agent took the order (it may still execute) but its reply never came.
    def script(agent, req):
        agent.publish(order_ref=req["params"]["order_ref"], submitted=True)
        gw.handled.get(timeout=10)
        raise ScriptedAgent.NoReply

    gw, agent = live(script, rpc_timeout=1.0)
    placed = order(orderid="late")
    assert gw.place_order(placed) == ""
    assert gw.orders.get("late") is placed and placed.status is SUBMITTED
    assert "\n[QMT] place_order failed: QMT Redis RPC timeout after 1.0s" in capsys.readouterr().out
    agent.publish(order_ref="late", cancelled=True)
    assert wait_for(lambda: placed.status is CANCELLED)


class EventsFirst:
    """A link that hands the gateway the order's events on the caller's own
    thread before it replies (or fails)."""

    def __init__(self, *events, error=None):
        self.events, self.error, self.gw = events, error, None

    def call(self, op, params=None, timeout=None):
        for flags in self.events:
            self.gw._on_event(event(params["order_ref"], **flags))
        if self.error:
            raise self.error
        return {"order_id": 1}

    def close(self):
        pass


def in_thread(fn):
    """fn() on a worker thread; a deadlock fails the test instead of hanging it."""
    out = []
    worker = threading.Thread(target=lambda: out.append(fn()), daemon=True)
    worker.start()
    worker.join(10)
    assert not worker.is_alive(), "deadlocked"
    return out[0]


@pytest.mark.parametrize("error, status, result", [
    (None, CANCELLED, "mine"),
    (RuntimeError("terminal busy"), CANCELLED, ""),
])
def test_events_on_the_placing_thread_and_reentrant_events(gateway_cls, capsys, error, status, result):
    link = EventsFirst({"submitted": True}, {"cancelled": True}, error=error)
    gw = link.gw = offline(gateway_cls, [PFB], link, {"allow_orders": True})
    other = order(orderid="B", status=FAILED)
    gw.orders.put("B", other)
    put = gw.orders.put

    def put_and_pass_on(key, value):  # a store that hands on an event while it stores
        put(key, value)
        if key == "mine":
            gw._on_event(event("B", submitted=True))

    gw.orders.put = put_and_pass_on
    placed = order(orderid="mine")
    assert in_thread(lambda: gw.place_order(placed)) == result
    assert placed.status is status and other.status is SUBMITTED
    assert "order event failed" not in capsys.readouterr().out


class Flaky(dict):
    """Event data whose flags cannot be read."""

    def get(self, key, default=None):
        if key == "cancelled":
            raise LookupError("flags unreadable")
        return super().get(key, default)


def test_a_kept_event_that_fails_does_not_fail_the_placement(gateway_cls, capsys):
    gw = offline(gateway_cls, [PFB], StubLink({"place_order": {"order_id": 1}}), {"allow_orders": True})
    gw._on_event({"type": "order", "data": Flaky(order_ref="A")})
    gw._on_event(event("A", cancelled=True))
    first = order(orderid="A")
    assert gw.place_order(first) == "A" and first.status is CANCELLED  # the next event still applied
    gw._on_event(event("B", cancelled=True))
    gw.EARLY_EVENTS_MAX_AGE = None
    second = order(orderid="B")
    assert gw.place_order(second) == "B" and second.status is SUBMITTED and gw.orders.get("B") is second
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "[QMT] order event failed: flags unreadable"
    assert lines[2].startswith("[QMT] order event failed: ") and "NoneType" in lines[2]
    assert lines[1] == lines[3] == "[QMT] place_order ok: {'order_id': 1}"


# ---- bounds on what is kept for orders never stored -------------------------------------------

@pytest.mark.parametrize("limit, events, cancelled", [
    # EARLY_EVENTS_MAX, events in arrival order (id, flag), the orders that end cancelled
    (2, [("A", "cancelled"), ("B", "cancelled"), ("C", "cancelled")], {"B", "C"}),
    # the oldest event goes, not every event of the oldest order
    (2, [("A", "submitted"), ("B", "cancelled"), ("A", "cancelled")], {"A", "B"}),
    (3, [("A", "cancelled"), ("B", "cancelled"), ("A", "submitted"), ("C", "cancelled")], {"B", "C"}),
    (0, [("A", "cancelled")], set()),
    (1000, [(str(i), "cancelled") for i in range(1500)] + [("A", "cancelled")], {"A", "999", "1499"}),
])
def test_kept_events_are_bounded_in_count(gateway_cls, limit, events, cancelled):
    gw = offline(gateway_cls, [PFB], StubLink({"place_order": {"order_id": 1}}, record=False),
                 {"allow_orders": True})
    gw.EARLY_EVENTS_MAX = limit
    for oid, flag in events:
        gw._on_event(event(oid, **{flag: True}))
    ids = {oid for oid, _ in events} & {"A", "B", "C", "0", "499", "500", "999", "1499"}
    for oid in sorted(ids):
        gw.place_order(order(orderid=oid))
    assert {oid for oid in ids if gw.orders.get(oid).status is CANCELLED} == cancelled


def test_kept_events_expire_by_age(gateway_cls):
    gw = offline(gateway_cls, [PFB], StubLink({"place_order": {"order_id": 1}}), {"allow_orders": True})
    gw.EARLY_EVENTS_MAX_AGE = 0.05
    gw._on_event(event("A", cancelled=True))
    gw._on_event(event("B", cancelled=True))
    time.sleep(0.3)
    gw.place_order(order(orderid="A"))
    del gw.EARLY_EVENTS_MAX_AGE  # back to the class's minute: B went with A's expiry all the same
    gw._on_event(event("C", cancelled=True))
    for oid in "BC":
        gw.place_order(order(orderid=oid))
    assert [gw.orders.get(oid).status for oid in "ABC"] == [SUBMITTED, SUBMITTED, CANCELLED]


def test_bounds_are_class_constants():
    for cls in (MainlandGateway, ref.PyMainlandGateway):
        assert (cls.EARLY_EVENTS_MAX, cls.EARLY_EVENTS_MAX_AGE) == (1000, 60.0)


# ---- printing never fails a placed order -------------------------------------------------------

def console(monkeypatch, encoding):
    raw = io.BytesIO()
    stream = io.TextIOWrapper(raw, encoding=encoding, errors="strict", write_through=True)
    monkeypatch.setattr(sys, "stdout", stream)
    return raw


@pytest.mark.parametrize("encoding, reply, line", [
    ("utf-8", "lone \udc80 surrogate", b"[QMT] place_order ok: lone "),
    ("ascii", {"msg": "已报"}, b"[QMT] place_order ok: {'msg': "),
    ("ascii", RuntimeError("拒单 refused"), b"[QMT] place_order failed: "),
    ("utf-8", RuntimeError("bad \udc80"), b"[QMT] place_order failed: bad "),
])
def test_a_line_the_console_cannot_encode_does_not_fail_the_order(monkeypatch, encoding, reply, line):
    gw = offline(MainlandGateway, [PFB], StubLink({"place_order": reply}), {"allow_orders": True})
    raw = console(monkeypatch, encoding)
    placed = order()
    oid = gw.place_order(placed)
    failed = isinstance(reply, Exception)
    assert (oid == "") is failed and len(gw.orders.queue) == 1
    assert placed.status is (FAILED if failed else SUBMITTED)
    written = raw.getvalue()
    assert written.startswith(line) and written.endswith(b"\n")  # written, with what it cannot encode escaped


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


def test_a_reply_without_text_or_a_closed_console_does_not_fail_the_order(monkeypatch, capsys):
    gw = offline(MainlandGateway, [PFB], StubLink({"place_order": Unprintable()}), {"allow_orders": True})
    first = order()
    assert gw.place_order(first) == first.orderid and first.status is SUBMITTED
    assert capsys.readouterr().out == "[QMT] place_order ok: <unprintable>\n"
    closed = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
    closed.close()
    monkeypatch.setattr(sys, "stdout", closed)
    second = order()
    assert gw.place_order(second) == second.orderid and second.status is SUBMITTED
    gw._rpc.replies["place_order"] = TimeoutError("late")
    third = order(orderid="third")
    assert gw.place_order(third) == "" and gw.orders.get("third").status is FAILED
