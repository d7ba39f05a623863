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


class ScriptedAgent:
    """A bridge agent on a thread of the test process: it answers "ping" and
    "get_full_tick" (with no rows) and hands each other request to
    ``script(agent, request)``, which may publish order events first and
    returns the reply data, or raises ``NoReply`` to leave the request
    unanswered. Its timing is the script's: nothing in the simulated agent's
    own order of events gets in the way."""

    class NoReply(Exception):
        pass

    def __init__(self, server, script, db=5, prefix="quillon:qmt"):
        self.client = server.client(db=db)
        self.prefix = prefix
        self.script = script
        self.errors = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="scripted-agent", daemon=True)

    def __enter__(self):
        self.client.ping()
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        self.client.close()

    def publish(self, **data):
        self.client.publish(self.prefix + ":events", json.dumps({"type": "order", "data": data}))

    def _run(self):
        while not self._stop.is_set():
            item = self.client.brpop(self.prefix + ":req", timeout=0.2)
            if item is None:
                continue
            req = json.loads(item[1])
            try:
                if req["op"] in ("ping", "get_full_tick"):
                    data = {"pong": True} if req["op"] == "ping" else {}
                else:
                    data = self.script(self, req)
            except self.NoReply:
                continue
            except Exception as e:  # reported by the test
                self.errors.append(e)
                continue
            self.client.rpush(self.prefix + ":res:" + req["id"], json.dumps({"ok": True, "error": None, "data": data}))
