// Argument conversions the identity and token functions share, each raising
// the module's identity and token errors with their fixed texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/convert.h"
#include "core/error.h"
#include "identity/entity_id.h"
#include "identity/permission_token.h"

namespace orv::py::identity {

// 32 bytes, else IdentityError "identity: entity_id must be 32 bytes, got N".
orv::identity::EntityId entity_id_arg(Bytes bytes);
// The OR of the named bits, else IdentityError for the first unknown name.
std::uint32_t scope_bits_arg(const std::vector<std::string>& names);
// The channel's XXH3-64 hash, else IdentityError
// "identity: invalid channel name: <reason>".
std::uint64_t channel_hash_arg(std::string_view channel);
// Exactly 169 bytes, else TokenError "token: invalid_format".
orv::identity::PermissionToken token_arg(Bytes bytes);

// The exceptions of core errors.
Error token_error_of(const orv::identity::TokenError& e);

// A token's wire form as a Python bytes object.
Ref token_bytes(const orv::identity::PermissionToken& token);

// Text in double quotes with the escapes of the module's representations:
// \" \\ \t \r \n \0, other unprintable characters as \u{hex}.
std::string debug_quoted(std::string_view utf8);

}  // namespace orv::py::identity
