// Route withdrawals: the flood a node sends when it loses a peer (and when
// it passes a received withdrawal on), and the 0x0C01 receive branch.
//
// A receiver believes a withdrawal only from a peer with a session, only
// when its sequence is new for that (sender, lost node) pair, and only about
// a third node. It drops its routes to the lost node that lead through the
// sender; when that leaves no usable route it goes direct if it has its own
// session to the lost node, and otherwise passes the withdrawal on, at most
// 64 such floods running at once.
#include "mesh/relay/route_withdrawal.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "common/async.h"
#include "common/le.h"
#include "mesh/mesh_node.h"
#include "mesh/sensing/sensing_node.h"

namespace orv::mesh {

namespace {

constexpr uint32_t kMaxPassOnTasks = 64;

size_t mix_pair(uint64_t a, uint64_t b) noexcept {
  return std::hash<uint64_t>{}(a ^ (b * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL));
}

}  // namespace

std::optional<RouteWithdrawal> RouteWithdrawal::read(std::span<const uint8_t> bytes) {
  if (bytes.size() != kLen) return std::nullopt;
  return RouteWithdrawal{le::u64(bytes.data()), le::u64(bytes.data() + 8)};
}

std::array<uint8_t, RouteWithdrawal::kLen> RouteWithdrawal::bytes() const {
  std::array<uint8_t, kLen> out{};
  le::put64(out.data(), lost_node);
  le::put64(out.data() + 8, sequence);
  return out;
}

size_t WithdrawalKeyHash::operator()(const WithdrawalKey& k) const noexcept {
  return mix_pair(k.lost_node, k.sender.value_or(0)) ^ size_t(k.sender.has_value());
}

size_t WithdrawalSeenTable::PairHash::operator()(const std::pair<uint64_t, uint64_t>& k) const noexcept {
  return mix_pair(k.first, k.second);
}

bool WithdrawalForwardTimes::admit(const WithdrawalKey& key, uint64_t now_ns) {
  auto old_enough = [&](uint64_t stamp) { return now_ns > stamp && now_ns - stamp >= kMinGapNs; };
  bool created = false;
  const bool go = times_.with_entry_locked(
      key,
      [&] {
        created = true;
        return now_ns;
      },
      [&](uint64_t& stamp) {
        if (created) return true;
        if (!old_enough(stamp)) return false;
        stamp = now_ns;
        return true;
      });
  if (!go) return false;
  if (times_.size() > kPruneAbove)
    times_.retain_not([&](const WithdrawalKey&, const uint64_t& stamp) { return old_enough(stamp); });
  return true;
}

bool WithdrawalSeenTable::fresh(uint64_t sender, uint64_t lost_node, uint64_t sequence) {
  const uint64_t tick = ticks_.fetch_add(1, std::memory_order_relaxed);
  bool created = false;
  const bool is_new = seen_.with_entry_locked(
      {sender, lost_node},
      [&] {
        created = true;
        return Seen{sequence, tick};
      },
      [&](Seen& s) {
        if (created) return true;
        s.tick = tick;
        if (sequence <= s.sequence) return false;
        s.sequence = sequence;
        return true;
      });
  trim();
  return is_new;
}

void WithdrawalSeenTable::trim() {
  if (seen_.size() <= kTrimAbove) return;
  std::vector<uint64_t> ticks;
  seen_.for_each([&](const auto&, const Seen& s) { ticks.push_back(s.tick); });
  if (ticks.size() <= kKeep) return;  // entries went meanwhile
  const auto pivot_at = ticks.begin() + std::ptrdiff_t(ticks.size() - kKeep);
  std::nth_element(ticks.begin(), pivot_at, ticks.end());
  const uint64_t pivot = *pivot_at;
  seen_.retain_not([&](const auto&, const Seen& s) { return s.tick < pivot; });
}

// ---- the node's side ----

void NodeRelays::spawn_route_withdrawal(uint64_t lost_node) {
  spawn([](std::shared_ptr<MeshNode> self, uint64_t lost) -> asio::awaitable<void> {
    co_await self->relays().flood_route_withdrawal(lost, std::nullopt);
  }(node_.shared_from_this(), lost_node));
}

asio::awaitable<void> NodeRelays::flood_route_withdrawal(uint64_t lost_node, std::optional<uint64_t> sender) {
  if (!state_.withdrawal_times_.admit(WithdrawalKey{lost_node, sender}, node_.clock_->monotonic_ns())) co_return;
  std::vector<uint64_t> ids;
  node_.sessions().for_each_peer([&](const uint64_t& id, const PeerEntry& e) {
    if (id == lost_node || (sender && id == *sender) || !e.session) return;
    ids.push_back(id);
  });
  std::vector<Outbound> recipients;
  for (uint64_t id : ids) {
    auto out = node_.sessions().outbound_for(id);
    if (out && !node_.sessions().is_blocked(out->destination)) recipients.push_back(std::move(*out));
  }
  if (recipients.empty()) co_return;
  const RouteWithdrawal record{lost_node, state_.withdrawal_counter_.fetch_add(1, std::memory_order_relaxed)};
  const auto bytes = record.bytes();
  const auto payload = wire::SharedBytes::copy_of(bytes);
  for (auto& out : recipients) {
    // A failed send only loses this recipient.
    (void)co_await NodeSessions::send_single(node_.transport_, std::move(out), kRouteWithdrawal, payload);
  }
}

void NodeRelays::receive_route_withdrawals(uint64_t sender, const std::vector<wire::SharedBytes>& events) {
  if (!node_.config_.peer_loss_enabled) return;
  for (const auto& event : events) {
    auto record = RouteWithdrawal::read(event.span());
    if (!record) continue;
    const uint64_t lost = record->lost_node;
    if (lost == sender || lost == node_.node_id_) continue;
    auto from = node_.sessions().peer(sender);
    if (!from || !from->session) continue;
    if (!state_.withdrawals_seen_.fresh(sender, lost, record->sequence)) continue;
    std::optional<PeerEndpoint> direct_endpoint;
    if (from->path.is_direct()) direct_endpoint = from->path.endpoint;
    // The sender no longer links to the lost node.
    node_.discovery().proximity().remove_edge(node_key(sender), node_key(lost));
    const auto dropped = node_.sessions().routes().drop_routes_via(lost, sender, direct_endpoint);
    // Counted once the routes show it: whoever reads the count then finds
    // them as the withdrawal left them, not a route it is about to drop.
    node_.counters_.withdrawals_accepted.fetch_add(1, std::memory_order_release);
    // The keys the lost node produces may have lost their producer: when
    // the route that went was the one in use, or none is left and no
    // session of this node's own reaches it.
    if (node_.sensing()) {
      const bool unreachable = dropped.removed ? !dropped.live_after || dropped.best_moved
                                               : !node_.sessions().routes().best(lost) && !has_usable_session(lost);
      if (unreachable) node_.sensing()->on_producer_unreachable(lost);
    }
    if (!dropped.removed || dropped.live_after) continue;
    // Our own session to the lost node, if it is still heard and does not
    // run through the sender, is the repair.
    if (auto own = node_.sessions().peer(lost);
        own && own->session && own->session->active.load(std::memory_order_acquire) &&
        direct_path_usable(lost, own->path.endpoint, from->path.endpoint)) {
      node_.sessions().routes().restore_peer(lost, own->path.endpoint, own->path.is_direct());
      continue;
    }
    if (state_.withdrawal_tasks_.fetch_add(1, std::memory_order_acq_rel) >= kMaxPassOnTasks) {
      state_.withdrawal_tasks_.fetch_sub(1, std::memory_order_acq_rel);
      node_.counters_.withdrawals_not_passed_on.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    spawn([](std::shared_ptr<MeshNode> self, uint64_t lost, uint64_t sender,
             PeerEndpoint sender_endpoint) -> asio::awaitable<void> {
      if (!self->relays().repair_through_graph(lost, sender, sender_endpoint)) {
        co_await self->relays().flood_route_withdrawal(lost, sender);
      }
      self->relays().state_.withdrawal_tasks_.fetch_sub(1, std::memory_order_acq_rel);
    }(node_.shared_from_this(), lost, sender, from->path.endpoint));
  }
}

bool NodeRelays::has_usable_session(uint64_t node) const {
  auto own = node_.sessions().peer(node);
  if (!own || !own->session) return false;
  if (node_.sessions().peer_at(own->path.endpoint) != std::optional<uint64_t>(node)) return false;
  return heard_enough(node);
}

bool NodeRelays::direct_path_usable(uint64_t node, const PeerEndpoint& candidate,
                                    const PeerEndpoint& excluded) const {
  if (candidate == excluded) return false;
  if (node_.sessions().peer_at(candidate) != std::optional<uint64_t>(node)) return false;
  return heard_enough(node);
}

// A node gone quiet long enough to be suspect, or failed, is no direct path.
bool NodeRelays::heard_enough(uint64_t node) const {
  const auto state = node_.sessions().liveness().lookup(node);
  return !state || (state->state != LivenessState::Suspect && state->state != LivenessState::Failed);
}

bool NodeRelays::repair_through_graph(uint64_t lost, uint64_t sender, const PeerEndpoint& sender_endpoint) {
  const NodeKey own = node_key(node_.node_id_);
  const auto path =
      node_.discovery().proximity().shortest_path(own, node_key(lost), std::make_pair(own, node_key(sender)));
  if (path.size() < 2) return false;
  const uint64_t next = le::u64(path[1].data());
  if (next == sender) return false;
  auto hop = node_.sessions().peer(next);
  if (!hop || !hop->session || !hop->session->active.load(std::memory_order_acquire)) return false;
  if (!direct_path_usable(next, hop->path.endpoint, sender_endpoint)) return false;
  const uint16_t metric = uint16_t(std::clamp<size_t>(path.size(), 2, UINT16_MAX));
  node_.sessions().routes().learn_route(lost, hop->path.endpoint, metric, next);
  node_.counters_.withdrawals_repaired.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace orv::mesh
