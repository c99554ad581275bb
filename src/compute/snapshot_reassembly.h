// Reassembles the SnapshotReady chunks of migrating daemons on the target.
//
// Memory is bounded three ways: chunks are taken only for daemons this node
// expects (an entry in its factory table), every partial snapshot is capped,
// and all partial snapshots together are capped. Partial snapshots left
// untouched past `stale_after` are reclaimed at the next chunk of their
// daemon and by `sweep`, which the runtime calls periodically. A daemon's
// seq_through floor stays until its snapshot completes or its migration
// fails (`remove`).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "compute/compute_error.h"

namespace orv::compute {

struct SnapshotReassemblyLimits {
  uint64_t max_pending_bytes = 64ULL << 20;        // one partial snapshot
  uint64_t max_total_pending_bytes = 256ULL << 20;  // all of them together, overhead included
  uint64_t stale_after_ns = 300'000'000'000ULL;
};

struct SnapshotChunk {
  uint64_t daemon_origin = 0;
  uint64_t seq_through = 0;
  uint32_t chunk_index = 0, total_chunks = 0;
  std::span<const uint8_t> bytes;
};

class SnapshotReassembler {
 public:
  // Answers whether chunks for a daemon origin may be buffered at all.
  using OriginFilter = std::function<bool(uint64_t daemon_origin)>;
  // What one stored chunk is charged against the global cap beyond its bytes.
  static constexpr uint64_t kChunkOverhead = 64;

  SnapshotReassembler(OriginFilter accepts, std::shared_ptr<const Clock> clock, SnapshotReassemblyLimits limits = {});
  ~SnapshotReassembler();
  SnapshotReassembler(const SnapshotReassembler&) = delete;
  SnapshotReassembler& operator=(const SnapshotReassembler&) = delete;

  // The whole snapshot once its last chunk arrives, nullopt while it is
  // incomplete, or the refusal (nothing stored then).
  Result<std::optional<std::vector<uint8_t>>, SnapshotReassemblyError> add(const SnapshotChunk& chunk);
  // Drops everything held for a daemon (restore done or migration failed).
  void remove(uint64_t daemon_origin);
  // Drops every partial snapshot untouched for `stale_after`; returns how
  // many went. The daemons' seq_through floors stay.
  size_t sweep();

  size_t daemon_count() const;
  uint64_t pending_bytes() const;

 private:
  struct Pending;
  struct Reassembly;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<uint64_t, std::unique_ptr<Reassembly>> daemons;
  };
  static constexpr size_t kShards = 16;
  Shard& shard(uint64_t origin) { return shards_[origin % kShards]; }
  const Shard& shard(uint64_t origin) const { return shards_[origin % kShards]; }
  bool reserve(uint64_t n);
  void release(uint64_t n) { total_.fetch_sub(n, std::memory_order_acq_rel); }
  void drop_pending_except(Reassembly& r, std::optional<uint64_t> keep_seq);
  size_t drop_stale(Reassembly& r, uint64_t now);

  OriginFilter accepts_;
  std::shared_ptr<const Clock> clock_;
  SnapshotReassemblyLimits limits_;
  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> total_{0};
};

}  // namespace orv::compute
