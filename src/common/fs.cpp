/*
 * Opens, reads, replaces and locks files through raw system calls, reporting failures as FsError
 * values. An open refuses a path with a NUL, opens without following a final link, then checks the
 * open handle, so the verdict is about the file actually held. A replacement goes through a
 * temporary file in a fixed order of write, fsync, close, rename and directory fsync, because the
 * data must be on disk before the name points at it. File owns the descriptor, and a FileLock
 * lasts as long as the File inside it. Write, fsync and rename steps consult one process-wide
 * table of pending test faults.
 */
#include "common/fs.h"

#include <dirent.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace orv::fs {
namespace {

// One slot per FaultPoint, indexed by its enum value, shared by all threads; 0 means no fault is
// pending.
std::atomic<int> g_fault[4] = {0, 0, 0, 0};

// The injected errno for `point`, consumed; 0 when none.
int take_fault(testing::FaultPoint point) noexcept {
  // The exchange reads and clears in one step, so a fault fires once even when two threads reach
  // the same point together.
  return g_fault[static_cast<int>(point)].exchange(0, std::memory_order_acq_rel);
}

FsError make_error(FsErrorKind kind, std::string_view op, const std::filesystem::path& path, std::string_view reason) {
  std::string msg;
  // The 3 extra bytes are the space after the operation and the colon and space before the reason.
  msg.reserve(op.size() + path.native().size() + reason.size() + 3);
  msg.append(op).append(" ").append(path.native()).append(": ").append(reason);
  return FsError(kind, std::move(msg));
}

// Errors without a kind of their own, such as ENOSPC, become Io; the message still carries the
// system's text. ELOOP lands there too unless classify_refused has explained it first.
FsErrorKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return FsErrorKind::NotFound;
    case EEXIST:
      return FsErrorKind::AlreadyExists;
    case EACCES:
    case EPERM:
      return FsErrorKind::PermissionDenied;
    case EISDIR:
      return FsErrorKind::NotRegular;
    default:
      return FsErrorKind::Io;
  }
}

FsError os_error(std::string_view op, const std::filesystem::path& path, int err) {
  return make_error(kind_of_errno(err), op, path, std::strerror(err));
}

// The system calls read a path up to its first NUL, so a path with one inside
// would name another file than the caller's: refused. The NUL is shown as \0
// in the message.
std::optional<FsError> nul_inside(std::string_view op, const std::filesystem::path& path) {
  // Looks at the native string, since c_str() would already hide whatever follows the NUL.
  const std::string& p = path.native();
  if (p.find('\0') == std::string::npos) return std::nullopt;
  std::string shown;
  for (char c : p) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown.push_back(c);
    }
  }
  return FsError(FsErrorKind::Io, std::string(op) + " " + shown + ": " + std::strerror(EINVAL));
}

// After an O_NOFOLLOW open failed: says what is really at `path` when that is
// the reason (a link, or a FIFO/device/directory that open refused).
std::optional<FsError> classify_refused(std::string_view op, const std::filesystem::path& path, int err) {
  // These are the codes an open gives for a link or a special file; any other error is left for
  // the caller to report as it is.
  if (err != ELOOP && err != ENXIO && err != EISDIR && err != ENODEV) return std::nullopt;
  struct stat st {};
  // The name is looked up a second time and may have changed since the open. That affects just the
  // wording of the error: nothing is opened on the strength of this answer, and a regular file
  // found here falls back to the plain system error.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return make_error(FsErrorKind::IsSymlink, op, path, "is a symbolic link");
  if (!S_ISREG(st.st_mode)) return make_error(FsErrorKind::NotRegular, op, path, "not a regular file");
  return std::nullopt;
}

// Works on the descriptor, not the name, so renaming or swapping the path during the check changes
// nothing. The link count is looked at last and counts the file's own name, so a file with one
// extra name has 2.
Result<void, FsError> check_handle(int fd, std::string_view op, const std::filesystem::path& path, HardLinks links) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error("stat", path, errno));
  if (S_ISLNK(st.st_mode)) return fail(make_error(FsErrorKind::IsSymlink, op, path, "is a symbolic link"));
  if (!S_ISREG(st.st_mode)) return fail(make_error(FsErrorKind::NotRegular, op, path, "not a regular file"));
  if (links == HardLinks::Refuse && st.st_nlink > 1) {
    return fail(make_error(FsErrorKind::HardLinked, op, path, "has " + std::to_string(st.st_nlink) + " hard links"));
  }
  return {};
}

