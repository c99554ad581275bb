// Opening, reading and replacing files inside an authority directory so that
// a file is certainly a regular file and not something planted there.
//
// Opens refuse a symbolic link (O_NOFOLLOW) and judge the open handle, so a
// name swapped between a check and the open cannot slip through; they never
// block on a FIFO. Refusals carry the kinds IsSymlink and NotRegular, so
// callers can tell them from NotFound.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fs.h"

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
  fs::FsError io;  // the cause, for Io

  EnrollmentStorageError() = default;
  explicit EnrollmentStorageError(EnrollmentStorageErrorKind kind);
  static EnrollmentStorageError from_io(fs::FsError io);
};

// True for the two refusals of the opens below (a link, a non-regular file).
bool is_refusal(const fs::FsError& e) noexcept;

// Read-only handle of a regular file; a missing file is NotFound.
Result<fs::File, fs::FsError> open_authority_file(const std::filesystem::path& path);
// The whole content; no size bound.
Result<std::vector<uint8_t>, fs::FsError> read_authority_file(const std::filesystem::path& path);
// As read_authority_file, for the files that are not secret but that the
// node's trust rests on: one that another user owns, or that group or
// others may write, is refused (PermissionDenied).
Result<std::vector<uint8_t>, fs::FsError> read_owned_authority_file(const std::filesystem::path& path);

// As open_authority_file with the caller's access flags (O_RDONLY, O_RDWR)
// and the "inodes" refusal texts. With O_CREAT a missing file is created
// owner-only (0600) first; O_TRUNC and O_EXCL are not accepted.
Result<fs::File, fs::FsError> open_authority_inode(const std::filesystem::path& path, int flags);

// For lock and snapshot files: the open handle must also pass the key-file
// owner and mode checks and have exactly one link.
Result<fs::File, EnrollmentStorageError> open_validated_inode(const std::filesystem::path& path);

// Reads until end of file or `limit` bytes; the caller compares the count
// with its own bound.
Result<std::vector<uint8_t>, fs::FsError> read_bounded(const fs::File& file, size_t limit);

enum class WriteOutcomeKind { NotPublished, PublishedUnproven, Published };

struct WriteOutcome {
  WriteOutcomeKind kind = WriteOutcomeKind::Published;
  std::string message;  // the cause, for the two failure kinds
  bool published() const noexcept { return kind != WriteOutcomeKind::NotPublished; }
};

// Replaces `path` through a fresh owner-only temporary file beside it named
// "{path}.tmp.{pid}.{counter}.{16 hex digits}": create-new (a taken name is
// skipped, four at most), write, fsync, rename over the target, fsync the
// directory. On a failure before the rename the temporary file is removed and
// the target is untouched; a failed directory fsync after it is
// PublishedUnproven.
WriteOutcome write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// The process-wide counter that the next temporary name will carry.
uint64_t next_temp_name_counter() noexcept;

namespace testing {
// The random part of the next temporary names, in order, instead of drawing it.
void queue_temp_name_random(uint64_t value);
}  // namespace testing

}  // namespace orv::identity
