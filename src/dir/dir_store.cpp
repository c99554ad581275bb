#include "dir/dir_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/error.hpp>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "blob/mesh_blob_adapter.h"
#include "blob/payload.h"
#include "common/atomic_max.h"
#include "common/async.h"
#include "common/async_semaphore.h"
#include "common/codec.h"
#include "common/file_io.h"
#include "common/hash.h"
#include "dir/manifest.h"
#include "dir/path_safety.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::dir {

namespace fs = std::filesystem;

namespace {

WalkKind classify(mode_t mode) {
  if (S_ISLNK(mode)) return WalkKind::Symlink;
  if (S_ISDIR(mode)) return WalkKind::Dir;
  return WalkKind::File;
}

// The names below `root` joined with '/', bytes as they are; the caller
// refuses a result that is not UTF-8.
std::string rel_of(const fs::path& root, const fs::path& full) {
  std::string rel;
  for (const auto& part : full.lexically_relative(root)) {
    auto s = part.string();
    if (s.empty() || s == "." || s == ".." || s == "/") continue;
    if (!rel.empty()) rel.push_back('/');
    rel += s;
  }
  return rel;
}

DirTransferError task_failed(std::string_view what) { return io_error(fio::IoError::custom(std::string(what))); }

struct Permits {
  SemaphorePermit count;
  SemaphorePermit bytes;
};

struct StoreState {
  std::shared_ptr<blob::MeshBlobAdapter> adapter;
  std::vector<DirWalkEntry> records;
  Semaphore count{kDirEntriesInFlight};
  Semaphore bytes{kDirByteBudget};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<DirTransferError> first_error;
  std::vector<DirManifestEntry> results;
  std::atomic<uint64_t> special_skipped{0};
  std::atomic<uint64_t> files_in_flight{0}, peak_files{0};
  std::atomic<uint64_t> large_in_flight{0}, peak_large{0};
};


// Holds one in-flight mark while file permits are held.
struct InFlight {
  std::atomic<uint64_t>& counter;
  InFlight(std::atomic<uint64_t>& c, std::atomic<uint64_t>& peak) : counter(c) { raise_to(peak, ++counter); }
  ~InFlight() { --counter; }
};

// `whole` is the content's BLAKE3 when the caller has it already (large
// files are hashed on the blocking pool beside their read).
asio::awaitable<Result<blob::BlobRef, DirTransferError>> store_bytes(blob::MeshBlobAdapter& adapter,
                                                                     std::span<const uint8_t> data,
                                                                     std::optional<blob::Hash> whole = std::nullopt) {
  auto plan = blob::check_payload_cap(data);
  if (!plan) co_return orv::fail(blob_error(plan.error()));
  auto uri = "mesh://" + blob::hash_hex(whole ? *whole : hash::blake3(data));
  auto ref = blob::plan_ref(*plan, std::move(uri));
  if (!ref) co_return orv::fail(blob_error(ref.error()));
  auto stored = co_await adapter.store(*ref, data);
  if (!stored) co_return orv::fail(blob_error(stored.error()));
  co_return std::move(*ref);
}

asio::awaitable<Result<std::optional<DirManifestEntry>, DirTransferError>> entry_task(StoreState& st,
                                                                                     const DirWalkEntry& e) {
  using Out = std::optional<DirManifestEntry>;
  if (st.failed.load()) co_return Out{};
  if (e.kind == WalkKind::Symlink) {
    std::error_code ec;
    auto target = fs::read_symlink(e.path, ec);
    if (ec) co_return orv::fail(io_errno(ec.value()));
    // Written as U+FFFD the target would name another file than the one
    // stored; the store is refused instead.
    if (!codec::valid_utf8(target.native()))
      co_return orv::fail(not_utf8("link target is not valid UTF-8: " + quote_path_text(e.rel) + " ->", target.native()));
    co_return Out{DirManifestEntry{e.rel, SymlinkEntry{target.native()}}};
  }
  if (e.kind == WalkKind::Dir) co_return Out{DirManifestEntry{e.rel, DirEntry{0}}};
  if (!S_ISREG(e.mode)) {
    st.special_skipped.fetch_add(1);
    co_return Out{};
  }
  auto count = co_await st.count.acquire(1);
  if (!count) co_return orv::fail(blob_error(blob::backend("dir store: semaphore closed")));
  uint64_t want = std::min<uint64_t>(std::max<uint64_t>(std::min(e.size, kDirByteBudget), 1), kDirLargeFilePermits);
  auto bytes = co_await st.bytes.acquire(static_cast<size_t>(want));
  if (!bytes) co_return orv::fail(blob_error(blob::backend("dir store: byte semaphore closed")));
  InFlight files(st.files_in_flight, st.peak_files);
  std::optional<InFlight> large;
  if (want == kDirLargeFilePermits) large.emplace(st.large_in_flight, st.peak_large);

  Result<std::optional<std::vector<uint8_t>>, fio::IoError> read = std::nullopt;
  std::optional<blob::Hash> whole;
  if (e.size <= kDirInlineReadMax) {
    read = read_regular_file(e.path);
  } else {
    auto job = [p = e.path] {
      auto r = read_regular_file(p);
      std::optional<blob::Hash> h;
      if (r && *r) h = hash::blake3(**r);
      return std::make_pair(std::move(r), h);
    };
    try {
      auto got = co_await spawn_blocking(std::move(job));
      read = std::move(got.first);
      whole = got.second;
    } catch (const std::system_error& ex) {
      if (ex.code() == asio::error::operation_aborted) throw;  // cancellation of the store goes on up
      co_return orv::fail(task_failed(ex.what()));
    } catch (const std::exception& ex) {
      co_return orv::fail(task_failed(ex.what()));
    }
  }
  if (!read) co_return orv::fail(io_error(std::move(read.error())));
  if (!*read) {
    st.special_skipped.fetch_add(1);
    co_return Out{};
  }
  auto ref = co_await store_bytes(*st.adapter, **read, whole);
  if (!ref) co_return orv::fail(std::move(ref.error()));
  co_return Out{DirManifestEntry{e.rel, FileEntry{0, ref->encode()}}};
}

}  // namespace

