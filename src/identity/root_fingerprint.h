// The short text a person compares on both sides of a join to be sure both
// devices talk about the same mesh root: "A1B2-C3D4-E5F6-0789".
#pragma once

#include <string>
#include <string_view>

#include "identity/entity_id.h"

namespace orv::identity {

// Hashed in front of the id; part of the fingerprint's definition.
inline constexpr std::string_view kRootFingerprintLabel = "orv-mesh-root-fingerprint-v1";
static_assert(kRootFingerprintLabel.size() == 28);

// The first 8 bytes of SHA-256(label || entity id) as 16 upper-case hex digits
// in four groups of four joined by '-': always 19 characters.
std::string root_fingerprint(const EntityId& entity_id);

}  // namespace orv::identity
