#include "wire/replay_window.h"

#include <algorithm>
#include <limits>

namespace orv::wire {

namespace {
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
}

void ReplayWindow::clear_run(uint64_t first, uint64_t count) noexcept {
  while (count > 0) {
    const uint64_t pos = first % kSize;
    const unsigned bit = unsigned(pos % 64);
    const uint64_t take = std::min<uint64_t>(count, 64 - bit);
    const uint64_t mask = take == 64 ? ~uint64_t{0} : ((uint64_t{1} << take) - 1) << bit;
    bits_[pos / 64] &= ~mask;
    first += take;
    count -= take;
  }
}

bool ReplayWindow::check_and_set(uint64_t n) noexcept {
  if (n == kMax) return false;
  if (next_ == kMax) return false;
  if (n >= next_) {
    // The counters from next_ to n come into the window: their ring bits
    // still hold counters 1024 lower, long out of it.
    const uint64_t in = n - next_ + 1;
    if (in >= kSize) {
      bits_.fill(0);
    } else {
      clear_run(next_, in);
    }
    next_ = n + 1;
  } else if (next_ - 1 - n >= kSize) {
    return false;
  }
  uint64_t& word = bits_[(n % kSize) / 64];
  const uint64_t mask = uint64_t{1} << (n % 64);
  const bool seen = word & mask;
  word |= mask;
  return !seen;
}

}  // namespace orv::wire
