// Installing a loaded owner state into a node: both slots are replaced,
// the call registry learns the new authority (ending calls admitted under
// another), and the org change counter moves. An installed floor never
// lowers: a new store whose live floors are lower than the installed ones on
// some (org, member) is refused.
#pragma once

#include <memory>

#include "common/error.h"
#include "org/call_registry.h"
#include "org/installed_state.h"
#include "org/org_adoption_error.h"

namespace orv::org {

// The floor check alone: refused when a store other than the installed one
// is lower than it on some (org, member) (a key it lacks counts as 0).
Result<void, OrgAdoptionError> check_store_replacement(const OrgAuthoritySlots& slots,
                                                       const std::shared_ptr<RevocationStoreCore>& incoming);
// The swap alone, for a caller that has made the check and kept both
// stores' floors still since.
void swap_org_authority(OrgAuthoritySlots& slots, CallRegistry& registry,
                        std::shared_ptr<const OrgOwnerState> owner_state);

Result<void, OrgAdoptionError> install_org_authority(OrgAuthoritySlots& slots, CallRegistry& registry,
                                                     std::shared_ptr<const OrgOwnerState> owner_state);

}  // namespace orv::org
