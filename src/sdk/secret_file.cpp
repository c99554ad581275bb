#include "sdk/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/random.h"

namespace orv::sdk {
namespace {

fs::FsError os_error(std::string_view op, const std::filesystem::path& p, int err) {
  return {fs::FsErrorKind::Io, std::string(op) + " " + p.string() + ": " + std::strerror(err)};
}

}  // namespace

Result<void, fs::FsError> replace_secret_file(const std::filesystem::path& path, std::string_view data) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(fs::FsError{fs::FsErrorKind::NotRegular, "replace " + path.string() + ": not a file name"});
  }
  if (path.native().find('\0') != std::string::npos) return fail(os_error("replace", path, EINVAL));
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0;; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random::u64()));
    tmp = dir / ("." + name.native() + ".tmp-" + suffix);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST || attempt == 16) return fail(os_error("create", tmp, errno));
  }
  fs::File file(fd, tmp);
  // The umask can only narrow the creation mode; this makes it exact.
  Result<void, fs::FsError> done;
  if (::fchmod(fd, 0600) != 0) done = fail(os_error("chmod", tmp, errno));
  if (done) done = file.write_all(data);
  if (done) done = file.sync();
  if (done) done = file.close();
  if (done) done = fs::rename_file(tmp, path);
  if (!done) {
    (void)file.close();
    ::unlink(tmp.c_str());
    return fail(std::move(done.error()));
  }
  return fs::sync_directory(dir);
}

}  // namespace orv::sdk
