// Sessions from Python: accept and connect (the two sides of a handshake)
// on OrvMesh and AsyncOrvMesh, the count of connected peers, and a route to
// a node through a next hop.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/async.h"
#include "common/hex.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "mesh/mesh_calls.h"
#include "mesh/mesh_family.h"
#include "mesh/mesh_node.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {

using orv::mesh::AdapterError;
using orv::mesh::MeshNode;
using orv::mesh::MeshResult;

namespace {

struct ConnectArgs {
  SocketAddr addr;
  crypto::Key32 key;
  uint64_t peer;
};
ConnectArgs connect_args(Args& a) {
  const auto addr_text = a.get<std::string>(0);
  const auto key_text = a.get<std::string>(1);
  const auto peer = a.get<uint64_t>(2);
  auto addr = SocketAddr::parse(addr_text);
  if (!addr) throw value_error("invalid address: " + addr.error());
  auto key = hex::decode(key_text);
  if (!key) throw value_error("invalid hex: " + key.error());
  if (key->size() != 32) throw value_error("public key must be 32 bytes");
  ConnectArgs out{*addr, {}, peer};
  std::copy(key->begin(), key->end(), out.key.begin());
  return out;
}

Ref mesh_accept(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t peer = a.get<uint64_t>(0);
  auto node = live_node(*self);
  auto r = wait_mesh_released(*self->guard, node->handshakes().accept(peer));
  if (!r) raise_or(r.error(), "accept: ");
  return to_python(address_text(*r));
}

Ref mesh_connect(Shared<OrvMeshValue>& self, Args& a) {
  ConnectArgs c = connect_args(a);
  auto node = live_node(*self);
  auto r = wait_mesh_released(*self->guard, node->handshakes().connect(c.addr, c.key, c.peer));
  if (!r) raise_or(r.error(), "connect: ");
  return none();
}

Ref mesh_add_route(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t dest = a.get<uint64_t>(0);
  const auto hop_text = a.get<std::string>(1);
  const auto& node = live_node(*self);
  auto hop = SocketAddr::parse(hop_text);
  if (!hop) throw value_error("invalid address: " + hop.error());
  node->sessions().add_route(dest, *hop);
  return none();
}

Ref mesh_peer_count(Shared<OrvMeshValue>& self, Args&) {
  return to_python(uint64_t(live_node(*self)->sessions().peer_count()));
}

const MethodDecl<OrvMeshValue> kAccept{&orv_mesh(), "accept",
                                       "accept($self, peer_node_id)\n--\n\n"
                                       "Accept an incoming connection (responder side).",
                                       mesh_accept};
const MethodDecl<OrvMeshValue> kConnect{&orv_mesh(), "connect",
                                        "connect($self, peer_addr, peer_public_key, peer_node_id)\n--\n\n"
                                        "Connect to a peer (initiator side).",
                                        mesh_connect};
const MethodDecl<OrvMeshValue> kAddRoute{&orv_mesh(), "add_route",
                                         "add_route($self, dest_node_id, next_hop_addr)\n--\n\nAdd a route.",
                                         mesh_add_route};
const MethodDecl<OrvMeshValue> kPeerCount{&orv_mesh(), "peer_count",
                                          "peer_count($self)\n--\n\nThe number of connected peers.", mesh_peer_count};

// ---- AsyncOrvMesh ----

// A handshake whose awaitable is cancelled must have let go of the socket and
// of its pending registration before the canceller goes on: the accept or
// connect that follows, often at once and to the same peer, would otherwise
// race the one still unwinding for the peer's datagrams and lose the answer
// to it. So the cancel stops the handshake itself and waits, with the lock
// released, until its frame is gone (whether it ever ran or not).
class HandshakeStop {
 public:
  // Held only by the handshake's frame; its end is the handshake's end.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<HandshakeStop> stop) : stop_(std::move(stop)) {}
    ~Hold() { stop_->ended(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    orv::CancellationToken token() const { return stop_->source_.token(); }

   private:
    std::shared_ptr<HandshakeStop> stop_;
  };

  // Runs as the awaitable's cancel hook, on the loop's thread with the lock.
  void stop_and_wait() {
    source_.cancel();
    AllowThreads unlocked;
    std::unique_lock lock(mu_);
    // Unwinding takes microseconds; the bound only keeps a wedged runtime
    // from holding the loop.
    ended_cv_.wait_for(lock, kUnwindBound, [&] { return ended_; });
  }

 private:
  static constexpr std::chrono::seconds kUnwindBound{5};

  void ended() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    ended_cv_.notify_all();
  }

