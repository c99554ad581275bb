#include "behavior/capability_view.h"
#include "behavior/fold_envelope.h"
#include "mesh/receive/event_observer.h"
#include "mesh/mesh_node.h"

namespace orv::mesh {

void NodeReceive::set_event_observer(std::shared_ptr<EventObserver> observer) {
  std::shared_ptr<EventObserver> previous;
  {
    std::unique_lock lock(state_.event_observer_mu_);
    previous = std::exchange(state_.event_observer_, std::move(observer));
    state_.has_event_observer_.store(state_.event_observer_ != nullptr, std::memory_order_release);
  }
  // The old observer is released outside the lock: its destructor may be
  // the last reference to a whole cache.
}

void NodeReceive::remove_event_observer(const EventObserver* observer) {
  std::shared_ptr<EventObserver> previous;
  {
    std::unique_lock lock(state_.event_observer_mu_);
    if (state_.event_observer_.get() == observer) previous = std::move(state_.event_observer_);
    state_.has_event_observer_.store(state_.event_observer_ != nullptr, std::memory_order_release);
  }
}

std::shared_ptr<EventObserver> NodeReceive::event_observer() const {
  if (!state_.has_event_observer_.load(std::memory_order_acquire)) return nullptr;
  std::shared_lock lock(state_.event_observer_mu_);
  return state_.event_observer_;
}

std::shared_ptr<const behavior::CapabilitySet> NodeReceive::publisher_view(uint64_t publisher_node_id) const {
  // The publisher's tags were parsed when its announcement was indexed; a
  // newer one replaces its fold entry, and the view with it.
  auto view = behavior::node_view(node_.islands().folds().capability, publisher_node_id);
  if (!view) {
    // Never destroyed: observers on runtime threads may still look during exit.
    static const auto* none = new std::shared_ptr<const behavior::CapabilitySet>(std::make_shared<const behavior::CapabilitySet>());
    return *none;
  }
  return {view, &view->set()};
}

}  // namespace orv::mesh
