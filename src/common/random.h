// The operating system's random source. There is no fallback: a failure ends
// the process with the caller's "FATAL: ..." line, since continuing would
// hand out predictable keys or nonces.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orv::random {

// Fills `out` from getrandom(2). On failure writes `fatal_line` and aborts; a
// "{}" in the line is replaced by the operating system's error text.
void fill(std::span<uint8_t> out, std::string_view fatal_line = "FATAL: operating system random source failed");
uint64_t u64(std::string_view fatal_line = "FATAL: operating system random source failed");
// For callers that can report the failure instead of ending the process:
// 0, or the errno of the failed source (`out` is then unspecified).
[[nodiscard]] int try_fill(std::span<uint8_t> out) noexcept;

namespace testing {
// Makes the next fill() or try_fill() fail as if the OS source had failed
// with EIO (death tests).
void fail_next_fill() noexcept;
}  // namespace testing

}  // namespace orv::random
