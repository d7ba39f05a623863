"""call("ping") round trips against a local redis-server and an echo agent.

The agent is a separate process (so it does not share the caller's GIL)
that BRPOPs requests and RPUSHes a fixed reply. Four callers take turns on
it call by call, so all see the same machine: two floors, raw redis-py
clients sending a ready-made request text (DEL + RPUSH in one pipeline and
BRPOP after it: two round trips; DEL + RPUSH + BRPOP in one pipeline: one
round trip), the native QmtKvLink.call and the plain-Python version of call.
The native call sends everything in one write, so its aim is to beat the
two-round-trip floor (at most 0.95x of it). Figures are medians of single
calls.
"""

import json
import random
import statistics
import subprocess
import sys
import time
import uuid

import redis

from common import ROW, fmt
from py_kv_link import PyKvLink

from quillon.gateways.qmt.kv_link import QmtKvLink
from quillon_sim.local_redis import RedisServer

PREFIX = "quillon:qmt"
CALLS = 3000  # per caller
WARMUP = 300

AGENT = r"""
import json, sys, redis
r = redis.Redis(port=int(sys.argv[1]), db=5, decode_responses=True, protocol=2, socket_timeout=None)
req, res = sys.argv[2] + ":req", sys.argv[2] + ":res:"
reply = json.dumps({"ok": True, "error": None, "data": {"pong": True}})
print("ready", flush=True)
while True:
    _, text = r.brpop(req, timeout=0)
    r.rpush(res + json.loads(text)["id"], reply)
"""


def _floor_caller(port, n, one_write):
    r = redis.Redis(port=port, db=5, decode_responses=True, protocol=2)
    texts = []
    for _ in range(n):
        rid = uuid.uuid4().hex
        texts.append((PREFIX + ":res:" + rid, json.dumps(
            {"id": rid, "op": "ping", "params": {}, "ts": time.time()}, ensure_ascii=False)))

    def two_round_trips():
        res, text = texts.pop()
        pipe = r.pipeline(transaction=False)
        pipe.delete(res)
        pipe.rpush(PREFIX + ":req", text)
        pipe.execute()
        return r.brpop(res, timeout=10)

    def one_round_trip():
        res, text = texts.pop()
        pipe = r.pipeline(transaction=False)
        pipe.delete(res)
        pipe.rpush(PREFIX + ":req", text)
        pipe.brpop(res, timeout=10)
        return pipe.execute()[2]

    return (one_round_trip if one_write else two_round_trips), r.close


def main():
    with RedisServer() as server:
        agent = subprocess.Popen([sys.executable, "-c", AGENT, str(server.port), PREFIX],
                                 stdout=subprocess.PIPE, text=True)
        try:
            agent.stdout.readline()
            native = QmtKvLink(port=server.port)
            python = PyKvLink(port=server.port)
            floor2, close_floor2 = _floor_caller(server.port, WARMUP + CALLS, one_write=False)
            floor1, close_floor1 = _floor_caller(server.port, WARMUP + CALLS, one_write=True)
            assert native.call("ping") == python.call("ping") == {"pong": True}
            callers = [("floor2", floor2), ("floor1", floor1), ("native", lambda: native.call("ping")),
                       ("python", lambda: python.call("ping"))]
            samples = {name: [] for name, _ in callers}
            clock = time.perf_counter_ns
            order = random.Random(5)
            for i in range(WARMUP + CALLS):
                order.shuffle(callers)  # no caller always follows the same one
                for name, fn in callers:
                    t0 = clock()
                    fn()
                    if i >= WARMUP:
                        samples[name].append(clock() - t0)
            native.close()
            python.close()
            close_floor2()
            close_floor1()
        finally:
            agent.terminate()
            agent.wait(5)

    med = {name: statistics.median(v) / 1e9 for name, v in samples.items()}
    print()
    print(f"kv_link call('ping') round trip, median of {CALLS} calls each (echo agent in its own process)")
    print(ROW.format("case", "median", "floor", "ratio"))
    two = med["floor2"]
    print(ROW.format("floor, 2 trips: pipeline DEL+RPUSH, BRPOP", fmt(two), fmt(two), "1.00x"))
    print(ROW.format("floor, 1 trip: pipeline DEL+RPUSH+BRPOP", fmt(med["floor1"]), fmt(two),
                     f"{med['floor1'] / two:.2f}x"))
    for name, label in (("native", "native QmtKvLink.call"), ("python", "plain-Python call")):
        print(ROW.format(label, fmt(med[name]), fmt(two), f"{med[name] / two:.2f}x"))
    print(ROW.format("native vs 1-trip floor", fmt(med["native"]), fmt(med["floor1"]),
                     f"{med['native'] / med['floor1']:.2f}x"))
    print(ROW.format("python / native", fmt(med["python"]), fmt(med["native"]),
                     f"{med['python'] / med['native']:.2f}x"), flush=True)


if __name__ == "__main__":
    main()
