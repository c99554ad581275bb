// Inbound replication messages, from the mesh's receive path to a channel's
// runtime. Each manager with replication enabled has a runtime registry
// (channel id -> the runtime's two inbound queues); a mesh node keeps one
// ReplicationReceivers slot holding the registry of the manager enabled on
// it last, which replaces any earlier one. Pushes never wait: a full queue or a channel without a
// runtime drops the message, which the protocol repeats or supersedes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/channel.h"
#include "redex/channel_id.h"
#include "redex/config.h"
#include "redex/replication_messages.h"

namespace orv::redex {

class ChainCoordinator;

inline constexpr size_t kRequestQueueCapacity = 1024;  // heartbeats and sync requests
inline constexpr size_t kAnswerQueueCapacity = 128;    // sync responses and errors

// The runtime's side of its queues and what the reopen check compares.
struct ReplicationRuntimeHandle {
  ReplicationRuntimeHandle(RedexReplicationConfig config, std::shared_ptr<ChainCoordinator> coordinator);
  // Dropping the handle closes both queues, which ends the runtime.
  ~ReplicationRuntimeHandle();
  ReplicationRuntimeHandle(const ReplicationRuntimeHandle&) = delete;
  ReplicationRuntimeHandle& operator=(const ReplicationRuntimeHandle&) = delete;

  // Whether the message was queued.
  bool push(ReplicationMessage message) const;

  const RedexReplicationConfig config;
  const std::shared_ptr<ChainCoordinator> coordinator;
  const Channel<ReplicationMessage> requests{kRequestQueueCapacity};
  const Channel<ReplicationMessage> answers{kAnswerQueueCapacity};
  const Channel<uint8_t> doorbell{1};  // the runtime's wake-up
  // The runtime's withdrawals from a diverged log.
  const std::shared_ptr<std::atomic<uint64_t>> diverged = std::make_shared<std::atomic<uint64_t>>(0);
  // Until when (monotonic ns) the runtime's group confirms it as leader;
  // 0 while it does not lead.
  const std::shared_ptr<std::atomic<uint64_t>> lease_end = std::make_shared<std::atomic<uint64_t>>(0);
  // Set when the runtime's task has ended (its node shut down).
  const std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

class ReplicationRuntimeRegistry {
 public:
  // false (and nothing changed) when the id already has a runtime.
  bool insert(const ChannelId& id, std::shared_ptr<ReplicationRuntimeHandle> handle);
  std::shared_ptr<ReplicationRuntimeHandle> find(const ChannelId& id) const;
  // The runtimes still running.
  uint64_t count() const;
  // Queues the message with the runtime of its channel; false when there is
  // none or its queue is full.
  bool route(ReplicationMessage message) const;

 private:
  static constexpr size_t kShards = 16;
  struct IdHash {
    size_t operator()(const ChannelId& id) const noexcept;
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<ChannelId, std::shared_ptr<ReplicationRuntimeHandle>, IdHash> runtimes;
  };
  const Shard& shard_of(const ChannelId& id) const;
  Shard& shard_of(const ChannelId& id) { return const_cast<Shard&>(std::as_const(*this).shard_of(id)); }
  std::array<Shard, kShards> shards_;
};

// A node's receiver slot. The registry is held weakly: a manager that goes
// away stops receiving without unregistering.
class ReplicationReceivers {
 public:
  // Replaces the registry installed before, if any.
  void install(const std::shared_ptr<ReplicationRuntimeRegistry>& registry);
  // Whether the installed registry queued the message.
  bool route(ReplicationMessage message);
  bool installed();

 private:
  std::shared_mutex mu_;
  std::weak_ptr<ReplicationRuntimeRegistry> registry_;
};

}  // namespace orv::redex
