#include "sensing/org_authority.h"

#include <mutex>

#include "org/authority_install.h"
#include "org/owner_membership.h"
#include "org/revocation_store.h"
#include "sensing/org_audience.h"

namespace orv::sensing {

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

  if (!same_store) {
    auto applied = store->floors();
    if (applied) {
      out.floors.reserve(applied->size());
      for (const auto& [key, floor] : *applied) {
        out.floors.push_back({org::floor_org(key), org::floor_member(key), floor});
      }
    }
  }
  return out;
}

}  // namespace orv::sensing
