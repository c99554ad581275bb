// What a node keeps of the org-scoped announcements addressed to audiences
// it belongs to: per (audience, announcing node) the opened capability set
// and the capability hashes it names, bounded in size, expiring, and indexed
// for sensing (signer index, capability index, rows, change accumulators).
//
// apply_commit is the receiving side of one verified frame. Every refusal
// is counted, never reported: a refused record simply does not enter the
// registry. Lock order: the apply lock, then briefly a store core's read
// lock and the poison registry (re-validation), then the registry mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/atomic_shared_ptr.h"
#include "common/clock.h"
#include "org/grant_audience_secret.h"
#include "org/installed_state.h"
#include "org/scoped_announcement.h"

namespace orv::org {

// A grant audience installed on this node: the audience secret and the
// grant it was checked against.
struct InstalledGrantAudience {
  GrantAudienceSecret secret;
  OrgCapabilityGrant grant;
  uint64_t value = 0;
};
using GrantAudienceMap = std::map<Digest32, InstalledGrantAudience>;

enum class AudienceKind : uint8_t { OwnerAudience = 1, GrantAudience = 2 };

// Kind, audience id (owner org or grant id), discovery id, signer.
using AudienceEntryKey = std::array<uint8_t, 97>;
// The first 65 bytes of a key: one audience.
using AudiencePart = std::array<uint8_t, 65>;

struct AudienceEntry {
  std::optional<std::vector<uint8_t>> body;  // gone once expired
  OrgId owner_org;
  uint32_t cert_generation = 0;
  bool granted = false;
  Signature grant_signature{};  // of the grant a grant-audience entry was accepted under
  std::shared_ptr<const std::vector<Digest32>> capabilities;  // sorted, distinct, at most 64
  uint64_t version = 0;
  uint64_t expires_at = 0;
  uint64_t retain_until = 0;
};

struct AudienceApplyStats {
  std::atomic<uint64_t> inserted{0};
  std::atomic<uint64_t> replaced{0};
  std::atomic<uint64_t> stale{0};
  std::atomic<uint64_t> full{0};
  std::atomic<uint64_t> too_many_capabilities{0};
  std::atomic<uint64_t> rejected{0};
  std::atomic<uint64_t> raced{0};
};

// Changed capability hashes since the last drain: none, a set of at most
// 256, or everything.
struct ChangeAccumulator {
  enum class State : uint8_t { Empty, Set, All };
  State state = State::Empty;
  std::set<Digest32> hashes;

  static constexpr size_t kMaxHashes = 256;
  void merge(const std::set<Digest32>& changed);
};

// The registry's published version, watched by sensing.
class VersionWatch {
 public:
  void publish(uint64_t version) {
    value_.store(version, std::memory_order_release);
    publishes_.fetch_add(1, std::memory_order_acq_rel);
  }
  uint64_t value() const { return value_.load(std::memory_order_acquire); }
  uint64_t publishes() const { return publishes_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> value_{0};
  std::atomic<uint64_t> publishes_{0};
};

inline constexpr size_t kMaxEntryCapabilities = 64;
inline constexpr size_t kOwnerAudienceCap = 8192;
inline constexpr size_t kGrantAudienceCap = 7168;
inline constexpr size_t kPerAudienceCap = 1024;

class OrgAudienceRegistry {
 public:
  enum class Outcome : uint8_t { Inserted, Replaced, Stale, Full, TooManyCapabilities };

  // Stores one accepted entry (steps 11-17 of a commit) and returns the
  // outcome; `grants` is the installed grant-audience map, for eviction.
  Outcome store(const AudienceEntryKey& key, AudienceEntry entry, uint64_t now, const GrantAudienceMap* grants);
  // Drops bodies whose expires_at has passed and entries whose
  // retain_until has, with their index rows and change accounting.
  void purge(uint64_t now);
  // The same purge, with the first generation read before and after it
  // under the one hold of the registry mutex that the purge takes.
  struct Generations {
    uint64_t before = 0;
    uint64_t after = 0;
  };
  Generations expire_due(uint64_t now);

