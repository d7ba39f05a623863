"""The simulated terminal: the market, one account and its orders, behind the
agent's operations.

Orders fill in full at the limit price (market orders at the last price)
``--fill-delay`` seconds after they are accepted; there are no fees, and bought
shares can be sold at once.
"""

from __future__ import annotations

import math
import sys
import threading
import time
from dataclasses import dataclass, field
from datetime import datetime
from typing import Any, Callable, Dict, List, Optional, Tuple

from quillon_sim.qmt.market import (DIVIDEND_TYPES, HISTORY_FIELDS, SimError, SimMarket, fmt14,
                                    parse_time_bound, stable_int)

AGENT_NAME = "quillon_sim"


def _cents(value: float) -> int:
    return int(round(value * 100))


@dataclass
class _Position:
    volume: int = 0
    frozen: int = 0  # held by live sell orders
    cost_cents: int = 0  # cost of the shares held, for the average price


@dataclass
class SimOrder:
    order_id: int
    order_ref: str
    code: str
    direction: str
    order_type: str
    price: float
    volume: int
    status: str = "submitted"
    filled_volume: int = 0
    traded_price: float = 0.0
    reserved_cents: int = 0
    reject: bool = False  # priced beyond the daily limit: the exchange turns it down
    restored: bool = False  # read back from the ledger: it holds neither cash nor shares
    timer: Optional[threading.Timer] = field(default=None, repr=False)

    @property
    def live(self) -> bool:
        return self.status == "submitted"

    def record(self, now: datetime) -> Dict[str, Any]:
        """The order as the ledger keeps it."""
        return {"order_ref": self.order_ref, "order_id": self.order_id, "status": self.status,
                "code": self.code, "direction": self.direction, "order_type": self.order_type,
                "price": self.price, "volume": self.volume, "filled_volume": self.filled_volume,
                "traded_price": self.traded_price, "time": fmt14(now)}

    def event(self, now: datetime) -> Dict[str, Any]:
        return {
            "type": "order",
            "data": {
                "order_ref": self.order_ref,
                "order_id": self.order_id,
                "code": self.code,
                "direction": self.direction,
                "order_type": self.order_type,
                "price": self.price,
                "volume": self.volume,
                "filled_volume": self.filled_volume,
                "traded_price": self.traded_price,
                "status": self.status,
                "submitted": True,
                "cancelled": self.status in ("cancelled", "rejected"),
                "time": fmt14(now),
            },
        }


