"""A trading session through the mainland gateway, from the first ping to the
fees of the fills.

The session runs against a local Redis and the simulated QMT bridge agent
(both started here unless told otherwise) and drives a MainlandGateway the
way the framework does: quotes and five-level order books for a few A-shares,
a 5-minute and a 15-minute history, a limit buy that fills and a limit sell
that is cancelled (their events arrive on the gateway's listener thread), the
account balance and positions, and the A-share fees of the fill. Before it, a
short tour of the code conversion and of every fee model.

    python demo/demo.py                                  # starts its own redis-server and agent
    python demo/demo.py --plot bars.png                  # also draws the 5-minute history
    python demo/demo.py --redis-port 6379                # uses a Redis already running there
    python demo/demo.py --no-agent --redis-port 6379     # and an agent already serving it
"""

import argparse
import sys
import threading
import time
from pathlib import Path

# Run from a checkout as well as from an installed package: the stand-in
# framework, the simulator and this folder (for the futures section).
ROOT = Path(__file__).resolve().parents[1]
for folder in (ROOT / "framework", ROOT / "sim", ROOT / "demo"):
    if folder.is_dir() and str(folder) not in sys.path:
        sys.path.append(str(folder))

from quillon.core.constants import Direction
from quillon.core.deal import Deal
from quillon.core.security import Futures, Stock
from quillon.gateways.cqg.futures_charges import FuturesCharges
from quillon.gateways.futu.hk_charges import HkChargesCrypto, HkChargesHKFE, HkChargesSEHK
from quillon.gateways.qmt.ashare_charges import AshareChargesCN
from quillon.core.constants import OrderType
from quillon.core.order import Order
from quillon.gateways.qmt.mainland_gateway import MainlandGateway
from quillon.gateways.qmt.symbols import exchange_from_qmt_code, from_qmt_code, to_qmt_code
from quillon_config import GATEWAYS

FEE_FIELDS = ("commissions", "platform_fees", "system_fees", "settlement_fees", "stamp_fees", "trade_fees",
              "transaction_fees", "total_fees")


def show_codes():
    section("security codes")
    print(f"{'input':<14} {'to_qmt_code':<14} {'from_qmt_code':<14} exchange")
    for code in ("SH.600000", "sz.000001", "600000.SS", " 000001.SZSE ", "HK.00700"):
        print(f"{code!r:<14} {to_qmt_code(code):<14} {from_qmt_code(code):<14} {exchange_from_qmt_code(code).name}")


def show_fees():
    section("fees of sample orders")
    ping_an = Stock(code="SZ.000001", lot_size=100)
    tencent = Stock(code="HK.00700", lot_size=100)
    hsi = Futures(code="HK.HSImain", lot_size=1)
    btc = Stock(code="CC.BTCUSD")
    es = Futures(code="CME.ES")
    orders = [
        ("A-share buy 1000 @ 10.00", AshareChargesCN, [Deal(security=ping_an, direction=Direction.LONG,
                                                            filled_avg_price=10.0, filled_quantity=1000)]),
        ("A-share sell 2 fills", AshareChargesCN,
         [Deal(security=ping_an, direction=Direction.SHORT, filled_avg_price=10.01, filled_quantity=600),
          Deal(security=ping_an, direction=Direction.SHORT, filled_avg_price=10.02, filled_quantity=400)]),
        ("HK stock buy 1000 @ 100.0", HkChargesSEHK, [Deal(security=tencent, direction=Direction.LONG,
                                                            filled_avg_price=100.0, filled_quantity=1000)]),
        ("HK futures 2 contracts", HkChargesHKFE, [Deal(security=hsi, direction=Direction.LONG,
                                                         filled_avg_price=17000.0, filled_quantity=2)]),
        ("Crypto 0.5 BTC @ 60000", HkChargesCrypto, [Deal(security=btc, direction=Direction.LONG,
                                                          filled_avg_price=60000.0, filled_quantity=0.5)]),
        ("CQG futures 3 contracts", FuturesCharges, [Deal(security=es, direction=Direction.LONG,
                                                          filled_avg_price=5000.0, filled_quantity=3)]),
    ]
    for label, model, deals in orders:
        fees = model(*deals)
        charged = ", ".join(f"{f}={getattr(fees, f)!r}" for f in FEE_FIELDS if getattr(fees, f))
        print(f"{label:<28} {model.__name__:<16} {charged}")


CLOSE_TIME = None  # history up to the latest bar; a datetime here pins the window


