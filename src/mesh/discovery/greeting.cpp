// The greeting a newly registered peer gets: the node's own signed
// announcement (when it has one), and twice, after 250 ms and after a
// further 2 s, every unexpired announcement of other nodes the node holds.
// Nothing of it is acknowledged, reported or allowed to fail a handshake.
#include <chrono>

#include "common/async.h"
#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"
#include "wire/cached_clock.h"

namespace orv::mesh {
namespace {

constexpr std::chrono::milliseconds kCatchUpDelays[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(2000)};
constexpr std::chrono::milliseconds kDelayedAnnouncement{250};

}  // namespace

void NodeDiscovery::set_announcement_source(std::shared_ptr<AnnouncementSource> source) {
  state_.announcement_source_.store(std::move(source));
}

asio::awaitable<void> NodeDiscovery::send_announcement_to_peer(uint64_t peer_node_id) {
  auto source = state_.announcement_source_.load();
  if (!source) co_return;
  auto own = source->current(wire::cached_unix_nanos() / 1'000'000'000);
  if (!own) co_return;
  co_await push_announcement(node_.shared_from_this(), peer_node_id, wire::SharedBytes::copy_of(own->json),
                             own->org_scoped);
}

void NodeDiscovery::schedule_announcement_to_peer(uint64_t peer_node_id) {
  if (node_.is_shut_down()) return;
  spawn([](std::weak_ptr<MeshNode> weak, uint64_t peer) -> asio::awaitable<void> {
    co_await sleep_for(kDelayedAnnouncement);
    auto node = weak.lock();
    if (!node || node->is_shut_down()) co_return;
    co_await node->discovery().send_announcement_to_peer(peer);
  }(node_.weak_from_this(), peer_node_id));
}

asio::awaitable<void> NodeDiscovery::announcement_catch_up(std::weak_ptr<MeshNode> weak, uint64_t peer) {
  for (auto delay : kCatchUpDelays) {
    co_await sleep_for(delay);
    auto node = weak.lock();
    if (!node || node->is_shut_down()) co_return;
    // Collected first: no table lock is held while sending.
    const std::vector<std::string> due =
        node->discovery().announcements().relayed().due(peer, wire::cached_unix_nanos());
    if (!node->sessions().has_peer(peer)) continue;
    for (const auto& json : due) co_await push_announcement(node, peer, wire::SharedBytes::copy_of(json), {});
  }
}

void NodeDiscovery::spawn_announcement_catch_up(uint64_t peer_node_id) {
  if (node_.is_shut_down()) return;
  spawn(announcement_catch_up(node_.weak_from_this(), peer_node_id));
}

}  // namespace orv::mesh
