// The origin side of pingwaves outside the heartbeat: right after a session
// comes up the node sends two passes (so that a new peer is known beyond one
// hop before the next heartbeat), and one pass on every liveness refresh,
// spaced by the pingwave spacing; the never spacing sends none.
#include "behavior/capability_view.h"
#include "common/async.h"
#include "common/clock.h"
#include "common/le.h"
#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines here: a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orv::mesh {

namespace {
constexpr auto kPassGap = std::chrono::milliseconds(50);

// The size class of a memory figure in gigabytes: 0 up to 1 GB (or none),
// then one class per doubling up to 128 GB, 7 above.
uint8_t memory_class(uint32_t gb) {
  constexpr uint32_t kBounds[] = {1, 4, 8, 16, 32, 64, 128};
  uint8_t c = 0;
  while (c < std::size(kBounds) && gb > kBounds[c]) ++c;
  return c;
}
}  // namespace

// The origin as the node key of its id (the id, then zeros), sequence, ttl
// 15, hop count 0, the wall clock in microseconds, and the summary of the
// capabilities the node last announced (bytes 64-71, all 0 before its first
// announcement): the GPU flag, a hardware code (0), the memory class.
// Receivers key their graph by the origin's 32 bytes and look nodes up by
// the key of an id, so any other bytes after the id would file this node
// under a key no lookup finds.
wire::SharedBytes NodeDiscovery::build_pingwave() {
  const uint64_t sequence = state_.pingwave_sequence_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<uint8_t[]> block(new uint8_t[kPingwaveLen]());
  uint8_t* p = block.get();
  if (auto last = state_.announcements_ ? state_.announcements_->last_announcement() : nullptr) {
    const behavior::CapabilityView view(last->capabilities);
    p[64] = view.hardware().gpu ? 1 : 0;
    p[66] = memory_class(view.hardware().memory_gb);
  }
  node_.counters_.pingwaves_built.fetch_add(1, std::memory_order_relaxed);
  const NodeKey origin = node_key(node_.node_id_);
  std::copy(origin.begin(), origin.end(), p);
  le::put64(p + 32, sequence);
  p[40] = 15;
  p[41] = 0;
  // Read now, not from the per-thread cache: receivers take the delay from
  // the origin off this stamp, and a cached reading can be a millisecond old.
  le::put64(p + 42, unix_now_ns() / 1000);
  return wire::SharedBytes(std::move(block), 0, kPingwaveLen);
}

void NodeDiscovery::trigger_pingwave(bool twice) {
  if (is_never(node_.config_.pingwave_spacing)) return;
  const auto d =
      state_.pingwave_throttle_.decide(node_.clock_->monotonic_ns(), to_ns(node_.config_.pingwave_spacing));
  switch (d.kind) {
    case PingwaveThrottle::Decision::Kind::Nothing:
      return;
    case PingwaveThrottle::Decision::Kind::Immediate:
      spawn(pingwave_broadcast_task(node_.weak_from_this(), twice ? 2 : 1));
      return;
    case PingwaveThrottle::Decision::Kind::Delayed:
      spawn(pingwave_delayed_task(node_.weak_from_this(), d.delay_ns));
      return;
  }
}

asio::awaitable<void> NodeDiscovery::pingwave_delayed_task(std::weak_ptr<MeshNode> weak, uint64_t delay_ns) {
  CancellationToken stop;
  {
    auto node = weak.lock();
    if (!node) co_return;
    stop = node->shutdown_token();
  }
  if (!co_await with_cancel(stop, sleep_for(std::chrono::nanoseconds(delay_ns)))) co_return;
  {
    auto node = weak.lock();
    if (!node || node->is_shut_down()) co_return;
    node->discovery().state_.pingwave_throttle_.begin_delayed(node->clock_->monotonic_ns());
  }
  co_await pingwave_broadcast_task(std::move(weak), 1);
}

asio::awaitable<void> NodeDiscovery::pingwave_broadcast_task(std::weak_ptr<MeshNode> weak, int passes) {
  for (int pass = 0; pass < passes; ++pass) {
    if (pass > 0) co_await sleep_for(kPassGap);
    auto node = weak.lock();
    if (!node || node->is_shut_down()) co_return;
    const auto pingwave = node->discovery().build_pingwave();
    // Collected first: no table lock is held while sending. Blocked
    // addresses get nothing.
    std::vector<PeerEndpoint> routes;
    node->sessions().for_each_peer([&](const uint64_t&, const PeerEntry& e) {
      if (!node->sessions().is_blocked(e.path.endpoint)) routes.push_back(e.path.endpoint);
    });
    auto transport = node->transport_;
    node.reset();
    for (const auto& to : routes) (void)co_await transport->send_to_peer(to, pingwave);
  }
}

}  // namespace orv::mesh
