/*
 * Looks up the calling user's home in the account database and builds the data folder on top of
 * it, giving nothing when no absolute home path is found.
 */
#include "common/user_dirs.h"

#include <pwd.h>
#include <cerrno>
#include <unistd.h>

#include <vector>

namespace orv {

std::optional<std::filesystem::path> user_home_dir() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  passwd pw{};
  passwd* found = nullptr;
  for (;;) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit: the buffer doubles, 4096 to 8192 and so on, until it
    // reaches 1 MiB.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] != '/') return std::nullopt;
    return std::filesystem::path(pw.pw_dir);
  }
}

std::optional<std::filesystem::path> user_local_data_dir() {
  auto home = user_home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

}  // namespace orv
