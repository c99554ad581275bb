#include "dir/dir_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "common/atomic_max.h"
#include "common/async.h"
#include "common/async_cancel.h"
#include "common/async_semaphore.h"
#include "common/file_io.h"
#include "dir/manifest.h"
#include "dir/path_safety.h"
#include "dir/staging.h"
#include "mesh/mesh_node.h"
#include "transfer/blob_transfer.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::dir {

namespace fs = std::filesystem;

namespace {

DirTransferError step_failed(std::string_view what) { return io_error(fio::IoError::custom(std::string(what))); }


// One mark on a probe counter for as long as it lives.
struct Mark {
  std::atomic<uint64_t>* counter = nullptr;
  uint64_t amount = 0;
  Mark() = default;
  Mark(std::atomic<uint64_t>* c, std::atomic<uint64_t>* peak, uint64_t n) : counter(c), amount(n) {
    if (!counter) return;
    uint64_t now = counter->fetch_add(n) + n;
    if (peak) raise_to(*peak, now);
  }
  Mark(Mark&& o) noexcept : counter(std::exchange(o.counter, nullptr)), amount(o.amount) {}
  Mark& operator=(Mark&& o) noexcept {
    if (this != &o) {
      if (counter) counter->fetch_sub(amount);
      counter = std::exchange(o.counter, nullptr);
      amount = o.amount;
    }
    return *this;
  }
  ~Mark() {
    if (counter) counter->fetch_sub(amount);
  }
};

// What every entry task of one fetch shares.
struct FetchShared {
  std::shared_ptr<mesh::MeshNode> node;
  uint64_t source = 0;
  Semaphore count{kDirFetchDefaultConcurrency};
  Semaphore bytes{kDirFetchByteBudget};
  CancellationSource stop;
  DirFetchProbe* probe = nullptr;
  std::vector<std::optional<Result<uint64_t, DirTransferError>>> results;
  // One per task, released when it ends: a later entry for the same path
  // waits on its predecessor's, so two writers never interleave in a file.
  std::vector<Semaphore> ended;
};

DirTransferError stopped() { return blob_error(blob::cancelled()); }

// An entry that ended because another one failed first, not of its own.
bool halted(const DirTransferError& e) {
  return e.is(DirErrorKind::Blob) && e.blob && e.blob->is(blob::BlobErrorKind::Cancelled);
}

// A received chunk in memory, counted on the probe until it is dropped.
struct Held {
  transfer::BlobBytes bytes;
  Mark mark;
};

asio::awaitable<Result<transfer::BlobBytes, blob::BlobError>> request(FetchShared& sh, const blob::Hash& hash) {
  co_return co_await transfer::transfer_control(*sh.node, hash, sh.source);
}

// A request that the fetch's stop abandons; the disk steps around it are
// never abandoned, so nothing writes once the task has ended. What arrives
// is the content of the hash, whatever size the reference declares.
asio::awaitable<Result<Held, DirTransferError>> receive(FetchShared& sh, const blob::Hash& hash) {
  auto got = co_await with_cancel(sh.stop.token(), request(sh, hash));
  if (!got) co_return orv::fail(stopped());
  if (!*got) co_return orv::fail(blob_error(std::move(got->error())));
  Held h;
  h.bytes = std::move(**got);
  if (sh.probe) h.mark = Mark(&sh.probe->buffered, &sh.probe->peak_buffered, h.bytes->size());
  co_return std::move(h);
}

// Runs a blocking step (its result a Result<T, DirTransferError>) on the
// pool; a step that throws is an Io failure.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_pool(F fn) {
  try {
    co_return co_await spawn_blocking(std::move(fn));
  } catch (const std::exception& e) {
    co_return orv::fail(step_failed(e.what()));
  }
}

