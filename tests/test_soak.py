"""Soak: one MainlandGateway used from several threads against the simulated agent
while faults are injected, then checked against the agent's own ledger.

Threads place and cancel orders, refresh quotes and fetch history for about a
minute and a half.  Meanwhile the agent is paused and restarted, Redis is
restarted, and order events come early (before the reply), late, twice, for
orders nobody here placed, and undecodable (GBK bytes, not JSON).  At the end:

* no request was executed twice (the ledger keeps every request id, across
  agent restarts);
* no placement that returned "" was taken off the queue after it returned (the
  caller gave up on it, so it must not trade), unless its time-out told the
  trader that the agent took the request and may still execute it;
* every order the gateway stored has the status the agent's ledger gives it
  (placements whose request the agent took before the caller gave up are in
  doubt for the caller and left out);
* the event listener is alive and still applies events;
* memory stays flat between the end of the warm-up and the end.

The figures (calls, faults, longest calls, invariants) are printed, so they show
in the test output.
"""

import contextlib
import datetime as dt
import json
import os
import random
import re
import signal
import sys
import threading
import time
from collections import Counter, defaultdict

from gateway_helpers import MOUTAI, PAB, PFB, QmtConfig, listener_threads, subscribers, wait_for
from quillon.core.constants import Direction, OrderStatus, OrderType
from quillon.core.order import Order
from quillon.gateways.qmt.mainland_gateway import MainlandGateway
from quillon_sim.ledger import read_ledger
from support.agent import AgentProcess
from support.redis_server import RedisServer

SEED = 20261213
SECURITIES = (PFB, MOUTAI, PAB)
FILL_DELAY = 1.0
LATE = 0.7
RPC_TIMEOUT = 2.0
PAUSE = 3.5  # longer than the link's wait: requests queued meanwhile time out
SLACK = 0.1  # clock reading on either side of the queue; a real violation is seconds late
CLOSE = dt.datetime(2026, 12, 11, 15, 0)
FAULTS = "quillon:qmt:sim:faults"
RSS_GROWTH_LIMIT = 64 * 2**20
CAN_PAUSE = hasattr(signal, "SIGSTOP")


def rss_bytes():
    """Resident set size of this process, or None where it cannot be read."""
    try:
        with open("/proc/self/statm", encoding="ascii") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        pass
    if os.name == "nt":
        import ctypes
        from ctypes import wintypes

        class Counters(ctypes.Structure):
            _fields_ = [("cb", wintypes.DWORD), ("PageFaultCount", wintypes.DWORD)] + [
                (name, ctypes.c_size_t) for name in (
                    "PeakWorkingSetSize", "WorkingSetSize", "QuotaPeakPagedPoolUsage", "QuotaPagedPoolUsage",
                    "QuotaPeakNonPagedPoolUsage", "QuotaNonPagedPoolUsage", "PagefileUsage", "PeakPagefileUsage")]

        counters = Counters()
        counters.cb = ctypes.sizeof(counters)
        handle = ctypes.windll.kernel32.GetCurrentProcess()
        if ctypes.windll.psapi.GetProcessMemoryInfo(handle, ctypes.byref(counters), counters.cb):
            return counters.WorkingSetSize
    return None


class LineCounter:
    """Stands in for stdout while the threads run: the gateway prints a line per
    order, and thousands of them would bury the figures."""

    def __init__(self):
        self.lines = Counter()
        self.lock = threading.Lock()
        # request ids of the time-outs that told the trader the agent took the
        # request and may still execute it
        self.warned = set()

    def write(self, text):
        for line in text.splitlines():
            if line.strip():
                with self.lock:
                    self.lines[re.sub(r"\(\w+\)", "(id)", line.split(":", 1)[0])[:60]] += 1
                    if TOOK_IT in line:
                        self.warned.update(re.findall(r"id=([0-9a-f]{32})", line))
        return len(text)

    def flush(self):
        pass


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.calls = Counter()
        self.errors = Counter()
        self.longest = defaultdict(float)
        self.faults = Counter()

    def timed(self, op, fn, *args):
        started = time.monotonic()
        try:
            return fn(*args)
        except Exception:
            with self.lock:
                self.errors[op] += 1
            return None
        finally:
            took = time.monotonic() - started
            with self.lock:
                self.calls[op] += 1
                self.longest[op] = max(self.longest[op], took)


