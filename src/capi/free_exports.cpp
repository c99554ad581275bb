// Returning texts, byte buffers and poll results to the library.
#include <cstdlib>

#include "orv/orv.h"

namespace {

void free_buffer(uint8_t* data, ptrdiff_t len) noexcept {
  if (data != nullptr && len > 0) std::free(data);
}

}  // namespace

extern "C" {

ORV_API void orv_free_string(char* text) { std::free(text); }

ORV_API void orv_free_bytes(uint8_t* data, ptrdiff_t len) { free_buffer(data, len); }
ORV_API void orv_blob_free_buffer(uint8_t* data, ptrdiff_t len) { free_buffer(data, len); }
ORV_API void orv_transport_free_buffer(uint8_t* data, ptrdiff_t len) { free_buffer(data, len); }

ORV_API void orv_free_poll_result(PollResult* result) {
  if (result == nullptr) return;
  if (result->count != 0 && result->events != nullptr) {
    for (size_t i = 0; i < result->count; ++i) {
      PollResultEvent& e = result->events[i];
      // Zero-length entries hold a marker pointer, not an allocation.
      if (e.id != nullptr && e.id_len != 0) std::free(e.id);
      if (e.payload != nullptr && e.payload_len != 0) std::free(e.payload);
    }
    std::free(result->events);
  }
  if (result->next_id != nullptr) std::free(result->next_id);
  result->events = nullptr;
  result->count = 0;
  result->next_id = nullptr;
  result->has_more = 0;
}

}  // extern "C"
