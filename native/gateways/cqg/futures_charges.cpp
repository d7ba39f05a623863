// quillon.gateways.cqg.futures_charges: the fee model of futures traded
// through the CQG connection.
#include "fees.hpp"
#include "qn.hpp"

namespace {

#define MODULE_OBJECTS(O) O(BaseFees)
#define MODULE_NAMES(N) QN_FEE_NAMES(N)

struct State {
  QN_STATE(MODULE_OBJECTS, MODULE_NAMES)
};

using qn::Num;
using qn::Ref;

// The broker's commission per contract filled, the model's only charge: no
// minimum, cap, rounding or currency conversion.
constexpr double kCommissionPerContract = 1.92;

constexpr char init_doc[] = "__init__($self, /, *deals)\n--\n\n";
Ref FuturesCharges_init(State& st, PyObject* self, qn::VarArgs deals) {
  // Unlike the other models, the charges start from local integer zeros, not
  // from the instance, and every field is written.
  Num commissions = Num::of_int(0);
  const Num zero = Num::of_int(0);
  for (PyObject* deal : deals) commissions += Num::of_float(kCommissionPerContract) * qn::attr_num(deal, st.str_filled_quantity);
  // The seven charges summed left to right like the other models' totals: a
  // quantity of another number type (Decimal, numpy) meets the same additions.
  Num total = commissions + zero + zero + zero + zero + zero + zero;
  qn::set_num(self, st.str_commissions, commissions);
  PyObject* const untouched[] = {st.str_platform_fees, st.str_system_fees, st.str_settlement_fees,
                                 st.str_stamp_fees, st.str_trade_fees, st.str_transaction_fees};
  for (PyObject* name : untouched) qn::set_num(self, name, zero);
  qn::set_num(self, st.str_total_fees, total);
  return qn::none();
}

PyMethodDef methods[] = {QN_END_METHODS};

void init(PyObject* module, State& st) {
  qn::store_field(st.BaseFees, qn::import_from("quillon.gateways.base_gateway", "BaseFees"));
  qn::ClassBuilder(module, "FuturesCharges", st.BaseFees, "CQG fee model")
      .method(QN_METHOD("__init__", FuturesCharges_init, init_doc))
      .build();
}

}  // namespace

QN_MODULE(futures_charges, State, "Fee model for futures traded through CQG.", methods, init)
