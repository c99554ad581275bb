/*
 * Keeps one in-memory core of revocation floors per state file and moves it in step with the disk.
 * Both open and raise_floors lock the sidecar, read the file and combine it with memory by taking
 * the higher floor per key, so neither path can lower one. The new map is published as a fresh
 * immutable object with a version bump, and observers are told after the locks are released. A
 * process-wide table of weak pointers leads a second open to the live core, while poison marks
 * block raises until a reopen.
 */
#include "org/revocation_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

#include "common/async.h"
#include "common/fs.h"
#include "identity/authority_file.h"

namespace orv::org {
namespace {

namespace stdfs = std::filesystem;
using E = RevocationStoreError;
using S = RevocationStoreErrorKind;

E make(S kind, std::string message) {
  E e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// The sidecar of `backing`, opened and locked; released when it goes.
struct LockedSidecar {
  fs::File file;
  SidecarIdentity identity;
};

// Without `wait` the lock is waited for until it is granted (an open);
// with it, for at most that long (a floor raise).
Result<LockedSidecar, E> lock_sidecar(const stdfs::path& backing, std::optional<std::chrono::milliseconds> wait) {
  // The lock sits on a separate file because each write renames a new file over the state file. A
  // lock on the state file itself would stay with the replaced inode and exclude nobody.
  const stdfs::path sidecar = backing.string() + ".lock";
  auto file = identity::open_authority_inode(sidecar, O_RDWR | O_CREAT);
  if (!file) return fail(E::io(backing, file.error().message));
  {
    // Before the wait: a sidecar others may open is a lock they may hold.
    struct stat st;
    if (::fstat(file->fd(), &st) != 0) {
      return fail(E::io(backing, "state lock: cannot read file identity: " + std::string(std::strerror(errno))));
    }
    if (auto why = identity::untrusted_file_reason(st, true)) return fail(E::io(backing, "state lock: " + *why));
  }
  if (!wait) {
    // A signal can interrupt the blocking call; that is not a failure, so it tries again.
    while (::flock(file->fd(), LOCK_EX) != 0) {
      const int e = errno;
      if (e != EINTR) return fail(E::io(backing, "state lock: " + std::string(std::strerror(e))));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
  auto pause = std::chrono::milliseconds(1);
  // The lock is tried before the deadline is checked, so even a wait of zero gets one attempt.
  // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, so the timeout can be noticed up to about one
  // pause late.
  while (wait && ::flock(file->fd(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) return fail(E::io(backing, "state lock: " + std::string(std::strerror(e))));
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(E::io(backing, "state lock: timed out after " + std::to_string(wait->count()) +
                                     " ms waiting for the .lock sidecar held by another open"));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  struct stat st;
  // Read again now that the lock is held, since links may have changed during the wait. A count of
  // 0 is refused too: the sidecar was deleted meanwhile, and the next opener would create and lock
  // a different inode.
  if (::fstat(file->fd(), &st) != 0) {
    return fail(E::io(backing, "state lock: cannot read file identity: " + std::string(std::strerror(errno))));
  }
  if (st.st_nlink != 1) {
    return fail(E::io(backing, "state lock: refusing .lock sidecar with " + std::to_string(st.st_nlink) +
                                   " hard links (expected 1) — a hard-linked sidecar would alias two backing paths"));
  }
  return LockedSidecar{std::move(*file), SidecarIdentity{static_cast<uint64_t>(st.st_dev),
                                                         static_cast<uint64_t>(st.st_ino)}};
}

// Steps 9-11 of an open: the floors on disk.
Result<FloorsMap, E> read_disk(const stdfs::path& backing) {
  auto bytes = identity::read_owned_authority_file(backing);
  if (!bytes) {
    // A missing file has its own error kind, so it cannot pass for a file with no floors.
    if (bytes.error().kind == fs::FsErrorKind::NotFound) return fail(E::state_file_missing(backing));
    return fail(E::io(backing, bytes.error().message));
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto parsed = json::read<PersistedStateFile>(text);
  if (!parsed) return fail(E::state_file_corrupt(backing, parsed.error().to_string()));
  // Checked only after the whole file has parsed, so a file of another version that also has
  // unknown fields is reported as corrupt, not as unsupported.
  if (parsed->version != kStateFileVersion) return fail(E::unsupported_version(backing, parsed->version));
  auto floors = floors_of(*parsed);
  if (!floors) return fail(E::state_file_corrupt(backing, floors.error()));
  return std::move(*floors);
}

// Lists the keys of `after` that are new or higher than in `before`. With before {A:3, B:5} and
// after {A:4, B:5, C:1} it gives A:4 and C:1. Keys found only in `before` are ignored, which loses
// nothing here because callers pass an `after` merged from `before`.
std::vector<FloorRaise> raises_between(const FloorsMap& before, const FloorsMap& after) {
  std::vector<FloorRaise> raises;
  for (const auto& [key, floor] : after) {
    auto it = before.find(key);
    if (it == before.end() || it->second < floor) raises.push_back({floor_org(key), floor_member(key), floor});
  }
  return raises;
}

// Keeps the higher floor per key: {A:3} merged with {A:2, B:7} becomes {A:3, B:7}.
void merge_max(FloorsMap& into, const FloorsMap& from) {
  for (const auto& [key, floor] : from) {
    auto [it, inserted] = into.emplace(key, floor);
    if (!inserted) it->second = std::max(it->second, floor);
  }
}

// The process's live stores: one core per sidecar identity, and the identity
// each canonical backing path was opened with.
struct LiveStores {
  std::mutex mu;
  std::map<SidecarIdentity, std::weak_ptr<RevocationStoreCore>> by_identity;
  std::map<std::string, SidecarIdentity> by_path;
};

LiveStores& live_stores() {
  // Never destroyed, so it stays usable for code that runs while the process exits.
  static LiveStores* s = new LiveStores();
  return *s;
}

}  // namespace

E E::bundle_rejected(const OrgCertError& e) { return make(S::BundleRejected, "revocation bundle rejected: " + e.message); }

E E::state_file_missing(const stdfs::path& path) {
  return make(S::StateFileMissing, "revocation state file missing at " + path.string() +
                                       "; refusing to start with implicitly empty floors — run `orv node adopt` to "
                                       "provision");
}

E E::state_file_corrupt(const stdfs::path& path, std::string_view detail) {
  return make(S::StateFileCorrupt, "revocation state file at " + path.string() + " is corrupt (" +
                                       std::string(detail) + "); refusing to start against silently weaker floors");
}

E E::unsupported_version(const stdfs::path& path, uint32_t version) {
  return make(S::UnsupportedVersion, "revocation state file at " + path.string() + " has unsupported version " +
                                         std::to_string(version) + " (this build supports " +
                                         std::to_string(kStateFileVersion) + ")");
}

E E::io(const stdfs::path& path, std::string_view detail) {
  return make(S::Io, "revocation state I/O at " + path.string() + ": " + std::string(detail));
}

E E::parent_sync_failed(const stdfs::path& path, std::string_view detail) {
  return make(S::ParentSyncFailed,
              "revocation state at " + path.string() + ": rename landed but the parent-directory fsync failed (" +
                  std::string(detail) +
                  "); disk and memory can no longer be proven synchronized — path poisoned until a locked reread "
                  "and a successful parent-directory fsync recover it");
}

E E::poisoned(const stdfs::path& path) {
  return make(S::Poisoned, "revocation store path " + path.string() +
                               " is poisoned after a durability-uncertain write; recovery requires a locked reread "
                               "republished through the shared store plus a successful parent-directory fsync "
                               "(restarting the process is one route, not the requirement)");
}

E E::live_view_lower(const stdfs::path& path) {
  return make(S::LiveViewLower, "refusing to replace the installed revocation store with " + path.string() +
                                    ": its live view is lower on at least one (org, member) floor — an installed "
                                    "floor never lowers; apply a bundle instead");
}

E E::sidecar_identity_changed(const stdfs::path& path) {
  return make(S::SidecarIdentityChanged,
              "revocation store path " + path.string() +
                  " is bound to a different .lock sidecar identity than the one just opened — the sidecar was "
                  "recreated or replaced while a same-path core is still live; refusing to fork the path into two "
                  "independent security views");
}

RevocationStoreCore::RevocationStoreCore(stdfs::path backing_path, SidecarIdentity identity, FloorsMap floors)
    : backing_path_(std::move(backing_path)),
      identity_(identity),
      floors_(std::make_shared<const FloorsMap>(std::move(floors))) {}

// The returned map stays valid and unchanged after later raises, because publishing swaps the
// pointer and leaves the old map to its holders.
std::shared_ptr<const FloorsMap> RevocationStoreCore::floors() const {
  std::shared_lock lock(floors_mu_);
  return floors_;
}

RevocationStoreCore::Snapshot RevocationStoreCore::read() const {
  std::shared_lock lock(floors_mu_);
  // Publishing changes the map and the version under the exclusive lock, so under the shared lock
  // the two always belong together.
  if (poisoned_flag()) return Snapshot{true, 0, nullptr};
  return Snapshot{false, floors_version_.load(std::memory_order_acquire), floors_};
}

// The caller must hold floors_mu_ exclusively; this function takes no lock itself.
void RevocationStoreCore::publish_locked(std::shared_ptr<const FloorsMap> next) {
  floors_ = std::move(next);
  // At the last version number the store is poisoned instead of wrapping to 0, since a reused
  // number would let run_if_floors_at accept an old version. Nothing in this class resets that
  // flag, so the core stays poisoned for its lifetime.
  if (floors_version_.load(std::memory_order_relaxed) == std::numeric_limits<uint64_t>::max()) {
    poisoned_.store(1, std::memory_order_release);
  } else {
    floors_version_.fetch_add(1, std::memory_order_acq_rel);
  }
}

std::vector<FloorRaise> RevocationStoreCore::merge_and_publish(const FloorsMap& disk) {
  // Take the merge mutex before the floors lock, as raise_floors does; the reverse order could
  // deadlock the two.
  std::lock_guard merge(merge_mu_);
  std::unique_lock lock(floors_mu_);
  FloorsMap merged = disk;
  merge_max(merged, *floors_);
  auto raises = raises_between(*floors_, merged);
  // Publishes even if no floor rose, so a reopen always moves the version and checks made against
  // an earlier one fail.
  publish_locked(std::make_shared<const FloorsMap>(std::move(merged)));
  return raises;
}

bool RevocationStoreCore::run_if_floors_at(uint64_t version, uint8_t poison, const std::function<void()>& action) {
  // clear_mu_ holds off clear_poison_mark and the shared floors lock holds off publishing, both
  // until `action` returns. Since floors() and read() lock floors_mu_ again, calling them from
  // `action` would lock a shared_mutex twice on one thread, which is not allowed.
  std::lock_guard clear(clear_mu_);
  std::shared_lock floors(floors_mu_);
  if (poisoned_flag() || floors_version_.load(std::memory_order_acquire) != version ||
      uint8_t(registry_poisoned() ? 1 : 0) != poison) {
    return false;
  }
  action();
  return true;
}

void RevocationStoreCore::clear_poison_mark() {
  // Waits for a running run_if_floors_at, whose action relies on the poison state it was given.
  std::lock_guard lock(clear_mu_);
  clear_poison(identity_, backing_path_);
}

Result<std::vector<FloorRaise>, E> RevocationStoreCore::raise_floors(std::span<const FloorRaise> requested,
                                                                    std::chrono::milliseconds lock_wait) {
  // Checked before any waiting, so a poisoned path fails at once and the file is not touched.
  if (poisoned_flag() || registry_poisoned()) return fail(E::poisoned(backing_path_));
  std::vector<FloorRaise> raises;
  {
    auto sidecar = lock_sidecar(backing_path_, lock_wait);
    if (!sidecar) return fail(std::move(sidecar.error()));
    // After the sidecar was replaced, this lock no longer excludes holders of the old inode, so
    // writing under it could lose their floors.
    if (sidecar->identity != identity_) return fail(E::sidecar_identity_changed(backing_path_));
    // `lock_wait` bounds only the sidecar wait above. If another thread holds this mutex through
    // hold_writes, the raise waits here without limit, still holding the sidecar.
    std::lock_guard merge(merge_mu_);
    auto disk = read_disk(backing_path_);
    if (!disk) return fail(std::move(disk.error()));
    // Stays current until the publish below, because every publisher holds merge_mu_.
    const std::shared_ptr<const FloorsMap> current = floors();
    FloorsMap merged = *disk;
    merge_max(merged, *current);
    for (const FloorRaise& r : requested) {
      // Zero means no floor, and the map holds only non-zero ones.
      if (r.floor == 0) continue;
      auto [it, inserted] = merged.emplace(floor_key(r.org, r.member), r.floor);
      if (!inserted) it->second = std::max(it->second, r.floor);
    }
    // Skips the write when the disk already covers everything. With disk 5, memory 3 and a request
    // for 4, the merged floor is 5: nothing is written, yet memory still rises to 5 and that raise
    // is reported.
    if (merged != *disk) {
      std::string text = render_state_file(merged);
      auto outcome = identity::write_file_atomically(
          backing_path_, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      // The old file is still in place, and returning before the publish leaves memory at its old
      // floors as well.
      if (outcome.kind == identity::WriteOutcomeKind::NotPublished) return fail(E::io(backing_path_, outcome.message));
      if (outcome.kind == identity::WriteOutcomeKind::PublishedUnproven) {
        // The new file is visible but may not survive a crash. Memory keeps the old floors, and
        // the mark makes later raises fail until a reopen rereads the file.
        poison(identity_, backing_path_);
        return fail(E::parent_sync_failed(backing_path_, outcome.message));
      }
    }
    // Compared with memory, not disk, so floors another process wrote are reported too. This must
    // come before `merged` is moved away.
    raises = raises_between(*current, merged);
    // Unlike a reopen merge, a raise that changes nothing leaves the version alone.
    if (!raises.empty()) {
      std::unique_lock lock(floors_mu_);
      publish_locked(std::make_shared<const FloorsMap>(std::move(merged)));
    }
  }
  // Runs after the block has released the sidecar and the merge mutex, so an observer may itself
  // raise floors without blocking on this call.
  notify(raises);
  return raises;
}

StoreWriteLocks::StoreWriteLocks(RevocationStoreCore* installed, RevocationStoreCore& incoming) {
  // Locking the same mutex twice on one thread would deadlock, so one store means one lock and
  // second_ stays empty.
  if (installed == nullptr || installed == &incoming) {
    first_ = incoming.hold_writes();
    return;
  }
  const bool incoming_first = component_form(incoming.backing_path()) < component_form(installed->backing_path());
  first_ = (incoming_first ? incoming : *installed).hold_writes();
  second_ = (incoming_first ? *installed : incoming).hold_writes();
}

void RevocationStoreCore::add_observer(uint64_t id, std::shared_ptr<FloorObserver> callback) {
  std::unique_lock lock(observers_mu_);
  observers_.emplace_back(id, std::move(callback));
}

void RevocationStoreCore::remove_observers(uint64_t id) {
  // Locals are destroyed in reverse order, so declaring this first frees the callbacks after the
  // unlock. Whatever a callback owns may then use the observer list from its destructor.
  std::vector<std::shared_ptr<FloorObserver>> dropped;  // released after the lock
  std::unique_lock lock(observers_mu_);
  for (auto it = observers_.begin(); it != observers_.end();) {
    if (it->first == id) {
      dropped.push_back(std::move(it->second));
      it = observers_.erase(it);
    } else {
      ++it;
    }
  }
}

void RevocationStoreCore::call_observers(std::span<const FloorRaise> raises) const {
  // Calling from a copy lets an observer add or remove observers without deadlocking. The shared
  // pointers keep each callback alive, so one removed by another thread during the loop may still
  // be called once.
  std::vector<std::shared_ptr<FloorObserver>> snapshot;
  {
    std::shared_lock lock(observers_mu_);
    snapshot.reserve(observers_.size());
    for (const auto& [id, cb] : observers_) snapshot.push_back(cb);
  }
  for (const auto& cb : snapshot) (*cb)(raises);
}

void RevocationStoreCore::notify(std::span<const FloorRaise> raises) const {
  // An empty list tells observers that any floor may have changed, so a raise that changed nothing
  // must not be passed on.
  if (!raises.empty()) call_observers(raises);
}

void RevocationStoreCore::notify_reset() const { call_observers({}); }

Result<std::shared_ptr<RevocationStoreCore>, E> RevocationStore::open(const stdfs::path& path) {
  const stdfs::path name = path.filename();
  // A path ending in a slash has an empty file name and is refused here.
  if (name.empty() || name == "." || name == "..") return fail(E::io(path, "backing path has no final component"));
  stdfs::path parent = path.parent_path();
  // A bare file name has no parent part, and realpath fails on an empty string.
  if (parent.empty()) parent = ".";
  // Only the parent is resolved. Resolving the full path would follow a symlink at the last
  // component and hide it from the probe below.
  char* real = ::realpath(parent.c_str(), nullptr);
  if (!real) return fail(E::io(path, "cannot canonicalize parent directory: " + std::string(std::strerror(errno))));
  const stdfs::path backing = stdfs::path(real) / name;
  std::free(real);

  // A missing file passes this probe; read_disk reports it later with its own error kind.
  if (auto probe = identity::open_authority_file(backing); !probe && probe.error().kind != fs::FsErrorKind::NotFound) {
    return fail(E::io(backing, "refusing non-regular backing path (symlink/FIFO/other): " + probe.error().message));
  }

  std::shared_ptr<RevocationStoreCore> core;
  std::vector<FloorRaise> raises;
  bool was_poisoned = false;
  {
    auto sidecar = lock_sidecar(backing, std::nullopt);
    if (!sidecar) return fail(std::move(sidecar.error()));
    const SidecarIdentity id = sidecar->identity;
    // raise_floors sets the mark while holding the sidecar lock, so with that lock held here no
    // raise can add one between this check and the reread.
    was_poisoned = is_poisoned(id, backing);
    auto disk = read_disk(backing);
    if (!disk) return fail(std::move(disk.error()));

    LiveStores& live = live_stores();
    std::unique_lock registry(live.mu);
    // Dead cores go first, then the paths whose identity went with them. A path can therefore bind
    // to a new sidecar once its old core is gone, but is refused while that core lives.
    std::erase_if(live.by_identity, [](const auto& kv) { return kv.second.expired(); });
    std::erase_if(live.by_path, [&](const auto& kv) { return !live.by_identity.contains(kv.second); });
    const std::string path_key = component_form(backing).native();
    if (auto it = live.by_path.find(path_key); it != live.by_path.end()) {
      if (it->second != id) return fail(E::sidecar_identity_changed(backing));
    } else {
      live.by_path.emplace(path_key, id);
    }
    if (auto it = live.by_identity.find(id); it != live.by_identity.end()) {
      // Can still give null if the last owner let go after the sweep above; a new core is then
      // made.
      core = it->second.lock();
    }
    if (core) {
      // The merge may wait for a hold_writes holder, and keeping the registry locked meanwhile
      // would stall opens of every other path.
      registry.unlock();
      raises = core->merge_and_publish(*disk);
    } else {
      core = std::make_shared<RevocationStoreCore>(backing, id, std::move(*disk));
      // Registered before the registry is unlocked, so a later open finds this core. It replaces
      // an entry whose core has died, which a plain insert would keep.
      live.by_identity.insert_or_assign(id, core);
    }
    if (registry.owns_lock()) registry.unlock();
    // Cleared only once the reread floors are in the core and while the sidecar is still locked;
    // otherwise a raise could go ahead on the old view.
    if (was_poisoned) core->clear_poison_mark();
  }
  core->notify(raises);
  // The raises alone do not show that the poison mark was cleared, so observers also get the empty
  // list and treat every floor as possibly changed.
  if (was_poisoned) core->notify_reset();
  return core;
}

asio::awaitable<Result<std::shared_ptr<RevocationStoreCore>, E>> RevocationStore::open_async(Runtime& runtime,
                                                                                           stdfs::path path) {
  // The job owns its path, so it does not depend on this coroutine's parameter while it runs on
  // another thread.
  auto job = [p = std::move(path)] { return open(p); };
  co_return co_await spawn_blocking(runtime, std::move(job));
}

}  // namespace orv::org
