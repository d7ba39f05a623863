"""Order events of the simulated QMT agent under faults, served in process with a
client that records replies and events in the order they are sent."""

import json
import threading
import time
import uuid

import pytest

from qmt_wire import order
from quillon_sim.qmt_agent import GARBAGE_EVENTS, EventFaults, QmtAgent, SimTerminal


class RecordingClient:
    """Just enough of a redis client for QmtAgent, recording what it sends in order."""

    def __init__(self, faults=None):
        self.faults = dict(faults or {})
        self.sent = []
        self.lock = threading.Lock()

    def hgetall(self, key):
        return dict(self.faults)

    def publish(self, channel, payload):
        with self.lock:
            self.sent.append(("event", payload))

    def pipeline(self, transaction=True):
        client = self

        class Pipe:
            def rpush(self, key, text):
                with client.lock:
                    client.sent.append(("reply", json.loads(text)))

            def expire(self, key, seconds):
                pass

            def execute(self):
                pass

        return Pipe()

    def close(self):
        pass


def serve_in_process(faults=None, static=None, fill_delay=0.0, ledger=None, **terminal):
    client = RecordingClient(faults)
    term = SimTerminal(allow_orders=True, fill_delay=fill_delay, **terminal)
    agent = QmtAgent(client, term, event_faults=static, ledger=ledger)
    return client, agent


def request(agent, op, params):
    agent.handle_request(json.dumps({"id": uuid.uuid4().hex, "op": op, "params": params}))


def kinds(sent):
    out = []
    for kind, payload in sent:
        if kind == "reply":
            out.append("reply")
        elif isinstance(payload, bytes):
            out.append("gbk")
        else:
            try:
                event = json.loads(payload)
            except ValueError:
                out.append("garbage")
                continue
            ref = event["data"]["order_ref"]
            out.append(event["data"]["status"] if ref == "mine" else "foreign")
    return out


@pytest.mark.parametrize("faults, static, expected", [
    ({}, None, ["reply", "submitted", "filled"]),
    ({"events:early": "1"}, None, ["submitted", "filled", "reply"]),
    ({}, EventFaults(early=True), ["submitted", "filled", "reply"]),
    ({"events:early": "off"}, EventFaults(early=True), ["reply", "submitted", "filled"]),
    ({"events:duplicate": "yes"}, None, ["reply", "submitted", "submitted", "filled", "filled"]),
    ({"events:foreign": "1"}, None, ["reply", "submitted", "foreign", "filled", "foreign"]),
    ({"events:garbage": "1"}, None,
     ["reply", "submitted", "gbk", "garbage", "garbage", "filled", "gbk", "garbage", "garbage"]),
])
def test_event_faults_shape_what_is_published(faults, static, expected):
    client, agent = serve_in_process(faults, static)
    request(agent, "place_order", order("600519.SH", "BUY", 100, 10.0, ref="mine"))
    assert kinds(client.sent) == expected


def test_garbage_events_are_not_utf8_or_not_json():
    gbk, text, cut = GARBAGE_EVENTS
    with pytest.raises(UnicodeDecodeError):
        gbk.decode("utf-8")
    for payload in (text, cut):
        with pytest.raises(ValueError):
            json.loads(payload)


def test_late_events_keep_their_order_and_go_out_at_close():
    client, agent = serve_in_process({"events:late": "0.3"}, fill_delay=30)
    started = time.monotonic()
    request(agent, "place_order", order("600000.SH", "SELL", 100, 9.99, ref="mine"))
    request(agent, "cancel_order", {"order_id": "mine"})
    assert kinds(client.sent) == ["reply", "reply"]  # both events still held back
    deadline = time.monotonic() + 5
    while len(client.sent) < 4 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert time.monotonic() - started >= 0.3
    assert kinds(client.sent) == ["reply", "reply", "submitted", "cancelled"]

    client, agent = serve_in_process({"events:late": "30"}, fill_delay=30)
    request(agent, "place_order", order("600000.SH", "SELL", 100, 9.99, ref="mine"))
    agent.close()  # a stopping agent publishes what it held back rather than losing it
    assert kinds(client.sent) == ["reply", "submitted"]
