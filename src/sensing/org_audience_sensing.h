// The organisation side of a node's sensing state: the rows the org's
// audience keeps for each sensing key (the org client's leases as local rows,
// members served through this node as peer rows), the audience of each
// (name, subject) with the producers serving it, the org's interest in it,
// and the continuity and delivery bookkeeping of those rows.
//
// One mutex guards all of it and nothing here sends: operations answer what
// the caller is to send or change elsewhere once the lock is released. The
// node's own SensingTable has a mutex of its own; the two are never held
// together.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sensing/delivery.h"
#include "sensing/interest.h"
#include "sensing/table.h"

namespace orv::sensing {

// What the org's audience of one (name, subject) is filed under.
struct AudienceRecord {
  Digest32 audience_root{};  // the installed org's audience commitment
  friend bool operator==(const AudienceRecord&, const AudienceRecord&) = default;
};

// A producer's withdrawal applied to the organisation's rows of one key:
// what the caller sends and refreshes once the lock is released.
struct OrgWithdrawal {
  bool authority = false;  // false: nothing was looked at
  IntervalChange outcome;  // kUnchanged, kChanged (new smallest) or kCleared (gone)
  std::vector<SensingTarget> removed;
  std::optional<AudienceRecord> audience;  // the entry found before the withdrawal
  std::optional<SensingInterest> interest;  // the org's interest in (name, subject)
};

class OrgAudienceSensing {
 public:
  static constexpr uint64_t kRowsPerTarget = 1024;
  static constexpr size_t kMaxAudiences = 4096;

  explicit OrgAudienceSensing(uint32_t continuity_multiplier) : state_(kRowsPerTarget, continuity_multiplier) {}

  // The installed org's audience commitment, or none while no org authority
  // is installed. Installing another org's authority forgets everything
  // filed under the previous one; an authority that goes away and comes
  // back keeps the rows.
  void set_authority(const std::optional<Digest32>& audience_root);
  std::optional<Digest32> authority() const;

  // Files (or refreshes) one row of the org's audience for `key`: the
  // audience entry of (name, subject) gains the key's producer as a member,
  // the org's interest is recorded, and the key gets its continuity record
  // and the row its delivery entry. Refused without an authority, for an
  // interest filed under another root, below the key's withdrawal floor, or
  // when the row quotas are full.
  UpsertOutcome install_audience(const SensingRowKey& key, const SensingInterest& interest, const SensingTarget& row,
                                 Duration interval, Duration lease, Instant now);
  // Removes rows (all rows of `row` matching the subject and, when given,
  // the origin); answers the keys whose smallest interval changed or went.
  RowChanges remove_rows(const Digest32& subject, std::optional<uint64_t> origin, const SensingTarget& row,
                         Instant now);
  RowChanges remove_peer(uint64_t peer, Instant now);
  // Rows that lapsed go, with the delivery entries of every lapsed row;
  // keys whose producer was silent past their window turn broken.
  RowChanges expire(Instant now);

  // An accepted attestation for a key whose audience row was due: the rows
  // it is delivered to now, each paced by its own interval. Nothing while no
  // authority is installed or for a key without a continuity record.
  std::vector<DeliveryItem> route_sample(Instant now, const SensingSample& sample, bool continuous);

  // A producer's withdrawal: the key's floor becomes `period`, shorter rows
  // go, delivery entries of gone rows are dropped and the tracker takes the
  // new smallest interval; a key left without rows loses its continuity
  // record, and its audience entry unless another member still has live
  // rows. Answers the removed rows, the outcome, and the audience and
  // interest found, for the caller's sends and refresh.
  OrgWithdrawal withdraw(const SensingRowKey& key, Duration period, Instant now);

  // A producer whose (epoch, counter) moved on may serve shorter intervals.
  void clear_floors(uint64_t origin);

  // ---- reads, for the node and for tests ----
  std::optional<Duration> min_live_interval(const SensingRowKey& key, Instant now) const;
  std::vector<SensingTarget> live_rows(const SensingRowKey& key, Instant now) const;
  std::optional<Duration> floor(const SensingRowKey& key) const;
  std::optional<AudienceRecord> audience(const std::string& name, const Digest32& subject) const;
  std::set<uint64_t> members(const std::string& name, const Digest32& subject) const;
  std::optional<SensingInterest> interest(const std::string& name, const Digest32& subject) const;
  bool has_continuity(const SensingRowKey& key) const;
  std::optional<Duration> tracker_interval(const SensingRowKey& key) const;
  std::optional<ContinuityPhase> continuity_phase(const SensingRowKey& key) const;
  size_t delivery_entries(const SensingRowKey& key) const;
  // The keys holding a row of `row`; every key with rows.
  std::vector<SensingRowKey> keys_of(const SensingTarget& row) const;
  std::vector<SensingRowKey> keys() const;

 private:
  using NameSubject = std::pair<std::string, Digest32>;
  struct Audience {
    AudienceRecord record;
    std::set<uint64_t> members;
  };
  bool member_has_live_rows_locked(const NameSubject& id, Instant now) const;
  // Keys left without rows lose their continuity record; audiences left
  // without a member with live rows go.
  void settle_locked(const RowChanges& changes, Instant now);

  mutable std::mutex mu_;
  std::optional<Digest32> authority_;
  SensingState state_;  // the org sensing table, continuity records (trackers) and delivery entries
  std::map<NameSubject, Audience> audiences_;
  std::map<NameSubject, SensingInterest> interests_;
};

}  // namespace orv::sensing
