// quillon.gateways.qmt.mainland_gateway: MainlandGateway, the framework's
// live gateway for A-shares traded through the QMT terminal, and the readers
// of the terminal's rows. Every request goes through the bridge link
// (kv_link); codes, history helpers, fees and N-minute aggregation come from
// their own modules, imported when this one loads. Here: those imports, the
// module's constants, and the class put together from its parts.
#include "gateway.hpp"

namespace mainland {

namespace {

/// from `module` import each name: kept in the state field and, as a Python
/// module's own imports are, visible as an attribute of this module.
void reexport(PyObject* self_module, PyObject*& field, const char* module, const char* name) {
  qn::store_field(field, qn::import_from(module, name));
  qn::add_object(self_module, name, field);
}

constexpr char class_doc[] = "Live gateway backed by the Big QMT Redis bridge agent.";

void init(PyObject* module, State& st) {
  import_datetime();
  st.module = module;
  {
    Ref flags = qn::getattr(qn::import_module("sys"), "flags");
    Ref optimize = qn::getattr(flags, "optimize");
    st.asserts = !qn::truthy(optimize);
  }
  init_keys(st);

  qn::store_field(st.AccountBalance, qn::import_from("quillon.core.balance", "AccountBalance"));
  qn::add_object(module, "AccountBalance", st.AccountBalance);
  reexport(module, st.is_nmin_aggregatable, "quillon.core.candle_rollup", "is_nmin_aggregatable");
  reexport(module, st.maybe_req_aggregated_nmin, "quillon.core.candle_rollup", "maybe_req_aggregated_nmin");
  for (const char* n : {"Direction", "OrderStatus", "OrderType", "TradeMode"})
    qn::add_object(module, n, qn::import_from("quillon.core.constants", n));
  reexport(module, st.Bar, "quillon.core.data", "Bar");
  reexport(module, st.OrderBook, "quillon.core.data", "OrderBook");
  reexport(module, st.Quote, "quillon.core.data", "Quote");
  qn::add_object(module, "Deal", qn::import_from("quillon.core.deal", "Deal"));
  qn::add_object(module, "Order", qn::import_from("quillon.core.order", "Order"));
  reexport(module, st.PositionData, "quillon.core.position", "PositionData");
  qn::add_object(module, "Security", qn::import_from("quillon.core.security", "Security"));
  reexport(module, st.Stock, "quillon.core.security", "Stock");
  reexport(module, st.BaseGateway, "quillon.gateways", "BaseGateway");
  qn::add_object(module, "BaseFees", qn::import_from("quillon.gateways.base_gateway", "BaseFees"));
  reexport(module, st.clamp_periods, "quillon.gateways.qmt.kline_history", "clamp_periods");
  reexport(module, st.format_qmt_end_time, "quillon.gateways.qmt.kline_history", "format_qmt_end_time");
  reexport(module, st.format_qmt_start_time, "quillon.gateways.qmt.kline_history", "format_qmt_start_time");
  reexport(module, st.qmt_period_for_freq, "quillon.gateways.qmt.kline_history", "qmt_period_for_freq");
  reexport(module, st.records_to_bars, "quillon.gateways.qmt.kline_history", "records_to_bars");
  reexport(module, st.AshareChargesCN, "quillon.gateways.qmt.ashare_charges", "AshareChargesCN");
  reexport(module, st.QmtKvLink, "quillon.gateways.qmt.kv_link", "QmtKvLink");
  reexport(module, st.exchange_from_qmt_code, "quillon.gateways.qmt.symbols", "exchange_from_qmt_code");
  reexport(module, st.from_qmt_code, "quillon.gateways.qmt.symbols", "from_qmt_code");
  reexport(module, st.security_codes_for_lookup, "quillon.gateways.qmt.symbols", "security_codes_for_lookup");
  reexport(module, st.to_qmt_code, "quillon.gateways.qmt.symbols", "to_qmt_code");
  reexport(module, st.GATEWAYS, "quillon_config", "GATEWAYS");
  reexport(module, st.DATA_PATH, "quillon_config", "DATA_PATH");
  Ref time_step = qn::import_from("quillon_config", "TIME_STEP");
  qn::add_object(module, "TIME_STEP", time_step);

  qn::store_field(st.Direction_LONG, qn::enum_member("quillon.core.constants", "Direction", "LONG"));
  qn::store_field(st.OrderType_MARKET, qn::enum_member("quillon.core.constants", "OrderType", "MARKET"));
  qn::store_field(st.OrderStatus_SUBMITTED, qn::enum_member("quillon.core.constants", "OrderStatus", "SUBMITTED"));
  qn::store_field(st.OrderStatus_FAILED, qn::enum_member("quillon.core.constants", "OrderStatus", "FAILED"));
  qn::store_field(st.OrderStatus_CANCELLED, qn::enum_member("quillon.core.constants", "OrderStatus", "CANCELLED"));
  qn::store_field(st.datetime_now, qn::getattr(qn::import_from("datetime", "datetime"), "now"));
  qn::store_field(st.uuid4, qn::import_from("uuid", "uuid4"));
  qn::store_field(st.super_, qn::import_from("builtins", "super"));

  qn::store_field(st.text_1min, qn::intern("1Min"));
  qn::store_field(st.text_ping_ok, qn::new_str(" Redis bridge ping ok: "));
  qn::store_field(st.text_qmt, qn::new_str("Qmt"));
  qn::store_field(st.text_follow, qn::new_str("follow"));
  qn::store_field(st.text_market, qn::intern("MARKET"));
  qn::store_field(st.int_100, qn::py_int(100));  // an A-share board lot, for Stocks made from a position
  qn::store_field(st.hist_fields, Ref::check(Py_BuildValue("(sssss)", "open", "high", "low", "close", "volume")));
  qn::store_field(st.kw_quote, qn::name_tuple({"security", "exchange", "datetime", "last_price", "open_price",
                                        "high_price", "low_price", "prev_close_price", "volume", "turnover",
                                        "bid_price", "ask_price", "price_spread"}));
  qn::store_field(st.kw_book, qn::name_tuple({"security", "exchange", "datetime", "bid_price_1", "ask_price_1",
                                       "bid_volume_1", "ask_volume_1"}));
  qn::store_field(st.kw_bar, qn::name_tuple({"datetime", "security", "open", "high", "low", "close", "volume"}));
  qn::store_field(st.kw_position,
           qn::name_tuple({"security", "direction", "holding_price", "quantity", "update_time"}));
  qn::store_field(st.kw_stock, qn::name_tuple({"code", "lot_size", "security_name", "exchange"}));
  qn::store_field(st.kw_link, qn::name_tuple({"host", "port", "password", "db", "key_prefix", "timeout"}));
  qn::store_field(st.kw_timeout, qn::name_tuple({"timeout"}));
  qn::store_field(st.kw_recent, qn::name_tuple({"security", "periods", "freq", "cur_datetime"}));
  qn::store_field(st.kw_fetch, qn::name_tuple({"trading_sessions", "mode"}));
  // What a GATEWAYS entry may leave out: the bridge agent's own defaults (a
  // local Redis on the standard port, database 5, its key prefix) and a 10 s
  // reply wait.
  st.default_host = qn::new_str("127.0.0.1");
  st.default_port = qn::py_int(6379);
  st.default_db = qn::py_int(5);
  st.default_prefix = qn::new_str("quillon:qmt");
  st.default_timeout = qn::py_float(10.0);

  Ref qmt = get_of(st, st.GATEWAYS, st.text_qmt);
  qn::add_object(module, "QMT", qn::truthy(qmt) ? std::move(qmt) : qn::new_dict());
  qn::add_object(module, "_DEFAULT_HIST_RPC_TIMEOUT", qn::py_float(kHistoryWaitSeconds));

  Ref kl_allowed = Ref::check(Py_BuildValue("(ss)", "1Day", "1Min"));
  qn::ClassBuilder cls(module, "MainlandGateway", st.BaseGateway, class_doc);
  cls.attr("TIME_STEP", std::move(time_step))
      .attr("SHORT_INTEREST_RATE", qn::py_float(0.0))
      .attr("NAME", qn::new_str("QMT"))
      .attr("KL_ALLOWED", std::move(kl_allowed))
      // Events kept for orders not stored (yet): a reply comes within the link's wait,
      // 10 s by default, so an event a minute old belongs to an order this gateway
      // never stores (another gateway's, on a shared channel); a thousand covers a
      // busy minute of such orders while bounding the memory they take.
      .attr("EARLY_EVENTS_MAX", qn::py_int(1000))
      .attr("EARLY_EVENTS_MAX_AGE", qn::py_float(60.0));
  add_lifecycle_methods(cls);
  add_quote_methods(cls);
  add_order_methods(cls);
  add_account_methods(cls);
  add_history_methods(cls);
  qn::store_field(st.MainlandGateway, cls.build());
}

constexpr char module_doc[] =
    "Mainland China A-shares through the Big QMT terminal.\n\n"
    "The QMT terminal cannot be driven from an outside process, so the bridge agent quillon_qmt_bridge runs\n"
    "inside the terminal and serves requests over Redis; MainlandGateway talks to it from an ordinary\n"
    "process through QmtKvLink: quote snapshots, orders, account and positions, and historical bars.";

}  // namespace

}  // namespace mainland

using mainland::State;
using mainland::init;
using mainland::module_doc;
using mainland::reader_functions;
QN_MODULE(mainland_gateway, State, module_doc, reader_functions, init)
