// The node's subnet revocation floors: per (authority, topology epoch, scope)
// a floor below which grant serials are revoked, and per subject inside a
// scope a floor per right. Floors only rise, and a fact applies only when it
// is newer than what is held.
//
// Tables are sharded concurrent maps. Applying floors is serialised by one
// apply lock, so that the decision, the durable write the caller makes
// before memory changes, and the change itself happen in one order, the
// order a replay of the store repeats.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "common/error.h"
#include "subnet/authority.h"
#include "subnet/control_fact.h"
#include "subnet/sharded_map.h"
#include "subnet/subnet_error.h"
#include "subnet/subnet_id.h"

namespace orv::subnet {

class SubnetFloorState {
 public:
  // Called under the apply lock once a verified fact is known to apply and
  // before memory changes; false means the fact could not be made durable,
  // and then nothing changes (state_not_persisted).
  using Persist = std::function<bool()>;

  SubnetFloorState() = default;
  SubnetFloorState(const SubnetFloorState&) = delete;
  SubnetFloorState& operator=(const SubnetFloorState&) = delete;

  // Verifies the fact against `authority` (wrong_authority,
  // unknown_authority, issuer_not_authorized, invalid_signature) and raises
  // the table. True when applied: a greater sequence and a greater floor
  // than held, or a first entry with a non-zero floor (a first zero floor is
  // stored, not applied). An applied fact adds 1 to the authority's floor
  // generation count.
  Result<bool, SubnetError> apply_subnet_floor(const SubnetFloor& floor, const SubnetAuthority& authority,
                                               const Persist& persist = nullptr);
  // The same for a subject floor: a greater sequence is stored, and applied
  // when it raises at least one per-right floor.
  Result<bool, SubnetError> apply_subject_floor(const SubjectFloor& floor, const SubnetAuthority& authority,
                                                const Persist& persist = nullptr);

  // The highest floor on the scope and its ancestors up to the global id.
  uint32_t effective_subnet_floor(const Key32& authority, uint32_t topology_epoch, SubnetId scope) const;
  // Whether subject floors on the scope or an ancestor revoke a credential
  // asking for `requested_rights`: some requested right has a non-zero
  // floor and either the credential came through an issuer grant or its
  // serial is below that floor.
  bool subject_revoked(const Key32& authority, uint32_t topology_epoch, SubnetId scope, const Key32& subject,
                       uint8_t requested_rights, uint32_t serial, bool through_issuer) const;
  // Subnet floors applied for the authority since the state was made.
  uint64_t floor_generation(const Key32& authority) const;
  // Advances after every floor (of either kind) that applied, once the
  // tables show it: a check made under one value saw every floor up to it.
  uint64_t version() const { return version_.load(std::memory_order_acquire); }

 private:
  using ScopeKey = std::array<uint8_t, 40>;
  using SubjectKey = std::array<uint8_t, 72>;
  struct ScopeFloor {
    uint64_t sequence = 0;
    uint32_t floor = 0;
  };
  struct SubjectFloors {
    uint64_t sequence = 0;
    std::array<uint32_t, 3> floors{};
  };

  static ScopeKey scope_key(const Key32& authority, uint32_t epoch, SubnetId scope);
  static SubjectKey subject_key(const Key32& authority, uint32_t epoch, SubnetId scope, const Key32& subject);

  std::mutex apply_mu_;
  ShardedMap<ScopeKey, ScopeFloor> subnet_floors_;
  ShardedMap<Key32, uint64_t> generations_;
  ShardedMap<SubjectKey, SubjectFloors> subject_floors_;
  std::atomic<bool> any_subject_floor_{false};
  std::atomic<uint64_t> version_{0};
};

// The common verification of both floor kinds, in order: wrong_authority,
// unknown_authority, issuer_not_authorized, invalid_signature.
Result<void, SubnetError> verify_floor_fact(const SubnetControlFact& fact, const SubnetAuthority& authority);

// Re-applies one stored fact at node construction. A fact of an authority no
// longer configured is skipped as success; a fact of another kind is
// invalid_format; applied and not applied are both success.
Result<void, SubnetError> replay_fact(std::span<const uint8_t> fact_bytes,
                                      std::span<const SubnetAuthority> authorities, SubnetFloorState& state);

}  // namespace orv::subnet
