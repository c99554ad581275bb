// Streaming mesh RPC calls from Python: RpcStream, ClientStreamCall,
// DuplexCall with its DuplexSink and DuplexStream halves, and their Async
// twins, opened through MeshRpc and AsyncMeshRpc.
//
// Each object keeps its core call in a cell. An operation takes the call
// out for the time of its wait and puts it back afterwards; a blocking
// operation that finds the cell empty fails at once, an awaited one waits
// its turn first. close() marks the cell closed for good and drops the call
// (the core then tells the server with one CANCEL when the call is still
// running there); a call an operation puts back into a closed cell is dropped
// the same way, so a close racing an operation always leaves the call ended.
// close() also wakes a send waiting for upload credit, which then fails with
// "send aborted by close()". Cancelling an awaited operation cancels the
// whole call through its cancel token; a chunk its pull had already taken
// goes back to the cell, and the next pull hands it out first.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/async_cancel.h"
#include "common/async_semaphore.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/exceptions.h"
#include "core/function.h"
#include "core/handoff.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/rpc/rpc_family.h"
#include "mesh/rpc/rpc_stream_objects.h"
#include "org/org_family.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {
namespace {

using orv::mesh::ClientStreamCall;
using orv::mesh::DuplexCall;
using orv::mesh::MeshNode;
using orv::mesh::RpcCallOptions;
using orv::mesh::RpcStream;
using orv::mesh::SharedBody;
using orv::mesh::StreamRead;
using orv::rpc::RpcError;
using Chunk = std::optional<std::vector<uint8_t>>;

constexpr const char* kSendAborted = "send aborted by close()";

// The upload direction of a split duplex call. Letting it go does not end
// the call: the receiving half does.
struct UploadHalf {
  std::shared_ptr<ClientStreamCall::State> s;
  asio::awaitable<Result<void, RpcError>> send(std::vector<uint8_t> item) {
    return orv::mesh::upload_item(s, std::move(item), orv::mesh::kSendAfterFinishSending);
  }
  asio::awaitable<Result<void, RpcError>> finish() {
    return orv::mesh::upload_end(s, orv::mesh::kFinishSendingTwice);
  }
  bool flow_controlled() const {
    return s && s->credit.has_value() && s->upload.load() < ClientStreamCall::State::Finished;
  }
};

template <class H>
struct Cell {
  explicit Cell(H call) : h(std::move(call)) {}

  // The call, unless it is out or the cell is closed. A call left in a
  // closed cell (see `linger`) is dropped here, by the operation after it.
  std::optional<H> take() {
    std::optional<H> drop;
    std::lock_guard<std::mutex> lock(mu);
    if (closed) {
      drop = std::move(h);
      h.reset();
      return std::nullopt;
    }
    if (!h) return std::nullopt;
    std::optional<H> out = std::move(h);
    h.reset();
    return out;
  }
  // False when the cell was closed meanwhile and the call is dropped.
  bool put_back(H call) {
    std::optional<H> drop;
    std::lock_guard<std::mutex> lock(mu);
    if (closed && !linger) {
      drop.emplace(std::move(call));
      return false;
    }
    h.emplace(std::move(call));
    return true;
  }
  void close() {
    std::optional<H> drop;
    std::deque<std::vector<uint8_t>> gone;
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
      drop = std::move(h);
      h.reset();
      gone.swap(ready);
    }
    close_src.cancel();
  }
  // Closes the cell for a successor: the chunks given back so far are
  // returned, and one given back later goes to `to`.
  std::deque<std::vector<uint8_t>> close_into(std::function<void(std::vector<uint8_t>)> to) {
    std::deque<std::vector<uint8_t>> out;
    std::optional<H> drop;
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
      drop = std::move(h);
      h.reset();
      out.swap(ready);
      forward = std::move(to);
    }
    close_src.cancel();
    return out;
  }
  // A chunk given back by a pull whose waiter went. A closed cell wants
  // none, unless it passed its call on.
  void give_back(std::vector<uint8_t> chunk) {
    std::function<void(std::vector<uint8_t>)> to;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!closed) {
        ready.push_front(std::move(chunk));
        return;
      }
      to = forward;
    }
    if (to) to(std::move(chunk));
  }
  std::optional<std::vector<uint8_t>> take_ready() {
    std::lock_guard<std::mutex> lock(mu);
    if (closed || ready.empty()) return std::nullopt;
    std::vector<uint8_t> out = std::move(ready.front());
    ready.pop_front();
    return out;
  }
  // After a cancelled operation took the call with it, the next pull of a
  // streaming-response call says "cancelled" (once: until a caller has been
  // told), then the stream is over. A duplex call's pulls just end.
  bool owes_cancel() {
    std::lock_guard<std::mutex> lock(mu);
    return tells_cancel && !closed && !cancel_told && call_cancelled->load(std::memory_order_acquire);
  }
  bool ended_by_cancel() {
    std::lock_guard<std::mutex> lock(mu);
    return tells_cancel && call_cancelled->load(std::memory_order_acquire);
  }
  void told_cancel() {
    std::lock_guard<std::mutex> lock(mu);
    cancel_told = true;
  }
  bool is_closed() {
    std::lock_guard<std::mutex> lock(mu);
    return closed;
  }
  template <class F>
  auto with(F f) {
    std::lock_guard<std::mutex> lock(mu);
    return f(h ? &*h : nullptr);
  }

  std::mutex mu;
  std::optional<H> h;
  std::deque<std::vector<uint8_t>> ready;  // taken off the call before it, front first
  std::function<void(std::vector<uint8_t>)> forward;  // set by close_into
  bool closed = false;
  // Awaited objects: a close() made while an operation holds the call lets
  // that operation finish and put the call back; the next operation (or the
  // object's end) releases it.
  bool linger = false;
  bool tells_cancel = false;  // see owes_cancel()
  bool cancel_told = false;
  CancellationSource close_src;
  Semaphore turn{1};  // awaited operations wait here in arrival order
  // Set when a cancelled awaitable cancels the whole call; shared by the
  // halves of a split call, whose token is one.
  std::shared_ptr<std::atomic<bool>> call_cancelled = std::make_shared<std::atomic<bool>>(false);
};

