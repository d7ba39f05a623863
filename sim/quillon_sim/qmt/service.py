"""The Redis side of the agent: the request queue, replies and order events."""

from __future__ import annotations

import json
import queue
import sys
import threading
import time
import uuid
from typing import Any, Dict, List, Optional, Tuple

from quillon_sim.ledger import Ledger
from quillon_sim.qmt.faults import (BAD_JSON_REPLY, GARBAGE_EVENTS, EventFaults, Faults, reshape_ticks,
                                    resolve_event_faults, resolve_faults)
from quillon_sim.qmt.market import SimError, stable_int
from quillon_sim.qmt.terminal import SimTerminal

DEFAULT_PREFIX = "quillon:qmt"
STOP_TOKEN = "stop"
_ORDER_OPS = ("place_order", "cancel_order")


class QmtAgent:
    """Takes requests off the Redis queue and answers them from a SimTerminal."""

    def __init__(self, client: Any, terminal: SimTerminal, key_prefix: str = DEFAULT_PREFIX,
                 faults: Optional[Dict[str, Dict[str, Any]]] = None, reply_ttl: int = 60,
                 event_faults: Optional[EventFaults] = None, instance: Optional[str] = None,
                 ledger: Optional[Ledger] = None):
        prefix = key_prefix.rstrip(":")
        self.client = client
        self.terminal = terminal
        self.req_key = prefix + ":req"
        self.res_prefix = prefix + ":res:"
        self.events_channel = prefix + ":events"
        self.faults_key = prefix + ":sim:faults"
        # Popped together with the request queue, so a stop request need not wait
        # for the blocking pop to time out; its owner stops the agent by pushing
        # STOP_TOKEN onto it, which works where no POSIX signal does (Windows).
        self.wake_key = f"{prefix}:sim:wake:{instance or uuid.uuid4().hex}"
        self.static_faults = faults or {}
        self.static_event_faults = event_faults or EventFaults()
        self.event_faults = self.static_event_faults
        self.ledger = ledger
        self.reply_ttl = max(1, int(reply_ttl))
        self.stop_event = threading.Event()
        self._redis_down = False
        self._late: "queue.Queue[Tuple[float, Optional[List[Any]]]]" = queue.Queue()
        self._late_thread: Optional[threading.Thread] = None
        self._late_lock = threading.Lock()
        terminal.publish = self.publish

    @staticmethod
    def log(message: str) -> None:
        print(f"quillon_sim: {message}", file=sys.stderr, flush=True)

    def request_stop(self) -> None:
        """Safe to call from a signal handler: sets the flag and wakes the loop."""
        self.stop_event.set()
        threading.Thread(target=self._wake, name="wake", daemon=True).start()

    def _wake(self) -> None:
        try:
            pipe = self.client.pipeline(transaction=True)
            pipe.rpush(self.wake_key, STOP_TOKEN)
            pipe.expire(self.wake_key, 10)
            pipe.execute()
        except Exception:
            pass  # the pop's own timeout still ends the loop

    # ---- events
    def _fault(self, what: str) -> None:
        if self.ledger is not None:
            self.ledger.fault(what)

    def publish(self, event: Dict[str, Any]) -> None:
        faults = self.event_faults
        text = json.dumps(event, ensure_ascii=False)
        payloads: List[Any] = [text]
        if faults.duplicate:
            payloads.append(text)
            self._fault("duplicate")
        if faults.foreign and isinstance(event.get("data"), dict):
            # another client's order on the same account: a ref this gateway never used
            foreign = dict(event, data=dict(event["data"], order_ref="foreign-" + uuid.uuid4().hex,
                                            order_id=90_000_000 + stable_int(text) % 10_000_000))
            payloads.append(json.dumps(foreign, ensure_ascii=False))
            self._fault("foreign")
        if faults.garbage:
            payloads.extend(GARBAGE_EVENTS)
            self._fault("garbage")
        with self._late_lock:
            # once events have been held back, later ones queue behind them, so
            # switching the fault off never lets a new event overtake an old one
            late = faults.late > 0 or self._late_thread is not None
        if late:
            if faults.late > 0:
                self._fault("late")
            with self._late_lock:
                self._late.put((time.monotonic() + faults.late, payloads))
                if self._late_thread is None:
                    self._late_thread = threading.Thread(target=self._publish_late, name="late-events",
                                                         daemon=True)
                    self._late_thread.start()
            return
        self._send(payloads)

    def _send(self, payloads: List[Any]) -> None:
        for payload in payloads:
            self.client.publish(self.events_channel, payload)

    def _publish_late(self) -> None:
        # One thread, first in first out: late events keep their order.  Once the
        # agent stops, whatever is still held back goes out at once rather than
        # never; a None batch (queued by close) ends the thread.
        while True:
            due, payloads = self._late.get()
            if payloads is None:
                return
            self.stop_event.wait(max(0.0, due - time.monotonic()))
            try:
                self._send(payloads)
            except Exception as exc:
                self.log(f"publishing a late event failed: {exc}")

    # ---- the queue
    def _redis_error(self, exc: Exception) -> None:
        if not self._redis_down:
            self.log(f"redis unavailable ({exc}); retrying")
            self._redis_down = True
        self.stop_event.wait(0.5)

    def wait_for_redis(self) -> bool:
        while not self.stop_event.is_set():
            try:
                self.client.ping()
                self._redis_down = False
                return True
            except Exception as exc:  # redis errors, refused connections, auth failures
                self._redis_error(exc)
        return False

    def serve_forever(self) -> None:
        while not self.stop_event.is_set():
            try:
                # The link RPUSHes, so popping from the left serves the oldest request
                # first; one atomic pop of one request, so a caller that withdraws its
                # timed-out request (LREM) and this agent never both get it.
                item = self.client.blpop([self.req_key, self.wake_key], timeout=1)
            except Exception as exc:
                self._redis_error(exc)
                continue
            taken = time.time()
            if self._redis_down:
                self.log("redis connection restored")
                self._redis_down = False
            if item is None:
                continue
            if item[0] == self.wake_key:
                if item[1] == STOP_TOKEN and not self.stop_event.is_set():
                    self.log("stop requested")
                    self.stop_event.set()
                continue
            try:
                self.handle_request(item[1], taken)
            except Exception as exc:  # e.g. Redis gone between the pop and the reply
                self.log(f"request not answered: {type(exc).__name__}: {exc}")

    def _journal(self, req_id: str, op: str, params: Dict[str, Any], taken: float,
                 executed: Optional[float], ok: Optional[bool]) -> None:
        if self.ledger is None:
            return
        ref = params.get("order_ref") if op == "place_order" else params.get("order_id")
        self.ledger.request(req_id, op, None if ref is None else str(ref), taken, executed, ok)

    def handle_request(self, text: str, taken: Optional[float] = None) -> None:
        taken = time.time() if taken is None else taken
        try:
            request = json.loads(text)
        except (TypeError, ValueError):
            self.log(f"dropping a request that is not JSON: {text[:200]!r}")
            return
        req_id = request.get("id") if isinstance(request, dict) else None
        if not isinstance(req_id, str) or not req_id or len(req_id) > 200:
            self.log(f"dropping a request without a usable id: {text[:200]!r}")
            return
        op = request.get("op")
        params = request.get("params")
        if not isinstance(op, str):
            self.reply(req_id, False, "invalid request: op must be a string")
            return
        if params is None:
            params = {}
        if not isinstance(params, dict):
            self.reply(req_id, False, "invalid request: params must be an object")
            return
        try:
            runtime = self.client.hgetall(self.faults_key)
        except Exception as exc:
            self.log(f"cannot read {self.faults_key}: {exc}")
            runtime = {}
        faults = resolve_faults(op, self.static_faults, runtime, self.log)
        self.event_faults = resolve_event_faults(self.static_event_faults, runtime, self.log)
        if faults.drop:
            self._journal(req_id, op, params, taken, None, None)
            return
        if faults.delay > 0:
            # one thread per delayed reply, so a slow op never holds up the queue
            threading.Thread(target=self._delayed, args=(req_id, op, params, faults, taken),
                             name=f"delayed-{op}", daemon=True).start()
            return
        self.respond(req_id, op, params, faults, taken)

    def _delayed(self, req_id: str, op: str, params: Dict[str, Any], faults: Faults, taken: float) -> None:
        if self.stop_event.wait(faults.delay):
            self._journal(req_id, op, params, taken, None, None)
            return
        try:
            self.respond(req_id, op, params, faults, taken)
        except Exception as exc:
            self.log(f"delayed reply to {op} failed: {exc}")

    def respond(self, req_id: str, op: str, params: Dict[str, Any], faults: Faults,
                taken: Optional[float] = None) -> None:
        taken = time.time() if taken is None else taken
        if faults.badjson or faults.error is not None or faults.canned is not None:
            self._journal(req_id, op, params, taken, None, None)
        if faults.badjson:
            self._push(req_id, BAD_JSON_REPLY)
            return
        if faults.error is not None:
            self.reply(req_id, False, faults.error)
            return
        if faults.canned is not None:
            self._push(req_id, '{"ok": true, "error": null, "data": ' + faults.canned + "}")
            return
        executed = time.time()
        try:
            data = self.terminal.handle(op, params)
            if faults.shape and op == "get_full_tick":
                data = reshape_ticks(data, faults.shape)
            text = json.dumps({"ok": True, "error": None, "data": data},
                              ensure_ascii=False, allow_nan=False)
        except SimError as exc:
            self._journal(req_id, op, params, taken, executed, False)
            self.reply(req_id, False, str(exc))
            return
        except Exception as exc:
            self._journal(req_id, op, params, taken, executed, False)
            self.reply(req_id, False, f"{op} failed: {type(exc).__name__}: {exc}")
            return
        self._journal(req_id, op, params, taken, executed, True)
        if op in _ORDER_OPS and self.event_faults.early:
            self._fault("early")
            self.terminal.after_reply(op, data)
            self._push(req_id, text)
            return
        self._push(req_id, text)
        self.terminal.after_reply(op, data)

    def reply(self, req_id: str, ok: bool, error: Optional[str], data: Any = None) -> None:
        self._push(req_id, json.dumps({"ok": ok, "error": error, "data": data}, ensure_ascii=False))

    def _push(self, req_id: str, text: str) -> None:
        key = self.res_prefix + req_id
        pipe = self.client.pipeline(transaction=True)
        pipe.rpush(key, text)
        pipe.expire(key, self.reply_ttl)
        pipe.execute()

    def close(self) -> None:
        self.stop_event.set()
        self.terminal.close()
        with self._late_lock:
            late_thread = self._late_thread
        if late_thread is not None:
            self._late.put((0.0, None))
            late_thread.join(5.0)
        try:
            self.client.close()
        except Exception:
            pass
        if self.ledger is not None:
            self.ledger.close()
