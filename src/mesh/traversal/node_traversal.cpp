#include "mesh/traversal/node_traversal.h"

namespace orv::mesh {

std::optional<SocketAddr> NodeTraversal::reflex_addr() const {
  auto a = state_.reflex_addr_.load();
  if (!a) return std::nullopt;
  return *a;
}

void NodeTraversal::install_configured_override(const SocketAddr& external) {
  state_.reflex_addr_.store(std::make_shared<const SocketAddr>(external));
  state_.reflex_override_active_ = true;
  state_.nat_class_.store(1);
}

}  // namespace orv::mesh
