// quillon.gateways.qmt.mainland_gateway: the latest bars and the historical
// bars, native frequencies from the terminal's history call, N-minute ones
// aggregated from its one-minute history.
#include "gateway.hpp"

namespace mainland {

namespace {

constexpr char recent_bar_doc[] =
    "get_recent_bar($self, /, security, bar_interval=None)\n--\n\n"
    "The one-minute bar of a fresh quote snapshot of ``security``.";
Ref MainlandGateway_get_recent_bar(State& st, PyObject* self, qn::Handle security, qn::StrOrNone) {
  // The quotes are refreshed first. The bar is then read from _recent_bars, which
  // req_historical_bars also fills with its newest bar.
  qn::call_method(self, st.str__refresh_quotes);
  Ref recent = qn::getattr(self, st.str__recent_bars);
  Ref bar = get_of(st, recent, security);
  // None means no bar is stored for this security, which raises ValueError.
  if (bar.get() != Py_None) return bar;
  Ref code = qn::getattr(security, st.str_code);
  Ref msg = Ref::check(PyUnicode_FromFormat(
      "No bars/ticks available for %S. Is the Big QMT agent running and subscribed to this symbol?", code.get()));
  qn::raise_message(PyExc_ValueError, msg.get());
}

constexpr char recent_bars_doc[] =
    "get_recent_bars($self, /, security, bar_interval=None, periods=1)\n--\n\n"
    "The latest ``periods`` bars of ``security`` at ``bar_interval`` (one minute when it is neither\n"
    "native nor aggregatable).";
Ref MainlandGateway_get_recent_bars(State& st, PyObject* self, qn::Handle security, qn::StrOrNone bar_interval,
                                    qn::Int periods) {
  Ref one = qn::py_int(1);
  // periods of 1 or less, including 0 and negatives, return a one-element list. get_recent_bar is
  // asked through the instance.
  if (qn::compare(periods.get(), one, Py_LE)) {
    Ref list = qn::new_list(1);
    qn::list_put(list, 0, qn::call_method(self, st.str_get_recent_bar, security, bar_interval));
    return list;
  }
  // A None or empty interval means text_1min.
  Ref freq = !bar_interval.is_none() && PyUnicode_GET_LENGTH(bar_interval.get()) > 0 ? Ref::borrow(bar_interval)
                                                                                     : Ref::borrow(st.text_1min);
  Ref allowed = qn::getattr(self, st.str_KL_ALLOWED);
  bool native = qn::contains(allowed, freq);
  // A frequency that is neither in KL_ALLOWED nor N-minute aggregatable falls back to one minute,
  // and a native one is kept as it is.
  if (!native && !qn::truthy(qn::call(st.is_nmin_aggregatable, freq))) freq = Ref::borrow(st.text_1min);
  Ref at = now(st);
  PyObject* argv[] = {self, security, periods.get(), freq.get(), at.get()};
  // The current time is passed as the reference time of the request.
  return qn::call_method_kw(st.str_req_historical_bars, argv, 1, st.kw_recent);
}

constexpr char recent_data_doc[] =
    "get_recent_data($self, /, security, **kwargs)\n--\n\n"
    "The latest data of each kind in ``dfield`` (or in DATA_PATH): a Bar for \"kline\"; the value itself\n"
    "when one kind is asked for, else a dict by kind.";
Ref MainlandGateway_get_recent_data(State& st, PyObject* self, qn::Handle security, qn::VarKw kwargs) {
  Ref kinds;
  // Any keyword argument makes dfield mandatory. Without it the call raises AssertionError, or
  // KeyError when assertions are off. Only one kind is then asked for.
  if (kwargs.dict && PyDict_GET_SIZE(kwargs.dict) > 0) {
    PyObject* dfield = qn::dict_get(kwargs.dict, st.str_dfield);
    if (!dfield) {
      if (st.asserts) {
        Ref text = qn::str_or(kwargs.dict, "<unprintable>");
        qn::raise(PyExc_AssertionError, "`dfield` should be passed in as kwargs, but kwargs=%U", text.get());
      }
      PyErr_SetObject(PyExc_KeyError, st.str_dfield);
      qn::throw_error();
    }
    kinds = Ref::check(PyList_New(1));
    // PyList_SET_ITEM steals a reference, hence the borrowed dfield is turned into a new one
    // first.
    PyList_SET_ITEM(kinds.get(), 0, Ref::borrow(dfield).release());
  } else {
    // With no keyword arguments, every kind in DATA_PATH is copied into a list.
    kinds = Ref::check(PySequence_List(st.DATA_PATH));
  }
  Ref out = qn::new_dict();
  Py_ssize_t n = PyList_GET_SIZE(kinds.get());
  Ref last;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* kind = PyList_GET_ITEM(kinds.get(), i);
    // The first kind other than "kline" raises NotImplementedError, and results gathered so far
    // are dropped.
    if (!qn::equal(kind, st.str_kline)) {
      Ref t = tag(st, self);
      Ref k = qn::str_or(kind, "<unprintable>");
      qn::raise(PyExc_NotImplementedError, "%U dfield=%U is not supported", t.get(), k.get());
    }
    // Each kind triggers its own get_recent_bar, so each one refreshes the quotes.
    last = qn::call_method(self, st.str_get_recent_bar, security);
    qn::setitem(out.get(), kind, last.get());
  }
  // One kind returns the bar itself. An empty DATA_PATH returns an empty dict, and several kinds
  // return the dict keyed by kind.
  if (n == 1) return last;
  return out;
}

// The one-minute fetcher handed to the N-minute path: asks the gateway
// again, through the instance (so a subclass's override is the one asked),
// for one-minute bars of the request it was made for.
constexpr char fetch_1min_doc[] = "fetch_1min(count, /)\n--\n\nOne-minute bars of the gateway's security.";
Ref fetch_1min(State& st, qn::Captures<5> request, qn::Handle count) {
  // The captures unpack in the order closure was given them.
  auto [gateway, security, cur_datetime, trading_sessions, mode] = request;
  PyObject* argv[] = {gateway, security, count, st.text_1min, cur_datetime, trading_sessions, mode};
  return qn::call_method_kw(st.str_req_historical_bars, argv, 5, st.kw_fetch);
}

constexpr char hist_doc[] =
    "req_historical_bars($self, /, security, periods, freq, cur_datetime=None, trading_sessions=None, "
    "mode='direct', **kwargs)\n--\n\n"
    "Requests historical OHLCV bars through the terminal's history call over Redis: the native\n"
    "\"1Min\" and \"1Day\" directly, aggregatable N-minute frequencies from one-minute history.\n"
    "Returns the bars oldest first.";
Ref MainlandGateway_req_historical_bars(State& st, PyObject* self, qn::Handle security, qn::Int periods, qn::Str freq,
                                        qn::Handle cur_datetime, qn::ListOrNone trading_sessions, qn::Str mode,
                                        qn::VarKw) {
  {
    // The block scope releases the fetcher before the direct path runs. maybe_req_aggregated_nmin
    // returns None when freq is not aggregated, and that None falls through to the direct request.
    Ref fetch = qn::closure<fetch_1min_doc>(st.module, fetch_1min, self, security, cur_datetime, trading_sessions,
                                            mode);
    Ref aggregated = qn::call(st.maybe_req_aggregated_nmin, freq, periods.get(), fetch);
    if (aggregated.get() != Py_None) return aggregated;
  }
  Ref allowed = qn::getattr(self, st.str_KL_ALLOWED);
  bool native = qn::contains(allowed, freq);
  // With assertions off, an unsupported freq still goes on to the terminal.
  if (!native && st.asserts) {
    Ref text = qn::str_or(allowed, "<unprintable>");
    qn::raise(PyExc_AssertionError,
              "Parameter freq=%U is Not supported. Only %U are allowed (or aggregatable N-min such as 5Min / 15Min).",
              freq.get(), text.get());
  }
  Ref cfg = cfg_of(st, self);
  // The period count is clamped against hist_max_count, which is None when it is not configured.
  Ref count = qn::call(st.clamp_periods, freq, periods.get(), get_of(st, cfg, st.str_hist_max_count));
  Ref period = qn::call(st.qmt_period_for_freq, freq);
  Ref own_code = qn::getattr(security, st.str_code);
  Ref code = qn::call(st.to_qmt_code, own_code);
  Ref end_time = qn::call(st.format_qmt_end_time, cur_datetime, freq);
  Ref start_time = qn::call(st.format_qmt_start_time, cur_datetime, count, freq);
  Ref timeout;
  {
    Ref configured = get_of(st, cfg, st.str_hist_rpc_timeout);
    // A falsy hist_rpc_timeout, including 0, counts as unset. The wait is then the larger of
    // rpc_timeout (or the module default) and kHistoryWaitSeconds: 5 gives 30.0, and 60 gives 60.
    if (qn::truthy(configured)) {
      timeout = Ref::check(PyNumber_Float(configured.get()));
    } else {
      Ref rpc_timeout = Ref::check(PyNumber_Float(get_or(st, cfg, st.str_rpc_timeout, st.default_timeout).get()));
      double t = PyFloat_AS_DOUBLE(rpc_timeout.get());
      timeout = t > kHistoryWaitSeconds ? std::move(rpc_timeout) : qn::py_float(kHistoryWaitSeconds);
    }
  }
  bool fill_data = qn::truthy(get_or(st, cfg, st.str_hist_fill_data, Py_False));
  bool subscribe = qn::truthy(get_or(st, cfg, st.str_hist_subscribe, Py_False));

  Ref rows;
  // Any Python error while building the params or during the call is re-raised as RuntimeError
  // chained to it, naming the gateway and the security's code.
  try {
    Ref codes = qn::new_list(1);
    qn::list_put(codes, 0, code.dup());
    Ref params = qn::dict_of({{st.str_codes, codes},
                              {st.str_period, period},
                              {st.str_count, count},
                              {st.str_start_time, start_time},
                              {st.str_end_time, end_time},
                              {st.str_fields, Ref::check(PySequence_List(st.hist_fields))},
                              {st.str_dividend_type, get_or(st, cfg, st.str_hist_dividend_type, st.text_follow)},
                              {st.str_fill_data, qn::boolean(fill_data)},
                              {st.str_subscribe, qn::boolean(subscribe)}});
    Ref rpc = qn::getattr(self, st.str__rpc);
    PyObject* argv[] = {rpc.get(), st.str_get_market_data_ex, params.get(), timeout.get()};
    // A falsy reply becomes an empty dict, which finds no records below.
    rows = empty_dict_if_false(qn::call_method_kw(st.str_call, argv, 3, st.kw_timeout));
  } catch (const qn::PyError&) {
    Ref exc = qn::take_exception();
    Ref t = tag(st, self);
    Ref e = qn::str_or(exc, "<unprintable>");
    Ref msg = Ref::check(PyUnicode_FromFormat("%U get_market_data_ex failed for %S: %U", t.get(), own_code.get(),
                                              e.get()));
    qn::raise_from(PyExc_RuntimeError, msg, std::move(exc));
  }

  // Records are looked up under the terminal code, then the security's own code, then the code
  // converted back.
  Ref records = get_of(st, rows, code);
  if (!qn::truthy(records)) records = get_of(st, rows, own_code);
  if (!qn::truthy(records)) records = get_of(st, rows, qn::call(st.from_qmt_code, code));
  // As a last resort, the first list value whose key, through str() and to_qmt_code, matches the
  // terminal code is used. A non-dict reply leaves the empty list.
  if (!qn::truthy(records)) {
    records = qn::new_list(0);
    if (PyDict_Check(rows.get())) {
      // PyMapping_Items returns a list of pairs, so the scan walks a snapshot of the reply.
      Ref items = Ref::check(PyMapping_Items(rows.get()));
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        if (!PyList_Check(value)) continue;
        Ref key = Ref::check(PyObject_Str(PyTuple_GET_ITEM(pair, 0)));
        if (qn::equal(qn::call(st.to_qmt_code, key), code)) {
          records = Ref::borrow(value);
          break;
        }
      }
    }
  }
  Ref bars = qn::call(st.records_to_bars, records, security, Py_True);
  Py_ssize_t n = PyObject_Length(bars.get());
  if (n < 0) qn::throw_error();
  // No bars at all is an error, and the hint names the terminal's data menu.
  if (n == 0) {
    Ref t = tag(st, self);
    // The terminal's menu path is not ASCII, which a format string must be.
    Ref menu = qn::new_str("(数据管理 → 补充数据).");
    qn::raise(PyExc_ValueError,
              "%U No historical bars for %S (freq=%U, periods=%S). Ensure Big QMT has local history for this "
              "symbol/period %U",
              t.get(), own_code.get(), freq.get(), periods.get(), menu.get());
  }
  Ref n_obj = qn::py_int(n);
  // Bars beyond count keep only the newest, since bars are oldest first. For example n=120 and
  // count=100 slices 20..120, leaving n=100.
  if (qn::compare(n_obj, count, Py_GT)) {
    Py_ssize_t keep = PyNumber_AsSsize_t(count.get(), PyExc_OverflowError);
    if (keep == -1 && PyErr_Occurred()) qn::throw_error();
    bars = Ref::check(PySequence_GetSlice(bars.get(), n - keep, n));
    n = keep;
    n_obj = qn::py_int(n);
  }
  // Fewer bars than periods only prints a notice, and the short list is still returned.
  if (qn::compare(n_obj, periods.get(), Py_LT)) {
    Ref t = tag(st, self);
    qn::print_line(Ref::check(
        PyUnicode_FromFormat("%U Only %zd/%S bars for %S freq=%U. Download more local history in QMT.", t.get(), n,
                             periods.get(), own_code.get(), freq.get())));
  }
  // The newest bar is stored under the security, which is where get_recent_bar looks for it.
  Ref last = Ref::check(PySequence_GetItem(bars.get(), n - 1));
  Ref recent = qn::getattr(self, st.str__recent_bars);
  qn::setitem(recent.get(), security, last.get());
  return bars;
}

}  // namespace

// Registers the four history methods in declaration order.
void add_history_methods(qn::ClassBuilder& cls) {
  cls.method(QN_METHOD("get_recent_bar", MainlandGateway_get_recent_bar, recent_bar_doc))
      .method(QN_METHOD("get_recent_bars", MainlandGateway_get_recent_bars, recent_bars_doc))
      .method(QN_METHOD("get_recent_data", MainlandGateway_get_recent_data, recent_data_doc))
      .method(QN_METHOD("req_historical_bars", MainlandGateway_req_historical_bars, hist_doc));
}

}  // namespace mainland
