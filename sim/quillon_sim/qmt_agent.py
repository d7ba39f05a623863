"""Simulated QMT bridge agent: serves the gateway's Redis protocol from a fake terminal.

The real agent runs inside the QMT terminal, which does not exist on development
or CI machines.  This program takes its place: it pops requests from a Redis
list, answers each on its own reply list and publishes order events, backed by a
deterministic simulated market and account.

Run it with ``python -m quillon_sim.qmt_agent --port 6380 --allow-orders``
(with ``sim`` on ``sys.path``).  Once connected it prints one line,
``quillon_sim QMT agent listening on HOST:PORT db=N prefix=P``; when it has
stopped cleanly it prints ``quillon_sim QMT agent stopped`` and exits with 0.

Wire format (P is the key prefix, default ``quillon:qmt``):

* requests: JSON objects ``{"id", "op", "params", "ts"}`` RPUSHed onto ``P:req``
  and served oldest first (popped from the left, one at a time);
* replies: ``{"ok": bool, "error": str or null, "data": ...}`` RPUSHed onto
  ``P:res:<id>``, which then expires after ``--reply-ttl`` seconds so replies
  nobody waits for any more do not pile up;
* events: ``{"type": "order", "data": {...}}`` PUBLISHed on ``P:events``.

Stopping: the agent pops its private list ``P:sim:wake:<instance>`` together
with the queue, so RPUSHing ``stop`` onto it ends the agent at once, on any OS
(``--instance`` names it; ``AgentProcess`` does this before anything harsher).
On SIGTERM, SIGINT or Ctrl-Break it pushes that token itself.  Either way it
finishes the request in hand, publishes any held-back events and exits.

With ``--ledger PATH`` it keeps a journal of every request it took and every
order status (``quillon_sim.ledger``), so a test can check afterwards that no
request ran twice and compare order statuses, across restarts too.

The program is put together from ``quillon_sim.qmt``: ``market`` (seeded prices
and the trading calendar), ``terminal`` (the account and its orders),
``faults`` (the fault injection options and the run-time control hash),
``service`` (the Redis loop) and ``cli`` (the command line).  Their names are
importable from here as well.
"""

import sys

from quillon_sim.qmt.cli import PASSWORD_ENV, STOP_LINE, build_parser, main
from quillon_sim.qmt.faults import (BAD_JSON_REPLY, EVENT_FAULTS, FAULT_KINDS, GARBAGE_EVENTS, EventFaults,
                                    Faults, reshape_ticks, resolve_event_faults, resolve_faults)
from quillon_sim.qmt.market import (DIVIDEND_TYPES, HISTORY_FIELDS, HISTORY_START, MAX_BARS, MINUTES_PER_DAY,
                                    Bar, SimError, SimMarket, bars_available, day_of_index, fmt14,
                                    latest_weekday, parse_time_bound, slot_time, stable_int, weekday_index)
from quillon_sim.qmt.service import DEFAULT_PREFIX, STOP_TOKEN, QmtAgent
from quillon_sim.qmt.terminal import AGENT_NAME, DEFAULT_HOLDINGS, SimOrder, SimTerminal

__all__ = [
    "AGENT_NAME", "BAD_JSON_REPLY", "Bar", "DEFAULT_HOLDINGS", "DEFAULT_PREFIX", "DIVIDEND_TYPES",
    "EVENT_FAULTS", "EventFaults", "FAULT_KINDS", "Faults", "GARBAGE_EVENTS", "HISTORY_FIELDS",
    "HISTORY_START", "MAX_BARS", "MINUTES_PER_DAY", "PASSWORD_ENV", "QmtAgent", "STOP_LINE", "STOP_TOKEN",
    "SimError", "SimMarket", "SimOrder", "SimTerminal", "bars_available", "build_parser", "day_of_index",
    "fmt14", "latest_weekday", "main", "parse_time_bound", "reshape_ticks", "resolve_event_faults",
    "resolve_faults", "slot_time", "stable_int", "weekday_index",
]

if __name__ == "__main__":
    sys.exit(main())
