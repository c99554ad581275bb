// The 1024-counter window that refuses replayed or too-old packet counters.
//
// Bit 0 stands for the highest counter accepted so far, bit k for the counter
// k below it; `next` is that highest counter plus one (0 before any packet).
// Not synchronised: a session uses it under its replay lock, and only after a
// packet's tag has been verified.
#pragma once

#include <array>
#include <cstdint>

namespace orv::wire {

class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 1024;

  // True when `counter` is fresh (and records it), false for a duplicate, a
  // counter 1024 or more below the highest, and always for 2^64 - 1.
  bool check_and_set(uint64_t counter) noexcept;

  uint64_t next() const noexcept { return next_; }

 private:
  bool test_and_set(uint64_t bit) noexcept;
  void shift_up(uint64_t s) noexcept;

  std::array<uint64_t, kSize / 64> bits_{};
  uint64_t next_ = 0;
};

}  // namespace orv::wire
