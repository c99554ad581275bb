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

Result<void, OrgAdoptionError> install_org_authority(OrgAuthoritySlots& slots, CallRegistry& registry,
                                                     std::shared_ptr<const OrgOwnerState> owner_state);

}  // namespace orv::org