fio::IoResult<fio::File> create_entry_file(const fs::path& path) {
  return fio::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

Result<void, DirTransferError> write_entry_file(const fs::path& path, std::span<const uint8_t> data) {
  auto f = create_entry_file(path);
  if (!f) return orv::fail(io_error(std::move(f.error())));
  if (auto w = f->write_all(data); !w) return orv::fail(io_error(std::move(w.error())));
  return {};
}

asio::awaitable<Result<uint64_t, DirTransferError>> entry_body(std::shared_ptr<FetchShared> sh, blob::BlobRef ref,
                                                               fs::path path, uint64_t permits) {
  auto token = sh->stop.token();
  auto count = co_await with_cancel(token, sh->count.acquire(1));
  if (!count) co_return orv::fail(stopped());
  if (!*count) co_return orv::fail(blob_error(blob::backend("dir fetch: semaphore closed")));
  auto bytes = co_await with_cancel(token, sh->bytes.acquire(static_cast<size_t>(permits)));
  if (!bytes) co_return orv::fail(stopped());
  if (!*bytes) co_return orv::fail(blob_error(blob::backend("dir fetch: byte semaphore closed")));
  Mark in_flight, large;
  if (sh->probe) {
    in_flight = Mark(&sh->probe->entries, &sh->probe->peak_entries, 1);
    if (permits >= kDirFetchMaxEntryPermits) large = Mark(&sh->probe->large, &sh->probe->peak_large, 1);
  }

  if (ref.is_tree()) co_return orv::fail(blob_error(blob::backend(std::string(kTreeNotSupported))));
  if (const blob::ManifestRef* m = ref.as_manifest()) {
    auto job = [p = path]() -> Result<std::shared_ptr<fio::File>, DirTransferError> {
      auto f = create_entry_file(p);
      if (!f) return orv::fail(io_error(std::move(f.error())));
      return std::make_shared<fio::File>(std::move(*f));
    };
    auto opened = co_await on_pool(std::move(job));
    if (!opened) co_return orv::fail(std::move(opened.error()));
    auto file = std::move(*opened);
    uint64_t total = 0;
    for (const blob::ChunkRef& c : m->chunks) {
      auto held = co_await receive(*sh, c.hash);
      if (!held) co_return orv::fail(std::move(held.error()));
      total += held->bytes->size();
      auto write = [file, h = std::move(*held)]() -> Result<void, DirTransferError> {
        if (auto w = file->write_all(*h.bytes); !w) return orv::fail(io_error(std::move(w.error())));
        return {};
      };
      auto written = co_await on_pool(std::move(write));
      if (!written) co_return orv::fail(std::move(written.error()));
    }
    auto close = [f = std::move(file)]() mutable -> Result<void, DirTransferError> {
      f.reset();
      return {};
    };
    (void)co_await on_pool(std::move(close));
    co_return total;
  }
  const blob::SmallRef& s = *ref.as_small();
  auto held = co_await receive(*sh, s.hash);
  if (!held) co_return orv::fail(std::move(held.error()));
  const uint64_t n = held->bytes->size();
  if (n <= kDirFetchInlineWriteMax) {
    auto w = write_entry_file(path, *held->bytes);
    if (!w) co_return orv::fail(std::move(w.error()));
    co_return n;
  }
  auto write = [p = path, h = std::move(*held)] { return write_entry_file(p, *h.bytes); };
  auto written = co_await on_pool(std::move(write));
  if (!written) co_return orv::fail(std::move(written.error()));
  co_return n;
}

// One entry task: its result goes into its slot of the shared table.
asio::awaitable<void> entry_task(std::shared_ptr<FetchShared> sh, size_t slot, std::optional<size_t> after,
                                 blob::BlobRef ref, fs::path path, uint64_t permits) {
  Mark running;
  if (sh->probe) running = Mark(&sh->probe->running, nullptr, 1);
  struct Ended {
    Semaphore s;
    ~Ended() { s.release(1); }
  } ended{sh->ended[slot]};
  if (after) {
    // Before any permit is taken, so the wait holds nothing others need.
    auto waited = co_await with_cancel(sh->stop.token(), sh->ended[*after].acquire(1));
    if (!waited || !*waited) {
      sh->results[slot] = orv::fail(stopped());
      co_return;
    }
  }
  auto r = co_await entry_body(sh, std::move(ref), std::move(path), permits);
  // The first failure, in whatever order entries end, stops the rest: left
  // to run until the failure's turn in manifest order came, the entries
  // still waiting would each send a request and, with the source gone, wait
  // out its time-out, two by two under the byte budget.
  if (!r) sh->stop.cancel();
  sh->results[slot] = std::move(r);
}

struct Tasks {
  std::shared_ptr<FetchShared> shared;
  std::vector<JoinHandle> handles;

  // Stops every entry task and waits until each has ended.
  asio::awaitable<void> stop_all() {
    shared->stop.cancel();
    for (auto& h : handles) {
      if (h.valid()) (void)co_await h.join();
    }
    handles.clear();
  }
};

asio::awaitable<void> discard(const fs::path& staging, Tasks* tasks, DirFetchProbe* probe) {
  if (tasks) co_await tasks->stop_all();
  if (probe) probe->running_at_removal.store(probe->running.load());
  auto job = [s = staging] { remove_staging(s); };
  try {
    co_await spawn_blocking(std::move(job));
  } catch (const std::exception&) {
  }
}

}  // namespace

