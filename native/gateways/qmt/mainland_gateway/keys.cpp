// quillon.gateways.qmt.mainland_gateway: the key tables the terminal's rows
// are read by (a row names a field differently by terminal version and by
// call), and the readers that take the first usable value of a table.
#include "gateway.hpp"

#include <cmath>
#include <cstdio>

namespace mainland {

namespace {

// Exact str values are used as they are, and anything else goes through str() first. ASCII text is
// stripped by qn::strip_ascii, and any other text by calling its own strip method.
Ref stripped_text(State& st, PyObject* v) {
  Ref s = PyUnicode_CheckExact(v) ? Ref::borrow(v) : Ref::check(PyObject_Str(v));
  if (PyUnicode_IS_ASCII(s.get())) return qn::strip_ascii(s);
  return qn::call_method(s, st.str_strip);
}

}  // namespace

// Keys are tried in table order. A key whose text strips to empty is skipped like an absent one,
// so a blank first spelling lets a later spelling supply the value. When no key qualifies, a null
// Ref comes back and the caller picks the default.
Ref first_str(State& st, PyObject* row, const Keys& keys) {
  for (PyObject* key : keys) {
    PyObject* v = present(row, key);
    if (!v) continue;
    Ref s = stripped_text(st, v);
    if (PyUnicode_GET_LENGTH(s.get()) > 0) return s;
  }
  return Ref();
}

// A value float_of rejects, or a NaN, is skipped so a later key can supply one. PyLong_FromDouble
// truncates toward zero, so 3.9 gives 3 and -2.7 gives -2. An infinite value raises OverflowError
// instead of being skipped.
Ref first_int(PyObject* row, const Keys& keys) {
  for (PyObject* key : keys) {
    PyObject* v = present(row, key);
    if (!v) continue;
    auto d = float_of(v);
    if (!d || std::isnan(*d)) continue;
    return Ref::check(PyLong_FromDouble(*d));
  }
  return Ref();
}

// ---- the readers as module functions -----------------------------------------

namespace {

/// The keys argument as field names: an exact list (its items are used as
/// they are; the list is copied so a key's __eq__ cannot pull it away).
Keys keys_of(PyObject* list, std::vector<Ref>& hold) {
  Keys k;
  Py_ssize_t n = PyList_GET_SIZE(list);
  // The loop checks both the first size and the list's current size, so the index can never pass
  // the list's present end.
  for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); ++i) {
    // hold keeps a reference to each key, while k stores only raw pointers into it. The Keys
    // result is therefore usable only while the caller's hold vector lives, which is why each
    // wrapper declares hold first.
    hold.push_back(Ref::borrow(PyList_GET_ITEM(list, i)));
    k.push_back(hold.back().get());
  }
  return k;
}

constexpr char first_number_doc[] =
    "_first_number($module, /, row, keys, default=0.0)\n--\n\n"
    "The first of ``keys`` present in ``row`` whose value float() takes, as a float; else ``default``.";
Ref mg_first_number(State&, qn::Dict row, qn::List keys, double dflt) {
  std::vector<Ref> hold;
  return qn::py_float(first_number(row, keys_of(keys, hold), dflt));
}

constexpr char level_number_doc[] =
    "_level_number($module, /, row, list_keys, index, default=0.0)\n--\n\n"
    "Read level-N from list fields like bidPrice/askVol (Big QMT tick shape).";
Ref mg_level_number(State&, qn::Dict row, qn::List list_keys, long long index, double dflt) {
  std::vector<Ref> hold;
  return qn::py_float(level_number(row, keys_of(list_keys, hold), index, dflt));
}

constexpr char first_str_doc[] =
    "_first_str($module, /, row, keys, default='')\n--\n\n"
    "The first of ``keys`` in ``row`` whose text, stripped, is not empty; else ``default``.";
Ref mg_first_str(State& st, qn::Dict row, qn::List keys, qn::Str dflt) {
  std::vector<Ref> hold;
  Ref s = first_str(st, row, keys_of(keys, hold));
  // When no key qualifies, the caller's default is returned as given, even if it is an empty
  // string.
  return s ? std::move(s) : Ref::borrow(dflt);
}

constexpr char first_int_doc[] =
    "_first_int($module, /, row, keys, default=0)\n--\n\n"
    "The first of ``keys`` in ``row`` whose value float() takes, truncated to an int; else ``default``.";
Ref mg_first_int(State&, qn::Dict row, qn::List keys, qn::Handle dflt) {
  // The default is checked before any lookup, so a non-int default raises even when a key would
  // have matched.
  if (!PyLong_Check(dflt.get())) qn::raise_arg_type("default", "int", dflt);
  std::vector<Ref> hold;
  Ref i = first_int(row, keys_of(keys, hold));
  return i ? std::move(i) : Ref::borrow(dflt);
}

}  // namespace

