// The verified binding of an announcing entity to an org, as the
// announcement path hands it to the capability fold. Only what the fold
// keeps: who is bound, to which org, at which certificate generation.
#pragma once

#include <cstdint>

#include "identity/entity_id.h"

namespace orv::behavior {

struct OwnerBinding {
  identity::EntityId subject;
  identity::OrgId org_id;
  uint32_t generation = 0;
  friend bool operator==(const OwnerBinding&, const OwnerBinding&) = default;
};

}  // namespace orv::behavior
