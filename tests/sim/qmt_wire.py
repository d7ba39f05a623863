"""Talking to the simulated QMT agent over Redis with nothing but redis-py."""

import json
import time
import uuid
from contextlib import contextmanager

PREFIX = "quillon:qmt"
FAULTS = PREFIX + ":sim:faults"


def send(client, op, params=None, prefix=PREFIX):
    req_id = uuid.uuid4().hex
    envelope = {"id": req_id, "op": op, "params": params or {}, "ts": time.time()}
    client.rpush(prefix + ":req", json.dumps(envelope))
    return req_id


def receive(client, req_id, timeout=5, prefix=PREFIX, raw=False):
    item = client.brpop(prefix + ":res:" + req_id, timeout=timeout)
    if item is None:
        return None
    return item[1] if raw else json.loads(item[1])


def call(client, op, params=None, prefix=PREFIX, timeout=5):
    reply = receive(client, send(client, op, params, prefix), timeout, prefix)
    assert reply is not None, f"no reply to {op} within {timeout}s"
    return reply


def data(client, op, params=None, **kwargs):
    reply = call(client, op, params, **kwargs)
    assert reply["ok"] is True and reply["error"] is None, reply
    return reply["data"]


@contextmanager
def events(client, prefix=PREFIX):
    pubsub = client.pubsub()
    pubsub.subscribe(prefix + ":events")
    assert pubsub.get_message(timeout=2)["type"] == "subscribe"

    def next_event(timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            msg = pubsub.get_message(timeout=max(0.01, deadline - time.monotonic()))
            if msg and msg["type"] == "message":
                return json.loads(msg["data"])
        return None

    try:
        yield next_event
    finally:
        pubsub.close()



def order(code, direction, volume, price=0.0, order_type="LIMIT", ref=None):
    return {"code": code, "direction": direction, "order_type": order_type, "price": price,
            "volume": volume, "order_ref": ref or uuid.uuid4().hex}
