#include "sensing/org_authority.h"

#include <mutex>

#include "org/authority_install.h"
#include "org/owner_membership.h"
#include "org/revocation_store.h"
#include "sensing/org_audience.h"

namespace orv::sensing {

org::FloorSubscription watch_floors(const std::shared_ptr<org::RevocationStoreCore>& store,
                                    org::OrgAuthoritySlots* slots, AuthorityGeneration* generation,
                                    VerifiedCache* verified, FloorApplier apply) {
  std::weak_ptr<org::RevocationStoreCore> weak = store;
  return org::subscribe(store, [weak, slots, generation, verified,
                                apply = std::move(apply)](std::span<const org::FloorRaise> updates) {
    auto self = weak.lock();
    auto installed = slots->revocation_view.load();
    if (!self || !installed || installed->core != self) return;
    if (apply) apply(updates);
    GenerationBump bump;
    {
      std::lock_guard lock(generation->mutex());
      bump = generation->bump();
    }
    if (verified) verified->refresh(bump);
  });
}

Result<AuthorityInstalled, org::OrgAdoptionError> install_node_authority(
    const AuthorityInstallTarget& target, std::shared_ptr<const org::OrgOwnerState> authority, uint64_t now_secs) {
  using org::OrgAdoptionError;
  const identity::OrgId new_org = authority->owner_org();
  if (target.sensing_owner_root && *target.sensing_owner_root == org_audience_root(new_org)) {
    return fail(OrgAdoptionError::sensing_root_collision(new_org));
  }

  const auto& store = authority->revocation;
  auto floors = store->floors();
  if (auto ok = org::OwnerMembership::validate_at(authority->config, target.own_id, floors ? *floors : org::FloorsMap{},
                                                  now_secs, authority->cert_verified);
      !ok) {
    return fail(std::move(ok.error()));
  }

  auto installed = target.slots->owner_state.load();
  if (installed && installed->owner_org() != new_org) {
    return fail(OrgAdoptionError::already_owned(installed->owner_org(), new_org));
  }
  if (store->poisoned_flag() || store->registry_poisoned()) {
    return fail(OrgAdoptionError::revocation_store(org::RevocationStoreError::poisoned(store->backing_path()).message));
  }
  auto installed_view = target.slots->revocation_view.load();
  const bool same_store = installed_view && installed_view->core == store;
  if (same_store && installed == authority) return AuthorityInstalled{};

  // The new store's watcher is registered before the swap so no raise
  // between the two is missed; a refusal drops it again.
  org::FloorSubscription watcher;
  if (!same_store && target.floor_watch) {
    watcher = watch_floors(store, target.slots, target.generation, target.verified, target.apply_floors);
  }

  AuthorityInstalled out;
  out.changed = true;
  {
    std::lock_guard lock(target.generation->mutex());
    // The floor comparison against the installed store runs inside; a
    // refusal leaves the slots and the generation untouched.
    if (auto ok = org::install_org_authority(*target.slots, *target.registry, authority); !ok) {
      return fail(std::move(ok.error()));
    }
    out.bump = target.generation->bump();
  }
  if (target.verified) target.verified->refresh(out.bump);

  if (!same_store && target.floor_watch) {
    org::FloorSubscription old;
    {
      std::lock_guard lock(target.floor_watch->mu);
      old = std::exchange(target.floor_watch->subscription, std::move(watcher));
    }
    old.cancel();  // closes and drains outside the slot's mutex
  }

  if (!same_store) {
    auto applied = store->floors();
    if (applied) {
      out.floors.reserve(applied->size());
      for (const auto& [key, floor] : *applied) {
        out.floors.push_back({org::floor_org(key), org::floor_member(key), floor});
      }
    }
  }
  if (!out.floors.empty() && target.apply_floors) target.apply_floors(out.floors);
  return out;
}

}  // namespace orv::sensing
