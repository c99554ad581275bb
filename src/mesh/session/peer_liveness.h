// The node's failure detector: when each peer was last heard (authenticated
// traffic only), through which endpoint and session, and whether it is alive,
// suspect or failed by whole session timeouts of silence. Each move into
// failed and each return from it is reported once to a callback.
//
// Thread-safe: entries in a sharded map (one shard lock per operation);
// counters atomic; callbacks run with no shard lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock.h"
#include "wire/peer_endpoint.h"
#include "wire/sharded_map.h"

namespace orv::mesh {

enum class LivenessState : uint8_t { Alive = 0, Suspect = 1, Failed = 2 };

struct PeerLivenessEvent {
  uint64_t node_id = 0;
  uint64_t session_id = 0;
  uint64_t liveness_epoch = 0;
  wire::PeerEndpoint endpoint;
  uint8_t kind = 0;  // 0 failed, 1 recovered
};

struct LivenessEntry {
  uint64_t last_heard = 0;  // monotonic ns
  uint64_t first_heard = 0;
  uint64_t heard_count = 0;
  uint64_t session_id = 0;
  uint64_t liveness_epoch = 0;
  wire::PeerEndpoint endpoint;
  uint32_t missed = 0;
  LivenessState state = LivenessState::Alive;
};

class PeerLivenessTable {
 public:
  using Callback = std::function<void(const std::shared_ptr<const PeerLivenessEvent>&)>;

  PeerLivenessTable(uint64_t interval_ns, uint32_t fail_threshold, uint32_t suspect_threshold,
                    std::shared_ptr<const Clock> clock);

  // Installed once, before the node starts.
  void set_callbacks(Callback on_failure, Callback on_recovery);

  // The peer was heard; session id 0 keeps the recorded one. `now`: a
  // reading of this table's clock already taken (a receive batch reads it
  // once for all its packets); read here when not given. `times`: how
  // many packets heard at `now` this one call stands for (a receive batch
  // stamps a run of one session's packets once).
  void record_heard(uint64_t node_id, const wire::PeerEndpoint& endpoint, uint64_t session_id,
                    std::optional<uint64_t> now_ns = std::nullopt, uint64_t times = 1);
  std::optional<LivenessEntry> lookup(uint64_t node_id) const { return entries_.get(node_id); }
  bool is_current_epoch(uint64_t node_id, uint64_t epoch) const;
  // One pass: counts missed intervals, moves entries to suspect and failed,
  // then reports each new failure in walk order. Returns the failures.
  std::vector<std::shared_ptr<const PeerLivenessEvent>> pass();
  // Ids of the entries in the failed state.
  std::vector<uint64_t> failed_peers() const;
  // Forgets the peer when its entry still records this session id.
  void remove_if_session(uint64_t node_id, uint64_t session_id);

  uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }
  uint64_t recoveries() const { return recoveries_.load(std::memory_order_relaxed); }
  uint64_t new_peers() const { return new_peers_.load(std::memory_order_relaxed); }
  uint64_t interval_ns() const { return interval_ns_; }

 private:
  const uint64_t interval_ns_;
  const uint32_t fail_threshold_;
  const uint32_t suspect_threshold_;
  std::shared_ptr<const Clock> clock_;
  wire::ShardedMap<uint64_t, LivenessEntry> entries_;
  std::shared_ptr<const Callback> on_failure_;
  std::shared_ptr<const Callback> on_recovery_;
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> recoveries_{0};
  std::atomic<uint64_t> new_peers_{0};
  std::atomic<uint64_t> next_epoch_{1};
};

}  // namespace orv::mesh
