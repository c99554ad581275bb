// The sensing table: for every sensing row, who is subscribed, at which
// interval and until when. It derives each row's effective interval (the
// shortest any live subscriber asked for) and reports when it changes, so its
// owner can reschedule attestations and continuity deadlines.
//
// A plain single-owner structure: its owner's lock serialises every call, and
// nothing here blocks, sleeps or sends.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sensing/duration.h"
#include "sensing/keys.h"

namespace orv::sensing {

struct SensingEntry {
  Digest32 owner_root{};
  Duration interval;
  Duration lease;
  Instant expires_at;  // live while later than now
};

struct SensingRow {
  std::optional<Duration> floor;
  std::optional<Duration> effective_interval;
  std::unordered_map<SensingTarget, SensingEntry, KeyedHash> entries;
  uint8_t continuity_phase = 0;
};

struct IntervalChange {
  enum class Kind : uint8_t { kUnchanged, kChanged, kCleared };
  Kind kind = Kind::kUnchanged;
  Duration interval;  // kChanged

  static IntervalChange unchanged() { return {}; }
  static IntervalChange changed(Duration d) { return {Kind::kChanged, d}; }
  static IntervalChange cleared() { return {Kind::kCleared, {}}; }
  friend bool operator==(const IntervalChange&, const IntervalChange&) = default;
};

struct UpsertOutcome {
  enum class Kind : uint8_t { kAccepted, kBelowFloor, kQuotaExceeded };
  Kind kind = Kind::kAccepted;
  IntervalChange change;   // kAccepted
  Duration floor;          // kBelowFloor
  bool new_entry = false;  // kAccepted: the target had no entry in the row

  bool accepted() const noexcept { return kind == Kind::kAccepted; }
  friend bool operator==(const UpsertOutcome&, const UpsertOutcome&) = default;
};

using RowChanges = std::vector<std::pair<SensingRowKey, IntervalChange>>;

class SensingTable {
 public:
  explicit SensingTable(uint64_t rows_per_target) : rows_per_target_(rows_per_target) {}

  const SensingRow* find_row(const SensingRowKey& key) const;
  SensingRow* find_row(const SensingRowKey& key);
  UpsertOutcome upsert(const SensingRowKey& key, const SensingTarget& target, Duration interval, Duration lease,
                       const Digest32& owner_root, Instant now);
  std::optional<Duration> effective_interval(const SensingRowKey& key, Instant now) const;
  std::optional<Duration> local_effective_interval(const SensingRowKey& key, Instant now) const;
  std::vector<SensingTarget> live_targets(const SensingRowKey& key, Instant now) const;
  std::optional<SensingEntry> entry(const SensingRowKey& key, const SensingTarget& target) const;
  std::pair<std::vector<SensingTarget>, IntervalChange> set_floor(const SensingRowKey& key, Duration floor,
                                                                  Instant now);
  RowChanges remove_target(const Digest32& interest_digest, std::optional<uint64_t> target_node,
                           const SensingTarget& target, Instant now);
  RowChanges remove_peer(uint64_t node_id, Instant now);
  RowChanges expire(Instant now);
  // Clears the floor of every row served by `target_node`: a producer whose
  // (epoch, counter) moved on may serve shorter intervals again.
  void clear_floors(uint64_t target_node);
  // Removes the row with every entry; answers the targets it held.
  std::vector<SensingTarget> drop_row(const SensingRowKey& key);

  size_t row_count() const noexcept { return rows_.size(); }
  const std::unordered_map<SensingRowKey, SensingRow, KeyedHash>& rows() const noexcept { return rows_; }
  uint64_t rows_of(const SensingTarget& target) const;

 private:
  IntervalChange refresh(SensingRow& row, Instant now);
  void decrement(const SensingTarget& target);
  RowChanges remove_from(const std::vector<SensingRowKey>& keys, const SensingTarget& target, Instant now);

  std::unordered_map<SensingRowKey, SensingRow, KeyedHash> rows_;
  std::unordered_map<SensingTarget, uint64_t, KeyedHash> target_rows_;
  uint64_t rows_per_target_;
};

}  // namespace orv::sensing
