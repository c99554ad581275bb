/*
 * Replaces a file by filling a fresh temporary file and renaming it over the target, each step
 * running only while the earlier ones succeeded, and derives file names by swapping an extension.
 */
#include "sdk/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>


namespace orv::sdk {
namespace {

fs::FsError os_error(std::string_view op, const std::filesystem::path& p, int err) {
  return {fs::FsErrorKind::Io, std::string(op) + " " + p.string() + ": " + std::strerror(err)};
}

}  // namespace

Result<void, fs::FsError> replace_secret_file(const std::filesystem::path& path, std::string_view data,
                                              const std::filesystem::path& tmp) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(fs::FsError{fs::FsErrorKind::NotRegular, "replace " + path.string() + ": not a file name"});
  }
  // A C string ends at its first NUL, so a system call given such a path would act on a shorter
  // name.
  if (path.native().find('\0') != std::string::npos) return fail(os_error("replace", path, EINVAL));
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // O_EXCL below refuses an existing name, so a leftover must go first; ENOENT just means there
  // was none.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(os_error("remove", tmp, errno));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(os_error("create", tmp, errno));
  fs::File file(fd, tmp);
  // The umask can only narrow the creation mode; this makes it exact.
  Result<void, fs::FsError> done;
  if (::fchmod(fd, 0600) != 0) done = fail(os_error("chmod", tmp, errno));
  if (done) done = file.write_all(data);
  if (done) done = file.sync();
  // Closed before the rename, so that an error reported only on close still leaves the target
  // alone.
  if (done) done = file.close();
  if (done) done = fs::rename_file(tmp, path);
  if (!done) {
    (void)file.close();
    ::unlink(tmp.c_str());
    return fail(std::move(done.error()));
  }
  return fs::sync_directory(dir);
}

std::filesystem::path with_extension_replaced(const std::filesystem::path& path, std::string_view extension) {
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  // With "tmp", "a.tar.gz" gives "a.tar.tmp" and ".env" gives ".env.tmp".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return path.parent_path() / (stem + "." + std::string(extension));
}

}  // namespace orv::sdk
