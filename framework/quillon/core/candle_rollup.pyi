import re as re
from datetime import datetime as datetime, timedelta as timedelta
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import pandas as pd

from quillon.core.data import Bar as Bar

AGGREGATABLE_NMIN: Tuple[int, ...]
_FREQ_RE: re.Pattern[str]

def parse_bar_freq(freq: str) -> Tuple[str, int]: ...
def try_parse_aggregatable_nmin(freq: str) -> Optional[int]: ...
def is_nmin_aggregatable(freq: str) -> bool: ...
def to_backtest_interval(freq: str) -> str: ...
def _bucket_start(dt: datetime, n_min: int) -> datetime: ...
def _merge_bucket(bars: Sequence[Bar], bar_convention: str) -> Bar: ...
def aggregate_1min_bars(
    bars: Sequence[Bar],
    n_min: int,
    *,
    require_full: bool = True,
    bar_convention: str = "end",
    max_gap_minutes: float = 1.5,
) -> List[Bar]: ...
def aggregate_1min_ohlcv_df(
    df: pd.DataFrame,
    n_min: int,
    *,
    require_full: bool = True,
    bar_convention: str = "end",
    max_gap_minutes: float = 1.5,
    time_col: str = "time_key",
) -> pd.DataFrame: ...
def fetch_aggregated_nmin_bars(
    *, n_min: int, periods: int, fetch_1min: Callable[[int], List[Bar]], bar_convention: str = "end"
) -> List[Bar]: ...
def maybe_req_aggregated_nmin(
    freq: str, periods: int, fetch_1min: Callable[[int], List[Bar]], bar_convention: str = "end"
) -> Optional[List[Bar]]: ...