template <class H>
struct CallValue {
  std::shared_ptr<Cell<H>> cell;
  std::shared_ptr<RuntimeGuard> guard;  // blocking objects wait on its runtime
  std::shared_ptr<MeshNode> node;       // awaited objects cancel through it
  uint64_t token = 0;
  uint64_t call_id = 0;
  bool flow = false;
  bool sync = true;
  bool org = false;  // later failures in the org vocabulary
  const char* closed_text = "";
};

struct OpFail {
  enum Kind { Closed, Aborted, Failed } kind = Closed;
  std::optional<RpcError> err;
};
template <class T>
using Op = Result<T, OpFail>;

OpFail failed(RpcError e) { return OpFail{OpFail::Failed, std::move(e)}; }

// ---- the operations, on the runtime ----

template <class H>
asio::awaitable<std::optional<SemaphorePermit>> wait_turn(const Cell<H>& cell, bool queue) {
  std::optional<SemaphorePermit> turn;
  if (!queue) co_return turn;
  auto got = co_await cell.turn.acquire();
  if (got) turn.emplace(std::move(*got));
  co_return turn;
}

// A pull's outcome on its way to the caller. A chunk not claimed (the
// awaitable was cancelled while it travelled) goes back to the front of the
// cell. It holds the pull's turn meanwhile, so the next pull starts only
// once the chunk was handed over or given back: one started earlier would
// wait on the call for a later chunk while this one sat in the cell.
using Pulled = Handoff<Op<Chunk>>;

// Without a cell, nothing goes back. (GCC 12 warns here as at pull_ready
// below, of the same read that never happens.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class H>
Pulled hand_over_chunk(Op<Chunk> r, std::shared_ptr<Cell<H>> cell, std::optional<SemaphorePermit> turn) {
  Pulled::GiveBack back;
  if (cell) {
    back = [cell](Op<Chunk> dropped) {
      if (dropped && *dropped) cell->give_back(std::move(**dropped));
    };
  }
  return Pulled(std::move(r), std::move(back), std::move(turn));
}
#pragma GCC diagnostic pop

template <class H>
asio::awaitable<Pulled> pull_chunk(std::shared_ptr<Cell<H>> cell, bool queue) {
  auto turn = co_await wait_turn(*cell, queue);
  // A chunk that came only after the caller cancelled the call is not kept
  // for a next pull: the call ended at the cancel.
  auto done = [&](Op<Chunk> r) {
    const bool keep = !cell->call_cancelled->load(std::memory_order_acquire);
    return hand_over_chunk(std::move(r), keep ? cell : nullptr, std::move(turn));
  };
  // One given back came before any cancel: it is always kept.
  if (auto given = cell->take_ready())
    co_return hand_over_chunk(Op<Chunk>(Chunk(std::move(*given))), cell, std::move(turn));
  std::optional<H> h = cell->take();
  // Nor, on a call that says "cancelled", is one read after it: a pull the
  // cancel overtook put the call back after taking a chunk that came first,
  // and the next pull says "cancelled" whatever the handler sends until the
  // cancel reaches it.
  if (h && cell->ended_by_cancel()) h.reset();
  if (!h && cell->owes_cancel()) co_return done(fail(failed(RpcError::cancelled())));
  if (!h) co_return done(fail(OpFail{}));
  StreamRead r = co_await h->next();
  if (!r) co_return done(fail(failed(std::move(r.error()))));
  if (!*r) co_return done(Chunk());  // the end: the call goes with `h`
  cell->put_back(std::move(*h));
  co_return done(std::move(*r));
}

// A send that failed only because the server had already answered (its
// end closed the upload credit) leaves the call in the cell: finish(), or
// the reads of a duplex call, then give that answer rather than "already
// closed". Any other failure ends the call with the operation.
template <class H>
void keep_if_answered(Cell<H>& cell, std::optional<H>& h, const RpcError& e) {
  if constexpr (requires { h->answered(); }) {
    const bool credit_closed =
        e.kind == orv::rpc::RpcErrorKind::Transport && e.message.ends_with(orv::mesh::kCreditClosed);
    if (credit_closed && h->answered()) {
      cell.put_back(std::move(*h));
      h.reset();
    }
  }
}

// A blocking send is aborted by close() from another thread. An awaited one
// (`queue`) is not: it runs to its end and reports what the core did, and
// a close() made meanwhile is seen by the next operation; the awaiting task
// gives it up by cancelling, which cancels the call.
template <class H>
asio::awaitable<Op<void>> send_item(std::shared_ptr<Cell<H>> cell, bool queue, std::vector<uint8_t> body) {
  auto turn = co_await wait_turn(*cell, queue);
  std::optional<H> h = cell->take();
  if (!h) co_return fail(OpFail{});
  if (queue) {
    auto sent = co_await h->send(std::move(body));
    if (!sent) {
      keep_if_answered(*cell, h, sent.error());
      co_return fail(failed(std::move(sent.error())));
    }
    cell->put_back(std::move(*h));  // dropped when the cell was closed meanwhile
    co_return Op<void>{};
  }
  auto raced = co_await with_cancel(cell->close_src.token(), h->send(std::move(body)));
  if (!raced) co_return fail(OpFail{OpFail::Aborted, std::nullopt});
  if (!*raced) {
    keep_if_answered(*cell, h, raced->error());
    co_return fail(failed(std::move(raced->error())));
  }
  if (!cell->put_back(std::move(*h))) co_return fail(OpFail{OpFail::Aborted, std::nullopt});
  co_return Op<void>{};
}

asio::awaitable<Op<std::vector<uint8_t>>> finish_call(std::shared_ptr<Cell<ClientStreamCall>> cell, bool queue) {
  auto turn = co_await wait_turn(*cell, queue);
  std::optional<ClientStreamCall> h = cell->take();
  if (!h) co_return fail(OpFail{});
  auto r = co_await h->finish();
  if (!r) co_return fail(failed(std::move(r.error())));
  co_return std::move(r->body);
}

