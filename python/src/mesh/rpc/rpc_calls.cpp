// Unary mesh RPC calls from Python: MeshRpc and AsyncMeshRpc, the call
// options read from `opts`, Cancellable, and the mapping of a failed call to
// the module's RPC exceptions.
//
// Every option is read before the interpreter lock is released, so a bad
// option raises before anything is sent and a deadline counts from the
// method call. A blocking call can be cancelled from another thread through
// a Cancellable (or an explicit token); an awaited call is cancelled by
// cancelling its future, which cancels the call's own token on the node.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/awaitable.h"
#include "core/convert.h"
#include "core/exceptions.h"
#include "core/function.h"
#include "core/gil.h"
#include "mesh/mesh_family.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/rpc/rpc_family.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {

using orv::mesh::MeshNode;
using orv::mesh::RpcCallOptions;
using orv::mesh::RpcCallResult;
using orv::mesh::SharedBody;
using orv::rpc::RpcError;
using orv::rpc::RpcErrorKind;

namespace {

// Deadlines further out than this are held as this: the monotonic clock
// counts signed nanoseconds, and a century is "never" for a call.
constexpr uint64_t kLongestDeadlineMs = 100ull * 365 * 24 * 3600 * 1000;

// Tokens handed to Cancellable bindings and awaited calls: 1, 2, 3, ...;
// 0 means "no token".
std::atomic<uint64_t> g_cancel_tokens{1};
// fetch_add returns the value before the increment, so the first draw is 1 and the next 2. Relaxed
// order is enough: the number only has to be unique among draws and publishes no other data.
uint64_t draw_token() { return g_cancel_tokens.fetch_add(1, std::memory_order_relaxed); }

// Common end of each cancel path here: a Cancellable, a cancelled future and cancel_call_token.
// Zero is filtered out so that an unset token cannot reach the node's cancel table.
void cancel_on_node(MeshNode& node, uint64_t token) {
  if (token != 0) node.rpc().rpc_host()->cancels().cancel(token);
}

// ---- Cancellable ----

struct CancellableState {
  // A one-way latch: cancel() sets it and nothing resets it, so an object cancelled once cancels
  // each later call it is given to. It is atomic so that is_cancelled() can read it without the
  // mutex.
  std::atomic<bool> cancelled{false};
  // Guards `node` and `token` as a pair; a token means something only on the node it was bound
  // with.
  std::mutex mu;
  std::shared_ptr<MeshNode> node;  // the binding, with `token`; empty when unbound
  uint64_t token = 0;
};
// The state sits behind a shared pointer so that a running call can hold it through CancelOption,
// independent of the Python object that was in `opts`.
struct CancellableValue {
  std::shared_ptr<CancellableState> state = std::make_shared<CancellableState>();
};
// Declared ahead because cancellable_new and cancel_option use the class, while its definition has
// to follow the method and slot tables it points to.
extern const Class<CancellableValue> cancellable_class;

// Returns the token the call carries; a latched cancel fires it at once.
uint64_t bind_cancellable(const std::shared_ptr<MeshNode>& node, CancellableState& c) {
  // Drawn before the latch is looked at, because a call that is cancelled from the start still
  // goes out with a token of its own.
  const uint64_t token = draw_token();
  // With the latch set and 7 drawn, 7 is cancelled on the node and returned. The caller still
  // issues the call, which then ends as cancelled by the core. No binding is stored, as there is
  // nothing left for cancel() to do.
  if (c.cancelled.load(std::memory_order_acquire)) {
    cancel_on_node(*node, token);
    return token;
  }
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first and a node whose last reference this was is torn down outside it.
  std::shared_ptr<MeshNode> old;
  std::lock_guard<std::mutex> lock(c.mu);
  // One binding at a time: using the object for another call replaces the earlier pair, and
  // cancel() then fires the token of the later call.
  old = std::exchange(c.node, node);
  c.token = token;
  return token;
}

// Undoes bind_cancellable once a blocking call is over. A later cancel() finds no node and only
// sets the latch. It also drops the reference to the node, which the Cancellable would otherwise
// keep for as long as it lives.
void release_cancellable(CancellableState& c) {
  std::shared_ptr<MeshNode> old;
  std::lock_guard<std::mutex> lock(c.mu);
  // As in bind_cancellable, the reference leaves the state under the lock but is dropped after the
  // unlock.
  old = std::move(c.node);
  c.token = 0;
}

Ref cancellable_new(PyTypeObject* subtype, Args&) { return cancellable_class.create(subtype, CancellableValue{}); }

// Sets the latch for later calls and fires the token of the bound one, if there is one. It takes a
// shared use of the object, so it does not need exclusive access while another thread's call is
// using the same state.
Ref cancellable_cancel(Shared<CancellableValue>& self, Args&) {
  CancellableState& c = *self->state;
  c.cancelled.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> lock(c.mu);
  // Moving the node out and zeroing the token consumes the binding. With token 5 bound, the first
  // cancel() fires 5 and the second finds an empty pointer and does nothing on the node, which is
  // what makes the method idempotent.
  if (auto node = std::move(c.node)) cancel_on_node(*node, std::exchange(c.token, 0));
  return none();
}

// Reports the latch, not the fate of a call: it stays true after the cancelled call has returned,
// and it is false after a call that failed for another reason.
Ref cancellable_is_cancelled(Shared<CancellableValue>& self, Args&) {
  return to_python(self->state->cancelled.load(std::memory_order_acquire));
}

// ---- opts ----

// A key of the dict's own storage (a subclass's __getitem__ is not asked).
PyObject* opt(PyObject* opts, const char* key) {
  // A call without `opts` looks like a dict in which every key is absent, so callers need no check
  // of their own.
  if (opts == nullptr) return nullptr;
  // Unlike the value looked up below, the key is a new reference and has to be released on the way
  // out.
  PyObject* k = PyUnicode_InternFromString(key);
  if (k == nullptr) throw_current();
  // The WithError variant keeps an exception raised during the lookup, for example by a key's own
  // comparison; the test below tells that from a key that is simply absent. The value returned is
  // borrowed from the dict.
  PyObject* v = PyDict_GetItemWithError(opts, k);
  Py_DECREF(k);
  if (v == nullptr && PyErr_Occurred()) throw_current();
  // Null means absent. A key set to None yields Py_None, and each caller decides: the cancel keys
  // take it as absent, while the other options pass it to their conversion.
  return v;
}

// Runs one option's conversion and turns its failure into a TypeError that starts with the
// option's label. The original exception type is lost, its text is kept. Only Error is caught, so
// something like std::bad_alloc passes unchanged.
template <class F>
auto converted(const std::string& label, F&& f) {
  try {
    return f();
  } catch (Error& e) {
    throw type_error(label + error_text(e));
  }
}

// Reads a flow-control window under its full name or its short alias. The full name wins: if both
// are present, the alias is neither used nor checked. `used` remembers which one was found so that
// the message names the key the caller wrote.
std::optional<uint32_t> window_opt(PyObject* opts, const char* key, const char* alias) {
  const char* used = key;
  PyObject* v = opt(opts, key);
  if (v == nullptr) {
    used = alias;
    v = opt(opts, alias);
  }
  // No value is different from a window of zero, so absence is kept as nullopt and left to the
  // core.
  if (v == nullptr) return std::nullopt;
  return converted(std::string(used) + " must be int: ", [&] {
    const uint64_t n = to_u64(v);
    // The core holds windows in 32 bits. 4294967295 passes; 4294967296 throws here rather than
    // being cut to 0, and `converted` turns the overflow into a TypeError.
    if (n > UINT32_MAX) throw overflow_error(kOutOfRangeText);
    return uint32_t(n);
  });
}

// Each item must be a tuple of exactly two; a two-element list is refused. Order and repeated
// names are kept, since the items are appended as they come. One bad item fails the whole option,
// so no partial header list is sent.
std::vector<rpc::Header> headers_opt(PyObject* v) {
  return converted("request_headers must be List[Tuple[str, bytes]]: ", [&] {
    std::vector<rpc::Header> out;
    check_sequence(v);
    for_each_item(v, [&](PyObject* item) {
      if (!PyTuple_Check(item)) throw not_instance_error(item, "tuple");
      if (PyTuple_GET_SIZE(item) != 2) {
        throw type_error("expected tuple of length 2, but got tuple of length " +
                         std::to_string(PyTuple_GET_SIZE(item)));
      }
      // Name and value are copied out of the Python objects, so the headers stay valid while the
      // call runs without the interpreter lock.
      rpc::Header h;
      h.name = std::string(to_str_view(PyTuple_GET_ITEM(item, 0)));
      h.value = to_byte_vec(PyTuple_GET_ITEM(item, 1));
      out.push_back(std::move(h));
    });
    return out;
  });
}

// Everything but the cancel keys, in the order the keys are checked.
RpcCallOptions call_options(PyObject* opts) {
  // Shared by unary and streaming calls, blocking and awaited. The cancel keys are left to
  // cancel_option because awaited calls do not read them.
  RpcCallOptions o;
  // Service calls from Python never choose a node this one holds for failed.
  o.skip_unhealthy = true;
  // Placed after skip_unhealthy, so a call without options still gets that setting.
  if (opts == nullptr) return o;
  if (PyObject* v = opt(opts, "deadline_ms")) {
    const uint64_t ms = converted("deadline_ms must be int: ", [&] { return to_u64(v); });
    // The relative value becomes a point in time here, so whatever happens between this line and
    // the sending counts against it. 250 gives now plus 250 ms; 0 gives a deadline that is already
    // due. The largest uint64 is held to 3153600000000 ms, about 3.15e18 ns, which still fits the
    // clock's signed 64-bit count.
    o.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(ms, kLongestDeadlineMs));
  }
  // Unary calls carry the windows without using them; they are still checked.
  o.stream_window_initial = window_opt(opts, "stream_window_initial", "stream_window");
  o.request_window_initial = window_opt(opts, "request_window_initial", "request_window");
  if (PyObject* v = opt(opts, "request_headers")) o.request_headers = headers_opt(v);
  return o;
}

