"""The agent's command line: ``python -m quillon_sim.qmt_agent``."""

from __future__ import annotations

import argparse
import os
import signal
import sys
from typing import List, Optional, Tuple

from quillon_sim.ledger import Ledger
from quillon_sim.qmt.faults import EventFaults, _fault_value
from quillon_sim.qmt.market import SimMarket
from quillon_sim.qmt.service import DEFAULT_PREFIX, QmtAgent
from quillon_sim.qmt.terminal import SimTerminal

PASSWORD_ENV = "QUILLON_SIM_REDIS_PASSWORD"


def _op_value(text: str) -> Tuple[str, str]:
    op, sep, value = text.partition("=")
    if not sep or not op:
        raise argparse.ArgumentTypeError(f"expected OP=VALUE, got {text!r}")
    return op, value


def _seconds(text: str) -> float:
    try:
        return _fault_value("delay", text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _op_seconds(text: str) -> Tuple[str, float]:
    op, value = _op_value(text)
    return op, _seconds(value)


def _holding(text: str) -> Tuple[str, int]:
    code, value = _op_value(text)
    if not SimMarket.valid_code(code) or not value.isdigit() or int(value) <= 0:
        raise argparse.ArgumentTypeError(f"expected CODE=SHARES such as 600000.SH=1000, got {text!r}")
    return code, int(value)


_EPILOG = """\
run-time faults: HSET <prefix>:sim:faults <kind>:<op> <value>, read on every
request; kinds delay, drop, error, badjson, canned, shape (op * = every op).
Event faults: HSET <prefix>:sim:faults events:<kind> <value> with kind early,
duplicate, foreign, garbage (on/off) or late (seconds); they override the
--*-events options.

stopping: SIGINT/SIGTERM (POSIX), Ctrl-Break (Windows), or RPUSH the word stop
onto <prefix>:sim:wake:<instance> (the instance given with --instance); the
agent then prints "quillon_sim QMT agent stopped" and exits with status 0.
"""


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m quillon_sim.qmt_agent",
                                description="Simulated QMT bridge agent over Redis.", epilog=_EPILOG,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=6379)
    p.add_argument("--db", type=int, default=5)
    p.add_argument("--password", default=None,
                   help=f"Redis password (default: ${PASSWORD_ENV}, else none)")
    p.add_argument("--key-prefix", default=DEFAULT_PREFIX)
    p.add_argument("--instance", default=None, metavar="NAME",
                   help="names the private list <prefix>:sim:wake:NAME that takes a stop request "
                        "(default: a random name)")
    p.add_argument("--allow-orders", action="store_true", help="accept place_order (ALLOW_ORDERS)")
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--fill-delay", type=float, default=0.2, metavar="SECONDS",
                   help="time from an accepted order to its fill")
    p.add_argument("--price-limit", type=float, default=0.0, metavar="PERCENT",
                   help="reject (after accepting) limit orders priced more than PERCENT from the "
                        "previous close, as the exchange does; 0 (default) accepts any price")
    p.add_argument("--cash", type=float, default=1_000_000.0)
    p.add_argument("--holding", type=_holding, action="append", default=None, metavar="CODE=SHARES",
                   help="starting position (repeatable; replaces the default holdings)")
    p.add_argument("--no-holdings", action="store_true", help="start without positions")
    p.add_argument("--reply-ttl", type=int, default=60, metavar="SECONDS")
    p.add_argument("--ledger", default=None, metavar="PATH",
                   help="journal (UTF-8 JSON lines, appended) of every request taken and every order "
                        "status; a restart with the same PATH keeps the orders of earlier runs")
    faults = p.add_argument_group("fault injection")
    faults.add_argument("--delay-op", type=_op_seconds, action="append", default=[], metavar="OP=SECONDS",
                        help="answer OP only after SECONDS (other ops are not held up)")
    faults.add_argument("--drop-op", action="append", default=[], metavar="OP",
                        help="take OP off the queue and never answer it")
    faults.add_argument("--error-op", type=_op_value, action="append", default=[], metavar="OP=MESSAGE",
                        help="answer OP with ok false and MESSAGE, without running it")
    faults.add_argument("--badjson-op", action="append", default=[], metavar="OP",
                        help="answer OP with a reply that is not JSON")
    faults.add_argument("--early-events", action="store_true",
                        help="publish the order events of place_order and cancel_order before the reply")
    faults.add_argument("--late-events", type=_seconds, default=0.0, metavar="SECONDS",
                        help="hold every order event back SECONDS (their order is kept)")
    faults.add_argument("--duplicate-events", action="store_true", help="publish every order event twice")
    faults.add_argument("--foreign-events", action="store_true",
                        help="follow every order event with one for an order_ref nobody here placed")
    faults.add_argument("--garbage-events", action="store_true",
                        help="follow every order event with undecodable messages: GBK bytes (not "
                             "UTF-8), text that is not JSON, JSON cut short")
    return p


STOP_LINE = "quillon_sim QMT agent stopped"


def main(argv: Optional[List[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        import redis
    except ImportError:
        print("quillon_sim: the redis package is required (pip install redis)", file=sys.stderr)
        return 2
    password = args.password if args.password is not None else os.environ.get(PASSWORD_ENV)
    holdings = {} if args.no_holdings else (dict(args.holding) if args.holding else None)
    faults = {
        "delay": dict(args.delay_op),
        "drop": {op: True for op in args.drop_op},
        "error": {op: msg or f"{op} failed" for op, msg in args.error_op},
        "badjson": {op: True for op in args.badjson_op},
    }
    event_faults = EventFaults(early=args.early_events, late=args.late_events, duplicate=args.duplicate_events,
                               foreign=args.foreign_events, garbage=args.garbage_events)
    ledger = Ledger(args.ledger) if args.ledger else None
    client = redis.Redis(host=args.host, port=args.port, db=args.db, password=password or None,
                         decode_responses=True, socket_connect_timeout=3.0, socket_timeout=5.0,
                         protocol=2)
    terminal = SimTerminal(seed=args.seed, allow_orders=args.allow_orders,
                           fill_delay=args.fill_delay, cash=args.cash, holdings=holdings,
                           price_limit=args.price_limit,
                           on_order=ledger.order if ledger else None,
                           restore=list(ledger.previous.orders.values()) if ledger else None)
    agent = QmtAgent(client, terminal, args.key_prefix, faults, args.reply_ttl, event_faults,
                     args.instance, ledger)

    def stop(signum, frame):
        agent.request_stop()

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    if hasattr(signal, "SIGBREAK"):  # Ctrl-Break, the console event a Windows parent can send
        signal.signal(signal.SIGBREAK, stop)
    listening = False
    try:
        if agent.wait_for_redis():
            prefix = args.key_prefix.rstrip(":")
            print(f"quillon_sim QMT agent listening on {args.host}:{args.port} "
                  f"db={args.db} prefix={prefix}", flush=True)
            listening = True
            agent.serve_forever()
    finally:
        agent.close()
    if listening:
        print(STOP_LINE, flush=True)
    return 0
