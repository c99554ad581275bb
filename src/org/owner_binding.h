// Binding an announcing node to the org whose certificate it carries, and
// withdrawing such bindings when the org raises the member's floor.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "behavior/fold_envelope.h"
#include "org/org_cert.h"
#include "org/revocation_state_file.h"

namespace orv::org {

// What the capability fold keeps of a verified binding.
using OwnerBinding = behavior::OwnerBinding;

// The binding of an announcement (its node id and entity id) to the org of
// the certificate it carries, or none: a certificate and `enabled`; the
// certificate's subject is the announcer, whose node id matches; a window of
// at most MAX_ORG_CERT_TTL_SECS; a valid org key and signature;
// not_before <= now < not_after; and, with floors, a generation not below
// the floor of (org, subject).
std::optional<OwnerBinding> check_owner_binding(uint64_t node_id, const EntityId& entity_id,
                                                const std::optional<OrgCert>& cert, bool enabled,
                                                const FloorsMap* floors, uint64_t now_secs);

// The capability index as retraction sees it.
class OwnerBindingIndex {
 public:
  virtual ~OwnerBindingIndex() = default;
  // Calls `visit` with the owner binding of each capability entry the index
  // holds for the node, under the index's lock; clearing it retracts it.
  virtual void visit_bindings(uint64_t node_id, const std::function<void(std::optional<OwnerBinding>&)>& visit) = 0;
  // A capability-index event: kind, name, subject, message.
  virtual void emit(uint8_t kind, std::string_view name, std::string subject, std::string message) = 0;
};

inline constexpr uint8_t kOwnershipRetractedKind = 5;
inline constexpr std::string_view kOwnershipRetractedName = "ownership-retracted";

// Clears the bindings of the member's node under `org_id` whose generation is
// below `floor`, emits one "ownership-retracted" event when any was cleared,
// and returns how many.
size_t retract_ownership(OwnerBindingIndex& index, const EntityId& member_entity_id, const OrgId& org_id,
                         uint32_t floor);

}  // namespace orv::org