// At most one member is set; both empty means the blocking call carries no token.
struct CancelOption {
  std::shared_ptr<CancellableState> cancellable;
  std::optional<uint64_t> token;
};

// Reads the cancel keys of a blocking call without side effects: a Cancellable is looked up here
// but bound later by the caller, once the other options have been accepted.
CancelOption cancel_option(PyObject* opts) {
  CancelOption out;
  if (opts == nullptr) return out;
  PyObject* c = opt(opts, "cancel");
  PyObject* t = opt(opts, "cancel_token");
  // None is mapped to absent before the exclusivity test, so {'cancel': None, 'cancel_token': 9}
  // is accepted and uses 9.
  if (c == Py_None) c = nullptr;
  if (t == Py_None) t = nullptr;
  if (c != nullptr && t != nullptr) {
    throw value_error("opts['cancel'] and opts['cancel_token'] are mutually exclusive; pass one or the other");
  }
  if (c != nullptr) {
    // The type is tested before the borrow so that a wrong object gets a message naming the option
    // and the object's own type.
    if (!cancellable_class.is_instance(c)) {
      Ref qual = take(PyType_GetQualName(Py_TYPE(c)));
      throw type_error("opts['cancel'] must be a orv.Cancellable: '" + std::string(to_str_view(qual.get())) +
                       "' object is not an instance of 'Cancellable'");
    }
    // Copies the shared pointer and ends the borrow with the statement; from here on the call
    // works on the state and not on the Python object.
    out.cancellable = cancellable_class.borrow(c)->state;
  }
  if (t != nullptr) {
    const uint64_t token = converted("opts['cancel_token'] must be a non-negative int: ", [&] { return to_u64(t); });
    // Zero has to be refused, because cancel_on_node ignores it: a call carrying it could not be
    // cancelled by its token.
    if (token == 0) {
      throw value_error("opts['cancel_token'] == 0 is the 'no token' sentinel; pass None or omit the key instead");
    }
    out.token = token;
  }
  return out;
}

