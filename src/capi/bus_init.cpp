// orv_init: the bus constructor of the C face.
#include <thread>

#include "bus/config.h"
#include "capi/boundary.h"
#include "capi/bus_handle.h"
#include "capi/init_document.h"
#include "orv/orv.h"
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

// The configuration the bus is built from, or why not.
Result<bus::EventBusConfig, std::string> bus_config(const InitDocument& doc) {
  bus::EventBusConfigBuilder b;
  if (doc.num_shards) b.num_shards(static_cast<uint16_t>(*doc.num_shards));
  if (doc.ring_buffer_capacity) b.ring_buffer_capacity(*doc.ring_buffer_capacity);
  if (doc.backpressure_mode) b.backpressure_mode(to_mode(*doc.backpressure_mode));
  return bus::EventBusConfig::resolve_defaults(std::move(b));
}

// The storage adapter the document names: null for the bus's no-op adapter.
Result<std::shared_ptr<bus::Adapter>, std::string> adapter_for(const InitDocument& doc) {
  if (doc.orv) {
    return fail(std::string("the encrypted UDP peer adapter is not available in this build"));
  }
  if (!doc.redis) return std::shared_ptr<bus::Adapter>();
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
  auto* handle = new OrvBusHandle;
  handle->bus = std::move(*built);
  handle->runtime = std::move(*runtime);
  keep_record(handle);
  return handle;
}

}  // namespace orv::capi

extern "C" ORV_API OrvBusHandle* orv_init(const char* config_json) {
  return orv::capi::ffi_boundary("orv_init", [&] { return orv::capi::init(config_json); });
}
