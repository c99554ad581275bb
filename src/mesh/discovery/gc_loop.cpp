// The garbage-collection loop: every `capability_gc_interval` (zero: every
// second; never: the loop only waits for shutdown) it ages admitted
// announcements out of the duplicate cache, removes the org-audience rows
// that are due and ages pingwave-discovered nodes out once they have not
// been heard of for longer than the discovered-node age limit. The first
// pass runs one interval after start; ticks missed while a pass ran long are
// caught up back to back. A pass once begun completes; the shutdown
// notification ends the wait at once.
#include <chrono>

#include "common/async.h"
#include "mesh/mesh_node.h"
#include "mesh/org/org_routing_host.h"

namespace orv::mesh {

asio::awaitable<void> NodeDiscovery::gc_loop(std::weak_ptr<MeshNode> weak) {
  ShutdownWatch watch;
  Duration interval;
  {
    auto node = weak.lock();
    if (!node) co_return;
    watch = node->shutdown_watch();
    interval = node->config_.capability_gc_interval;
  }
  if (is_never(interval)) co_return co_await cancelled(watch.token);
  const Duration period = loop_period(interval);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    if (watch.raised()) co_return;
    // A period so long that the next tick is past the clock's range never comes.
    if (period > std::chrono::steady_clock::time_point::max() - due) co_return co_await cancelled(watch.token);
    due += period;
    const auto now = std::chrono::steady_clock::now();
    if (due > now && !co_await with_cancel(watch.token, sleep_for(due - now))) co_return;
    auto node = weak.lock();
    if (!node) co_return;
    node->discovery().gc_pass();
  }
}

void NodeDiscovery::gc_pass() {
  // Admitted (node, version) keys aged the limit or more leave the duplicate
  // cache; a copy of such an announcement still in circulation is admitted
  // again.
  const uint64_t seen_now = node_.clock_->monotonic_ns();
  const uint64_t seen_limit = to_ns(kSeenAnnouncementMaxAge);
  if (seen_now >= seen_limit) announcements().seen().sweep(seen_now - seen_limit + 1);
  // Org-audience rows whose second has come go here too, published as the
  // audience expiry loop publishes them.
  if (auto routing = node_.org().org_routing()) routing->expire_due_audiences(node_.clock_->wall_ns() / 1'000'000'000ULL);
  // Strictly older than the limit goes; a stamp later than now is age 0.
  const uint64_t limit = to_ns(kDiscoveredNodeMaxAge);
  const size_t evicted = state_.discovered_.update_all([&](const uint64_t&, uint64_t& heard) {
    const uint64_t now = node_.clock_->monotonic_ns();
    return now > heard && now - heard > limit;
  });
  if (evicted > 0) node_.counters_.discovered_evictions.fetch_add(evicted, std::memory_order_relaxed);
  node_.counters_.gc_passes.fetch_add(1, std::memory_order_release);
}

}  // namespace orv::mesh
