"""Plain-Python MainlandGateway: the test oracle and the other side of
bench_mainland_gateway.

Written from the gateway's documented behaviour on the plain-Python code
helpers, history helpers and N-minute aggregation of this folder (the two
request time-window formatters have no plain version and are the native
ones). The bridge
link is the one given as ``link_class`` (the native QmtKvLink by default), so
a benchmark compares the gateways' own work over the same wire.
"""

import datetime as _dt
import threading
import time
import uuid

from py_candle_rollup import is_nmin_aggregatable, maybe_req_aggregated_nmin
from py_kline_history import clamp_periods, qmt_period_for_freq, records_to_bars
from py_symbols import exchange_from_qmt_code, from_qmt_code, security_codes_for_lookup, to_qmt_code
from quillon.core.balance import AccountBalance
from quillon.core.constants import Direction, OrderStatus, OrderType
from quillon.core.data import Bar, OrderBook, Quote
from quillon.core.position import PositionData
from quillon.core.security import Stock
from quillon.gateways import BaseGateway
from quillon.gateways.qmt.ashare_charges import AshareChargesCN
from quillon.gateways.qmt.kline_history import format_qmt_end_time, format_qmt_start_time
from quillon.gateways.qmt.kv_link import QmtKvLink
from quillon_config import DATA_PATH, GATEWAYS, TIME_STEP

_DEFAULT_HIST_RPC_TIMEOUT = 30.0


def _check(value, kind, name):
    if type(value) is not kind:
        raise TypeError(f"Argument '{name}' has incorrect type (expected {kind.__name__}, "
                        f"got {type(value).__name__})")


def _float(v):
    try:
        return float(v)
    except (TypeError, ValueError, OverflowError):
        return None


def _first_number(row, keys, default=0.0):
    _check(row, dict, "row")
    _check(keys, list, "keys")
    for k in keys:
        if k in row and row[k] is not None:
            f = _float(row[k])
            if f is not None:
                return f
    return float(default)


def _level_number(row, list_keys, index, default=0.0):
    """Read level-N from list fields like bidPrice/askVol (Big QMT tick shape)."""
    _check(row, dict, "row")
    _check(list_keys, list, "list_keys")
    for k in list_keys:
        v = row.get(k)
        if isinstance(v, (list, tuple)) and len(v) > index:
            f = _float(v[index])
            if f is not None:
                return f
    return float(default)


def _first_str(row, keys, default=""):
    _check(row, dict, "row")
    _check(keys, list, "keys")
    for k in keys:
        v = row.get(k)
        if v is None:
            continue
        s = str(v).strip()
        if s:
            return s
    return default


def _first_int(row, keys, default=0):
    _check(row, dict, "row")
    _check(keys, list, "keys")
    for k in keys:
        if k in row and row[k] is not None:
            f = _float(row[k])
            if f is None:
                continue
            try:
                return int(f)
            except ValueError:
                continue
    return default


class _EarlyEvents:
    """Order events whose order place_order has not stored yet, oldest first,
    and the lock that keeps the listener's check-then-keep and place_order's
    store-then-apply from interleaving (reentrant: a store may hand
    _on_event an event while one is being applied on the same thread)."""

    def __init__(self):
        self.lock = threading.RLock()
        self.entries = []  # (time.monotonic(), order id, data)