// ---- failures ----

Error rpc_exception(const RpcError& e) {
  switch (e.kind) {
    case RpcErrorKind::NoRoute:
      return error(Exc::RpcNoRouteError, "orvrpc:no_route: target=" + rpc::hex_id(e.target) + " reason=" + e.detail);
    case RpcErrorKind::Timeout:
      return error(Exc::RpcTimeoutError, "orvrpc:timeout: elapsed_ms=" + std::to_string(e.elapsed_ms));
    case RpcErrorKind::ServerError: {
      char code[8];
      // At least four hex digits, padded with zeros: status 500 is shown as 0x01f4. snprintf is
      // given the buffer's size, so it cannot write past it.
      std::snprintf(code, sizeof code, "%04x", unsigned(e.status));
      return error(Exc::RpcServerError, "orvrpc:server_error: status=0x" + std::string(code) + " message=" + e.detail);
    }
    case RpcErrorKind::Transport:
      return error(Exc::RpcTransportError, "orvrpc:transport: " + e.detail);
    case RpcErrorKind::Codec:
      // One kind covers both directions, so the prefix tells them apart: codec_encode or
      // codec_decode.
      return error(Exc::RpcCodecError, std::string("orvrpc:") +
                                           (e.direction == rpc::CodecDirection::Encode ? "codec_encode" : "codec_decode") +
                                           ": " + e.detail);
    case RpcErrorKind::CapabilityDenied:
      return error(Exc::RpcCapabilityDeniedError,
                   "orvrpc:capability_denied: target=" + rpc::hex_id(e.target) + " capability=" + e.detail);
    // Leaves the switch for the return below it, which also serves as the result for a value that
    // matches no case. Without a default label, a compiler can still warn when a new kind is added
    // and not handled.
    case RpcErrorKind::Cancelled:
      break;
  }
  return error(Exc::RpcCancelledError, "orvrpc:cancelled: call cancelled by caller");
}

// Last step of both call forms: sync_call runs it directly, and async_call hands it to
// spawn_awaitable as the converter of the result. It creates Python objects and exceptions, so it
// needs the interpreter lock.
Ref response_body(RpcCallResult r) {
  if (!r) throw rpc_exception(r.error());
  return bytes(r->body);
}

// ---- calls ----

// The call's work owns the node: nothing it needs lives on a Python object.
asio::awaitable<RpcCallResult> run_call(std::shared_ptr<MeshNode> node, std::optional<uint64_t> target,
                                        std::string service, SharedBody body, RpcCallOptions options) {
  // The parameters are taken by value so that they live in the coroutine frame; references to the
  // caller's variables could dangle after the first suspension. `rpc` is in the frame too and
  // holds the node across the co_await.
  const orv::mesh::MeshRpc rpc(std::move(node));
  // The presence of a target selects the path: a named node is called directly, otherwise the core
  // chooses one for the service.
  if (target) co_return co_await rpc.call_unary(*target, std::move(service), std::move(body), std::move(options));
  co_return co_await rpc.call_service(std::move(service), std::move(body), std::move(options));
}

// The request is copied because its bytes belong to a Python object, while the call may outlast
// the method that received it. An empty request becomes a null pointer, which spares the
// allocation; code that reads a SharedBody from here has to expect null.
SharedBody copy_body(Bytes b) {
  if (b.empty()) return nullptr;
  return std::make_shared<const std::vector<uint8_t>>(b.begin(), b.end());
}

// The arguments in a form that run_call can own, except `opts`, which is still a Python object.
struct CallArgs {
  std::optional<uint64_t> target;
  std::string service;
  SharedBody body;
  // Borrowed from the method's arguments, so it is valid only during the method call; both call
  // forms read it completely before they start the work.
  PyObject* opts = nullptr;
};

