// Configuration of the Redis Streams storage adapter. Light on purpose: the
// bus configuration carries it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/error.h"

namespace orv::redis {

struct RedisAdapterConfig {
  // Accepted and kept; one multiplexed connection serves every operation.
  std::optional<size_t> pool_size;
  // When set, every XADD trims its stream approximately to this many entries.
  std::optional<size_t> max_stream_len;
  // The server's connection URL (see redis_url.h). Required.
  std::string url;
  // First part of every stream key: "{prefix}:shard:{shard_id}".
  std::string prefix = "orv";
  // Bounds each connection attempt of the client.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  // Deadline of each batch transaction, stream read and health check.
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(1);
  // Accepted and validated; a batch always goes out as one transaction.
  size_t pipeline_size = 1000;

  // The first broken rule's text, checked in the order of the fields above.
  Result<void, std::string> validate() const;
  bool operator==(const RedisAdapterConfig&) const = default;
};

inline constexpr const char* kRedisUrlEmpty = "redis url must be non-empty";
inline constexpr const char* kRedisPipelineSizeZero = "redis pipeline_size must be > 0";
inline constexpr const char* kRedisConnectTimeoutZero = "redis connect_timeout must be > 0";
inline constexpr const char* kRedisCommandTimeoutZero = "redis command_timeout must be > 0";

}  // namespace orv::redis