class SessionGateway(MainlandGateway):
    """The gateway with a voice: every order event it applies is shown with the
    thread it arrived on, and the fills are kept for the fee report."""

    def __init__(self, *args, **kwargs):
        self.fills = {}
        self.agent_status = {}
        self.finished = threading.Condition()
        super().__init__(*args, **kwargs)

    def _on_event(self, event):
        super()._on_event(event)
        data = event.get("data") or {}
        ref = str(data.get("order_ref") or data.get("order_id") or "")
        order = self.orders.get(ref) if ref in self.orders.queue else None
        shown = order.status.name if order is not None else "not ours"
        step(f"event on {threading.current_thread().name}: order {ref[:8]} {data.get('status')} "
             f"-> gateway status {shown}")
        with self.finished:
            self.agent_status[ref] = data.get("status")
            if data.get("status") == "filled":
                self.fills[ref] = data
            self.finished.notify_all()

    def wait_final(self, ref, status, timeout=10.0):
        """Waits for the agent's event that ``ref`` reached ``status``."""
        with self.finished:
            return self.finished.wait_for(lambda: self.agent_status.get(ref) == status, timeout)


def step(text):
    # One write per line: the listener thread prints too, and print() writes
    # the text and its newline separately.
    sys.stdout.write(f"  .. {text}\n")
    sys.stdout.flush()


def section(title):
    print(f"\n== {title}", flush=True)


def show_quotes(gw):
    section("quotes (one get_full_tick snapshot of every security)")
    print(f"{'code':<11} {'last':>9} {'bid':>9} {'ask':>9} {'spread':>7} {'prev':>9} {'volume':>12} {'turnover':>15}")
    for sec in gw.securities:
        q = gw.get_quote(sec)
        print(f"{sec.code:<11} {q.last_price:>9.2f} {q.bid_price:>9.2f} {q.ask_price:>9.2f} {q.price_spread:>7.2f} "
              f"{q.prev_close_price:>9.2f} {q.volume:>12,.0f} {q.turnover:>15,.2f}")
    for sec in gw.securities:
        book = gw.get_orderbook(sec)
        print(f"\n{sec.code} order book {'bid vol':>10} {'bid':>8} | {'ask':<8} {'ask vol':<10}")
        for i in range(1, 6):
            print(f"  level {i:<14} {getattr(book, f'bid_volume_{i}'):>10,.0f} {getattr(book, f'bid_price_{i}'):>8.2f} "
                  f"| {getattr(book, f'ask_price_{i}'):<8.2f} {getattr(book, f'ask_volume_{i}'):<10,.0f}")


def show_history(gw, sec, periods, freq, shown=4):
    t0 = time.perf_counter()
    bars = gw.req_historical_bars(sec, periods, freq, CLOSE_TIME)
    ms = (time.perf_counter() - t0) * 1e3
    lo, hi = min(b.low for b in bars), max(b.high for b in bars)
    print(f"{sec.code} {freq}: {len(bars)} bars {bars[0].datetime:%Y-%m-%d %H:%M} .. {bars[-1].datetime:%Y-%m-%d %H:%M}"
          f", low {lo:.2f} high {hi:.2f}, volume {sum(b.volume for b in bars):,.0f} ({ms:.0f} ms)")
    for b in bars[-shown:]:
        print(f"  {b.datetime:%m-%d %H:%M}  o {b.open:8.2f}  h {b.high:8.2f}  l {b.low:8.2f}  c {b.close:8.2f}"
              f"  v {b.volume:>10,.0f}")
    return bars


def show_account(gw):
    balance = gw.get_broker_balance()
    print(f"cash {balance.cash:,.2f}  available {balance.available_cash:,.2f}  "
          f"unrealized P&L {balance.unrealized_pnl:,.2f}")
    for p in gw.get_all_broker_positions():
        print(f"  {p.security.code:<10} {p.direction.name:<5} {p.quantity:>8,} @ {p.holding_price:.4f}"
              f"{'' if p.security in gw.securities else '  (not traded by this gateway)'}")


def trade(gw, buy_sec, sell_sec):
    section("orders (allow_orders on; events come back on the listener thread)")
    ask = gw.get_quote(buy_sec).ask_price
    buy = Order(security=buy_sec, price=ask, quantity=100, direction=Direction.LONG, order_type=OrderType.LIMIT)
    step(f"limit buy 100 {buy_sec.code} @ {ask:.2f}")
    buy_id = gw.place_order(buy)
    step(f"placed as {buy_id}: status {buy.status.name}")
    if not gw.wait_final(buy_id, "filled"):
        step("no fill within 10 s")

    last = gw.get_quote(sell_sec).last_price
    price = round(last * 1.05, 2)
    sell = Order(security=sell_sec, price=price, quantity=200, direction=Direction.SHORT,
                 order_type=OrderType.LIMIT)
    step(f"limit sell 200 {sell_sec.code} @ {price:.2f} (5% above the last price), then cancel it")
    sell_id = gw.place_order(sell)
    gw.cancel_order(sell_id)
    step(f"cancel sent: status {sell.status.name}")
    if not gw.wait_final(sell_id, "cancelled"):
        step("no cancel event within 10 s")
    return [gw.fills[buy_id]] if buy_id in gw.fills else []