// Reports an injected fault the way the system would, with -1 and errno. Files and directories
// both come through here, so a pending Sync fault hits whichever fsync runs first.
int do_fsync(int fd) {
  if (int injected = take_fault(testing::FaultPoint::Sync)) {
    errno = injected;
    return -1;
  }
  return ::fsync(fd);
}

// Returns 16 lowercase hex digits for 8 bytes, high half first: the byte 0xa7 becomes "a7".
std::string unique_suffix() {
  uint8_t bytes[8];
  ssize_t got = ::getrandom(bytes, sizeof bytes, GRND_NONBLOCK);
  if (got != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness comes from O_EXCL and retrying; randomness only makes a
    // name hard to squat. Fall back to something that still differs.
    static std::atomic<uint64_t> counter{0};
    // The process id fills the upper 32 bits and the counter the lower ones, so two calls in one
    // process differ, and so do two running processes.
    uint64_t v = counter.fetch_add(1) ^ (static_cast<uint64_t>(::getpid()) << 32);
    std::memcpy(bytes, &v, sizeof bytes);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// A bare name such as "state.json" has an empty parent, and opening an empty path fails, so the
// current directory is named explicitly.
std::filesystem::path dir_of(const std::filesystem::path& path) {
  auto dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

}  // namespace

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    (void)close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { (void)close(); }

// The system may take less than it was offered: if 4 of 10 bytes are written, the next round
// offers the remaining 6. An interrupted call is repeated from the same offset. On an error, the
// part already written stays in the file. Empty data makes no system call.
Result<void, FsError> File::write_all(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n;
    if (int injected = take_fault(testing::FaultPoint::Write)) {
      errno = injected;
      n = -1;
    } else {
      n = ::write(fd_, data.data() + off, data.size() - off);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("write", path_, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<void, FsError> File::write_all(std::string_view data) {
  return write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<void, FsError> File::sync() {
  if (do_fsync(fd_) != 0) return fail(os_error("fsync", path_, errno));
  return {};
}

Result<std::vector<uint8_t>, FsError> File::read_all(size_t max_bytes) {
  std::vector<uint8_t> out;
  struct stat st {};
  // The size is just a hint for the reservation, as the file may grow or report 0; the loop below
  // reads until end of file regardless. Capping it by max_bytes keeps a huge file from reserving
  // more than could be returned.
  if (::fstat(fd_, &st) == 0 && st.st_size > 0) {
    out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), max_bytes) + 1);
  }
  uint8_t buf[65536];
  for (;;) {
    // Read one byte past the cap so "exactly max_bytes" is told apart from "more".
    size_t room = max_bytes - out.size();
    // With a cap of 9 and a 10-byte file, room is 10, all 10 bytes arrive and the size test fails
    // the read. With a cap of 10, the second round asks for 1 byte, gets 0 and ends normally.
    if (room < SIZE_MAX) ++room;  // no cap at all must not wrap to a zero-byte read
    ssize_t n = ::read(fd_, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("read", path_, errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > max_bytes) {
      return fail(
          make_error(FsErrorKind::TooLarge, "read", path_, "larger than " + std::to_string(max_bytes) + " bytes"));
    }
  }
  return out;
}

Result<void, FsError> File::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the call, so a second close or the destructor does nothing, whatever close(2)
  // reports. The number may by then belong to another file opened elsewhere in the process.
  fd_ = -1;
  // Linux frees the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) return fail(os_error("close", path_, errno));
  return {};
}

Result<File, FsError> open_regular(const std::filesystem::path& path, int flags, HardLinks links) {
  // Both would act on the file before the checks below could refuse it.
  if (flags & (O_CREAT | O_TRUNC)) bug("open_regular does not create or truncate files");
  if (auto bad = nul_inside("open", path)) return fail(std::move(*bad));
  // O_NONBLOCK keeps a FIFO from blocking the open until a writer appears.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved because the lstat inside classify_refused can overwrite errno.
    int err = errno;
    if (auto refused = classify_refused("open", path, err)) return fail(std::move(*refused));
    return fail(os_error("open", path, err));
  }
  // From here the File owns the descriptor, so each failing return below closes it.
  File file(fd, path);
  if (auto ok = check_handle(fd, "open", path, links); !ok) return fail(std::move(ok.error()));
  // The flag was added for the open alone; a caller who asked for O_NONBLOCK keeps it.
  if (!(flags & O_NONBLOCK)) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(os_error("open", path, errno));
  }
  return file;
}

Result<std::vector<uint8_t>, FsError> read_file(const std::filesystem::path& path, size_t max_bytes, HardLinks links) {
  auto file = open_regular(path, O_RDONLY, links);
  if (!file) return fail(std::move(file.error()));
  return file->read_all(max_bytes);
}

// Builds on open_regular and asks the same handle again for owner and mode. Read access by others
// passes (0644), while a write bit for group or others does not (0620, 0602).
Result<File, FsError> open_private(const std::filesystem::path& path, int flags) {
  auto file = open_regular(path, flags);
  if (!file) return fail(std::move(file.error()));
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return fail(os_error("stat", path, errno));
  if (st.st_uid != ::geteuid()) {
    return fail(make_error(FsErrorKind::PermissionDenied, "open", path,
                           "owned by uid " + std::to_string(st.st_uid) + ", not by this user"));
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    char mode[8];
    // The mask leaves at most four octal digits, so mode and its NUL fit the buffer.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(make_error(FsErrorKind::PermissionDenied, "open", path,
                           std::string("writable by group or others (mode ") + mode + ")"));
  }
  return file;
}

