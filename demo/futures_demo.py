"""The futures COM client against the simulated CQG server: log on, subscribe a
contract's quotes, order book and one-minute bars, place a limit order that
fills, show the deal, the balance, the positions and the fees of the fill,
and log off.

    python demo/futures_demo.py
"""

import contextlib
import io
import sys
from pathlib import Path

# The source tree's stand-ins come after the installed package, which is
# the one holding the built native modules.
ROOT = Path(__file__).resolve().parents[1]
for folder in ("framework", "sim"):
    if str(ROOT / folder) not in sys.path:
        sys.path.append(str(ROOT / folder))

from quillon.core.constants import Direction, OrderType  # noqa: E402
from quillon.core.deal import Deal  # noqa: E402
from quillon.core.order import Order  # noqa: E402
from quillon.gateways.cqg.futures_charges import FuturesCharges  # noqa: E402
from quillon_sim.cqg import connect  # noqa: E402

SYMBOL = "EPZ26"
ACCOUNT = 1001
FEE_FIELDS = ("commissions", "platform_fees", "system_fees", "settlement_fees", "stamp_fees", "trade_fees",
              "transaction_fees", "total_fees")


@contextlib.contextmanager
def quiet(trace):
    """The client's trace lines, shown only when asked for."""
    if trace:
        yield
    else:
        with contextlib.redirect_stdout(io.StringIO()):
            yield


def main(trace=False):
    print("== futures through the CQG client (simulated server)")
    gateway, server, api = connect([SYMBOL])
    security = gateway.securities[0]
    try:
        with quiet(trace):
            api.Logon("demo", "demo")
            api.subscribe_account_and_positions(ACCOUNT)
            api.subscribe_quote(SYMBOL)
            api.subscribe_orderbook(SYMBOL)
            api.subscribe_bar(SYMBOL, 5, "1Min")
            server.drain()
        quote = gateway.cqg_quotes[security]
        book = gateway.cqg_orderbooks[security]
        print(f"quote   {SYMBOL}: last {quote.last_price} bid {quote.bid_price} ask {quote.ask_price} "
              f"open {quote.open_price} high {quote.high_price} low {quote.low_price}")
        print(f"book    {SYMBOL}: {book.bid_volume_1} x {book.bid_price_1} / {book.ask_price_1} x {book.ask_volume_1}")
        bars = api.get_subscribe_bars_data(security)
        print(f"bars    {len(bars)} one-minute bars, missing values filled:")
        for bar in bars:
            print(f"        {bar.datetime:%H:%M} O {bar.open} H {bar.high} L {bar.low} C {bar.close} V {bar.volume}")

        order = Order(security=security, price=quote.ask_price + 0.5, quantity=3, direction=Direction.LONG,
                      order_type=OrderType.LIMIT)
        with quiet(trace):
            guid = api.place_order(order)
            server.drain()  # the fill and its position event, traced quietly too
        print(f"order   buy 3 {SYMBOL} limit {order.price}: placed as {guid}")
        deal = gateway.wait_for("deal", lambda d: d["order_id"] == guid)
        if deal is None:
            raise RuntimeError("the order did not fill")
        print(f"deal    {deal['deal_id']}: {deal['filled_quantity']} @ {deal['filled_avg_price']} "
              f"at {deal['updated_time']:%H:%M:%S}")
        status = [u["status"].name for u in gateway.pushed["order"] if u["order_id"] == guid]
        print(f"status  {' -> '.join(status)}")

        with quiet(trace):
            api.update_account_balance()
            api.update_positions()
        balance = api.account_balance
        print(f"balance cash {balance.cash:.2f} available {balance.available_cash:.2f} "
              f"net liquidation {balance.net_cash_power:.2f}")
        for position in api.positions:
            print(f"position {position.security.code} {position.direction.name} {position.quantity} "
                  f"@ {position.holding_price}")
        fees = FuturesCharges(Deal(security=security, direction=Direction.LONG,
                                   filled_avg_price=deal["filled_avg_price"], filled_quantity=deal["filled_quantity"]))
        print("fees    " + " ".join(f"{name}={getattr(fees, name):g}" for name in FEE_FIELDS))

        with quiet(trace):
            api.unsubscribe_bar(SYMBOL)
            api.unsubscribe_orderbook(SYMBOL)
            api.unsubscribe_quote(SYMBOL)
            api.Logoff()
        print("logged off")
    finally:
        server.close()


def section(args=None):
    """The futures part of the main demo (demo/demo.py)."""
    print()
    main(trace=False)


if __name__ == "__main__":
    main(trace="--trace" in sys.argv[1:])
