"""QmtKvLink keeps a failed call from being executed later, and odd bytes
from either side never cost a reply, an event or the subscription."""

import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest
import redis

from gateway_helpers import PFB, QmtConfig, offline
from kv_link_helpers import EchoAgent, listener_threads, subscribers, wait_for
from quillon.core.constants import Direction, OrderStatus, OrderType
from quillon.core.order import Order
from quillon.gateways.qmt.kv_link import QmtKvLink
from quillon.gateways.qmt.mainland_gateway import MainlandGateway

REQ = "quillon:qmt:req"
EVENTS = "quillon:qmt:events"
FIRST_ORDER_ID = 10_000_001  # the simulated agent numbers its orders from here
TIMEOUT_TEXT = re.compile(
    r"QMT Redis RPC timeout after 1\.0s \(op=(?P<op>\w+), id=(?P<id>[0-9a-f]{32})\)\. "
    r"Is the Big QMT bridge agent running\?")
TAKEN = " The agent took the request and may still execute it."

posix_only = pytest.mark.skipif(sys.platform == "win32", reason="SIGSTOP is POSIX")


@pytest.fixture
def make_link(make_link):
    def make(**kwargs):
        kwargs.setdefault("timeout", 2.0)
        return make_link(**kwargs)

    return make


@pytest.fixture
def qmt(redis_server):
    config = QmtConfig(redis_server, rpc_timeout=1.0)
    yield config.cfg
    config.restore()


def _order(ref):
    return Order(security=PFB, price=10.0, quantity=100, direction=Direction.LONG, order_type=OrderType.LIMIT,
                 orderid=ref)


def _blocked_clients(client):
    return [c for c in client.client_list() if "b" in c["flags"]]


def _failed_line(out):
    lines = [line for line in out.splitlines() if line.startswith("[QMT] place_order failed: ")]
    assert len(lines) == 1, out
    return lines[0][len("[QMT] place_order failed: "):]


# ---- a call that timed out is withdrawn ----------------------------------------------

@posix_only
@pytest.mark.parametrize("outage", ["paused", "restarted"])
def test_placement_that_failed_is_never_executed(qmt, start_agent, redis_client, capsys, outage):
    agent = start_agent()
    gw = MainlandGateway([PFB])
    events = []
    gw._rpc.start_events(events.append)  # the gateway's own handler is not what is checked here
    try:
        assert wait_for(lambda: subscribers(redis_client, EVENTS) == 1)
        capsys.readouterr()
        if outage == "paused":
            os.kill(agent.pid, signal.SIGSTOP)
            # Its pending pop ends on the server within a second; a pop still
            # blocked there would hand the request to the frozen agent.
            assert wait_for(lambda: not _blocked_clients(redis_client), timeout=5)
        else:
            agent.stop()

        lost = _order("lost-1")
        assert gw.place_order(lost) == ""
        assert lost.status is OrderStatus.FAILED
        text = _failed_line(capsys.readouterr().out)
        assert TIMEOUT_TEXT.fullmatch(text)  # the message is the usual one
        assert redis_client.llen(REQ) == 0

        if outage == "paused":
            os.kill(agent.pid, signal.SIGCONT)
        else:
            agent = start_agent()
        gw._rpc.timeout = 10.0  # the probe must not fail on a busy machine
        probe = _order("probe-1")
        assert gw.place_order(probe) == "probe-1"
        assert probe.status is OrderStatus.SUBMITTED
        # Had the agent executed the failed placement, it would hold the first id.
        assert f"'order_id': {FIRST_ORDER_ID}," in capsys.readouterr().out
        assert wait_for(lambda: any(e["data"]["order_ref"] == "probe-1" for e in events))
        time.sleep(0.5)  # fill events of the probe
        assert not [e for e in events if e["data"]["order_ref"] == "lost-1"]
    finally:
        if outage == "paused" and agent.proc.poll() is None:
            os.kill(agent.pid, signal.SIGCONT)
        gw.close()


