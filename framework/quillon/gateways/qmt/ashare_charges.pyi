"""China A-share fee model placeholder for MainlandGateway."""

from quillon.core.deal import Deal
from quillon.gateways.base_gateway import BaseFees

class AshareChargesCN(BaseFees):
    COMMISSION_RATE: float
    COMMISSION_MIN: float
    STAMP_RATE: float
    TRANSFER_RATE: float
    def __init__(self, /, *deals: Deal) -> None: ...