asio::awaitable<Op<void>> finish_upload(std::shared_ptr<Cell<UploadHalf>> cell, bool queue) {
  auto turn = co_await wait_turn(*cell, queue);
  std::optional<UploadHalf> h = cell->take();
  if (!h) co_return fail(OpFail{});
  auto r = co_await h->finish();
  if (!r) co_return fail(failed(std::move(r.error())));
  co_return Op<void>{};
}

// The upload ends; the call stays for reading whatever the outcome.
asio::awaitable<Op<void>> finish_duplex_upload(std::shared_ptr<Cell<DuplexCall>> cell, bool queue) {
  auto turn = co_await wait_turn(*cell, queue);
  std::optional<DuplexCall> h = cell->take();
  if (!h) co_return fail(OpFail{});
  auto r = co_await h->finish_sending();
  cell->put_back(std::move(*h));
  if (!r) co_return fail(failed(std::move(r.error())));
  co_return Op<void>{};
}

// ---- results to Python ----

[[noreturn]] void stop(PyObject* exc) {
  PyErr_SetNone(exc);
  throw_current();
}

// How a handle reports its failures: what a closed handle says, and
// whether a failed call is told in the org vocabulary.
struct Voice {
  const char* closed_text;
  bool org;
};
template <class H>
Voice voice_of(const CallValue<H>& v) {
  return Voice{v.closed_text, v.org};
}

Error op_error(const OpFail& f, Voice voice) {
  switch (f.kind) {
    case OpFail::Closed:
      break;
    case OpFail::Aborted:
      return error(Exc::RpcError, kSendAborted);
    case OpFail::Failed:
      return voice.org ? org::org_rpc_error_exception(*f.err) : rpc_error_exception(*f.err);
  }
  return error(Exc::RpcError, voice.closed_text);
}

// Blocks (lock released) or hands out an awaitable, as the object is made.
template <class H, class T, class Conv>
Ref run(const CallValue<H>& v, asio::awaitable<T> work, Conv conv) {
  if (v.sync) return conv(v.guard->block_on(std::move(work)));
  std::shared_ptr<MeshNode> node = v.node;
  const uint64_t token = v.token;
  std::shared_ptr<std::atomic<bool>> cancelled = v.cell->call_cancelled;
  return spawn_awaitable(std::move(work), std::move(conv), [node, token, cancelled] {
    cancelled->store(true, std::memory_order_release);
    cancel_call_token(*node, token);
  });
}

// GCC 12 loses track of the engaged flag of an optional inside an expected
// moved through these paths and warns of a read that never happens.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// A chunk already there is taken without a trip to the runtime.
std::optional<Op<Chunk>> pull_ready(Cell<RpcStream>& cell) {
  std::optional<RpcStream> h = cell.take();
  if (!h) return Op<Chunk>(fail(OpFail{}));
  std::optional<StreamRead> r = h->try_next();
  if (!r) {
    cell.put_back(std::move(*h));
    return std::nullopt;
  }
  if (!*r) return Op<Chunk>(fail(failed(std::move(r->error()))));
  if (!**r) return Op<Chunk>(Chunk());
  cell.put_back(std::move(*h));
  return Op<Chunk>(std::move(**r));
}

template <class H>
Ref next_of(const CallValue<H>& v) {
  const bool sync = v.sync;
  const Voice text = voice_of(v);
  auto conv = [sync, text, cell = v.cell](Pulled pulled) -> Ref {
    Op<Chunk> r = pulled.claim();
    PyObject* end = sync ? PyExc_StopIteration : PyExc_StopAsyncIteration;
    if (!r) {
      if (r.error().err && r.error().err->kind == orv::rpc::RpcErrorKind::Cancelled) cell->told_cancel();
      if (!sync && r.error().kind == OpFail::Closed) stop(end);
      throw op_error(r.error(), text);
    }
    if (!*r) stop(end);
    return bytes(**r);
  };
  if constexpr (std::is_same_v<H, RpcStream>) {
    if (sync) {
      if (auto ready = pull_ready(*v.cell)) return conv(Pulled(std::move(*ready), nullptr));
    }
  }
  return run(v, pull_chunk(v.cell, !sync), std::move(conv));
}
#pragma GCC diagnostic pop

template <class H>
Ref send_of(const CallValue<H>& v, Args& a) {
  Bytes body = a.get<Bytes>(0);
  const Voice text = voice_of(v);
  return run(v, send_item(v.cell, !v.sync, std::vector<uint8_t>(body.begin(), body.end())), [text](Op<void> r) {
    if (!r) throw op_error(r.error(), text);
    return none();
  });
}

// ---- the classes ----

template <class H>
using Value = CallValue<H>;

extern const Class<Value<RpcStream>> rpc_stream_class;
extern const Class<Value<RpcStream>> async_rpc_stream_class;
extern const Class<Value<ClientStreamCall>> client_class;
extern const Class<Value<ClientStreamCall>> async_client_class;
extern const Class<Value<DuplexCall>> duplex_class;
extern const Class<Value<DuplexCall>> async_duplex_class;
extern const Class<Value<UploadHalf>> upload_sink_class;
extern const Class<Value<UploadHalf>> async_sink_class;
extern const Class<Value<RpcStream>> dstream_class;
extern const Class<Value<RpcStream>> async_dstream_class;

PyObject* self_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

template <class H, const Class<Value<H>>& Cls>
PyObject* iter_next(PyObject* self) {
  return entry([&] {
    Value<H> v = *Cls.borrow(self);  // shares; the object may go meanwhile
    return next_of(v);
  });
}

