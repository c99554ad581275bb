// Reproducible child identities under one root: every process that holds the
// root seed derives the same machine or gateway key from a label, so the
// child never has to be stored or shipped.
#pragma once

#include <span>
#include <string_view>

#include "common/secret.h"

namespace orv::identity {

// BLAKE3 key-derivation context. Changing it changes every child ever
// derived, so it carries its own version.
inline constexpr std::string_view kChildSeedContext = "orv-sdk 2025 delegation child seed v1";
static_assert(kChildSeedContext.size() == 37);

// BLAKE3 derive_key(context, parent_seed || label): no separator and no
// length prefix, so the label alone namespaces siblings.
SecretKey32 derive_child_seed(std::span<const uint8_t, 32> parent_seed, std::string_view label);

}  // namespace orv::identity
