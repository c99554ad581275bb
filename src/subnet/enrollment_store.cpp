/*
 * Opens a directory as a single-owner store and moves one size-limited snapshot file in and out of
 * it. AuthorityStore::open creates or checks the directory, takes the lock and hands it to an
 * EnrollmentStorage, then publishes an empty snapshot or republishes the existing one before
 * decoding it. Ownership has two layers, an entry in the process-wide g_held set and a flock on
 * the lock file, both kept until the EnrollmentLock lets go. An unproven publish sets poisoned_,
 * which read and replace test first.
 */
#include "subnet/enrollment_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "identity/authority_dir.h"

namespace orv::subnet {
namespace {

namespace stdfs = std::filesystem;
using K = EnrollmentStorageErrorKind;

EnrollmentStorageError err(K kind) { return EnrollmentStorageError(kind); }

EnrollmentStorageError io_error(std::string op, const stdfs::path& path, int e) {
  return EnrollmentStorageError::from_io(
      fs::FsError(fs::FsErrorKind::Io, std::move(op) + " " + path.string() + ": " + std::strerror(e)));
}

// Stores this process holds, by the lock file's identity. flock already
// refuses a second open file of this process, but where it is emulated with
// per-process locks (NFS) this set is what keeps a second owner out.
std::mutex g_held_mu;
std::set<std::pair<uint64_t, uint64_t>> g_held;

}  // namespace

Result<EnrollmentLock, EnrollmentStorageError> EnrollmentLock::acquire(const stdfs::path& dir) {
  auto file = identity::open_validated_inode(dir / kEnrollmentLockName);
  if (!file) return fail(std::move(file.error()));
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return fail(io_error("stat", file->path(), errno));
  // Device and inode identify the file itself, so two spellings of the same directory yield the
  // same id.
  const std::pair<uint64_t, uint64_t> id{st.st_dev, st.st_ino};
  {
    std::lock_guard g(g_held_mu);
    // Once the entry is in, each failure below has to call unregister, or this process would
    // refuse the store until it exits. A refused duplicate must not call it, as that would erase
    // the real owner's entry.
    if (!g_held.insert(id).second) return fail(err(K::AlreadyOwned));
  }
  auto unregister = [&] {
    std::lock_guard g(g_held_mu);
    g_held.erase(id);
  };
  // Another owner is refused at once, never waited for.
  int rc;
  do {
    rc = ::flock(file->fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first: unregister takes a mutex and edits the set, either of which may overwrite
    // errno.
    const int e = errno;
    unregister();
    if (e == EWOULDBLOCK) return fail(err(K::AlreadyOwned));
    return fail(io_error("lock", file->path(), e));
  }
  EnrollmentLock lock;
  lock.file_ = std::move(*file);
  lock.dev_ = id.first;
  lock.ino_ = id.second;
  return lock;
}

EnrollmentLock::EnrollmentLock(EnrollmentLock&& o) noexcept
    : file_(std::move(o.file_)), dev_(std::exchange(o.dev_, 0)), ino_(std::exchange(o.ino_, 0)) {}

EnrollmentLock& EnrollmentLock::operator=(EnrollmentLock&& o) noexcept {
  if (this != &o) {
    // Must run before the ids are overwritten, since release() uses them to find the g_held entry
    // of the lock being replaced.
    release();
    file_ = std::move(o.file_);
    dev_ = std::exchange(o.dev_, 0);
    ino_ = std::exchange(o.ino_, 0);
  }
  return *this;
}

EnrollmentLock::~EnrollmentLock() { release(); }

void EnrollmentLock::release() noexcept {
  // An empty or moved-from lock stops here, so moves rely on a moved-from fs::File reporting
  // closed. The set entry goes after the file is closed; erased first, another thread could pass
  // the set while the old flock is still held.
  if (!file_.is_open()) return;
  (void)file_.close();
  std::lock_guard g(g_held_mu);
  g_held.erase({dev_, ino_});
}

Result<std::vector<uint8_t>, EnrollmentStorageError> EnrollmentStorage::read() const {
  if (poisoned_) return fail(err(K::DurabilityUncertain));
  auto file = identity::open_validated_inode(dir_ / kEnrollmentSnapshotName);
  if (!file) return fail(std::move(file.error()));
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) return fail(io_error("stat", file->path(), errno));
  if (static_cast<uint64_t>(st.st_size) > kSnapshotLimit) return fail(err(K::SnapshotTooLarge));
  // The fstat check spares reading an oversized file, but the file can grow afterwards. Asking for
  // one byte past the limit lets 67,108,865 bytes show up and be refused below instead of passing
  // as a cut-off snapshot.
  auto bytes = identity::read_bounded(*file, kSnapshotLimit + 1);
  if (!bytes) return fail(EnrollmentStorageError::from_io(std::move(bytes.error())));
  if (bytes->size() > kSnapshotLimit) return fail(err(K::SnapshotTooLarge));
  return std::move(*bytes);
}

Result<void, EnrollmentStorageError> EnrollmentStorage::replace(std::span<const uint8_t> bytes) {
  if (poisoned_) return fail(err(K::DurabilityUncertain));
  if (bytes.size() > kSnapshotLimit) return fail(err(K::SnapshotTooLarge));
  if (!identity::AuthorityDir::secure(dir_)) return fail(err(K::SecurityValidation));
  const stdfs::path target = dir_ / kEnrollmentSnapshotName;
  struct stat lst;
  // lstat rather than stat, so a symlink here, even a dangling one, counts as existing and has to
  // pass validation. ENOENT is the normal case when a new store writes its first snapshot.
  if (::lstat(target.c_str(), &lst) != 0) {
    if (errno != ENOENT) return fail(io_error("stat", target, errno));
  } else {
    // An existing snapshot must itself pass the checks before it goes.
    auto existing = identity::open_validated_inode(target);
    if (!existing) return fail(std::move(existing.error()));
  }
  auto outcome = identity::write_file_atomically(target, bytes);
  switch (outcome.kind) {
    case identity::WriteOutcomeKind::Published: return {};
    case identity::WriteOutcomeKind::NotPublished:
      return fail(EnrollmentStorageError::from_io(
          fs::FsError(fs::FsErrorKind::Io, "snapshot replacement failed before publication")));
    case identity::WriteOutcomeKind::PublishedUnproven:
      // The new bytes may already be visible under the target name, so neither old nor new content
      // can be promised after a crash. NotPublished, by contrast, leaves the store usable.
      poisoned_ = true;
      return fail(err(K::DurabilityUncertain));
  }
  bug("unknown write outcome");
}

Result<std::vector<uint8_t>, EnrollmentStorageError> EnrollmentStorage::republish() {
  auto first = read();
  if (!first) return fail(std::move(first.error()));
  // A snapshot left by an unproven publish can be readable without being durable. Requiring a
  // proven publish here means the open doesn't hand out facts that a crash could take back.
  if (auto ok = replace(*first); !ok) return fail(std::move(ok.error()));
  return read();
}

Result<stdfs::path, fs::FsError> absolutize(const stdfs::path& path) {
  stdfs::path base;
  if (path.is_absolute()) {
    base = path;
  } else {
    std::error_code ec;
    stdfs::path cwd = stdfs::current_path(ec);
    if (ec) return fail(fs::FsError(fs::FsErrorKind::Io, "current directory: " + ec.message()));
    base = cwd / path;
  }
  stdfs::path out;
  for (const auto& part : base) {
    // A trailing separator yields an empty last part, so with current directory /srv, "a/./b/"
    // becomes /srv/a/b. Dropping it matters to the callers' lstat, which would follow a symlink
    // named with a trailing slash.
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

Result<OpenedStore, SubnetFloorStoreError> AuthorityStore::open(const stdfs::path& dir) {
  auto storage_error = [](EnrollmentStorageError e) { return fail(SubnetFloorStoreError::from_storage(std::move(e))); };
  auto fs_error = [&](fs::FsError e) { return storage_error(EnrollmentStorageError::from_io(std::move(e))); };
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // Provisioning a new store.
    const std::vector<uint8_t> empty = encode_floor_store({});
    auto abs = absolutize(dir);
    if (!abs) return fs_error(std::move(abs.error()));
    struct stat lst;
    // stat can fail for reasons other than absence, and lstat on the cleaned path sorts them out.
    // A dangling symlink is reported as DirectoryExists, and so is an empty `dir`, which
    // absolutize turns into the current directory.
    if (::lstat(abs->c_str(), &lst) == 0) return storage_error(err(K::DirectoryExists));
    if (errno != ENOENT) return storage_error(io_error("stat", *abs, errno));
    if (!abs->has_filename() || abs->filename() == ".." || !abs->has_parent_path()) {
      return storage_error(err(K::SecurityValidation));
    }
    struct stat pst;
    // Only the last component is provisioned: the parent must already exist and be a directory
    // itself, not a symlink to one.
    if (::lstat(abs->parent_path().c_str(), &pst) != 0) return storage_error(io_error("stat", abs->parent_path(), errno));
    if (!S_ISDIR(pst.st_mode)) return storage_error(err(K::SecurityValidation));
    if (!identity::AuthorityDir::secure(*abs)) return storage_error(err(K::SecurityValidation));
    // acquire opens an existing lock file and doesn't create one, so the file has to be made,
    // synced and closed before the lock is taken.
    auto lock_file = fs::create_secret(*abs / kEnrollmentLockName);
    if (!lock_file) return fs_error(std::move(lock_file.error()));
    if (auto ok = lock_file->sync(); !ok) return fs_error(std::move(ok.error()));
    if (auto ok = lock_file->close(); !ok) return fs_error(std::move(ok.error()));
    auto lock = EnrollmentLock::acquire(*abs);
    if (!lock) return storage_error(std::move(lock.error()));
    EnrollmentStorage storage(*abs, std::move(*lock));
    if (auto ok = storage.replace(empty); !ok) return storage_error(std::move(ok.error()));
    return OpenedStore{std::move(storage), {}};
  }
  auto abs = absolutize(dir);
  if (!abs) return fs_error(std::move(abs.error()));
  struct stat lst;
  // The stat above followed symlinks; this lstat doesn't, so a symlink to a directory fails the
  // S_ISDIR check.
  if (::lstat(abs->c_str(), &lst) != 0) return storage_error(io_error("stat", *abs, errno));
  if (!S_ISDIR(lst.st_mode)) return storage_error(err(K::SecurityValidation));
  if (!identity::AuthorityDir::secure(*abs)) return storage_error(err(K::SecurityValidation));
  auto lock = EnrollmentLock::acquire(*abs);
  if (!lock) return storage_error(std::move(lock.error()));
  // The storage now owns the lock, so each early return below also releases it.
  EnrollmentStorage storage(*abs, std::move(*lock));
  auto bytes = storage.republish();
  if (!bytes) return storage_error(std::move(bytes.error()));
  auto facts = decode_floor_store(*bytes);
  if (!facts) return fail(std::move(facts.error()));
  return OpenedStore{std::move(storage), std::move(*facts)};
}

}  // namespace orv::subnet
