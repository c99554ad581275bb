// The sensing controller: the registry of interests that peers register with
// this node. It picks the producers that serve each interest, files the
// peer's entry in each producer's row, starts the row's continuity and
// schedules delivery; and it reselects producers when the candidates change.
//
// Everything is synchronous and runs under the caller's lock on the
// controller; messages implied by the results are sent after that lock is
// released.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sensing/delivery.h"
#include "sensing/interest.h"

namespace orv::sensing {

struct SelectionLimits {
  uint64_t default_targets = 1;
  uint64_t standby_targets = 0;
  uint64_t max_targets = 8;
  uint64_t max_all_targets = 32;
};

struct RegistrationKey {
  std::string name;
  Digest32 interest_digest{};
  friend bool operator==(const RegistrationKey&, const RegistrationKey&) = default;
};

struct RegistrationKeyHash {
  KeyedHash h;
  size_t operator()(const RegistrationKey& k) const { return h(SensingRowKey{k.name, k.interest_digest, 0}); }
};

struct ControllerEntry {
  SensingInterest interest;
  Digest32 owner{};
  std::vector<uint64_t> primary_targets;
  std::vector<uint64_t> standby_targets;
};

// One node that could serve an interest, as the receive path found it.
struct SensingCandidate {
  std::vector<std::tuple<std::string, std::string, Digest32>> attributes;  // key, value, scope
  std::vector<Digest32> groups;
  Duration latency;
  uint64_t node_id = 0;
  bool owner_match = false;
  bool reachable = false;
};

struct ScheduleOutcome {
  UpsertOutcome upsert;
  SensingTarget target;
  std::optional<SensingSample> snapshot;
};

struct RegistrationOutcome {
  RegistrationKey key;
  std::vector<uint64_t> targets;
  std::vector<uint64_t> accepted;
  std::vector<std::pair<uint64_t, ScheduleOutcome>> catch_up;
  bool created = false;
};

struct RegistrationError {
  enum class Kind : uint8_t { kAllTooMany = 0, kNothingScheduled = 1, kCountAboveMax = 2 };
  Kind kind = Kind::kNothingScheduled;
  uint64_t a = 0;
  uint64_t b = 0;
  uint8_t code() const noexcept { return static_cast<uint8_t>(kind); }
  std::string to_string() const;
  friend bool operator==(const RegistrationError&, const RegistrationError&) = default;
};

struct ReselectOutcome {
  std::vector<SensingRowKey> removed_rows;
  std::vector<std::pair<SensingRowKey, SensingInterest>> added_rows;
  bool changed = false;
};

class SensingController {
 public:
  SensingController(SelectionLimits limits, uint64_t rows_per_target, uint32_t continuity_multiplier,
                    Duration max_lease)
      : limits_(limits), sensing_(rows_per_target, continuity_multiplier), max_lease_(max_lease) {}

  Result<RegistrationOutcome, RegistrationError> register_interest(const SensingInterest& interest,
                                                                   uint64_t peer_node_id, Duration requested_interval,
                                                                   Duration lease,
                                                                   std::span<const SensingCandidate> candidates,
                                                                   Instant now);

  static Result<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>, RegistrationError> select_targets(
      const TargetSelector& selector, const TargetCount& count, std::span<const SensingCandidate> candidates,
      const Digest32& owner_root, const SelectionLimits& limits);
  static bool candidate_matches(const SensingCandidate& candidate, const TargetSelector& selector,
                                const Digest32& owner_root);

  ScheduleOutcome schedule_delivery(const SensingRowKey& row_key, const SensingTarget& target,
                                    Duration requested_interval, Duration lease, const Digest32& owner_root,
                                    Instant now);

  ReselectOutcome reselect_targets(std::string_view name, std::span<const SensingCandidate> candidates, Instant now);

  const SelectionLimits& limits() const noexcept { return limits_; }
  Duration max_lease() const noexcept { return max_lease_; }
  SensingState& sensing() noexcept { return sensing_; }
  const ControllerEntry* find(const RegistrationKey& key) const;
  size_t registration_count() const noexcept { return registrations_.size(); }

 private:
  SelectionLimits limits_;
  std::unordered_map<RegistrationKey, ControllerEntry, RegistrationKeyHash> registrations_;
  SensingState sensing_;
  Duration max_lease_;
};

}  // namespace orv::sensing
