"""Fee models for Futu Securities (Hong Kong) accounts."""

from quillon.core.deal import Deal
from quillon.gateways.base_gateway import BaseFees

class HkChargesSEHK(BaseFees):
    def __init__(self, /, *deals: Deal) -> None: ...

class HkChargesHKFE(BaseFees):
    def __init__(self, /, *deals: Deal) -> None: ...

class HkChargesCrypto(BaseFees):
    COMMISSION_RATE: float
    PLATFORM_FEE_RATE: float
    PLATFORM_FEE_MIN_USD: float
    def __init__(self, /, *deals: Deal) -> None: ...
