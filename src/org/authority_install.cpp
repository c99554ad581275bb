#include "org/authority_install.h"

namespace orv::org {

Result<void, OrgAdoptionError> install_org_authority(OrgAuthoritySlots& slots, CallRegistry& registry,
                                                     std::shared_ptr<const OrgOwnerState> owner_state) {
  // A view on the core already installed is kept, so that installing the
  // same state again changes nothing.
  auto old = slots.revocation_view.load();
  auto view = old && old->core == owner_state->revocation
                  ? old
                  : std::make_shared<const RevocationView>(RevocationView{owner_state->revocation});
  if (old && old->core != view->core) {
    auto installed = old->core->floors();
    auto incoming = view->core->floors();
    for (const auto& [key, floor] : *installed) {
      auto it = incoming->find(key);
      if (it == incoming->end() || it->second < floor) {
        return fail(OrgAdoptionError::revocation_store(
            RevocationStoreError::live_view_lower(view->core->backing_path()).message));
      }
    }
  }
  {
    std::lock_guard lock(slots.snapshot_lock);
    slots.owner_state.store(owner_state);
    slots.revocation_view.store(view);
    slots.change_counter.fetch_add(1, std::memory_order_acq_rel);
  }
  registry.install_authority(std::move(owner_state), std::move(view));
  return {};
}

}  // namespace orv::org