// (target_node_id,) service, request, opts: converted in order.
CallArgs call_args(Args& a, bool routed) {
  CallArgs c;
  size_t i = 0;
  // The target shifts the rest by one: a direct call reads target, service, request, opts from
  // positions 0 to 3, a routed one reads service, request, opts from 0 to 2.
  if (!routed) c.target = a.get<uint64_t>(i++);
  c.service = a.get<std::string>(i++);
  Bytes request = a.get<Bytes>(i++);
  auto opts = a.get<std::optional<Dict>>(i);
  // Omitted options and None both become null, which `opt`, cancel_option and call_options take as
  // "nothing set".
  c.opts = opts ? opts->obj : nullptr;
  // Copied last, so a wrong type in a later argument raises before a possibly large body is
  // duplicated.
  c.body = copy_body(request);
  return c;
}

// Blocking form of both unary calls. Arguments and options are converted first, then the
// Cancellable is bound, the call is waited for, the binding is released and the result converted.
// Keep that order: each step relies on the ones before it.
Ref sync_call(Shared<MeshRpcValue>& self, Args& a, bool routed) {
  CallArgs c = call_args(a, routed);
  // Read before the other options, so if both a cancel key and the deadline are bad, the cancel
  // key is the one reported.
  CancelOption cancel = cancel_option(c.opts);
  RpcCallOptions options = call_options(c.opts);
  if (cancel.token) options.cancel_token = cancel.token;
  // Bound only after call_options has succeeded: an exception from a bad option would otherwise
  // leave the object bound to a call that was never made.
  if (cancel.cancellable) options.cancel_token = bind_cancellable(self->node, *cancel.cancellable);
  // An own reference, so the runtime that drives the call stays for the whole wait.
  std::shared_ptr<RuntimeGuard> guard = self->guard;
  // Optional so that the result can be filled inside the try block and read after it.
  std::optional<RpcCallResult> r;
  try {
    r = guard->block_on(run_call(self->node, c.target, std::move(c.service), std::move(c.body), std::move(options)));
  } catch (...) {
    // An exception out of the wait must not leave the binding behind, or the Cancellable would go
    // on holding the node and a token nobody waits for.
    if (cancel.cancellable) release_cancellable(*cancel.cancellable);
    throw;
  }
  // Released before response_body, which throws for a failed call and would skip the release.
  if (cancel.cancellable) release_cancellable(*cancel.cancellable);
  return response_body(std::move(*r));
}

// Awaited form of both unary calls. It does not look at 'cancel' or 'cancel_token' in `opts`: each
// call gets a fresh token, fired through on_cancel when its future is cancelled.
Ref async_call(Shared<MeshRpcValue>& self, Args& a, bool routed) {
  CallArgs c = call_args(a, routed);
  RpcCallOptions options = call_options(c.opts);
  const uint64_t token = draw_token();
  options.cancel_token = token;
  std::shared_ptr<MeshNode> node = self->node;
  // A cancelled future cancels the call's token: the core ends the call and
  // tells the server, whether the call is waiting or has not started yet.
  auto on_cancel = [node, token] { cancel_on_node(*node, token); };
  // The coroutine and on_cancel each hold their own reference to the node, so the cancel hook can
  // still reach it whatever the coroutine has already let go.
  return spawn_awaitable(run_call(node, c.target, std::move(c.service), std::move(c.body), std::move(options)),
                         &response_body, on_cancel);
}

// Looks up the advertisers of a service for both classes; they differ only in `release_lock`, true
// for the blocking class and false for the async one. An unknown service is not treated as an
// error here: whatever list the core returns is converted.
Ref find_nodes(MeshRpcValue& self, Args& a, bool release_lock) {
  const std::string service = a.get<std::string>(0);
  // Declared outside the block so that the conversion to a Python list happens after AllowThreads
  // has ended and the lock is held again.
  std::vector<uint64_t> ids;
  if (release_lock) {
    AllowThreads released;
    ids = orv::mesh::MeshRpc(self.node).find_service_nodes(service);
  } else {
    ids = orv::mesh::MeshRpc(self.node).find_service_nodes(service);
  }
  return to_python(ids);
}

// ---- construction ----

template <const Class<MeshRpcValue>& (*Cls)()>
Ref rpc_new(PyTypeObject* subtype, Args& a) {
  // Constructor of both classes, with the class accessor as template argument. The value copies
  // the runtime guard and the node from the OrvMesh, so the new object does not depend on that
  // object's node slot afterwards.
  MeshRpcValue v;
  {
    // The inner scope ends the borrow of the OrvMesh before the new Python object is created, so
    // the mesh is not held in use longer than the two copies take.
    auto mesh = a.borrow(0, orv_mesh());
    if (!mesh->node) throw runtime_error(kNodeShutDown);
    v.guard = mesh->guard;
    // Awaited calls run on the binding runtime and may drop the node last.
    v.node = node_keeping_runtime(*mesh);
  }
  return Cls().create(subtype, std::move(v));
}

