// The producer side of sensing: the registry of interests this node serves,
// sampled once per period; the per-peer reply throttle; the producer-wide
// attestation epoch; and the wall clock in Unix milliseconds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sensing/attestation.h"
#include "sensing/duration.h"
#include "sensing/interest.h"
#include "sensing/keys.h"

namespace orv::sensing {

// One served interest. An entry without a name is vacant: it keeps its slot
// until purged and is skipped everywhere.
struct ContinuityRegistration {
  std::optional<std::string> name;
  Digest32 interest_digest{};
  Duration period;
  Instant next_deadline;
  std::optional<Instant> last_fired;
  std::shared_ptr<const SensingInterest> request;
  Digest32 request_tag{};
  uint64_t install_stamp = 0;
  uint64_t fire_count = 0;
  uint64_t fire_stamp = 0;
};

// What a processing pass copies out of a due entry, so that sampling,
// signing and sending run without the registry's lock.
struct DueRecord {
  std::string name;
  Digest32 interest_digest{};
  Duration period;
  std::shared_ptr<const SensingInterest> request;
  Digest32 request_tag{};
  uint64_t instance_word = 0;
  uint64_t epoch = 0;
  uint64_t sequence = 0;  // the fire count before this firing
  uint64_t fire_stamp = 0;
};

struct InstallOutcome {
  enum class Kind : uint8_t { kInstalled, kRefreshed, kBelowMinimum, kFull };
  Kind kind = Kind::kInstalled;
  Duration minimum;  // kBelowMinimum
  bool ok() const noexcept { return kind == Kind::kInstalled || kind == Kind::kRefreshed; }
};

// Not synchronised: the owner holds its lock around every call.
class ContinuityRegistry {
 public:
  static constexpr size_t kMaxLive = 1024;
  static constexpr size_t kPurgeAbove = 8192;

  ContinuityRegistry(Duration min_period, uint64_t instance_word) : min_period_(min_period), instance_(instance_word) {}

  InstallOutcome install(const SensingInterest& interest, Duration requested_interval, Instant start);
  // Removes the entry unless it was (re)installed after `stamp_bound`.
  void remove_unless_reinstalled(const Digest32& interest_digest, uint64_t stamp_bound);
  // The earliest next deadline over live entries.
  std::optional<Instant> next_deadline() const;
  // One processing pass: re-arms every due entry and answers copies of them.
  std::vector<DueRecord> collect_due(Instant now, uint64_t epoch);

  const ContinuityRegistration* find(const Digest32& interest_digest) const;
  size_t live() const noexcept { return live_; }
  size_t slots() const noexcept { return entries_.size(); }
  uint64_t stamp() const noexcept { return stamp_; }
  Duration min_period() const noexcept { return min_period_; }

 private:
  std::unordered_map<Digest32, ContinuityRegistration, KeyedHash> entries_;
  size_t live_ = 0;
  uint64_t stamp_ = 0;
  Duration min_period_;
  uint64_t instance_;
};

// What a sensor answers for one sampling.
struct ProviderAnswer {
  enum class Kind : uint8_t { kReading = 0, kDegraded = 1, kCase2 = 2, kCase3 = 3, kFailure = 4 };
  Kind kind = Kind::kFailure;
  Duration value;       // kReading
  uint16_t detail = 0;  // kDegraded
};

// A sensor of this node. Called with no sensing lock held.
class SensingProvider {
 public:
  virtual ~SensingProvider() = default;
  virtual ProviderAnswer sample(const SensingInterest& request) = 0;
};

// The unsigned attestation of one firing. No provider at all reads as case 3.
SensingAttestation attestation_for(const DueRecord& due, uint64_t producer, const std::optional<ProviderAnswer>& answer);

// Admits at most one reply per (peer, digest) per gap. Safe to share.
class ReplyThrottle {
 public:
  static constexpr size_t kPruneAbove = 4096;
  static constexpr Duration kPruneAge = Duration{0, 100'000'000};

  bool admit(uint64_t node, const Digest32& digest, uint32_t min_gap_nanos, Instant now);
  size_t size() const;

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex lock;
    std::unordered_map<std::pair<uint64_t, Digest32>, Instant, KeyedHash> entries;
  };
  Shard& shard_of(uint64_t node, const Digest32& digest);
  std::array<Shard, kShards> shards_;
};

// The producer-wide epoch every attestation carries. A consumer drops a
// producer whose epoch goes back, so it is seeded from the wall clock in
// microseconds and never below one used before (a persisted `previous`).
class AttestationEpoch {
 public:
  AttestationEpoch(uint64_t wall_clock_us, uint64_t previous = 0)
      : value_(wall_clock_us > previous ? wall_clock_us : (previous == UINT64_MAX ? previous : previous + 1)) {}
  // Also above every epoch this process seeded before, so a node rebuilt in
  // the same process (within one microsecond, or after the clock stepped
  // back) still moves forward.
  static AttestationEpoch from_wall_clock(uint64_t previous = 0);
  uint64_t value() const noexcept { return value_; }

 private:
  uint64_t value_;
};

// The wall clock as whole Unix milliseconds; 0 before 1970.
uint64_t unix_ms_from(int64_t secs, uint32_t nanos) noexcept;
uint64_t clock_unix_ms() noexcept;
uint64_t clock_unix_us() noexcept;

}  // namespace orv::sensing
