"""Fault injection: the agent misbehaving on request.

Tests make the agent misbehave per operation, either at start-up::

    --delay-op OP=SECONDS   answer OP only after SECONDS (other ops are not held up)
    --drop-op OP            take OP off the queue and never answer it
    --error-op OP=MESSAGE   answer OP with ok false and MESSAGE, without running it
    --badjson-op OP         answer OP with a reply that is not JSON

or at run time through the Redis hash ``P:sim:faults``, read on every request.
Its fields are ``<kind>:<op>`` with kind one of ``delay``, ``drop``, ``error``
and ``badjson``; op ``*`` applies to every operation::

    HSET quillon:qmt:sim:faults delay:get_market_data_ex 2.5
    HSET quillon:qmt:sim:faults drop:ping 1
    HSET quillon:qmt:sim:faults error:place_order "terminal busy"
    HSET quillon:qmt:sim:faults badjson:* 1

Two more kinds shape the replies rather than break them (run time only)::

    HSET quillon:qmt:sim:faults canned:query_positions '[{"code": "600000.SH", "volume": 0}]'
    HSET quillon:qmt:sim:faults shape:get_full_tick native,framework

``canned`` answers OP with ``{"ok": true, "error": null, "data": <value>}``, the
value pasted in as it is written (so it may be any JSON, or text that is not
JSON at all, such as NaN or 1e999), without running the op.  ``shape`` rewrites
the tick rows of ``get_full_tick``: ``lists`` (the default: ``bidPrice`` and the
other level fields hold five-entry lists), ``levels`` (camelCase
``bidPrice1``..``askVol5``), ``native`` (the terminal's ``m_dLastPrice``,
``m_nVolume``, ``m_dBidPrice1``.. member names), optionally with ``framework``
to key the rows by the framework's code form (``SH.600000``).

Order events can be disturbed too, by options (``--early-events``,
``--late-events SECONDS``, ``--duplicate-events``, ``--foreign-events``,
``--garbage-events``) or by the fields ``events:early``, ``events:late``,
``events:duplicate``, ``events:foreign`` and ``events:garbage`` of the same hash
(no op part).  Early events of place_order and cancel_order go out before the
reply; late ones are held back, in order; foreign ones carry an order_ref no
client placed; garbage is GBK-encoded text (not UTF-8), text that is not JSON
and JSON cut short.  ``--price-limit PERCENT`` makes the terminal reject limit
orders priced beyond the daily limit, after accepting them (a cancelled event).

Values: ``delay`` takes seconds; ``drop`` and ``badjson`` are on unless the value
is empty, 0, false, no or off; ``error`` takes the message (empty means off).
A field of the hash overrides the start-up option of the same kind and op, so
``HSET ... error:ping ""`` switches off an ``--error-op ping=...``.  Deleting
the field restores the start-up behaviour.  An op-specific field wins over
``*``.  A delay applies first; then a drop beats a bad-JSON reply, which beats
an error reply.  Faulted operations other than a plain delay are not executed.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable, Dict, Optional, Tuple

# --------------------------------------------------------------------------
# tick row shapes

_LEVEL_LISTS = (("bidPrice", "bidPrice", "m_dBidPrice"), ("askPrice", "askPrice", "m_dAskPrice"),
                ("bidVol", "bidVol", "m_nBidVol"), ("askVol", "askVol", "m_nAskVol"))
_NATIVE_NAMES = {"lastPrice": "m_dLastPrice", "open": "m_dOpen", "high": "m_dHigh", "low": "m_dLow",
                 "lastClose": "m_dLastClose", "volume": "m_nVolume", "amount": "m_dAmount"}


def reshape_ticks(data: Dict[str, Any], shape: str) -> Dict[str, Any]:
    """The tick rows of ``get_full_tick`` in another of the terminal's shapes:
    ``shape`` is a comma list of ``lists``, ``levels`` or ``native`` and
    optionally ``framework`` (rows keyed SH.600000 instead of 600000.SH)."""
    words = {w.strip() for w in shape.split(",") if w.strip()}
    out = {}
    for code, row in data.items():
        row = dict(row)
        if words & {"levels", "native"}:
            native = "native" in words
            for list_name, camel, member in _LEVEL_LISTS:
                values = row.pop(list_name, [])
                for i, value in enumerate(values, 1):
                    row[f"{member if native else camel}{i}"] = value
            if native:
                for name, member in _NATIVE_NAMES.items():
                    if name in row:
                        row[member] = row.pop(name)
        if "framework" in words:
            number, _, exchange = code.partition(".")
            code = f"{exchange}.{number}"
        out[code] = row
    return out


# --------------------------------------------------------------------------
# fault injection

FAULT_KINDS = ("delay", "drop", "error", "badjson", "canned", "shape")
_OFF = ("", "0", "false", "no", "off")
BAD_JSON_REPLY = '{"ok": true, "error": null, "data": {"truncated'


@dataclass
class Faults:
    delay: float = 0.0
    drop: bool = False
    error: Optional[str] = None
    badjson: bool = False
    canned: Optional[str] = None
    shape: Optional[str] = None


def _fault_value(kind: str, value: str) -> Any:
    """Parse one fault value; raises ValueError for a delay that is not a number."""
    if kind == "delay":
        seconds = float(value) if value.strip() else 0.0
        if not math.isfinite(seconds) or seconds < 0:
            raise ValueError(f"delay must be a non-negative number of seconds, got {value!r}")
        return seconds
    if kind in ("error", "canned", "shape"):
        return value or None
    return value.strip().lower() not in _OFF


def resolve_faults(op: str, static: Dict[str, Dict[str, Any]], runtime: Dict[str, str],
                   warn: Callable[[str], None] = lambda msg: None) -> Faults:
    """The faults that apply to ``op``: start-up options overlaid by the control hash,
    the op's own entries over the ``*`` ones."""
    found = Faults()
    for kind in FAULT_KINDS:
        for target in (op, "*"):
            field_name = f"{kind}:{target}"
            if field_name in runtime:
                try:
                    setattr(found, kind, _fault_value(kind, runtime[field_name]))
                    break
                except ValueError as exc:
                    warn(f"ignoring fault {field_name}: {exc}")
            if target in static.get(kind, {}):
                setattr(found, kind, static[kind][target])
                break
    return found


