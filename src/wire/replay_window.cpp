#include "wire/replay_window.h"

#include <cstddef>
#include <limits>

namespace orv::wire {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}

bool ReplayWindow::test_and_set(uint64_t bit) noexcept {
  uint64_t& word = bits_[bit / 64];
  uint64_t mask = uint64_t{1} << (bit % 64);
  bool was = word & mask;
  word |= mask;
  return !was;
}

void ReplayWindow::shift_up(uint64_t s) noexcept {
  if (s >= kSize) {
    bits_.fill(0);
    return;
  }
  const size_t words = bits_.size();
  const size_t ws = s / 64;
  const unsigned bs = unsigned(s % 64);
  for (size_t i = words; i-- > 0;) {
    uint64_t v = 0;
    if (i >= ws) {
      v = bits_[i - ws] << bs;
      if (bs != 0 && i >= ws + 1) v |= bits_[i - ws - 1] >> (64 - bs);
    }
    bits_[i] = v;
  }
}

bool ReplayWindow::check_and_set(uint64_t n) noexcept {
  if (n == kMax) return false;
  if (next_ == kMax) return false;
  if (n < next_) {
    uint64_t d = next_ - 1 - n;
    if (d >= kSize) return false;
    return test_and_set(d);
  }
  shift_up(n - next_ + 1);
  next_ = n + 1;
  bits_[0] |= 1;
  return true;
}

}  // namespace orv::wire