Result<std::vector<uint8_t>, FsError> read_private_file(const std::filesystem::path& path, size_t max_bytes) {
  auto file = open_private(path, O_RDONLY);
  if (!file) return fail(std::move(file.error()));
  return file->read_all(max_bytes);
}

Result<File, FsError> create_secret(const std::filesystem::path& path) {
  if (auto bad = nul_inside("create", path)) return fail(std::move(*bad));
  // O_EXCL makes the open fail if the name exists in any form, and the umask can take bits away
  // from 0600 but never add one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(os_error("create", path, errno));
  return File(fd, path);
}

Result<void, FsError> write_new_secret(const std::filesystem::path& path, std::span<const uint8_t> data) {
  auto file = create_secret(path);
  // Returns before the cleanup below, so a file that was already at the path is not deleted.
  if (!file) return fail(std::move(file.error()));
  auto written = file->write_all(data);
  // Each step runs after the one before succeeded, and the first error is the one returned. The
  // directory comes last because it records the new name.
  if (written) written = file->sync();
  if (written) written = file->close();
  if (written) written = sync_directory(dir_of(path));
  if (!written) {
    // A failure leaves nothing behind, so the caller can simply try again
    // (a leftover file would make the retry fail as already existing).
    ::unlink(path.c_str());
    return fail(std::move(written.error()));
  }
  return {};
}

Result<void, FsError> atomic_replace(const std::filesystem::path& path, std::span<const uint8_t> data, mode_t mode) {
  if (auto bad = nul_inside("replace", path)) return fail(std::move(*bad));
  auto name = path.filename();
  // A path ending in a slash has an empty file name, and "." and ".." are directories, so none of
  // them gives a name to rename over.
  if (name.empty() || name == "." || name == "..") {
    return fail(make_error(FsErrorKind::NotRegular, "replace", path, "not a file name"));
  }
  auto dir = dir_of(path);
  std::filesystem::path tmp;
  File file;
  for (int attempt = 0;; ++attempt) {
    // The temporary sits beside its target, because rename cannot cross file systems. For
    // "state.json" the name is ".state.json.tmp-" followed by 16 hex digits.
    tmp = dir / ("." + name.native() + ".tmp-" + unique_suffix());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) {
      file = File(fd, tmp);
      break;
    }
    // A name already taken is tried again with a new suffix, up to 17 attempts in all; other
    // errors return at once.
    if (errno != EEXIST || attempt == 16) return fail(os_error("create", tmp, errno));
  }

  auto done = file.write_all(data);
  // Must come before the rename: otherwise a crash could leave the name pointing at a file whose
  // data never reached the disk.
  if (done) done = file.sync();
  if (done) done = file.close();
  if (done) done = rename_file(tmp, path);
  if (!done) {
    (void)file.close();
    ::unlink(tmp.c_str());
    return fail(std::move(done.error()));
  }
  // The new content is under the name by now; this makes the rename itself last through a crash.
  return sync_directory(dir);
}

