/*
 * Replaces a node's installed authority, refusing a revocation store that would lower a floor
 * already in force. install_org_authority checks first and swaps only on success, so a refusal
 * leaves the slots and the call registry untouched. swap_org_authority compares no floors, so a
 * direct caller must have done so.
 */
#include "org/authority_install.h"

namespace orv::org {

Result<void, OrgAdoptionError> check_store_replacement(const OrgAuthoritySlots& slots,
                                                       const std::shared_ptr<RevocationStoreCore>& incoming) {
  auto old = slots.revocation_view.load();
  if (!old || old->core == incoming) return {};
  auto installed = old->core->floors();
  auto offered = incoming->floors();
  for (const auto& [key, floor] : *installed) {
    // A key the offered store lacks stands at floor 0 there.
    auto it = offered->find(key);
    const uint32_t offered_floor = it == offered->end() ? 0 : it->second;
    // An installed floor of 3 that the offered store lacks compares as 0 < 3 and is refused; equal
    // or higher floors pass.
    if (offered_floor < floor) {
      return fail(OrgAdoptionError::revocation_store(RevocationStoreError::live_view_lower(incoming->backing_path()).message));
    }
  }
  return {};
}

void swap_org_authority(OrgAuthoritySlots& slots, CallRegistry& registry,
                        std::shared_ptr<const OrgOwnerState> owner_state) {
  // A view on the core already installed is kept, so that installing the
  // same state again changes nothing.
  auto old = slots.revocation_view.load();
  auto view = old && old->core == owner_state->revocation
                  ? old
                  : std::make_shared<const RevocationView>(RevocationView{owner_state->revocation});
  {
    // Holders of snapshot_lock see owner state, view and counter change together.
    std::lock_guard lock(slots.snapshot_lock);
    slots.owner_state.store(owner_state);
    slots.revocation_view.store(view);
    slots.change_counter.fetch_add(1, std::memory_order_acq_rel);
  }
  // Moved from only now, since the slots needed both pointers first.
  registry.install_authority(std::move(owner_state), std::move(view));
}

Result<void, OrgAdoptionError> install_org_authority(OrgAuthoritySlots& slots, CallRegistry& registry,
                                                     std::shared_ptr<const OrgOwnerState> owner_state) {
  if (auto ok = check_store_replacement(slots, owner_state->revocation); !ok) return ok;
  swap_org_authority(slots, registry, std::move(owner_state));
  return {};
}

}  // namespace orv::org
