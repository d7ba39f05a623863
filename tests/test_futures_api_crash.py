"""Odd arguments at every method of FuturesAPI never crash the interpreter.

Two instances are swept: one never bound (every request fails reading its
environment before anything waits), and one bound to the simulated server.
On the bound one only the handlers and the lookups are swept: requests with
acceptable arguments would wait for their events, and the sweep must not sit
through those waits thousands of times. The sweep runs in a child process
(this file run as a script), so a crash shows as a failure."""

from support.crash import assert_child_ok

WAITING = {"Logon", "Logoff", "subscribe_quote", "subscribe_orderbook", "subscribe_bar", "place_order",
           "subscribe_account_and_positions"}


def test_methods_survive_odd_arguments():
    assert_child_ok(__file__, timeout=600)


def _methods(cls):
    return sorted(n for n in vars(cls) if not n.startswith("_"))


def _sweep():
    import contextlib
    import faulthandler
    import io
    import random

    from support.crash import ODD, attempt, sweep
    from quillon.gateways.cqg.wrapper import futures_api as fa
    from quillon.gateways.cqg.wrapper.futures_api import FuturesAPI
    from quillon_sim.cqg import connect

    faulthandler.enable()
    rng = random.Random(5)
    calls = 0
    bare = FuturesAPI()
    gateway, server, live = connect(["EPZ26"])
    live.Logon("trader", "secret")
    live.subscribe_quote("EPZ26")
    with contextlib.redirect_stdout(io.StringIO()):
        for name in _methods(FuturesAPI):
            calls += sweep(getattr(bare, name), rng, rounds=150)
            if name not in WAITING:
                calls += sweep(getattr(live, name), rng, rounds=150)
        # Unbound methods with a wrong self, and instances whose state was spoilt.
        for name in _methods(FuturesAPI):
            for self_ in ODD[:6]:
                attempt(getattr(FuturesAPI, name), (self_, "EPZ26"), {})
                calls += 1
        for attr in ("gateway", "celEnvironment", "subscribe_bars_data", "eventQuoteDone", "positions"):
            for value in ODD[::4]:
                spoilt = FuturesAPI()
                spoilt.Init(gateway)
                setattr(spoilt, attr, value)
                for name in ("OnInstrumentChanged", "OnTicksAdded", "OnTimedBarsAdded", "OnOrderChanged",
                             "get_subscribe_bars_data", "update_positions", "update_account_balance"):
                    calls += sweep(getattr(spoilt, name), rng, values=ODD[::3], rounds=20, max_positional=1)
    server.drain()
    server.close()
    # Every path released the module lock.
    assert fa.lock.acquire(blocking=False)
    print(calls, "calls", flush=True)


if __name__ == "__main__":
    import sys
    from pathlib import Path

    sys.path.insert(0, str(Path(__file__).resolve().parent))
    _sweep()
