// On whose behalf a received registration is filed, and the org's sensing
// commitment that plain registrations may not claim.
#pragma once

#include <optional>

#include "identity/entity_id.h"
#include "sensing/interest.h"

namespace orv::sensing {

// The org's sensing commitment: a digest of its 32-byte org id.
Digest32 org_audience_digest(const Digest32& org_id);

// The owner of a registration is the sender's entity key, except that a
// registration naming the configured fleet root is the root's when the
// sender proves to be the root: its entity key is the root, or its indexed
// announcement carries a verified owner certificate issued by the root.
// Anyone else naming the root gets their own key as owner, so the owner
// check refuses them instead of handing them the root's attestations.
Digest32 resolve_registration_owner(const identity::EntityId& sender_key, const Digest32& message_owner_root,
                                    const std::optional<Digest32>& configured_root,
                                    const std::optional<identity::EntityId>& sender_verified_owner_org);

}  // namespace orv::sensing
