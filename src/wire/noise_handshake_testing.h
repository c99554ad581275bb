// Test-only access to a handshake's internals: a fixed ephemeral key (to
// reproduce published vectors) and the framework's own transport keys (to
// check the chaining key). Included by tests and fuzz targets only.
#pragma once

#include "wire/noise_handshake.h"

namespace orv::wire {

struct NoiseHandshakeTesting {
  static void set_ephemeral(NoiseHandshake& hs, const SecretKey32& e) { hs.fixed_e_ = e; }
  static std::pair<SecretKey32, SecretKey32> split(const NoiseHandshake& hs) { return hs.split(); }
};

}  // namespace orv::wire
