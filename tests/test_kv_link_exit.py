"""A script that leaves a QmtKvLink listening (or a call waiting) when it
exits: the interpreter must end with status 0 every time, whatever the
listener or the calling thread is doing at that moment.

Each scenario is a small script run in a child process many times, a few at
once, while this process publishes events and answers requests on the test
server."""

import os
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from kv_link_helpers import EchoAgent

EVENTS = "quillon:qmt:events"
RUNS = 30

# Checks, from an exit hook registered before kv_link is imported (so it runs
# after kv_link's own), that the listeners were stopped before the
# interpreter began ending threads.
HEAD = r"""
import atexit, sys, threading, time
links = []

def report():
    for link in links:
        print("stopped", link._event_thread is None and link._pubsub is None and link._stop_events.is_set(),
              flush=True)

atexit.register(report)
from quillon.gateways.qmt.kv_link import QmtKvLink
port = int(sys.argv[1])
"""

SCRIPTS = {
    # A listener receiving a stream of events; the script just ends.
    "listening": HEAD + r"""
got = threading.Event()
link = QmtKvLink(port=port, timeout=2.0)
links.append(link)
link.start_events(lambda event: got.set())
got.wait(5)
print("events", got.is_set(), flush=True)
""",
    # The handler is busy at exit, giving up and taking the GIL all the time
    # (so the interpreter ends the thread inside it), longer than the join
    # wait of the exit hook.
    "busy handler": HEAD + r"""
busy = threading.Event()

def handler(event):
    busy.set()
    while True:
        time.sleep(0.001)

link = QmtKvLink(port=port, timeout=2.0)
links.append(link)
link.start_events(handler)
busy.wait(5)
print("events", busy.is_set(), flush=True)
""",
    # Several links, one of them already stopped, one never started.
    "several links": HEAD + r"""
seen = []
for i in range(3):
    link = QmtKvLink(port=port, timeout=2.0)
    links.append(link)
    link.start_events(seen.append)
links[0].stop_events()
QmtKvLink(port=port)
time.sleep(0.3)
print("events", bool(seen), flush=True)
""",
    # Daemon threads inside call(): one waiting for a reply that never comes, others
    # making quick calls back to back, so that some are between a write and
    # its reply when the interpreter ends them.
    "calls in flight": HEAD + r"""
link = QmtKvLink(port=port, timeout=5.0)
link.call("echo", {"warm": 1})

def quick():
    while True:
        link.call("echo", {"n": 1})

def slow():  # nobody serves this prefix: blocked in BRPOP at exit
    QmtKvLink(port=port, key_prefix="nobody", timeout=5.0).call("query_asset")

for target in (quick, quick, slow):
    threading.Thread(target=target, daemon=True).start()
time.sleep(0.2)
print("events", True, flush=True)
""",
}
EXPECTED_STOPS = {"listening": 1, "busy handler": 1, "several links": 3, "calls in flight": 0}


@pytest.fixture
def traffic(redis_server, redis_client):
    """An echo agent and a publisher of order events, both running until the
    test ends."""
    agent = EchoAgent(redis_server).start()
    publisher = redis_server.client(db=5)
    stop = threading.Event()

    def publish():
        n = 0
        while not stop.is_set():
            publisher.publish(EVENTS, '{"type": "order", "data": {"order_ref": "r%d"}}' % n)
            n += 1
            stop.wait(0.002)

    thread = threading.Thread(target=publish, daemon=True)
    thread.start()
    yield
    stop.set()
    thread.join(5)
    publisher.close()
    agent.stop()


@pytest.fixture(scope="module")
def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))


def _run(script, port, env):
    return subprocess.run([sys.executable, "-c", script, str(port)], capture_output=True, text=True, env=env,
                          timeout=60)


@pytest.mark.parametrize("name", list(SCRIPTS))
def test_exit_with_live_listeners_and_calls(redis_server, traffic, child_env, name):
    with ThreadPoolExecutor(4) as pool:
        runs = list(pool.map(lambda _: _run(SCRIPTS[name], redis_server.port, child_env), range(RUNS)))
    for out in runs:
        assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
        assert "terminate called" not in out.stderr and "Fatal Python error" not in out.stderr, out.stderr
        lines = out.stdout.splitlines()
        assert lines[0] == "events True", out.stdout
        assert lines[1:] == ["stopped True"] * EXPECTED_STOPS[name], out.stdout