class Soak:
    def __init__(self, server, ledger_path):
        self.server = server
        self.ledger_path = ledger_path
        self.stats = Stats()
        self.stop = threading.Event()
        self.orders_paused = threading.Event()
        self.placed = []  # (orderid, returned_at, result)
        self.sent_at = {}  # orderid -> when place_order was called
        self.live = []  # ids of accepted placements, for the canceller
        self.lock = threading.Lock()
        self.agent = None
        self.gw = None
        self.phases = [(0.0, "start")]  # (epoch, name): to tell which fault an order met
        self.client = server.client(db=5)

    # ---- the agent
    def start_agent(self):
        self.agent = AgentProcess(self.server.port, password=self.server.password, args=[
            "--ledger", self.ledger_path, "--fill-delay", str(FILL_DELAY), "--price-limit", "10",
            "--cash", "100000000", "--seed", "11"]).start()

    def set_fault(self, field, value):
        self.phase(field)
        self.client.hset(FAULTS, field, value)
        self.stats.faults[field.split(":", 1)[1] + " events"] += 1

    def clear_faults(self):
        self.client.delete(FAULTS)
        self.phase("after " + self.phases[-1][1])

    # ---- the threads
    def placer(self, t, closes):
        rng = random.Random(SEED + t)
        while not self.stop.is_set():
            if self.orders_paused.is_set():
                time.sleep(0.05)
                continue
            security = rng.choice(SECURITIES)
            last = closes[security.code]
            # mostly inside the daily limit (fills), some beyond it (rejected by the exchange)
            factor = rng.choice((0.97, 0.99, 1.0, 1.01, 1.03, 0.85, 1.15))
            direction = Direction.LONG if rng.random() < 0.7 else Direction.SHORT
            oid = f"{rng.getrandbits(128):032x}"
            order = Order(security=security, price=round(last * factor, 2), quantity=100, direction=direction,
                          order_type=OrderType.LIMIT, orderid=oid)
            self.sent_at[oid] = time.time()
            result = self.stats.timed("place_order", self.gw.place_order, order)
            returned = time.time()
            with self.lock:
                self.placed.append((oid, returned, result))
                if result:
                    self.live.append(oid)
                    del self.live[:-40]
            time.sleep(rng.uniform(0.02, 0.06))

    def canceller(self, t):
        rng = random.Random(SEED + t)
        while not self.stop.is_set():
            time.sleep(rng.uniform(0.05, 0.15))
            if self.orders_paused.is_set():
                continue
            with self.lock:
                oid = rng.choice(self.live) if self.live else None
            if oid is not None:
                self.stats.timed("cancel_order", self.gw.cancel_order, oid)

    def quoter(self, t):
        rng = random.Random(SEED + t)
        while not self.stop.is_set():
            self.stats.timed("refresh_quotes", self.gw._refresh_quotes)
            time.sleep(rng.uniform(0.03, 0.08))

    def historian(self, t):
        rng = random.Random(SEED + t)
        while not self.stop.is_set():
            security = rng.choice(SECURITIES)
            freq, periods = rng.choice((("1Min", 120), ("5Min", 30), ("1Day", 20)))
            self.stats.timed("history " + freq, self.gw.req_historical_bars, security, periods, freq, CLOSE)
            time.sleep(rng.uniform(0.1, 0.3))

    # ---- the faults
    def phase(self, name):
        self.phases.append((time.time(), name))

    def phase_at(self, moment):
        return [name for start, name in self.phases if start <= moment][-1]

    def hold(self, seconds):
        self.stop.wait(seconds)

    def pause_agent(self):
        self.phase("agent pause")
        os.kill(self.agent.pid, signal.SIGSTOP)
        try:
            self.hold(PAUSE)
        finally:
            os.kill(self.agent.pid, signal.SIGCONT)
        self.stats.faults["agent pauses"] += 1
        self.phase("after agent pause")

    def restart_agent(self):
        self.phase("agent restart")
        assert self.agent.stop() == 0
        self.hold(PAUSE)  # down long enough for queued requests to time out
        self.start_agent()
        self.stats.faults["agent restarts"] += 1
        self.phase("after agent restart")

    def settle_orders(self):
        """Stop placing and cancelling and let every order event go out."""
        self.orders_paused.set()
        time.sleep(FILL_DELAY + LATE + 1.0)

    def restart_redis(self):
        self.settle_orders()
        self.phase("redis restart")
        try:
            self.server.restart()  # same port; nothing persisted, so the fault hash is gone too
            self.client.close()
            self.client = self.server.client(db=5)
            self.stats.faults["redis restarts"] += 1
            wait_for(lambda: self._agent_answers(), timeout=15, step=0.2)
            # the listener has to subscribe again before orders resume, or their events are lost
            self.stats.faults["listener back after redis restart"] += int(
                wait_for(lambda: subscribers(self.client) > 0, timeout=10, step=0.1))
        finally:
            self.orders_paused.clear()
            self.phase("after redis restart")

    def _agent_answers(self):
        try:
            return bool(self.gw._rpc.ping())
        except Exception:
            return False


