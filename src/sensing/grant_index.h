// The node's index of admitted capability grants, as far as rising floors
// touch it: grants by key, each member's keys, the expiry schedule, the
// capability ids each grant covers, and the generations and change logs
// that tell readers which capabilities a revocation changed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "identity/entity_id.h"
#include "org/revocation_store.h"
#include "sensing/org_refresh.h"

namespace orv::sensing {

// A kind byte, 64 bytes that count only when the kind is not 0, and the
// holder; ordered bytewise in that order.
struct GrantKey {
  uint8_t kind = 0;
  std::array<uint8_t, 64> scope{};
  identity::EntityId holder;

  static GrantKey of(uint8_t kind, const std::array<uint8_t, 64>& scope, const identity::EntityId& holder) {
    GrantKey k{kind, {}, holder};
    if (kind != 0) k.scope = scope;
    return k;
  }
  friend bool operator==(const GrantKey&, const GrantKey&) = default;
  friend auto operator<=>(const GrantKey&, const GrantKey&) = default;
};

struct IndexedGrant {
  identity::OrgId org;
  uint32_t generation = 0;  // owner-certificate generation it was issued under
  uint64_t expires_at = 0;  // Unix seconds
  std::vector<Digest32> capabilities;
};

class CapabilityGrantIndex {
 public:
  void insert(const GrantKey& key, IndexedGrant grant);

  // Revokes every grant of a listed member issued under the listed org below
  // the floor, and records the capabilities they covered. Generations move
  // only when something was revoked. The caller holds the index's mutex.
  void apply_floor_updates(std::span<const org::FloorRaise> updates);

  // Drops one grant (its admission is gone); false when it was not indexed.
  bool erase(const GrantKey& key);
  // Entity ids of the holders of grants covering `capability` that are
  // valid at `now_secs` and, with `floors`, not below their holder's
  // revocation floor; ascending, each once.
  std::vector<identity::EntityId> holders(const Digest32& capability, uint64_t now_secs,
                                          const org::FloorsMap* floors) const;
  // Keys of the grants covering `capability`.
  std::vector<GrantKey> keys_covering(const Digest32& capability) const;

  bool contains(const GrantKey& key) const { return grants_.contains(key); }
  size_t size() const { return grants_.size(); }
  size_t scheduled() const { return expiry_.size(); }
  size_t member_keys(const identity::EntityId& member) const;
  uint64_t capability_generation() const { return capability_generation_; }
  uint64_t kind1_generation() const { return kind1_generation_; }
  bool exhausted() const { return exhausted_; }
  const CapabilityChangeLog& changes() const { return changes_; }
  const CapabilityChangeLog& kind1_changes() const { return kind1_changes_; }

  // For tests and start-up: where the generations begin.
  void set_generations(uint64_t capability, uint64_t kind1) {
    capability_generation_ = capability;
    kind1_generation_ = kind1;
  }

 private:
  std::map<GrantKey, IndexedGrant> grants_;
  std::map<identity::EntityId, std::set<GrantKey>> members_;
  std::set<std::pair<uint64_t, GrantKey>> expiry_;
  uint64_t capability_generation_ = 0;
  uint64_t kind1_generation_ = 0;
  bool exhausted_ = false;
  CapabilityChangeLog changes_;
  CapabilityChangeLog kind1_changes_;
};

}  // namespace orv::sensing
