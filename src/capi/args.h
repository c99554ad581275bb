// Reading the arguments of an export: signed lengths, C texts, UTF-8, JSON
// documents and the bus handle's alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/json.h"

namespace orv::capi {

// JSON documents read by an export nest at most this deep.
inline constexpr uint32_t kMaxJsonDepth = 127;

// The bytes of a NUL-terminated text (not null).
inline std::string_view c_text(const char* text) noexcept { return {text, std::strlen(text)}; }

// The bytes of a (pointer, length) argument whose length was checked to be
// non-negative.
inline std::string_view byte_arg(const void* data, ptrdiff_t len) noexcept {
  return {static_cast<const char*>(data), static_cast<size_t>(len)};
}

bool is_utf8(std::string_view bytes) noexcept;

// One JSON value, whitespace around it allowed, nesting at most max_depth;
// a repeated key keeps its last value.
Result<json::Value, json::Error> parse_json_arg(std::string_view text, uint32_t max_depth = kMaxJsonDepth);

// The bus handle embeds per-thread counters on their own 128-byte lines, so
// the bus exports refuse (-1) a pointer that is not a multiple of 128 before
// reading anything through it. They call the overload for OrvBusHandle
// (capi/bus_handle.h), which checks the record's kind as well.
inline bool bus_pointer_ok(const void* handle) noexcept {
  return handle != nullptr && (reinterpret_cast<uintptr_t>(handle) & 127u) == 0;
}

}  // namespace orv::capi
