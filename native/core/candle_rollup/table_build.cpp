// Building the output frame of a table aggregation. The column-wise build
// gathers each column's first- or last-row values in one take and reduces
// the numeric columns in C++, then makes one DataFrame; it runs only where
// it can promise the frame the per-bucket steps would give (same values,
// same inferred dtypes), and build_rows takes those steps otherwise.
#include "table.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace rollup {

namespace {

// The first-row (or last-row) values of one column, as the output column the
// row-by-row build would infer from them; a NULL Ref when this build cannot
// promise that. A row of mixed columns keeps each value's own type, so the
// inferred dtype is the column's own when the one-row probe says so and the
// values cannot change it (a column of only missing values would).
Ref pass_through(Table& tb, PyObject* series, PyObject* probe_value, PyObject* probe_dtype, const Ref& positions,
                 bool to_time) {
  State& st = tb.st;
  Ref dtype = qn::getattr(series, st.str_dtype);
  const bool same = qn::equal(dtype.get(), probe_dtype);
  Ref kind_obj = qn::getattr_opt(dtype.get(), st.str_kind);
  const int numpy_dtype = PyObject_IsInstance(dtype.get(), st.np_dtype);
  if (numpy_dtype < 0) qn::throw_error();
  char kind = 0;
  if (kind_obj && PyUnicode_Check(kind_obj.get()) && PyUnicode_GET_LENGTH(kind_obj.get()) == 1)
    kind = static_cast<char>(PyUnicode_READ_CHAR(kind_obj.get(), 0));
  Ref values;
  if (numpy_dtype && kind == 'O') {
    // Objects: only runs of exact str, whose inferred dtype (object, or the
    // str dtype where pandas infers it) the probe shows when its own value
    // is a str too.
    if (probe_value && !PyUnicode_CheckExact(probe_value)) return Ref();
    Ref arr = qn::call_method(series, st.str_to_numpy);
    values = qn::getitem(arr, positions);  // fancy indexing: a contiguous copy
    {
      ArrayView v(values.get(), false);
      if (v.format() != 'O' || v.itemsize() != static_cast<Py_ssize_t>(sizeof(PyObject*))) return Ref();
      for (Py_ssize_t i = 0; i < v.size(); ++i)
        if (!PyUnicode_CheckExact(v.at<PyObject*>(i))) return Ref();
    }
    if (!numpy_dtype_is(probe_dtype, st.np_object)) {
      Ref array_fn = qn::getattr(st.pd, st.str_array);
      PyObject* argv[] = {values.get(), probe_dtype};
      values = qn::call_kw(array_fn.get(), argv, 1, st.kw_dtype);
    }
  } else {
    if (!same) return Ref();
    if (numpy_dtype && (kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c')) {
      if (to_time) return Ref();
      Ref arr = qn::call_method(series, st.str_to_numpy);
      return qn::getitem(arr, positions);
    }
    const bool datetimelike = kind == 'M' || kind == 'm';
    const int text = datetimelike ? 0 : PyObject_IsInstance(dtype.get(), st.StringDtype);
    if (text < 0) qn::throw_error();
    if (!datetimelike && !text) return Ref();
    if (to_time && kind == 'm') return Ref();
    Ref arr = qn::getattr(series, st.str_array);
    values = qn::call_method(arr.get(), st.str_take, positions.get());
    if (datetimelike) {
      // A column of only missing times is inferred otherwise.
      Ref na = qn::call_method(values.get(), st.str_isna);
      if (qn::truthy(qn::call_method(na.get(), st.str_all).get())) return Ref();
      return values;
    } else {
      // Text: a str first value rules out a column of only missing values;
      // anything else is left to the row-by-row build.
      Ref head = Ref::check(PySequence_GetItem(values.get(), 0));
      if (!PyUnicode_CheckExact(head.get())) return Ref();
    }
  }
  if (!to_time) return values;
  Ref converted = qn::call(st.to_datetime, values.get());
  return qn::getattr(converted.get(), st.str_array);
}

// What the row-by-row build infers for a column of exact str values.
Ref text_dtype(State& st) {
  Ref probe = qn::new_list(1);
  qn::list_put(probe, 0, qn::new_str("x"));
  Ref series = qn::call(qn::getattr(st.pd, st.str_Series), probe);
  return qn::getattr(series, st.str_dtype);
}

// What the row-by-row build infers for a time column of `dtype`: its rows
// hold Timestamps, which pandas 3 stores in their own unit and pandas 2 in
// nanoseconds whatever their unit.
Ref row_time_dtype(State& st, PyObject* dtype) {
  Ref zero = qn::call_method(st.np, st.str_zeros, qn::py_int(1), dtype);
  Ref stamp = qn::call(st.Timestamp, Ref::check(PySequence_GetItem(zero.get(), 0)));
  Ref probe = qn::new_list(1);
  qn::list_put(probe, 0, std::move(stamp));
  return qn::getattr(qn::call(qn::getattr(st.pd, st.str_Series), probe), st.str_dtype);
}

// The output dtypes of the row-by-row build, foreseen without building a
// row; NULL when the column dtypes leave any doubt. A row of a table that
// holds a text or time column is an object Series, so each value keeps its
// own type: float64 and int64 values infer their own dtype, exact str
// values (checked when gathered) the text dtype, and the naive time column
// what its Timestamps infer. Anything else (all-number tables, whose rows
// are upcast; other dtypes) is learnt from a one-row probe.
Ref foreseen_dtypes(Table& tb, const std::vector<Ref>& series, const std::vector<Role>& roles) {
  State& st = tb.st;
  Ref out = qn::new_list(static_cast<Py_ssize_t>(series.size()));
  Ref text;
  bool object_row = false;
  for (size_t c = 0; c < series.size(); ++c) {
    Ref dtype = qn::getattr(series[c], st.str_dtype);
    const int numpy_dtype = PyObject_IsInstance(dtype.get(), st.np_dtype);
    if (numpy_dtype < 0) qn::throw_error();
    Ref guess;
    if (numpy_dtype_is(dtype, st.np_float64) || numpy_dtype_is(dtype, st.np_int64)) {
      guess = std::move(dtype);
    } else {
      Ref kind = numpy_dtype ? qn::getattr(dtype, st.str_kind) : Ref();
      const bool naive_time = kind && PyUnicode_CompareWithASCIIString(kind.get(), "M") == 0;
      const bool objects = kind && PyUnicode_CompareWithASCIIString(kind.get(), "O") == 0;
      if (naive_time && roles[c] == Role::Time) {
        guess = row_time_dtype(st, dtype.get());
      } else {
        if (!text) text = text_dtype(st);
        if (!objects && !qn::equal(dtype, text)) return Ref();
        guess = text.dup();
      }
      object_row = true;
    }
    qn::list_put(out, static_cast<Py_ssize_t>(c), std::move(guess));
  }
  return object_row ? std::move(out) : Ref();
}

}  // namespace

Ref build_columns(Table& tb) {
  State& st = tb.st;
  Ref labels = qn::getattr(tb.df, st.str_columns);
  Ref columns = Ref::check(PySequence_List(labels.get()));
  if (!qn::truthy(qn::getattr(labels, st.str_is_unique).get())) return Ref();
  // A time column that is also a price or count column would take both
  // overrides in the per-bucket row.
  PyObject* special[] = {st.text_open, st.text_high, st.text_low, st.text_close, st.text_volume, st.text_num_trds,
                         st.text_value};
  for (PyObject* s : special)
    if (qn::equal(tb.time_col, s)) return Ref();
  if (!st.numpy_sum_known) return Ref();

  std::vector<Py_ssize_t> first_rows, last_rows;
  for (const Bucket& b : tb.emitted) {
    first_rows.push_back(tb.position(b.i0));
    last_rows.push_back(tb.position(b.i1 - 1));
  }
  Ref first_pos = intp_array(st, first_rows), last_pos = intp_array(st, last_rows);

  // Columns whose dtype rules this build out go first, the costly time
  // conversion last, so a refusal comes before most of the work.
  const Py_ssize_t ncols = PyList_GET_SIZE(columns.get());
  std::vector<Role> roles(static_cast<size_t>(ncols));
  std::vector<Ref> series(static_cast<size_t>(ncols)), values(static_cast<size_t>(ncols));
  for (Py_ssize_t c = 0; c < ncols; ++c) {
    PyObject* label = PyList_GET_ITEM(columns.get(), c);
    Role role = Role::First;
    if (qn::equal(label, tb.time_col))
      role = Role::Time;
    else if (qn::equal(label, st.text_close))
      role = Role::Last;
    else if (qn::equal(label, st.text_high))
      role = Role::Max;
    else if (qn::equal(label, st.text_low))
      role = Role::Min;
    else if (qn::equal(label, st.text_volume))
      role = Role::Sum;
    else if (qn::equal(label, st.text_num_trds) || qn::equal(label, st.text_value))
      role = Role::FilledSum;
    roles[static_cast<size_t>(c)] = role;
    series[static_cast<size_t>(c)] = qn::getitem(tb.df, label);
    if (role == Role::Max || role == Role::Min || role == Role::Sum || role == Role::FilledSum) {
      Ref dtype = qn::getattr(series[static_cast<size_t>(c)].get(), st.str_dtype);
      if (!numpy_dtype_is(dtype.get(), st.np_float64) && !numpy_dtype_is(dtype.get(), st.np_int64)) return Ref();
    }
  }
  if (std::count(roles.begin(), roles.end(), Role::Time) != 1) return Ref();

  // The dtypes the row-by-row build would infer for each column, foreseen
  // from the column dtypes when they allow it, else learnt from one row.
  Ref probe_dict;
  Ref probe_dtypes = foreseen_dtypes(tb, series, roles);
  if (!probe_dtypes) {
    Ref iloc = qn::getattr(tb.df, st.str_iloc);
    Ref probe_row = qn::getitem(iloc, Ref::check(PyLong_FromSsize_t(first_rows[0])));
    probe_dict = qn::call(reinterpret_cast<PyObject*>(&PyDict_Type), probe_row);
    Ref probe_list = qn::new_list(1);
    qn::list_put(probe_list, 0, probe_dict.dup());
    Ref probe = qn::call(st.DataFrame, probe_list);
    probe_dtypes = Ref::check(PySequence_List(qn::getattr(probe, st.str_dtypes).get()));
    if (PyList_GET_SIZE(probe_dtypes.get()) != ncols) return Ref();
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (Py_ssize_t c = 0; c < ncols; ++c) {
      const Role role = roles[static_cast<size_t>(c)];
      if (role != Role::First && role != Role::Last && role != Role::Time) continue;
      if ((role == Role::Time) != (pass == 1)) continue;
      PyObject* label = PyList_GET_ITEM(columns.get(), c);
      const Ref& pos = role == Role::Last ? last_pos : role == Role::Time && !tb.start ? last_pos : first_pos;
      PyObject* probe_value = nullptr;  // borrowed
      if (probe_dict) {
        probe_value = qn::dict_get(probe_dict, label);
        if (!probe_value) return Ref();
      }
      values[static_cast<size_t>(c)] = pass_through(tb, series[static_cast<size_t>(c)].get(), probe_value,
                                                    PyList_GET_ITEM(probe_dtypes.get(), c), pos, role == Role::Time);
      if (!values[static_cast<size_t>(c)]) return Ref();
    }
  }
  Ref result = Ref::check(PyDict_New());
  for (Py_ssize_t c = 0; c < ncols; ++c)
    if (roles[static_cast<size_t>(c)] == Role::Time) qn::setitem(result, tb.time_col, values[static_cast<size_t>(c)]);
  for (Py_ssize_t c = 0; c < ncols; ++c) {
    const Role role = roles[static_cast<size_t>(c)];
    if (role == Role::Time) continue;
    Ref& v = values[static_cast<size_t>(c)];
    if (!v) {
      Ref arr = qn::call_method(series[static_cast<size_t>(c)].get(), st.str_to_numpy);
      v = reduce_column(tb, arr.get(), role);
    }
    qn::setitem(result.get(), PyList_GET_ITEM(columns.get(), c), v.get());
  }
  return qn::call(st.DataFrame, result.get());
}

// The per-bucket steps on a sorted copy of the table, pandas doing every
// reduction and every inference: the frame build_columns must equal.
Ref build_rows(Table& tb, Pending& pending) {
  State& st = tb.st;
  std::vector<Py_ssize_t> positions(tb.order);
  if (positions.empty())
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(tb.rows); ++i) positions.push_back(i);
  Ref order = intp_array(st, positions);
  Ref iloc = qn::getattr(tb.df, st.str_iloc);
  Ref taken = qn::getitem(iloc.get(), order.get());
  PyObject* kw_drop_argv[] = {Py_True};
  Ref reset = qn::getattr(taken.get(), st.str_reset_index);
  Ref work = qn::call_kw(reset.get(), kw_drop_argv, 0, st.kw_drop);
  Ref columns = qn::getattr(work.get(), st.str_columns);
  const bool has_trds = qn::contains(columns.get(), st.text_num_trds);
  const bool has_value = qn::contains(columns.get(), st.text_value);
  Ref work_iloc = qn::getattr(work.get(), st.str_iloc);
  Ref rows = Ref::check(PyList_New(0));
  Ref minus_one = qn::py_int(-1);
  for (const Bucket& b : tb.emitted) {
    Ref lo = Ref::check(PyLong_FromSsize_t(b.i0)), hi = Ref::check(PyLong_FromSsize_t(b.i1));
    Ref slice = Ref::check(PySlice_New(lo.get(), hi.get(), nullptr));
    Ref chunk = qn::getitem(work_iloc.get(), slice.get());
    Ref chunk_iloc = qn::getattr(chunk.get(), st.str_iloc);
    Ref first = qn::getitem(chunk_iloc.get(), st.int_0);
    Ref last = qn::getitem(chunk_iloc.get(), minus_one.get());
    Ref row = qn::call(reinterpret_cast<PyObject*>(&PyDict_Type), first.get());
    qn::setitem(row.get(), tb.time_col, qn::getitem(tb.start ? first.get() : last.get(), tb.time_col).get());
    qn::setitem(row.get(), st.text_open, qn::getitem(first.get(), st.text_open).get());
    qn::setitem(row.get(), st.text_high,
                qn::call_method(qn::getitem(chunk.get(), st.text_high).get(), st.str_max).get());
    qn::setitem(row.get(), st.text_low, qn::call_method(qn::getitem(chunk.get(), st.text_low).get(), st.str_min).get());
    qn::setitem(row.get(), st.text_close, qn::getitem(last.get(), st.text_close).get());
    qn::setitem(row.get(), st.text_volume,
                qn::call_method(qn::getitem(chunk.get(), st.text_volume).get(), st.str_sum).get());
    for (auto [present, name] : {std::pair{has_trds, st.text_num_trds}, std::pair{has_value, st.text_value}}) {
      if (!present) continue;
      Ref filled = qn::call_method(qn::getitem(chunk.get(), name).get(), st.str_fillna, st.int_0);
      qn::setitem(row.get(), name, qn::call_method(filled.get(), st.str_sum).get());
    }
    if (PyList_Append(rows.get(), row.get()) < 0) qn::throw_error();
  }
  if (pending.set()) pending.reraise();
  Ref out = qn::call(st.DataFrame, rows.get());
  Ref converted = qn::call(st.to_datetime, qn::getitem(out.get(), tb.time_col).get());
  Ref kwargs = Ref::check(PyDict_New());
  qn::setitem(kwargs.get(), tb.time_col, converted.get());
  Ref assign = qn::getattr(out.get(), st.str_assign);
  Ref empty_args = Ref::check(PyTuple_New(0));
  out = Ref::check(PyObject_Call(assign.get(), empty_args.get(), kwargs.get()));
  Ref cols = Ref::check(PyList_New(0));
  if (PyList_Append(cols.get(), tb.time_col) < 0) qn::throw_error();
  Ref out_cols = Ref::check(PySequence_List(qn::getattr(out.get(), st.str_columns).get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(out_cols.get()); ++i) {
    PyObject* c = PyList_GET_ITEM(out_cols.get(), i);
    if (qn::compare(c, tb.time_col, Py_NE) && PyList_Append(cols.get(), c) < 0) qn::throw_error();
  }
  Ref selected = qn::getitem(out.get(), cols.get());
  Ref reset_out = qn::getattr(selected.get(), st.str_reset_index);
  return qn::call_kw(reset_out.get(), kw_drop_argv, 0, st.kw_drop);
}

}  // namespace rollup
