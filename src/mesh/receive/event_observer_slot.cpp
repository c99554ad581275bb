#include "behavior/capability_view.h"
#include "behavior/fold_envelope.h"
#include "mesh/receive/event_observer.h"
#include "mesh/mesh_node.h"

namespace orv::mesh {

void MeshNode::set_event_observer(std::shared_ptr<EventObserver> observer) {
  std::shared_ptr<EventObserver> previous;
  {
    std::unique_lock lock(receive_.event_observer_mu_);
    previous = std::exchange(receive_.event_observer_, std::move(observer));
    receive_.has_event_observer_.store(receive_.event_observer_ != nullptr, std::memory_order_release);
  }
  // The old observer is released outside the lock: its destructor may be
  // the last reference to a whole cache.
}

void MeshNode::remove_event_observer(const EventObserver* observer) {
  std::shared_ptr<EventObserver> previous;
  {
    std::unique_lock lock(receive_.event_observer_mu_);
    if (receive_.event_observer_.get() == observer) previous = std::move(receive_.event_observer_);
    receive_.has_event_observer_.store(receive_.event_observer_ != nullptr, std::memory_order_release);
  }
}

std::shared_ptr<EventObserver> MeshNode::event_observer() const {
  if (!receive_.has_event_observer_.load(std::memory_order_acquire)) return nullptr;
  std::shared_lock lock(receive_.event_observer_mu_);
  return receive_.event_observer_;
}

std::shared_ptr<const behavior::CapabilitySet> MeshNode::publisher_view(uint64_t origin_hash) const {
  // The publisher's tags were parsed when its announcement was indexed; a
  // newer one replaces its fold entry, and the view with it.
  auto node = sessions_.peer_of_origin(origin_hash);
  auto view = node ? behavior::node_view(islands_.folds().capability, *node) : nullptr;
  if (!view) {
    // Never destroyed: observers on runtime threads may still look during exit.
    static const auto* none = new std::shared_ptr<const behavior::CapabilitySet>(std::make_shared<const behavior::CapabilitySet>());
    return *none;
  }
  return {view, &view->set()};
}

}  // namespace orv::mesh
