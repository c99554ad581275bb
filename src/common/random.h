// The operating system's random source. There is no fallback: a failure ends
// the process with the caller's "FATAL: ..." line, since continuing would
// hand out predictable keys or nonces.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orv::random {

// Fills `out` from getrandom(2). On failure writes `fatal_line` and aborts.
void fill(std::span<uint8_t> out, std::string_view fatal_line = "FATAL: operating system random source failed");
uint64_t u64(std::string_view fatal_line = "FATAL: operating system random source failed");

namespace testing {
// Makes the next fill() fail as if the OS source had failed (death tests).
void fail_next_fill() noexcept;
}  // namespace testing

}  // namespace orv::random
