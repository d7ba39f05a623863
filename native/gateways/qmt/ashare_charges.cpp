// quillon.gateways.qmt.ashare_charges: the mainland A-share fee model, the
// mainland gateway's default. Its rates are class attributes, read through the
// instance, so a subclass or an instance can carry its broker's own.
#include "fees.hpp"
#include "qn.hpp"

namespace {

#define MODULE_OBJECTS(O) O(BaseFees) O(Direction_SHORT)
#define MODULE_NAMES(N)                                                                            \
  QN_FEE_NAMES(N) N(direction) N(COMMISSION_RATE) N(COMMISSION_MIN) N(STAMP_RATE) N(TRANSFER_RATE)

struct State {
  QN_STATE(MODULE_OBJECTS, MODULE_NAMES)
};

using Fees = qn::FeeFields;
using qn::Num;
using qn::Ref;

constexpr char init_doc[] = "__init__($self, /, *deals)\n--\n\n";
Ref AshareChargesCN_init(State& st, PyObject* self, qn::VarArgs deals) {
  Fees fees(st);
  fees.load(self);
  qn::Rate commission_rate(self, st.str_COMMISSION_RATE), commission_min(self, st.str_COMMISSION_MIN),
      transfer_rate(self, st.str_TRANSFER_RATE), stamp_rate(self, st.str_STAMP_RATE);
  for (PyObject* deal : deals) {
    Num amount = qn::fill_amount(st, deal);
    fees[Fees::total_number_of_trades] += Num::of_int(1);
    fees[Fees::total_trade_amount] += amount;
    // The minimum applies to each fill, not to the order; the product is taken
    // before the minimum is read.
    const Num commission = commission_rate.get() * amount;
    fees[Fees::commissions] += qn::max_of(commission, commission_min.get());
    fees[Fees::trade_fees] += transfer_rate.get() * amount;
    Ref direction = qn::getattr(deal, st.str_direction);
    if (qn::equal(direction, st.Direction_SHORT)) fees[Fees::stamp_fees] += stamp_rate.get() * amount;
  }
  fees[Fees::commissions] = fees[Fees::commissions].round(2);
  fees[Fees::trade_fees] = fees[Fees::trade_fees].round(2);
  // Stamp duty is rounded up to the cent (hence 100) once, on the order's sum.
  fees[Fees::stamp_fees] = (fees[Fees::stamp_fees] * Num::of_int(100)).ceil() / Num::of_int(100);
  fees.store(self);
  return qn::none();
}

constexpr char class_doc[] =
    "Simplified mainland A-share fee model (broker schedules vary).\n"
    "\n"
    "Commission: 0.025% of notional, min CNY 5\n"
    "Stamp duty: 0.05% of notional on sells only (current CN policy)\n"
    "Transfer fee: 0.001% of notional (SSE/SZSE)\n";

PyMethodDef methods[] = {QN_END_METHODS};

void init(PyObject* module, State& st) {
  qn::store_field(st.BaseFees, qn::import_from("quillon.gateways.base_gateway", "BaseFees"));
  Ref direction = qn::import_from("quillon.core.constants", "Direction");
  qn::store_field(st.Direction_SHORT, qn::getattr(direction, "SHORT"));
  // The published rates the class docstring lists; COMMISSION_MIN is in CNY.
  qn::ClassBuilder(module, "AshareChargesCN", st.BaseFees, class_doc)
      .attr("COMMISSION_RATE", qn::py_float(0.00025))
      .attr("COMMISSION_MIN", qn::py_float(5.0))
      .attr("STAMP_RATE", qn::py_float(0.0005))
      .attr("TRANSFER_RATE", qn::py_float(1e-05))
      .method(QN_METHOD("__init__", AshareChargesCN_init, init_doc))
      .build();
}

}  // namespace

QN_MODULE(ashare_charges, State, "China A-share fee model placeholder for MainlandGateway.", methods, init)
