// Handing texts and byte buffers to the host, and writing into buffers the
// host supplies.
//
// Everything handed out is allocated with malloc and released by the free
// exports (orv_free_string, orv_free_bytes), never by the caller's own free,
// so the host's allocator does not matter. Exhaustion of memory ends the
// process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orv::capi {

// malloc that ends the process instead of returning null; n == 0 gives null.
void* checked_malloc(size_t n) noexcept;

// A NUL-terminated copy of `text` for the host. The caller has checked that
// `text` holds no NUL byte.
char* hand_out_text(std::string_view text) noexcept;

// Returns the text as the export's result: null when it holds a NUL byte.
char* text_result(std::string_view text) noexcept;

// Hands `text` out through two out-arguments: -1 (text dropped) when either is
// null, -99 when it holds a NUL byte, else 0 with the text pointer and its
// length without the NUL stored.
int32_t write_c_string_out(std::string text, char** out_text, size_t* out_len) noexcept;

// Writes `text` and a NUL into the caller's buffer of `capacity` bytes. -7
// with nothing written when it does not fit with its NUL; otherwise the
// length, or -9 (after writing) when the length does not fit in 31 bits.
int32_t write_caller_buffer(std::string_view text, char* buffer, size_t capacity) noexcept;

// A copy of `bytes` for the host, released by orv_free_bytes with the same
// length. Empty input gives null (no allocation).
uint8_t* hand_out_bytes(std::span<const uint8_t> bytes) noexcept;

// A non-null pointer for a zero-length buffer that carries no allocation; it
// must be neither read nor freed.
uint8_t* empty_buffer_marker() noexcept;

}  // namespace orv::capi
