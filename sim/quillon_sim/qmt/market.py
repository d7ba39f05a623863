"""The simulated market: seeded prices, the trading calendar and history.

Prices follow a seeded random walk per code (stable across processes and
Python versions: hashing is BLAKE2, randomness comes only from
``random.Random.random``), one step per trading day and a bridged path of 240
one-minute bars inside each day, so daily bars, minute bars and ticks agree.
History starts on 2015-01-05; trading days are Monday to Friday (no holiday
calendar); sessions are 09:30-11:30 and 13:00-15:00 and minute bars are stamped
at the start of their minute (09:30..11:29, 13:00..14:59); daily bars are
stamped at midnight.  Times are 14-digit text, local wall clock.  About one
trading day in 25 is a whole-day suspension for a given code: it has no bars,
and with ``fill_data`` its periods come back as all-zero placeholder bars.
Volumes are in shares.
"""

from __future__ import annotations

import hashlib
import math
import random
import re
import threading
from collections import OrderedDict
from datetime import date, datetime, time as dtime, timedelta
from typing import Any, Dict, List, Optional, Tuple

HISTORY_START = date(2015, 1, 5)  # a Monday: weekday index 0
MINUTES_PER_DAY = 240
MAX_BARS = 50_000  # per code and request, so an open-ended request stays bounded
DIVIDEND_TYPES = ("none", "front", "back", "front_ratio", "back_ratio", "follow")
HISTORY_FIELDS = ("open", "high", "low", "close", "volume", "amount", "preClose")
_CODE_RE = re.compile(r"^\d{6}\.(SH|SZ|BJ)$")
_DAY_CLOSE = dtime(15, 0)


class SimError(ValueError):
    """A request the simulated terminal refuses; its text goes back to the caller."""


# --------------------------------------------------------------------------
# deterministic randomness

def stable_int(*parts: Any) -> int:
    """64-bit hash of ``parts`` that, unlike ``hash()``, is the same in every process."""
    text = "\x1f".join(str(p) for p in parts)
    return int.from_bytes(hashlib.blake2b(text.encode("utf-8"), digest_size=8).digest(), "big")


def _rng(*parts: Any) -> random.Random:
    return random.Random(stable_int(*parts))


def _gauss(rng: random.Random) -> float:
    # Box-Muller on random() alone: random() is the only generator output Python
    # promises to keep stable across versions for a given seed.
    u1 = 1.0 - rng.random()
    u2 = rng.random()
    return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


# --------------------------------------------------------------------------
# trading calendar

def weekday_index(day: date) -> int:
    """Number of weekdays from HISTORY_START to ``day`` (a weekday)."""
    weeks, rest = divmod((day - HISTORY_START).days, 7)
    return weeks * 5 + rest


def day_of_index(idx: int) -> date:
    weeks, rest = divmod(idx, 5)
    return HISTORY_START + timedelta(days=weeks * 7 + rest)


def latest_weekday(day: date) -> date:
    while day.weekday() >= 5:
        day -= timedelta(days=1)
    return day