template <class H>
Ref m_send(Shared<Value<H>>& self, Args& a) {
  Value<H> v = *self;
  return send_of(v, a);
}
template <class H>
Ref m_close(Shared<Value<H>>& self, Args&) {
  self->cell->close();
  return none();
}
template <class H>
Ref m_aclose(Shared<Value<H>>& self, Args&) {
  self->cell->close();
  return spawn_awaitable([]() -> asio::awaitable<void> { co_return; }(), [] { return none(); });
}
template <class H>
Ref m_exit(Shared<Value<H>>& self, Args&) {
  self->cell->close();
  return to_python(false);
}
PyObject* enter_self(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}
template <class H>
Ref m_call_id(Shared<Value<H>>& self, Args&) {
  return to_python(self->call_id);
}
template <class H>
Ref m_flow(Shared<Value<H>>& self, Args&) {
  return to_python(self->flow);
}

Ref stream_flow(Shared<Value<RpcStream>>& self, Args&) {
  return to_python(self->cell->with([](RpcStream* s) { return s != nullptr && s->flow_controlled(); }));
}
Ref stream_grant(Shared<Value<RpcStream>>& self, Args& a) {
  const uint32_t n = a.get<uint32_t>(0);
  self->cell->with([n](RpcStream* s) {
    if (s != nullptr) s->grant(n);
    return 0;
  });
  return none();
}

Ref client_finish(Shared<Value<ClientStreamCall>>& self, Args&) {
  Value<ClientStreamCall> v = *self;
  const Voice text = voice_of(v);
  return run(v, finish_call(v.cell, !v.sync), [text](Op<std::vector<uint8_t>> r) {
    if (!r) throw op_error(r.error(), text);
    return bytes(*r);
  });
}
Ref sink_finish(Shared<Value<UploadHalf>>& self, Args&) {
  Value<UploadHalf> v = *self;
  const Voice text = voice_of(v);
  return run(v, finish_upload(v.cell, !v.sync), [text](Op<void> r) {
    if (!r) throw op_error(r.error(), text);
    return none();
  });
}
Ref duplex_finish_sending(Shared<Value<DuplexCall>>& self, Args&) {
  Value<DuplexCall> v = *self;
  const Voice text = voice_of(v);
  return run(v, finish_duplex_upload(v.cell, !v.sync), [text](Op<void> r) {
    if (!r) throw op_error(r.error(), text);
    return none();
  });
}

template <class H>
Value<H> value_like(const Value<H>& of, std::shared_ptr<Cell<H>> cell) {
  Value<H> v;
  v.cell = std::move(cell);
  v.guard = of.guard;
  v.node = of.node;
  v.token = of.token;
  v.call_id = of.call_id;
  v.sync = of.sync;
  v.org = of.org;
  return v;
}

Ref duplex_into_split(Shared<Value<DuplexCall>>& self, Args&) {
  const Value<DuplexCall>& v = *self;
  std::optional<DuplexCall> call = v.cell->take();
  if (!call) {
    // An awaited operation holds the call for the time of its step (and its
    // turn until its outcome is handed over): a split then is refused at once.
    if (!v.sync && !v.cell->is_closed() && !v.cell->turn.try_acquire()) {
      throw error(Exc::RpcError, "duplex call busy — split during in-flight call");
    }
    throw op_error(OpFail{}, voice_of(v));
  }
  auto [up, down] = std::move(*call).split();
  Value<UploadHalf> sink;
  sink.cell = std::make_shared<Cell<UploadHalf>>(UploadHalf{std::move(up)});
  sink.cell->linger = !v.sync;
  sink.flow = sink.cell->h->flow_controlled();
  Value<RpcStream> stream;
  stream.cell = std::make_shared<Cell<RpcStream>>(std::move(down));
  stream.cell->linger = !v.sync;
  // The call is spent; its halves carry on with cells of their own. The
  // receiving one takes the chunks already taken off the call, and the one
  // of a pull still on its way; it shares the call's turn, so its first
  // pull comes after that one.
  stream.cell->turn = v.cell->turn;
  stream.cell->call_cancelled = sink.cell->call_cancelled = v.cell->call_cancelled;
  std::weak_ptr<Cell<RpcStream>> successor = stream.cell;
  stream.cell->ready = v.cell->close_into([successor](std::vector<uint8_t> chunk) {
    if (auto c = successor.lock()) c->give_back(std::move(chunk));
  });
  sink.guard = stream.guard = v.guard;
  sink.node = stream.node = v.node;
  sink.token = stream.token = v.token;
  sink.call_id = stream.call_id = v.call_id;
  sink.sync = stream.sync = v.sync;
  sink.org = stream.org = v.org;
  sink.closed_text = "duplex sink already closed";
  stream.closed_text = "duplex stream already closed";
  Ref s = (v.sync ? upload_sink_class : async_sink_class).create(std::move(sink));
  Ref d = (v.sync ? dstream_class : async_dstream_class).create(std::move(stream));
  return take(PyTuple_Pack(2, s.get(), d.get()));
}

// ---- declarations ----

#define ORV_DECL(var, cls, T, name, doc, fn) const MethodDecl<Value<T>> var{&cls, name, doc, fn};

constexpr const char* kCloseDoc = "close($self)\n--\n\nEnd the call now: the server is told with CANCEL when the "
                                  "call is still running there. Idempotent; never waits.";
constexpr const char* kAcloseDoc = "aclose($self)\n--\n\nThe asynchronous alias of close(); the call is closed "
                                   "before the awaitable is returned.";
constexpr const char* kCallIdDoc = "call_id($self)\n--\n\nThe call id.";
constexpr const char* kExitDoc = "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\nClose the call (a block "
                                 "left without finishing cancels it); returns False.";
constexpr const char* kSendDoc = "send($self, body)\n--\n\nUpload one request chunk (the first goes out as the "
                                 "REQUEST), waiting for upload credit when the call has a request window. close() "
                                 "from another thread aborts a waiting send.";
constexpr const char* kAsyncSendDoc = "send($self, body)\n--\n\nUpload one request chunk (awaitable). Cancelling the "
                                      "awaiting task cancels the whole call.";
