// Timed bars: the subscription, the window of closed bars kept per
// security, its roll as bars close, and its read-out with missing values
// filled from the neighbouring bars.
#include "futures_api.hpp"

namespace fapi {

namespace {

// Builds a framework Bar from one COM bar item. All seven values are passed as keywords named by
// kw_bar, with the timestamp turned into a naive datetime at one-second resolution.
Ref make_bar(State& st, Handle item, Handle security) {
  Ref when = naive_datetime(st, qn::getattr(item, st.str_Timestamp));
  Ref o = qn::getattr(item, st.str_Open), h = qn::getattr(item, st.str_High), l = qn::getattr(item, st.str_Low);
  Ref c = qn::getattr(item, st.str_Close), v = qn::getattr(item, st.str_ActualVolume);
  PyObject* argv[] = {when.get(), security.get(), o.get(), h.get(), l.get(), c.get(), v.get()};
  return qn::call_kw(st.Bar, argv, 0, st.kw_bar);
}

// Maps the collection's request symbol through the gateway. The result is the key of
// subscribe_bars_data in every bar handler.
Ref bar_security(State& st, Handle self, Handle bars) {
  Ref gw = gateway(st, self);
  Ref symbol = request_symbol(st, bars);
  return qn::call_method(gw, st.str_get_quillon_security_from_cqg_symbol, symbol);
}

/// False under python -O, which drops the framework's assert statements.
bool debug_enabled() {
  // Reads __debug__ from the current builtins on each call. When there are no builtins or no such
  // entry, it counts as enabled.
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed
  PyObject* flag = builtins ? PyDict_GetItemString(builtins, "__debug__") : nullptr;
  return !flag || flag == Py_True;
}

}  // namespace

Ref FuturesAPI_get_timedbars_from_cqg_symbol(State& st, PyObject* self, qn::Str cqg_symbol) {
  // Searches the root's timed-bar collections by request symbol with find_by_symbol's preference
  // for exact matches. Returns None when nothing matches.
  return find_by_symbol(st, qn::getattr(root(st, self), st.str_AllTimedBars), cqg_symbol,
                        [&](Handle t) { return request_symbol(st, t); });
}

Ref FuturesAPI_subscribe_bar(State& st, PyObject* self, qn::Str cqg_symbol, qn::Int lookback_period, qn::Str freq) {
  // Only text_1day and text_1min are accepted. Any other freq raises ValueError before a request
  // is created.
  bool daily = qn::equal(freq, st.text_1day);
  if (!daily && !qn::equal(freq, st.text_1min))
    value_error(fmt("Parameter freq=%U is Not supported. Only %S are allowed.", freq.get(),
                    to_str(st.freq_allowed).get()));
  trace(st, fmt("Create %U timed bars request for %U", freq.get(), cqg_symbol.get()));
  Ref cel = root(st, self);
  Ref request = dispatch(st, qn::call_method(cel, st.str_CreateTimedBarsRequest));
  qn::setattr(request, st.str_Symbol, cqg_symbol);
  qn::setattr(request, st.str_RangeStart, qn::py_int(kNewestBar));
  Ref back = Ref::check(PyNumber_Negative(lookback_period));
  Ref forming = qn::py_int(kFormingBars);
  // RangeEnd lies one forming bar beyond the lookback: a lookback of 20 gives -20 - 1 = -21.
  qn::setattr(request, st.str_RangeEnd, Ref::check(PyNumber_Subtract(back.get(), forming.get())));
  if (daily) qn::setattr(request, st.str_HistoricalPeriod, constant(st, st.str_hpDaily));
  else qn::setattr(request, st.str_IntradayPeriod, constant(st, st.str_pfds1Min));
  qn::setattr(request, st.str_DailyBarClose, constant(st, st.str_dbcLastQuoteOrSettlement));
  qn::setattr(request, st.str_UpdatesEnabled, Py_True);
  qn::call_method(request, st.str_IncludeOutput, constant(st, st.str_tbrContractVolume), Py_True);
  qn::call_method(request, st.str_IncludeOutput, constant(st, st.str_tbrCommodityVolume), Py_True);
  qn::setattr(request, st.str_SessionsFilter, st.text_all);
  // Cleared before RequestTimedBars, so that the wait sees only the set made by this request's
  // resolve. Clearing it after the request could lose a resolve that arrives quickly.
  event_call(st, self, st.str_eventBarDone, st.str_clear);
  qn::call_method(cel, st.str_RequestTimedBars, request);
  trace(st, fmt("Waiting for eventBarDone in subscribe_bar(%U)...", cqg_symbol.get()));
  bool ok = wait_event(st, self, st.str_eventBarDone);
  // A timeout is not raised here: after_resolve_wait reports it, and the method returns None
  // either way.
  after_resolve_wait(st, ok, cqg_symbol, "Timed bars", "eventBarDone is done.");
  return qn::none();
}

Ref FuturesAPI_unsubscribe_bar(State& st, PyObject* self, qn::Str cqg_symbol) {
  Ref bars = qn::call_method(self, st.str_get_timedbars_from_cqg_symbol, cqg_symbol);
  // Unknown symbols are a no-op. For a known one, the stored window is popped with a default of
  // None, so a missing entry does not raise.
  if (bars.get() == Py_None) return qn::none();
  qn::call_method(root(st, self), st.str_RemoveTimedBars, bars);
  Ref security = qn::call_method(gateway(st, self), st.str_get_quillon_security_from_cqg_symbol, cqg_symbol);
  event_call(st, self, st.str_eventBarDone, st.str_clear);
  qn::call_method(qn::getattr(self, st.str_subscribe_bars_data), st.str_pop, security, Py_None);
  trace(st, fmt("Successfully unsubscribe timedbar for %U", cqg_symbol.get()));
  return qn::none();
}

// Every path sets eventBarDone if it is unset, which ends subscribe_bar's wait. An error, an empty
// collection or an already non-empty window leaves the stored data untouched.
Ref FuturesAPI_OnTimedBarsResolved(State& st, PyObject* self, qn::Handle cqgTimedBars, qn::Handle cqgError) {
  if (cqgError.get() != Py_None) {
    Ref symbol_text = request_symbol_text(st, cqgTimedBars);
    Ref reason = error_text(st, cqgError);
    trace(st, fmt("Timed bars for %S could not be resolved: %S", symbol_text.get(), reason.get()));
    set_if_not_set(st, self, st.str_eventBarDone);
    return qn::none();
  }
  Ref bars = dispatch(st, cqgTimedBars);
  Py_ssize_t count = index_of(qn::getattr(bars, st.str_Count));
  if (count == 0) {
    set_if_not_set(st, self, st.str_eventBarDone);
    return qn::none();
  }
  Ref security = bar_security(st, self, bars);
  Ref data = qn::getattr(self, st.str_subscribe_bars_data);
  Ref stored = qn::call_method(data, st.str_get, security);
  // A non-empty window already present is kept as is. A None or empty entry is rebuilt.
  if (stored.get() != Py_None && qn::truthy(stored)) {
    set_if_not_set(st, self, st.str_eventBarDone);
    return qn::none();
  }
  // The list is put into the dict before it is filled. With a count of 22, items 0 to 20 are
  // stored, which is 21 bars.
  Ref window = qn::new_list(0);
  qn::setitem(data, security, window);
  // Oldest first; the forming bars at the end are not stored.
  for (Py_ssize_t i = 0; i + kFormingBars < count; ++i)
    qn::list_append(window, make_bar(st, qn::call_method(bars, st.str_Item, qn::py_int(i)), security));
  set_if_not_set(st, self, st.str_eventBarDone);
  return qn::none();
}

Ref FuturesAPI_OnTimedBarsAdded(State& st, PyObject* self, qn::Handle cqgTimedBars) {
  Ref bars = dispatch(st, cqgTimedBars);
  Py_ssize_t count = index_of(qn::getattr(bars, st.str_Count));
  // The newest bar that has closed: the one before the forming ones.
  Py_ssize_t closed = count - kFormingBars - 1;
  if (closed < 0) return qn::none();
  Ref security = bar_security(st, self, bars);
  Ref data = qn::getattr(self, st.str_subscribe_bars_data);
  // Only under debug does a None entry raise AssertionError, matching a Python assert.
  if (debug_enabled() && qn::getitem(data, security).get() == Py_None)
    qn::raise(PyExc_AssertionError, "We should have initiated data in OnTimedBarsResolved first!");
  Ref bar = make_bar(st, qn::call_method(bars, st.str_Item, qn::py_int(closed)), security);
  Ref window = qn::getitem(data, security);
  // Compares with the newest stored bar; an empty window makes this raise IndexError.
  Ref last = Ref::check(PySequence_GetItem(window.get(), -1));
  Ref bar_time = qn::getattr(bar, st.str_datetime);
  // Only a strictly later bar rolls the window. The oldest bar is dropped and the new one
  // appended, so the length stays the same. A bar with the same timestamp, reported again, changes
  // nothing.
  if (qn::compare(bar_time, qn::getattr(last, st.str_datetime), Py_GT)) {
    qn::print_line(fmt("[2] OnTimedBarsAdded: %S", to_str(bar).get()));
    qn::call_method(window, st.str_pop, qn::py_int(0));
    qn::call_method(window, st.str_append, bar);
  }
  return qn::none();
}

// Accepts a bar event and its two arguments and does nothing with them.
Ref FuturesAPI_ignore_bar_event(State&, PyObject*, qn::Handle, qn::Handle) { return qn::none(); }

// Fills the stored window in place and returns that same list, so the filled values persist
// between calls. Missing or empty data gives None.
Ref FuturesAPI_get_subscribe_bars_data(State& st, PyObject* self, qn::Handle security) {
  Ref bars = qn::call_method(qn::getattr(self, st.str_subscribe_bars_data), st.str_get, security);
  if (bars.get() == Py_None || !qn::truthy(bars)) return qn::none();
  PyObject* const fields[] = {st.str_open, st.str_high, st.str_low, st.str_close, st.str_volume};
  Py_ssize_t n = PyObject_Length(bars.get());
  if (n < 0) qn::throw_error();
  // fill(i, from) copies into the missing fields of bar i those of bar
  // `from`: the previous bar going forward, the next one going backward.
  auto fill = [&](Py_ssize_t i, Py_ssize_t from) {
    Ref bar = Ref::check(PySequence_GetItem(bars.get(), i));
    Ref other = Ref::check(PySequence_GetItem(bars.get(), from));
    for (PyObject* field : fields) {
      Ref value = qn::getattr(bar, field);
      Ref neighbour = qn::getattr(other, field);
      if (qn::compare(value, st.int_invalid_value, Py_EQ) && qn::compare(neighbour, st.int_invalid_value, Py_NE))
        value = std::move(neighbour);
      qn::setattr(bar, field, value);
    }
    if (PySequence_SetItem(bars.get(), i, bar.get()) < 0) qn::throw_error();
  };
  // The forward pass copies each invalid field from the previous bar, and the backward pass copies
  // from the next. Closes of INV, 5, INV, INV become INV, 5, 5, 5 and then 5, 5, 5, 5. A field
  // that is invalid in every bar stays invalid.
  for (Py_ssize_t i = 1; i < n; ++i) fill(i, i - 1);
  for (Py_ssize_t i = n - 2; i >= 0; --i) fill(i, i + 1);
  Ref latest = Ref::check(PySequence_GetItem(bars.get(), -1));
  // After filling, every one of the five fields of the newest bar must be valid, or ValueError is
  // raised.
  for (PyObject* field : fields)
    if (qn::compare(qn::getattr(latest, field), st.int_invalid_value, Py_EQ))
      value_error(fmt("The latest bar is INVALID: %S.", to_str(latest).get()));
  return bars;
}

// Traces nine fields of a COM bar together with the given index. The instance itself is not used.
Ref FuturesAPI_dumpBar(State& st, PyObject*, qn::Handle bar, qn::Handle index) {
  PyObject* const names[] = {st.str_Timestamp, st.str_Open, st.str_High, st.str_Low, st.str_Close,
                             st.str_ActualVolumeFractional, st.str_CommodityVolumeFractional,
                             st.str_ContractVolumeFractional, st.str_TickVolume};
  constexpr int n = sizeof names / sizeof names[0];
  Ref v[n];
  for (int i = 0; i < n; ++i) v[i] = qn::getattr(bar, names[i]);
  trace(st, fmt("Bar index: %S Timestamp %S Open %S High %S Low %S Close %S ActualVolumeFractional %S "
                "CommodityVolumeFractional %S ContractVolumeFractional %S TickVolume %S",
                to_str(index).get(), v[0].get(), v[1].get(), v[2].get(), v[3].get(), v[4].get(), v[5].get(),
                v[6].get(), v[7].get(), v[8].get()));
  return qn::none();
}

}  // namespace fapi
