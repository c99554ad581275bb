/*
 * Files a registration under the sender's own key unless the message names the configured root and
 * the sender is tied to it.
 */
#include "sensing/owner.h"

namespace orv::sensing {

Digest32 org_audience_digest(const Digest32& org_id) { return derive_digest(kOrgAudienceLabel, org_id); }

Digest32 resolve_registration_owner(const identity::EntityId& sender_key, const Digest32& message_owner_root,
                                    const std::optional<Digest32>& configured_root,
                                    const std::optional<identity::EntityId>& sender_verified_owner_org) {
  if (configured_root && message_owner_root == *configured_root) {
    bool is_root = sender_key.bytes == *configured_root;
    bool owned_by_root = sender_verified_owner_org && sender_verified_owner_org->bytes == *configured_root;
    if (is_root || owned_by_root) return *configured_root;
  }
  // Also reached when no root is configured, whatever owner org was verified for the sender.
  return sender_key.bytes;
}

}  // namespace orv::sensing