# --------------------------------------------------------------------------
# event faults

EVENT_FAULTS = ("early", "late", "duplicate", "foreign", "garbage")
# What a listener may meet on the channel besides the agent's own JSON: text in
# the terminal's GBK code page (not UTF-8), a notice that is not JSON, and JSON
# cut short.
GARBAGE_EVENTS: Tuple[Any, ...] = (
    '{"type": "order", "data": {"order_ref": "废单", "status": "已撤"}}'.encode("gbk"),
    "terminal notice: 委托已报 (not JSON)",
    '{"type": "order", "data": {"order_ref": ',
)


@dataclass
class EventFaults:
    early: bool = False  # order events of place/cancel published before the reply
    late: float = 0.0  # seconds every order event is held back (order kept)
    duplicate: bool = False  # every order event published twice
    foreign: bool = False  # each order event followed by one for an order nobody here placed
    garbage: bool = False  # each order event followed by the GARBAGE_EVENTS

    def active(self) -> bool:
        return any(getattr(self, kind) for kind in EVENT_FAULTS)


def resolve_event_faults(static: EventFaults, runtime: Dict[str, str],
                         warn: Callable[[str], None] = lambda msg: None) -> EventFaults:
    """The event faults in force: the start-up ones overlaid by ``events:<kind>`` fields."""
    found = EventFaults(**{kind: getattr(static, kind) for kind in EVENT_FAULTS})
    for kind in EVENT_FAULTS:
        field_name = f"events:{kind}"
        if field_name in runtime:
            try:
                setattr(found, kind, _fault_value("delay" if kind == "late" else "drop", runtime[field_name]))
            except ValueError as exc:
                warn(f"ignoring fault {field_name}: {exc}")
    return found