def test_soak_gateway_against_faulty_agent(tmp_path, capsys):
    ledger_path = str(tmp_path / "agent-ledger.jsonl")
    server = RedisServer().start()
    config = QmtConfig(server, rpc_timeout=RPC_TIMEOUT, hist_rpc_timeout=RPC_TIMEOUT + 2)
    soak = Soak(server, ledger_path)
    counter = LineCounter()
    started = time.monotonic()
    rss = {}
    failures = []
    threads = []
    try:
        soak.start_agent()
        soak.gw = gw = MainlandGateway(list(SECURITIES))
        ticks = gw._rpc.call("get_full_tick", {"codes": ["600000.SH", "600519.SH", "000001.SZ"]})
        closes = {s.code: ticks[s.code.split(".")[1] + "." + s.code.split(".")[0]]["lastClose"]
                  for s in SECURITIES}
        workers = [(soak.placer, 1), (soak.placer, 2), (soak.canceller, 3), (soak.quoter, 4), (soak.historian, 5)]
        with contextlib.redirect_stdout(counter):
            threads = [threading.Thread(target=fn, args=(t, closes) if fn == soak.placer else (t,),
                                        name=f"soak-{fn.__name__}-{t}", daemon=True) for fn, t in workers]
            for thread in threads:
                thread.start()
            soak.phase("warm-up")
            soak.hold(6)  # warm-up: caches, connection pool, first orders
            rss["warm"] = rss_bytes()

            for field, value, seconds in (("events:early", "1", 10), ("events:late", str(LATE), 8),
                                          ("events:duplicate", "1", 6), ("events:foreign", "1", 6)):
                soak.set_fault(field, value)
                soak.hold(seconds)
                soak.clear_faults()
            if CAN_PAUSE:
                for _ in range(2):
                    soak.pause_agent()
                    soak.hold(4)
            soak.restart_agent()
            soak.hold(5)
            soak.restart_redis()
            soak.hold(5)
            soak.set_fault("events:garbage", "1")  # GBK bytes among them: last, it may end the listener
            soak.hold(6)
            soak.clear_faults()
            soak.settle_orders()
            soak.stop.set()
            for thread in threads:
                thread.join(30)
        rss["end"] = rss_bytes()
        hung = [t.name for t in threads if t.is_alive()]
        if hung:
            failures.append(f"threads still running after 30 s: {hung}")

        # the listener: alive, and an event for a stored order is still applied
        alive = bool(listener_threads())
        probe = Order(security=PFB, price=1.0, quantity=100, direction=Direction.LONG, order_type=OrderType.LIMIT,
                      orderid="soak-probe", status=OrderStatus.SUBMITTED)
        gw.orders.put("soak-probe", probe)
        soak.client.publish("quillon:qmt:events", json.dumps(
            {"type": "order", "data": {"order_ref": "soak-probe", "cancelled": True}}))
        applied = wait_for(lambda: probe.status is OrderStatus.CANCELLED, timeout=5)
        if not (alive and applied):
            failures.append(f"listener: thread alive {alive}, probe event applied {applied}")
        stored = {oid: order.status for oid, order in gw.orders.queue.items() if oid != "soak-probe"}
        gw.close()
        soak.gw = None
        assert soak.agent.stop() == 0
    finally:
        if soak.gw is not None:
            soak.gw.close()
        soak.stop.set()
        if soak.agent is not None:
            soak.agent.close()
        soak.client.close()
        config.restore()
        server.close()

    view = read_ledger(ledger_path)
    failures += check_ledger(soak, view, stored, counter.warned)
    if rss.get("warm") and rss.get("end"):
        growth = rss["end"] - rss["warm"]
        if growth > RSS_GROWTH_LIMIT:
            failures.append(f"memory grew {growth / 2**20:.1f} MiB after the warm-up")
    # Shown in the plain test output too, not only in the report of a failure.
    with capsys.disabled():
        print_figures(soak, view, rss, counter, time.monotonic() - started, failures)
    assert not failures, "soak invariants broken:\n  " + "\n  ".join(failures)


TOOK_IT = "The agent took the request and may still execute it."