def _as_int(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise SimError(f"{name} must be a number, got {type(value).__name__}")
    if isinstance(value, float) and not value.is_integer():
        raise SimError(f"{name} must be a whole number, got {value!r}")
    return int(value)


def _as_price(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise SimError(f"{name} must be a finite number, got {value!r}")
    return float(value)


class SimTerminal:
    """The simulated terminal behind the agent, usable without Redis.

    ``handle(op, params)`` runs one operation and returns its reply data (raising
    ``SimError`` for a refused request); ``after_reply(op, data)`` must follow once
    the reply is out, because that is when the terminal's order callbacks fire.
    Events go to ``publish``; ``clock`` gives the local wall-clock time.

    ``price_limit`` (percent, 0 for none) makes limit orders priced further than
    that from the previous close be accepted and then rejected, as the exchange
    does.  Every change of an order's status goes to ``on_order`` as a ledger
    record; ``restore`` takes such records back (the last one per order) so a
    restarted terminal still knows its orders.  Restored orders stay as they
    were: live ones can be cancelled but no longer fill.
    """

    def __init__(self, seed: int = 7, allow_orders: bool = False, fill_delay: float = 0.2,
                 cash: float = 1_000_000.0, holdings: Optional[Dict[str, int]] = None,
                 clock: Callable[[], datetime] = datetime.now,
                 publish: Optional[Callable[[Dict[str, Any]], None]] = None,
                 price_limit: float = 0.0,
                 on_order: Optional[Callable[[Dict[str, Any]], None]] = None,
                 restore: Optional[List[Dict[str, Any]]] = None):
        self.market = SimMarket(seed)
        self.allow_orders = allow_orders
        self.fill_delay = max(0.0, float(fill_delay))
        self.price_limit = max(0.0, float(price_limit))
        self.clock = clock
        self.publish = publish or (lambda event: None)
        self.on_order = on_order or (lambda record: None)
        self.account_id = f"SIM{stable_int(seed, 'account') % 10**8:08d}"
        self._lock = threading.RLock()
        self._cash = _cents(cash)
        self._reserved = 0  # cash held by live buy orders
        self._positions: Dict[str, _Position] = {}
        for code, volume in (holdings if holdings is not None else DEFAULT_HOLDINGS).items():
            if not self.market.valid_code(code) or volume <= 0:
                raise ValueError(f"bad holding {code}={volume}")
            cost = _cents(self.market.base_price(code)) * volume
            self._positions[code] = _Position(volume=volume, cost_cents=cost)
        self._orders: Dict[int, SimOrder] = {}
        self._by_ref: Dict[str, SimOrder] = {}
        self._next_id = 10_000_001
        for rec in restore or ():
            try:
                order = SimOrder(int(rec["order_id"]), str(rec.get("order_ref") or ""), str(rec["code"]),
                                 str(rec["direction"]), str(rec.get("order_type", "LIMIT")),
                                 float(rec.get("price", 0.0)), int(rec["volume"]), status=str(rec["status"]),
                                 filled_volume=int(rec.get("filled_volume", 0)),
                                 traded_price=float(rec.get("traded_price", 0.0)), restored=True)
            except (KeyError, TypeError, ValueError) as exc:
                print(f"quillon_sim: ignoring a ledger order it cannot read ({exc!r}): {rec!r}",
                      file=sys.stderr, flush=True)
                continue
            self._orders[order.order_id] = order
            if order.order_ref:
                self._by_ref[order.order_ref] = order
            self._next_id = max(self._next_id, order.order_id + 1)
        self._closed = False
        self.ops: Dict[str, Callable[[Dict[str, Any]], Any]] = {
            "ping": self.ping,
            "get_full_tick": self.get_full_tick,
            "place_order": self.place_order,
            "cancel_order": self.cancel_order,
            "query_asset": self.query_asset,
            "query_positions": self.query_positions,
            "get_market_data_ex": self.get_market_data_ex,
        }

    # ---- dispatch
    def handle(self, op: str, params: Dict[str, Any]) -> Any:
        handler = self.ops.get(op)
        if handler is None:
            raise SimError(f"unknown op: {op}")
        return handler(params)

    def after_reply(self, op: str, data: Any) -> None:
        if op == "place_order":
            self._start_order(int(data["order_id"]))
        elif op == "cancel_order":
            with self._lock:
                order = self._orders[int(data["order_id"])]
                event = order.event(self.clock())
            self._emit(event)

    def close(self) -> None:
        with self._lock:
            self._closed = True
            for order in self._orders.values():
                if order.timer is not None:
                    order.timer.cancel()

    def _emit(self, event: Dict[str, Any]) -> None:
        try:
            self.publish(event)
        except Exception as exc:  # a lost event must not take the fill thread down
            print(f"quillon_sim: publishing event failed: {exc}", file=sys.stderr, flush=True)

    # ---- operations
    def ping(self, params: Dict[str, Any]) -> Dict[str, Any]:
        return {"pong": True, "agent": AGENT_NAME, "time": time.time(),
                "account_id": self.account_id, "allow_orders": self.allow_orders}

    @staticmethod
    def _codes(params: Dict[str, Any]) -> List[str]:
        codes = params.get("codes")
        if not isinstance(codes, list) or not all(isinstance(c, str) for c in codes):
            raise SimError("codes must be a list of codes such as 600000.SH")
        return codes

    def get_full_tick(self, params: Dict[str, Any]) -> Dict[str, Any]:
        now = self.clock()
        out = {}
        for code in self._codes(params):
            row = self.market.tick(code, now)
            if row is not None:  # the terminal leaves unknown codes out
                out[code] = row
        return out

    def get_market_data_ex(self, params: Dict[str, Any]) -> Dict[str, List[Dict[str, Any]]]:
        codes = self._codes(params)
        period = params.get("period", "1d")
        if period not in ("1m", "1d"):
            raise SimError(f"unsupported period: {period!r} (1m or 1d)")
        count = _as_int(params.get("count", -1), "count")
        start = parse_time_bound(params.get("start_time"), "start_time", is_end=False)
        end = parse_time_bound(params.get("end_time"), "end_time", is_end=True)
        fields = params.get("fields") or []
        if not isinstance(fields, list) or not all(isinstance(f, str) for f in fields):
            raise SimError("fields must be a list of field names")
        wanted = [f for f in HISTORY_FIELDS if not fields or f in fields]
        dividend = params.get("dividend_type", "none")
        if dividend not in DIVIDEND_TYPES:
            raise SimError(f"unsupported dividend_type: {dividend!r}")
        fill_data = bool(params.get("fill_data", True))
        now = self.clock()
        out: Dict[str, List[Dict[str, Any]]] = {}
        for code in codes:
            if not self.market.valid_code(code):
                continue
            records = []
            for stamp, bar, pre in self.market.history(code, period, count, start, end, fill_data, now):
                values = dict(zip(("open", "high", "low", "close", "volume", "amount"),
                                  bar if bar is not None else (0.0, 0.0, 0.0, 0.0, 0, 0.0)))
                values["preClose"] = pre
                record = {"time": fmt14(stamp)}
                record.update((f, values[f]) for f in wanted)
                records.append(record)
            out[code] = records
        return out

    def query_asset(self, params: Dict[str, Any]) -> Dict[str, Any]:
        now = self.clock()
        with self._lock:
            value, profit = self._valuation(now)
            cash, available = self._cash, self._cash - self._reserved
        return {
            "m_strAccountID": self.account_id,
            "m_dBalance": cash / 100,
            "m_dAvailable": available / 100,
            "m_dFetchBalance": available / 100,
            "m_dFrozenCash": (cash - available) / 100,
            "m_dMarketValue": value / 100,
            "m_dTotalAsset": (cash + value) / 100,
            "m_dPositionProfit": profit / 100,
            "m_dFloatProfit": profit / 100,
        }

    def _valuation(self, now: datetime) -> Tuple[int, int]:
        value = profit = 0
        for code, pos in self._positions.items():
            mv = _cents(self.market.last_price(code, now)) * pos.volume
            value += mv
            profit += mv - pos.cost_cents
        return value, profit

    def query_positions(self, params: Dict[str, Any]) -> List[Dict[str, Any]]:
        now = self.clock()
        rows = []
        with self._lock:
            for code, pos in sorted(self._positions.items()):
                if pos.volume <= 0:
                    continue
                number, exchange = code.split(".")
                last = self.market.last_price(code, now)
                avg = round(pos.cost_cents / pos.volume / 100, 4)
                mv = _cents(last) * pos.volume
                rows.append({
                    "m_strAccountID": self.account_id,
                    "m_strInstrumentID": number,
                    "m_strExchangeID": exchange,
                    "m_nVolume": pos.volume,
                    "can_use_volume": pos.volume - pos.frozen,
                    "m_nCanUseVolume": pos.volume - pos.frozen,
                    "m_nFrozenVolume": pos.frozen,
                    "m_dOpenPrice": avg,
                    "m_dAvgPrice": avg,
                    "m_dLastPrice": last,
                    "m_dMarketValue": mv / 100,
                    "m_dPositionProfit": (mv - pos.cost_cents) / 100,
                })
        return rows

    def place_order(self, params: Dict[str, Any]) -> Dict[str, Any]:
        if not self.allow_orders:
            raise SimError("order refused: ALLOW_ORDERS is off on the bridge agent")
        code = params.get("code")
        if not self.market.valid_code(code):
            raise SimError(f"invalid code: {code!r} (expected a code such as 600000.SH)")
        direction = params.get("direction")
        if direction not in ("BUY", "SELL"):
            raise SimError(f"invalid direction: {direction!r} (BUY or SELL)")
        order_type = params.get("order_type", "LIMIT")
        if order_type not in ("LIMIT", "MARKET"):
            raise SimError(f"invalid order_type: {order_type!r} (LIMIT or MARKET)")
        volume = _as_int(params.get("volume"), "volume")
        if volume <= 0:
            raise SimError(f"volume must be positive, got {volume}")
        if direction == "BUY" and volume % 100:
            raise SimError(f"buy volume must be a multiple of 100 shares, got {volume}")
        price = _as_price(params.get("price", 0.0), "price")
        if order_type == "LIMIT" and price <= 0:
            raise SimError(f"a limit order needs a positive price, got {price!r}")
        order_ref = params.get("order_ref", "")
        if order_ref is None:
            order_ref = ""
        if not isinstance(order_ref, str):
            raise SimError(f"order_ref must be text, got {type(order_ref).__name__}")
        now = self.clock()
        reject = False
        if self.price_limit and order_type == "LIMIT":
            tick = self.market.tick(code, now)
            pre = tick["lastClose"] if tick else 0.0
            reject = pre > 0 and abs(price - pre) > pre * self.price_limit / 100.0 + 1e-9
        with self._lock:
            reserved = 0
            if direction == "BUY":
                # a market buy may fill up to the daily limit above the last price
                ref = price if order_type == "LIMIT" else self.market.last_price(code, now) * 1.1
                reserved = _cents(ref * volume)
                available = self._cash - self._reserved
                if reserved > available:
                    raise SimError(f"insufficient funds: order needs {reserved / 100:.2f}, "
                                   f"available {available / 100:.2f}")
                self._reserved += reserved
            else:
                pos = self._positions.get(code)
                usable = pos.volume - pos.frozen if pos else 0
                if volume > usable:
                    raise SimError(f"insufficient position: {code} can_use_volume {usable}, order {volume}")
                pos.frozen += volume
            order = SimOrder(self._next_id, order_ref, code, direction, order_type, price,
                             volume, reserved_cents=reserved, reject=reject)
            self._next_id += 1
            self._orders[order.order_id] = order
            if order_ref:
                self._by_ref[order_ref] = order
            self._record(order, now)
        return {"order_id": order.order_id, "order_ref": order_ref}

    def cancel_order(self, params: Dict[str, Any]) -> Dict[str, Any]:
        raw = params.get("order_id")
        text = str(raw).strip() if isinstance(raw, (str, int)) and not isinstance(raw, bool) else ""
        if not text:
            raise SimError(f"invalid order_id: {raw!r}")
        with self._lock:
            # the terminal's own number, or the caller's order_ref (what a
            # gateway that keys orders by its own id sends)
            order = self._orders.get(int(text)) if text.isdigit() else None
            if order is None:
                order = self._by_ref.get(text)
            if order is None:
                raise SimError(f"unknown order_id: {text}" if text.isdigit() else f"invalid order_id: {raw!r}")
            if order.status != "submitted":
                raise SimError(f"order {text} is not live (status {order.status})")
            order.status = "cancelled"
            if order.timer is not None:
                order.timer.cancel()
            self._release(order)
            self._record(order, self.clock())
        return {"order_id": order.order_id, "order_ref": order.order_ref, "cancelled": True}

    # ---- order lifecycle
    def _record(self, order: SimOrder, now: datetime) -> None:
        try:
            self.on_order(order.record(now))
        except Exception as exc:  # the ledger is a witness; it must not stop trading
            print(f"quillon_sim: recording order {order.order_id} failed: {exc}", file=sys.stderr, flush=True)

    def _release(self, order: SimOrder) -> None:
        if order.restored:
            return
        if order.direction == "BUY":
            self._reserved -= order.reserved_cents
        else:
            self._positions[order.code].frozen -= order.volume
        order.reserved_cents = 0

    def _start_order(self, order_id: int) -> None:
        with self._lock:
            order = self._orders[order_id]
            if order.reject and order.live:
                now = self.clock()
                order.status = "rejected"
                self._release(order)
                self._record(order, now)
            event = order.event(self.clock())
        self._emit(event)
        if not order.live:
            return
        if self.fill_delay <= 0:
            self._fill(order_id)
            return
        timer = threading.Timer(self.fill_delay, self._fill, args=(order_id,))
        timer.daemon = True
        with self._lock:
            if order.status != "submitted" or self._closed:
                return
            order.timer = timer
        timer.start()

    def _fill(self, order_id: int) -> None:
        now = self.clock()
        with self._lock:
            order = self._orders[order_id]
            if order.status != "submitted" or self._closed:
                return  # cancelled while waiting
            price = order.price if order.order_type == "LIMIT" else self.market.last_price(order.code, now)
            amount = _cents(price * order.volume)
            self._release(order)
            pos = self._positions.setdefault(order.code, _Position())
            if order.direction == "BUY":
                self._cash -= amount
                pos.volume += order.volume
                pos.cost_cents += amount
            else:
                pos.cost_cents -= pos.cost_cents * order.volume // pos.volume
                pos.volume -= order.volume
                self._cash += amount
                if pos.volume == 0:
                    del self._positions[order.code]
            order.status = "filled"
            order.filled_volume = order.volume
            order.traded_price = price
            self._record(order, now)
            event = order.event(now)
        self._emit(event)


DEFAULT_HOLDINGS = {"600000.SH": 1000, "000001.SZ": 2000}
