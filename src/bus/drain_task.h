// A shard's drain task: polls the shard's ring and moves its events, in
// chunks, into the shard's batch channel. On shutdown it waits for the
// producers to leave, takes what is left in large chunks, and ends; its end
// (with the bus's own sending end released) closes the channel.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>

#include "bus/chunk_channel.h"
#include "bus/shard.h"

namespace orv::bus::detail {

inline constexpr size_t kDrainChunk = 1000;
inline constexpr size_t kFinalDrainChunk = 10000;

asio::awaitable<void> shard_drain_loop(uint16_t shard_id, std::shared_ptr<ShardManager> manager, ChunkSender sender,
                                       std::shared_ptr<std::atomic<bool>> shutdown_flag,
                                       std::shared_ptr<std::atomic<bool>> producers_out);

}  // namespace orv::bus::detail
