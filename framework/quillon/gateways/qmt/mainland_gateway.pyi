"""Mainland China A-shares through the Big QMT terminal."""

from datetime import datetime
from typing import Any, Dict, List, Optional, Tuple, Union

from quillon.core.balance import AccountBalance as AccountBalance
from quillon.core.candle_rollup import is_nmin_aggregatable as is_nmin_aggregatable
from quillon.core.candle_rollup import maybe_req_aggregated_nmin as maybe_req_aggregated_nmin
from quillon.core.constants import Direction as Direction
from quillon.core.constants import OrderStatus as OrderStatus
from quillon.core.constants import OrderType as OrderType
from quillon.core.constants import TradeMode as TradeMode
from quillon.core.data import Bar as Bar
from quillon.core.data import OrderBook as OrderBook
from quillon.core.data import Quote as Quote
from quillon.core.deal import Deal as Deal
from quillon.core.order import Order as Order
from quillon.core.position import PositionData as PositionData
from quillon.core.security import Security as Security
from quillon.core.security import Stock as Stock
from quillon.gateways import BaseGateway as BaseGateway
from quillon.gateways.base_gateway import BaseFees as BaseFees
from quillon.gateways.qmt.ashare_charges import AshareChargesCN as AshareChargesCN
from quillon.gateways.qmt.kline_history import clamp_periods as clamp_periods
from quillon.gateways.qmt.kline_history import format_qmt_end_time as format_qmt_end_time
from quillon.gateways.qmt.kline_history import format_qmt_start_time as format_qmt_start_time
from quillon.gateways.qmt.kline_history import qmt_period_for_freq as qmt_period_for_freq
from quillon.gateways.qmt.kline_history import records_to_bars as records_to_bars
from quillon.gateways.qmt.kv_link import QmtKvLink as QmtKvLink
from quillon.gateways.qmt.symbols import exchange_from_qmt_code as exchange_from_qmt_code
from quillon.gateways.qmt.symbols import from_qmt_code as from_qmt_code
from quillon.gateways.qmt.symbols import security_codes_for_lookup as security_codes_for_lookup
from quillon.gateways.qmt.symbols import to_qmt_code as to_qmt_code

GATEWAYS: Dict[str, Dict[str, Any]]
DATA_PATH: Dict[str, str]
TIME_STEP: int
QMT: Dict[str, Any]
_DEFAULT_HIST_RPC_TIMEOUT: float

def _first_number(row: Dict[str, Any], keys: List[str], default: float = 0.0) -> float: ...
def _level_number(row: Dict[str, Any], list_keys: List[str], index: int, default: float = 0.0) -> float: ...
def _first_str(row: Dict[str, Any], keys: List[str], default: str = "") -> str: ...
def _first_int(row: Dict[str, Any], keys: List[str], default: int = 0) -> int: ...

class MainlandGateway(BaseGateway):
    """Live gateway backed by the Big QMT Redis bridge agent."""

    TIME_STEP: int
    SHORT_INTEREST_RATE: float
    NAME: str
    KL_ALLOWED: Tuple[str, ...]
    EARLY_EVENTS_MAX: int
    EARLY_EVENTS_MAX_AGE: float
    fees: Any
    start: Optional[datetime]
    end: Optional[datetime]
    _cfg: Dict[str, Any]
    _recent_bars: Dict[Security, Bar]
    _rpc: QmtKvLink
    def __init__(
        self,
        /,
        securities: List[Security],
        gateway_name: str = "Qmt",
        start: Optional[datetime] = None,
        end: Optional[datetime] = None,
        fees: Any = ...,
        **kwargs: Any,
    ) -> None: ...
    def close(self, /) -> None: ...
    def set_trade_mode(self, /, trade_mode: TradeMode) -> None: ...
    def subscribe(self, /) -> None: ...
    def unsubscribe(self, /) -> None: ...
    def _on_event(self, /, event: Dict[str, Any]) -> None: ...
    def get_security(self, /, code: str) -> Optional[Security]: ...
    def _refresh_quotes(self, /) -> None: ...
    def get_quote(self, /, security: Security) -> Optional[Quote]: ...
    def get_orderbook(self, /, security: Security) -> Optional[OrderBook]: ...
    def place_order(self, /, order: Order) -> str: ...
    def cancel_order(self, /, orderid: Any) -> None: ...
    def get_broker_balance(self, /) -> AccountBalance: ...
    def get_all_broker_positions(self, /) -> List[PositionData]: ...
    def get_broker_position(self, /, security: Security, direction: Direction) -> Optional[PositionData]: ...
    def get_recent_bar(self, /, security: Security, bar_interval: Optional[str] = None) -> Bar: ...
    def get_recent_bars(self, /, security: Security, bar_interval: Optional[str] = None, periods: int = 1) -> List[Bar]: ...
    def get_recent_data(self, /, security: Security, **kwargs: Any) -> Union[Bar, Dict[str, Any]]: ...
    def req_historical_bars(
        self,
        /,
        security: Security,
        periods: int,
        freq: str,
        cur_datetime: Optional[datetime] = None,
        trading_sessions: Optional[List[Any]] = None,
        mode: str = "direct",
        **kwargs: Any,
    ) -> List[Bar]: ...
