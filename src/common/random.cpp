/*
 * Fills buffers from getrandom. try_fill does the work and returns an errno; fill and u64 build on
 * it and end the process through die when it fails.
 */
#include "common/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "common/error.h"

namespace orv::random {
namespace {
std::atomic<bool> g_fail_next{false};

[[noreturn]] void die(std::string_view fatal_line, int err) noexcept {
  size_t at = fatal_line.find("{}");
  // Without a "{}" the line is written as it stands and the error is not mentioned.
  if (at == std::string_view::npos) fatal(fatal_line);
  char buf[128];
  // This is the GNU strerror_r, whose result may point elsewhere than buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  std::string line(fatal_line.substr(0, at));
  line.append(text).append(" (os error ").append(std::to_string(err)).append(")");
  line.append(fatal_line.substr(at + 2));
  fatal(line);
}

}  // namespace

int try_fill(std::span<uint8_t> out) noexcept {
  // The exchange clears the flag, so one request fails exactly one fill.
  if (g_fail_next.exchange(false, std::memory_order_relaxed)) return EIO;
  size_t off = 0;
  while (off < out.size()) {
    // Flags 0: block until the kernel pool is seeded, never read an unseeded one.
    ssize_t n = ::getrandom(out.data() + off, out.size() - off, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // Without this, a call that returns no bytes would loop forever.
    if (n == 0) return EIO;
    // getrandom may return fewer bytes than asked, so the loop continues behind them.
    off += static_cast<size_t>(n);
  }
  return 0;
}

void fill(std::span<uint8_t> out, std::string_view fatal_line) {
  if (int err = try_fill(out); err != 0) die(fatal_line, err);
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
