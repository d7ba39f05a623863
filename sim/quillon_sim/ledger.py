"""The simulated agent's journal: what it executed and where each order ended.

The journal is a UTF-8 file of JSON lines, only ever appended to, so several runs
of the agent (a restart with the same ``--ledger``) add to one history and a
reader can tell whether any request was executed twice.  Each line is flushed as
it is written; a line cut short by a killed process is skipped by the reader.

Line kinds (member ``kind``):

* ``start``: a run began (``run``, ``pid``, ``time``);
* ``request``: a request taken off the queue (``id``, ``op``, ``order_ref``,
  ``taken`` and ``executed`` as epoch seconds, ``executed`` null when the request
  was dropped or the agent stopped before running it, ``ok``, ``run``);
* ``order``: an order's status as the terminal holds it (``order_ref``,
  ``order_id``, ``status``, ``code``, ``direction``, ``volume``, ``time``);
  the last line of an order is its current status;
* ``fault``: an injected event fault (``what``: early, late, duplicate,
  foreign, garbage).
"""

from __future__ import annotations

import json
import os
import threading
import time
from collections import Counter
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

ENCODING = "utf-8"


class Ledger:
    """Appends journal lines for one agent run; safe to use from several threads."""

    def __init__(self, path: str):
        self.path = os.fspath(path)
        self.previous = read_ledger(self.path)
        self.run = len(self.previous.runs) + 1
        self._lock = threading.Lock()
        self._file = open(self.path, "a", encoding=ENCODING, newline="\n")
        if self._file.tell() and not self._ends_with_newline():
            self._file.write("\n")  # close off a line a killed run left cut short
        self.write({"kind": "start", "run": self.run, "pid": os.getpid(), "time": time.time()})

    def _ends_with_newline(self) -> bool:
        with open(self.path, "rb") as f:
            f.seek(-1, os.SEEK_END)
            return f.read(1) == b"\n"

    def write(self, record: Dict[str, Any]) -> None:
        line = json.dumps(record, ensure_ascii=False, allow_nan=False) + "\n"
        with self._lock:
            if self._file.closed:
                return
            self._file.write(line)
            self._file.flush()

    def request(self, req_id: str, op: str, order_ref: Optional[str], taken: float,
                executed: Optional[float], ok: Optional[bool]) -> None:
        self.write({"kind": "request", "id": req_id, "op": op, "order_ref": order_ref,
                    "taken": taken, "executed": executed, "ok": ok, "run": self.run})

    def order(self, record: Dict[str, Any]) -> None:
        self.write(dict(record, kind="order", run=self.run))

    def fault(self, what: str) -> None:
        self.write({"kind": "fault", "what": what, "time": time.time()})

    def close(self) -> None:
        with self._lock:
            self._file.close()


@dataclass
class LedgerView:
    runs: List[Dict[str, Any]] = field(default_factory=list)
    requests: List[Dict[str, Any]] = field(default_factory=list)
    orders: Dict[int, Dict[str, Any]] = field(default_factory=dict)  # by the terminal's order id
    faults: Counter = field(default_factory=Counter)
    torn_lines: int = 0

    def executed(self) -> List[Dict[str, Any]]:
        return [r for r in self.requests if r.get("executed") is not None]

    def orders_by_ref(self) -> Dict[str, Dict[str, Any]]:
        return {o["order_ref"]: o for o in self.orders.values() if o.get("order_ref")}

    def executed_twice(self) -> List[str]:
        counts = Counter(r["id"] for r in self.executed())
        return sorted(req_id for req_id, n in counts.items() if n > 1)


def read_ledger(path: str) -> LedgerView:
    """Everything the journal at ``path`` holds (an empty view when there is no file)."""
    view = LedgerView()
    try:
        f = open(path, "r", encoding=ENCODING, errors="replace", newline="")
    except FileNotFoundError:
        return view
    with f:
        for line in f:
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except ValueError:
                view.torn_lines += 1
                continue
            if not isinstance(record, dict):
                view.torn_lines += 1
                continue
            kind = record.get("kind")
            if kind == "start":
                view.runs.append(record)
            elif kind == "request":
                view.requests.append(record)
            elif kind == "order" and isinstance(record.get("order_id"), int):
                view.orders[record["order_id"]] = record
            elif kind == "fault":
                view.faults[record.get("what", "?")] += 1
    return view
