/*
 * Converts an issuing identity's seed and generation to and from a fixed 37-byte blob. Encoding
 * cannot fail, since both inputs have fixed sizes; decoding checks length, then version, and only
 * then copies fields out.
 */
#include "identity/identity_state.h"

#include <string>

#include "common/le.h"

namespace orv::identity {

std::string_view identity_state_decode_error_kind_name(IdentityStateDecodeErrorKind kind) {
  // Without a default label, compilers can warn when a new kind has no name here.
  switch (kind) {
    case IdentityStateDecodeErrorKind::InvalidLength: return "invalid_state_length";
    case IdentityStateDecodeErrorKind::UnsupportedVersion: return "unsupported_state_version";
  }
  bug("unknown IdentityStateDecodeErrorKind");
}

std::array<uint8_t, kIdentityStateSize> encode_identity_state(std::span<const uint8_t, 32> seed, uint32_t generation) {
  std::array<uint8_t, kIdentityStateSize> out{};
  out[0] = kIdentityStateVersion;
  std::copy(seed.begin(), seed.end(), out.begin() + 1);
  le::put32(out.data() + 33, generation);
  return out;
}

Result<IdentityState, IdentityStateDecodeError> decode_identity_state(std::span<const uint8_t> bytes) {
  // This check must precede the read of bytes[0], which an empty span does not have. It also
  // covers the fixed offsets used below.
  if (bytes.size() != kIdentityStateSize) {
    return fail(IdentityStateDecodeError{IdentityStateDecodeErrorKind::InvalidLength,
                                         "identity state must be 37 bytes, got " + std::to_string(bytes.size())});
  }
  if (bytes[0] != kIdentityStateVersion) {
    return fail(IdentityStateDecodeError{IdentityStateDecodeErrorKind::UnsupportedVersion,
                                         "identity state version " + std::to_string(bytes[0]) +
                                             " is newer than this library understands (expected 1)"});
  }
  // Any seed and generation are accepted; no value is rejected once length and version fit.
  IdentityState state;
  std::copy(bytes.begin() + 1, bytes.begin() + 33, state.seed.data());
  state.generation = le::u32(bytes.data() + 33);
  return state;
}

}  // namespace orv::identity
