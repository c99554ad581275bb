// Shards, the shard set and the shard manager. A shard is one ring (whose
// lanes carry their own locks). The manager owns the shards and the routing
// state of the shard mapping.
//
// The shard set and the active-shard table are built once and never replaced
// (the bus keeps the shards it was created with), so readers use them through
// the manager without taking snapshots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/config.h"
#include "bus/event.h"
#include "bus/ring_buffer.h"
#include "common/error.h"

namespace orv::bus {

struct Shard {
  Shard(uint64_t capacity, uint16_t id, std::shared_ptr<ShardMetrics> metrics)
      : ring(capacity, id, std::move(metrics)) {}
  RingBuffer ring;

  // The backpressure rule for one event.
  static Result<IngestResult, IngestError> push(BackpressureMode mode, RingBuffer& ring, uint16_t shard_id,
                                                SharedBytes event);
  // The same rule for each of `events`, in order; returns how many were
  // stored (the others are released).
  static uint64_t push_batch(BackpressureMode mode, RingBuffer& ring, std::span<SharedBytes> events);
};

struct ShardSet {
  std::vector<std::shared_ptr<Shard>> shards;            // creation order
  std::vector<std::shared_ptr<ShardCounters>> counters;  // same order
  std::unordered_map<uint16_t, size_t> position;         // shard id -> index
  // The same map as a table indexed by shard id (kNoPosition: absent), so
  // routing an event costs no hash lookup.
  static constexpr uint32_t kNoPosition = 0xFFFF'FFFF;
  std::vector<uint32_t> position_of;

  static ShardSet from_shards(std::vector<std::shared_ptr<Shard>> shards);
};

struct ScalingError {
  enum class Kind : uint8_t { InvalidPolicy, AtMaximum, AtMinimum, InCooldown, CreationFailed };
  Kind kind = Kind::InvalidPolicy;
  std::string detail;
  std::string to_string() const;
};

class ShardManager {
 public:
  static constexpr uint16_t kNoShard = 0xFFFF;

  static std::shared_ptr<ShardManager> new_fixed(uint16_t num_shards, uint64_t capacity, BackpressureMode mode);
  static Result<std::shared_ptr<ShardManager>, ScalingError> new_scaling(uint16_t num_shards, uint64_t capacity,
                                                                         BackpressureMode mode, ScalingPolicy policy);

  const ShardSet& shards() const noexcept { return *set_; }
  std::vector<uint16_t> shard_ids() const;
  bool all_drained() const;

  // The shard id for an event hash; kNoShard when no shard is routable.
  // Inline: every single ingest routes through both.
  uint16_t shard_for(uint64_t hash) const noexcept {
    if (!scaling_) {
      const uint16_t n = active_count_.load(std::memory_order_relaxed);
      if (n == 0) return 0;
      return mul_high(n, hash);
    }
    const auto& table = scaling_->active;
    if (table.empty()) return kNoShard;
    return table[mul_high(table.size(), hash)];
  }
  // The same for an event. Its hash is worked out only where more than one
  // shard could come out: with one or none the answer cannot depend on it.
  uint16_t shard_for(const RawEvent& event) const noexcept {
    if (!scaling_) {
      const uint16_t n = active_count_.load(std::memory_order_relaxed);
      return n <= 1 ? 0 : mul_high(n, event.hash());
    }
    const auto& table = scaling_->active;
    if (table.size() <= 1) return table.empty() ? kNoShard : table[0];
    return table[mul_high(table.size(), event.hash())];
  }
  // Position of a shard id in the set, or nullopt when it is not routable.
  std::optional<size_t> resolve(uint16_t shard_id) const noexcept {
    size_t pos;
    if (scaling_) {
      if (shard_id >= set_->position_of.size()) return std::nullopt;
      pos = set_->position_of[shard_id];
    } else {
      pos = shard_id;
    }
    if (pos >= set_->shards.size()) return std::nullopt;
    return pos;
  }
  // Adds 1 to the shard's own batches_dispatched.
  void record_batch_dispatched(uint16_t shard_id) noexcept;

  BackpressureMode mode() const noexcept { return mode_; }
  uint64_t capacity() const noexcept { return capacity_; }
  uint16_t active_count() const noexcept { return active_count_.load(std::memory_order_relaxed); }
  bool is_scaling() const noexcept { return scaling_ != nullptr; }
  uint64_t unroutable() const noexcept { return unroutable_.load(std::memory_order_relaxed); }
  void add_unroutable(uint64_t n) noexcept { unroutable_.fetch_add(n, std::memory_order_relaxed); }
  const std::vector<uint16_t>* active_table() const noexcept { return scaling_ ? &scaling_->active : nullptr; }
  const ScalingPolicy* policy() const noexcept { return scaling_ ? &scaling_->policy : nullptr; }

  // Test seam: the routing table of a scaling manager, as the policy would
  // publish it.
  void replace_active_table_for_testing(std::vector<uint16_t> table);

 private:
  struct ScalingRecord {
    uint16_t shard_id;
    bool active;
    double load;
    uint64_t created_ns;
    uint64_t last_change_ns;
    std::shared_ptr<ShardMetrics> metrics;
  };
  struct ScalingState {
    ScalingPolicy policy;
    std::vector<ScalingRecord> records;
    std::vector<uint16_t> active;
  };

  ShardManager() = default;
  static uint16_t mul_high(uint64_t n, uint64_t hash) noexcept {
    return static_cast<uint16_t>((static_cast<unsigned __int128>(n) * hash) >> 64);
  }

  BackpressureMode mode_;
  std::shared_ptr<const ShardSet> set_;
  uint64_t capacity_ = 0;
  std::unique_ptr<ScalingState> scaling_;
  alignas(128) std::atomic<uint64_t> unroutable_{0};
  std::atomic<uint16_t> active_count_{0};
};

}  // namespace orv::bus
