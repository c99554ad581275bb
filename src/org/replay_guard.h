// The admission replay guard of a node: remembers each admitted proof (by
// the hash of its signature) under its caller and call id until 300 s after
// the proof's own expiry, and keeps one caller or the callers of foreign
// orgs from filling that memory.
//
// Everything is under one mutex, so a check and its insertion are atomic;
// the refusal counters are atomic and read without it. Expired entries are
// purged through an expiry queue, and only when a limit is reached.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "org/org_cert.h"
#include "subnet/bytes.h"

namespace orv::org {

struct AdmissionReplayConfig {
  uint64_t max_entries = 65'536;
  uint64_t max_entries_per_caller = 4'096;
  uint64_t owner_reserved_entries = 16'384;
  uint64_t max_entries_per_external_org = 4'096;
};

enum class ReplayCheck : uint8_t { Fresh, Replayed, CallIdReused, GlobalFull, PerCallerFull, PerOrgFull, ExternalPoolFull };

class AdmissionReplayGuard {
 public:
  // "invalid AdmissionReplayConfig: {}" with the first rule the
  // configuration breaks.
  static Result<std::unique_ptr<AdmissionReplayGuard>, std::string> create(const AdmissionReplayConfig& config);

  // `expiry` and `now` are monotonic nanoseconds.
  ReplayCheck check_and_record(const EntityId& caller, const OrgId& acting_org, const OrgId& provider_org,
                               uint64_t call_id, const Digest32& replay_key, uint64_t expiry, uint64_t now);

  uint64_t global_refusals() const { return global_full_.load(std::memory_order_relaxed); }
  uint64_t per_caller_refusals() const { return per_caller_full_.load(std::memory_order_relaxed); }
  uint64_t per_org_refusals() const { return per_org_full_.load(std::memory_order_relaxed); }
  uint64_t external_pool_refusals() const { return external_pool_full_.load(std::memory_order_relaxed); }
  uint64_t entries() const;
  uint64_t external_entries() const;
  // Items in the expiry queue (live entries and not yet dropped stale ones).
  size_t queued() const;

 private:
  explicit AdmissionReplayGuard(const AdmissionReplayConfig& config) : config_(config) {}

  struct Entry {
    uint64_t expiry = 0;
    Digest32 replay_key{};
    OrgId acting_org;
    bool external = false;
  };
  using CallerMap = std::unordered_map<uint64_t, Entry, subnet::KeyedHasher>;
  struct Queued {
    uint64_t expiry;
    EntityId caller;
    uint64_t call_id;
    bool operator>(const Queued& o) const { return expiry > o.expiry; }
  };

  void remove_counts(const Entry& e);
  void purge_caller(const EntityId& caller, CallerMap& map, uint64_t now);
  void purge_all(uint64_t now);
  void compact_queue();

  const AdmissionReplayConfig config_;
  mutable std::mutex mu_;
  std::unordered_map<std::array<uint8_t, 32>, CallerMap, subnet::KeyedHasher> callers_;
  std::unordered_map<std::array<uint8_t, 32>, uint64_t, subnet::KeyedHasher> orgs_;
  uint64_t entries_ = 0;
  uint64_t external_entries_ = 0;
  std::priority_queue<Queued, std::vector<Queued>, std::greater<Queued>> queue_;
  std::atomic<uint64_t> global_full_{0};
  std::atomic<uint64_t> per_caller_full_{0};
  std::atomic<uint64_t> per_org_full_{0};
  std::atomic<uint64_t> external_pool_full_{0};
};

// Maps wall-clock deadlines to monotonic instants from one anchor pair.
class AdmissionClock {
 public:
  AdmissionClock(uint64_t anchor_wall_ns, uint64_t anchor_mono_ns) : wall_(anchor_wall_ns), mono_(anchor_mono_ns) {}
  // The anchor instant plus the time from the anchor to `wall_ns` (nothing
  // for a time before the anchor), saturating at the largest instant.
  uint64_t deadline(uint64_t wall_ns) const;

 private:
  uint64_t wall_;
  uint64_t mono_;
};

}  // namespace orv::org
