// quillon.gateways.qmt.mainland_gateway: placing and cancelling orders
// through the bridge, and keeping the order store in step with them.
//
// The order's attributes are read in a fixed order: its id, side and kind
// before the request is built, so a failure there propagates, while one in
// reading the security, price or quantity counts as a failed placement.
#include "gateway.hpp"

namespace mainland {

namespace {

constexpr char place_order_doc[] =
    "place_order($self, /, order)\n--\n\n"
    "Sends ``order`` through the bridge and stores it under its id; returns the id, or \"\" when\n"
    "orders are not allowed or the request failed.";
Ref MainlandGateway_place_order(State& st, PyObject* self, qn::Handle order) {
  if (!allow_orders(st, self)) {
    print_tagged(st, self,
                 " place_order blocked: set GATEWAYS['Qmt']['allow_orders']=True and agent ALLOW_ORDERS=True",
                 Handle());
    return qn::new_str("");
  }
  // The text form keys the store, travels as order_ref and is returned: an id
  // of another type would otherwise be sent and stored before the result
  // check failed, leaving an order at the broker that the caller saw fail.
  Ref own = qn::getattr(order, st.str_orderid);
  Ref oid = qn::truthy(own) ? Ref::check(PyObject_Str(own.get())) : qn::getattr(qn::call(st.uuid4), st.str_hex);
  Ref direction = qn::getattr(order, st.str_direction);
  PyObject* side = qn::equal(direction, st.Direction_LONG) ? st.str_BUY : st.str_SELL;
  Ref order_type = qn::getattr(order, st.str_order_type);
  PyObject* kind = qn::equal(order_type, st.OrderType_MARKET) ? st.text_market : st.str_LIMIT;
  Ref hold;
  EarlyEvents& ev = early_events(st, self, hold);

  // A timed-out placement may still execute at the broker: a line that
  // cannot be written must not keep the order out of the store.
  Ref result = qn::or_report(
      [&] {
        Ref security = qn::getattr(order, st.str_security);
        Ref code = qn::call(st.to_qmt_code, qn::getattr(security, st.str_code));
        Ref price = qn::getattr(order, st.str_price);
        Ref price_f = qn::truthy(price) ? Ref::check(PyNumber_Float(price.get())) : qn::py_float(0.0);
        Ref volume = Ref::check(PyNumber_Long(qn::getattr(order, st.str_quantity).get()));
        Ref params = qn::dict_of({{st.str_code, code},
                                  {st.str_direction, side},
                                  {st.str_order_type, kind},
                                  {st.str_price, price_f},
                                  {st.str_volume, volume},
                                  {st.str_order_ref, oid}});
        return rpc_call(st, self, st.str_place_order, params);
      },
      [&](Handle exc) { qn::swallow([&] { print_tagged(st, self, " place_order failed: ", exc); }); });
  if (!result) {
    auto lock = lock_early_events(ev);
    qn::setattr(order, st.str_status, st.OrderStatus_FAILED);
    store_put(st, store_of(st, self, st.str_orders), oid, order);
    apply_early_events(st, self, ev, oid);
    return qn::new_str("");
  }
  {
    auto lock = lock_early_events(ev);
    qn::setattr(order, st.str_orderid, oid);
    qn::setattr(order, st.str_status, st.OrderStatus_SUBMITTED);
    qn::setattr(order, st.str_updated_time, now(st));
    store_put(st, store_of(st, self, st.str_orders), oid, order);
    apply_early_events(st, self, ev, oid);
  }
  // The order is placed and stored: a line that cannot be built or written
  // must not tell the caller otherwise.
  qn::swallow([&] { print_tagged(st, self, " place_order ok: ", result); });
  return oid;
}

constexpr char cancel_order_doc[] =
    "cancel_order($self, /, orderid)\n--\n\n"
    "Asks the bridge to cancel order ``orderid`` and marks the stored order cancelled.";
Ref MainlandGateway_cancel_order(State& st, PyObject* self, qn::Handle orderid) {
  if (!allow_orders(st, self)) {
    print_tagged(st, self, " cancel_order blocked: allow_orders=False", Handle());
    return qn::none();
  }
  const bool sent = qn::or_report(
      [&] {
        rpc_call(st, self, st.str_cancel_order, qn::dict_of({{st.str_order_id, Ref::check(PyObject_Str(orderid))}}));
      },
      [&](Handle exc) {
        Ref t = tag(st, self);
        Ref id = qn::str_or(orderid, "<unprintable>");
        Ref e = qn::str_or(exc, "<unprintable>");
        qn::print_line(Ref::check(PyUnicode_FromFormat("%U cancel_order(%U) failed: %U", t.get(), id.get(), e.get())));
      });
  if (!sent) return qn::none();
  Ref orders = store_of(st, self, st.str_orders);
  if (is_stored(st, orders, orderid)) {
    Ref order = qn::call_method(orders, st.str_get, orderid);
    qn::setattr(order, st.str_status, st.OrderStatus_CANCELLED);
    qn::setattr(order, st.str_updated_time, now(st));
    store_put(st, orders, orderid, order);
  }
  return qn::none();
}

}  // namespace

void add_order_methods(qn::ClassBuilder& cls) {
  cls.method(QN_METHOD("place_order", MainlandGateway_place_order, place_order_doc))
      .method(QN_METHOD("cancel_order", MainlandGateway_cancel_order, cancel_order_doc));
}

}  // namespace mainland
