// A small fallible layer over the file system calls that on-disk logs make:
// open, write, read, set length, flush, duplicate, rename, create and list
// directories, remove, lock. Every call reports the system's error number,
// so callers can show the system's own text ("No space left on device (os
// error 28)"), and every call passes through one seam where a test can make
// the N-th call of a kind fail (file_io_faults.h). Nothing here retries or
// hides a failure.
//
// Durability rules kept by the helpers that change names: a rename is
// followed by a flush of the directory that holds the new name, and a
// directory or file created by create_dir / create_dirs / open(..., O_CREAT)
// through the *_durable forms is flushed into its parent.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orv::fio {

// What failed: the system's error number, or (code 0) a text of our own.
struct IoError {
  int code = 0;
  std::string text;

  static IoError os(int code) { return IoError{code, {}}; }
  static IoError custom(std::string text) { return IoError{0, std::move(text)}; }
  // "<system message> (os error N)", or the custom text.
  std::string to_string() const;
  bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = Result<T, IoError>;

// The kinds of call a fault can be aimed at.
enum class Op : uint8_t {
  Open,
  Write,
  Read,
  Truncate,
  Sync,      // fsync of a file
  SyncDir,   // fsync of a directory
  Rename,
  Mkdir,
  Remove,
  List,
  Dup,
  Lock,
};
inline constexpr size_t kOpCount = 12;
std::string_view op_name(Op op) noexcept;

// An open descriptor with the path it was opened by; closed when it dies.
class File {
 public:
  File() = default;
  File(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  ~File();

  bool is_open() const noexcept { return fd_ >= 0; }
  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }

  // Writes every byte (short writes are continued); at the end of the file
  // for a descriptor opened with O_APPEND.
  IoResult<void> write_all(std::span<const uint8_t> data);
  // The parts one after the other, in as few system calls as they allow.
  IoResult<void> write_all(std::span<const std::span<const uint8_t>> parts);
  // Writes every byte at offset `at`, whatever the file position or length
  // (a gap past the end reads as zeros); the position does not move. On a
  // descriptor opened with O_APPEND Linux appends instead, so the caller's
  // descriptor must not be.
  IoResult<void> write_all_at(uint64_t at, std::span<const uint8_t> data);
  // The parts one after the other from `at`, in as few system calls as
  // they allow.
  IoResult<void> write_all_at(uint64_t at, std::span<const std::span<const uint8_t>> parts);
  // Reads from offset `at` until `out` is full or the file ends; the count.
  IoResult<size_t> read_at(uint64_t at, std::span<uint8_t> out);
  IoResult<std::vector<uint8_t>> read_to_end();
  IoResult<uint64_t> size() const;
  IoResult<void> set_len(uint64_t len);
  // fsync: data, length and metadata reach stable storage.
  IoResult<void> sync();
  // A second descriptor of the same open file.
  IoResult<File> duplicate() const;
  // Takes an exclusive flock without waiting; EWOULDBLOCK when another open
  // file holds it.
  IoResult<void> try_lock_exclusive();
  void close() noexcept;

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// open(2) with O_CLOEXEC added.
IoResult<File> open(const std::filesystem::path& path, int flags, mode_t mode = 0644);
// The same, and when the call created the file, its directory is flushed so
// that the new name survives a crash.
IoResult<File> open_durable(const std::filesystem::path& path, int flags, mode_t mode = 0644);

// Creates one directory; false when it existed already. A new directory is
// flushed into its parent.
IoResult<bool> create_dir(const std::filesystem::path& dir);
// Creates `dir` and every missing parent, each flushed into its own parent.
IoResult<void> create_dirs(const std::filesystem::path& dir);
// fsync of a directory.
IoResult<void> sync_dir(const std::filesystem::path& dir);
// rename(2), replacing `to`, then a flush of the directory of `to` (and of
// `from` when that differs): the rename is on stable storage when it returns.
IoResult<void> rename_durable(const std::filesystem::path& from, const std::filesystem::path& to);
// rename(2) alone, for undoing a rename.
IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to);
IoResult<void> remove_file(const std::filesystem::path& path);
// Removes a directory tree without following symbolic links inside it.
IoResult<void> remove_tree(const std::filesystem::path& path);

enum class Kind : uint8_t { Missing, Regular, Directory, Symlink, Other };
// What is at `path`; Missing also when its metadata cannot be read.
Kind kind_of(const std::filesystem::path& path, bool follow_links) noexcept;

struct DirEntry {
  std::string name;
  Kind kind;  // as lstat sees it: a link is a Symlink
};
// The entries of a directory ("." and ".." left out); an entry whose metadata
// cannot be read is skipped. ENOENT for a missing directory.
IoResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir);

// Raises the process's soft limit on open descriptors to its hard limit.
// A store that keeps one open channel per object (a blob holder) needs
// several descriptors for each, and the usual soft limit of 1,024 is kept
// low only for programs that still use select(2): those that need more are
// expected to raise it themselves. Failure leaves the limit as it was.
void raise_open_files_limit() noexcept;

}  // namespace orv::fio
