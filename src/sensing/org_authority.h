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
#include "org/call_registry.h"
#include "org/floor_notifications.h"
#include "org/installed_state.h"
#include "org/org_adoption_error.h"
#include "org/owner_state.h"
#include "sensing/interest.h"
#include "sensing/org_refresh.h"

namespace orv::sensing {

// Applies raised floors to the node's capability fold and grant index. An
// empty list means any floor may have changed.
using FloorApplier = std::function<void(std::span<const org::FloorRaise>)>;

// The floor watcher of the installed store, replaced on every install that
// changes the store.
struct FloorWatchSlot {
  std::mutex mu;
  org::FloorSubscription subscription;
};

// Watches `store` for raised floors while it is the installed store: the
// node's fold and grant index get the floors, the authority generation moves
// and the verified cache drops what was verified before. Once another store
// is installed the watcher does nothing, even if the old store calls it. The
// slots, generation, cache and applier must outlive the subscription.
org::FloorSubscription watch_floors(const std::shared_ptr<org::RevocationStoreCore>& store,
                                    org::OrgAuthoritySlots* slots, AuthorityGeneration* generation,
                                    VerifiedCache* verified, FloorApplier apply);

struct AuthorityInstallTarget {
  org::OrgAuthoritySlots* slots = nullptr;
  org::CallRegistry* registry = nullptr;
  AuthorityGeneration* generation = nullptr;
  VerifiedCache* verified = nullptr;  // may be null
  std::optional<Digest32> sensing_owner_root;
  identity::EntityId own_id;
  FloorWatchSlot* floor_watch = nullptr;  // null: no watcher is registered
  FloorApplier apply_floors;              // also given every floor of a newly installed store
  // Given every floor of a newly installed store after `apply_floors`: the
  // node's grant index, which keeps its own watcher.
  FloorApplier apply_installed_floors;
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
