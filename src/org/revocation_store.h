// The shared revocation store of a node: the floors of "revocation-state.json"
// held in memory, one core per state file in a process.
//
// Opening takes an exclusive flock on the state file's ".lock" sidecar,
// whose identity (device, inode) binds the path to its one core. Reopening a
// path merges the disk floors into the live core without lowering any, and
// tells the core's observers which floors rose. An open waits for the
// sidecar lock until it is granted; a floor raise waits up to a deadline.
// From coroutine code the open runs on the runtime's blocking pool
// (open_async).
//
// Raising floors is durable first: the writer holds the sidecar lock,
// merges what is on disk, writes the file (temporary file, fsync, rename,
// directory fsync) and publishes the new floors only after all of that
// succeeded. A failed write changes nothing in memory; a rename whose
// directory sync failed poisons the path until a reopen recovers it.
//
// Locks: sidecar flock, then the live-store registry mutex (released), then
// the core's merge mutex and floors write lock. Observers are called with
// none of them held. Holding a core's merge mutex from outside (StoreWriteLocks)
// holds off its raises and reopen merges; its reads and observers still run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "common/runtime.h"
#include "org/org_cert.h"
#include "org/poison_registry.h"
#include "org/revocation_state_file.h"

namespace orv::org {

enum class RevocationStoreErrorKind : uint8_t {
  BundleRejected = 0,
  StateFileMissing = 1,
  StateFileCorrupt = 2,
  UnsupportedVersion = 3,
  Io = 4,
  ParentSyncFailed = 5,
  Poisoned = 6,
  LiveViewLower = 7,
  SidecarIdentityChanged = 8,
};

struct RevocationStoreError : AreaError<RevocationStoreErrorKind> {
  static RevocationStoreError bundle_rejected(const OrgCertError& e);
  static RevocationStoreError state_file_missing(const std::filesystem::path& path);
  static RevocationStoreError state_file_corrupt(const std::filesystem::path& path, std::string_view detail);
  static RevocationStoreError unsupported_version(const std::filesystem::path& path, uint32_t version);
  static RevocationStoreError io(const std::filesystem::path& path, std::string_view detail);
  static RevocationStoreError parent_sync_failed(const std::filesystem::path& path, std::string_view detail);
  static RevocationStoreError poisoned(const std::filesystem::path& path);
  static RevocationStoreError live_view_lower(const std::filesystem::path& path);
  static RevocationStoreError sidecar_identity_changed(const std::filesystem::path& path);
};

struct FloorRaise {
  OrgId org;
  EntityId member;
  uint32_t floor = 0;
  friend bool operator==(const FloorRaise&, const FloorRaise&) = default;
};

// An empty list means every floor must be treated as possibly changed.
using FloorObserver = std::function<void(std::span<const FloorRaise>)>;

inline constexpr std::chrono::milliseconds kStateLockWait{10'000};

class RevocationStoreCore {
 public:
  struct Snapshot {
    bool poisoned = false;
    uint64_t floors_version = 0;
    std::shared_ptr<const FloorsMap> floors;  // null when poisoned
  };

  RevocationStoreCore(std::filesystem::path backing_path, SidecarIdentity identity, FloorsMap floors);
  RevocationStoreCore(const RevocationStoreCore&) = delete;
  RevocationStoreCore& operator=(const RevocationStoreCore&) = delete;

  const std::filesystem::path& backing_path() const { return backing_path_; }
  const SidecarIdentity& identity() const { return identity_; }

  // The current floors map, cloned by reference under the read lock.
  std::shared_ptr<const FloorsMap> floors() const;
  // The poisoned flag, and when clear the version and floors, read together
  // under the read lock.
  Snapshot read() const;
  bool poisoned_flag() const { return poisoned_.load(std::memory_order_acquire) != 0; }
  // Whether this store is in the process's poison registry.
  bool registry_poisoned() const { return is_poisoned(identity_, backing_path_); }
  // Runs `action` with the floors held still (no raise publishes, no poison
  // mark clears meanwhile), when the store is unpoisoned and still at
  // `version` with registry poison state `poison`; false, nothing run,
  // otherwise. `action` must not read this store's floors.
  bool run_if_floors_at(uint64_t version, uint8_t poison, const std::function<void()>& action);

  // Raises floors durably (see the top of the file) and returns the floors
  // that rose, disk raises from other writers included. Errors: Poisoned,
  // Io (also a lock not granted by the deadline), StateFileMissing,
  // StateFileCorrupt, UnsupportedVersion, SidecarIdentityChanged,
  // ParentSyncFailed.
  Result<std::vector<FloorRaise>, RevocationStoreError> raise_floors(std::span<const FloorRaise> requested,
                                                                    std::chrono::milliseconds lock_wait = kStateLockWait);

  // Holds off this store's floor raises and reopen merges (never its reads
  // or observers) while the lock is held. Never take it while raising or
  // opening on the same thread.
  std::unique_lock<std::mutex> hold_writes() { return std::unique_lock(merge_mu_); }

  // Observers (floor notifications).
  uint64_t next_subscription_id() { return next_subscription_.fetch_add(1, std::memory_order_relaxed); }
  void add_observer(uint64_t id, std::shared_ptr<FloorObserver> callback);
  void remove_observers(uint64_t id);
  // Calls every observer with the raises (nothing for an empty list).
  void notify(std::span<const FloorRaise> raises) const;
  // Calls every observer with an empty list.
  void notify_reset() const;

 private:
  friend struct RevocationStore;
  // Merges `disk` into the floors (maximum per key) under the merge mutex
  // and floors write lock, publishes the result and returns what rose.
  std::vector<FloorRaise> merge_and_publish(const FloorsMap& disk);
  void publish_locked(std::shared_ptr<const FloorsMap> next);
  void clear_poison_mark();
  void call_observers(std::span<const FloorRaise> raises) const;

  const std::filesystem::path backing_path_;
  const SidecarIdentity identity_;
  mutable std::shared_mutex floors_mu_;
  std::shared_ptr<const FloorsMap> floors_;
  std::atomic<uint64_t> floors_version_{0};
  std::atomic<uint8_t> poisoned_{0};
  mutable std::shared_mutex observers_mu_;
  std::vector<std::pair<uint64_t, std::shared_ptr<FloorObserver>>> observers_;
  std::atomic<uint64_t> next_subscription_{0};
  std::mutex merge_mu_;
  std::mutex clear_mu_;
};

// The write locks of an installed store and of the one about to replace it,
// held together so that neither store's floors move meanwhile. The store
// whose backing path orders first (compared by components; `installed` on
// equal paths) is locked first, so two holders of the same pair never wait on
// each other. One lock when both are the same store or `installed` is null.
class StoreWriteLocks {
 public:
  StoreWriteLocks(RevocationStoreCore* installed, RevocationStoreCore& incoming);

 private:
  std::unique_lock<std::mutex> first_;
  std::unique_lock<std::mutex> second_;
};

struct RevocationStore {
  // Opens (or reopens) the store of `path` and returns its shared core. A
  // missing state file is an error, never an empty store. The sidecar lock
  // is waited for until it is granted.
  static Result<std::shared_ptr<RevocationStoreCore>, RevocationStoreError> open(const std::filesystem::path& path);
  // The same from a task: the file work and the lock wait run on the
  // runtime's blocking pool.
  static asio::awaitable<Result<std::shared_ptr<RevocationStoreCore>, RevocationStoreError>> open_async(
      Runtime& runtime, std::filesystem::path path);
};

}  // namespace orv::org
