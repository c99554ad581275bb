// Revocation floors over the owners the capability fold holds: an entry's
// verified owner goes once the org's floor for that member rises above the
// generation of the certificate it was verified from.
#pragma once

#include <memory>
#include <span>

#include "behavior/fold.h"
#include "org/installed_state.h"
#include "org/revocation_state_file.h"
#include "org/revocation_store.h"

namespace orv::mesh {

// The floors of the installed revocation store, against which an owner
// certificate's generation is judged; none without an installed store.
std::shared_ptr<const org::FloorsMap> installed_floors(const org::OrgAuthoritySlots& slots);

// Clears the owners of the members the raises name, on the entries of each
// member's node whose owner was issued by that org below the raised floor.
// An empty list means any floor may have moved: every floor of `floors` is
// applied. The number of owners cleared.
size_t apply_owner_floors(behavior::Fold& capability, std::span<const org::FloorRaise> raises,
                          const org::FloorsMap* floors);

}  // namespace orv::mesh
