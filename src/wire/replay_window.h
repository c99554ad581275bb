// The 1024-counter window that refuses replayed or too-old packet counters.
//
// The window covers the 1024 counters up to the highest accepted so far;
// `next` is that highest counter plus one (0 before any packet). Counter c
// is remembered in bit c mod 1024 of a ring, so moving the window up only
// clears the bits of the counters it takes in (one bit for a packet in
// order) instead of shifting the whole bitmap. Not synchronised: a session
// uses it under its replay lock, and only after a packet's tag has been
// verified.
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
  // Clears the ring bits of the `count` counters from `first` on (count
  // below kSize).
  void clear_run(uint64_t first, uint64_t count) noexcept;

  std::array<uint64_t, kSize / 64> bits_{};
  uint64_t next_ = 0;
};

}  // namespace orv::wire
