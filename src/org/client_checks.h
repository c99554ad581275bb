// Checks a caller makes before an org admission proof leaves the node; their
// failures are local call errors and nothing is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "org/org_cert.h"

namespace orv::org {

// "org admission: intent capability does not match the invoked service
// `{service}`", then "org admission: proof TTL {ttl}s out of range (1..=30)".
Result<void, std::string> check_intent(std::string_view service, const Digest32& intent_capability,
                                       uint64_t ttl_secs);

// The entity a peer's session is pinned to, by the peer's origin hash.
using PinnedEntityLookup = std::function<std::optional<EntityId>(uint64_t origin_hash)>;

// "org admission: target {:#x} has no pinned entity to bind the proof to",
// or "org admission: proof provider does not match the pinned entity of
// target {:#x}".
Result<void, std::string> check_provider_binding(const PinnedEntityLookup& pinned, uint64_t target_origin,
                                                 const EntityId& proof_provider);

}  // namespace orv::org
