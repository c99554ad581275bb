// What NAT traversal keeps on the node: the node's own NAT class and
// reflexive address (written together under the traversal state's lock, so
// that an announcement never pairs a new class with an old address), the
// operator's override, and the punch and rendezvous state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/atomic_shared_ptr.h"
#include "common/socket_addr.h"
#include "mesh/traversal/nat_traversal.h"

namespace orv::mesh {

struct TraversalNodeState {
  std::atomic<uint8_t> nat_class_{0};
  AtomicSharedPtr<const SocketAddr> reflex_addr_;
  std::atomic<bool> reflex_override_active_{false};
  std::shared_ptr<NatTraversalState> nat_ = std::make_shared<NatTraversalState>();
};

}  // namespace orv::mesh
