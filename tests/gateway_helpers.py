"""Shared pieces of the MainlandGateway tests: securities, the configuration
entry pointed at the test server, and links that need no network."""

import json
import threading
import time

from quillon.core.constants import Exchange
from quillon.core.security import Stock
from quillon.gateways import BaseGateway
from quillon_config import GATEWAYS

FAULTS = "quillon:qmt:sim:faults"

PFB = Stock("SH.600000", security_name="PFB", lot_size=100, exchange=Exchange.SSE)
MOUTAI = Stock("SH.600519", security_name="Moutai", lot_size=100, exchange=Exchange.SSE)
PAB = Stock("SZ.000001", security_name="PAB", lot_size=100, exchange=Exchange.SZSE)


class QmtConfig:
    """Points GATEWAYS["Qmt"] at the test server for the life of a test."""

    def __init__(self, server, **settings):
        self.cfg = GATEWAYS["Qmt"]
        self.saved = dict(self.cfg)
        self.cfg.update(redis_host="127.0.0.1", redis_port=server.port, redis_password=server.password,
                        rpc_timeout=2.0, allow_orders=True)
        self.cfg.update(settings)

    def restore(self):
        self.cfg.clear()
        self.cfg.update(self.saved)


class StubLink:
    """Answers each op from ``replies`` (a value, or an exception to raise) and
    records the calls; no Redis involved."""

    def __init__(self, replies=None, record=True):
        self.replies = dict(replies or {})
        self.calls = []
        self.record = record

    def call(self, op, params=None, timeout=None):
        if self.record:
            self.calls.append((op, params, timeout))
        reply = self.replies.get(op)
        if isinstance(reply, BaseException):
            raise reply
        return reply

    def close(self):
        pass


class RecordingLink:
    """Forwards to a real link and records (op, params, timeout)."""

    def __init__(self, link):
        self.link = link
        self.calls = []

    def call(self, op, params=None, timeout=None):
        self.calls.append((op, json.loads(json.dumps(params)), timeout))
        return self.link.call(op, params, timeout)

    def __getattr__(self, name):
        return getattr(self.link, name)


def offline(cls, securities, link, cfg=None):
    """A gateway of class ``cls`` set up as its constructor would, on ``link``,
    without touching the network."""
    gw = cls.__new__(cls)
    BaseGateway.__init__(gw, securities, "Qmt")
    gw.fees = None
    gw.start = gw.end = None
    gw._cfg = dict(GATEWAYS["Qmt"], **(cfg or {}))
    gw._recent_bars = {}
    gw._rpc = link
    return gw


def listener_threads():
    return [t for t in threading.enumerate() if t.name == "qmt-redis-events"]


def wait_for(predicate, timeout=5.0, step=0.01):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True


def subscribers(client, channel="quillon:qmt:events"):
    return dict(client.pubsub_numsub(channel)).get(channel, 0)