def test_request_the_agent_took_may_still_run(qmt, start_agent, redis_client, capsys):
    start_agent(args=["--delay-op", "place_order=2"])
    gw = MainlandGateway([PFB])
    events = []

    def on_event(event):
        events.append(event)
        gw._on_event(event)

    gw._rpc.start_events(on_event)
    try:
        assert wait_for(lambda: subscribers(redis_client, EVENTS) == 1)
        capsys.readouterr()
        late = _order("late-1")
        assert gw.place_order(late) == ""
        text = _failed_line(capsys.readouterr().out)
        assert text.endswith(TAKEN) and TIMEOUT_TEXT.fullmatch(text[:-len(TAKEN)])
        # ...and it does: the trader was told the order may be live.
        assert wait_for(lambda: any(e["data"]["order_ref"] == "late-1" for e in events), timeout=6)
        assert wait_for(lambda: late.status is not OrderStatus.FAILED)
        assert gw.orders.get("late-1") is late
    finally:
        gw.close()


@pytest.mark.parametrize("reply, outcome", [
    ('{"ok": true, "error": null, "data": {"order_id": 7}}', {"order_id": 7}),
    ('{"ok": false, "error": "terminal busy"}', RuntimeError("terminal busy")),
    (None, TimeoutError(TAKEN)),
])
def test_agent_answers_while_the_request_is_withdrawn(make_link, redis_server, redis_client, monkeypatch, reply,
                                                      outcome):
    """The agent takes the request just after the pop gave up, and may answer
    before the withdrawal reaches the server: that answer is the call's."""
    link = make_link(timeout=0.5)
    agent = redis_server.client(db=5)
    original = redis.connection.Connection.send_packed_command
    sent = []
    in_agent = []

    def send(conn, command, *args, **kwargs):
        data = b"".join(command) if isinstance(command, list) else command
        if not in_agent:
            sent.append(data)
        if b"LREM" in data and not in_agent:
            in_agent.append(True)
            try:
                text = agent.rpop(REQ)
                if reply is not None:
                    agent.rpush(link.res_key(json.loads(text)["id"]), reply)
            finally:
                in_agent.clear()
        return original(conn, command, *args, **kwargs)

    monkeypatch.setattr(redis.connection.Connection, "send_packed_command", send)
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as err:
            link.call("place_order", {"volume": 100})
        assert str(err.value).endswith(str(outcome))
    else:
        assert link.call("place_order", {"volume": 100}) == outcome
    ours = [data for data in sent if b"RPUSH" in data or b"LREM" in data]
    assert len(ours) == 2 and b"".join(sent).count(b"RPUSH") == 1  # nothing sent again
    agent.close()


def test_withdrawn_request_is_never_served(make_link, redis_server, redis_client):
    link = make_link(timeout=0.5)
    redis_client.rpush(REQ, "older")
    with pytest.raises(TimeoutError) as err:
        link.call("place_order", {"volume": 100})
    assert not str(err.value).endswith(TAKEN)
    redis_client.rpush(REQ, "newer")
    assert redis_client.lrange(REQ, 0, -1) == ["older", "newer"]  # only its own text went
    redis_client.delete(REQ)
    agent = EchoAgent(redis_server).start()
    try:
        assert link.call("echo", {"n": 1}) == {"n": 1}
        assert [json.loads(t)["op"] for t in agent.requests] == ["echo"]
    finally:
        agent.stop()


# ---- the listener and bytes that are not UTF-8 ---------------------------------------

def _subscription_ids(client):
    return [c["id"] for c in client.client_list() if int(c.get("sub", 0)) > 0]


def test_bad_bytes_do_not_cost_the_subscription(make_link, redis_client, capsys):
    link = make_link()
    got = []
    link.start_events(got.append)
    assert wait_for(lambda: subscribers(redis_client, EVENTS) == 1)
    ids = _subscription_ids(redis_client)
    for bad in ["委托已报".encode("gbk"), b"\x80", b"\xed\xa0\x80", b'{"a": "\xff"}']:
        redis_client.publish(EVENTS, bad)
    for i in range(10):
        redis_client.publish(EVENTS, json.dumps({"i": i, "text": "已成"}, ensure_ascii=False))
        time.sleep(0.05)
    assert wait_for(lambda: len(got) == 10)
    assert got == [{"i": i, "text": "已成"} for i in range(10)]
    assert _subscription_ids(redis_client) == ids  # the same connection throughout
    assert capsys.readouterr().out == ""


