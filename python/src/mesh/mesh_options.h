// The keyword arguments of the OrvMesh constructor: converted in the order
// of its text signature, then parsed in the constructor's order into the
// node configuration, the identity seed and the object's export map.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "core/function.h"
#include "mesh/mesh_config.h"

namespace orv::py::mesh {

struct MeshPlan {
  orv::mesh::MeshConfig config;
  std::optional<std::vector<std::uint8_t>> identity_seed;  // as given; its length is checked later
  std::shared_ptr<const orv::mesh::SubnetExportMap> exports;
  bool permissive_channels = false;
};

// Everything but the runtime and the node. Raises the refusals of the
// keywords in the order the constructor checks them.
MeshPlan plan_mesh(Args& a);

// Path levels from a Python list of integers (SubnetProvisionError
// "subnet:invalid_path_level" for one outside 0..255), as the subnet
// functions and the constructor read them.
std::vector<std::uint8_t> path_levels(const std::vector<std::int64_t>& levels);

}  // namespace orv::py::mesh
