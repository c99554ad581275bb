// The node's observer slot: at most one observer (the greedy cache) that is
// offered every channel event the node receives, with the packet's channel
// key, the publisher's origin hash and the publisher's capability view as
// this node has indexed it (empty when it has none).
#pragma once

#include <cstdint>
#include <memory>

#include "behavior/capability_set.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {

class EventObserver {
 public:
  virtual ~EventObserver() = default;
  // Called on a thread of the node's runtime, on the receive path: must
  // never block. The view is shared by the events of one packet.
  virtual void observe_event(uint16_t channel_key, uint64_t origin_hash,
                             std::shared_ptr<const behavior::CapabilitySet> publisher, wire::SharedBytes payload) = 0;
};

}  // namespace orv::mesh