constexpr const char* kFlowDoc = "flow_controlled($self)\n--\n\nTrue when the call was opened with a window.";
constexpr const char* kEnterDoc = "__enter__($self)\n--\n\n";

// RpcStream / AsyncRpcStream
ORV_DECL(kStreamGrant, rpc_stream_class, RpcStream, "grant",
         "grant($self, n)\n--\n\nGrant n additional flow-control credits to the server's pump; does nothing if the "
         "call did not set stream_window_initial.",
         stream_grant)
ORV_DECL(kStreamFlow, rpc_stream_class, RpcStream, "flow_controlled",
         "flow_controlled($self)\n--\n\nTrue if the call set stream_window_initial.", stream_flow)
ORV_DECL(kStreamClose, rpc_stream_class, RpcStream, "close",
         "close($self)\n--\n\nClose the stream; sends CANCEL to the server best-effort. Idempotent.",
         m_close<RpcStream>)
PyMethodDef rpc_stream_methods[] = {method<kStreamGrant>(), method<kStreamFlow>(), method<kStreamClose>(), kMethodEnd};
PyType_Slot rpc_stream_slots[] = {{Py_tp_iter, reinterpret_cast<void*>(&self_iter)},
                                  {Py_tp_iternext, reinterpret_cast<void*>(&iter_next<RpcStream, rpc_stream_class>)},
                                  {0, nullptr}};
const Class<Value<RpcStream>> rpc_stream_class(
    {.name = "_orv.RpcStream",
     .doc = "", .methods = rpc_stream_methods, .slots = rpc_stream_slots});

ORV_DECL(kAStreamGrant, async_rpc_stream_class, RpcStream, "grant",
         "grant($self, n)\n--\n\nGrant n additional flow-control credits to the server's pump. Synchronous: it "
         "only tries the lock, and is skipped while a pull holds it.",
         stream_grant)
ORV_DECL(kAStreamFlow, async_rpc_stream_class, RpcStream, "flow_controlled",
         "flow_controlled($self)\n--\n\nTrue if the call set stream_window_initial. Synchronous: it only tries the "
         "lock, and answers False while a pull holds it.",
         stream_flow)
ORV_DECL(kAStreamClose, async_rpc_stream_class, RpcStream, "close",
         "close($self)\n--\n\nSynchronous: sets the closed flag and drops the inner stream if it can; a pull in "
         "flight observes the flag on its next check.",
         m_close<RpcStream>)
ORV_DECL(kAStreamAclose, async_rpc_stream_class, RpcStream, "aclose", kAcloseDoc, m_aclose<RpcStream>)
PyMethodDef astream_methods[] = {method<kAStreamGrant>(), method<kAStreamFlow>(), method<kAStreamClose>(),
                                 method<kAStreamAclose>(), kMethodEnd};
PyType_Slot astream_slots[] = {{Py_am_aiter, reinterpret_cast<void*>(&self_iter)},
                               {Py_am_anext, reinterpret_cast<void*>(&iter_next<RpcStream, async_rpc_stream_class>)},
                               {0, nullptr}};
const Class<Value<RpcStream>> async_rpc_stream_class(
    {.name = "_orv.AsyncRpcStream",
     .doc = "", .methods = astream_methods, .slots = astream_slots});

// ClientStreamCall / AsyncClientStreamCall
ORV_DECL(kClientSend, client_class, ClientStreamCall, "send", kSendDoc, m_send<ClientStreamCall>)
ORV_DECL(kClientFinish, client_class, ClientStreamCall, "finish",
         "finish($self)\n--\n\nEnd the upload and wait for the server's response; returns its body.", client_finish)
ORV_DECL(kClientClose, client_class, ClientStreamCall, "close", kCloseDoc, m_close<ClientStreamCall>)
ORV_DECL(kClientCallId, client_class, ClientStreamCall, "call_id", kCallIdDoc, m_call_id<ClientStreamCall>)
ORV_DECL(kClientFlow, client_class, ClientStreamCall, "flow_controlled", kFlowDoc, m_flow<ClientStreamCall>)
ORV_DECL(kClientExit, client_class, ClientStreamCall, "__exit__", kExitDoc, m_exit<ClientStreamCall>)
PyMethodDef client_methods[] = {method<kClientSend>(),
                                method<kClientFinish>(),
                                method<kClientCallId>(),
                                method<kClientFlow>(),
                                method<kClientClose>(),
                                {"__enter__", reinterpret_cast<PyCFunction>(&enter_self), METH_NOARGS, kEnterDoc},
                                method<kClientExit>(),
                                kMethodEnd};
const Class<Value<ClientStreamCall>> client_class(
    {.name = "_orv.ClientStreamCall",
     .doc = "Open client-streaming call. Push request chunks with send(bytes), then finish() to await the "
            "terminal response; close(), or leaving a with-block without finish(), abandons the call and the node "
            "cancels it.",
     .methods = client_methods});

ORV_DECL(kAClientSend, async_client_class, ClientStreamCall, "send", kAsyncSendDoc, m_send<ClientStreamCall>)
ORV_DECL(kAClientFinish, async_client_class, ClientStreamCall, "finish",
         "finish($self)\n--\n\nEnd the upload; the awaitable resolves to the response body.", client_finish)
ORV_DECL(kAClientCallId, async_client_class, ClientStreamCall, "call_id", kCallIdDoc, m_call_id<ClientStreamCall>)
ORV_DECL(kAClientFlow, async_client_class, ClientStreamCall, "flow_controlled", kFlowDoc, m_flow<ClientStreamCall>)
ORV_DECL(kAClientClose, async_client_class, ClientStreamCall, "close", kCloseDoc, m_close<ClientStreamCall>)
ORV_DECL(kAClientAclose, async_client_class, ClientStreamCall, "aclose", kAcloseDoc, m_aclose<ClientStreamCall>)
PyMethodDef aclient_methods[] = {method<kAClientSend>(),   method<kAClientFinish>(), method<kAClientCallId>(),
                                 method<kAClientFlow>(),   method<kAClientClose>(),  method<kAClientAclose>(),
                                 kMethodEnd};