  orv::CancellationSource source_;
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

template <class T>
asio::awaitable<MeshResult<T>> stoppable(std::shared_ptr<HandshakeStop::Hold> hold, asio::awaitable<MeshResult<T>> work) {
  auto r = co_await orv::with_cancel(hold->token(), std::move(work));
  // Stopped: the awaitable is cancelled already and nobody sees this.
  if (!r) co_return MeshResult<T>(fail(AdapterError::shutdown()));
  co_return std::move(*r);
}

template <class T, class C>
Ref spawn_handshake(asio::awaitable<MeshResult<T>> work, C convert) {
  auto stop = std::make_shared<HandshakeStop>();
  auto hold = std::make_shared<HandshakeStop::Hold>(stop);
  return spawn_awaitable(stoppable<T>(std::move(hold), std::move(work)), std::move(convert),
                         [stop] { stop->stop_and_wait(); });
}

Ref async_accept(Shared<AsyncMeshValue>& self, Args& a) {
  const uint64_t peer = a.get<uint64_t>(0);
  return spawn_handshake(
      [](std::shared_ptr<MeshNode> node, uint64_t id) -> asio::awaitable<MeshResult<SocketAddr>> {
        co_return co_await node->handshakes().accept(id);
      }(self->node, peer),
      [](MeshResult<SocketAddr> r) {
        if (!r) raise_or(r.error(), "accept: ");
        return to_python(address_text(*r));
      });
}

Ref async_connect(Shared<AsyncMeshValue>& self, Args& a) {
  ConnectArgs c = connect_args(a);
  return spawn_handshake(
      [](std::shared_ptr<MeshNode> node, ConnectArgs args) -> asio::awaitable<MeshResult<uint64_t>> {
        co_return co_await node->handshakes().connect(args.addr, args.key, args.peer);
      }(self->node, c),
      [](MeshResult<uint64_t> r) {
        if (!r) raise_or(r.error(), "connect: ");
        return none();
      });
}

Ref async_peer_count(Shared<AsyncMeshValue>& self, Args&) { return to_python(uint64_t(self->node->sessions().peer_count())); }

const MethodDecl<AsyncMeshValue> kAsyncAccept{
    &async_orv_mesh(), "accept",
    "accept($self, peer_node_id)\n--\n\nAccept an incoming connection.\n\n"
    "Returns an awaitable resolving to the peer's observed address and port as a string.",
    async_accept};
const MethodDecl<AsyncMeshValue> kAsyncConnect{
    &async_orv_mesh(), "connect",
    "connect($self, peer_addr, peer_public_key, peer_node_id)\n--\n\nInitiate a handshake to `peer_addr`.\n\n"
    "Returns an awaitable resolving to None on success.",
    async_connect};
const MethodDecl<AsyncMeshValue> kAsyncPeerCount{&async_orv_mesh(), "peer_count",
                                                 "peer_count($self)\n--\n\nThe number of connected peers.",
                                                 async_peer_count};

PyMethodDef session_methods[] = {method<kAccept>(), method<kConnect>(), method<kAddRoute>(), method<kPeerCount>(),
                                 kMethodEnd};
PyMethodDef async_session_methods[] = {method<kAsyncAccept>(), method<kAsyncConnect>(), method<kAsyncPeerCount>(),
                                       kMethodEnd};

}  // namespace

void register_session_methods(ModuleBuilder&) {
  add_methods(orv_mesh().type(), session_methods);
  add_methods(async_orv_mesh().type(), async_session_methods);
}

}  // namespace orv::py::mesh
