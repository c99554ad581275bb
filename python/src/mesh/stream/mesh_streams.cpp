// Streams from Python: the handles (OrvStream, AsyncOrvStream), their
// statistics (OrvStreamStats), the inbox (StreamInbox, StreamData), and the
// OrvMesh and AsyncOrvMesh methods that open, close, inspect and send.
//
// Opening, closing and statistics are table operations done with the
// interpreter lock held; sends and inbox waits release it.
#include <memory>

#include "common/json_record.h"
#include "core/awaitable.h"
#include "core/binding_runtime.h"
#include "core/convert.h"
#include "core/exceptions.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/runtime_guard.h"
#include "mesh/mesh_family.h"
#include "mesh/mesh_node.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {

using orv::mesh::lower_hex_id;
using orv::mesh::MeshNode;
using orv::mesh::MeshStream;
using orv::mesh::StreamError;
using orv::mesh::StreamResult;

namespace {

// Passed as the retry limit by both send_blocking methods, so "blocking" is a bounded wait on the
// send_with_retry path. By the backoff in the send_with_retry doc (5 ms doubling to 200 ms), the
// first six pauses add up to 315 ms and the other 4090 to 818 s, so a window that stays full holds
// the caller for over 13 minutes.
constexpr uint64_t kBlockingRetries = 4096;
// Used when max_retries is left out. By the same backoff, eight pauses come to 315 ms plus 2 x 200
// ms, about 0.7 s. The docs of both send_with_retry methods spell out the 8 by hand and must
// change with it.
constexpr uint64_t kDefaultRetries = 8;

// Carries no node: a synchronous send is a method of OrvMesh, which takes this handle as an
// argument and uses its own node.
struct StreamValue {
  MeshStream stream;
};
// Unlike StreamValue it shares ownership of the node, because its send methods are called on the
// handle itself, with no mesh at hand. The node object therefore lives at least as long as the
// handle.
struct AsyncStreamValue {
  std::shared_ptr<MeshNode> node;
  MeshStream stream;
};
// A copy made when stream_stats was called. It does not follow the stream afterwards; fresh
// numbers need another call.
struct StatsValue {
  orv::mesh::StreamStats stats;
};
struct InboxValue {
  std::shared_ptr<orv::mesh::StreamInbox> inbox;
};
// One received event, detached from the inbox it came from. The stream id is filled in from the
// inbox by data_of.
struct DataValue {
  uint64_t peer = 0;
  uint64_t stream_id = 0;
  wire::SharedBytes payload;
};

// Declared ahead because the functions below create and borrow these classes, while the
// definitions near the end need method tables that point back to those functions. The unnamed
// namespace keeps the names local to this source file.
extern const Class<StreamValue> stream_class;
extern const Class<AsyncStreamValue> async_stream_class;
extern const Class<StatsValue> stats_class;
extern const Class<InboxValue> inbox_class;
extern const Class<DataValue> data_class;

// The one place where a send failure gets its Python type, shared by the synchronous and the
// awaitable sends. Callers rely on Backpressure, NotConnected and SessionSuperseded having
// exceptions of their own, since they react to each differently. An oversized event is a fault in
// the argument, hence ValueError.
[[noreturn]] void raise_stream_error(const StreamError& e) {
  switch (e.kind) {
    case StreamError::Kind::Backpressure:
      throw error(Exc::BackpressureError, e.text());
    case StreamError::Kind::NotConnected:
      throw error(Exc::NotConnectedError, e.text());
    case StreamError::Kind::SessionSuperseded:
      throw error(Exc::SessionSupersededError, e.text());
    case StreamError::Kind::TransportFailure:
      throw runtime_error(e.text());
    case StreamError::Kind::EventTooLarge:
      throw value_error(e.text());
  }
  // Reached only by a kind with no case above. The switch has no default, so a compiler that
  // checks enum switches can point out a newly added kind, and until it gets a case it still
  // raises RuntimeError.
  throw runtime_error(e.text());
}

// Success carries no value, so it becomes None. The synchronous sends call this with the lock held
// again after the wait; async_send uses it as the conversion step of its awaitable.
Ref result_of(const StreamResult& r) {
  if (!r) raise_stream_error(r.error());
  return none();
}

// Open options from the converted arguments after the two ids.
orv::mesh::StreamOpenConfig open_options(const std::optional<std::string>& word, uint32_t window, uint8_t weight) {
  // Starts from the config's own defaults. With no reliability word, `reliable` keeps its default,
  // so only the window and the weight are set here.
  orv::mesh::StreamOpenConfig o;
  o.window_bytes = window;
  // A weight of 0 is raised to 1, not refused: 0 gives 1, 1 gives 1, 200 gives 200. The window
  // above gets no such floor, because 0 is a meaningful value there (no send credit limit).
  o.fairness_weight = std::max<uint8_t>(weight, 1);
  if (word) {
    auto mode = orv::mesh::parse_reliability(*word);
    if (!mode) {
      // Quoted and escaped, so that a word containing quotes or control characters still gives a
      // readable message.
      std::string quoted;
      json::append_debug_quoted(quoted, *word);
      throw value_error("unknown reliability mode " + quoted + "; expected \"fire_and_forget\" or \"reliable\"");
    }
    o.reliable = *mode;
  }
  return o;
}

// The arguments are converted before `node` is asked for the node (which
// refuses a shut-down one), and the reliability word is read after it.
template <class NodeOf>
MeshStream open_on(NodeOf node, Args& a) {
  // Every conversion below can throw, and none has touched the node yet, so a bad argument leaves
  // the streams as they were.
  const uint64_t peer = a.get<uint64_t>(0);
  const uint64_t id = a.get<uint64_t>(1);
  const auto word = a.get<std::optional<std::string>>(2);
  const uint32_t window = a.present(3) ? a.get<uint32_t>(3) : wire::DEFAULT_STREAM_WINDOW_BYTES;
  const uint8_t weight = a.present(4) ? a.get<uint8_t>(4) : uint8_t{1};
  MeshNode& live = node();
  // Throws for a shut-down OrvMesh. Coming before open_options, it makes a shut-down mesh win over
  // an unknown reliability word when a call has both.
  auto options = open_options(word, window, weight);
  auto r = live.streams().open_stream(peer, id, options);
  // Any failure to open is a RuntimeError with this prefix. The specific exception types of
  // raise_stream_error belong to sends only.
  if (!r) throw runtime_error("open_stream: " + r.error().to_string());
  return *r;
}

template <class NodeOf>
Ref close_on(NodeOf node, Args& a) {
  // The ids are converted before node() is called, as in open_on, so a wrong argument type is
  // reported even on a mesh that has been shut down.
  const uint64_t peer = a.get<uint64_t>(0);
  const uint64_t id = a.get<uint64_t>(1);
  // Addressed by id: whatever stream of that id the current session holds.
  if (auto session = node().sessions().session_of(peer)) session->streams().close_stream(id);
  // A peer without a session is not an error: the call does nothing and returns None, just as it
  // does after closing a stream.
  return none();
}

template <class NodeOf>
Ref stats_on(NodeOf node, Args& a) {
  const uint64_t peer = a.get<uint64_t>(0);
  const uint64_t id = a.get<uint64_t>(1);
  auto st = node().streams().stream_stats(peer, id);
  // No stats for this peer and id gives None, not an exception, so callers can use the method to
  // probe for a stream.
  if (!st) return none();
  return stats_class.create(StatsValue{*st});
}

// Copies the events twice, first out of the Python objects and then into shared buffers. The batch
// then owns its bytes and refers to no Python object, which is what lets a send run with the lock
// released, or after the Python call has returned. Order is kept, and an empty event stays in the
// batch as an entry of zero bytes.
std::vector<wire::SharedBytes> batch_of(Args& a, size_t i) {
  auto events = a.get<std::vector<std::vector<uint8_t>>>(i);
  std::vector<wire::SharedBytes> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(wire::SharedBytes::copy_of(std::span<const uint8_t>(e)));
  return out;
}

// Returns a reference to the mesh's own pointer, not a copy. That is enough for a call that keeps
// the interpreter lock to its end; code that releases the lock must copy the pointer first, as
// mesh_send does.
const std::shared_ptr<MeshNode>& live_stream_node(const OrvMeshValue& v) {
  if (!v.node) throw runtime_error(kNodeShutDown);
  return v.node;
}

// Runs a send to its end from a Python thread. Two layers of failure come back: the outer Result
// says whether the runtime could finish the work, the inner StreamResult says how the send itself
// went. Only the outer one is handled here; the inner one is left to result_of.
StreamResult wait_send(OrvMeshValue& mesh, asio::awaitable<StreamResult> work) {
  // A runtime worker that blocks here could be waiting for work that needs that same worker, so
  // this is refused before anything starts.
  if (orv::Runtime::on_worker_thread()) panic(orv::kBlockOnInsideRuntime);
  Result<StreamResult, orv::RuntimeError> r;
  {
    // The inner scope takes the lock back before the error handling below, which may build Python
    // exceptions. `r` is declared outside it so that the result outlives the scope.
    AllowThreads released;
    r = wait_released(mesh.guard->runtime(), std::move(work));
  }
  if (!r) {
    // An exception that escaped the work goes on with its own type. Only a runtime error without
    // one is reduced to its message.
    if (r.error().exception) std::rethrow_exception(r.error().exception);
    throw runtime_error(r.error().message);
  }
  return std::move(*r);
}

// ---- OrvMesh methods ----

auto live_stream_node_of(const OrvMeshValue& v) {
  // The node is looked up when the lambda is called, not when it is made; the helpers above depend
  // on this to convert arguments first. It holds `v` by reference, so it must not outlive the
  // method call that made it.
  return [&v]() -> MeshNode& { return *live_stream_node(v); };
}
Ref mesh_open_stream(Shared<OrvMeshValue>& self, Args& a) {
  return stream_class.create(StreamValue{open_on(live_stream_node_of(*self), a)});
}
Ref mesh_close_stream(Shared<OrvMeshValue>& self, Args& a) { return close_on(live_stream_node_of(*self), a); }
Ref mesh_stream_stats(Shared<OrvMeshValue>& self, Args& a) { return stats_on(live_stream_node_of(*self), a); }
Ref mesh_shard_for_stream(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t id = a.get<uint64_t>(0);
  const uint16_t n = live_stream_node(*self)->num_shards();
  // The shard is the id modulo the shard count: with 4 shards, stream 10 lands on shard 2 and
  // stream 12 on shard 0. The test for 0 avoids a division by zero and answers shard 0.
  return to_python(uint64_t(n == 0 ? 0 : id % n));
}

// stream, events[, max_retries], converted in that order: `retries_of`
// gives the retries (none for a single attempt).
template <class Retries>
Ref mesh_send(Shared<OrvMeshValue>& self, Args& a, Retries retries_of) {
  auto stream = a.borrow(0, stream_class);
  auto batch = batch_of(a, 1);
  // Called only now, so that a bad events argument is reported before a bad max_retries.
  const std::optional<uint64_t> retries = retries_of();
  // A copy of the pointer, on purpose. While the lock is released another thread can use the mesh,
  // and this copy keeps the node alive until the send has finished even if the mesh lets go of its
  // own.
  auto node = live_stream_node(*self);
  const MeshStream s = stream->stream;
  // Chosen by whether a count is present, not by its value: max_retries=0 still goes through
  // send_with_retry, and only send_on_stream takes the single-attempt path below.
  if (retries) return result_of(wait_send(*self, node->streams().send_with_retry(s, std::move(batch), *retries)));
  return result_of(wait_send(*self, node->streams().send_on_stream(s, std::move(batch))));
}
Ref mesh_send_on_stream(Shared<OrvMeshValue>& self, Args& a) {
  return mesh_send(self, a, [] { return std::optional<uint64_t>(); });
}
Ref mesh_send_with_retry(Shared<OrvMeshValue>& self, Args& a) {
  // max_retries is read as 32 bits and then widened to the 64 bits that send_with_retry takes. The
  // lambda holds `a` by reference, which is fine because mesh_send calls it before returning.
  return mesh_send(self, a, [&a] { return std::optional<uint64_t>(a.present(2) ? a.get<uint32_t>(2) : kDefaultRetries); });
}
Ref mesh_send_blocking(Shared<OrvMeshValue>& self, Args& a) {
  return mesh_send(self, a, [] { return std::optional<uint64_t>(kBlockingRetries); });
}

Ref mesh_open_stream_inbox(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t id = a.get<uint64_t>(0);
  // The 4096 is repeated by hand in the open_stream_inbox doc, so the two have to change together.
  const uint64_t capacity = a.present(1) ? a.get<uint64_t>(1) : 4096;
  auto inbox = live_stream_node(*self)->streams().open_stream_inbox(id, capacity);
  // A null result means that the stream id is taken: it can have one receiver at a time, and a
  // second open raises instead of replacing the first.
  if (!inbox) throw runtime_error("open_stream_inbox: stream " + lower_hex_id(id) + " already has a receiver");
  return inbox_class.create(InboxValue{std::shared_ptr<orv::mesh::StreamInbox>(std::move(inbox))});
}

// ---- AsyncOrvMesh methods (not awaitables) ----

Ref async_open_stream(std::shared_ptr<MeshNode> node, Args& a) {
  // The lambda refers to the local `node`, so the stream has to be opened before the next line
  // moves that pointer into the handle.
  auto s = open_on([&node]() -> MeshNode& { return *node; }, a);
  return async_stream_class.create(AsyncStreamValue{std::move(node), s});
}

// ---- handles ----

Ref stream_repr_text(const char* cls, const MeshStream& s) {
  return to_python(std::string(cls) + "(peer_node_id=" + lower_hex_id(s.peer_node_id) + ", stream_id=" + lower_hex_id(s.stream_id) +
                   ")");
}
// Installed as a raw type slot, so it gets a bare PyObject* and has to borrow the value itself,
// inside entry, where the declared methods receive it already borrowed.
PyObject* stream_repr(PyObject* self) {
  return entry([&] { return stream_repr_text("OrvStream", stream_class.borrow(self)->stream); });
}
PyObject* async_stream_repr(PyObject* self) {
  return entry([&] { return stream_repr_text("AsyncOrvStream", async_stream_class.borrow(self)->stream); });
}
Ref stream_id_of(Shared<StreamValue>& self) { return to_python(self->stream.stream_id); }
Ref stream_peer_of(Shared<StreamValue>& self) { return to_python(self->stream.peer_node_id); }
Ref async_stream_id_of(Shared<AsyncStreamValue>& self) { return to_python(self->stream.stream_id); }
Ref async_stream_peer_of(Shared<AsyncStreamValue>& self) { return to_python(self->stream.peer_node_id); }

// Common body of the three awaitable sends; no retry count means a single attempt. The batch is
// converted before this is called, so a bad events argument raises at the call and not when the
// result is awaited.
Ref async_send(Shared<AsyncStreamValue>& self, std::vector<wire::SharedBytes> batch, std::optional<uint64_t> retries) {
  // The coroutine lambda captures nothing and takes all it needs as parameters. Parameters are
  // moved or copied into the coroutine frame, while the lambda object dies at the end of this
  // statement, so captures would dangle once the send is suspended. The node pointer in the frame
  // also keeps the node alive if Python drops the handle during the send.
  return spawn_awaitable(
      [](std::shared_ptr<MeshNode> node, MeshStream s, std::vector<wire::SharedBytes> events,
         std::optional<uint64_t> n) -> asio::awaitable<StreamResult> {
        if (n) co_return co_await node->streams().send_with_retry(s, std::move(events), *n);
        co_return co_await node->streams().send_on_stream(s, std::move(events));
      }(self->node, self->stream, std::move(batch), retries),
      [](StreamResult r) { return result_of(r); });
}
Ref async_stream_send(Shared<AsyncStreamValue>& self, Args& a) { return async_send(self, batch_of(a, 0), std::nullopt); }
Ref async_stream_send_with_retry(Shared<AsyncStreamValue>& self, Args& a) {
  // Events first, then max_retries, the same order of errors as in mesh_send.
  auto batch = batch_of(a, 0);
  const uint64_t retries = a.present(1) ? a.get<uint32_t>(1) : kDefaultRetries;
  return async_send(self, std::move(batch), retries);
}
Ref async_stream_send_blocking(Shared<AsyncStreamValue>& self, Args& a) {
  return async_send(self, batch_of(a, 0), kBlockingRetries);
}

// ---- stats ----

#define ORV_STAT_GETTER(field) \
  Ref stat_##field(Shared<StatsValue>& self) { return to_python(self->stats.field); }
// Each line defines a getter stat_<field> that reads the StreamStats member of that name. A new
// counter needs a line here, an ORV_STAT_DECL line and an entry in stats_getset.
ORV_STAT_GETTER(tx_seq)
ORV_STAT_GETTER(rx_seq)
ORV_STAT_GETTER(inbound_pending)
ORV_STAT_GETTER(last_activity_ns)
ORV_STAT_GETTER(active)
ORV_STAT_GETTER(backpressure_events)
ORV_STAT_GETTER(tx_credit_remaining)
ORV_STAT_GETTER(tx_window)
ORV_STAT_GETTER(credit_grants_received)
ORV_STAT_GETTER(credit_grants_sent)
ORV_STAT_GETTER(inbound_dropped)
ORV_STAT_GETTER(tx_given_up)
#undef ORV_STAT_GETTER

// ---- inbox ----

Ref data_of(uint64_t stream_id, std::optional<orv::mesh::StreamInboxItem> item) {
  // Shared end of every receive: no item becomes None, whether the cause was a timeout, an empty
  // queue or a closed inbox. It creates Python objects, so it must run with the lock held.
  if (!item) return none();
  return data_class.create(DataValue{item->peer_node_id, stream_id, std::move(item->event)});
}

Ref inbox_recv(Shared<InboxValue>& self, Args& a) {
  // None selects the open-ended wait further down; a number, 0 included, selects a single bounded
  // wait.
  const auto timeout_ms = a.get<std::optional<uint64_t>>(0);
  auto& inbox = *self->inbox;
  if (timeout_ms) {
    std::optional<orv::mesh::StreamInboxItem> item;
    {
      AllowThreads released;
      // Keeps the wait within what 64-bit nanoseconds can hold. The limit is 9223372036854 ms,
      // about 292 years, so a huge timeout_ms is cut to that and cannot overflow into a negative
      // duration when converted.
      const auto capped = std::min<uint64_t>(*timeout_ms, uint64_t(INT64_MAX / 1'000'000));
      item = inbox.recv_timeout(std::chrono::milliseconds(capped));
    }
    return data_of(inbox.stream_id(), std::move(item));
  }
  // Slices of 200 ms, so a closed inbox and a signal end the wait. Once the
  // node that fed it has stopped, the queue answers at once and nothing more
  // can arrive: the wait ends as a timed one would.
  for (;;) {
    std::optional<orv::mesh::StreamInboxItem> item;
    {
      AllowThreads released;
      item = inbox.recv_timeout(std::chrono::milliseconds(200));
    }
    // Looked at before the closed test, so an event taken in this slice is still delivered when
    // the inbox was closed meanwhile.
    if (item) return data_of(inbox.stream_id(), std::move(item));
    if (inbox.is_closed() || !inbox.fed()) return none();
    // Needs the lock, which is why it stands outside the released scope. It runs pending Python
    // signal handlers, and an exception from one, such as KeyboardInterrupt, leaves recv here.
    // With 200 ms slices, Ctrl-C on an idle inbox takes effect within about that time.
    check(PyErr_CheckSignals());
  }
}
Ref inbox_try_recv(Shared<InboxValue>& self, Args&) {
  return data_of(self->inbox->stream_id(), self->inbox->try_recv());
}
Ref inbox_close(Shared<InboxValue>& self, Args&) { return to_python(self->inbox->close()); }
// Written as a plain C function because it has to return the inbox object itself, and a declared
// method sees only the value inside it. The borrow is a check that `self` can be used as an inbox;
// its result is not needed otherwise.
PyObject* inbox_enter(PyObject* self, PyObject*) {
  return entry([&] {
    auto use = inbox_class.borrow(self);
    return Ref::borrow(self);
  });
}
Ref inbox_exit(Shared<InboxValue>& self, Args&) {
  // The result is dropped, so leaving a with block looks the same whether or not its body had
  // already closed the inbox.
  self->inbox->close();
  return to_python(false);
}
Ref inbox_stream_id(Shared<InboxValue>& self) { return to_python(self->inbox->stream_id()); }
Ref inbox_dropped(Shared<InboxValue>& self) { return to_python(self->inbox->dropped()); }

Ref data_peer(Shared<DataValue>& self) { return to_python(self->peer); }
Ref data_stream(Shared<DataValue>& self) { return to_python(self->stream_id); }
// Builds a new bytes object at each read, so code that uses a large payload repeatedly should keep
// the result.
Ref data_payload(Shared<DataValue>& self) { return bytes(self->payload.span()); }
PyObject* data_repr(PyObject* self) {
  return entry([&] {
    auto v = data_class.borrow(self);
    // Shows the size in place of the content: an event of 5 bytes prints as payload=<5 bytes>, and
    // a large one does not flood a log.
    return to_python("StreamData(peer_node_id=" + lower_hex_id(v->peer) + ", stream_id=" + lower_hex_id(v->stream_id) +
                     ", payload=<" + std::to_string(v->payload.size()) + " bytes>)");
  });
}

// ---- declarations ----

constexpr const char* kOpenDoc =
    "open_stream($self, peer_node_id, stream_id, reliability=None, window_bytes=..., fairness_weight=1)\n--\n\n"
    "Open (or find) a stream to a connected peer. `reliability` is \"fire_and_forget\" (the default) or "
    "\"reliable\"; `window_bytes` is the send credit (65536 by default, 0 for none).";

// The docs open with the method's name and signature, then a "--" line. CPython splits that part
// off as __text_signature__, but only if the text starts with the method's own name, so renaming a
// method means changing both strings.
const MethodDecl<OrvMeshValue> kOpen{&orv_mesh(), "open_stream", kOpenDoc, mesh_open_stream};
const MethodDecl<OrvMeshValue> kCloseStream{&orv_mesh(), "close_stream",
                                            "close_stream($self, peer_node_id, stream_id)\n--\n\n"
                                            "Close the stream of that id on the peer's current session.",
                                            mesh_close_stream};
const MethodDecl<OrvMeshValue> kStats{&orv_mesh(), "stream_stats",
                                      "stream_stats($self, peer_node_id, stream_id)\n--\n\n"
                                      "A snapshot of the stream's counters, or None.",
                                      mesh_stream_stats};
const MethodDecl<OrvMeshValue> kShard{&orv_mesh(), "shard_for_stream",
                                      "shard_for_stream($self, stream_id)\n--\n\n"
                                      "The inbound shard the stream's events land on.",
                                      mesh_shard_for_stream};
const MethodDecl<OrvMeshValue> kSendOnStream{
    &orv_mesh(), "send_on_stream",
    "send_on_stream($self, stream, events)\n--\n\n"
    "Send a batch of events; BackpressureError when the window is full (nothing "
    "was sent).",
    mesh_send_on_stream};
const MethodDecl<OrvMeshValue> kSendRetry{&orv_mesh(), "send_with_retry",
                                          "send_with_retry($self, stream, events, max_retries=8)\n--\n\n"
                                          "Send, retrying backpressure with backoff (5 ms doubling to 200 ms). "
                                          "Transport errors and NotConnectedError are raised at once.",
                                          mesh_send_with_retry};
// The 4096 in the text is kBlockingRetries written out by hand.
const MethodDecl<OrvMeshValue> kSendBlocking{&orv_mesh(), "send_blocking",
                                             "send_blocking($self, stream, events)\n--\n\n"
                                             "Send, retrying backpressure up to 4096 times; releases the GIL.",
                                             mesh_send_blocking};
const MethodDecl<OrvMeshValue> kOpenInbox{&orv_mesh(), "open_stream_inbox",
                                          "open_stream_inbox($self, stream_id, capacity=4096)\n--\n\n"
                                          "Receive every event of a stream id, with its sender, in a StreamInbox.",
                                          mesh_open_stream_inbox};

// Passes a copy of the node pointer, which ends up owned by the new AsyncOrvStream. Closing and
// statistics only borrow the node for the length of the call.
Ref async_mesh_open_stream(Shared<AsyncMeshValue>& self, Args& a) { return async_open_stream(self->node, a); }
Ref async_mesh_close_stream(Shared<AsyncMeshValue>& self, Args& a) {
  return close_on([&self]() -> MeshNode& { return *self->node; }, a);
}
Ref async_mesh_stream_stats(Shared<AsyncMeshValue>& self, Args& a) {
  return stats_on([&self]() -> MeshNode& { return *self->node; }, a);
}

const MethodDecl<AsyncMeshValue> kAsyncOpen{&async_orv_mesh(), "open_stream",
                                            "open_stream($self, peer_node_id, stream_id, reliability=None, "
                                            "window_bytes=..., fairness_weight=1)\n--\n\n"
                                            "Open (or find) a stream; returns an AsyncOrvStream (not an awaitable).",
                                            async_mesh_open_stream};
const MethodDecl<AsyncMeshValue> kAsyncClose{&async_orv_mesh(), "close_stream",
                                             "close_stream($self, peer_node_id, stream_id)\n--\n\n"
                                             "Close the stream of that id on the peer's current session.",
                                             async_mesh_close_stream};
const MethodDecl<AsyncMeshValue> kAsyncStats{&async_orv_mesh(), "stream_stats",
                                             "stream_stats($self, peer_node_id, stream_id)\n--\n\n"
                                             "A snapshot of the stream's counters, or None.",
                                             async_mesh_stream_stats};

// The awaitable sends hang on the stream handle, so events is argument 0 here, where the OrvMesh
// methods have the stream at 0 and events at 1.
const MethodDecl<AsyncStreamValue> kAsyncSend{&async_stream_class, "send",
                                              "send($self, events)\n--\n\nSend a batch (awaitable).",
                                              async_stream_send};
const MethodDecl<AsyncStreamValue> kAsyncSendRetry{
    &async_stream_class, "send_with_retry",
    "send_with_retry($self, events, max_retries=8)\n--\n\nSend, retrying backpressure (awaitable).",
    async_stream_send_with_retry};
const MethodDecl<AsyncStreamValue> kAsyncSendBlocking{
    &async_stream_class, "send_blocking",
    "send_blocking($self, events)\n--\n\nSend, retrying backpressure up to 4096 times (awaitable).",
    async_stream_send_blocking};

// The declarations take only the address of their class object, so they can stand before its
// definition.
const GetterDecl<StreamValue> kStreamId{&stream_class, "stream_id", "The stream id.", stream_id_of};
const GetterDecl<StreamValue> kStreamPeer{&stream_class, "peer_node_id", "The peer node id.", stream_peer_of};
const GetterDecl<AsyncStreamValue> kAsyncStreamId{&async_stream_class, "stream_id", "The stream id.",
                                                  async_stream_id_of};
const GetterDecl<AsyncStreamValue> kAsyncStreamPeer{&async_stream_class, "peer_node_id", "The peer node id.",
                                                    async_stream_peer_of};

// The field name itself becomes the Python attribute (#field), so renaming a StreamStats member
// also renames what Python callers see.
#define ORV_STAT_DECL(field, doc) const GetterDecl<StatsValue> kStat_##field{&stats_class, #field, doc, stat_##field};
ORV_STAT_DECL(tx_seq, "Send sequence number.")
ORV_STAT_DECL(rx_seq, "Receive sequence number.")
ORV_STAT_DECL(inbound_pending, "Received events still queued.")
ORV_STAT_DECL(last_activity_ns, "Last activity, Unix nanoseconds.")
ORV_STAT_DECL(active, "Whether the stream is active.")
ORV_STAT_DECL(backpressure_events, "Sends that found too little credit.")
ORV_STAT_DECL(tx_credit_remaining, "Send credit left, in bytes.")
ORV_STAT_DECL(tx_window, "Send window in bytes (0: unbounded).")
ORV_STAT_DECL(credit_grants_received, "Credit grants received.")
ORV_STAT_DECL(credit_grants_sent, "Credit grants sent.")
ORV_STAT_DECL(inbound_dropped, "Received events dropped because the shard queue or inbox waiting for them was full.")
ORV_STAT_DECL(tx_given_up, "Sent events whose packets were given up after their attempts went unanswered.")
#undef ORV_STAT_DECL

const MethodDecl<InboxValue> kRecv{&inbox_class, "recv",
                                   "recv($self, timeout_ms=None)\n--\n\n"
                                   "The next event as StreamData, or None on timeout or once closed.",
                                   inbox_recv};
const MethodDecl<InboxValue> kTryRecv{&inbox_class, "try_recv",
                                      "try_recv($self)\n--\n\nThe next event if one is waiting, else None.",
                                      inbox_try_recv};
const MethodDecl<InboxValue> kInboxClose{&inbox_class, "close",
                                         "close($self)\n--\n\nStop receiving; True for the call that stopped it.",
                                         inbox_close};
const MethodDecl<InboxValue> kInboxExit{&inbox_class, "__exit__", "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
    "Context-manager exit: closes the inbox; returns False so that an exception in flight propagates.", inbox_exit};
const GetterDecl<InboxValue> kInboxStreamId{&inbox_class, "stream_id", "The stream id.", inbox_stream_id};
const GetterDecl<InboxValue> kInboxDropped{&inbox_class, "dropped", "Events dropped because the inbox was full.",
                                           inbox_dropped};

const GetterDecl<DataValue> kDataPeer{&data_class, "peer_node_id", "The sending peer's node id.", data_peer};
const GetterDecl<DataValue> kDataStream{&data_class, "stream_id", "The stream id.", data_stream};
const GetterDecl<DataValue> kDataPayload{&data_class, "payload", "The event's bytes.", data_payload};

// No methods, but the table still needs its end marker, since CPython reads these tables up to the
// sentinel. The tables are static because the type keeps pointers into them.
PyMethodDef stream_methods[] = {kMethodEnd};
PyGetSetDef stream_getset[] = {getter<kStreamId>(), getter<kStreamPeer>(), kGetSetEnd};
PyType_Slot stream_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&stream_repr)}, {0, nullptr}};
const Class<StreamValue> stream_class({.name = "_orv.OrvStream",
                                       .doc = "Handle to an open stream. Opaque to Python callers.\n\n"
                                              "See AsyncOrvStream for the asynchronous twin.",
                                       .methods = stream_methods,
                                       .getset = stream_getset,
                                       .slots = stream_slots});