const Class<Value<ClientStreamCall>> async_client_class(
    {.name = "_orv.AsyncClientStreamCall",
     .doc = "", .methods = aclient_methods});

// DuplexCall / AsyncDuplexCall
constexpr const char* kDuplexFlowDoc =
    "flow_controlled($self)\n--\n\nTrue if the call was opened with a request_window_initial other than None.";
ORV_DECL(kDuplexSend, duplex_class, DuplexCall, "send",
         "send($self, body)\n--\n\nPush one body chunk to the server. A concurrent close() interrupts the wait for "
         "upload credit through the close notification, as in ClientStreamCall.send.",
         m_send<DuplexCall>)
ORV_DECL(kDuplexFinish, duplex_class, DuplexCall, "finish_sending",
         "finish_sending($self)\n--\n\nClose the upload direction (REQUEST_END); the response stream stays open for "
         "further next() calls.",
         duplex_finish_sending)
ORV_DECL(kDuplexSplit, duplex_class, DuplexCall, "into_split",
         "into_split($self)\n--\n\nSplit the call into independent send and receive halves and return (sink, "
         "stream). Afterwards the DuplexCall is done: send, finish_sending and __next__ on it raise RpcError.",
         duplex_into_split)
ORV_DECL(kDuplexClose, duplex_class, DuplexCall, "close",
         "close($self)\n--\n\nClose the call: CANCEL is fired by the release of the core call. It may be repeated; "
         "a send() in flight that waits for credit is interrupted through the close notification.",
         m_close<DuplexCall>)
ORV_DECL(kDuplexCallId, duplex_class, DuplexCall, "call_id", kCallIdDoc, m_call_id<DuplexCall>)
ORV_DECL(kDuplexFlow, duplex_class, DuplexCall, "flow_controlled", kDuplexFlowDoc, m_flow<DuplexCall>)
ORV_DECL(kDuplexExit, duplex_class, DuplexCall, "__exit__", "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n",
         m_exit<DuplexCall>)
PyMethodDef duplex_methods[] = {method<kDuplexSend>(),
                                method<kDuplexFinish>(),
                                method<kDuplexSplit>(),
                                method<kDuplexCallId>(),
                                method<kDuplexFlow>(),
                                method<kDuplexClose>(),
                                {"__enter__", reinterpret_cast<PyCFunction>(&enter_self), METH_NOARGS, kEnterDoc},
                                method<kDuplexExit>(),
                                kMethodEnd};
PyType_Slot duplex_slots[] = {{Py_tp_iter, reinterpret_cast<void*>(&self_iter)},
                              {Py_tp_iternext, reinterpret_cast<void*>(&iter_next<DuplexCall, duplex_class>)},
                              {0, nullptr}};
const Class<Value<DuplexCall>> duplex_class(
    {.name = "_orv.DuplexCall",
     .doc = "Open duplex call. A combined send and receive surface: send() request chunks, iterate for response "
            "chunks; into_split() gives independent DuplexSink and DuplexStream halves for two threads.",
     .methods = duplex_methods,
     .slots = duplex_slots});

ORV_DECL(kADuplexSend, async_duplex_class, DuplexCall, "send",
         "send($self, body)\n--\n\nAsync push of one body chunk to the server.", m_send<DuplexCall>)
ORV_DECL(kADuplexFinish, async_duplex_class, DuplexCall, "finish_sending",
         "finish_sending($self)\n--\n\nSend REQUEST_END on the upload direction; the response side stays open for "
         "further __anext__ pulls.",
         duplex_finish_sending)
ORV_DECL(kADuplexSplit, async_duplex_class, DuplexCall, "into_split",
         "into_split($self)\n--\n\nSplit the call into independent send and receive halves; afterwards the "
         "AsyncDuplexCall is consumed.",
         duplex_into_split)
ORV_DECL(kADuplexCallId, async_duplex_class, DuplexCall, "call_id", "call_id($self)\n--\n\nReturn the call id.",
         m_call_id<DuplexCall>)
ORV_DECL(kADuplexFlow, async_duplex_class, DuplexCall, "flow_controlled", kDuplexFlowDoc, m_flow<DuplexCall>)
ORV_DECL(kADuplexClose, async_duplex_class, DuplexCall, "close",
         "close($self)\n--\n\nClose the call, which ends it toward the server when its core call is released; it "
         "may be repeated.",
         m_close<DuplexCall>)
ORV_DECL(kADuplexAclose, async_duplex_class, DuplexCall, "aclose", kAcloseDoc, m_aclose<DuplexCall>)
PyMethodDef aduplex_methods[] = {method<kADuplexSend>(),   method<kADuplexFinish>(), method<kADuplexSplit>(),
                                 method<kADuplexCallId>(), method<kADuplexFlow>(),   method<kADuplexClose>(),
                                 method<kADuplexAclose>(), kMethodEnd};
PyType_Slot aduplex_slots[] = {{Py_am_aiter, reinterpret_cast<void*>(&self_iter)},
                               {Py_am_anext, reinterpret_cast<void*>(&iter_next<DuplexCall, async_duplex_class>)},
                               {0, nullptr}};
const Class<Value<DuplexCall>> async_duplex_class(
    {.name = "_orv.AsyncDuplexCall",
     .doc = "", .methods = aduplex_methods, .slots = aduplex_slots});

// DuplexSink / AsyncDuplexSink
constexpr const char* kSinkFinishDoc = "finish($self)\n--\n\nEnd the upload (REQUEST_END) without waiting for "
                                       "responses, which arrive on the DuplexStream.";
ORV_DECL(kSinkSend, upload_sink_class, UploadHalf, "send", kSendDoc, m_send<UploadHalf>)
ORV_DECL(kSinkFinish, upload_sink_class, UploadHalf, "finish", kSinkFinishDoc, sink_finish)
ORV_DECL(kSinkClose, upload_sink_class, UploadHalf, "close",
         "close($self)\n--\n\nGive up the upload half; the call goes on for the stream. Idempotent.",
         m_close<UploadHalf>)
