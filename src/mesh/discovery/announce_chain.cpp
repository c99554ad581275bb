// The paths that re-announce the node without a caller's new capability
// set: the re-announcement chain, the detached re-announce task, the
// liveness loop that answers the announcement trigger, and the heat gauges
// of the storage layer.
#include <cmath>
#include <cstdio>

#include "common/async.h"
#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {

using behavior::CapabilitySet;

// Sends the node's capabilities out again and edits single reserved tags in its local set. The
// re-announce paths meet in rebroadcast_announcement, which hands a request to
// announce_with_retry. The heat and chain edits instead copy the local set, swap the tags of the
// given keys and pass the whole set to announce_capabilities, holding gauge_lock_ throughout.
// Background work refers to the node by weak pointer and ends once the node is gone.
asio::awaitable<MeshResult<AnnounceOutcome>> AnnouncementService::rebroadcast_announcement(
    Duration ttl, std::optional<CapabilitySet> capabilities, bool sign) {
  AnnounceRequest r;
  r.ttl = ttl;
  r.capabilities = std::move(capabilities);
  r.sign = sign;
  co_return co_await announce_with_retry(std::move(r));
}

asio::awaitable<MeshResult<AnnounceOutcome>> AnnouncementService::announce_for_rpc() {
  co_return co_await rebroadcast_announcement(std::chrono::seconds(300));
}

void AnnouncementService::spawn_reannounce_task(Runtime& rt, std::weak_ptr<MeshNode> weak) {
  // The weak pointer is a parameter, not a capture: parameters are moved into the coroutine frame,
  // while captures would die with the temporary lambda.
  spawn(rt, [](std::weak_ptr<MeshNode> weak) -> asio::awaitable<void> {
    auto node = weak.lock();
    if (!node || node->is_shut_down()) co_return;
    (void)co_await node->discovery().announcements().rebroadcast_announcement(std::chrono::seconds(300));
  }(std::move(weak)));
}

Duration AnnouncementService::liveness_ttl(Duration interval, Duration min_interval) {
  // A never-ending interval would give a never-ending lifetime through reannounce_ttl, so it gets
  // a fixed 300 s here. Otherwise 150 s with a 10 s minimum gives 300 s.
  if (is_never(interval)) return std::chrono::seconds(300);
  return reannounce_ttl(interval, min_interval);
}

asio::awaitable<void> AnnouncementService::liveness_loop(std::weak_ptr<MeshNode> weak, Channel<uint8_t> trigger,
                                                         Duration debounce, Duration ttl,
                                                         std::shared_ptr<std::atomic<bool>> flag,
                                                         CancellationToken stop) {
  // An infinite debounce turns the loop off: no trigger is answered, and the task just waits for
  // cancellation.
  if (is_never(debounce)) {
    trigger.close();
    co_await cancelled(stop);
    co_return;
  }
  for (;;) {
    if (flag->load(std::memory_order_acquire)) break;
    auto changed = co_await with_cancel(stop, trigger.receive());
    if (!changed || !*changed) break;
    // Locked only after a change, so an idle loop does not keep the node alive.
    auto node = weak.lock();
    if (!node) break;
    // The wait comes before the drain below, so a burst of ten changes inside it costs one
    // rebroadcast. Cancelling here skips the rebroadcast.
    if (!co_await with_cancel(stop, sleep_for(debounce))) break;
    // Changes of the settle delay ride on this rebroadcast; any later one
    // leaves a fresh token for the next iteration.
    (void)trigger.try_receive();
    (void)co_await node->discovery().announcements().rebroadcast_announcement(ttl);
    node->sessions().check_peer_liveness(false);
  }
  trigger.close();
}

// ---- heat gauges ----

std::string AnnouncementService::heat_tag_text(uint64_t key, double rate) {
  // NaN fails both comparisons and would pass through unclamped; edit_heat formats finite rates
  // only. 7.5 becomes 1.00, and 0.004 prints as 0.00.
  rate = rate < 0.0 ? 0.0 : rate > 1.0 ? 1.0 : rate;
  char buf[64];
  std::snprintf(buf, sizeof buf, "heat:%016llx=%.2f", static_cast<unsigned long long>(key), rate);
  return buf;
}

