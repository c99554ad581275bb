// The secured store that holds a node's subnet floor facts on disk: a sealed
// directory, an exclusive lock on "enrollment.lock" that makes one node its
// only owner, and one snapshot file, "enrollment.snapshot", replaced
// atomically on every change.
//
// Ownership is exclusive: while one owner, in this process or another,
// holds the store, a second open fails at once with AlreadyOwned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "identity/authority_file.h"
#include "subnet/floor_store.h"

namespace orv::subnet {

using identity::EnrollmentStorageError;
using identity::EnrollmentStorageErrorKind;

inline constexpr std::string_view kEnrollmentLockName = "enrollment.lock";
inline constexpr std::string_view kEnrollmentSnapshotName = "enrollment.snapshot";
inline constexpr size_t kSnapshotLimit = 67'108'864;

// The locked handle of "enrollment.lock"; dropping it releases the lock.
class EnrollmentLock {
 public:
  // SecurityValidation (not a regular, owner-only, single-link file),
  // AlreadyOwned, Io.
  static Result<EnrollmentLock, EnrollmentStorageError> acquire(const std::filesystem::path& dir);
  EnrollmentLock() = default;
  EnrollmentLock(EnrollmentLock&& o) noexcept;
  EnrollmentLock& operator=(EnrollmentLock&& o) noexcept;
  ~EnrollmentLock();

 private:
  void release() noexcept;
  fs::File file_;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
};

// One open store. Not synchronised: its user (the floor store) serialises
// reads and replacements under its own lock.
class EnrollmentStorage {
 public:
  EnrollmentStorage(std::filesystem::path dir, EnrollmentLock lock) : dir_(std::move(dir)), lock_(std::move(lock)) {}
  EnrollmentStorage(EnrollmentStorage&&) noexcept = default;
  EnrollmentStorage& operator=(EnrollmentStorage&&) noexcept = default;

  const std::filesystem::path& dir() const { return dir_; }
  bool poisoned() const { return poisoned_; }

  // DurabilityUncertain (after an unproven publish), SecurityValidation, Io,
  // SnapshotTooLarge.
  Result<std::vector<uint8_t>, EnrollmentStorageError> read() const;
  // Replaces the snapshot atomically. A rename whose directory sync fails
  // poisons the store: DurabilityUncertain now and for every later read or
  // replace, until the store is dropped and the directory opened again.
  Result<void, EnrollmentStorageError> replace(std::span<const uint8_t> bytes);

 private:
  friend struct AuthorityStore;
  // The opening's round trip: reads the snapshot, publishes it again
  // (durably) and reads it back, returning the bytes of the second read.
  Result<std::vector<uint8_t>, EnrollmentStorageError> republish();

  std::filesystem::path dir_;
  EnrollmentLock lock_;
  bool poisoned_ = false;
};

struct OpenedStore {
  EnrollmentStorage storage;
  std::vector<std::vector<uint8_t>> entries;  // stored floor facts, in order
};

// Made absolute against the current directory, then rebuilt component by
// component: repeated separators and "." components go, ".." stays.
Result<std::filesystem::path, fs::FsError> absolutize(const std::filesystem::path& path);

struct AuthorityStore {
  // Opens the store in `dir`, provisioning it (sealed directory, lock file,
  // empty snapshot) when `dir` does not exist. The snapshot read at open is
  // published again and read back before its entries are decoded. Errors:
  // SubnetFloorStoreError Corrupt, or Storage with the storage error.
  static Result<OpenedStore, SubnetFloorStoreError> open(const std::filesystem::path& dir);
};

}  // namespace orv::subnet