def check_ledger(soak, view, stored, warned):
    failures = []
    twice = view.executed_twice()
    if twice:
        failures.append(f"{len(twice)} requests executed twice, e.g. {twice[:3]}")

    placements = defaultdict(list)  # order_ref -> place_order requests the agent took
    for r in view.requests:
        if r["op"] == "place_order" and r.get("order_ref"):
            placements[r["order_ref"]].append(r)
    by_ref = view.orders_by_ref()
    gave_up = {oid: returned for oid, returned, result in soak.placed if result == ""}
    # A paused agent's pending BLPOP is still served by the server: the request
    # leaves the queue for the agent's socket and runs once the agent resumes.
    # The link cannot withdraw it then and says so in its time-out message; only
    # an executed placement the trader was not warned about is a fault.
    soak.warned = sorted({oid for oid in gave_up
                          if any(r["id"] in warned for r in placements.get(oid, ()))})
    late = [oid for oid, returned in gave_up.items()
            if oid not in soak.warned and any(r["taken"] > returned + SLACK for r in placements.get(oid, ()))]
    if late:
        phases = Counter(soak.phase_at(soak.sent_at[oid]) for oid in late)
        failures.append(f"{len(late)} placements that returned \"\" without a warning were taken by the "
                        f"agent afterwards and executed; by phase: {dict(phases)}")
    # the agent had it before the caller gave up and placed it: the caller cannot know
    soak.in_doubt = [oid for oid, returned in gave_up.items()
                     if oid not in soak.warned
                     and any(r["taken"] <= returned + SLACK and r["ok"] for r in placements.get(oid, ()))]

    mismatches = []
    for oid, status in stored.items():
        if oid in soak.in_doubt or oid in late:
            continue
        agent_order = by_ref.get(oid)
        if agent_order is None:
            expected = OrderStatus.FAILED
        elif agent_order["status"] in ("cancelled", "rejected"):
            expected = OrderStatus.CANCELLED
        else:
            expected = OrderStatus.SUBMITTED  # submitted or filled: the gateway keeps no fill status
        if status is not expected:
            mismatches.append((soak.phase_at(soak.sent_at.get(oid, 0.0)), status.value,
                               agent_order["status"] if agent_order else "never placed"))
    soak.mismatches = mismatches
    if mismatches:
        kinds = Counter(mismatches)
        failures.append(f"{len(mismatches)} stored orders disagree with the agent's ledger; by (placed "
                        f"during, gateway status, agent status): {dict(kinds)}")
    missing = [oid for oid, _, _ in soak.placed if oid not in stored]
    if missing:
        failures.append(f"{len(missing)} placed orders are not in the gateway's store")
    return failures


def print_figures(soak, view, rss, counter, elapsed, failures):
    s = soak.stats
    placed = len(soak.placed)
    accepted = sum(1 for _, _, result in soak.placed if result)
    statuses = Counter(o["status"] for o in view.orders.values())
    lines = [f"soak figures ({elapsed:.0f} s wall, seed {SEED}):",
             f"  calls: {sum(s.calls.values())} in all; " + ", ".join(
                 f"{op} {n} (errors {s.errors[op]}, longest {s.longest[op]:.2f} s)" for op, n in sorted(s.calls.items())),
             f"  longest call: {max(s.longest.values(), default=0.0):.2f} s",
             f"  orders: {placed} placed, {accepted} accepted, {placed - accepted} returned \"\", "
             f"{len(getattr(soak, 'warned', []))} of them warned that the agent took the request, "
             f"{len(getattr(soak, 'in_doubt', []))} in doubt (taken before the caller gave up: "
             f"{dict(Counter(soak.phase_at(soak.sent_at[oid]) for oid in getattr(soak, 'in_doubt', [])))})",
             f"  agent ledger: {len(view.runs)} runs, {len(view.requests)} requests taken, "
             f"{len(view.executed())} executed, order statuses {dict(statuses)}",
             f"  faults: " + ", ".join(f"{k} {v}" for k, v in sorted(s.faults.items()))
             + "; injected by the agent: " + ", ".join(f"{k} {v}" for k, v in sorted(view.faults.items()))
             + ("" if CAN_PAUSE else " (no agent pauses: SIGSTOP does not exist here)"),
             f"  gateway lines: " + ", ".join(f"{k} {v}" for k, v in counter.lines.most_common(6)),
             "  memory: " + (f"RSS {rss['warm'] / 2**20:.1f} MiB after warm-up, {rss['end'] / 2**20:.1f} MiB at the end"
                             if rss.get("warm") and rss.get("end") else "RSS not readable here"),
             "  invariants: " + ("all hold" if not failures else f"{len(failures)} broken")]
    lines += [f"    - {f}" for f in failures]
    print("\n" + "\n".join(lines))
    sys.stdout.flush()