// Thin adapters from here on: the declarations below need functions with exactly this parameter
// list, so variants that differ by a flag get one function each. In the unary pairs the flag is
// `routed`: false reads a target node id, true lets the service name choose.
Ref sync_call_direct(Shared<MeshRpcValue>& s, Args& a) { return sync_call(s, a, false); }
Ref sync_call_service(Shared<MeshRpcValue>& s, Args& a) { return sync_call(s, a, true); }
Ref async_call_direct(Shared<MeshRpcValue>& s, Args& a) { return async_call(s, a, false); }
Ref async_call_service(Shared<MeshRpcValue>& s, Args& a) { return async_call(s, a, true); }
Ref sync_find(Shared<MeshRpcValue>& s, Args& a) { return find_nodes(*s, a, true); }
Ref async_find(Shared<MeshRpcValue>& s, Args& a) { return find_nodes(*s, a, false); }
// The third argument separates the classes: false for MeshRpc, true for AsyncMeshRpc. Without a
// fourth argument the default shape applies, which is the one behind the unary serve().
Ref sync_serve(Shared<MeshRpcValue>& s, Args& a) { return rpc_serve(*s, a, false); }
Ref async_serve(Shared<MeshRpcValue>& s, Args& a) { return rpc_serve(*s, a, true); }
Ref set_observer(Shared<MeshRpcValue>& s, Args& a) { return rpc_set_observer(*s, a); }
Ref metrics_snapshot(Shared<MeshRpcValue>& s, Args&) { return rpc_metrics_snapshot(*s); }
// Two flags here: the first is true for the variant that chooses a node by service, the second is
// true for the blocking class. So (false, true) is MeshRpc.call_streaming and (true, false) is
// AsyncMeshRpc.call_service_streaming.
Ref sync_streaming(Shared<MeshRpcValue>& s, Args& a) { return rpc_call_streaming(*s, a, false, true); }
Ref sync_service_streaming(Shared<MeshRpcValue>& s, Args& a) { return rpc_call_streaming(*s, a, true, true); }
// Client-stream and duplex calls exist only with a named target, so the blocking flag is the sole
// one.
Ref sync_client_stream(Shared<MeshRpcValue>& s, Args& a) { return rpc_call_client_stream(*s, a, true); }
Ref sync_duplex(Shared<MeshRpcValue>& s, Args& a) { return rpc_call_duplex(*s, a, true); }
Ref async_streaming(Shared<MeshRpcValue>& s, Args& a) { return rpc_call_streaming(*s, a, false, false); }
Ref async_service_streaming(Shared<MeshRpcValue>& s, Args& a) { return rpc_call_streaming(*s, a, true, false); }
Ref async_client_stream(Shared<MeshRpcValue>& s, Args& a) { return rpc_call_client_stream(*s, a, false); }
Ref async_duplex(Shared<MeshRpcValue>& s, Args& a) { return rpc_call_duplex(*s, a, false); }
// The streaming serve shapes share rpc_serve with the unary one and differ in the last argument; a
// wrong shape here would still compile but give the handler the wrong arguments.
Ref sync_serve_streaming(Shared<MeshRpcValue>& s, Args& a) { return rpc_serve(*s, a, false, ServeShape::Streaming); }
Ref sync_serve_client_stream(Shared<MeshRpcValue>& s, Args& a) {
  return rpc_serve(*s, a, false, ServeShape::ClientStream);
}
Ref sync_serve_duplex(Shared<MeshRpcValue>& s, Args& a) { return rpc_serve(*s, a, false, ServeShape::Duplex); }
Ref async_serve_streaming(Shared<MeshRpcValue>& s, Args& a) { return rpc_serve(*s, a, true, ServeShape::Streaming); }
Ref async_serve_client_stream(Shared<MeshRpcValue>& s, Args& a) {
  return rpc_serve(*s, a, true, ServeShape::ClientStream);
}
Ref async_serve_duplex(Shared<MeshRpcValue>& s, Args& a) { return rpc_serve(*s, a, true, ServeShape::Duplex); }

// ---- declarations ----

// What every serve method promises after its own first sentence.
#define ORV_SERVE_TAIL                                                                                          \
  " A handler that does not answer within `handler_timeout_ms` (60000 by default, 0 for no cap) makes the "   \
  "call fail with an internal status so that its in-flight slot is freed. Returns a ServeHandle; after its "   \
  "close() handlers already running finish and no new request is dispatched. Raises RpcError (\"serve "        \
  "failed: ...\") for an invalid or already served service name."
// A macro rather than a constant, because adjacent string literals are joined at compile time: the
// async class appends a sentence of its own to the same text.
#define ORV_SERVE_DOC                                                                                           \
  "serve($self, service, handler, handler_timeout_ms=None)\n--\n\n"                                             \
  "Serve a unary service on this node: `handler(req: bytes) -> bytes` returns the response. Raise "           \
  "RpcAppError(code, body) for an application status." ORV_SERVE_TAIL

// The first line up to "--" is CPython's text signature: it is cut from __doc__ and read by
// inspect.signature. Keep it in step with the arguments that call_args reads.
constexpr const char* kCallDoc =
    "call($self, target_node_id, service, request, opts=None)\n--\n\n"
    "Direct-addressed unary call. The caller names the target node; the capability index is not consulted. "
    "Returns the response body as bytes and raises an RpcError subclass on failure. A Cancellable passed as "
    "opts={'cancel': cancel} lets another thread abort the call mid-flight.";
constexpr const char* kAsyncCallDoc =
    "call($self, target_node_id, service, request, opts=None)\n--\n\n"
    "Direct-addressed unary call. The awaitable resolves to the response body as bytes. Cancelling the "
    "awaiting asyncio task (for example when an asyncio.wait_for timeout expires) cancels the call on the node "
    "mid-flight. The synchronous equivalent is MeshRpc.call.";