def show_fill_fees(gw, fills):
    section("A-share fees of the fills")
    for fill in fills:
        sec = gw.get_security(fill["code"])
        deal = Deal(security=sec, direction=Direction.LONG if fill["direction"] == "BUY" else Direction.SHORT,
                    filled_avg_price=fill["traded_price"], filled_quantity=fill["filled_volume"])
        fees = gw.fees(deal)
        print(f"{fill['direction']} {fill['filled_volume']} {sec.code} @ {fill['traded_price']:.2f}: "
              + ", ".join(f"{f}={getattr(fees, f)!r}" for f in FEE_FIELDS if getattr(fees, f)))


def plot_bars(bars, path, title):
    """A candlestick chart with volume, drawn with matplotlib alone."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax, axv) = plt.subplots(2, 1, sharex=True, figsize=(11, 6), gridspec_kw={"height_ratios": [3, 1]})
    for i, b in enumerate(bars):
        color = "#d62728" if b.close >= b.open else "#2ca02c"  # red up, green down, as the mainland market draws
        ax.vlines(i, b.low, b.high, color=color, linewidth=0.8)
        ax.bar(i, abs(b.close - b.open) or 0.001, bottom=min(b.open, b.close), width=0.7, color=color)
        axv.bar(i, b.volume, width=0.7, color=color)
    step_ = max(1, len(bars) // 8)
    axv.set_xticks(range(0, len(bars), step_))
    axv.set_xticklabels([bars[i].datetime.strftime("%m-%d %H:%M") for i in range(0, len(bars), step_)],
                        rotation=30, ha="right", fontsize=8)
    ax.set_title(title)
    ax.set_ylabel("price")
    axv.set_ylabel("volume")
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def trading_session(args):
    from quillon_sim.agent_process import AgentProcess
    from quillon_sim.local_redis import RedisServer

    section("mainland trading session through MainlandGateway")
    server = agent = gw = None
    port = args.redis_port
    try:
        if port is None:
            server = RedisServer().start()
            port = server.port
            step(f"started redis-server on 127.0.0.1:{port} (pid {server.pid})")
        if not args.no_agent:
            agent = AgentProcess(port=port, host=args.redis_host, db=args.redis_db, password=args.redis_password,
                                 key_prefix=args.key_prefix, allow_orders=True, args=["--fill-delay", "1.0"]).start()
            step(f"started the simulated agent: {agent.startup_line}")
        GATEWAYS["Qmt"].update(redis_host=args.redis_host, redis_port=port, redis_password=args.redis_password,
                               redis_db=args.redis_db, key_prefix=args.key_prefix, allow_orders=True)
        securities = [Stock(code=c, security_name=n, lot_size=100, exchange=exchange_from_qmt_code(c))
                      for c, n in (("SH.600000", "Pudong Dev Bank"), ("SZ.000001", "Ping An Bank"),
                                   ("SH.600519", "Kweichow Moutai"))]
        step("constructing MainlandGateway (ping, event listener, first snapshot)")
        gw = SessionGateway(securities)
        show_quotes(gw)

        section("history (1Min and 1Day are native; 5Min and 15Min are built from 1Min bars)")
        bars_5 = show_history(gw, securities[0], 48, "5Min")
        show_history(gw, securities[0], 16, "15Min")
        show_history(gw, securities[2], 5, "1Day", shown=2)

        section("account before trading")
        show_account(gw)
        fills = trade(gw, securities[0], securities[1])
        section("account after trading")
        show_account(gw)
        show_fill_fees(gw, fills)
        if args.plot:
            plot_bars(bars_5, args.plot, f"{securities[0].code} 5-minute bars")
            step(f"wrote the 5-minute chart to {args.plot}")
    finally:
        if gw is not None:
            gw.close()
            step("gateway closed (listener stopped, Redis connection closed)")
        if agent:
            agent.close()
            step("simulated agent stopped")
        if server:
            server.close()
            step("redis-server stopped")


def futures_section(args):
    """The futures part of the session (the CQG client), when its module ships
    a ``section(args)`` to run here."""
    try:
        import futures_demo
    except ImportError:
        return
    run = getattr(futures_demo, "section", None)
    if run is not None:
        run(args)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--redis-host", default="127.0.0.1")
    parser.add_argument("--redis-port", type=int, default=None,
                        help="use the Redis server on this port instead of starting one")
    parser.add_argument("--redis-password", default=None)
    parser.add_argument("--redis-db", type=int, default=5, help="Redis database of the bridge (default 5)")
    parser.add_argument("--key-prefix", default="quillon:qmt", help="key prefix of the bridge (default quillon:qmt)")
    parser.add_argument("--no-agent", action="store_true",
                        help="an agent already serves this Redis (it must allow orders for the order part)")
    parser.add_argument("--plot", metavar="FILE", help="also write a PNG candlestick chart of the 5-minute history "
                                                       "(needs matplotlib; scripts/demo installs it when asked)")
    args = parser.parse_args()
    show_codes()
    show_fees()
    trading_session(args)
    futures_section(args)


if __name__ == "__main__":
    main()
