// The initiator side of the routed handshake: message 1 (carrying this
// node's full id) behind a route header to a next hop, the answer delivered
// by the receive path through the routed-handshake table, retries with a
// growing pause, and the registration of the routed path.

#include "common/async.h"
#include "common/le.h"
#include "mesh/mesh_node.h"
#include "mesh/stream/stream_types.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines here (as the test programs do at -O1): a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orv::mesh {

asio::awaitable<MeshResult<NodeHandshakes::RoutedAnswer>> NodeHandshakes::routed_handshake(
    PeerEndpoint endpoint, crypto::Key32 peer_public_key, uint64_t peer_node_id) {
  using R = MeshResult<RoutedAnswer>;
  auto self = node_.shared_from_this();
  auto built = wire::NoiseHandshake::build_initiator(node_.config_.psk.span(), peer_public_key,
                                                     handshake_prologue(node_.node_id_, peer_node_id));
  if (!built) co_return R(fail(AdapterError::fatal("handshake init failed: " + built.error().message)));
  uint8_t own_id[8];
  le::put64(own_id, node_.node_id_);
  auto message1 = built->write_message(own_id);
  if (!message1) co_return R(fail(AdapterError::connection("write_message failed: " + message1.error().message)));

  // One attempt per 32-bit peer key at a time: the check and the insertion
  // are one step under the shard lock.
  const uint32_t key = uint32_t(peer_node_id);
  RoutedWait mine{std::make_shared<wire::NoiseHandshake>(std::move(*built)), std::make_shared<std::mutex>(), {}};
  bool inserted = false;
  state_.routed_handshakes_.with_entry_locked(
      key,
      [&] {
        inserted = true;
        return mine;
      },
      [](RoutedWait&) {});
  if (!inserted)
    co_return R(fail(AdapterError::connection("connect_via: handshake already in flight for peer " +
                                              lower_hex_id(peer_node_id))));
  // However the attempt ends (also when its caller drops it), its own entry
  // goes, never a newer attempt's.
  auto guard = std::shared_ptr<void>(nullptr, [this, key, wait = mine](void*) {
    wait.answer.close();
    state_.routed_handshakes_.remove_if(key, [&](const RoutedWait& w) { return w.mu == wait.mu; });
  });

  RouteHeader header;
  header.source = uint32_t(node_.node_id_);
  header.destination = peer_node_id;
  auto frame = route_wrapped(header, handshake_datagram(*message1));
  auto sent = co_await node_.transport_->send_to_peer(endpoint, std::move(frame));
  if (!sent) co_return R(fail(AdapterError::connection("send failed: " + sent.error().message)));

  auto outcome = co_await with_timeout(mine.answer.wait(), node_.config_.handshake_timeout);
  if (!outcome) {
    // A reply that raced the deadline still wins.
    if (auto late = mine.answer.try_take(); late && *late) outcome = std::move(*late);
  }
  if (!outcome) co_return R(fail(AdapterError::connection("handshake timeout")));
  if (!*outcome) co_return R(fail(AdapterError::connection("handshake channel dropped")));
  RoutedAnswer answer = std::move(**outcome);
  if (!answer.keys) co_return R(fail(AdapterError::fatal("handshake failed: " + answer.error)));
  co_return R(std::move(answer));
}

asio::awaitable<MeshResult<uint64_t>> NodeHandshakes::connect_via(SocketAddr via, crypto::Key32 peer_public_key,
                                                                  uint64_t peer_node_id) {
  using R = MeshResult<uint64_t>;
  auto self = node_.shared_from_this();
  const PeerEndpoint endpoint = PeerEndpoint::direct(via);
  const uint64_t attempts = std::max<uint64_t>(node_.config_.handshake_retries, 1);
  for (uint64_t attempt = 1;; ++attempt) {
    auto answer = co_await routed_handshake(endpoint, peer_public_key, peer_node_id);
    if (answer) {
      std::optional<uint64_t> via_node = node_.sessions().peer_at(endpoint);
      if (via_node == peer_node_id) via_node.reset();
      PeerPath path{PeerPath::Kind::Routed, endpoint, via_node, answer->hops != 0};
      node_.sessions().register_session(peer_node_id, std::move(path), *answer->keys, std::nullopt);
      co_return peer_node_id;
    }
    if (attempt >= attempts) co_return R(fail(std::move(answer.error())));
    co_await sleep_for(std::chrono::milliseconds(100 * attempt));
  }
}

}  // namespace orv::mesh
