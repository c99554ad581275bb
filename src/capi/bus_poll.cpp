// The consumer side of the bus: orv_poll answers in JSON in the caller's
// buffer, orv_poll_ex fills a PollResult with copies of every field.
#include <cstdlib>
#include <cstring>
#include <string>

#include "capi/args.h"
#include "capi/boundary.h"
#include "capi/bus_handle.h"
#include "capi/out.h"
#include "capi/poll_answer.h"
#include "capi/poll_request.h"
#include "capi/status.h"
#include "common/json.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

// Smallest buffer orv_poll accepts; smaller ones are refused before polling.
constexpr size_t kMinPollCapacity = 256;

int32_t poll(OrvBusHandle* h, const char* request, char* out, size_t capacity) {
  if (out == nullptr || !bus_pointer_ok(h)) return kNullArgument;
  BusEntry entry(*h);
  if (!entry) return entry.refusal();
  bus::PollRequest req;
  if (request != nullptr) {
    std::string_view text = c_text(request);
    if (!is_utf8(text)) return kNotUtf8;
    auto r = read_poll_request(text);
    if (!r) return kInvalidArgument;
    req = std::move(*r);
  }
  if (capacity < kMinPollCapacity) return kBufferTooSmall;
  std::optional<std::string> sent_cursor = req.cursor;

  auto resp = bus_poll(*h, std::move(req), "orv_poll");
  if (!resp) return kPollFailed;
  std::string answer = render_poll_answer(*resp);
  if (answer.size() < capacity) return write_caller_buffer(answer, out, capacity);

  std::string note = render_buffer_too_small(resp->events.size(), sent_cursor);
  if (note.size() < capacity) (void)write_caller_buffer(note, out, capacity);
  return kBufferTooSmall;
}

// Copies of an event's id and payload; a zero-length buffer gets the marker.
uint8_t* copy_buffer(std::string_view bytes) {
  if (bytes.empty()) return empty_buffer_marker();
  return hand_out_bytes({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

void free_entries(PollResultEvent* events, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (events[i].id_len != 0) std::free(events[i].id);
    if (events[i].payload_len != 0) std::free(events[i].payload);
  }
  std::free(events);
}

int32_t poll_ex(OrvBusHandle* h, size_t limit, const char* cursor, PollResult* result) {
  if (!bus_pointer_ok(h) || result == nullptr) return kNullArgument;
  if (limit > static_cast<size_t>(PTRDIFF_MAX) / sizeof(PollResultEvent)) return kTooLarge;
  BusEntry entry(*h);
  if (!entry) return entry.refusal();

  bus::PollRequest req;
  req.limit = limit;
  if (cursor != nullptr) {
    // An empty or non-UTF-8 cursor means "from the start", not an error.
    std::string_view text = c_text(cursor);
    if (!text.empty() && is_utf8(text)) req.cursor = std::string(text);
  }
  auto resp = bus_poll(*h, std::move(req), "orv_poll_ex");
  if (!resp) return kPollFailed;

  const size_t n = resp->events.size();
  PollResultEvent* events = nullptr;
  if (n != 0) {
    events = static_cast<PollResultEvent*>(std::malloc(n * sizeof(PollResultEvent)));
    if (events == nullptr) return kInternal;
    for (size_t i = 0; i < n; ++i) {
      const bus::StoredEvent& e = resp->events[i];
      events[i].id = copy_buffer(e.id);
      events[i].id_len = e.id.size();
      events[i].payload = copy_buffer(e.payload.view());
      events[i].payload_len = e.payload.size();
      events[i].insertion_ts = e.insertion_ts;
      events[i].shard_id = e.shard_id;
    }
  }
  char* next_id = nullptr;
  if (resp->next_id) {
    next_id = text_result(*resp->next_id);
    if (next_id == nullptr) {
      free_entries(events, n);
      return kCursorHasNul;
    }
  }
  result->events = events;
  result->count = n;
  result->next_id = next_id;
  result->has_more = resp->has_more ? 1 : 0;
  return kOk;
}

}  // namespace
}  // namespace orv::capi

extern "C" {

ORV_API int32_t orv_poll(OrvBusHandle* handle, const char* request_json, char* out, size_t capacity) {
  return orv::capi::ffi_boundary("orv_poll",
                                 [&] { return orv::capi::poll(handle, request_json, out, capacity); });
}

ORV_API int32_t orv_poll_ex(OrvBusHandle* handle, size_t limit, const char* cursor, PollResult* result) {
  return orv::capi::ffi_boundary("orv_poll_ex", [&] { return orv::capi::poll_ex(handle, limit, cursor, result); });
}

}  // extern "C"
