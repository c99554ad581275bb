#include "sensing/org_authority.h"

#include <mutex>

#include "org/authority_install.h"
#include "org/owner_membership.h"
#include "org/revocation_store.h"
#include "sensing/org_audience.h"

namespace orv::sensing {

bool apply_admission_floors(OrgAdmissions& admissions, std::span<const org::FloorRaise> floors) {
  std::lock_guard version(admissions.version_mu);
  uint64_t before = 0, after = 0;
  {
    std::lock_guard lock(admissions.mu);
    before = admissions.grants.capability_generation();
    admissions.grants.apply_floor_updates(floors);
    after = admissions.grants.capability_generation();
  }
  if (after == before) return false;
  admissions.version.publish(after);
  return true;
}

org::FloorSubscription watch_floors(const std::shared_ptr<org::RevocationStoreCore>& store,
                                    FloorWatchTargets targets) {
  std::weak_ptr<org::RevocationStoreCore> weak = store;
  return org::subscribe(store, [weak, t = std::move(targets)](std::span<const org::FloorRaise> updates) {
    auto self = weak.lock();
    auto installed = t.slots->revocation_view.load();
    if (!self || !installed || installed->core != self) return;
    if (t.apply_to_peers) {
      // A store that was reset tells of no floor in particular: any may have
      // changed.
      if (updates.empty()) t.apply_to_peers(updates);
      for (const auto& update : updates) t.apply_to_peers(std::span<const org::FloorRaise>(&update, 1));
    }
    GenerationBump bump;
    {
      std::lock_guard lock(t.generation->mutex());
      bump = t.generation->bump();
    }
    if (t.family) t.family->verified.refresh(bump);
    if (t.admissions) apply_admission_floors(*t.admissions, updates);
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
  // Installs are serialised by the caller, so the installed store read here
  // is the one the swap replaces. Neither store's floors move from the
  // snapshot to the swap: a floor raised on the installed store after the
  // comparison would otherwise leave the node on a store lower for that key.
  // Raises wait for the install; reads and floor watchers do not.
  const auto installed_view = target.slots->revocation_view.load();
  org::StoreWriteLocks writes(installed_view ? installed_view->core.get() : nullptr, *store);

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
  const auto refuse_poisoned = [&]() -> std::optional<OrgAdoptionError> {
    if (!store->poisoned_flag() && !store->registry_poisoned()) return std::nullopt;
    return OrgAdoptionError::revocation_store(org::RevocationStoreError::poisoned(store->backing_path()).message);
  };
  if (auto poisoned = refuse_poisoned()) return fail(std::move(*poisoned));
  const bool same_store = installed_view && installed_view->core == store;
  if (same_store && installed == authority) return AuthorityInstalled{};

  AuthorityInstalled out;
  out.changed = true;
  // Floor watchers on other threads see the old pair or the new one, each
  // with its generation.
  const auto swap = [&] {
    {
      std::lock_guard lock(target.generation->mutex());
      out.bump = target.generation->bump();
      org::swap_org_authority(*target.slots, *target.registry, authority);
    }
    if (target.family) target.family->verified.refresh(out.bump);
  };
  if (same_store) {
    // Only the authority changes: no watcher moves and no floor is applied.
    swap();
    return out;
  }

  if (auto poisoned = refuse_poisoned()) return fail(std::move(*poisoned));
  if (auto ok = org::check_store_replacement(*target.slots, store); !ok) return fail(std::move(ok.error()));
  if (target.after_floor_check) target.after_floor_check();

  if (target.floor_watch) {
    auto watcher =
        watch_floors(store, {target.slots, target.generation, target.apply_floors, target.family, target.admissions});
    org::FloorSubscription old;
    {
      std::lock_guard lock(target.floor_watch->mu);
      old = std::exchange(target.floor_watch->subscription, std::move(watcher));
    }
    old.cancel();  // closes and drains outside the slot's mutex
  }

  swap();

  if (auto applied = store->floors()) {
    out.floors.reserve(applied->size());
    for (const auto& [key, floor] : *applied) {
      out.floors.push_back({org::floor_org(key), org::floor_member(key), floor});
    }
  }
  if (!out.floors.empty()) {
    if (target.apply_floors) target.apply_floors(out.floors);
    if (target.admissions) apply_admission_floors(*target.admissions, out.floors);
  }
  return out;
}

}  // namespace orv::sensing
