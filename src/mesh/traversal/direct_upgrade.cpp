// The background direct-path upgrade: once a second the started node looks
// for peers whose session runs through another node and, where it is the
// pair's initiator (the side that is not open, when just one of the two is;
// else the lower node id) and the two NAT classes make it worth a try, shakes
// hands straight with the peer's advertised address and moves the session
// onto that direct path. Unsuitable pairs and failures are paced with a
// jitter drawn from the pair of node ids.
//
// The handshake uses the static key the peer announces: the key stored with
// a session is all zeros when this node answered the handshake that made it,
// and a handshake to it would fail forever. A peer that announces no key is
// left alone without counting a failure. Only application streams keep a
// session from switching: control and internal traffic rides along.
#include "common/async.h"
#include "mesh/mesh_node.h"
#include "mesh/periodic.h"
#include "mesh/traversal/node_traversal.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines here: a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orv::mesh {
namespace {

using Entry = NatTraversalState::UpgradeEntry;
constexpr uint64_t kSecond = 1'000'000'000;

}  // namespace

bool NodeTraversal::is_upgrade_initiator(uint64_t peer) const {
  const bool own_known = reflex_addr().has_value();
  const bool peer_known = peer_reflex_addr(peer).has_value();
  // Between an open node and one that is not, the other one starts: an open
  // node's message 1 reaches a NAT as a new flow, which it drops unless it
  // already maps the open node, whereas any NAT lets its host out to an open
  // address. Each side judges by its own class and the one the other
  // announces, so both reach the same answer.
  const bool own_open = nat_type() == NatClass::Open;
  const bool peer_open = peer_nat_type(peer) == NatClass::Open;
  if (own_open != peer_open && (own_open ? own_known : peer_known)) return peer_open;
  const bool own_lower = node_.node_id() < peer;
  const bool lower_known = own_lower ? own_known : peer_known;
  const bool higher_known = own_lower ? peer_known : own_known;
  if (lower_known && !higher_known)
    return own_lower != (upgrade_action(nat_type(), peer_nat_type(peer)) == UpgradeAction::Attempt);
  return own_lower;
}

asio::awaitable<void> NodeTraversal::upgrade_peer_path(uint64_t peer) {
  auto self = node_.shared_from_this();
  auto nat = state_.nat_;
  auto update = [&](auto&& f) {
    nat->upgrades.with_entry_locked(peer, [&] { return Entry{node_.clock_->monotonic_ns(), 0, false, false}; }, f);
  };
  auto defer = [&](uint64_t ns) { update([&](Entry& e) { e.next_attempt_ns = node_.clock_->monotonic_ns() + ns; }); };
  auto mark_direct = [&] { update([](Entry& e) { e.direct = true; }); };
  auto record_failure = [&] {
    update([&](Entry& e) {
      if (e.failures != UINT32_MAX) ++e.failures;
      const uint64_t base = (uint64_t{1} << (std::min<uint32_t>(e.failures, 5) + 1)) * kSecond;
      e.next_attempt_ns = node_.clock_->monotonic_ns() + pair_jittered(node_.node_id(), peer, base, e.failures);
    });
  };
  // However the task ends, the peer may be scheduled again (an entry the
  // failure hook removed meanwhile stays removed).
  struct Finish {
    std::shared_ptr<NatTraversalState> nat;
    uint64_t peer;
    ~Finish() {
      nat->upgrades.remove_if(peer, [](Entry& e) {
        e.in_progress = false;
        return false;
      });
    }
  } finish{nat, peer};

  auto entry = node_.sessions().peer(peer);
  if (!entry || !entry->session) co_return;
  const PeerEndpoint current = entry->path.endpoint;
  const uint64_t session_id = entry->session->session_id();
  if (node_.sessions().peer_at(current) == peer) {
    mark_direct();
    co_return;
  }
  bool busy = false;
  entry->session->streams().for_each([&](uint64_t id, const std::shared_ptr<wire::StreamEntry>&) {
    if (is_application_stream(id)) busy = true;
  });
  if (busy) {
    bump(nat->stats.upgrades_deferred_busy);
    defer(kSecond);
    co_return;
  }
  switch (upgrade_action(nat_type(), peer_nat_type(peer))) {
    case UpgradeAction::ShortDefer:
      defer(pair_jittered(node_.node_id(), peer, 30 * kSecond, std::nullopt));
      co_return;
    case UpgradeAction::LongDefer:
      defer(pair_jittered(node_.node_id(), peer, 300 * kSecond, std::nullopt));
      co_return;
    case UpgradeAction::Attempt:
      break;
  }
  auto reflex = peer_reflex_addr(peer);
  if (!reflex) {
    record_failure();
    co_return;
  }
  const auto target = PeerEndpoint::direct(*reflex);
  if (target == current) {
    mark_direct();
    co_return;
  }
  auto key = peer_noise_pubkey(peer);
  if (!key) {
    defer(pair_jittered(node_.node_id(), peer, 30 * kSecond, std::nullopt));
    co_return;
  }
  bump(nat->stats.upgrades_attempted);
  const uint64_t attempts = std::max<uint64_t>(node_.config().handshake_retries, 1);
  std::optional<wire::SessionKeys> keys;
  for (uint64_t n = 1;; ++n) {
    auto answer = co_await node_.handshakes().routed_handshake(target, *key, peer);
    if (answer) {
      keys = std::move(answer->keys);
      break;
    }
    if (n >= attempts || node_.is_shut_down()) break;
    co_await sleep_for(std::chrono::milliseconds(100 * n));
  }
  std::optional<uint64_t> registered;
  if (keys) registered = node_.sessions().register_session(peer, PeerPath::direct(target), *keys, session_id);
  if (!registered) {
    record_failure();
    co_return;
  }
  bump(nat->stats.upgrades_succeeded);
  mark_direct();
}

void NodeTraversal::direct_upgrade_pass() {
  const uint64_t now = node_.clock_->monotonic_ns();
  for (uint64_t peer : node_.sessions().peer_ids()) {
    if (!is_upgrade_initiator(peer)) continue;
    auto e = node_.sessions().peer(peer);
    if (!e || !e->session || node_.sessions().peer_at(e->path.endpoint) == peer) continue;
    bool start = false;
    state_.nat_->upgrades.with_entry_locked(
        peer, [&] { return Entry{now, 0, false, false}; },
        [&](Entry& u) {
          if (u.direct || u.in_progress || now < u.next_attempt_ns) return;
          u.in_progress = true;
          start = true;
        });
    if (start) {
      spawn([](std::weak_ptr<MeshNode> weak, uint64_t p) -> asio::awaitable<void> {
        if (auto node = weak.lock()) co_await node->traversal().upgrade_peer_path(p);
      }(node_.weak_from_this(), peer));
    }
  }
}

asio::awaitable<void> NodeTraversal::direct_upgrade_loop(std::weak_ptr<MeshNode> weak) {
  ShutdownWatch watch;
  {
    auto node = weak.lock();
    if (!node) co_return;
    // Switched off, the loop ends at its first run and sets no timer.
    if (!node->config().auto_direct_upgrade) co_return;
    watch = node->shutdown_watch();
  }
  PeriodicTicks ticks(std::chrono::seconds(1));
  for (;;) {
    if (watch.raised()) co_return;
    if (!co_await ticks.next(watch.token)) co_return;
    auto node = weak.lock();
    if (!node) co_return;
    node->traversal().direct_upgrade_pass();
  }
}

}  // namespace orv::mesh
