// Files on disk, done safely: atomic replacement, owner-only secret files,
// state files that must be regular files, bounded reads, and locks between
// processes.
//
// Every error is an FsError whose message names the operation, the path and
// the reason, the OS's own text for system errors:
//   "open /var/lib/x/state.json: No such file or directory"
//   "open /var/lib/x/state.json: is a symbolic link"
// Symbolic links are refused only in the last path component (O_NOFOLLOW);
// checking the directories above is the caller's business. A path with a NUL
// inside is refused (Io, "Invalid argument"), as it would name another file.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orv::fs {

enum class FsErrorKind {
  NotFound,
  AlreadyExists,
  PermissionDenied,
  IsSymlink,
  NotRegular,  // a directory, FIFO, socket or device
  HardLinked,  // more than one hard link where that was refused
  TooLarge,    // over the caller's size cap
  Locked,      // the lock is held by another open file
  Io,          // any other system error
};

using FsError = AreaError<FsErrorKind>;

// An open descriptor, closed when the object dies.
class File {
 public:
  File() = default;
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  Result<void, FsError> write_all(std::span<const uint8_t> data);
  Result<void, FsError> write_all(std::string_view data);
  // fsync: data and metadata reach stable storage.
  Result<void, FsError> sync();
  // Reads from the current offset to the end; TooLarge past `max_bytes`.
  Result<std::vector<uint8_t>, FsError> read_all(size_t max_bytes);
  // Closes now, reporting an error close(2) gives.
  Result<void, FsError> close();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

enum class HardLinks { Allow, Refuse };

// Opens an existing state file: refuses a symbolic link and anything but a
// regular file (checked on the open handle, so a swap after the check cannot
// fool it; a FIFO does not block the open). With HardLinks::Refuse, a file
// with more than one link is refused too. `flags` are open(2) access flags
// such as O_RDONLY or O_RDWR; O_CREAT and O_TRUNC are not allowed here
// (they would act before the checks).
Result<File, FsError> open_regular(const std::filesystem::path& path, int flags = O_RDONLY,
                                   HardLinks links = HardLinks::Allow);

// Reads a whole state file through open_regular; TooLarge past `max_bytes`.
Result<std::vector<uint8_t>, FsError> read_file(const std::filesystem::path& path, size_t max_bytes,
                                                HardLinks links = HardLinks::Allow);

// Opens an existing file that holds state only this user may change: as
// open_regular, and the open handle must belong to this process's effective
// user and be writable by nobody else (no group or other write bit).
// PermissionDenied otherwise: "open /p/devices.json: owned by uid 65534, not
// by this user", "open /p/devices.json: writable by group or others (mode
// 0666)". The checks read the opened inode, so a swap of the name after the
// open cannot slip another file past them.
Result<File, FsError> open_private(const std::filesystem::path& path, int flags = O_RDONLY);

// Reads a whole file through open_private; TooLarge past `max_bytes`.
Result<std::vector<uint8_t>, FsError> read_private_file(const std::filesystem::path& path, size_t max_bytes);

// Creates a new file that only its owner can read and write, with mode 0600
// from the first instant (never widened and narrowed later). AlreadyExists if
// anything, even a dangling symbolic link, is at `path`.
Result<File, FsError> create_secret(const std::filesystem::path& path);

// create_secret, write, fsync the file and its directory. On failure the
// half-written file is removed.
Result<void, FsError> write_new_secret(const std::filesystem::path& path, std::span<const uint8_t> data);

// Replaces `path` with `data` so that a reader or a crash sees the old or the
// new content, never a mix: a temporary file with a unique name in the same
// directory (created with `mode`, minus the umask; 0600 for secrets), write,
// fsync, rename over `path`, fsync the directory. The temporary file is
// removed on any failure, leaving the old content in place.
Result<void, FsError> atomic_replace(const std::filesystem::path& path, std::span<const uint8_t> data,
                                     mode_t mode = 0644);
Result<void, FsError> atomic_replace(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// Removes the temporary files "<name of path>.tmp.<pid>.<rest>" that a
// replace of `path` left when its process died before the rename; those of
// live processes (this one's included) may be replaces under way. Best
// effort: what cannot be read or removed stays.
void remove_temps_of_dead_writers(const std::filesystem::path& path);

// rename(2), replacing `to` in one step; not durable until the directory is
// synced.
Result<void, FsError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// fsync of a directory, making renames and creations in it durable.
Result<void, FsError> sync_directory(const std::filesystem::path& dir);

// An exclusive lock between processes, held through a lock file (created
// 0600 if missing, must be a regular file). It is flock(2)-based, so it
// belongs to the open file: two FileLocks on one path exclude each other
// even within one process, and the lock goes away when the holder closes it
// or dies. Released when the object dies.
class FileLock {
 public:
  // Locked if another open file holds it.
  static Result<FileLock, FsError> try_lock(const std::filesystem::path& path);
  // Waits until the lock is free. Blocks the calling thread: from coroutine
  // code, call it through spawn_blocking.
  static Result<FileLock, FsError> lock(const std::filesystem::path& path);

  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;

  bool held() const noexcept { return file_.is_open(); }
  const std::filesystem::path& path() const noexcept { return file_.path(); }
  void unlock() noexcept { (void)file_.close(); }

 private:
  explicit FileLock(File f) : file_(std::move(f)) {}
  File file_;
};
// Stores reopened by path on every operation fix the path once, when they are
// made: a host that changes directory afterwards would otherwise find an
// empty store elsewhere, and a save renaming over a link would put a file of
// its own in the link's place.
//
// A relative path made absolute against the working directory of now; an
// empty or absolute one, or one the working directory cannot be read for, as
// given.
std::filesystem::path absolute_now(const std::filesystem::path& path);
// The file a symbolic link names once every link on the way is followed (at
// most 40, as the system follows), one still to come included, weakly
// canonical. Nothing when the path is no link, or its links loop or cannot be
// read.
std::optional<std::filesystem::path> link_target(const std::filesystem::path& path);

namespace testing {
enum class FaultPoint { Write, Sync, Rename, DirectorySync };
// Makes the next write(2), fsync(2) of a file, rename(2) or fsync(2) of a
// directory done by this module fail with `error`, as if the system had
// refused it.
void fail_next(FaultPoint point, int error = EIO) noexcept;
// Clears pending faults.
void clear_faults() noexcept;
}  // namespace testing

}  // namespace orv::fs