  size_t size() const;
  std::optional<AudienceEntry> entry(const AudienceEntryKey& key) const;
  std::vector<AudienceEntryKey> keys_with_capability(const Digest32& capability) const;
  std::map<AudienceEntryKey, uint64_t> rows() const;
  // The keys and hashes of one signer's entries.
  std::map<AudienceEntryKey, std::vector<Digest32>> signer_entries(const EntityId& signer) const;

  uint64_t first_version() const;
  uint64_t second_version() const;
  bool saturated() const;
  // Hands the accumulated changes over and empties the accumulator.
  ChangeAccumulator take_first_changes();
  ChangeAccumulator take_second_changes();
  // The first pending change set becomes everything.
  void mark_all_first_changed();
  // For restoring counters (and testing their saturation).
  void set_versions(uint64_t first, uint64_t second);

  // What a reader sees under the registry mutex.
  struct LockedView {
    const std::map<AudienceEntryKey, AudienceEntry>& entries;
    const std::map<Digest32, std::set<AudienceEntryKey>>& capabilities;
    uint64_t first_version;
    bool saturated;
  };
  template <class F>
  auto read_locked(F&& f) const {
    std::lock_guard lock(mu_);
    return f(LockedView{entries_, capabilities_, first_version_, saturated_});
  }
  // The earliest instant (Unix seconds) at which purge would change
  // something: a body's expiry or an entry's end of retention.
  std::optional<uint64_t> next_deadline() const;

  // Empty when the indexes agree with the entries; else what disagrees.
  std::string check_invariants() const;

 private:
  struct Changes {
    std::set<Digest32> first;
    std::set<Digest32> second;
  };
  void drop_indexes(const AudienceEntryKey& key, Changes& changes);
  void add_indexes(const AudienceEntryKey& key, const AudienceEntry& entry, Changes& changes);
  void purge_locked(uint64_t now, Changes& changes);
  void remove_entry(std::map<AudienceEntryKey, AudienceEntry>::iterator it, Changes& changes);
  void evict_locked(size_t cap, const GrantAudienceMap* grants, Changes& changes);
  void advance(uint64_t& counter);
  void publish_changes(const Changes& changes);

  mutable std::mutex mu_;
  std::map<AudienceEntryKey, AudienceEntry> entries_;
  std::map<AudiencePart, size_t> per_audience_;
  std::map<std::array<uint8_t, 32>, std::map<AudienceEntryKey, std::shared_ptr<const std::vector<Digest32>>>> signers_;
  std::map<Digest32, std::set<AudienceEntryKey>> capabilities_;
  std::map<AudienceEntryKey, uint64_t> rows_;
  ChangeAccumulator first_changes_;
  ChangeAccumulator second_changes_;
  uint64_t first_version_ = 0;
  uint64_t second_version_ = 0;
  bool saturated_ = false;
};

// What a commit reads and writes of the node.
struct OrgAudienceNodeState {
  EntityId self;
  OrgAuthoritySlots* slots = nullptr;
  const AtomicSharedPtr<const GrantAudienceMap>* grant_audiences = nullptr;
  std::mutex* apply_lock = nullptr;
  OrgAudienceRegistry* registry = nullptr;
  VersionWatch* watch = nullptr;
  AudienceApplyStats* stats = nullptr;
  const Clock* clock = nullptr;
};

// Receives one verified frame: true only when it was not stored because the
// registry or its audience was full, or when the installed revocation store
// is poisoned (the dispatcher then drops its own index entry for it).
bool apply_commit(const OrgAudienceNodeState& node, const OrgScopedAnnouncement& record);

inline constexpr uint8_t kVerifyForOk = 255;
inline constexpr uint8_t kVerifyForNotSigner = 3;
inline constexpr uint8_t kVerifyForInvalid = 4;
inline constexpr uint8_t kVerifyForRevoked = 5;

// The record's owner certificate as the signer's, from `expected_org`:
// 255, or 3 (another member or org), 4 (invalid or outside its window),
// 5 (generation below the floor of (expected_org, signer)).
uint8_t verify_for(const OrgScopedAnnouncement& record, const OrgId& expected_org, uint64_t now, uint64_t skew,
                   const FloorsMap* floors);

AudienceEntryKey audience_entry_key(AudienceKind kind, std::span<const uint8_t, 32> audience_id,
                                    const Digest32& discovery_id, const EntityId& signer);

}  // namespace orv::org
