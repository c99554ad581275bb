/*
 * Tests url, pipeline_size, connect_timeout and command_timeout in that order and returns at the
 * first failure.
 */
#include "redis/redis_adapter_config.h"

namespace orv::redis {

Result<void, std::string> RedisAdapterConfig::validate() const {
  if (url.empty()) return fail(std::string(kRedisUrlEmpty));
  if (pipeline_size == 0) return fail(std::string(kRedisPipelineSizeZero));
  // Negative durations are refused as well as zero.
  if (connect_timeout <= std::chrono::nanoseconds::zero()) return fail(std::string(kRedisConnectTimeoutZero));
  if (command_timeout <= std::chrono::nanoseconds::zero()) return fail(std::string(kRedisCommandTimeoutZero));
  return {};
}

}  // namespace orv::redis
