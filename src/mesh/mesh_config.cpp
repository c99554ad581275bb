#include "mesh/mesh_config.h"

namespace orv::mesh {

Result<void, std::string> check_config(const MeshConfig& c) {
  if (c.heartbeat_interval.count() <= 0) return fail(std::string("heartbeat_interval must be > 0"));
  if (c.session_timeout.count() <= 0) return fail(std::string("session_timeout must be > 0"));
  if (c.handshake_timeout.count() <= 0) return fail(std::string("handshake_timeout must be > 0"));
  if (c.packet_pool_size == 0) return fail(std::string("packet_pool_size must be > 0"));
  return {};
}

}  // namespace orv::mesh
