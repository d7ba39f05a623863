// Market data: instruments and their quotes, the tick subscription that
// feeds the best bid and ask of the order book, and the label tables of
// quote and tick types.
#include "futures_api.hpp"

namespace fapi {

namespace {

/// A label table: each constant, read now, to its label.
Ref label_table(State& st, PyObject* const* names, Handle labels, Py_ssize_t n) {
  // The i-th name is paired with the i-th item of `labels`, so both must follow the same order and
  // the tuple must hold at least `n` items. Constants are looked up afresh on each call. If two
  // names share a constant, the later label wins.
  Ref table = qn::new_dict();
  for (Py_ssize_t i = 0; i < n; ++i) qn::dict_set(table, constant(st, names[i]), PyTuple_GET_ITEM(labels.get(), i));
  return table;
}

// Expands each entry of a type list into its interned name in `st`, so the arrays below follow the
// list's order.
#define FA_NAME_FIELD(A, name, label) st.str_##name,

Ref quote_table(State& st) {
  // Same order as `st.quote_labels` and the `field_of_label` entries in OnInstrumentChanged.
  PyObject* const names[] = {FA_QUOTE_TYPES(FA_NAME_FIELD, _)};
  return label_table(st, names, st.quote_labels, n_quote_types);
}

Ref tick_table(State& st) {
  PyObject* const names[] = {FA_TICK_TYPES(FA_NAME_FIELD, _)};
  return label_table(st, names, st.tick_labels, n_tick_types);
}

/// The entry of `value` in a label table; KeyError(value) when missing.
/// The handlers build the table once per event rather than once per quote.
Ref label_in(Handle table, Handle value) { return qn::getitem(table, value); }

/// The record stored for `security` in a gateway mapping, or a new one.
Ref stored_record(State& st, Handle store, Handle security, PyObject* record_type) {
  // Only a None entry yields a fresh record, and that record is not stored here; each caller
  // stores it after updating it.
  Ref rec = qn::getitem(store, security);
  if (rec.get() != Py_None) return rec;
  Ref exchange = qn::getattr(security, st.str_exchange);
  Ref when = now(st);
  // No positional arguments: security, exchange and time all go by the keyword names in
  // `kw_new_record`, in that order.
  PyObject* argv[] = {security.get(), exchange.get(), when.get()};
  return qn::call_kw(record_type, argv, 0, st.kw_new_record);
}

// A Python `!=` against int 0, so an int 0 and a float 0.0 both count as zero.
bool nonzero(Handle v) {
  Ref zero = Ref::check(PyLong_FromLong(0));
  return qn::compare(v, zero, Py_NE);
}

}  // namespace

// Rebuilds the table on every call; an unlisted type raises KeyError.
Ref QuoteType2String(State& st, qn::Handle quoteType) { return label_in(quote_table(st), quoteType); }

Ref TickType2String(State& st, qn::Handle tickType) { return label_in(tick_table(st), tickType); }

// ---- instruments and quotes -------------------------------------------------------------

Ref FuturesAPI_get_instrument_from_cqg_symbol(State& st, PyObject* self, qn::Str cqg_symbol) {
  // Instruments are matched on their FullName.
  return find_by_symbol(st, qn::getattr(root(st, self), st.str_Instruments), cqg_symbol,
                        [&](Handle inst) { return qn::getattr(inst, st.str_FullName); });
}

Ref FuturesAPI_subscribe_quote(State& st, PyObject* self, qn::Str cqg_symbol) {
  // Cleared before the request so that a set left by an earlier resolve cannot end this wait.
  // OnInstrumentResolved sets it on both success and error.
  event_call(st, self, st.str_eventQuoteDone, st.str_clear);
  qn::call_method(root(st, self), st.str_NewInstrument, cqg_symbol);
  trace(st, fmt("Waiting for eventQuoteDone in subscribe_quote(%U)...", cqg_symbol.get()));
  bool ok = wait_event(st, self, st.str_eventQuoteDone);
  // A time-out or failed resolve is only traced; the call still returns None.
  after_resolve_wait(st, ok, cqg_symbol, "Instrument", "eventQuoteDone is done.");
  return qn::none();
}

Ref FuturesAPI_unsubscribe_quote(State& st, PyObject* self, qn::Str cqg_symbol) {
  Ref inst = qn::call_method(self, st.str_get_instrument_from_cqg_symbol, cqg_symbol);
  // An unknown symbol is a no-op.
  if (inst.get() == Py_None) return qn::none();
  qn::call_method(root(st, self), st.str_RemoveInstrument, inst);
  event_call(st, self, st.str_eventQuoteDone, st.str_clear);
  trace(st, fmt("Successfully unsubscribe quote for %U", cqg_symbol.get()));
  return qn::none();
}

Ref FuturesAPI_OnInstrumentResolved(State& st, PyObject* self, qn::Handle symbol, qn::Handle cqgInstrument,
                                    qn::Handle cqgError) {
  if (cqgError.get() != Py_None) {
    Ref symbol_text = qn::str_or(symbol, "?");
    Ref reason = error_text(st, cqgError);
    trace(st, fmt("Instrument %S could not be resolved: %S", symbol_text.get(), reason.get()));
    // Set even on failure, so subscribe_quote stops waiting at once instead of running into its
    // time-out.
    set_if_not_set(st, self, st.str_eventQuoteDone);
    return qn::none();
  }
  Ref inst = dispatch(st, cqgInstrument);
  qn::setattr(inst, st.str_DataSubscriptionLevel, constant(st, st.str_dsQuotesAndBBA));
  set_if_not_set(st, self, st.str_eventQuoteDone);
  return qn::none();
}

Ref FuturesAPI_OnInstrumentChanged(State& st, PyObject* self, qn::Handle cqgInstrument, qn::Handle cqgQuotes,
                                   qn::Handle) {
  Ref inst = dispatch(st, cqgInstrument);
  Ref quotes = dispatch(st, cqgQuotes);
  Ref gw = gateway(st, self);
  // For each quote type, in label-table order, the Quote field its price
  // sets, as a position in kw_quote_fields (0 last, 1 bid, 2 ask, 3 open,
  // 4 high, 5 low, 6 previous close); -1 for types that set none.
  static constexpr int field_of_label[] = {/*qtAsk*/ 2, /*qtBid*/ 1, -1, -1, /*qtDayHigh*/ 4, /*qtDayLow*/ 5,
                                           /*qtDayOpen*/ 3, -1, -1, -1, -1, -1, -1, -1, -1, /*qtTrade*/ 0,
                                           /*qtYesterdaySettlement*/ 6};
  // Checks only the count against the quote types, not their order.
  static_assert(static_cast<Py_ssize_t>(sizeof(field_of_label) / sizeof(int)) == n_quote_types);
  Ref table;
  // The label table is built lazily, at most once per event. An event whose quotes are all invalid
  // or unmapped never builds it.
  for (Ref quote : qn::iterate(quotes)) {
    if (!qn::truthy(qn::getattr(quote, st.str_IsValid))) continue;
    // The last part of the FullName is the key the gateway maps to a security.
    Ref symbol = last_part(st, qn::getattr(inst, st.str_FullName));
    Ref security = qn::call_method(gw, st.str_get_quillon_security_from_cqg_symbol, symbol);
    if (security.get() == Py_None) continue;
    Ref store = qn::getattr(gw, st.str_cqg_quotes);
    Ref record = stored_record(st, store, security, st.Quote);
    if (!table) table = quote_table(st);
    Ref label = label_in(table, qn::getattr(quote, st.str_Type));
    // Finds the label's position in the type list. For example, a bid quote matches position 1,
    // and `field_of_label[1]` is 1, so the bid field is updated. A type marked -1 leaves the
    // record unchanged, but the record is still stored and may still be forwarded.
    for (Py_ssize_t i = 0; i < n_quote_types; ++i) {
      if (field_of_label[i] < 0 || !qn::equal(label, PyTuple_GET_ITEM(st.quote_labels, i))) continue;
      Ref price = qn::getattr(quote, st.str_price);
      Ref when = now(st);
      PyObject* argv[] = {record.get(), price.get(), when.get()};
      // The record is passed positionally. The `kw_quote_fields` entry supplies the two keyword
      // names that price and time bind to.
      record = qn::call_kw(st.replace, argv, 1, PyTuple_GET_ITEM(st.kw_quote_fields, field_of_label[i]));
      break;
    }
    qn::setitem(store, security, record);
    // Forwarded once there is a last price or both a bid and an ask. A lone first bid is stored
    // but not forwarded until an ask arrives.
    if (nonzero(qn::getattr(record, st.str_last_price)) ||
        (nonzero(qn::getattr(record, st.str_bid_price)) && nonzero(qn::getattr(record, st.str_ask_price))))
      qn::call_method(gw, st.str_process_quote, record);
  }
  return qn::none();
}

// ---- order books (ticks) ----------------------------------------------------------------

Ref FuturesAPI_get_ticks_from_cqg_symbol(State& st, PyObject* self, qn::Str cqg_symbol) {
  // Tick collections are matched on the symbol of their request.
  return find_by_symbol(st, qn::getattr(root(st, self), st.str_AllTicks), cqg_symbol,
                        [&](Handle t) { return request_symbol(st, t); });
}

Ref FuturesAPI_subscribe_orderbook(State& st, PyObject* self, qn::Str cqg_symbol) {
  Ref cel = root(st, self);
  Ref request = dispatch(st, qn::call_method(cel, st.str_CreateTicksRequest));
  qn::setattr(request, st.str_Symbol, cqg_symbol);
  qn::setattr(request, st.str_Type, constant(st, st.str_trtCurrentNotify));
  qn::setattr(request, st.str_TickFilter, constant(st, st.str_tfAll));
  qn::setattr(request, st.str_SessionsFilter, qn::py_int(kTickSessionsAll));
  qn::setattr(request, st.str_Limit, qn::py_int(kTickLimit));
  trace(st, fmt("Limit: %S", qn::getattr(request, st.str_Limit).get()));
  // Cleared before RequestTicks for the same reason as in subscribe_quote. OnTicksResolved sets it
  // on both outcomes.
  event_call(st, self, st.str_eventOrderbookDone, st.str_clear);
  qn::call_method(cel, st.str_RequestTicks, request);
  trace(st, fmt("Waiting for eventOrderbookDone in subscribe_orderbook(%U)...", cqg_symbol.get()));
  bool ok = wait_event(st, self, st.str_eventOrderbookDone);
  after_resolve_wait(st, ok, cqg_symbol, "Ticks", "eventOrderbookDone is done.");
  return qn::none();
}

Ref FuturesAPI_unsubscribe_orderbook(State& st, PyObject* self, qn::Str cqg_symbol) {
  // An unknown symbol is a no-op.
  Ref ticks = qn::call_method(self, st.str_get_ticks_from_cqg_symbol, cqg_symbol);
  if (ticks.get() == Py_None) return qn::none();
  qn::call_method(root(st, self), st.str_RemoveTicks, ticks);
  event_call(st, self, st.str_eventOrderbookDone, st.str_clear);
  trace(st, fmt("Successfully unsubscribe orderbook for %U", cqg_symbol.get()));
  return qn::none();
}

Ref FuturesAPI_OnTicksResolved(State& st, PyObject* self, qn::Handle cqgTicks, qn::Handle cqgError) {
  if (cqgError.get() != Py_None) {
    Ref symbol_text = request_symbol_text(st, cqgTicks);
    Ref reason = error_text(st, cqgError);
    trace(st, fmt("Ticks for %S could not be resolved: %S", symbol_text.get(), reason.get()));
  }
  // Set even on error, so subscribe_orderbook stops waiting.
  set_if_not_set(st, self, st.str_eventOrderbookDone);
  return qn::none();
}

Ref FuturesAPI_OnTicksAdded(State& st, PyObject* self, qn::Handle cqgTicks, qn::Handle addedTicksCount) {
  Ref ticks = dispatch(st, cqgTicks);
  Ref count = qn::getattr(ticks, st.str_Count);
  // The added ticks are the last ones in the collection. For example, Count 10 with 3 added visits
  // items 7, 8 and 9; with none added the loop is empty.
  Py_ssize_t start = index_of(Ref::check(PyNumber_Subtract(count.get(), addedTicksCount)));
  Py_ssize_t end = index_of(count);
  Ref gw = gateway(st, self);
  Ref table;
  for (Py_ssize_t i = start; i < end; ++i) {
    Ref tick = qn::call_method(ticks, st.str_Item, qn::py_int(i));
    // The same for every tick of the collection.
    Ref symbol = request_symbol(st, ticks);
    Ref security = qn::call_method(gw, st.str_get_quillon_security_from_cqg_symbol, symbol);
    if (security.get() == Py_None) continue;
    Ref store = qn::getattr(gw, st.str_cqg_orderbooks);
    Ref book = stored_record(st, store, security, st.OrderBook);
    if (!table) table = tick_table(st);
    Ref label = label_in(table, qn::getattr(tick, st.str_PriceType));
    // Only the ask and bid ticks, the tick table's first two, feed the book.
    PyObject* kw = nullptr;
    // Position 0 of the tick labels is ask and position 1 is bid. Any other tick leaves the book
    // unchanged but still stores it.
    if (qn::equal(label, PyTuple_GET_ITEM(st.tick_labels, 0))) kw = st.kw_book_ask;
    else if (qn::equal(label, PyTuple_GET_ITEM(st.tick_labels, 1))) kw = st.kw_book_bid;
    if (kw) {
      Ref volume = qn::getattr(tick, st.str_Volume);
      Ref price = qn::getattr(tick, st.str_Price);
      Ref when = now(st);
      // The book is passed positionally; volume, price and time bind to the three keyword names in
      // `kw`.
      PyObject* argv[] = {book.get(), volume.get(), price.get(), when.get()};
      book = qn::call_kw(st.replace, argv, 1, kw);
    }
    qn::setitem(store, security, book);
    // Forwarded only when both top levels have a nonzero price and a nonzero volume.
    if (nonzero(qn::getattr(book, st.str_bid_price_1)) && nonzero(qn::getattr(book, st.str_ask_price_1)) &&
        nonzero(qn::getattr(book, st.str_bid_volume_1)) && nonzero(qn::getattr(book, st.str_ask_volume_1)))
      qn::call_method(gw, st.str_process_orderbook, book);
  }
  return qn::none();
}

// Removed ticks do not change the stored books.
Ref FuturesAPI_OnTicksRemoved(State&, PyObject*, qn::Handle, qn::Handle) { return qn::none(); }

}  // namespace fapi