class PyMainlandGateway(BaseGateway):
    """Live gateway backed by the Big QMT Redis bridge agent."""

    TIME_STEP = TIME_STEP
    SHORT_INTEREST_RATE = 0.0
    NAME = "QMT"
    KL_ALLOWED = ("1Day", "1Min")
    # Events kept for orders not stored (yet): a reply comes within the link's wait, 10 s by
    # default, so an event a minute old belongs to an order this gateway never stores (another
    # gateway's, on a shared channel); a thousand covers a busy minute of such orders.
    EARLY_EVENTS_MAX = 1000
    EARLY_EVENTS_MAX_AGE = 60.0
    link_class = QmtKvLink

    def __init__(self, securities, gateway_name="Qmt", start=None, end=None, fees=AshareChargesCN, **kwargs):
        super().__init__(securities, gateway_name, **kwargs)
        self.fees, self.start, self.end = fees, start, end
        cfg = GATEWAYS[gateway_name]
        self._cfg = cfg
        self._recent_bars = {}
        self._rpc = self.link_class(host=cfg.get("redis_host", "127.0.0.1"), port=int(cfg.get("redis_port", 6379)),
                                    password=cfg.get("redis_password") or None, db=int(cfg.get("redis_db", 5)),
                                    key_prefix=cfg.get("key_prefix", "quillon:qmt"),
                                    timeout=float(cfg.get("rpc_timeout", 10.0)))
        try:
            pong = self._rpc.ping()
            print(f"{self.NAME} Redis bridge ping ok: {pong}")
            self._rpc.start_events(self._on_event)
            self.subscribe()
        except BaseException:
            self._rpc.close()
            raise

    def close(self):
        try:
            self.unsubscribe()
        finally:
            self._rpc.close()

    def subscribe(self):
        self._refresh_quotes()

    def unsubscribe(self):
        pass

    def _on_event(self, event):
        et = event.get("type")
        data = event.get("data") or {}
        if et != "order":
            return
        oid = str(data.get("order_ref") or data.get("order_id") or "")
        if not oid:
            return
        early = self._early_event_state()
        with early.lock:
            orders = self.orders
            if oid not in orders.queue:
                self._keep_early_event(early, oid, data)
                return
            self._apply_order_event(orders, oid, data)

    def _apply_order_event(self, orders, oid, data):
        order = orders.get(oid)
        if data.get("cancelled"):
            order.status = OrderStatus.CANCELLED
        elif data.get("submitted"):
            order.status = OrderStatus.SUBMITTED
        order.updated_time = _dt.datetime.now()
        orders.put(oid, order)

    def _early_event_state(self):
        early = self.__dict__.get("_early_events")
        if early is None:
            early = self.__dict__.setdefault("_early_events", _EarlyEvents())
        return early

    def _expire_early_events(self, early, now):
        max_age = float(self.EARLY_EVENTS_MAX_AGE)
        old = 0
        while old < len(early.entries) and now - early.entries[old][0] > max_age:
            old += 1
        del early.entries[:old]

    def _keep_early_event(self, early, oid, data):
        now = time.monotonic()
        self._expire_early_events(early, now)
        limit = self.EARLY_EVENTS_MAX.__index__()
        del early.entries[:max(len(early.entries) - (limit - 1), 0) if limit > 0 else len(early.entries)]
        if limit > 0:
            early.entries.append((now, oid, data))

    def _take_early_events(self, early, oid):
        if not early.entries:
            return []
        self._expire_early_events(early, time.monotonic())
        mine = [data for _, key, data in early.entries if key == oid]
        if mine:
            early.entries[:] = [entry for entry in early.entries if entry[1] != oid]
        return mine

    def _apply_early_events(self, early, oid):
        def report(e):
            try:
                print(f"[{self.NAME}] order event failed: {e}")
            except Exception:
                pass

        try:
            mine = self._take_early_events(early, oid)
        except Exception as e:
            report(e)
            return
        for data in mine:
            try:
                self._apply_order_event(self.orders, oid, data)
            except Exception as e:
                report(e)

    def get_security(self, code):
        targets = {code, code.upper(), to_qmt_code(code), from_qmt_code(code)}
        for security in self.securities:
            if security_codes_for_lookup(security) & targets:
                return security
        return None

    def _refresh_quotes(self):
        codes = [to_qmt_code(s.code) for s in self.securities]
        if not codes:
            return
        try:
            data = self._rpc.call("get_full_tick", {"codes": codes}) or {}
        except Exception as e:
            print(f"[{self.NAME}] get_full_tick failed: {e}")
            return
        now = _dt.datetime.now()
        for security in self.securities:
            code = to_qmt_code(security.code)
            row = data.get(code) or data.get(security.code) or {}
            if not isinstance(row, dict):
                continue
            last = _first_number(row, ["lastPrice", "last_price", "price", "m_dLastPrice", "lastClose"])
            bid = (_first_number(row, ["bid_price", "bidPrice1", "m_dBidPrice1", "bid1"])
                   or _level_number(row, ["bidPrice", "bidPrices"], 0))
            ask = (_first_number(row, ["ask_price", "askPrice1", "m_dAskPrice1", "ask1"])
                   or _level_number(row, ["askPrice", "askPrices"], 0))
            open_ = _first_number(row, ["open", "open_price", "m_dOpen"])
            high = _first_number(row, ["high", "high_price", "m_dHigh"])
            low = _first_number(row, ["low", "low_price", "m_dLow"])
            prev_close = _first_number(row, ["lastClose", "prev_close_price", "m_dLastClose"])
            volume = _first_number(row, ["volume", "m_nVolume", "vol"])
            turnover = _first_number(row, ["amount", "turnover", "m_dAmount"])
            exchange = getattr(security, "exchange") if hasattr(security, "exchange") \
                else exchange_from_qmt_code(code)
            quote = Quote(security=security, exchange=exchange, datetime=now, last_price=last, open_price=open_,
                          high_price=high, low_price=low, prev_close_price=prev_close, volume=volume,
                          turnover=turnover, bid_price=bid, ask_price=ask,
                          price_spread=(ask - bid) if ask and bid else 0.0)
            self.quote.put(security, quote)
            bid_vol = (_first_number(row, ["bid_volume", "bidVol1", "m_nBidVol1"])
                       or _level_number(row, ["bidVol", "bidVols"], 0))
            ask_vol = (_first_number(row, ["ask_volume", "askVol1", "m_nAskVol1"])
                       or _level_number(row, ["askVol", "askVols"], 0))
            book = OrderBook(security=security, exchange=exchange, datetime=now, bid_price_1=bid, ask_price_1=ask,
                             bid_volume_1=bid_vol, ask_volume_1=ask_vol)
            for i in range(1, 6):
                setattr(book, f"bid_price_{i}", _first_number(row, [f"bidPrice{i}", f"bid{i}", f"m_dBidPrice{i}"])
                        or _level_number(row, ["bidPrice", "bidPrices"], i - 1))
                setattr(book, f"ask_price_{i}", _first_number(row, [f"askPrice{i}", f"ask{i}", f"m_dAskPrice{i}"])
                        or _level_number(row, ["askPrice", "askPrices"], i - 1))
                setattr(book, f"bid_volume_{i}", _first_number(row, [f"bidVol{i}", f"m_nBidVol{i}"])
                        or _level_number(row, ["bidVol", "bidVols"], i - 1))
                setattr(book, f"ask_volume_{i}", _first_number(row, [f"askVol{i}", f"m_nAskVol{i}"])
                        or _level_number(row, ["askVol", "askVols"], i - 1))
            self.orderbook.put(security, book)
            if last == 0.0 and open_ == 0.0:
                continue
            self._recent_bars[security] = Bar(datetime=now.replace(second=0, microsecond=0), security=security,
                                              open=open_ or last, high=high or last, low=low or last,
                                              close=last or open_, volume=volume)

    def get_quote(self, security):
        if security not in self.quote.queue:
            self._refresh_quotes()
        return self.quote.get(security)

    def get_orderbook(self, security):
        if security not in self.orderbook.queue:
            self._refresh_quotes()
        return self.orderbook.get(security)

    def place_order(self, order):
        if not self._cfg.get("allow_orders", False):
            print(f"[{self.NAME}] place_order blocked: set GATEWAYS['Qmt']['allow_orders']=True "
                  "and agent ALLOW_ORDERS=True")
            return ""
        orderid = str(order.orderid) if order.orderid else uuid.uuid4().hex
        direction = "BUY" if order.direction == Direction.LONG else "SELL"
        order_type = "MARKET" if order.order_type == OrderType.MARKET else "LIMIT"
        early = self._early_event_state()
        try:
            result = self._rpc.call("place_order", {
                "code": to_qmt_code(order.security.code), "direction": direction, "order_type": order_type,
                "price": float(order.price) if order.price else 0.0, "volume": int(order.quantity),
                "order_ref": orderid})
        except Exception as e:
            try:
                print(f"[{self.NAME}] place_order failed: {e}")
            except Exception:
                pass
            with early.lock:
                order.status = OrderStatus.FAILED
                self.orders.put(orderid, order)
                self._apply_early_events(early, orderid)
            return ""
        with early.lock:
            order.orderid = orderid
            order.status = OrderStatus.SUBMITTED
            order.updated_time = _dt.datetime.now()
            self.orders.put(orderid, order)
            self._apply_early_events(early, orderid)
        try:
            print(f"[{self.NAME}] place_order ok: {result}")
        except Exception:
            pass
        return orderid

    def cancel_order(self, orderid):
        if not self._cfg.get("allow_orders", False):
            print(f"[{self.NAME}] cancel_order blocked: allow_orders=False")
            return
        try:
            self._rpc.call("cancel_order", {"order_id": str(orderid)})
        except Exception as e:
            print(f"[{self.NAME}] cancel_order({orderid}) failed: {e}")
            return
        if orderid in self.orders.queue:
            order = self.orders.get(orderid)
            order.status = OrderStatus.CANCELLED
            order.updated_time = _dt.datetime.now()
            self.orders.put(orderid, order)

    def get_broker_balance(self):
        try:
            data = self._rpc.call("query_asset") or {}
        except Exception as e:
            print(f"[{self.NAME}] get_broker_balance failed: {e}")
            return AccountBalance()
        balance = AccountBalance()
        balance.cash = _first_number(data, ["cash", "m_dBalance", "m_dFetchBalance"])
        balance.available_cash = _first_number(data, ["available_cash", "m_dAvailable", "m_dFetchBalance", "cash"])
        balance.net_cash_power = balance.available_cash
        balance.unrealized_pnl = _first_number(data, ["m_dPositionProfit", "unrealized_pnl", "m_dFloatProfit"])
        return balance

    def get_all_broker_positions(self):
        try:
            rows = self._rpc.call("query_positions") or []
        except Exception as e:
            print(f"[{self.NAME}] get_all_broker_positions failed: {e}")
            return []
        now = _dt.datetime.now()
        out = []
        for row in rows:
            code = _first_str(row, ["code", "m_strInstrumentID", "m_strStockCode", "stock_code"])
            exchange = _first_str(row, ["exchange", "m_strExchangeID"])
            if code and exchange and "." not in code:
                code = f"{code}.{exchange}"
            security = self.get_security(code) if code else None
            if security is None and code:
                security = Stock(code=from_qmt_code(code), lot_size=100, security_name=from_qmt_code(code),
                                 exchange=exchange_from_qmt_code(code))
            if security is None:
                continue
            quantity = _first_int(row, ["volume", "m_nVolume", "can_use_volume"])
            if quantity == 0:
                continue
            out.append(PositionData(security=security, direction=Direction.LONG,
                                    holding_price=_first_number(row, ["cost_price", "m_dOpenPrice", "m_dAvgPrice"]),
                                    quantity=quantity, update_time=now))
        return out

    def get_broker_position(self, security, direction):
        for p in self.get_all_broker_positions() or []:
            if p.security == security and p.direction == direction:
                return p
        return None

    def get_recent_bar(self, security, bar_interval=None):
        self._refresh_quotes()
        bar = self._recent_bars.get(security)
        if bar is not None:
            return bar
        raise ValueError(f"No bars/ticks available for {security.code}. "
                         "Is the Big QMT agent running and subscribed to this symbol?")

    def get_recent_bars(self, security, bar_interval=None, periods=1):
        periods = int(periods)
        if periods <= 1:
            return [self.get_recent_bar(security, bar_interval)]
        freq = bar_interval if bar_interval else "1Min"
        if freq not in self.KL_ALLOWED and not is_nmin_aggregatable(freq):
            freq = "1Min"
        return self.req_historical_bars(security=security, periods=periods, freq=freq,
                                        cur_datetime=_dt.datetime.now())

    def get_recent_data(self, security, **kwargs):
        if kwargs:
            assert "dfield" in kwargs, f"`dfield` should be passed in as kwargs, but kwargs={kwargs}"
            kinds = [kwargs["dfield"]]
        else:
            kinds = list(DATA_PATH)
        out = {}
        for kind in kinds:
            if kind != "kline":
                raise NotImplementedError(f"[{self.NAME}] dfield={kind} is not supported")
            out[kind] = self.get_recent_bar(security)
        return out[kinds[0]] if len(kinds) == 1 else out

    def req_historical_bars(self, security, periods, freq, cur_datetime=None, trading_sessions=None,
                            mode="direct", **kwargs):
        periods = int(periods)
        aggregated = maybe_req_aggregated_nmin(
            freq, periods, lambda count: self.req_historical_bars(security, count, "1Min", cur_datetime,
                                                                  trading_sessions=trading_sessions, mode=mode))
        if aggregated is not None:
            return aggregated
        assert freq in self.KL_ALLOWED, (
            f"Parameter freq={freq} is Not supported. Only {self.KL_ALLOWED} are allowed "
            "(or aggregatable N-min such as 5Min / 15Min).")
        count = clamp_periods(freq, periods, max_count=self._cfg.get("hist_max_count"))
        period = qmt_period_for_freq(freq)
        code = to_qmt_code(security.code)
        end_time = format_qmt_end_time(cur_datetime, freq)
        start_time = format_qmt_start_time(cur_datetime, count, freq)
        timeout = self._cfg.get("hist_rpc_timeout")
        timeout = float(timeout) if timeout else max(_DEFAULT_HIST_RPC_TIMEOUT,
                                                     float(self._cfg.get("rpc_timeout", 10.0)))
        fill_data = bool(self._cfg.get("hist_fill_data", False))
        subscribe = bool(self._cfg.get("hist_subscribe", False))
        try:
            rows = self._rpc.call("get_market_data_ex", {
                "codes": [code], "period": period, "count": count, "start_time": start_time,
                "end_time": end_time, "fields": ["open", "high", "low", "close", "volume"],
                "dividend_type": self._cfg.get("hist_dividend_type", "follow"), "fill_data": fill_data,
                "subscribe": subscribe}, timeout=timeout) or {}
        except Exception as e:
            raise RuntimeError(f"[{self.NAME}] get_market_data_ex failed for {security.code}: {e}") from e
        records = rows.get(code) or rows.get(security.code) or rows.get(from_qmt_code(code)) or []
        if not records and isinstance(rows, dict):
            for key, value in rows.items():
                if isinstance(value, list) and to_qmt_code(str(key)) == code:
                    records = value
                    break
        bars = records_to_bars(records, security, drop_placeholders=True)
        if not bars:
            raise ValueError(f"[{self.NAME}] No historical bars for {security.code} (freq={freq}, "
                             f"periods={periods}). Ensure Big QMT has local history for this symbol/period "
                             "(数据管理 → 补充数据).")
        if len(bars) > count:
            bars = bars[-count:]
        if len(bars) < periods:
            print(f"[{self.NAME}] Only {len(bars)}/{periods} bars for {security.code} freq={freq}. "
                  "Download more local history in QMT.")
        self._recent_bars[security] = bars[-1]
        return bars