ORV_DECL(kSinkCallId, upload_sink_class, UploadHalf, "call_id", kCallIdDoc, m_call_id<UploadHalf>)
ORV_DECL(kSinkFlow, upload_sink_class, UploadHalf, "flow_controlled", kFlowDoc, m_flow<UploadHalf>)
ORV_DECL(kSinkExit, upload_sink_class, UploadHalf, "__exit__", kExitDoc, m_exit<UploadHalf>)
PyMethodDef sink_methods[] = {method<kSinkSend>(),
                              method<kSinkFinish>(),
                              method<kSinkCallId>(),
                              method<kSinkFlow>(),
                              method<kSinkClose>(),
                              {"__enter__", reinterpret_cast<PyCFunction>(&enter_self), METH_NOARGS, kEnterDoc},
                              method<kSinkExit>(),
                              kMethodEnd};
const Class<Value<UploadHalf>> upload_sink_class({.name = "_orv.DuplexSink",
                                                  .doc = "Send-half of a ``DuplexCall`` after ``into_split``.",
                                                  .methods = sink_methods});

ORV_DECL(kASinkSend, async_sink_class, UploadHalf, "send", "send($self, body)\n--\n\n", m_send<UploadHalf>)
ORV_DECL(kASinkFinish, async_sink_class, UploadHalf, "finish",
         "finish($self)\n--\n\nClose the upload direction (emit REQUEST_END). Consumes\n"
         "the sink \xE2\x80\x94 subsequent ``send`` raises ``RpcError``.",
         sink_finish)
ORV_DECL(kASinkCallId, async_sink_class, UploadHalf, "call_id", "call_id($self)\n--\n\n", m_call_id<UploadHalf>)
ORV_DECL(kASinkFlow, async_sink_class, UploadHalf, "flow_controlled", "flow_controlled($self)\n--\n\n",
         m_flow<UploadHalf>)
ORV_DECL(kASinkClose, async_sink_class, UploadHalf, "close", "close($self)\n--\n\n", m_close<UploadHalf>)
ORV_DECL(kASinkAclose, async_sink_class, UploadHalf, "aclose", "aclose($self)\n--\n\n", m_aclose<UploadHalf>)
PyMethodDef asink_methods[] = {method<kASinkSend>(), method<kASinkFinish>(), method<kASinkCallId>(),
                               method<kASinkFlow>(), method<kASinkClose>(),  method<kASinkAclose>(),
                               kMethodEnd};
const Class<Value<UploadHalf>> async_sink_class(
    {.name = "_orv.AsyncDuplexSink",
     .doc = "", .methods = asink_methods});

// DuplexStream / AsyncDuplexStream
ORV_DECL(kDStreamCallId, dstream_class, RpcStream, "call_id", "call_id($self)\n--\n\n", m_call_id<RpcStream>)
ORV_DECL(kDStreamClose, dstream_class, RpcStream, "close", "close($self)\n--\n\n", m_close<RpcStream>)
PyMethodDef dstream_methods[] = {method<kDStreamCallId>(), method<kDStreamClose>(), kMethodEnd};
PyType_Slot dstream_slots[] = {{Py_tp_iter, reinterpret_cast<void*>(&self_iter)},
                               {Py_tp_iternext, reinterpret_cast<void*>(&iter_next<RpcStream, dstream_class>)},
                               {0, nullptr}};
const Class<Value<RpcStream>> dstream_class({.name = "_orv.DuplexStream",
                                             .doc = "Receive-half of a ``DuplexCall`` after ``into_split``.\nPython iterator over response chunks.",
                                             .methods = dstream_methods,
                                             .slots = dstream_slots});

// The download half documents nothing beyond its signatures.
ORV_DECL(kADStreamCallId, async_dstream_class, RpcStream, "call_id", "call_id($self)\n--\n\n", m_call_id<RpcStream>)
ORV_DECL(kADStreamClose, async_dstream_class, RpcStream, "close", "close($self)\n--\n\n", m_close<RpcStream>)
ORV_DECL(kADStreamAclose, async_dstream_class, RpcStream, "aclose", "aclose($self)\n--\n\n", m_aclose<RpcStream>)
PyMethodDef adstream_methods[] = {method<kADStreamCallId>(), method<kADStreamClose>(), method<kADStreamAclose>(),
                                  kMethodEnd};
PyType_Slot adstream_slots[] = {{Py_am_aiter, reinterpret_cast<void*>(&self_iter)},
                                {Py_am_anext, reinterpret_cast<void*>(&iter_next<RpcStream, async_dstream_class>)},
                                {0, nullptr}};
const Class<Value<RpcStream>> async_dstream_class(
    {.name = "_orv.AsyncDuplexStream",
     .doc = "", .methods = adstream_methods, .slots = adstream_slots});
#undef ORV_DECL

// ---- opening ----

template <class H>
Value<H> opened(const MeshRpcValue& rpc, H call, bool sync, uint64_t token, bool flow, const char* text) {
  Value<H> v;
  v.call_id = call.call_id();
  v.cell = std::make_shared<Cell<H>>(std::move(call));
  v.cell->linger = !sync;
  v.guard = rpc.guard;
  v.node = rpc.node;
  v.token = token;
  v.flow = flow;
  v.sync = sync;
  v.closed_text = text;
  return v;
}

// Blocks for the opening, or resolves to the object when awaited.
template <class H, class Work, class Make>
Ref open_with(MeshRpcValue& self, bool sync, uint64_t token, Work work, Make make) {
  auto conv = [make](Result<H, RpcError> r) -> Ref {
    if (!r) throw rpc_error_exception(r.error());
    return make(std::move(*r));
  };
  if (sync) return conv(self.guard->block_on(std::move(work)));
  std::shared_ptr<MeshNode> node = self.node;
  return spawn_awaitable(std::move(work), std::move(conv), [node, token] { cancel_call_token(*node, token); });
}

