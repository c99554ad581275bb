// The producer side of the bus: JSON and raw events, one at a time or in
// batches. These never wait on the runtime and take no lock of their own.
#include <climits>
#include <vector>

#include "capi/args.h"
#include "capi/boundary.h"
#include "capi/bus_handle.h"
#include "capi/status.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

int32_t count_result(uint64_t accepted) {
  return accepted > static_cast<uint64_t>(INT32_MAX) ? kTooLarge : static_cast<int32_t>(accepted);
}

bus::RawEvent raw_event(std::string_view bytes) { return bus::RawEvent::from_bytes(bytes); }

int32_t ingest_json(OrvBusHandle* h, const char* json_text, ptrdiff_t len) {
  if (json_text == nullptr || !bus_pointer_ok(h)) return kNullArgument;
  BusEntry entry(*h);
  if (!entry) return entry.refusal();
  if (len < 0) return kInvalidArgument;
  std::string_view text = byte_arg(json_text, len);
  if (!is_utf8(text)) return kNotUtf8;
  auto value = parse_json_arg(text);
  if (!value) return kInvalidArgument;
  return h->bus->ingest_event_for_ffi(*value) ? kOk : kNotAccepted;
}

int32_t ingest_batch(OrvBusHandle* h, const char* json_array) {
  if (json_array == nullptr || !bus_pointer_ok(h)) return kNullArgument;
  BusEntry entry(*h);
  if (!entry) return entry.refusal();
  std::string_view text = c_text(json_array);
  if (!is_utf8(text)) return kNotUtf8;
  auto value = parse_json_arg(text);
  if (!value || !value->is_array()) return kInvalidArgument;
  return count_result(h->bus->ingest_values_for_ffi(*value->as_array()));
}

int32_t ingest_raw(OrvBusHandle* h, const uint8_t* payload, ptrdiff_t len, IngestResult* out) {
  if (payload == nullptr || !bus_pointer_ok(h)) return kNullArgument;
  BusEntry entry(*h);
  if (!entry) return entry.refusal();
  if (len < 0) return kInvalidArgument;
  std::string_view bytes = byte_arg(payload, len);
  if (!is_utf8(bytes)) return kNotUtf8;
  auto r = h->bus->ingest_raw(raw_event(bytes));
  if (!r) return kNotAccepted;
  if (out != nullptr) {
    out->shard_id = r->shard_id;
    out->timestamp = r->timestamp;
  }
  return kOk;
}

int32_t ingest_raw_batch(OrvBusHandle* h, const uint8_t* const* payloads, const ptrdiff_t* lens, size_t count) {
  if (lens == nullptr || payloads == nullptr || !bus_pointer_ok(h)) return kNullArgument;
  if (count == 0) return 0;
  BusEntry entry(*h);
  if (!entry) return entry.refusal();
  std::vector<bus::RawEvent> events;
  events.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Unusable entries are skipped silently: the count tells the host how
    // many were taken.
    if (payloads[i] == nullptr || lens[i] < 0) continue;
    std::string_view bytes = byte_arg(payloads[i], lens[i]);
    if (!is_utf8(bytes)) continue;
    events.push_back(raw_event(bytes));
  }
  return count_result(h->bus->ingest_raw_batch(std::move(events)));
}

}  // namespace
}  // namespace orv::capi

extern "C" {

ORV_API int32_t orv_ingest(OrvBusHandle* handle, const char* json_text, ptrdiff_t len) {
  return orv::capi::ffi_boundary("orv_ingest", [&] { return orv::capi::ingest_json(handle, json_text, len); });
}

ORV_API int32_t orv_ingest_batch(OrvBusHandle* handle, const char* json_array) {
  return orv::capi::ffi_boundary("orv_ingest_batch", [&] { return orv::capi::ingest_batch(handle, json_array); });
}

ORV_API int32_t orv_ingest_raw(OrvBusHandle* handle, const uint8_t* payload, ptrdiff_t len) {
  return orv::capi::ffi_boundary("orv_ingest_raw",
                                 [&] { return orv::capi::ingest_raw(handle, payload, len, nullptr); });
}

ORV_API int32_t orv_ingest_raw_ex(OrvBusHandle* handle, const uint8_t* payload, ptrdiff_t len, IngestResult* result) {
  return orv::capi::ffi_boundary("orv_ingest_raw_ex",
                                 [&] { return orv::capi::ingest_raw(handle, payload, len, result); });
}

ORV_API int32_t orv_ingest_raw_batch(OrvBusHandle* handle, const uint8_t* const* payloads, const ptrdiff_t* lens,
                                     size_t count) {
  return orv::capi::ffi_boundary("orv_ingest_raw_batch",
                                 [&] { return orv::capi::ingest_raw_batch(handle, payloads, lens, count); });
}

}  // extern "C"
