#include "common/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace orv::random {
namespace {
std::atomic<bool> g_fail_next{false};
}  // namespace

void fill(std::span<uint8_t> out, std::string_view fatal_line) {
  if (g_fail_next.exchange(false, std::memory_order_relaxed)) fatal(fatal_line);
  size_t off = 0;
  while (off < out.size()) {
    // Flags 0: block until the kernel pool is seeded, never read an unseeded one.
    ssize_t n = ::getrandom(out.data() + off, out.size() - off, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fatal(fatal_line);
    off += static_cast<size_t>(n);
  }
}

uint64_t u64(std::string_view fatal_line) {
  uint8_t b[8];
  fill(b, fatal_line);
  uint64_t v;
  std::memcpy(&v, b, sizeof v);
  return v;
}

namespace testing {
void fail_next_fill() noexcept { g_fail_next.store(true, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace orv::random