asio::awaitable<Result<RpcStream, RpcError>> open_streaming(std::shared_ptr<MeshNode> node,
                                                            std::optional<uint64_t> target, std::string service,
                                                            SharedBody body, RpcCallOptions options) {
  const orv::mesh::MeshRpc rpc(std::move(node));
  if (target) co_return co_await rpc.call_streaming(*target, std::move(service), std::move(body), std::move(options));
  co_return co_await rpc.call_service_streaming(std::move(service), std::move(body), std::move(options));
}

asio::awaitable<Result<ClientStreamCall, RpcError>> open_client(std::shared_ptr<MeshNode> node, uint64_t target,
                                                                std::string service, RpcCallOptions options) {
  const orv::mesh::MeshRpc rpc(std::move(node));
  co_return co_await rpc.call_client_stream(target, std::move(service), std::move(options));
}

asio::awaitable<Result<DuplexCall, RpcError>> open_duplex(std::shared_ptr<MeshNode> node, uint64_t target,
                                                          std::string service, RpcCallOptions options) {
  const orv::mesh::MeshRpc rpc(std::move(node));
  co_return co_await rpc.call_duplex(target, std::move(service), std::move(options));
}

PyObject* opts_of(Args& a, size_t i) {
  auto opts = a.get<std::optional<Dict>>(i);
  return opts ? opts->obj : nullptr;
}

}  // namespace

Ref rpc_call_streaming(MeshRpcValue& self, Args& a, bool routed, bool sync) {
  size_t i = 0;
  std::optional<uint64_t> target;
  if (!routed) target = a.get<uint64_t>(i++);
  std::string service = a.get<std::string>(i++);
  Bytes request = a.get<Bytes>(i++);
  PyObject* opts = opts_of(a, i);
  RpcCallOptions options = stream_call_options(self.node, opts, sync);
  const uint64_t token = options.cancel_token.value_or(0);
  SharedBody body = request.empty() ? nullptr : std::make_shared<const std::vector<uint8_t>>(request.begin(), request.end());
  MeshRpcValue rpc = self;
  auto make = [rpc, sync, token](RpcStream s) {
    const bool flow = s.flow_controlled();
    Value<RpcStream> v = opened(rpc, std::move(s), sync, token, flow, "stream already closed");
    v.cell->tells_cancel = true;
    return (sync ? rpc_stream_class : async_rpc_stream_class).create(std::move(v));
  };
  return open_with<RpcStream>(self, sync, token,
                              open_streaming(self.node, target, std::move(service), std::move(body), std::move(options)),
                              make);
}

Ref rpc_call_client_stream(MeshRpcValue& self, Args& a, bool sync) {
  const uint64_t target = a.get<uint64_t>(0);
  std::string service = a.get<std::string>(1);
  RpcCallOptions options = stream_call_options(self.node, opts_of(a, 2), sync);
  const uint64_t token = options.cancel_token.value_or(0);
  MeshRpcValue rpc = self;
  auto make = [rpc, sync, token](ClientStreamCall c) {
    const bool flow = c.flow_controlled();
    return (sync ? client_class : async_client_class)
        .create(opened(rpc, std::move(c), sync, token, flow, "client-stream call already closed"));
  };
  return open_with<ClientStreamCall>(self, sync, token,
                                     open_client(self.node, target, std::move(service), std::move(options)), make);
}

Ref rpc_call_duplex(MeshRpcValue& self, Args& a, bool sync) {
  const uint64_t target = a.get<uint64_t>(0);
  std::string service = a.get<std::string>(1);
  RpcCallOptions options = stream_call_options(self.node, opts_of(a, 2), sync);
  const uint64_t token = options.cancel_token.value_or(0);
  MeshRpcValue rpc = self;
  auto make = [rpc, sync, token](DuplexCall c) {
    const bool flow = c.flow_controlled();
    return (sync ? duplex_class : async_duplex_class)
        .create(opened(rpc, std::move(c), sync, token, flow, "duplex call already closed"));
  };
  return open_with<DuplexCall>(self, sync, token, open_duplex(self.node, target, std::move(service), std::move(options)),
                               make);
}

// Built apart from opened(): sharing it with the public openings changes
// how GCC 12 inlines them, and it then warns about a read that never happens.
template <class H>
Value<H> org_value(H call, const OrgCallContext& c, bool flow, const char* text) {
  Value<H> v;
  v.call_id = call.call_id();
  v.cell = std::make_shared<Cell<H>>(std::move(call));
  v.cell->linger = !c.sync;
  v.guard = c.guard;
  v.node = c.node;
  v.token = c.token;
  v.flow = flow;
  v.sync = c.sync;
  v.org = true;
  v.closed_text = text;
  return v;
}

Ref org_stream_object(RpcStream s, const OrgCallContext& c) {
  Value<RpcStream> v = org_value(std::move(s), c, false, "stream already closed");
  v.cell->tells_cancel = true;
  return (c.sync ? rpc_stream_class : async_rpc_stream_class).create(std::move(v));
}

Ref org_client_stream_object(ClientStreamCall call, const OrgCallContext& c) {
  const bool flow = call.flow_controlled();
  return (c.sync ? client_class : async_client_class)
      .create(org_value(std::move(call), c, flow, "client-stream call already closed"));
}

Ref org_duplex_object(DuplexCall call, const OrgCallContext& c) {
  const bool flow = call.flow_controlled();
  return (c.sync ? duplex_class : async_duplex_class)
      .create(org_value(std::move(call), c, flow, "duplex call already closed"));
}

void register_stream_call_classes(ModuleBuilder& m) {
  m.add_class(rpc_stream_class);
  m.add_class(async_rpc_stream_class);
  m.add_class(client_class);
  m.add_class(async_client_class);
  m.add_class(duplex_class);
  m.add_class(async_duplex_class);
  m.add_class(upload_sink_class);
  m.add_class(async_sink_class);
  m.add_class(dstream_class);
  m.add_class(async_dstream_class);
  register_stream_serve_classes(m);
}

}  // namespace orv::py::mesh