// Accepts names in the form "state.json.tmp.4242.x": after the prefix the rest is "4242.x", and
// the digits up to the first dot are the process id. Names without that second dot, or with
// anything but digits before it, are passed over.
void remove_temps_of_dead_writers(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string prefix = path.filename().native() + ".tmp.";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    const size_t dot = rest.find('.');
    const std::string_view digits = rest.substr(0, dot);
    // At most 9 digits keeps the number below 1,000,000,000, which fits a pid_t and cannot make
    // stol throw.
    if (dot == std::string_view::npos || digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(digits)));
    // Signal 0 delivers nothing and just tests for the process. ESRCH alone proves it is gone;
    // EPERM means it exists under another user, so its file stays. Id 0 would address the caller's
    // own process group.
    if (pid <= 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

Result<void, FsError> atomic_replace(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  return atomic_replace(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                        mode);
}

Result<void, FsError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto bad = nul_inside("rename", from)) return fail(std::move(*bad));
  if (auto bad = nul_inside("rename", to)) return fail(std::move(*bad));
  // Errors name the destination, the file the caller wanted to change.
  if (int injected = take_fault(testing::FaultPoint::Rename)) return fail(os_error("rename", to, injected));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(os_error("rename", to, errno));
  return {};
}

Result<void, FsError> sync_directory(const std::filesystem::path& dir) {
  if (auto bad = nul_inside("open", dir)) return fail(std::move(*bad));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error("open", dir, errno));
  File d(fd, dir);
  // Tested before do_fsync, so a directory failure can be injected without touching the file's own
  // fsync.
  if (int injected = take_fault(testing::FaultPoint::DirectorySync)) {
    return fail(os_error("fsync", dir, injected));
  }
  if (do_fsync(fd) != 0) return fail(os_error("fsync", dir, errno));
  return {};
}

namespace {
// Hands the descriptor to `out` before the checks, so a refusal after the open still leaves an
// owner to close it. O_CREAT comes without O_EXCL: all contenders must open the same file for
// their locks to meet. The file's content is neither read nor written.
Result<void, FsError> take_lock(const std::filesystem::path& path, bool wait, File& out) {
  if (auto bad = nul_inside("lock", path)) return fail(std::move(*bad));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    int err = errno;
    if (auto refused = classify_refused("lock", path, err)) return fail(std::move(*refused));
    return fail(os_error("lock", path, err));
  }
  out = File(fd, path);
  if (auto ok = check_handle(fd, "lock", path, HardLinks::Allow); !ok) return ok;
  for (;;) {
    // Without LOCK_NB the call sleeps until the lock is free; with it a held lock gives
    // EWOULDBLOCK, reported as Locked. A signal during the wait starts it again.
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return fail(make_error(FsErrorKind::Locked, "lock", path, "held by another open file"));
    }
    return fail(os_error("lock", path, errno));
  }
}
}  // namespace

Result<FileLock, FsError> FileLock::try_lock(const std::filesystem::path& path) {
  File file;
  if (auto r = take_lock(path, false, file); !r) return fail(std::move(r.error()));
  // Moving the File keeps the same descriptor open, and the lock goes with it.
  return FileLock(std::move(file));
}

Result<FileLock, FsError> FileLock::lock(const std::filesystem::path& path) {
  File file;
  if (auto r = take_lock(path, true, file); !r) return fail(std::move(r.error()));
  return FileLock(std::move(file));
}

std::filesystem::path absolute_now(const std::filesystem::path& path) {
  if (path.empty() || path.is_absolute()) return path;
  std::error_code ec;
  std::filesystem::path whole = std::filesystem::absolute(path, ec);
  return ec ? path : whole;
}

// Follows the links by hand instead of asking for the canonical path at once, since the last file
// may not exist yet.
std::optional<std::filesystem::path> link_target(const std::filesystem::path& path) {
  auto is_link = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::symlink;
  };
  if (!is_link(path)) return std::nullopt;
  std::error_code ec;
  std::filesystem::path at = path;
  for (int hops = 0; hops < 40 && is_link(at); ++hops) {
    std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return std::nullopt;
    // A relative target counts from the directory of its link: "app/first" pointing to
    // "../shared/store.json" gives "app/../shared/store.json", tidied by weakly_canonical below.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  // Still on a link after 40 hops means a loop or too long a chain.
  if (is_link(at)) return std::nullopt;
  std::filesystem::path target = std::filesystem::weakly_canonical(at, ec);
  if (ec) return std::nullopt;
  return target;
}

namespace testing {
// Replaces a fault already pending at that point; it stays until the point is reached or the
// faults are cleared.
void fail_next(FaultPoint point, int error) noexcept {
  g_fault[static_cast<int>(point)].store(error, std::memory_order_release);
}
void clear_faults() noexcept {
  for (auto& f : g_fault) f.store(0, std::memory_order_release);
}
}  // namespace testing

}  // namespace orv::fs
