// The org audience provider: resolves org-audience rows (one audience and
// one capability) into the announcing members that currently offer that
// capability to that audience, and, for a grant audience, the installed
// grant the answer rests on. The route table asks it in two steps: resolve
// (a snapshot plus a fingerprint of the state it read), then, after
// preparing its records without locks, resolve_if_unchanged with that
// fingerprint, which holds the locks that keep the answer true while the
// table commits.
//
// Row (97 bytes): kind (1 owner audience, 2 grant audience), the audience
// id (owner org or grant id, 32), its discovery id (32), a capability hash
// (32). Rows of any other kind never resolve.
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
#include <variant>
#include <vector>

#include "common/atomic_shared_ptr.h"
#include "common/clock.h"
#include "org/audience_changes.h"
#include "org/audience_registry.h"
#include "org/installed_state.h"

namespace orv::org {

using OrgAudienceRow = std::array<uint8_t, 97>;

OrgAudienceRow org_audience_row(uint8_t kind, std::span<const uint8_t, 32> audience_id, const Digest32& discovery_id,
                                const Digest32& capability);
Digest32 row_capability(const OrgAudienceRow& row);

// Kind first; for kind 0 the audience bytes take no part.
struct OrgAudienceRowLess {
  bool operator()(const OrgAudienceRow& a, const OrgAudienceRow& b) const;
};

struct MemberRecord {
  EntityId member;
  OrgId org;
  uint64_t expiry = 0;  // Unix seconds
  uint64_t rank = 0;
  bool operator==(const MemberRecord&) const = default;
};

struct ResolvedGrant {
  Digest32 grant_id{};
  Digest32 discovery_id{};
  uint64_t value = 0;
  Signature signature{};
  uint64_t valid_until = 0;  // not_after plus the 300 s tolerance, saturating
  bool operator==(const ResolvedGrant&) const = default;
};

struct RowResolution {
  std::shared_ptr<const std::vector<MemberRecord>> members;  // by member id, each once with its highest rank
  std::optional<ResolvedGrant> grant;                         // kind 2 only
  uint64_t stamp = 0;
};

struct RowMiss {
  uint64_t stamp = 0;
  bool snapshot_flag = false;  // a kind-2 row while the stamp word was the snapshot marker
};

// Sorted by member id, each id once with its highest rank.
std::vector<MemberRecord> reduce_members(std::vector<MemberRecord> members);

class AudienceSnapshot {
 public:
  std::vector<uint64_t> fingerprint() const { return fingerprint_; }
  // The resolution of `row`, or a miss.
  std::variant<RowResolution, RowMiss> lookup(const OrgAudienceRow& row) const;

 private:
  friend class OrgAudienceProvider;
  std::vector<uint64_t> fingerprint_;
  uint64_t stamp_ = 0;
  bool snapshot_flag_ = false;
  std::map<OrgAudienceRow, RowResolution, OrgAudienceRowLess> rows_;
};

// Holds the provider's status, change-watch and stamp locks until dropped.
class AudienceGuard {
 public:
  std::array<uint8_t, 32> stamp() const { return stamp_; }
  // Runs `action` only when the revocation state the guard read still
  // stands; false, without running it, when it moved.
  bool run_if_current(const std::function<void()>& action);

 private:
  friend class OrgAudienceProvider;
  std::unique_lock<std::mutex> status_lock_;
  std::unique_lock<std::mutex> watch_lock_;
  std::unique_lock<std::mutex> stamp_lock_;
  std::shared_ptr<const RevocationView> view_;
  uint64_t floors_version_ = 0;
  uint8_t poison_ = 0;
  std::array<uint8_t, 32> stamp_{};
};

inline constexpr uint8_t kProviderUsable = 0;
inline constexpr uint8_t kProviderPoisoned = 1;
inline constexpr uint8_t kProviderClosed = 2;
inline constexpr uint64_t kSnapshotStampMarker = UINT64_MAX - 1;
inline constexpr uint64_t kGrantToleranceSecs = 300;

struct OrgAudienceSources {
  OrgAudienceRegistry* registry = nullptr;
  OrgAuthoritySlots* slots = nullptr;
  const AtomicSharedPtr<const GrantAudienceMap>* grant_audiences = nullptr;
  AudienceChanges* changes = nullptr;  // its publish lock is the change-watch lock
  const Clock* clock = nullptr;
};

class OrgAudienceProvider {
 public:
  explicit OrgAudienceProvider(OrgAudienceSources sources) : src_(sources) {}

  AudienceSnapshot resolve(std::span<const OrgAudienceRow> rows);
  std::unique_ptr<AudienceGuard> resolve_if_unchanged(std::span<const OrgAudienceRow> rows,
                                                      std::span<const uint64_t> expected);
  uint8_t status() const;

  // Closing stops every answer; both move the status change counter.
  void close();
  void note_change();
  void set_stamp(uint64_t stamp);
  uint64_t unresolved() const { return unresolved_.load(std::memory_order_relaxed); }

 private:
  struct Revocation {
    std::shared_ptr<const RevocationView> view;
    uint64_t floors_version = 0;
    uint8_t poison = 0;
    std::shared_ptr<const FloorsMap> floors;
  };
  struct GrantStep {
    std::map<std::array<uint8_t, 64>, ResolvedGrant> resolved;
    std::vector<uint64_t> values;  // in audience order
  };
  Revocation read_revocation() const;
  GrantStep grant_step(std::span<const OrgAudienceRow> rows, uint64_t now) const;
  uint64_t now_secs() const { return src_.clock->wall_ns() / 1'000'000'000ULL; }

  OrgAudienceSources src_;
  mutable std::mutex status_mu_;
  uint64_t change_counter_ = 0;
  bool closed_ = false;
  mutable std::mutex stamp_mu_;
  uint64_t stamp_ = 0;
  std::atomic<uint64_t> unresolved_{0};
};

}  // namespace orv::org