asio::awaitable<Result<blob::Bytes, blob::BlobError>> fetch_blob_bytes(mesh::MeshNode& node, uint64_t source,
                                                                       const blob::BlobRef& ref) {
  if (ref.is_tree()) co_return orv::fail(blob::backend(std::string(kTreeNotSupported)));
  if (const blob::SmallRef* s = ref.as_small()) {
    auto got = co_await transfer::transfer_control(node, s->hash, source);
    if (!got) co_return orv::fail(std::move(got.error()));
    co_return blob::Bytes(**got);
  }
  const blob::ManifestRef& m = *ref.as_manifest();
  blob::Bytes out;
  for (const auto& c : m.chunks) {
    auto got = co_await transfer::transfer_control(node, c.hash, source);
    if (!got) co_return orv::fail(std::move(got.error()));
    out.insert(out.end(), (*got)->begin(), (*got)->end());
  }
  co_return out;
}

asio::awaitable<Result<DirFetchStats, DirTransferError>> fetch_dir(std::shared_ptr<mesh::MeshNode> node,
                                                                   uint64_t source, blob::BlobRef manifest_ref,
                                                                   fs::path destination, uint64_t max_concurrency,
                                                                   DirFetchProbe* probe) {
  DirFetchStats stats;
  // 1, 2: the manifest, whole and checked, before the disk is touched.
  auto raw = co_await fetch_blob_bytes(*node, source, manifest_ref);
  if (!raw) co_return orv::fail(blob_error(std::move(raw.error())));
  auto decoded = DirManifest::decode_supported(*raw);
  if (!decoded) co_return orv::fail(std::move(decoded.error()));
  raw->clear();
  raw->shrink_to_fit();
  const DirManifest& manifest = *decoded;

  // 3
  auto parts = destination_parts(destination);
  if (!parts) co_return orv::fail(unsafe_path(lossy_utf8(destination.native())));

  // 4
  auto make_staging = [p = parts->parent, n = parts->name] { return create_staging_dir(p, n); };
  auto staging_made = co_await on_pool(std::move(make_staging));
  if (!staging_made) co_return orv::fail(std::move(staging_made.error()));
  const fs::path staging = std::move(*staging_made);

  // 5: every path proven safe, and the directories to create.
  std::set<fs::path> dir_set;
  for (const auto& e : manifest.entries) {
    auto joined = safe_join_manifest_path(staging, e.path);
    if (!joined) {
      co_await discard(staging, nullptr, probe);
      co_return orv::fail(std::move(joined.error()));
    }
    if (std::holds_alternative<DirEntry>(e.kind))
      dir_set.insert(*joined);
    else
      dir_set.insert(joined->parent_path());
  }

  // 6
  auto make_dirs = [s = staging, ds = std::move(dir_set)]() -> Result<uint64_t, DirTransferError> {
    if (auto r = fio::create_dirs(s); !r) return orv::fail(io_error(std::move(r.error())));
    uint64_t created = 0;
    for (const auto& d : ds) {
      struct stat st {};
      if (::stat(d.c_str(), &st) == 0) continue;
      if (auto r = fio::create_dirs(d); !r) return orv::fail(io_error(std::move(r.error())));
      ++created;
    }
    return created;
  };
  auto dirs = co_await on_pool(std::move(make_dirs));
  if (!dirs) {
    co_await discard(staging, nullptr, probe);
    co_return orv::fail(std::move(dirs.error()));
  }
  stats.dirs_created = *dirs;

  // 7, 8: every file entry as a task of its own, all started at once; the
  // semaphores decide when each proceeds.
  Tasks tasks;
  tasks.shared = std::make_shared<FetchShared>();
  FetchShared& sh = *tasks.shared;
  sh.node = node;
  sh.source = source;
  sh.count = Semaphore(static_cast<size_t>(max_concurrency == 0 ? kDirFetchDefaultConcurrency : max_concurrency));
  sh.probe = probe;
  size_t files = 0;
  for (const auto& e : manifest.entries)
    if (std::holds_alternative<FileEntry>(e.kind)) ++files;
  sh.results.resize(files);
  for (size_t i = 0; i < files; ++i) sh.ended.emplace_back(0);
  std::map<fs::path, size_t> last_writer;
  std::vector<const DirManifestEntry*> file_entries;
  for (const auto& e : manifest.entries) {
    const auto* f = std::get_if<FileEntry>(&e.kind);
    if (!f) continue;
    auto joined = safe_join_manifest_path(staging, e.path);
    auto ref = blob::BlobRef::decode(f->blob);
    std::optional<DirTransferError> refused;
    if (!ref) {
      refused = blob_error(std::move(ref.error()));
    } else if (!*ref) {
      refused = bad_manifest("entry " + e.path + " has no blob ref");
    }
    if (refused) {
      co_await discard(staging, &tasks, probe);
      co_return orv::fail(std::move(*refused));
    }
    const uint64_t permits = std::min(std::max<uint64_t>((*ref)->size(), 1), kDirFetchMaxEntryPermits);
    const size_t slot = file_entries.size();
    file_entries.push_back(&e);
    std::optional<size_t> after;
    if (auto [it, fresh] = last_writer.try_emplace(*joined, slot); !fresh) after = std::exchange(it->second, slot);
    tasks.handles.push_back(
        spawn(entry_task(tasks.shared, slot, after, std::move(**ref), std::move(*joined), permits)));
  }

  // 9: results in manifest order. The error reported is the first in that
  // order that is an entry's own; entries stopped by it are passed over.
  std::optional<DirTransferError> first_halt;
  for (size_t i = 0; i < tasks.handles.size(); ++i) {
    auto joined = co_await tasks.handles[i].join();
    tasks.handles[i] = JoinHandle();
    std::optional<DirTransferError> error;
    if (!joined) {
      error = blob_error(blob::backend("dir fetch task panicked: " + joined.error().message));
    } else if (!sh.results[i]) {
      error = blob_error(blob::backend("dir fetch task panicked: no result"));
    } else if (!*sh.results[i]) {
      if (halted(sh.results[i]->error())) {
        if (!first_halt) first_halt = std::move(sh.results[i]->error());
        continue;
      }
      error = std::move(sh.results[i]->error());
    } else {
      stats.files_written += 1;
      stats.bytes_written += **sh.results[i];
    }
    if (error) {
      co_await discard(staging, &tasks, probe);
      co_return orv::fail(std::move(*error));
    }
  }
  if (first_halt) {
    co_await discard(staging, &tasks, probe);
    co_return orv::fail(std::move(*first_halt));
  }

  // 10: links are checked against the whole manifest's link set.
  LinkSet links;
  for (const auto& e : manifest.entries) {
    if (!std::holds_alternative<SymlinkEntry>(e.kind)) continue;
    if (auto c = normalized_components(e.path)) links.insert(std::move(*c));
  }
  std::vector<std::pair<std::string, fs::path>> to_create;
  for (const auto& e : manifest.entries) {
    const auto* l = std::get_if<SymlinkEntry>(&e.kind);
    if (!l) continue;
    auto joined = safe_join_manifest_path(staging, e.path);
    Result<void, DirTransferError> checked = joined ? check_symlink_entry(e.path, l->target, links)
                                                    : Result<void, DirTransferError>(orv::fail(joined.error()));
    if (!checked) {
      co_await discard(staging, nullptr, probe);
      co_return orv::fail(std::move(checked.error()));
    }
    to_create.emplace_back(l->target, std::move(*joined));
  }

  // 11: a link that cannot be made fails the fetch: neither face reports
  // the count of links, so a tree without it would pass for complete.
  auto make_links = [pairs = std::move(to_create)]() -> Result<uint64_t, DirTransferError> {
    for (const auto& [target, at] : pairs) {
      if (::symlink(target.c_str(), at.c_str()) != 0) return orv::fail(io_errno(errno));
    }
    return static_cast<uint64_t>(pairs.size());
  };
  auto made = co_await on_pool(std::move(make_links));
  if (!made) {
    co_await discard(staging, nullptr, probe);
    co_return orv::fail(std::move(made.error()));
  }
  stats.symlinks_created = *made;

  // 12: the swap flushes the tree first and cleans up after itself.
  auto swap = [d = destination, s = staging, p = *parts] { return swap_into_place(d, s, p); };
  auto swapped = co_await on_pool(std::move(swap));
  if (!swapped) {
    // The swap cleans up after its own failures; this covers a step that
    // never ran to its end. Removing what is already gone does nothing.
    co_await discard(staging, nullptr, probe);
    co_return orv::fail(std::move(swapped.error()));
  }
  co_return stats;
}

}  // namespace orv::dir