PyMethodDef async_stream_methods[] = {method<kAsyncSend>(), method<kAsyncSendRetry>(), method<kAsyncSendBlocking>(),
                                      kMethodEnd};
PyGetSetDef async_stream_getset[] = {getter<kAsyncStreamId>(), getter<kAsyncStreamPeer>(), kGetSetEnd};
PyType_Slot async_stream_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&async_stream_repr)}, {0, nullptr}};
const Class<AsyncStreamValue> async_stream_class({.name = "_orv.AsyncOrvStream",
                                                  .doc = "The asynchronous sibling of OrvStream: its send* methods "
                                                         "return awaitables.",
                                                  .methods = async_stream_methods,
                                                  .getset = async_stream_getset,
                                                  .slots = async_stream_slots});

PyMethodDef stats_methods[] = {kMethodEnd};
// A stat shows up in Python only if it is listed here; its getter and declaration alone do not
// expose it.
PyGetSetDef stats_getset[] = {getter<kStat_tx_seq>(),
                              getter<kStat_rx_seq>(),
                              getter<kStat_inbound_pending>(),
                              getter<kStat_last_activity_ns>(),
                              getter<kStat_active>(),
                              getter<kStat_backpressure_events>(),
                              getter<kStat_tx_credit_remaining>(),
                              getter<kStat_tx_window>(),
                              getter<kStat_credit_grants_received>(),
                              getter<kStat_credit_grants_sent>(),
                              getter<kStat_inbound_dropped>(),
                              getter<kStat_tx_given_up>(),
                              kGetSetEnd};
