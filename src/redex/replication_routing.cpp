/*
 * Takes an inbound replication message from a node's receiver slot to a queue of its channel's
 * runtime, without waiting for queue space. The slot yields the installed registry, the registry
 * finds the handle in one of its locked shards, and the handle queues the message and rings the
 * runtime's doorbell. A failure at any of these steps comes back as false.
 */
#include "redex/replication_routing.h"

#include <cstring>

#include "redex/chain_coordinator.h"

namespace orv::redex {

ReplicationRuntimeHandle::ReplicationRuntimeHandle(RedexReplicationConfig c, std::shared_ptr<ChainCoordinator> coord)
    : config(std::move(c)), coordinator(std::move(coord)) {}

ReplicationRuntimeHandle::~ReplicationRuntimeHandle() {
  requests.close();
  answers.close();
  doorbell.close();
}

bool ReplicationRuntimeHandle::push(ReplicationMessage message) const {
  const auto& queue = message.is_answer() ? answers : requests;
  // Queued before the bell rings, so a runtime woken by it finds the message.
  if (!queue.try_send(std::move(message))) return false;
  (void)doorbell.try_send(uint8_t{1});  // already rung is as good
  return true;
}

size_t ReplicationRuntimeRegistry::IdHash::operator()(const ChannelId& id) const noexcept {
  // The id is a keyed hash already; its first word spreads well.
  size_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return h;
}

const ReplicationRuntimeRegistry::Shard& ReplicationRuntimeRegistry::shard_of(const ChannelId& id) const {
  // The last byte picks the shard and the first word the bucket, so ids sharing a shard still
  // spread within its map. A last byte of 43 gives shard 43 % 16 = 11.
  return shards_[id[31] % kShards];
}

bool ReplicationRuntimeRegistry::insert(const ChannelId& id, std::shared_ptr<ReplicationRuntimeHandle> handle) {
  Shard& s = shard_of(id);
  std::unique_lock lock(s.mu);
  return s.runtimes.emplace(id, std::move(handle)).second;
}

std::shared_ptr<ReplicationRuntimeHandle> ReplicationRuntimeRegistry::find(const ChannelId& id) const {
  const Shard& s = shard_of(id);
  std::shared_lock lock(s.mu);
  auto it = s.runtimes.find(id);
  return it == s.runtimes.end() ? nullptr : it->second;
}

uint64_t ReplicationRuntimeRegistry::count() const {
  uint64_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock lock(s.mu);
    // An entry stays in the map after its runtime ends, so the flag, not the map's size, tells
    // what still runs.
    for (const auto& [id, handle] : s.runtimes) n += handle->ended->load(std::memory_order_acquire) ? 0 : 1;
  }
  return n;
}

bool ReplicationRuntimeRegistry::route(ReplicationMessage message) const {
  const Shard& s = shard_of(message.channel());
  std::shared_lock lock(s.mu);
  auto it = s.runtimes.find(message.channel());
  return it != s.runtimes.end() && it->second->push(std::move(message));
}

void ReplicationReceivers::install(const std::shared_ptr<ReplicationRuntimeRegistry>& registry) {
  std::unique_lock lock(mu_);
  registry_ = registry;
}

bool ReplicationReceivers::installed() {
  std::shared_lock lock(mu_);
  return !registry_.expired();
}

bool ReplicationReceivers::route(ReplicationMessage message) {
  std::shared_ptr<ReplicationRuntimeRegistry> registry;
  {
    std::shared_lock lock(mu_);
    // The strong reference keeps the registry alive while it routes, even if its manager goes away
    // meanwhile, and lets the slot's lock go first.
    registry = registry_.lock();
  }
  return registry && registry->route(std::move(message));
}

}  // namespace orv::redex