def slot_time(i: int) -> dtime:
    """Start-of-minute stamp of one-minute bar ``i`` (0..239) of a trading day."""
    minutes = 9 * 60 + 30 + i if i < 120 else 13 * 60 + (i - 120)
    return dtime(minutes // 60, minutes % 60)


def bars_available(day: date, now: datetime) -> int:
    """How many of the day's one-minute bars exist at ``now`` (the current one included)."""
    if day < now.date():
        return MINUTES_PER_DAY
    if day > now.date():
        return 0
    t = now.hour * 60 + now.minute
    if t < 570:
        return 0
    if t < 690:
        return t - 570 + 1
    if t < 780:
        return 120
    if t < 900:
        return 120 + (t - 780) + 1
    return MINUTES_PER_DAY


def fmt14(moment: datetime) -> str:
    return moment.strftime("%Y%m%d%H%M%S")


def parse_time_bound(value: Any, name: str, is_end: bool) -> Optional[datetime]:
    """Read a start_time/end_time parameter: "" or null, 8 digits (a whole day) or 14 digits."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise SimError(f"{name} must be text, got {type(value).__name__}")
    text = value.strip()
    if not text:
        return None
    try:
        if len(text) == 14 and text.isdigit():
            return datetime.strptime(text, "%Y%m%d%H%M%S")
        if len(text) == 8 and text.isdigit():
            day = datetime.strptime(text, "%Y%m%d")
            return day.replace(hour=23, minute=59, second=59) if is_end else day
    except ValueError:
        pass
    raise SimError(f"invalid {name}: {value!r} (expected YYYYmmdd or YYYYmmddHHMMSS)")


# --------------------------------------------------------------------------
# market

Bar = Tuple[float, float, float, float, int, float]  # open, high, low, close, volume, amount


class SimMarket:
    """Seeded price history per code: a random walk of daily closes with a bridged
    minute path inside each day, so every view of one code tells the same story."""

    def __init__(self, seed: int = 7):
        self.seed = seed
        self._lock = threading.Lock()
        self._log_closes: Dict[str, List[float]] = {}
        self._days: "OrderedDict[Tuple[str, int], Optional[List[Bar]]]" = OrderedDict()
        self._daily: Dict[Tuple[str, int], Optional[Bar]] = {}

    @staticmethod
    def valid_code(code: Any) -> bool:
        return isinstance(code, str) and bool(_CODE_RE.match(code))

    def base_price(self, code: str) -> float:
        return 5.0 + (stable_int(self.seed, "base", code) % 9500) / 100.0

    def is_halted(self, code: str, day: date) -> bool:
        """Whether ``code`` is suspended for the whole of trading day ``day``."""
        if day.weekday() >= 5 or day < HISTORY_START:
            return False
        idx = weekday_index(day)
        return idx > 0 and stable_int(self.seed, "halt", code, idx) % 25 == 0

    def _log_close(self, code: str, idx: int) -> float:
        with self._lock:
            closes = self._log_closes.setdefault(code, [])
            log_base = math.log(self.base_price(code))
            while len(closes) <= idx:
                i = len(closes)
                prev = closes[-1] if closes else log_base
                if i > 0 and self.is_halted(code, day_of_index(i)):
                    closes.append(prev)
                    continue
                z = _gauss(_rng(self.seed, "day", code, i))
                # a weak pull towards the seed price keeps decades of walk in range
                step = -0.003 * (prev - log_base) + 0.018 * z
                closes.append(prev + max(-0.09, min(0.09, step)))
            return closes[idx]

    def prev_close(self, code: str, idx: int) -> float:
        if idx <= 0:
            return round(self.base_price(code), 2)
        return round(math.exp(self._log_close(code, idx - 1)), 2)

    def minute_bars(self, code: str, day: date) -> Optional[List[Bar]]:
        """The 240 one-minute bars of ``day``, or None when there are none (suspension,
        weekend, before the history starts)."""
        if day.weekday() >= 5 or day < HISTORY_START or self.is_halted(code, day):
            return None
        idx = weekday_index(day)
        key = (code, idx)
        with self._lock:
            if key in self._days:
                self._days.move_to_end(key)
                return self._days[key]
        bars = self._build_day(code, idx)
        with self._lock:
            self._days[key] = bars
            while len(self._days) > 2048:  # a snapshot of a thousand codes stays cached
                self._days.popitem(last=False)
        return bars

    def _build_day(self, code: str, idx: int) -> List[Bar]:
        rng = _rng(self.seed, "intraday", code, idx)
        log_prev = math.log(self.prev_close(code, idx))
        log_close = self._log_close(code, idx)
        log_open = log_prev + 0.004 * _gauss(rng)
        steps = [0.0012 * _gauss(rng) for _ in range(MINUTES_PER_DAY)]
        drift = (log_close - log_open - sum(steps)) / MINUTES_PER_DAY
        points = [math.exp(log_open)]
        acc = log_open
        for s in steps[:-1]:
            acc += s + drift
            points.append(math.exp(acc))
        points.append(math.exp(log_close))  # exact, so the day closes where the walk says
        lots = 200 + stable_int(self.seed, "liquidity", code) % 4800
        uniform = rng.random
        bars: List[Bar] = []
        c = round(points[0], 2)
        for i in range(MINUTES_PER_DAY):
            o = c
            c = round(points[i + 1], 2)
            h = round((o if o > c else c) * (1.0 + 0.0008 * uniform()), 2)
            lo = round((c if o > c else o) * (1.0 - 0.0008 * uniform()), 2)
            u_shape = 1.0 + 1.5 * ((i - 119.5) / 119.5) ** 2
            volume = 100 * (1 + int(lots * u_shape * (0.4 + 1.2 * uniform())))
            bars.append((o, h, lo, c, volume, round(volume * (o + h + lo + c) / 4.0, 2)))
        return bars

    def daily_bar(self, code: str, day: date, n: int = MINUTES_PER_DAY) -> Optional[Bar]:
        """The day's bar built from its first ``n`` one-minute bars, None when suspended."""
        key = (code, weekday_index(day))
        if n == MINUTES_PER_DAY:
            with self._lock:
                if key in self._daily:
                    return self._daily[key]
        bars = self.minute_bars(code, day)
        bar = self.aggregate(bars[:n]) if bars is not None else None
        if n == MINUTES_PER_DAY:
            with self._lock:
                self._daily[key] = bar
        return bar

    @staticmethod
    def aggregate(bars: List[Bar]) -> Bar:
        return (
            bars[0][0],
            max(b[1] for b in bars),
            min(b[2] for b in bars),
            bars[-1][3],
            sum(b[4] for b in bars),
            round(sum(b[5] for b in bars), 2),
        )

    def _session_day(self, now: datetime) -> Tuple[date, int]:
        """The trading day a terminal would show at ``now`` and how many of its bars exist."""
        day = latest_weekday(now.date())
        n = bars_available(day, now)
        if n == 0:
            day = latest_weekday(day - timedelta(days=1))
            n = MINUTES_PER_DAY
        return day, n

    def last_price(self, code: str, now: datetime) -> float:
        tick = self.tick(code, now)
        return tick["lastPrice"] if tick else 0.0

    def tick(self, code: str, now: datetime) -> Optional[Dict[str, Any]]:
        """Snapshot row of ``code`` at ``now``, in the terminal's tick shape."""
        if not self.valid_code(code):
            return None
        day, n = self._session_day(now)
        if day < HISTORY_START:
            return None
        idx = weekday_index(day)
        pre = self.prev_close(code, idx)
        bars = self.minute_bars(code, day)
        stamp = min(now.time(), _DAY_CLOSE) if day == now.date() else _DAY_CLOSE
        row: Dict[str, Any] = {
            "timetag": f"{day:%Y%m%d} {stamp:%H:%M:%S}",
            "time": int(datetime.combine(day, stamp).timestamp() * 1000),
            "lastClose": pre,
            "openInt": 0,
            "lastSettlementPrice": 0.0,
            "settlementPrice": 0.0,
        }
        if bars is None:  # suspended: the terminal shows no trading at all
            row.update(lastPrice=pre, open=0.0, high=0.0, low=0.0, volume=0, pvolume=0,
                       amount=0.0, stockStatus=1, transactionNum=0,
                       bidPrice=[0.0] * 5, askPrice=[0.0] * 5, bidVol=[0] * 5, askVol=[0] * 5)
            return row
        o, h, lo, c, v, amt = self.aggregate(bars[:n])
        book = _rng(self.seed, "book", code, idx, n)
        row.update(
            lastPrice=c, open=o, high=h, low=lo, volume=v, pvolume=v, amount=amt,
            stockStatus=0, transactionNum=v // 500 + n,
            bidPrice=[round(max(c - 0.01 * k, 0.01), 2) for k in range(1, 6)],
            askPrice=[round(c + 0.01 * k, 2) for k in range(1, 6)],
            bidVol=[100 * (1 + int(book.random() * 500)) for _ in range(5)],
            askVol=[100 * (1 + int(book.random() * 500)) for _ in range(5)],
        )
        return row

    def history(self, code: str, period: str, count: int, start: Optional[datetime],
                end: Optional[datetime], fill_data: bool, now: datetime) -> List[Tuple[datetime, Optional[Bar], float]]:
        """The last ``count`` bars of ``code`` in [start, end] (capped at ``now``), oldest
        first, as (stamp, bar or None for a placeholder, previous close)."""
        limit = count if 0 < count <= MAX_BARS else MAX_BARS
        end_at = now if end is None or end > now else end
        day = latest_weekday(end_at.date())
        out: List[Tuple[datetime, Optional[Bar], float]] = []
        while day >= HISTORY_START and len(out) < limit:
            if start is not None and day < start.date():
                break
            idx = weekday_index(day)
            n = bars_available(day, now)
            if n:
                if period == "1d":
                    bar = self.daily_bar(code, day, n)
                    if bar is not None:
                        out.append((datetime.combine(day, dtime()), bar, self.prev_close(code, idx)))
                    elif fill_data:
                        out.append((datetime.combine(day, dtime()), None, 0.0))
                else:
                    bars = self.minute_bars(code, day)
                    for i in range(n - 1, -1, -1):
                        stamp = datetime.combine(day, slot_time(i))
                        if stamp > end_at:
                            continue
                        if start is not None and stamp < start:
                            break
                        if bars is not None:
                            pre = bars[i - 1][3] if i else self.prev_close(code, idx)
                            out.append((stamp, bars[i], pre))
                        elif fill_data:
                            out.append((stamp, None, 0.0))
                        if len(out) >= limit:
                            break
            day = latest_weekday(day - timedelta(days=1))
        out.reverse()
        return out
