// Installing an adopted org authority on a sensing node: the checks that
// must come before the installed slots change (a configured sensing fleet
// root that equals the org's commitment, a node already owned by another
// org, the node's own membership against the new store's floors, a poisoned
// store), the slot swap itself with the authority generation bumped under
// its mutex and the verified cache refreshed after, and the floors the node
// must then apply to its capability fold and grant index.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "identity/entity_id.h"
#include "org/audience_registry.h"
#include "org/call_registry.h"
#include "org/floor_notifications.h"
#include "org/installed_state.h"
#include "org/org_adoption_error.h"
#include "org/owner_state.h"
#include "sensing/grant_index.h"
#include "sensing/interest.h"
#include "sensing/org_refresh.h"
#include "sensing/org_sensing.h"

namespace orv::sensing {

// Applies raised floors to the node's capability fold. An empty list means
// any floor may have changed.
using FloorApplier = std::function<void(std::span<const org::FloorRaise>)>;

// The node's capability grant index and the watch that carries its
// capability generation to subscribers. `version_mu` is taken before `mu`.
struct OrgAdmissions {
  std::mutex version_mu;
  org::VersionWatch version;
  std::mutex mu;
  CapabilityGrantIndex grants;
};

// Revokes the grants the floors take out of the index and publishes the
// capability generation when it moved; true then.
bool apply_admission_floors(OrgAdmissions& admissions, std::span<const org::FloorRaise> floors);

// The floor watcher of the installed store, replaced on every install that
// changes the store.
struct FloorWatchSlot {
  std::mutex mu;
  org::FloorSubscription subscription;
};

// What a floor rise on the installed store moves. The slots, generation and
// applier must outlive the subscription; the family and the admissions are
// held by it. A node without sensing has neither.
struct FloorWatchTargets {
  org::OrgAuthoritySlots* slots = nullptr;
  AuthorityGeneration* generation = nullptr;
  FloorApplier apply_to_peers;  // the node's capability fold
  std::shared_ptr<OrgSensingFamily> family;
  std::shared_ptr<OrgAdmissions> admissions;
};

// Watches `store` for raised floors while it is the installed store: the
// node's fold gets the floors, the authority generation moves, the verified
// cache drops what was verified before, and the grant index drops the grants
// they revoke, its generation published when it moved. Once another store is
// installed the watcher does nothing, even if the old store calls it.
org::FloorSubscription watch_floors(const std::shared_ptr<org::RevocationStoreCore>& store,
                                    FloorWatchTargets targets);

struct AuthorityInstallTarget {
  org::OrgAuthoritySlots* slots = nullptr;
  org::CallRegistry* registry = nullptr;
  AuthorityGeneration* generation = nullptr;
  std::shared_ptr<OrgSensingFamily> family;  // may be null
  std::optional<Digest32> sensing_owner_root;
  identity::EntityId own_id;
  FloorWatchSlot* floor_watch = nullptr;  // null: no watcher is registered
  FloorApplier apply_floors;              // also given every floor of a newly installed store
  std::shared_ptr<OrgAdmissions> admissions;  // may be null; takes every floor of a newly installed store
  // Tests only: runs between the floor comparison and the swap.
  std::function<void()> after_floor_check;
};

struct AuthorityInstalled {
  // False when the very authority already installed was installed again:
  // nothing was swapped, bumped or applied.
  bool changed = false;
  GenerationBump bump;
  // Every floor of the installed store, in key order, when the store
  // changed: the node applies them to its capability fold and grant index.
  std::vector<org::FloorRaise> floors;
};

// Serialised by the caller (one install at a time per node). `now_secs`:
// whole Unix seconds. The installed and the new store's write locks are held
// throughout, so raises on either wait until the install is done; the
// appliers and the hook must not raise floors or open a store themselves.
Result<AuthorityInstalled, org::OrgAdoptionError> install_node_authority(
    const AuthorityInstallTarget& target, std::shared_ptr<const org::OrgOwnerState> authority, uint64_t now_secs);

}  // namespace orv::sensing
