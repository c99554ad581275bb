// The capability set sealed inside an org-scoped announcement, and what an
// audience member derives from it.
//
// Compact form: 0x01, tag count (LEB128), each tag as a length-prefixed
// UTF-8 text, metadata count, each entry (in key order) as key then value,
// length-prefixed. Tags go in the set's iteration order, so only a one-tag
// body is byte-stable. A body may also be the JSON capability record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "behavior/capability_set.h"
#include "org/org_cert.h"

namespace orv::org {

std::vector<uint8_t> encode_compact(const behavior::CapabilitySet& set);

// The set of an opened body: the compact form (bytes after its metadata are
// ignored) or the JSON record (only space, tab, CR and LF after it); none
// for anything else, including a tag text that does not parse.
std::optional<behavior::CapabilitySet> decode_body(std::span<const uint8_t> body);

// The capability hash of each tag of the set, in the set's order.
std::vector<Digest32> capability_hashes(const behavior::CapabilitySet& set);

inline constexpr uint8_t kGrantBodyOk = 255;
inline constexpr uint8_t kGrantBodyNotCanonical = 15;
inline constexpr uint8_t kGrantBodyOtherCapability = 16;

// 255 when the body is the canonical one-tag compact form (no metadata, and
// it re-encodes to itself) whose tag hashes to `capability`; 15 when it is
// not such a body; 16 when its one tag names another capability.
uint8_t check_grant_body(std::span<const uint8_t> body, const Digest32& capability);

}  // namespace orv::org
