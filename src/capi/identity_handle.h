// The C handle of an identity and what the identity and token exports share:
// their status codes, and the scope and channel arguments.
//
// `identity` is touched only by calls that entered the handle, and released
// only by the orv_identity_free that drained them; the record itself is never
// freed.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "capi/handle.h"
#include "capi/status.h"
#include "identity/identity.h"
#include "identity/permission_token.h"

struct OrvIdentityHandle {
  orv::capi::HandleState state;
  std::optional<orv::identity::Identity> identity;
};

namespace orv::capi {

// An invalid identity argument: seed, state, subject, key or signature
// length, scope or channel text, a generation that moves backwards.
inline constexpr int32_t kIdentityInvalid = -120;
inline constexpr int32_t kTokenInvalidFormat = -121;
inline constexpr int32_t kTokenInvalidSignature = -122;
inline constexpr int32_t kTokenExpired = -123;
inline constexpr int32_t kTokenNotYetValid = -124;
inline constexpr int32_t kTokenDelegationExhausted = -125;
inline constexpr int32_t kTokenDelegationNotAllowed = -126;
inline constexpr int32_t kTokenNotAuthorized = -127;

// The one table from token failures to statuses.
int32_t token_status(identity::TokenErrorKind kind) noexcept;

// A new handle record over `identity`.
OrvIdentityHandle* make_identity_handle(identity::Identity identity);

// A JSON array of scope names, only whitespace around it, as the OR of their
// bits; none for any other text, shape or name.
std::optional<uint32_t> parse_scope_text(std::string_view text);

// The token hash of a valid channel name; none when the name breaks a rule.
std::optional<uint64_t> channel_hash_of(std::string_view name);

}  // namespace orv::capi