LISTEN_WITHOUT_HIREDIS = """
import json, sys, time
sys.modules["hiredis"] = None  # redis-py's own parser, which builds the message kind itself
import redis
from redis.connection import DefaultParser
from quillon.gateways.qmt.kv_link import QmtKvLink
assert DefaultParser.__name__ == "_RESP2Parser"
port = int(sys.argv[1])
publisher = redis.Redis(port=port, db=5)
link = QmtKvLink(port=port, timeout=2.0)
got = []
link.start_events(got.append)
while publisher.pubsub_numsub("quillon:qmt:events")[0][1] != 1:
    time.sleep(0.01)
publisher.publish("quillon:qmt:events", "委托已报".encode("gbk"))
for i in range(3):
    publisher.publish("quillon:qmt:events", json.dumps({"i": i}))
deadline = time.monotonic() + 5
while len(got) < 3 and time.monotonic() < deadline:
    time.sleep(0.01)
link.close()
print(json.dumps(got))
"""


def test_bad_bytes_without_hiredis(redis_server):
    out = subprocess.run([sys.executable, "-c", LISTEN_WITHOUT_HIREDIS, str(redis_server.port)],
                         capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert json.loads(out.stdout) == [{"i": 0}, {"i": 1}, {"i": 2}], out.stderr


# ---- replies and requests that are not UTF-8 -----------------------------------------

@pytest.fixture
def echo(redis_server, redis_client):
    agent = EchoAgent(redis_server).start()
    yield agent
    agent.stop()


GBK = "委托已报".encode("gbk")
GBK_READ = GBK.decode("utf-8", "replace")  # what a UTF-8 reader with replacement makes of it


@pytest.mark.parametrize("reply, outcome", [
    (b'{"ok": true, "data": {"msg": "' + GBK + b'", "order_id": 3}}', {"msg": GBK_READ, "order_id": 3}),
    (b'{"ok": true, "data": "ok\xff"}', "ok\ufffd"),
    (b'{"ok": false, "error": "' + GBK + b'"}', RuntimeError(GBK_READ)),
])
def test_reply_that_is_not_utf8_is_read_with_replacements(make_link, echo, reply, outcome):
    link = make_link()
    echo.replies["op"] = reply
    if isinstance(outcome, Exception):
        with pytest.raises(type(outcome)) as err:
            link.call("op")
        assert str(err.value) == str(outcome) and "\ufffd" in str(outcome)
    else:
        assert link.call("op") == outcome
    assert link._r.get_connection_kwargs()["encoding_errors"] == "replace"


def test_accepted_order_with_odd_bytes_in_its_reply_is_submitted(make_link, echo, capsys):
    echo.replies["place_order"] = b'{"ok": true, "data": {"order_id": 9, "remark": "' + GBK + b'"}}'
    gw = offline(MainlandGateway, [PFB], make_link(), {"allow_orders": True})
    accepted = _order("odd-1")
    assert gw.place_order(accepted) == "odd-1"
    assert accepted.status is OrderStatus.SUBMITTED and gw.orders.get("odd-1") is accepted
    assert f"[QMT] place_order ok: {{'order_id': 9, 'remark': '{GBK_READ}'}}" in capsys.readouterr().out


@pytest.mark.parametrize("prefix, params", [
    ("quillon:qmt", {"remark": "lone \ud800 surrogate"}),
    ("quillon:qmt", {"\udcff": 1}),
    ("quillon:\udcffqmt", {"volume": 100}),
])
def test_request_without_a_utf8_form_sends_nothing(make_link, redis_client, prefix, params):
    link = make_link(key_prefix=prefix)
    with pytest.raises(UnicodeEncodeError):
        link.call("place_order", params)
    assert redis_client.dbsize() == 0


def test_listener_on_a_prefix_without_a_utf8_form_fails_to_start(make_link):
    link = make_link(key_prefix="quillon:\udcffqmt")
    with pytest.raises(UnicodeEncodeError):
        link.start_events(print)
    assert not listener_threads() and link._pubsub is None


# ---- the subscription is configured from the link's options in their order -------------

def test_subscription_reads_the_link_options_in_order(make_link, redis_client):
    link = make_link()
    read = []

    class Recording(dict):
        def __getitem__(self, key):
            read.append(key)
            return dict.__getitem__(self, key)

    kwargs = Recording(link._r.get_connection_kwargs())
    link._r.get_connection_kwargs = lambda: kwargs
    link.start_events(print)
    assert wait_for(lambda: subscribers(redis_client, EVENTS) == 1)
    assert read == ["host", "port", "db", "password", "socket_connect_timeout", "socket_timeout"]
    pool_kwargs = link._pubsub.connection_pool.connection_kwargs
    assert pool_kwargs["decode_responses"] is False and "encoding_errors" not in pool_kwargs
