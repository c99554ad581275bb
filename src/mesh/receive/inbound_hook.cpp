#include "mesh/receive/inbound_hook.h"

#include <atomic>
#include <utility>

namespace orv::mesh {

InboundHookSlot::InboundHookSlot(size_t peer_states) : bound_(peer_states == 0 ? 1 : peer_states) {}

void InboundHookSlot::install(std::shared_ptr<InboundEventHook> hook) {
  std::shared_ptr<InboundEventHook> previous;
  std::list<Entry> dropped;
  {
    std::unique_lock lock(mu_);
    previous = std::exchange(hook_, std::move(hook));
    filled_.store(hook_ != nullptr, std::memory_order_release);
    std::lock_guard states(states_mu_);
    dropped.swap(recent_);
    by_node_.clear();
    states_owner_ = hook_.get();
  }
  // The old hook and its states are released outside the locks.
}

void InboundHookSlot::remove(const InboundEventHook* hook) {
  std::shared_ptr<InboundEventHook> previous;
  std::list<Entry> dropped;
  {
    std::unique_lock lock(mu_);
    if (hook_.get() != hook) return;
    previous = std::move(hook_);
    filled_.store(false, std::memory_order_release);
    std::lock_guard states(states_mu_);
    dropped.swap(recent_);
    by_node_.clear();
    states_owner_ = nullptr;
  }
}

std::shared_ptr<InboundEventHook> InboundHookSlot::hook() const {
  if (!filled_.load(std::memory_order_acquire)) return nullptr;
  std::shared_lock lock(mu_);
  return hook_;
}

std::shared_ptr<InboundPeerState> InboundHookSlot::state_for(
    InboundEventHook& hook, uint64_t origin_hash, const std::function<std::optional<uint64_t>(uint64_t)>& peer_of) {
  const auto peer = peer_of(origin_hash);
  if (!peer) return hook.new_peer_state();
  {
    std::lock_guard lock(states_mu_);
    // A hook replaced since the caller read the slot gets no state of the
    // new one's kind, nor leaves its own behind.
    if (states_owner_ != &hook) return hook.new_peer_state();
    if (auto it = by_node_.find(*peer); it != by_node_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second);
      return it->second->second;
    }
  }
  // Made outside the lock: the hook's constructor may take its own.
  auto made = hook.new_peer_state();
  std::shared_ptr<InboundPeerState> evicted;
  std::lock_guard lock(states_mu_);
  if (states_owner_ != &hook) return made;
  if (auto it = by_node_.find(*peer); it != by_node_.end()) return it->second->second;  // another task won
  recent_.emplace_front(*peer, made);
  by_node_[*peer] = recent_.begin();
  if (recent_.size() > bound_) {
    by_node_.erase(recent_.back().first);
    evicted = std::move(recent_.back().second);
    recent_.pop_back();
  }
  return made;
}

size_t InboundHookSlot::kept_states() const {
  std::lock_guard lock(states_mu_);
  return recent_.size();
}

}  // namespace orv::mesh
