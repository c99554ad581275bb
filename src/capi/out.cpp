/*
 * Copies results either into malloc'd memory that the host takes over or into a buffer the host
 * already owns. The allocating writers all go through checked_malloc, so running out of memory
 * never appears as one of their results. Refusals are decided before anything is stored, except
 * the 31-bit length check in write_caller_buffer, which comes after the copy.
 */
#include "capi/out.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "capi/status.h"
#include "common/error.h"

namespace orv::capi {
namespace {
// Only its address is used.
uint8_t g_empty_marker = 0;
}  // namespace

void* checked_malloc(size_t n) noexcept {
  if (n == 0) return nullptr;
  void* p = std::malloc(n);
  if (p == nullptr) fatal("FATAL: out of memory while handing a result to the host");
  return p;
}

char* hand_out_text(std::string_view text) noexcept {
  // The byte for the NUL keeps the size at 1 or more, so an empty text still gets a real
  // allocation, never null.
  auto* p = static_cast<char*>(checked_malloc(text.size() + 1));
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = '\0';
  return p;
}

char* text_result(std::string_view text) noexcept {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  return hand_out_text(text);
}

int32_t write_c_string_out(std::string text, char** out_text, size_t* out_len) noexcept {
  if (out_text == nullptr || out_len == nullptr) return kNullArgument;
  if (text.find('\0') != std::string::npos) return kInternal;
  *out_text = hand_out_text(text);
  *out_len = text.size();
  return kOk;
}

int32_t write_caller_buffer(std::string_view text, char* buffer, size_t capacity) noexcept {
  // Equality is refused too, to keep a byte for the NUL: 7 bytes need a capacity of 8.
  if (text.size() >= capacity) return kBufferTooSmall;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  if (text.size() > static_cast<size_t>(INT32_MAX)) return kTooLarge;
  return static_cast<int32_t>(text.size());
}

uint8_t* hand_out_bytes(std::span<const uint8_t> bytes) noexcept {
  if (bytes.empty()) return nullptr;
  auto* p = static_cast<uint8_t*>(checked_malloc(bytes.size()));
  std::memcpy(p, bytes.data(), bytes.size());
  return p;
}

uint8_t* empty_buffer_marker() noexcept { return &g_empty_marker; }

}  // namespace orv::capi
