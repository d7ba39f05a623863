"""A stand-in for the framework's CQG gateway that owns a ``FuturesAPI``.

It maps CQG symbols to ``Futures`` securities (code "CME." + symbol), keeps
the latest quote and order book per security, and records every quote, book,
order update and deal the client pushes, with a condition variable so a
caller can wait for the next one.
"""

import threading

from quillon.core.constants import Exchange
from quillon.core.security import Futures
from quillon.gateways import BaseGateway
from quillon.gateways.cqg.wrapper.CELEnvironment import CELEnvironment

__all__ = ["SimCQGGateway"]


class SimCQGGateway(BaseGateway):
    def __init__(self, symbols, gateway_name="Cqg", **kwargs):
        securities = [Futures(code=f"CME.{s}", lot_size=1, exchange=Exchange.CME) for s in symbols]
        super().__init__(securities, gateway_name, **kwargs)
        self.celEnvironment = CELEnvironment()
        self.cqg_quotes = {s: None for s in securities}
        self.cqg_orderbooks = {s: None for s in securities}
        self.pushed = {"quote": [], "orderbook": [], "order": [], "deal": []}
        self._changed = threading.Condition()

    # ---- symbol mapping ------------------------------------------------------

    def get_quillon_security_from_cqg_symbol(self, cqg_symbol):
        for security in self.securities:
            if security.code.split(".", 1)[1] == cqg_symbol:
                return security
        return None

    def get_cqg_symbol_from_quillon_security(self, security):
        return security.code.split(".", 1)[1]

    # ---- sinks the client pushes into ------------------------------------------------

    def _record(self, kind, item):
        with self._changed:
            self.pushed[kind].append(item)
            self._changed.notify_all()

    def process_quote(self, quote):
        self.quote.put(quote.security, quote)
        self._record("quote", quote)

    def process_orderbook(self, orderbook):
        self.orderbook.put(orderbook.security, orderbook)
        self._record("orderbook", orderbook)

    def process_order(self, update):
        self._record("order", update)

    def process_deal(self, deal):
        self._record("deal", deal)

    def wait_for(self, kind, predicate=lambda item: True, timeout=5.0):
        """The first pushed item of ``kind`` that satisfies ``predicate``,
        waiting up to ``timeout`` seconds for it; None on time-out."""
        def found():
            return next((item for item in self.pushed[kind] if predicate(item)), None)

        with self._changed:
            self._changed.wait_for(lambda: found() is not None, timeout)
            return found()
