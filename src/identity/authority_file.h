// Opening, reading and replacing files inside an authority directory so that
// a file is certainly a regular file and not something planted there.
//
// Opens refuse a symbolic link by name (lstat) and again on the open itself
// (O_NOFOLLOW), then judge the open handle (fstat), so a name swapped between
// the two steps cannot slip through. Opens never block on a FIFO.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "identity/authority_error.h"
#include "identity/file_handle.h"

namespace orv::identity {

enum class EnrollmentStorageErrorKind {
  SecurityValidation,
  DirectoryExists,
  AlreadyOwned,
  Io,
  SnapshotTooLarge,
  DurabilityUncertain,
};

struct EnrollmentStorageError : AreaError<EnrollmentStorageErrorKind> {
  IoError io;  // set for Io

  EnrollmentStorageError() = default;
  explicit EnrollmentStorageError(EnrollmentStorageErrorKind kind);
  static EnrollmentStorageError from_io(IoError io);
};

// Read-only handle of a regular file. A missing file is the system's "not
// found"; a link or non-regular file is a refusal (IoError::invalid_input).
Result<FileHandle, IoError> open_authority_file(const std::filesystem::path& path);
Result<std::vector<uint8_t>, IoError> read_authority_file(const std::filesystem::path& path);

// As open_authority_file with the caller's open flags (O_RDONLY, O_RDWR,
// O_CREAT...; O_NOFOLLOW and O_CLOEXEC are always added, a created file is
// 0600) and the "inodes" refusal texts.
Result<FileHandle, IoError> open_authority_inode(const std::filesystem::path& path, int flags);

// For lock and snapshot files: the open handle must also pass the key-file
// owner and mode checks and have exactly one link.
Result<FileHandle, EnrollmentStorageError> open_validated_inode(const std::filesystem::path& path);

// Reads until end of file or `limit` bytes; the caller compares the count
// with its own bound.
Result<std::vector<uint8_t>, IoError> read_bounded(int fd, size_t limit);

enum class WriteOutcomeKind { NotPublished, PublishedUnproven, Published };

struct WriteOutcome {
  WriteOutcomeKind kind = WriteOutcomeKind::Published;
  std::string message;  // the cause, for the two failure kinds
  bool published() const noexcept { return kind != WriteOutcomeKind::NotPublished; }
};

// Replaces `path` through a fresh owner-only temporary file beside it named
// "{path}.tmp.{pid}.{counter}.{16 hex digits}": create-new, write, fsync,
// rename over the target, fsync the directory. On a failure before the rename
// the temporary file is removed and the target is untouched; a failed
// directory fsync after it is PublishedUnproven.
WriteOutcome write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// The process-wide counter that the next temporary name will carry.
uint64_t next_temp_name_counter() noexcept;

namespace testing {
// The random part of the next temporary names, in order, instead of drawing it.
void queue_temp_name_random(uint64_t value);
}  // namespace testing

}  // namespace orv::identity
