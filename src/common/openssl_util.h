// Small helpers shared by the OpenSSL-backed primitives.
#pragma once

#include <openssl/err.h>

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace orv::detail {

// OpenSSL wants a non-null pointer even for empty input, and for MAC keys a
// null pointer means "keep the previous key", which must never happen by
// accident when a caller passes an empty span.
inline const uint8_t* nonnull(std::span<const uint8_t> b) noexcept {
  static const uint8_t kEmpty[1] = {0};
  return b.data() != nullptr ? b.data() : kEmpty;
}

// A failure of a primitive that cannot fail on valid input is a bug here,
// not an error for the caller.
[[noreturn]] inline void openssl_bug(const char* what) noexcept {
  ERR_clear_error();
  bug(std::string("OpenSSL ") + what + " failed");
}

}  // namespace orv::detail
