"""A simulated CQG Integrated Client and a stand-in for the framework's CQG
gateway, for tests and dry runs of the futures COM client.

``connect()`` wires the three together: a gateway with its CQG environment,
a ``CQGServer`` as the environment's root object, and a ``FuturesAPI``
bound to the gateway as the environment's sink.
"""

from quillon_sim.cqg.gateway import SimCQGGateway
from quillon_sim.cqg.server import DEFAULT_CONTRACTS, INVALID_VALUE, CQGServer, SimError

__all__ = ["CQGServer", "SimCQGGateway", "SimError", "INVALID_VALUE", "DEFAULT_CONTRACTS", "connect"]


def connect(symbols=("EPZ26",), api=None, **server_options):
    """A (gateway, server, api) triple, bound but not logged on. ``api`` is
    a ``FuturesAPI`` (or subclass) instance; one is built when omitted."""
    if api is None:
        from quillon.gateways.cqg.wrapper.futures_api import FuturesAPI

        api = FuturesAPI()
    gateway = SimCQGGateway(list(symbols))
    server = CQGServer(gateway.celEnvironment, **server_options)
    gateway.celEnvironment.sink = api
    api.Init(gateway)
    return gateway, server, api