constexpr const char* kCallServiceDoc =
    "call_service($self, service, request, opts=None)\n--\n\n"
    "Unary call to a node that advertises `orvrpc:<service>`, chosen round robin among the advertisers the "
    "local capability index admits. Returns the response body as bytes.";
constexpr const char* kAsyncCallServiceDoc =
    "call_service($self, service, request, opts=None)\n--\n\n"
    "Unary call to a node that advertises `orvrpc:<service>` (awaitable resolving to the response body).";
// Used by both classes, as the method is synchronous in each.
constexpr const char* kFindDoc =
    "find_service_nodes($self, service)\n--\n\n"
    "Ids of the nodes whose latest announcement carries `orvrpc:<service>`, ascending; no network traffic.";
constexpr const char* kSetObserverDoc =
    "set_observer($self, observer=None)\n--\n\n"
    "Install `observer(event: RpcCallEvent)`, called once per completed outbound call of this node from a "
    "queue of 1024 events (events beyond that are dropped and counted), or clear it with None. Its result is "
    "ignored and its exceptions discarded.";
constexpr const char* kMetricsDoc =
    "metrics_snapshot($self)\n--\n\n"
    "Per-service RPC counters of this node and the count of dropped observer events, as an RpcMetricsSnapshot.";

// These initializers call mesh_rpc_class() during static initialization, so the class may be built
// here, before the tables further down are filled. It is given only their addresses, which are
// fixed already.
const MethodDecl<MeshRpcValue> kServe{&mesh_rpc_class(), "serve", ORV_SERVE_DOC, sync_serve};
const MethodDecl<MeshRpcValue> kCall{&mesh_rpc_class(), "call", kCallDoc, sync_call_direct};
const MethodDecl<MeshRpcValue> kCallService{&mesh_rpc_class(), "call_service", kCallServiceDoc, sync_call_service};
const MethodDecl<MeshRpcValue> kFind{&mesh_rpc_class(), "find_service_nodes", kFindDoc, sync_find};
// The observer and the metrics are declared for MeshRpc alone; the async class has no counterpart
// in its table.
const MethodDecl<MeshRpcValue> kSetObserver{&mesh_rpc_class(), "set_observer", kSetObserverDoc, set_observer};
const MethodDecl<MeshRpcValue> kMetrics{&mesh_rpc_class(), "metrics_snapshot", kMetricsDoc, metrics_snapshot};

const MethodDecl<MeshRpcValue> kAsyncServe{&async_mesh_rpc_class(), "serve",
                                           ORV_SERVE_DOC " An `async def` handler runs on the module's handler loop.",
                                           async_serve};
const MethodDecl<MeshRpcValue> kAsyncCall{&async_mesh_rpc_class(), "call", kAsyncCallDoc, async_call_direct};
const MethodDecl<MeshRpcValue> kAsyncCallService{&async_mesh_rpc_class(), "call_service", kAsyncCallServiceDoc,
                                                 async_call_service};
const MethodDecl<MeshRpcValue> kAsyncFind{&async_mesh_rpc_class(), "find_service_nodes", kFindDoc, async_find};
#undef ORV_SERVE_DOC

constexpr const char* kMeshRpcDoc = "MeshRpc(mesh)\n--\n\n";
constexpr const char* kAsyncMeshRpcDoc = "AsyncMeshRpc(mesh)\n--\n\n";
// The same constructor template is instantiated once per accessor, so the accessor named first and
// the one in rpc_new have to match; otherwise the constructor would create an object of the other
// class.
const ConstructorDecl<MeshRpcValue> kNew{&mesh_rpc_class(), kMeshRpcDoc, rpc_new<&mesh_rpc_class>};
const ConstructorDecl<MeshRpcValue> kAsyncRpcNew{&async_mesh_rpc_class(), kAsyncMeshRpcDoc, rpc_new<&async_mesh_rpc_class>};

// ---- streaming ----

#define ORV_SERVE_SIG(name) name "($self, service, handler, handler_timeout_ms=None)\n--\n\n"
constexpr const char* kServeStreamingDoc = ORV_SERVE_SIG("serve_streaming")
    "Serve a server-streaming service: `handler(req: bytes, sink: ResponseSinkSend) -> None` emits response "
    "chunks through sink.send(bytes); the terminal frame follows when the handler returns (or its coroutine "
    "resolves). Raise RpcAppError(code, body) for an application status." ORV_SERVE_TAIL;
constexpr const char* kServeClientStreamDoc = ORV_SERVE_SIG("serve_client_stream")
    "Serve a client-streaming service: `handler(stream: RequestStreamRecv) -> bytes` drains the inbound chunks "
    "by iterating `stream` with a plain `for` loop (also inside an `async def` handler) and returns the response "
    "body." ORV_SERVE_TAIL;
constexpr const char* kServeDuplexDoc = ORV_SERVE_SIG("serve_duplex")
    "Serve a duplex service: `handler(stream: RequestStreamRecv, sink: ResponseSinkSend) -> None` drains the "
    "inbound chunks by iterating `stream` with a plain `for` loop (also inside an `async def` handler) and emits "
    "response chunks through sink.send(bytes); the terminal frame follows when the handler returns (or its "
    "coroutine resolves)." ORV_SERVE_TAIL;
