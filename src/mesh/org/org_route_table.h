// The node's org route table: for every org-audience row the members that
// currently offer that capability to that audience, published in slots
// that readers load without locking the table.
//
// One router instance owns the table at a time: attach with a larger epoch
// takes over and invalidates every route, and any later call with an older
// epoch fails and is counted as stale. Keys that need resolving wait in
// `pending`; each apply hands at most 64 of them to the resolver, resuming
// after the last key of the previous batch, and commits the results only
// while the state they were resolved from still holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/atomic_shared_ptr.h"
#include "org/org_route_host.h"
#include "org/wake_hub.h"

namespace orv::mesh {

using org::OrgAudienceRow;

struct OrgRoute {
  OrgAudienceRow key{};
  std::vector<org::MemberRecord> members;  // never empty
  uint64_t expires_at = UINT64_MAX;        // the first member expiry or grant end
};

struct OrgRouteCompanion {
  org::ResolvedGrant grant;
};

struct OrgRouteStats {
  std::atomic<uint64_t> slots_invalidated{0};
  std::atomic<uint64_t> stale_calls{0};
  std::atomic<uint64_t> requeued{0};
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> companions{0};
  std::atomic<uint64_t> failed_commits{0};
  std::atomic<uint64_t> entries_removed{0};
};

// What one work item resolved to: a record, or nothing when the key does
// not resolve to any member.
struct PreparedRoute {
  OrgAudienceRow key{};
  uint64_t version = 0;
  std::shared_ptr<const OrgRoute> record;
  std::shared_ptr<const OrgRouteCompanion> companion;
};

// Holds whatever keeps the prepared batch true while it is committed.
class OrgRouteCommitter {
 public:
  virtual ~OrgRouteCommitter() = default;
  // Runs `store` when the batch still stands; false when it went stale.
  virtual bool run(const std::function<void()>& store) = 0;
};

inline constexpr uint8_t kRefusalRequeueWake = 0;
inline constexpr uint8_t kRefusalRequeueQuiet = 1;
inline constexpr uint8_t kRefusalDrop = 2;

class OrgRouteResolver {
 public:
  virtual ~OrgRouteResolver() = default;
  struct Batch {
    std::vector<PreparedRoute> routes;
    std::vector<uint64_t> fingerprint;
  };
  virtual Batch prepare(const std::vector<std::pair<OrgAudienceRow, uint64_t>>& work) = 0;
  // Nothing when the resolver cannot commit now.
  virtual std::unique_ptr<OrgRouteCommitter> commit(const std::vector<std::pair<OrgAudienceRow, uint64_t>>& work,
                                                    const Batch& batch) = 0;
  // What to do with a refused batch: one of the kRefusal values.
  virtual uint8_t refusal() = 0;
};

// The provider as the table's resolver.
std::shared_ptr<OrgRouteResolver> make_audience_resolver(std::shared_ptr<org::OrgAudienceProvider> provider);

class OrgRouteTable final : public org::OrgRouteHost {
 public:
  static constexpr size_t kBatch = 64;

  OrgRouteTable(std::shared_ptr<OrgRouteResolver> resolver, std::shared_ptr<org::ChangeSignal> changed,
                std::shared_ptr<OrgRouteStats> stats);

  org::ApplyOutcome apply(uint64_t epoch, const org::RouteUpdate& update) override;
  void attach(uint64_t epoch) override;
  void detach(uint64_t epoch) override;
  std::optional<uint64_t> next_expiry() override;
  size_t expire(uint64_t now) override;

  // Lock-free reads of the published slots.
  std::shared_ptr<const OrgRoute> route(const OrgAudienceRow& key) const;
  std::shared_ptr<const OrgRouteCompanion> companion(const OrgAudienceRow& key) const;
  // Keys the table holds for one capability hash.
  std::vector<OrgAudienceRow> keys_with_capability(const org::Digest32& capability) const;
  std::vector<OrgAudienceRow> keys() const;

  std::optional<uint64_t> current_epoch() const;
  size_t pending_count() const;
  size_t entry_count() const;
  const OrgRouteStats& stats() const { return *stats_; }

 private:
  struct Entry {
    AtomicSharedPtr<const OrgRoute> record;
    AtomicSharedPtr<const OrgRouteCompanion> companion;
    uint64_t version = 0;
  };
  using Entries = std::map<OrgAudienceRow, std::shared_ptr<Entry>, org::OrgAudienceRowLess>;

  // Both under mu_.
  size_t invalidate_locked(const OrgAudienceRow& key, Entry& entry);
  Entry& ensure_entry_locked(const OrgAudienceRow& key);
  void publish_entries_locked();

  std::shared_ptr<OrgRouteResolver> resolver_;
  std::shared_ptr<org::ChangeSignal> changed_;
  std::shared_ptr<OrgRouteStats> stats_;

  mutable std::mutex mu_;
  std::optional<uint64_t> epoch_;
  Entries routes_;
  org::OrgRouteKeySet pending_;
  bool primed_ = false;
  std::optional<OrgAudienceRow> cursor_;
  uint64_t next_version_ = 0;
  AtomicSharedPtr<const Entries> published_entries_;
};

}  // namespace orv::mesh
