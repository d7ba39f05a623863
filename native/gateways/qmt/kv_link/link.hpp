// quillon.gateways.qmt.kv_link: the Redis request/reply client of the Big QMT
// bridge agent, and its background listener for the agent's events. Shared
// between its parts: the module state, the client factory, the per-link lock
// and what each part hands the module.
//
// Wire protocol: a request is one JSON text RPUSHed onto <prefix>:req; the
// agent answers with one JSON text on <prefix>:res:<id>, which the client
// empties with DEL before sending and then waits on with BRPOP. Events arrive
// as JSON texts on the pub/sub channel <prefix>:events.
//
// The agent executes orders, so a request must never reach it twice: every
// request goes out exactly once and nothing is retried, whatever redis-py's
// defaults are. Nor may a call reported as failed run later: a request whose
// reply did not come in time is taken back off the list, unless the agent
// already has it, and then the error says so.
//
// Threads: calls may overlap freely (each has its own id, reply list and
// pooled connection). Starting, stopping and closing are serialised per link
// by a re-entrant lock, and every listener owns its stop flag and its
// subscription, so no thread ever uses a socket another thread is closing.
// Listeners still running when the interpreter exits are stopped by an exit
// hook, before the interpreter starts ending daemon threads.
#pragma once

#include "qn.hpp"

namespace kv {

using qn::Handle;
using qn::Ref;

// Cached objects: redis-py's classes and a no-retry policy, the standard
// library pieces the protocol uses, the registry of links (id(link) ->
// (weak reference, lock)), the listener's thread target,
// keyword-name tuples and constants. json_encode is
// JSONEncoder(ensure_ascii=False).encode, which writes what
// json.dumps(o, ensure_ascii=False) writes.
#define MODULE_OBJECTS(O)                                                                                  \
  O(Redis) O(ConnectionPool) O(no_retry) O(RedisTimeoutError) O(Event) O(Thread) O(RLock) O(json_encode)   \
  O(json_loads) O(uuid4) O(time_time) O(links) O(listen_fn) O(kw_client) O(kw_client_pw) O(kw_raw)         \
  O(kw_raw_pw) O(kw_timeout) O(kw_ignore) O(kw_thread) O(kw_pool) O(text_thread_name) O(float_listen_wait) \
  O(float_retry_pause) O(float_join_wait) O(float_exit_lock_wait) O(int_1) O(int_protocol)

#define MODULE_NAMES(N)                                                                          \
  N(key_prefix) N(timeout) N(_r) N(_pubsub) N(_event_thread) N(_event_handler) N(_stop_events)   \
  N(req_key) N(res_key) N(events_channel) N(call) N(stop_events) N(ping) N(id) N(op) N(params)   \
  N(ts) N(ok) N(error) N(data) N(type) N(message) N(hex) N(set) N(is_set) N(wait) N(close)       \
  N(connection_pool) N(get_connection) N(release) N(disconnect) N(pack_commands)                 \
  N(send_packed_command) N(read_response) N(can_read) N(socket_timeout)                          \
  N(get_connection_kwargs) N(host) N(port) N(db) N(password) N(socket_connect_timeout) N(pubsub) \
  N(subscribe) N(get_message) N(start) N(join) N(is_alive) N(ident) N(acquire) N(get)            \
  N(DEL) N(RPUSH) N(BRPOP) N(LREM) N(RPOP) N(replace)

struct State {
  QN_STATE(MODULE_OBJECTS, MODULE_NAMES)
  PyObject* module = nullptr;  // borrowed: the state lives inside it
  // Which optional Redis() keywords the installed redis-py takes.
  bool pass_protocol = false;
  bool pass_retry = false;
  bool pass_retry_on_error = false;
  bool pass_encoding_errors = false;
  // redis-py 5.0 wants ConnectionPool.get_connection(command_name); later
  // versions deprecate every argument.
  bool get_connection_needs_name = false;
};

// How a client hands replies over. Text: decoded as UTF-8, where a byte
// that is not UTF-8 becomes U+FFFD rather than failing the whole reply (an
// order the agent accepted must not look refused because of one odd byte in
// its answer). Raw: bytes, left to the reader to decode; the listener does
// so one message at a time, so one bad message cannot end its subscription.
enum class Replies { text, raw };

// A Redis client (Redis when `cls` is redis.Redis) or a connection pool (when
// it is redis.ConnectionPool) with the link's options: both take the same
// connection keywords. `password` NULL or None means no AUTH.
Ref make_client(State& st, Handle cls, Handle host, Handle port, Handle db, Handle password, Handle connect_timeout,
                Handle read_timeout, Replies replies);

// ---- the per-link lock ---------------------------------------------------------

// The object a weak reference points to, or NULL once it is gone.
Ref referent(Handle ref);

// Holds a link's lock for the life of the scope. Acquiring waits with the GIL
// released (RLock.acquire does so by itself). The release is a C-level call
// that neither runs Python code nor gives up the GIL, so it is safe in a
// destructor; it is skipped while the interpreter ends this thread at exit.
class LinkLock {
 public:
  LinkLock(State& st, Handle link);
  // A bounded wait (at exit, where a lock held forever must not hang the
  // process); held() tells whether it was taken.
  LinkLock(State& st, Handle link, Handle wait);
  LinkLock(const LinkLock&) = delete;
  LinkLock& operator=(const LinkLock&) = delete;
  ~LinkLock();
  bool held() const noexcept { return held_; }

 private:
  State& st_;
  Ref lock_;
  bool held_ = false;
};

// ---- what the parts hand the module --------------------------------------------

// The methods of QmtKvLink, added part by part in the class's order.
void add_link_methods(qn::ClassBuilder& cls);      // __init__ and the keys (link.cpp)
void add_request_methods(qn::ClassBuilder& cls);   // call, ping (request.cpp)
void add_listener_methods(qn::ClassBuilder& cls);  // start_events, stop_events, close (events.cpp)

// The listener thread's target and the exit hook (events.cpp), made module
// functions by init.
extern PyMethodDef listen_def;
extern PyMethodDef stop_listeners_def;

}  // namespace kv
