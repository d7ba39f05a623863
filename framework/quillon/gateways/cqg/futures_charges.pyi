"""Fee model for futures traded through CQG."""

from quillon.core.deal import Deal
from quillon.gateways.base_gateway import BaseFees

class FuturesCharges(BaseFees):
    def __init__(self, /, *deals: Deal) -> None: ...