#undef ORV_SERVE_SIG
#undef ORV_SERVE_TAIL
constexpr const char* kStreamingDoc =
    "call_streaming($self, target_node_id, service, request, opts=None)\n--\n\n"
    "Open a streaming-response call and return a stream drained through the iterator protocol. Dropping or "
    "closing the stream sends CANCEL to the server; opts={'cancel': cancel} allows a mid-stream cancel through "
    "Cancellable, and opts={'stream_window_initial': n} flow-controls the server's pump.";
constexpr const char* kAsyncStreamingDoc =
    "call_streaming($self, target_node_id, service, request, opts=None)\n--\n\n"
    "Returns an awaitable resolving to an AsyncRpcStream, to be iterated with `async for` or pulled one chunk at "
    "a time with `await stream.__anext__()`. The awaited open takes part in asyncio task cancellation "
    "(asyncio.wait_for aborts the open); once open, every __anext__ uses the same cancel token, so a mid-stream "
    "cancel ends the whole stream. The synchronous equivalent is MeshRpc.call_streaming.";
constexpr const char* kServiceStreamingDoc =
    "call_service_streaming($self, service, request, opts=None)\n--\n\n"
    "Streaming-response call to a node that advertises `orvrpc:<service>`, chosen as call_service chooses.";
constexpr const char* kClientStreamDoc =
    "call_client_stream($self, target_node_id, service, opts=None)\n--\n\n"
    "Open a client-streaming call: send() request chunks, then finish() for the response body. Nothing is sent "
    "before the first send() or finish().";
constexpr const char* kDuplexDoc =
    "call_duplex($self, target_node_id, service, opts=None)\n--\n\n"
    "Open a duplex call and return a DuplexCall with both the send and the receive surface. "
    "opts={'request_window_initial': N} and opts={'stream_window_initial': N} switch on flow control per "
    "direction, and opts={'cancel': cancel} allows a cancel in mid-stream through a Cancellable. Nothing is sent "
    "before the first send() or finish_sending().";
constexpr const char* kAsyncDuplexDoc =
    "call_duplex($self, target_node_id, service, opts=None)\n--\n\n"
    "Open a duplex call: returns an awaitable resolving to an AsyncDuplexCall with both the upload and the "
    "download surface; into_split() peels it into independent AsyncDuplexSink and AsyncDuplexStream halves. The "
    "synchronous equivalent is MeshRpc.call_duplex.";

const MethodDecl<MeshRpcValue> kStreaming{&mesh_rpc_class(), "call_streaming", kStreamingDoc, sync_streaming};
const MethodDecl<MeshRpcValue> kServiceStreaming{&mesh_rpc_class(), "call_service_streaming", kServiceStreamingDoc,
                                                 sync_service_streaming};
const MethodDecl<MeshRpcValue> kClientStream{&mesh_rpc_class(), "call_client_stream", kClientStreamDoc,
                                             sync_client_stream};
const MethodDecl<MeshRpcValue> kDuplex{&mesh_rpc_class(), "call_duplex", kDuplexDoc, sync_duplex};
const MethodDecl<MeshRpcValue> kServeStreaming{&mesh_rpc_class(), "serve_streaming", kServeStreamingDoc,
                                               sync_serve_streaming};
const MethodDecl<MeshRpcValue> kServeClientStream{&mesh_rpc_class(), "serve_client_stream", kServeClientStreamDoc,
                                                  sync_serve_client_stream};
const MethodDecl<MeshRpcValue> kServeDuplex{&mesh_rpc_class(), "serve_duplex", kServeDuplexDoc, sync_serve_duplex};
const MethodDecl<MeshRpcValue> kAsyncStreaming{&async_mesh_rpc_class(), "call_streaming", kAsyncStreamingDoc,
                                               async_streaming};
const MethodDecl<MeshRpcValue> kAsyncServiceStreaming{&async_mesh_rpc_class(), "call_service_streaming",
                                                      kServiceStreamingDoc, async_service_streaming};
const MethodDecl<MeshRpcValue> kAsyncClientStream{&async_mesh_rpc_class(), "call_client_stream", kClientStreamDoc,
                                                  async_client_stream};
const MethodDecl<MeshRpcValue> kAsyncDuplex{&async_mesh_rpc_class(), "call_duplex", kAsyncDuplexDoc, async_duplex};
const MethodDecl<MeshRpcValue> kAsyncServeStreaming{&async_mesh_rpc_class(), "serve_streaming", kServeStreamingDoc,
                                                    async_serve_streaming};
const MethodDecl<MeshRpcValue> kAsyncServeClientStream{&async_mesh_rpc_class(), "serve_client_stream",
                                                       kServeClientStreamDoc, async_serve_client_stream};
const MethodDecl<MeshRpcValue> kAsyncServeDuplex{&async_mesh_rpc_class(), "serve_duplex", kServeDuplexDoc,
                                                 async_serve_duplex};

// A declaration becomes visible in Python only through its entry here. kMethodEnd must stay last,
// since the table carries no length and is read up to that entry.
PyMethodDef rpc_methods[] = {method<kServe>(),
                             method<kCall>(),
                             method<kCallService>(),
                             method<kStreaming>(),
                             method<kServiceStreaming>(),
                             method<kClientStream>(),
                             method<kDuplex>(),
                             method<kServeClientStream>(),
                             method<kServeDuplex>(),
                             method<kServeStreaming>(),
                             method<kFind>(),
                             method<kSetObserver>(),
                             method<kMetrics>(),
                             kMethodEnd};
