// The keywords of the bus constructor, converted, and the plan they make: a
// validated bus configuration and the storage adapter it will use.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "bus/config.h"
#include "bus/transport_options.h"
#include "core/function.h"
#include "redis/redis_adapter_config.h"

namespace orv::py::bus {

struct RedisKeywords {
  std::optional<std::string_view> url;  // selects the family
  std::optional<std::string_view> prefix;
  std::optional<std::uint64_t> pipeline_size;
  std::optional<std::uint64_t> pool_size;
  std::optional<std::uint64_t> connect_timeout_ms;
  std::optional<std::uint64_t> command_timeout_ms;
  std::optional<std::uint64_t> max_stream_len;
};

// Converted and otherwise ignored, apart from the url's presence.
struct JetStreamKeywords {
  std::optional<std::string_view> url;
  std::optional<std::string_view> prefix;
  std::optional<std::uint64_t> connect_timeout_ms;
  std::optional<std::uint64_t> request_timeout_ms;
  std::optional<std::int64_t> max_messages;
  std::optional<std::int64_t> max_bytes;
  std::optional<std::uint64_t> max_age_ms;
  std::optional<std::uint64_t> replicas;
};

// Texts borrow from the argument objects: valid for the constructor call.
struct OrvKeywords {
  std::optional<std::uint16_t> num_shards;
  std::optional<std::uint64_t> ring_buffer_capacity;
  std::optional<std::string_view> backpressure_mode;
  RedisKeywords redis;
  JetStreamKeywords jetstream;
  TransportKeywords transport;
};

struct NoAdapter {};
struct BusPlan {
  orv::bus::EventBusConfig config;
  std::variant<NoAdapter, orv::redis::RedisAdapterConfig, TransportOptions> adapter;
};

inline constexpr const char* kJetStreamDisabled = "JetStream support not enabled. Rebuild with --features jetstream";

// Converts the 30 arguments in signature order; the first failure raises.
OrvKeywords convert_orv_keywords(Args& a);
// Backpressure mode, adapter family and configuration checks, in that order;
// raises ValueError or RuntimeError with the refusal's text.
BusPlan plan_bus(const OrvKeywords& kw);

}  // namespace orv::py::bus