PyMethodDef reader_functions[] = {QN_FUNCTION("_first_number", mg_first_number, first_number_doc),
                                  QN_FUNCTION("_level_number", mg_level_number, level_number_doc),
                                  QN_FUNCTION("_first_str", mg_first_str, first_str_doc),
                                  QN_FUNCTION("_first_int", mg_first_int, first_int_doc), QN_END_METHODS};

// ---- the key tables -------------------------------------------------------------

void init_keys(State& st) {
  // Order decides which spelling wins. lastClose is last here, so the previous close stands in as
  // the last price only when no actual price key holds a number.
  st.last = st.keys({"lastPrice", "last_price", "price", "m_dLastPrice", "lastClose"});
  st.bid = st.keys({"bid_price", "bidPrice1", "m_dBidPrice1", "bid1"});
  st.bid_list = st.keys({"bidPrice", "bidPrices"});
  st.ask = st.keys({"ask_price", "askPrice1", "m_dAskPrice1", "ask1"});
  st.ask_list = st.keys({"askPrice", "askPrices"});
  st.open = st.keys({"open", "open_price", "m_dOpen"});
  st.high = st.keys({"high", "high_price", "m_dHigh"});
  st.low = st.keys({"low", "low_price", "m_dLow"});
  st.prev_close = st.keys({"lastClose", "prev_close_price", "m_dLastClose"});
  st.volume = st.keys({"volume", "m_nVolume", "vol"});
  st.turnover = st.keys({"amount", "turnover", "m_dAmount"});
  st.bid_vol = st.keys({"bid_volume", "bidVol1", "m_nBidVol1"});
  st.bid_vol_list = st.keys({"bidVol", "bidVols"});
  st.ask_vol = st.keys({"ask_volume", "askVol1", "m_nAskVol1"});
  st.ask_vol_list = st.keys({"askVol", "askVols"});
  // Each book level gets its own tables. For level 1 these are bid price "bidPrice1", "bid1",
  // "m_dBidPrice1" and bid volume "bidVol1", "m_nBidVol1". The book_* entries are single names,
  // not tables.
  for (int i = 0; i < kBookLevels; ++i) {
    char b[3][24];  // up to three spellings a field; "m_dAskPrice5" is the longest
    int lvl = i + 1;
    std::snprintf(b[0], sizeof b[0], "bidPrice%d", lvl);
    std::snprintf(b[1], sizeof b[1], "bid%d", lvl);
    std::snprintf(b[2], sizeof b[2], "m_dBidPrice%d", lvl);
    st.lvl_bid[i] = st.keys({b[0], b[1], b[2]});
    std::snprintf(b[0], sizeof b[0], "askPrice%d", lvl);
    std::snprintf(b[1], sizeof b[1], "ask%d", lvl);
    std::snprintf(b[2], sizeof b[2], "m_dAskPrice%d", lvl);
    st.lvl_ask[i] = st.keys({b[0], b[1], b[2]});
    std::snprintf(b[0], sizeof b[0], "bidVol%d", lvl);
    std::snprintf(b[1], sizeof b[1], "m_nBidVol%d", lvl);
    st.lvl_bid_vol[i] = st.keys({b[0], b[1]});
    std::snprintf(b[0], sizeof b[0], "askVol%d", lvl);
    std::snprintf(b[1], sizeof b[1], "m_nAskVol%d", lvl);
    st.lvl_ask_vol[i] = st.keys({b[0], b[1]});
    std::snprintf(b[0], sizeof b[0], "bid_price_%d", lvl);
    st.book_bid[i] = st.name(b[0]);
    std::snprintf(b[0], sizeof b[0], "ask_price_%d", lvl);
    st.book_ask[i] = st.name(b[0]);
    std::snprintf(b[0], sizeof b[0], "bid_volume_%d", lvl);
    st.book_bid_vol[i] = st.name(b[0]);
    std::snprintf(b[0], sizeof b[0], "ask_volume_%d", lvl);
    st.book_ask_vol[i] = st.name(b[0]);
  }
  // m_dFetchBalance appears in both the cash and available tables. Plain cash is the last fallback
  // for available, so a row carrying only cash reports the same figure for both.
  st.bal_cash = st.keys({"cash", "m_dBalance", "m_dFetchBalance"});
  st.bal_available = st.keys({"available_cash", "m_dAvailable", "m_dFetchBalance", "cash"});
  st.bal_pnl = st.keys({"m_dPositionProfit", "unrealized_pnl", "m_dFloatProfit"});
  st.pos_code = st.keys({"code", "m_strInstrumentID", "m_strStockCode", "stock_code"});
  st.pos_exchange = st.keys({"exchange", "m_strExchangeID"});
  // volume and m_nVolume are tried before can_use_volume, so the usable quantity is read only when
  // neither total spelling holds a number.
  st.pos_volume = st.keys({"volume", "m_nVolume", "can_use_volume"});
  st.pos_price = st.keys({"cost_price", "m_dOpenPrice", "m_dAvgPrice"});
}

}  // namespace mainland
