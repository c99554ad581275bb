/*
 * Decides whether an announced certificate binds a node to an org, and later withdraws such
 * bindings. The check compares identities before it verifies the certificate, and a single failed
 * test yields no binding. Retraction derives the node id from the entity id as the check does, so
 * both address the same entries, and it reports its work as one event.
 */
#include "org/owner_binding.h"

#include <cstdio>

#include "identity/entity_keypair.h"

namespace orv::org {

std::optional<OwnerBinding> check_owner_binding(uint64_t node_id, const EntityId& entity_id,
                                                const std::optional<OrgCert>& cert, bool enabled,
                                                const FloorsMap* floors, uint64_t now_secs) {
  if (!cert || !enabled) return std::nullopt;
  if (cert->member != entity_id) return std::nullopt;
  if (identity::derive_node_id(entity_id) != node_id) return std::nullopt;
  if (!cert->verify_structure()) return std::nullopt;
  // The window is half-open: with 1000 to 2000, 1000 and 1999 pass while 2000 fails.
  if (now_secs < cert->not_before || now_secs >= cert->not_after) return std::nullopt;
  if (floors && cert->generation < floor_of(*floors, cert->org, cert->member)) return std::nullopt;
  return OwnerBinding{cert->member, cert->org, cert->generation};
}

size_t retract_ownership(OwnerBindingIndex& index, const EntityId& member_entity_id, const OrgId& org_id,
                         uint32_t floor) {
  const uint64_t node = identity::derive_node_id(member_entity_id);
  size_t count = 0;
  index.visit_bindings(node, [&](std::optional<OwnerBinding>& binding) {
    if (binding && binding->org_id == org_id && binding->generation < floor) {
      binding.reset();
      ++count;
    }
  });
  if (count > 0) {
    char subject[32];
    // The # flag adds no prefix to a zero value, so node 0 gets a literal subject below.
    std::snprintf(subject, sizeof subject, "node:%#llx", static_cast<unsigned long long>(node));
    index.emit(kOwnershipRetractedKind, kOwnershipRetractedName, node == 0 ? "node:0x0" : subject,
               "ownership retracted under org " + org_id.to_hex() + " at floor " + std::to_string(floor) + " (" +
                   std::to_string(count) + " entries)");
  }
  return count;
}

}  // namespace orv::org
