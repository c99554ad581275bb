/*
 * Writes one line to standard error and then aborts; both entry points share a helper that
 * continues short writes.
 */
#include "common/error.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace orv {
namespace {
void write_line(std::string_view prefix, std::string_view msg) noexcept {
  std::string line;
  line.reserve(prefix.size() + msg.size() + 1);
  line.append(prefix).append(msg).push_back('\n');
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    // A failed write ends the loop, since there is nowhere left to report it.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}
}  // namespace

void bug(std::string_view msg) noexcept {
  write_line("BUG: ", msg);
  std::abort();
}

void fatal(std::string_view line) noexcept {
  write_line("", line);
  std::abort();
}

}  // namespace orv
