// The saved state of an issuing identity: what a host persists so that a
// restart keeps both the key and the credential epoch it issues under.
//
// Layout, 37 bytes: byte 0 the format version (1), bytes 1..32 the ed25519
// secret seed, bytes 33..36 the issuer generation, unsigned 32-bit
// little-endian. The blob holds the secret in the clear: callers store it
// owner-only. Received tokens are not part of it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"

namespace orv::identity {

inline constexpr size_t kIdentityStateSize = 37;
inline constexpr uint8_t kIdentityStateVersion = 1;

enum class IdentityStateDecodeErrorKind { InvalidLength, UnsupportedVersion };
// Texts: "identity state must be 37 bytes, got {}" and "identity state
// version {} is newer than this library understands (expected 1)".
using IdentityStateDecodeError = AreaError<IdentityStateDecodeErrorKind>;
// "invalid_state_length", "unsupported_state_version".
std::string_view identity_state_decode_error_kind_name(IdentityStateDecodeErrorKind kind);

struct IdentityState {
  SecretKey32 seed;
  uint32_t generation = 0;
};

// The caller wipes the returned bytes once written out.
std::array<uint8_t, kIdentityStateSize> encode_identity_state(std::span<const uint8_t, 32> seed, uint32_t generation);
// Any length other than 37 first, then any version byte other than 1
// (an older 0 included: no such format ever existed).
Result<IdentityState, IdentityStateDecodeError> decode_identity_state(std::span<const uint8_t> bytes);

}  // namespace orv::identity
