// orv_init: the bus constructor of the C face.
#include <chrono>
#include <limits>
#include <thread>

#include "bus/config.h"
#include "capi/boundary.h"
#include "capi/bus_handle.h"
#include "capi/init_document.h"
#include "orv/orv.h"
#include "p2p/orv_adapter.h"
#include "redis/redis_adapter.h"

namespace orv::capi {
namespace {

bus::BackpressureMode to_mode(const BackpressureChoice& c) {
  switch (c.kind) {
    case BackpressureChoice::Kind::DropNewest:
      return bus::BackpressureMode::drop_newest();
    case BackpressureChoice::Kind::DropOldest:
      return bus::BackpressureMode::drop_oldest();
    case BackpressureChoice::Kind::FailProducer:
      return bus::BackpressureMode::fail_producer();
    case BackpressureChoice::Kind::Sample:
      return bus::BackpressureMode::sample(c.rate);
  }
  return bus::BackpressureMode::drop_oldest();
}

// Whole milliseconds; a count beyond the nanosecond range saturates, as the
// Python face does, so both faces build the same adapter from the same value.
p2p::Duration adapter_millis(uint64_t ms) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / 1'000'000;
  if (ms > kMax) return p2p::Duration::max();
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

// The adapter settings of a checked "orv" section; the rest keep the
// adapter's defaults.
p2p::OrvAdapterConfig orv_settings(const OrvSection& o) {
  p2p::OrvAdapterConfig c;
  c.bind_addr = o.bind_addr;
  c.peer_addr = o.peer_addr;
  c.psk = o.psk;
  if (o.role == OrvSection::Role::Initiator) {
    c.role = p2p::AdapterRole::Initiator;
    c.peer_static_pubkey = o.peer_public_key;
  } else {
    c.role = p2p::AdapterRole::Responder;
    c.static_keypair = p2p::OrvKeypair{o.secret_key, o.public_key};
  }
  switch (o.reliability) {
    case OrvSection::Reliability::None: c.reliability = p2p::ReliabilityLevel::None; break;
    case OrvSection::Reliability::Light: c.reliability = p2p::ReliabilityLevel::Light; break;
    case OrvSection::Reliability::Full: c.reliability = p2p::ReliabilityLevel::Full; break;
  }
  c.packet_pool_size = o.packet_pool_size;
  c.heartbeat_interval = adapter_millis(o.heartbeat_interval_ms);
  c.session_timeout = adapter_millis(o.session_timeout_ms);
  c.batched_io = o.batched_io;
  return c;
}

// The configuration the bus is built from, or why not. An "orv" section
// becomes the bus's adapter entry: the bus builds and starts that adapter
// itself, and it replaces a Redis section.
Result<bus::EventBusConfig, std::string> bus_config(const InitDocument& doc) {
  bus::EventBusConfigBuilder b;
  if (doc.num_shards) b.num_shards(static_cast<uint16_t>(*doc.num_shards));
  if (doc.ring_buffer_capacity) b.ring_buffer_capacity(*doc.ring_buffer_capacity);
  if (doc.backpressure_mode) b.backpressure_mode(to_mode(*doc.backpressure_mode));
  if (doc.orv) {
    p2p::OrvAdapterConfig settings = orv_settings(*doc.orv);
    // The document checked the same rules; a refusal here is still a
    // refusal, caught before any runtime is built.
    if (auto v = settings.validate(); !v) return fail("invalid config: " + v.error());
    b.adapter(p2p::orv_adapter_config(std::move(settings)));
  }
  return bus::EventBusConfig::resolve_defaults(std::move(b));
}

// The storage adapter object the document names, when the bus does not build
// it from its configuration: null for the adapter of that configuration.
Result<std::shared_ptr<bus::Adapter>, std::string> adapter_for(const InitDocument& doc) {
  if (doc.orv || !doc.redis) return std::shared_ptr<bus::Adapter>();
  redis::RedisAdapterConfig c;
  c.url = doc.redis->url;
  c.prefix = doc.redis->prefix;
  if (doc.redis->max_stream_len) c.max_stream_len = static_cast<size_t>(*doc.redis->max_stream_len);
  c.pipeline_size = static_cast<size_t>(doc.redis->pipeline_size);
  if (auto v = c.validate(); !v) return fail(v.error());
  auto adapter = redis::RedisAdapter::create(std::move(c));
  if (!adapter) return fail(adapter.error().to_string());
  return std::shared_ptr<bus::Adapter>(std::move(*adapter));
}

OrvBusHandle* init(const char* config_json) {
  auto doc = read_init_document(config_json);
  if (!doc) return nullptr;
  auto config = bus_config(*doc);
  if (!config) return nullptr;
  auto adapter = adapter_for(*doc);
  if (!adapter) return nullptr;
  return make_bus_handle(std::move(*config), std::move(*adapter));
}

}  // namespace

OrvBusHandle* make_bus_handle(bus::EventBusConfig config, std::shared_ptr<bus::Adapter> adapter) {
  auto runtime = Runtime::create(bus_runtime_options());
  if (!runtime) return nullptr;
  auto create = adapter ? bus::EventBus::create_with_adapter(std::move(config), std::move(adapter))
                        : bus::EventBus::create(std::move(config));
  auto built = bus_block_on(**runtime, std::move(create), "orv_init");
  if (!built) {
    // Stopping the runtime joins its threads; the caller need not wait.
    std::thread([rt = std::move(*runtime)]() mutable { rt.reset(); }).detach();
    return nullptr;
  }
  auto* handle = new_record<OrvBusHandle>();
  handle->stats = (*built)->stats_block();
  handle->bus = std::move(*built);
  handle->runtime = std::move(*runtime);
  return handle;
}

}  // namespace orv::capi

extern "C" ORV_API OrvBusHandle* orv_init(const char* config_json) {
  return orv::capi::ffi_boundary("orv_init", [&] { return orv::capi::init(config_json); });
}
