/*
 * Turns the bus constructor's arguments into a plan in two stages. convert_orv_keywords reads them
 * by position into optionals, where an empty one means the keyword was not given, and plan_bus
 * checks those values and picks at most one storage adapter. The conversion has to come first and
 * its argument objects must outlive the planning, since the texts are views into them. Values that
 * are absent stay unset, so the defaults of the configuration types apply.
 */
#include "bus/orv_options.h"

#include "core/error.h"

namespace orv::py::bus {
namespace {

using orv::bus::BackpressureMode;
using orv::bus::EventBusConfig;

// The match is exact and case-sensitive: "drop_oldest" is found, "Drop_Oldest" is not. An unknown
// name gives nullopt, which plan_bus turns into a ValueError quoting the text.
std::optional<BackpressureMode> backpressure_named(std::string_view name) {
  if (name == "drop_newest") return BackpressureMode::drop_newest();
  if (name == "drop_oldest") return BackpressureMode::drop_oldest();
  if (name == "fail_producer") return BackpressureMode::fail_producer();
  return std::nullopt;
}

// Requires kw.url to be set, as it is dereferenced unchecked; plan_bus tests it before calling.
// Texts are copied into std::string because the plan may outlive the borrowed views. Nothing is
// validated here; plan_bus does that at its end.
orv::redis::RedisAdapterConfig redis_config(const RedisKeywords& kw) {
  orv::redis::RedisAdapterConfig c;
  c.url = std::string(*kw.url);
  if (kw.prefix) c.prefix = std::string(*kw.prefix);
  if (kw.pipeline_size) c.pipeline_size = *kw.pipeline_size;
  if (kw.pool_size) c.pool_size = *kw.pool_size;
  if (kw.connect_timeout_ms) c.connect_timeout = millis(*kw.connect_timeout_ms);
  if (kw.command_timeout_ms) c.command_timeout = millis(*kw.command_timeout_ms);
  if (kw.max_stream_len) c.max_stream_len = *kw.max_stream_len;
  return c;
}

}  // namespace

// The indexes 0 to 29 must follow the constructor's parameter order. A parameter inserted in the
// middle shifts each later index, and two neighbours of the same type would then swap without any
// error.
OrvKeywords convert_orv_keywords(Args& a) {
  OrvKeywords kw;
  kw.num_shards = a.get<std::optional<std::uint16_t>>(0);
  kw.ring_buffer_capacity = a.get<std::optional<std::uint64_t>>(1);
  kw.backpressure_mode = a.get<std::optional<std::string_view>>(2);
  kw.redis.url = a.get<std::optional<std::string_view>>(3);
  kw.redis.prefix = a.get<std::optional<std::string_view>>(4);
  kw.redis.pipeline_size = a.get<std::optional<std::uint64_t>>(5);
  kw.redis.pool_size = a.get<std::optional<std::uint64_t>>(6);
  kw.redis.connect_timeout_ms = a.get<std::optional<std::uint64_t>>(7);
  kw.redis.command_timeout_ms = a.get<std::optional<std::uint64_t>>(8);
  kw.redis.max_stream_len = a.get<std::optional<std::uint64_t>>(9);
  // These are converted even when no JetStream url is given, so a value of the wrong type is still
  // refused although plan_bus looks at the url alone.
  kw.jetstream.url = a.get<std::optional<std::string_view>>(10);
  kw.jetstream.prefix = a.get<std::optional<std::string_view>>(11);
  kw.jetstream.connect_timeout_ms = a.get<std::optional<std::uint64_t>>(12);
  kw.jetstream.request_timeout_ms = a.get<std::optional<std::uint64_t>>(13);
  kw.jetstream.max_messages = a.get<std::optional<std::int64_t>>(14);
  kw.jetstream.max_bytes = a.get<std::optional<std::int64_t>>(15);
  kw.jetstream.max_age_ms = a.get<std::optional<std::uint64_t>>(16);
  kw.jetstream.replicas = a.get<std::optional<std::uint64_t>>(17);
  kw.transport.bind_addr = a.get<std::optional<std::string_view>>(18);
  kw.transport.peer_addr = a.get<std::optional<std::string_view>>(19);
  kw.transport.psk = a.get<std::optional<std::string_view>>(20);
  kw.transport.role = a.get<std::optional<std::string_view>>(21);
  kw.transport.peer_public_key = a.get<std::optional<std::string_view>>(22);
  kw.transport.secret_key = a.get<std::optional<std::string_view>>(23);
  kw.transport.public_key = a.get<std::optional<std::string_view>>(24);
  kw.transport.reliability = a.get<std::optional<std::string_view>>(25);
  kw.transport.heartbeat_interval_ms = a.get<std::optional<std::uint64_t>>(26);
  kw.transport.session_timeout_ms = a.get<std::optional<std::uint64_t>>(27);
  kw.transport.batched_io = a.get<std::optional<bool>>(28);
  kw.transport.packet_pool_size = a.get<std::optional<std::uint64_t>>(29);
  return kw;
}

BusPlan plan_bus(const OrvKeywords& kw) {
  EventBusConfig::Builder builder;
  if (kw.num_shards) builder.num_shards(*kw.num_shards);
  if (kw.ring_buffer_capacity) builder.ring_buffer_capacity(*kw.ring_buffer_capacity);
  // An absent mode leaves the builder untouched; an unknown one stops here, before an adapter is
  // looked at.
  if (kw.backpressure_mode) {
    std::optional<BackpressureMode> mode = backpressure_named(*kw.backpressure_mode);
    if (!mode) throw value_error("Invalid backpressure mode: " + std::string(*kw.backpressure_mode));
    builder.backpressure_mode(*mode);
  }

  // The adapter starts as NoAdapter, the variant's first alternative, and stays so when none of
  // the three selecting keywords is given.
  BusPlan plan;
  // The order sets the precedence: redis url, then jetstream url, then bind_addr. With both a
  // redis and a jetstream url, Redis is chosen and the JetStream refusal is never reached.
  // Presence is what counts, so an empty url text selects its family too.
  if (kw.redis.url) {
    plan.adapter = redis_config(kw.redis);
  } else if (kw.jetstream.url) {
    throw runtime_error(kJetStreamDisabled);
  } else if (kw.transport.bind_addr) {
    auto options = parse_transport_options(kw.transport);
    if (!options) throw value_error(std::move(options.error()));
    plan.adapter = std::move(*options);
  }

  // Runs after the adapter choice, so a transport option that fails to parse is reported before a
  // fault in the bus configuration.
  auto config = EventBusConfig::resolve_defaults(std::move(builder));
  if (!config) throw value_error("invalid configuration: " + config.error());
  plan.config = std::move(*config);
  // The adapter's rules come after the bus's own.
  if (auto* redis = std::get_if<orv::redis::RedisAdapterConfig>(&plan.adapter)) {
    // Only the Redis alternative needs this step, since transport options were already checked as
    // they were parsed. For the other alternatives get_if gives null and the block is skipped.
    if (auto valid = redis->validate(); !valid) {
      throw value_error("invalid configuration: redis adapter: " + valid.error());
    }
  }
  return plan;
}

}  // namespace orv::py::bus
