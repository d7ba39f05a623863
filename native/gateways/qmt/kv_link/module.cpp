// quillon.gateways.qmt.kv_link: the module. redis-py imported and probed for
// the keywords it takes, the cached objects, the listener's thread target and
// exit hook, and QmtKvLink put together from its parts.
#include "link.hpp"

namespace kv {

namespace {

// `import redis`, or the ImportError that tells how to install it, chained
// to the original error as `raise ImportError(msg) from e` does.
Ref import_redis() {
  PyObject* m = PyImport_ImportModule("redis");
  if (m) return Ref::steal(m);
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) qn::throw_error();
  Ref cause = Ref::steal(PyErr_GetRaisedException());
  qn::raise_from(PyExc_ImportError,
                 qn::new_str("redis is required for the QMT gateway. Install with: pip install quillon[qmt]"),
                 std::move(cause));
}

bool takes_keyword(Handle params, const char* name) {
  return qn::contains(params, qn::new_str(name));
}

// inspect.signature(fn).parameters
Ref parameters_of(Handle signature, Handle fn) {
  return qn::getattr(qn::call(signature, fn), "parameters");
}

PyMethodDef methods[] = {QN_END_METHODS};

constexpr char class_doc[] = "Thin Redis request/reply + optional event subscriber.";

void init(PyObject* module, State& st) {
  st.module = module;
  Ref redis = import_redis();
  qn::store_field(st.Redis, qn::getattr(redis, "Redis"));
  qn::store_field(st.ConnectionPool, qn::getattr(redis, "ConnectionPool"));
  qn::store_field(st.RedisTimeoutError, qn::import_from("redis.exceptions", "TimeoutError"));
  Ref no_backoff = qn::call(qn::import_from("redis.backoff", "NoBackoff"));
  qn::store_field(st.no_retry, qn::call(qn::import_from("redis.retry", "Retry"), no_backoff, qn::py_int(0)));

  // What the installed redis-py accepts: `retry` and `retry_on_error` exist
  // from 5.0 on; `retry_on_timeout` is not passed (False by default in every
  // version, deprecated since 6) since Retry(NoBackoff(), 0) already retries
  // nothing, timeouts included.
  Ref signature = qn::import_from("inspect", "signature");
  Ref params = parameters_of(signature, qn::getattr(st.Redis, "__init__"));
  st.pass_protocol = takes_keyword(params, "protocol");
  st.pass_retry = takes_keyword(params, "retry");
  st.pass_retry_on_error = takes_keyword(params, "retry_on_error");
  st.pass_encoding_errors = takes_keyword(params, "encoding_errors");
  // The keyword names of make_client's calls, in its argument order.
  auto keywords = [&](Replies replies, bool with_pw) {
    Ref names = qn::new_list(0);
    for (const char* n : {"host", "port", "db", "socket_connect_timeout", "socket_timeout", "decode_responses"})
      qn::list_append(names, qn::intern(n));
    if (st.pass_protocol) qn::list_append(names, qn::intern("protocol"));
    if (st.pass_retry) qn::list_append(names, qn::intern("retry"));
    if (st.pass_retry_on_error) qn::list_append(names, qn::intern("retry_on_error"));
    if (replies == Replies::text && st.pass_encoding_errors) qn::list_append(names, qn::intern("encoding_errors"));
    if (with_pw) qn::list_append(names, qn::intern("password"));
    return Ref::check(PyList_AsTuple(names.get()));
  };
  qn::store_field(st.kw_client, keywords(Replies::text, false));
  qn::store_field(st.kw_client_pw, keywords(Replies::text, true));
  qn::store_field(st.kw_raw, keywords(Replies::raw, false));
  qn::store_field(st.kw_raw_pw, keywords(Replies::raw, true));

  Ref gc_params = parameters_of(signature, qn::getattr(st.ConnectionPool, st.str_get_connection));
  Ref command_name = Ref::steal(PyMapping_GetItemString(gc_params.get(), "command_name"));
  if (!command_name) {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) qn::throw_error();
    PyErr_Clear();
  } else {
    Ref dflt = qn::getattr(command_name, "default");
    Ref empty = qn::getattr(command_name, "empty");
    st.get_connection_needs_name = dflt.get() == empty.get();
  }

  qn::store_field(st.Event, qn::import_from("threading", "Event"));
  qn::store_field(st.Thread, qn::import_from("threading", "Thread"));
  qn::store_field(st.RLock, qn::import_from("threading", "RLock"));
  PyObject* enc_argv[] = {Py_False};
  Ref encoder = qn::call_kw(qn::import_from("json", "JSONEncoder"), enc_argv, 0, qn::name_tuple({"ensure_ascii"}));
  qn::store_field(st.json_encode, qn::getattr(encoder, "encode"));
  qn::store_field(st.json_loads, qn::import_from("json", "loads"));
  qn::store_field(st.uuid4, qn::import_from("uuid", "uuid4"));
  qn::store_field(st.time_time, qn::import_from("time", "time"));

  qn::store_field(st.kw_timeout, qn::name_tuple({"timeout"}));
  qn::store_field(st.kw_ignore, qn::name_tuple({"ignore_subscribe_messages"}));
  qn::store_field(st.kw_thread, qn::name_tuple({"target", "args", "name", "daemon"}));
  qn::store_field(st.kw_pool, qn::name_tuple({"connection_pool"}));
  qn::store_field(st.text_thread_name, qn::new_str("qmt-redis-events"));
  // The listener's wait for one message: short, since it is also how soon
  // the listener sees a stop.
  qn::store_field(st.float_listen_wait, qn::py_float(0.2));
  qn::store_field(st.float_retry_pause, qn::py_float(0.5));
  qn::store_field(st.float_join_wait, qn::py_float(2.0));
  qn::store_field(st.float_exit_lock_wait, qn::py_float(3.0));
  qn::store_field(st.int_1, qn::py_int(1));
  qn::store_field(st.int_protocol, qn::py_int(2));

  qn::store_field(st.links, qn::new_dict());
  Ref modname = Ref::check(PyModule_GetNameObject(module));
  qn::store_field(st.listen_fn, Ref::check(PyCFunction_NewEx(&listen_def, module, modname.get())));
  // Registered after the layer's own exit hook (module exec runs that
  // first), so it runs before it: atexit calls the last registered first.
  Ref stop_listeners = Ref::check(PyCFunction_NewEx(&stop_listeners_def, module, modname.get()));
  qn::call(qn::import_from("atexit", "register"), stop_listeners);

  // EventHandler = Callable[[Dict[str, Any]], None]
  Ref typing = qn::import_module("typing");
  Ref dict_args = Ref::check(PyTuple_Pack(2, reinterpret_cast<PyObject*>(&PyUnicode_Type),
                                          qn::getattr(typing, "Any").get()));
  Ref dict_t = qn::getitem(qn::getattr(typing, "Dict").get(), dict_args.get());
  Ref arg_list = qn::new_list(1);
  qn::list_put(arg_list, 0, std::move(dict_t));
  Ref callable_args = Ref::check(PyTuple_Pack(2, arg_list.get(), Py_None));
  Ref handler_t = qn::getitem(qn::getattr(typing, "Callable").get(), callable_args.get());
  qn::add_object(module, "EventHandler", handler_t);

  qn::ClassBuilder cls(module, "QmtKvLink", nullptr, class_doc);
  add_link_methods(cls);
  add_request_methods(cls);
  add_listener_methods(cls);
  cls.build();
}

}  // namespace

}  // namespace kv

using kv::init;
using kv::methods;
using kv::State;
QN_MODULE(kv_link, State, nullptr, methods, init)
