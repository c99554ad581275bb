/*
 * Turns Linux file calls into results that carry the error number, with a test seam in front of
 * them. Simple calls run through sys(), which asks injected() once and then repeats the call on
 * EINTR; the read and write loops ask it on every round, so a continued short write counts as a
 * further call. The durable helpers are built from the plain ones plus sync_dir(), and their order
 * of steps decides what survives a crash. Armed faults and the watcher are process-wide state
 * behind one mutex, with an atomic flag that lets unarmed calls skip the lock.
 */
#include "common/file_io.h"

#include <dirent.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/file_io_faults.h"

namespace orv::fio {
namespace {

// The seam. `g_armed` is the only thing an unarmed call reads.
struct Faults {
  std::mutex mu;
  struct Armed {
    testing::Fault fault;
    // Counts matching calls for this fault alone. It is raised before the comparison with nth, so
    // nth = 1 hits the first match after arming.
    uint64_t seen = 0;
  };
  std::vector<Armed> faults;
  std::function<int(Op, const std::filesystem::path&)> watcher;
};
// Changed while the mutex is held, so the flag and the lists it stands for move together.
std::atomic<bool> g_armed{false};

Faults& faults() {
  static Faults* f = new Faults();  // never destroyed: calls may come from threads at exit
  return *f;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// 0, or the error number the call must fail with.
int injected(Op op, const std::filesystem::path& path) {
  if (!g_armed.load(std::memory_order_acquire)) return 0;
  Faults& f = faults();
  // A copy, called after the lock is released: the watcher may then call arm() or disarm_all()
  // without deadlocking on the mutex.
  std::function<int(Op, const std::filesystem::path&)> watcher;
  int err = 0;
  {
    std::lock_guard<std::mutex> lock(f.mu);
    // No early exit: each matching fault must count the call, even when another already fails it.
    // If several fire at once, the one armed last gives the error.
    for (auto& a : f.faults) {
      if (a.fault.op != op || !ends_with(path.native(), a.fault.path_suffix)) continue;
      ++a.seen;
      if (a.seen == a.fault.nth || (a.fault.sticky && a.seen > a.fault.nth)) err = a.fault.error;
    }
    watcher = f.watcher;
  }
  if (watcher) {
    int watched = watcher(op, path);
    // An armed fault takes precedence; the watcher still sees the call, but its own error is
    // dropped.
    if (err == 0) err = watched;
  }
  return err;
}

// Runs a system call that returns -1 on failure, after the seam; EINTR is
// retried. The error number, or 0.
template <class F>
int sys(Op op, const std::filesystem::path& path, F&& call) {
  if (int e = injected(op, path)) return e;
  for (;;) {
    if (call() >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

Kind kind_of_mode(mode_t m) {
  if (S_ISREG(m)) return Kind::Regular;
  if (S_ISDIR(m)) return Kind::Directory;
  if (S_ISLNK(m)) return Kind::Symlink;
  return Kind::Other;
}

// A bare name such as "x" has an empty parent, which cannot be opened for a flush, so it becomes
// ".".
std::filesystem::path parent_of(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::string IoError::to_string() const {
  if (code == 0) return text;
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::string_view op_name(Op op) noexcept {
  // Indexed by the value of Op, so the names must stay in the order of the enum, and a new Op
  // needs its entry at the same place.
  static constexpr std::string_view kNames[kOpCount] = {"open",   "write",  "read",   "truncate", "sync",
                                                        "syncdir", "rename", "mkdir", "remove",   "list",
                                                        "dup",    "lock"};
  return kNames[static_cast<size_t>(op)];
}

// The source gives up its descriptor; otherwise both destructors would close the same number.
File::File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  // Without this check a self-move would close the very descriptor it is meant to keep.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { close(); }

void File::close() noexcept {
  if (fd_ >= 0) {
    // Linux frees the descriptor whatever close reports; nothing to retry.
    (void)::close(fd_);
    // Makes a second close, such as the destructor's, do nothing; the number may by then belong to
    // another open file.
    fd_ = -1;
  }
}

namespace {

// The write loops, plain (at the file position) or positioned (`at`, which
// moves on with what was written).
IoResult<void> write_span(int fd, const std::filesystem::path& path, std::span<const uint8_t> data,
                          std::optional<uint64_t> at) {
  size_t off = 0;
  while (off < data.size()) {
    if (int e = injected(Op::Write, path)) return fail(IoError::os(e));
    // Both the buffer and the offset advance by `off`: if 4 of 10 bytes land at offset 100, the
    // next call writes 6 bytes at 104.
    ssize_t n = at ? ::pwrite(fd, data.data() + off, data.size() - off, static_cast<off_t>(*at + off))
                   : ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::os(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

IoResult<void> write_parts(int fd, const std::filesystem::path& path, std::span<const std::span<const uint8_t>> parts,
                           std::optional<uint64_t> at) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (auto p : parts) {
    // Empty parts are dropped, so a list of nothing but empty parts makes no system call. The
    // const_cast only satisfies iovec's type; writing does not modify the data.
    if (!p.empty()) iov.push_back(iovec{const_cast<uint8_t*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    if (int e = injected(Op::Write, path)) return fail(IoError::os(e));
    // One call accepts at most IOV_MAX entries, so a longer list goes out over several rounds.
    int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
    ssize_t n = at ? ::pwritev(fd, iov.data() + first, count, static_cast<off_t>(*at))
                   : ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::os(errno));
    }
    if (at) *at += static_cast<uint64_t>(n);
    // Skip what was written; a part written in half continues where it stopped.
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    // With parts of 2 and 3 bytes and 4 written, the first is skipped and `left` is 2, so the
    // second moves on by 2 and keeps 1 byte. This edits the local iovec, not the caller's spans.
    if (left > 0) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace

IoResult<void> File::write_all(std::span<const uint8_t> data) { return write_span(fd_, path_, data, std::nullopt); }

IoResult<void> File::write_all(std::span<const std::span<const uint8_t>> parts) {
  return write_parts(fd_, path_, parts, std::nullopt);
}

IoResult<void> File::write_all_at(uint64_t at, std::span<const uint8_t> data) {
  return write_span(fd_, path_, data, at);
}

IoResult<void> File::write_all_at(uint64_t at, std::span<const std::span<const uint8_t>> parts) {
  return write_parts(fd_, path_, parts, at);
}

IoResult<size_t> File::read_at(uint64_t at, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (int e = injected(Op::Read, path_)) return fail(IoError::os(e));
    ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(at + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::os(errno));
    }
    // The end of the file is not an error: the caller gets a count smaller than out.size().
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

IoResult<std::vector<uint8_t>> File::read_to_end() {
  auto len = size();
  if (!len) return fail(std::move(len.error()));
  // The size is just a first guess. A file that shrank is cut to what was read, and the loop below
  // always makes at least one more read to find the end.
  std::vector<uint8_t> out(static_cast<size_t>(*len));
  auto got = read_at(0, out);
  if (!got) return fail(std::move(got.error()));
  out.resize(*got);
  // A file that grew meanwhile: read on until the end really comes.
  for (;;) {
    uint8_t buf[65536];
    auto more = read_at(out.size(), buf);
    if (!more) return fail(std::move(more.error()));
    if (*more == 0) break;
    out.insert(out.end(), buf, buf + *more);
  }
  return out;
}

IoResult<uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(IoError::os(errno));
  return static_cast<uint64_t>(st.st_size);
}

IoResult<void> File::set_len(uint64_t len) {
  if (int e = sys(Op::Truncate, path_, [&] { return ::ftruncate(fd_, static_cast<off_t>(len)); })) {
    return fail(IoError::os(e));
  }
  return {};
}

IoResult<void> File::sync() {
  if (int e = sys(Op::Sync, path_, [&] { return ::fsync(fd_); })) return fail(IoError::os(e));
  return {};
}

IoResult<File> File::duplicate() const {
  int fd = -1;
  // The lambda stores the descriptor and also returns it, so sys() can test the same value for
  // failure.
  if (int e = sys(Op::Dup, path_, [&] { return fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0); })) {
    return fail(IoError::os(e));
  }
  // Both descriptors share one file position and any flock, which stays held until the last of
  // them is closed.
  return File(fd, path_);
}

IoResult<void> File::try_lock_exclusive() {
  if (int e = sys(Op::Lock, path_, [&] { return ::flock(fd_, LOCK_EX | LOCK_NB); })) return fail(IoError::os(e));
  return {};
}

IoResult<File> open(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd = -1;
  if (int e = sys(Op::Open, path, [&] { return fd = ::open(path.c_str(), flags | O_CLOEXEC, mode); })) {
    return fail(IoError::os(e));
  }
  return File(fd, path);
}

IoResult<File> open_durable(const std::filesystem::path& path, int flags, mode_t mode) {
  if (!(flags & O_CREAT)) return open(path, flags, mode);
  // Must be asked before the open, after which a new file looks like an old one. Links are not
  // followed here, so a dangling link counts as existing.
  bool existed = kind_of(path, false) != Kind::Missing;
  auto file = open(path, flags, mode);
  if (!file) return file;
  if (!existed) {
    // A failed flush is returned as an error although the file now exists; the descriptor is
    // closed on the way out.
    if (auto synced = sync_dir(parent_of(path)); !synced) return fail(std::move(synced.error()));
  }
  return file;
}

IoResult<bool> create_dir(const std::filesystem::path& dir) {
  if (int e = sys(Op::Mkdir, dir, [&] { return ::mkdir(dir.c_str(), 0755); })) {
    // A link to a directory is accepted too, while any other thing of that name keeps EEXIST.
    if (e == EEXIST && kind_of(dir, true) == Kind::Directory) return false;
    return fail(IoError::os(e));
  }
  if (auto synced = sync_dir(parent_of(dir)); !synced) return fail(std::move(synced.error()));
  return true;
}

IoResult<void> create_dirs(const std::filesystem::path& dir) {
  if (kind_of(dir, true) == Kind::Directory) return {};
  // Parents first, from the outermost missing one down.
  std::vector<std::filesystem::path> missing;
  // For a/b/c with only a present this collects a/b/c, then a/b; the loop below creates them in
  // reverse.
  for (auto p = dir; !p.empty() && kind_of(p, true) == Kind::Missing; p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this the walk would never end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = create_dir(*it);
    if (!made) return fail(std::move(made.error()));
  }
  // Catches a `dir` that exists as something else, for which the loops above had nothing to
  // create.
  if (kind_of(dir, true) != Kind::Directory) return fail(IoError::os(ENOTDIR));
  return {};
}

IoResult<void> sync_dir(const std::filesystem::path& dir) {
  int fd = -1;
  if (int e = sys(Op::Open, dir, [&] { return fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); })) {
    return fail(IoError::os(e));
  }
  // Owns the descriptor from here on, so it is closed whether or not the flush succeeds.
  File d(fd, dir);
  if (int e = sys(Op::SyncDir, dir, [&] { return ::fsync(fd); })) return fail(IoError::os(e));
  return {};
}

IoResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (int e = sys(Op::Rename, to, [&] { return ::rename(from.c_str(), to.c_str()); })) return fail(IoError::os(e));
  return {};
}

IoResult<void> rename_durable(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The qualifier is needed: path arguments would also bring in std::filesystem::rename and make
  // the call ambiguous.
  if (auto r = fio::rename(from, to); !r) return r;
  auto to_dir = parent_of(to);
  // The new name is flushed before the loss of the old one, so a crash between the two flushes
  // does not leave only the removal on disk.
  if (auto r = sync_dir(to_dir); !r) return r;
  auto from_dir = parent_of(from);
  if (from_dir != to_dir) return sync_dir(from_dir);
  return {};
}

IoResult<void> remove_file(const std::filesystem::path& path) {
  if (int e = sys(Op::Remove, path, [&] { return ::unlink(path.c_str()); })) return fail(IoError::os(e));
  return {};
}

IoResult<void> remove_tree(const std::filesystem::path& path) {
  // The seam is asked once for the whole tree, not for each entry. A path that does not exist
  // counts as removed.
  if (int e = injected(Op::Remove, path)) return fail(IoError::os(e));
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // does not follow links inside the tree
  if (ec) return fail(IoError::os(ec.value()));
  return {};
}

Kind kind_of(const std::filesystem::path& path, bool follow_links) noexcept {
  struct stat st {};
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Kind::Missing;
  return kind_of_mode(st.st_mode);
}

IoResult<std::vector<DirEntry>> list_dir(const std::filesystem::path& dir) {
  if (int e = injected(Op::List, dir)) return fail(IoError::os(e));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(IoError::os(errno));
  std::vector<DirEntry> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      // Saved first because closedir may change errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return fail(IoError::os(err));
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looked up relative to the open directory. An entry removed since readdir returned it fails
    // here and is left out.
    if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(DirEntry{std::string(name), kind_of_mode(st.st_mode)});
  }
  return out;
}

namespace testing {

void arm(Fault fault) {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  f.faults.push_back(Faults::Armed{std::move(fault), 0});
  g_armed.store(true, std::memory_order_release);
}

void watch(std::function<int(Op, const std::filesystem::path&)> watcher) {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  f.watcher = std::move(watcher);
  g_armed.store(true, std::memory_order_release);
}

void disarm_all() {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  f.faults.clear();
  f.watcher = nullptr;
  g_armed.store(false, std::memory_order_release);
}

}  // namespace testing

void raise_open_files_limit() noexcept {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) {
    // The kernel refuses a limit above fs.nr_open.
    want = 1 << 20;
    if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "re")) {
      unsigned long long n = 0;
      if (std::fscanf(f, "%llu", &n) == 1 && n > 0) want = static_cast<rlim_t>(n);
      std::fclose(f);
    }
    // The fallback or the kernel's figure may be below the current soft limit, which must not be
    // lowered.
    if (want <= lim.rlim_cur) return;
  }
  lim.rlim_cur = want;
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace orv::fio