const Class<StatsValue> stats_class(
    {.name = "_orv.OrvStreamStats", .doc = "Snapshot of per-stream stats.", .methods = stats_methods,
     .getset = stats_getset});

// __enter__ is entered by hand since inbox_enter is a plain C function. With METH_NOARGS its
// second parameter is always null, and it is ignored.
PyMethodDef inbox_methods[] = {
    method<kRecv>(),
    method<kTryRecv>(),
    method<kInboxClose>(),
    {"__enter__", reinterpret_cast<PyCFunction>(&inbox_enter), METH_NOARGS, "__enter__($self)\n--\n\n"
    "Context-manager entry: returns the inbox itself."},
    method<kInboxExit>(),
    kMethodEnd};
PyGetSetDef inbox_getset[] = {getter<kInboxStreamId>(), getter<kInboxDropped>(), kGetSetEnd};
const Class<InboxValue> inbox_class({.name = "_orv.StreamInbox",
                                     .doc = "Every event of one stream id, from any peer, with its sender.",
                                     .methods = inbox_methods,
                                     .getset = inbox_getset});

PyMethodDef data_methods[] = {kMethodEnd};
PyGetSetDef data_getset[] = {getter<kDataPeer>(), getter<kDataStream>(), getter<kDataPayload>(), kGetSetEnd};
PyType_Slot data_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&data_repr)}, {0, nullptr}};
const Class<DataValue> data_class({.name = "_orv.StreamData",
                                   .doc = "One event received through a StreamInbox.",
                                   .methods = data_methods,
                                   .getset = data_getset,
                                   .slots = data_slots});

PyMethodDef mesh_stream_methods[] = {method<kOpen>(),         method<kCloseStream>(),  method<kStats>(),
                                     method<kShard>(),        method<kSendOnStream>(), method<kSendRetry>(),
                                     method<kSendBlocking>(), method<kOpenInbox>(),    kMethodEnd};
// Shorter than the OrvMesh table: sends are methods of AsyncOrvStream, and the shard lookup and
// the inbox are offered on OrvMesh only.
PyMethodDef async_mesh_stream_methods[] = {method<kAsyncOpen>(), method<kAsyncClose>(), method<kAsyncStats>(),
                                           kMethodEnd};

}  // namespace

// The two mesh classes are declared elsewhere and only gain methods here, through add_methods; the
// five classes defined above are added to the module itself.
void register_stream_classes(ModuleBuilder& m) {
  add_methods(orv_mesh().type(), mesh_stream_methods);
  add_methods(async_orv_mesh().type(), async_mesh_stream_methods);
  m.add_class(stream_class);
  m.add_class(stats_class);
  m.add_class(async_stream_class);
  m.add_class(inbox_class);
  m.add_class(data_class);
}

}  // namespace orv::py::mesh