// The zero entry ends the slot list in the same way.
PyType_Slot rpc_slots[] = {constructor<kNew>(), {0, nullptr}};
PyMethodDef async_rpc_methods[] = {method<kAsyncServe>(),
                                   method<kAsyncServeClientStream>(),
                                   method<kAsyncServeDuplex>(),
                                   method<kAsyncServeStreaming>(),
                                   method<kAsyncCall>(),
                                   method<kAsyncCallService>(),
                                   method<kAsyncFind>(),
                                   method<kAsyncClientStream>(),
                                   method<kAsyncDuplex>(),
                                   method<kAsyncStreaming>(),
                                   method<kAsyncServiceStreaming>(),
                                   kMethodEnd};
PyType_Slot async_rpc_slots[] = {constructor<kAsyncRpcNew>(), {0, nullptr}};

constexpr const char* kCancellableDoc =
    "Cancellable()\n--\n\n"
    "Caller-side cancel token. Pass it to a blocking call as opts={'cancel': cancel}; cancel.cancel() from "
    "another thread aborts the call mid-flight: the cancel goes out on the wire and the caller sees "
    "RpcCancelledError for a unary call, or the end of the stream for a streaming call. The object holds an "
    "optional (mesh, token) pair that the call site fills when the object is used; a cancel() made before any "
    "call is latched and fires on the next call at once.";
const ConstructorDecl<CancellableValue> kCancellableNew{&cancellable_class, kCancellableDoc, cancellable_new};
const MethodDecl<CancellableValue> kCancel{
    &cancellable_class, "cancel",
    "cancel($self)\n--\n\nRequest cancellation; idempotent. If no call is in flight, or the object has not been "
    "used yet, the request is latched and the next call issued with the object short-circuits to cancelled.",
    cancellable_cancel};
const MethodDecl<CancellableValue> kIsCancelled{&cancellable_class, "is_cancelled",
                                                "is_cancelled($self)\n--\n\n`True` once cancel() has been called.",
                                                cancellable_is_cancelled};
PyMethodDef cancellable_methods[] = {method<kCancel>(), method<kIsCancelled>(), kMethodEnd};
PyType_Slot cancellable_slots[] = {constructor<kCancellableNew>(), {0, nullptr}};
// Defined after its tables and declarations; those refer to it by address only, which the forward
// declaration near the top makes possible.
const Class<CancellableValue> cancellable_class(
    {.name = "_orv.Cancellable", .doc = kCancellableDoc, .methods = cancellable_methods, .slots = cancellable_slots});

}  // namespace

// Options for opening a stream, used in place of the sequence in sync_call and async_call. A
// blocking open honours the cancel keys and carries no token if neither is set; an awaited open
// ignores them and gets a drawn token.
RpcCallOptions stream_call_options(const std::shared_ptr<MeshNode>& node, PyObject* opts, bool sync) {
  if (!sync) {
    RpcCallOptions options = call_options(opts);
    // The token is returned inside the options, so the opener can keep it and end the stream later
    // through cancel_call_token.
    options.cancel_token = draw_token();
    return options;
  }
  CancelOption cancel = cancel_option(opts);
  // Comes before the binding for the same reason as in sync_call: a bad option must not leave the
  // Cancellable bound.
  RpcCallOptions options = call_options(opts);
  if (cancel.token) options.cancel_token = cancel.token;
  // The binding outlives the opening: cancel() ends the stream at any time.
  if (cancel.cancellable) options.cancel_token = bind_cancellable(node, *cancel.cancellable);
  return options;
}

// This and the next two functions give code outside the anonymous namespace access to the helpers
// above, so streams use the same cancel path and the same exception texts as unary calls.
void cancel_call_token(MeshNode& node, uint64_t token) { cancel_on_node(node, token); }

// Draws from the one counter that unary calls use, so a stream and a call cannot be given the same
// drawn token.
uint64_t draw_cancel_token() { return draw_token(); }

Error rpc_error_exception(const RpcError& e) { return rpc_exception(e); }

// A function-local static is built on first use, whichever initializer asks first. A plain
// namespace-level object could be used before its constructor has run, because the declarations
// above call this during static initialization.
const Class<MeshRpcValue>& mesh_rpc_class() {
  static const Class<MeshRpcValue> cls(
      {.name = "_orv.MeshRpc", .doc = kMeshRpcDoc, .methods = rpc_methods, .slots = rpc_slots});
  return cls;
}

// A separate Python type over the same C++ value: both classes hold a guard and a node, and what
// differs is the method table and with it the blocking or awaited behaviour.
const Class<MeshRpcValue>& async_mesh_rpc_class() {
  static const Class<MeshRpcValue> cls({.name = "_orv.AsyncMeshRpc",
                                        .doc = kAsyncMeshRpcDoc,
                                        .methods = async_rpc_methods,
                                        .slots = async_rpc_slots});
  return cls;
}

void register_rpc_classes(ModuleBuilder& m) {
  m.add_class(mesh_rpc_class());
  m.add_class(async_mesh_rpc_class());
  m.add_class(cancellable_class);
  register_serve_classes(m);
  register_stream_call_classes(m);
}

}  // namespace orv::py::mesh
