// The configuration document of orv_mesh_new, read and converted into the
// node's configuration and identity seed. Reading failures (not JSON, a
// wrong type, a missing required key, a repeated key, an integer out of
// range, a zero heartbeat, session time-out or shard count) are -3;
// conversion failures (addresses, keys, subnet documents) are -110; the
// first failure in the order of the keys decides.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "mesh/mesh_config.h"

namespace orv::capi {

inline constexpr int32_t kMeshConfigRefused = -110;

struct MeshDocument {
  mesh::MeshConfig config;
  std::optional<std::array<uint8_t, 32>> identity_seed;
};

// Errors: kInvalidArgument (-3) or kMeshConfigRefused (-110).
Result<MeshDocument, int32_t> read_mesh_document(std::string_view text);

}  // namespace orv::capi