namespace {

// Drops the heat tag of `key` and puts `replacement` in its place.
void set_heat_tag(CapabilitySet& set, uint64_t key, const std::optional<std::string>& replacement) {
  char prefix[32];
  // Sixteen padded digits and the closing '=' keep key 1 from matching the tag of key 0x10.
  std::snprintf(prefix, sizeof prefix, "heat:%016llx=", static_cast<unsigned long long>(key));
  const std::string_view heat_prefix(prefix);
  erase_tags_if(set, [&](const behavior::Tag& tag) {
    return tag.kind() == behavior::Tag::Kind::Reserved && tag.render().starts_with(heat_prefix);
  });
  if (replacement) set.insert_parsed(*replacement);
}

}  // namespace

// An entry without a rate removes its key's tag, a finite rate replaces it, and a non-finite one
// leaves the old tag alone. For a repeated key the last usable entry wins. The set is announced
// once, even if no tag changed.
asio::awaitable<MeshResult<void>> AnnouncementService::edit_heat(
    std::vector<std::pair<uint64_t, std::optional<double>>> entries) {
  using R = MeshResult<void>;
  // Held from the copy to the end of the announce: a second gauge operation
  // copies the set only after this one's edit is in it.
  auto permit = co_await gauge_lock_.acquire();
  if (!permit) co_return R(fail(AdapterError::shutdown()));
  CapabilitySet set = local_capability_set();
  for (const auto& [key, rate] : entries) {
    if (!rate) {
      set_heat_tag(set, key, std::nullopt);
    } else if (std::isfinite(*rate)) {
      set_heat_tag(set, key, heat_tag_text(key, *rate));
    }
  }
  auto out = co_await announce_capabilities(std::move(set));
  if (!out) co_return R(fail(std::move(out.error())));
  co_return R{};
}

asio::awaitable<MeshResult<void>> AnnouncementService::resource_gauge_announce(uint64_t key, double rate) {
  // Refused here with an error, because edit_heat would skip the entry silently and announce
  // anyway.
  if (!std::isfinite(rate)) co_return MeshResult<void>(fail(AdapterError::fatal("heat rate must be finite")));
  std::vector<std::pair<uint64_t, std::optional<double>>> one{{key, rate}};
  co_return co_await edit_heat(std::move(one));
}

asio::awaitable<MeshResult<void>> AnnouncementService::resource_gauge_clear(uint64_t key) {
  std::vector<std::pair<uint64_t, std::optional<double>>> one{{key, std::nullopt}};
  co_return co_await edit_heat(std::move(one));
}

asio::awaitable<MeshResult<void>> AnnouncementService::resource_gauge_announce_batch(
    std::vector<std::pair<uint64_t, std::optional<double>>> entries) {
  if (entries.empty()) co_return MeshResult<void>{};
  co_return co_await edit_heat(std::move(entries));
}

std::string AnnouncementService::chain_tag_text(uint64_t origin_hash, uint64_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "causal:%016llx:%llu", static_cast<unsigned long long>(origin_hash),
                static_cast<unsigned long long>(n));
  return buf;
}

asio::awaitable<MeshResult<void>> AnnouncementService::edit_chain_tag(uint64_t origin_hash,
                                                                      std::optional<uint64_t> n) {
  using R = MeshResult<void>;
  // The heat gauges edit the same set: one edit at a time, or one would
  // announce over the other's change.
  auto permit = co_await gauge_lock_.acquire();
  if (!permit) co_return R(fail(AdapterError::shutdown()));
  CapabilitySet set = local_capability_set();
  char prefix[32];
  // The prefix stops before n, so a tag with any earlier value for this origin is dropped.
  std::snprintf(prefix, sizeof prefix, "causal:%016llx:", static_cast<unsigned long long>(origin_hash));
  CapabilitySet kept;
  for (const auto& tag : set.tags()) {
    if (tag.kind() == behavior::Tag::Kind::Reserved && tag.render().starts_with(prefix)) continue;
    kept.insert(tag);
  }
  // The loop copies tags only; without this move the announced set would lose its metadata.
  kept.metadata() = std::move(set.metadata());
  if (n) kept.insert_parsed(chain_tag_text(origin_hash, *n));
  auto out = co_await announce_capabilities(std::move(kept));
  if (!out) co_return R(fail(std::move(out.error())));
  co_return R{};
}

// n becomes a filled optional, so 0 publishes a tag ending in :0 rather than withdrawing one.
asio::awaitable<MeshResult<void>> AnnouncementService::announce_chain(uint64_t origin_hash, uint64_t n) {
  co_return co_await edit_chain_tag(origin_hash, n);
}

asio::awaitable<MeshResult<void>> AnnouncementService::withdraw_chain(uint64_t origin_hash) {
  co_return co_await edit_chain_tag(origin_hash, std::nullopt);
}

}  // namespace orv::mesh
