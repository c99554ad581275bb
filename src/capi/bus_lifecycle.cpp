// Flush, counters, shard count and shutdown of a bus handle.
#include <string>

#include "capi/args.h"
#include "capi/boundary.h"
#include "capi/bus_handle.h"
#include "capi/out.h"
#include "capi/status.h"
#include "common/json.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

int32_t flush(OrvBusHandle* h) {
  if (!bus_pointer_ok(h)) return kNullArgument;
  BusEntry entry(*h);
  if (!entry) return entry.refusal();
  auto r = bus_block_on(*h->runtime, h->bus->flush(), "orv_flush");
  return r ? kOk : kInternal;
}

// The statistics document: the bus counters and the same counters summed
// over the shards, keys in byte order.
std::string stats_document(const bus::StatsBlock& block) {
  const bus::Stats s = block.snapshot();
  const bus::Stats shards = block.shard_totals();
  std::string out;
  out.reserve(192);
  json::Writer w(out);
  w.begin_object();
  w.key("batches_dispatched").value(s.batches_dispatched);
  w.key("events_dropped").value(s.events_dropped);
  w.key("events_ingested").value(s.events_ingested);
  w.key("shard_batches_dispatched").value(shards.batches_dispatched);
  w.key("shard_events_dropped").value(shards.events_dropped);
  w.key("shard_events_ingested").value(shards.events_ingested);
  w.end_object();
  return out;
}

// Reads the counters of an open handle, or the final ones once its shutdown
// has finished (what shutdown dropped shows only there); -8 while the handle
// is closing or shutting down.
template <class F>
int32_t with_counters(OrvBusHandle* h, F&& read) {
  {
    BusEntry entry(*h);
    if (entry) return read(*h->stats);
    if (entry.refusal() == kOtherProcess) return kOtherProcess;
  }
  if (h->shutdown_done.load(std::memory_order_acquire) == 0) return kClosed;
  return read(*h->stats);
}

int32_t stats(OrvBusHandle* h, char* buffer, size_t capacity) {
  if (buffer == nullptr || !bus_pointer_ok(h)) return kNullArgument;
  return with_counters(h, [&](const bus::StatsBlock& block) {
    return write_caller_buffer(stats_document(block), buffer, capacity);
  });
}

int32_t stats_ex(OrvBusHandle* h, Stats* out) {
  if (out == nullptr || !bus_pointer_ok(h)) return kNullArgument;
  return with_counters(h, [&](const bus::StatsBlock& block) {
    bus::Stats s = block.snapshot();
    out->events_ingested = s.events_ingested;
    out->events_dropped = s.events_dropped;
    out->batches_dispatched = s.batches_dispatched;
    return kOk;
  });
}

uint16_t num_shards(OrvBusHandle* h) {
  if (!bus_pointer_ok(h)) return 0;
  BusEntry entry(*h);
  if (!entry) return 0;
  return h->bus->shard_manager().active_count();
}

}  // namespace

int32_t shutdown_bus(OrvBusHandle* h, std::chrono::nanoseconds wait_limit) {
  if (!bus_pointer_ok(h)) return kNullArgument;
  // A child after fork() has none of the bus's threads to stop.
  if (h->process != process_generation()) return kOtherProcess;
  // From here on every other export answers -8; a shutdown that gives up
  // waiting leaves the handle closed and a later one retries.
  if (!mark_closed_and_drain(h->state, wait_limit)) return kInternal;
  if (h->shutdown_claimed.exchange(1, std::memory_order_seq_cst) != 0) {
    return wait_for_flag(h->shutdown_done, wait_limit) ? kOk : kInternal;
  }
  std::shared_ptr<bus::EventBus> b = std::move(h->bus);
  std::unique_ptr<Runtime> rt = std::move(h->runtime);
  auto r = bus_block_on(*rt, b->shutdown(), "orv_shutdown");
  b.reset();
  h->shutdown_done.store(1, std::memory_order_release);
  rt.reset();
  return r ? kOk : kInternal;
}

}  // namespace orv::capi

extern "C" {

ORV_API int32_t orv_flush(OrvBusHandle* handle) {
  return orv::capi::ffi_boundary("orv_flush", [&] { return orv::capi::flush(handle); });
}

ORV_API int32_t orv_stats(OrvBusHandle* handle, char* buffer, size_t capacity) {
  return orv::capi::ffi_boundary("orv_stats", [&] { return orv::capi::stats(handle, buffer, capacity); });
}

ORV_API int32_t orv_stats_ex(OrvBusHandle* handle, Stats* stats) {
  return orv::capi::ffi_boundary("orv_stats_ex", [&] { return orv::capi::stats_ex(handle, stats); });
}

ORV_API uint16_t orv_num_shards(OrvBusHandle* handle) {
  return orv::capi::ffi_boundary("orv_num_shards", [&] { return orv::capi::num_shards(handle); });
}

ORV_API int32_t orv_shutdown(OrvBusHandle* handle) {
  return orv::capi::ffi_boundary("orv_shutdown", [&] { return orv::capi::shutdown_bus(handle, orv::capi::kDrainLimit); });
}

}  // extern "C"