Result<std::optional<std::vector<uint8_t>>, fio::IoError> read_regular_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A socket cannot be opened at all; it is no file to store.
    if (errno == ENXIO) return std::nullopt;
    return orv::fail(fio::IoError::os(errno));
  }
  fio::File f(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return orv::fail(fio::IoError::os(errno));
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto data = f.read_to_end();
  if (!data) return orv::fail(data.error());
  return std::optional<std::vector<uint8_t>>(std::move(*data));
}

namespace {

// The names in `dir` in the order the system lists them.
Result<std::vector<std::string>, DirTransferError> list_names(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return orv::fail(io_errno(errno));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return orv::fail(io_errno(err));
      return names;
    }
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

}  // namespace

Result<void, DirTransferError> walk_dir_blocking(const fs::path& root, const fs::path& dir,
                                                 std::vector<DirWalkEntry>& out) {
  // Depth-first, a directory's record before those beneath it, on an
  // explicit stack: the depth of a tree is not ours to bound, and one
  // directory is open at a time.
  struct Frame {
    fs::path dir;
    std::vector<std::string> names;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto top = list_names(dir);
  if (!top) return orv::fail(std::move(top.error()));
  stack.push_back(Frame{dir, std::move(*top), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      stack.pop_back();
      continue;
    }
    DirWalkEntry e;
    e.path = f.dir / f.names[f.next++];
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) != 0) return orv::fail(io_errno(errno));
    e.rel = rel_of(root, e.path);
    // A manifest path is text. Replacing ill-formed bytes by U+FFFD would
    // give names such as "\xff" and "\xfe" one path, and the fetch would
    // write one file where two were stored, reporting success.
    if (!codec::valid_utf8(e.rel)) return orv::fail(not_utf8("path is not valid UTF-8:", e.rel));
    e.kind = classify(st.st_mode);
    e.size = static_cast<uint64_t>(st.st_size);
    e.mode = st.st_mode;
    const bool descend = e.kind == WalkKind::Dir;
    fs::path below = e.path;
    out.push_back(std::move(e));
    if (descend) {
      auto names = list_names(below);
      if (!names) return orv::fail(std::move(names.error()));
      stack.push_back(Frame{std::move(below), std::move(*names), 0});
    }
  }
  return {};
}

asio::awaitable<Result<blob::BlobRef, DirTransferError>> store_dir(std::shared_ptr<blob::MeshBlobAdapter> adapter,
                                                                   fs::path root, DirStoreStats* stats) {
  auto st = std::make_shared<StoreState>();
  st->adapter = std::move(adapter);
  {
    auto job = [r = root] {
      std::vector<DirWalkEntry> out;
      auto walked = walk_dir_blocking(r, r, out);
      return std::make_pair(std::move(walked), std::move(out));
    };
    try {
      auto [walked, records] = co_await spawn_blocking(std::move(job));
      if (!walked) co_return orv::fail(std::move(walked.error()));
      st->records = std::move(records);
    } catch (const std::system_error& ex) {
      if (ex.code() == asio::error::operation_aborted) throw;
      co_return orv::fail(task_failed(ex.what()));
    } catch (const std::exception& ex) {
      co_return orv::fail(task_failed(ex.what()));
    }
  }
  std::stable_sort(st->records.begin(), st->records.end(),
                   [](const DirWalkEntry& a, const DirWalkEntry& b) { return a.rel < b.rel; });

  // Up to 16 entries in progress, started in path order and polled on this
  // task; after the first failure the rest finish at once as skipped.
  std::function<asio::awaitable<bool>(size_t)> run = [&](size_t i) -> asio::awaitable<bool> {
    auto r = co_await entry_task(*st, st->records[i]);
    std::lock_guard lock(st->mu);
    if (r) {
      if (*r) st->results.push_back(std::move(**r));
    } else {
      st->failed.store(true);
      if (!st->first_error) st->first_error = std::move(r.error());
    }
    co_return true;
  };
  co_await for_each_bounded(st->records.size(), kDirEntriesInFlight, std::move(run));
  if (stats) {
    stats->special_files_skipped = st->special_skipped.load();
    stats->peak_files_in_flight = st->peak_files.load();
    stats->peak_large_files_in_flight = st->peak_large.load();
  }
  if (st->first_error) co_return orv::fail(std::move(*st->first_error));

  DirManifest m;
  m.entries = std::move(st->results);
  sort_entries(m.entries);
  auto encoded = m.encode();
  co_return co_await store_bytes(*st->adapter, encoded);
}

}  // namespace orv::dir
