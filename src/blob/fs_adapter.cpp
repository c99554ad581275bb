#include "blob/fs_adapter.h"

#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/async.h"
#include "common/channel.h"
#include "common/clock.h"
#include "common/fs.h"
#include "common/hex.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::blob {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSmallOnly =
    "FileSystemAdapter operates on Small blobs only; chunked blobs are handled by the layer above";
constexpr std::string_view kFileScheme[] = {"file"};

// One per process, shared by every adapter: with the pid it keeps temporary
// names distinct between concurrent stores, in and across processes.
std::atomic<uint64_t> temp_counter{0};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A file descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void, int> write_all(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Reads exactly `out.size()` bytes from `offset`; false when the file ends first.
Result<bool, int> read_exact(int fd, std::span<uint8_t> out, uint64_t offset) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Result<Bytes, int> read_whole(const fs::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return fail(errno);
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  Bytes out(static_cast<size_t>(st.st_size));
  auto r = read_exact(f.fd, out, 0);
  if (!r) return fail(r.error());
  // The file may have grown meanwhile; what was there at the start is read.
  return out;
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool starts_with_path(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_hex_name(std::string_view s, size_t len) {
  if (s.size() != len) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "<64 hex>.<pid>-<counter>-<ns>.tmp": the pid, or nothing for any other name.
std::optional<pid_t> temp_owner(std::string_view name) {
  if (name.size() < 64 + 1 + 4 || !is_hex_name(name.substr(0, 64), 64) || name[64] != '.') return std::nullopt;
  if (!name.ends_with(".tmp")) return std::nullopt;
  std::string_view rest = name.substr(65, name.size() - 65 - 4);
  size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  uint64_t pid = 0;
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9' || pid > 1'000'000'000) return std::nullopt;
    pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  return static_cast<pid_t>(pid);
}

bool process_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Removes temporary files of processes that no longer exist. Files of live
// processes (this one included) may belong to stores in progress.
void sweep_stale_temps(const fs::path& root) {
  std::error_code ec;
  for (const auto& shard : fs::directory_iterator(root, ec)) {
    std::error_code e2;
    if (!shard.is_directory(e2) || shard.is_symlink(e2)) continue;
    if (!is_hex_name(shard.path().filename().native(), 2)) continue;
    for (const auto& entry : fs::directory_iterator(shard.path(), e2)) {
      auto pid = temp_owner(entry.path().filename().native());
      if (pid && process_gone(*pid)) ::unlink(entry.path().c_str());
    }
  }
}

}  // namespace

struct FileSystemAdapter::Shared {
  fs::path root;
  std::mutex mu;
  std::optional<fs::path> canonical_root;
  bool swept = false;

  // The canonical root; nothing while it does not exist.
  Result<std::optional<fs::path>, BlobError> canonical() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (canonical_root) return canonical_root;
    }
    std::error_code ec;
    fs::path c = fs::canonical(root, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return std::optional<fs::path>();
      return fail(backend(ec.message()));
    }
    bool sweep = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      canonical_root = c;
      sweep = !std::exchange(swept, true);
    }
    if (sweep) sweep_stale_temps(c);
    return std::optional<fs::path>(c);
  }

  // The resolved path when `path` exists inside the root; nothing when it
  // (or the root) does not exist.
  Result<std::optional<fs::path>, BlobError> contained(const fs::path& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) {
        (void)canonical();  // finds the root (and sweeps it once) all the same
        return std::optional<fs::path>();
      }
      return fail(backend(ec.message()));
    }
    auto r = canonical();
    if (!r) return fail(r.error());
    if (!*r) return std::optional<fs::path>();
    if (!starts_with_path(c, **r)) return fail(backend("fs adapter: resolved blob path escapes adapter root"));
    return std::optional<fs::path>(std::move(c));
  }
};

namespace {

using SharedPtr = std::shared_ptr<FileSystemAdapter::Shared>;

// A store's temporary file, written and still open.
struct WrittenTemp {
  Fd file;
  fs::path temp;
  fs::path shard;
};

// The part of a store that reads the caller's bytes: the check of their hash
// (skipped when the caller has just computed it from them for the
// reference), the shard directory, and the temporary file written in full.
Result<WrittenTemp, BlobError> write_temp_blocking(const SharedPtr& sh, const fs::path& path, const Hash& expected,
                                                   std::span<const uint8_t> data, bool verify) {
  if (verify) {
    Hash got = hash::blake3(data);
    if (got != expected) return fail(hash_mismatch(expected, got));
  }
  const fs::path shard = path.parent_path();
  std::error_code ec;
  fs::create_directories(shard, ec);
  if (ec) return fail(backend(ec.message()));
  fs::path canonical_shard = fs::canonical(shard, ec);
  if (ec) return fail(backend(ec.message()));
  auto root = sh->canonical();
  if (!root) return fail(root.error());
  if (!*root) return fail(backend("fs adapter: root vanished between create + canonicalize"));
  if (!starts_with_path(canonical_shard, **root)) {
    return fail(backend("fs adapter: shard dir escapes root (parent=" + canonical_shard.string() +
                        " root=" + (*root)->string() + ")"));
  }
  uint64_t counter = temp_counter.fetch_add(1, std::memory_order_relaxed);
  const std::string now_ns = std::to_string(unix_now_ns());
  if (!path.has_filename()) return fail(backend("path has no file name"));
  std::string temp_name = path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                          std::to_string(counter) + "-" + now_ns + ".tmp";
  fs::path temp = shard / temp_name;
  Fd f(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (f.fd < 0) return fail(backend(errno_text(errno)));
  // A temporary file that could not be written goes at once: on a full disk
  // the part written would hold its space until the process ends, and every
  // later store would fail the same way.
  if (auto written = write_all(f.fd, data); !written) {
    ::unlink(temp.c_str());
    return fail(backend(errno_text(written.error())));
  }
  return WrittenTemp{std::move(f), std::move(temp), shard};
}

// The rest, which no longer needs the bytes: flush, close, rename onto the
// blob file (or find an equal blob there), flush the shard directory.
Result<void, BlobError> finish_store_blocking(const fs::path& path, const Hash& expected, WrittenTemp w) {
  if (::fsync(w.file.fd) != 0) {
    const int err = errno;
    ::unlink(w.temp.c_str());
    return fail(backend(errno_text(err)));
  }
  { Fd closing = std::move(w.file); }
  if (::rename(w.temp.c_str(), path.c_str()) != 0) {
    int rename_err = errno;
    auto existing = read_whole(path);
    ::unlink(w.temp.c_str());
    if (!existing) {
      return fail(backend(errno_text(existing.error() == ENOENT ? rename_err : existing.error())));
    }
    if (hash::blake3(*existing) != expected) {
      return fail(backend("fs adapter: canonical path exists with mismatched content (rename err: " +
                          errno_text(rename_err) + ")"));
    }
  }
  sync_dir(w.shard);
  return {};
}

Result<Bytes, BlobError> fetch_blocking(const SharedPtr& sh, const fs::path& path, const std::string& shown) {
  auto c = sh->contained(path);
  if (!c) return fail(c.error());
  if (!*c) return fail(not_found(shown));
  auto bytes = read_whole(**c);
  if (!bytes) return fail(bytes.error() == ENOENT ? not_found(shown) : backend(errno_text(bytes.error())));
  return std::move(*bytes);
}

Result<Bytes, BlobError> fetch_range_blocking(const SharedPtr& sh, const fs::path& path, const std::string& shown,
                                              uint64_t start, uint64_t end) {
  auto c = sh->contained(path);
  if (!c) return fail(c.error());
  if (!*c) return fail(not_found(shown));
  Fd f(::open((*c)->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return fail(errno == ENOENT ? not_found(shown) : backend(errno_text(errno)));
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) return fail(backend(errno_text(errno)));
  // The file's length decides before anything is allocated: a range past
  // its end cannot be filled, however large it is.
  if (!S_ISREG(st.st_mode)) return fail(backend(errno_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)));
  if (end > static_cast<uint64_t>(st.st_size)) return fail(backend("failed to fill whole buffer"));
  Bytes out(end - start);
  auto r = read_exact(f.fd, out, start);
  if (!r) return fail(backend(errno_text(r.error())));
  if (!*r) return fail(backend("failed to fill whole buffer"));
  return out;
}

Result<bool, BlobError> exists_blocking(const SharedPtr& sh, const fs::path& path) {
  auto c = sh->contained(path);
  if (!c) return fail(c.error());
  if (!*c) return false;
  struct stat st{};
  if (::stat((*c)->c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

// The blob path itself, links followed, with no containment check: stat
// reads metadata only.
Result<BlobStat, BlobError> stat_blocking(const fs::path& path, const std::string& shown, uint64_t declared,
                                          std::optional<Encoding> encoding) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return fail(errno == ENOENT ? not_found(shown) : backend(errno_text(errno)));
  }
  BlobStat out;
  if (st.st_mtim.tv_sec >= 0) {
    out.modified_ms = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  }
  out.size = std::max<uint64_t>(static_cast<uint64_t>(st.st_size), declared);
  out.encoding = encoding;
  return out;
}

// The receiving side of a fetch_stream: the blocking reader fills the queue,
// and dropping the stream closes it so the reader stops at its next send.
class QueueStream final : public ByteStream {
 public:
  explicit QueueStream(Channel<StreamItem> queue) : queue_(std::move(queue)) {}
  ~QueueStream() override { queue_.close(); }
  asio::awaitable<std::optional<StreamItem>> next() override {
    auto item = co_await queue_.receive();
    if (!item) co_return std::nullopt;
    co_return std::optional<StreamItem>(std::move(*item));
  }

 private:
  Channel<StreamItem> queue_;
};

void stream_blocking(const SharedPtr& sh, const fs::path& path, const std::string& shown,
                     const Channel<StreamItem>& queue) {
  auto send = [&](StreamItem item) { return queue.send_blocking(std::move(item)).has_value(); };
  auto c = sh->contained(path);
  if (!c) {
    send(fail(c.error()));
    return;
  }
  if (!*c) {
    send(fail(not_found(shown)));
    return;
  }
  Fd f(::open((*c)->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) {
    send(fail(errno == ENOENT ? not_found(shown) : backend(errno_text(errno))));
    return;
  }
  Bytes buffer(kFsStreamChunkBytes);
  while (true) {
    ssize_t n = ::read(f.fd, buffer.data(), buffer.size());
    if (n < 0) {
      send(fail(backend(errno_text(errno))));
      return;
    }
    if (n == 0) return;
    if (!send(Bytes(buffer.begin(), buffer.begin() + n))) return;
  }
}

template <class T>
using Op = asio::awaitable<Result<T, BlobError>>;

// Runs `job` on the blocking pool; a job that ended abnormally is a join
// error, a cancelled wait goes on as the cancellation it is.
template <class T, class F>
Op<T> join_blocking_job(F job) {
  std::optional<Result<T, BlobError>> out;
  try {
    out = co_await spawn_blocking(std::move(job));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(backend(std::string("join error: ") + e.what()));
  } catch (const std::exception& e) {
    co_return fail(backend(std::string("join error: ") + e.what()));
  }
  co_return std::move(*out);
}

// Runs `body` on the blocking pool holding one of the adapter's permits; the
// permit goes back when the body ends, whether or not anyone still waits.
template <class T, class F>
Op<T> run_fs(Semaphore permits, F body) {
  auto permit = co_await permits.acquire();
  if (!permit) co_return fail(backend("adapter concurrency semaphore closed"));
  auto held = std::make_shared<SemaphorePermit>(std::move(*permit));
  auto job = [held, body = std::move(body)]() mutable { return body(); };
  co_return co_await join_blocking_job<T>(std::move(job));
}

// A cancellation filter that lets nothing through and notes that something
// came.
struct NoteCancellation {
  std::shared_ptr<std::atomic<bool>> seen;
  asio::cancellation_type_t operator()(asio::cancellation_type_t type) const noexcept {
    if (type != asio::cancellation_type::none) seen->store(true, std::memory_order_relaxed);
    return asio::cancellation_type::none;
  }
};

}  // namespace

FileSystemAdapter::FileSystemAdapter(std::string id, fs::path root)
    : id_(std::move(id)), shared_(std::make_shared<Shared>()) {
  // Every operation names its files from the root again, and the canonical
  // root is cached on first use: a relative root would follow the host's
  // later changes of directory, finding none of the blobs stored before and
  // refusing new ones as outside the cached root. It is made absolute now,
  // still without touching the disk.
  shared_->root = orv::fs::absolute_now(root);
}

std::span<const std::string_view> FileSystemAdapter::schemes() const { return kFileScheme; }

fs::path FileSystemAdapter::blob_path(const Hash& hash) const {
  std::string name = hex::encode(hash);
  return shared_->root / name.substr(0, 2) / name;
}

std::string FileSystemAdapter::display_uri(std::string_view uri) {
  bool cut = false;
  if (uri.size() > 256) {
    size_t end = 256;
    // Back to the start of a character.
    while (end > 0 && (static_cast<uint8_t>(uri[end]) & 0xC0) == 0x80) --end;
    uri = uri.substr(0, end);
    cut = true;
  }
  std::string out;
  out.reserve(uri.size() + 8);
  auto escape = [&](unsigned cp) {
    static const char* digits = "0123456789ABCDEF";
    out += "\\x";
    out += digits[(cp >> 4) & 0xF];
    out += digits[cp & 0xF];
  };
  for (size_t i = 0; i < uri.size(); ++i) {
    auto b = static_cast<uint8_t>(uri[i]);
    if (b < 0x20 || b == 0x7F) {
      escape(b);
    } else if (b == 0xC2 && i + 1 < uri.size() && static_cast<uint8_t>(uri[i + 1]) >= 0x80 &&
               static_cast<uint8_t>(uri[i + 1]) <= 0x9F) {
      escape(static_cast<uint8_t>(uri[++i]));  // U+0080 to U+009F
    } else {
      out += static_cast<char>(b);
    }
  }
  if (cut) out += "\xE2\x80\xA6";
  return out;
}

asio::awaitable<Result<void, BlobError>> FileSystemAdapter::store(const BlobRef& ref, std::span<const uint8_t> data) {
  co_return co_await store_bytes(ref, data, true);
}

asio::awaitable<Result<void, BlobError>> FileSystemAdapter::store_hashed(const BlobRef& ref,
                                                                         std::span<const uint8_t> data) {
  co_return co_await store_bytes(ref, data, false);
}

// The bytes stay the caller's: the blocking job that reads them borrows them,
// so that job is waited for to its end even when the wait is cancelled (a
// cancellation meanwhile is noted and honoured right after). The flush and
// rename that follow read nothing of the caller's and are waited for as any
// other blocking work; a cancelled store still completes them on the pool.
asio::awaitable<Result<void, BlobError>> FileSystemAdapter::store_bytes(const BlobRef& ref,
                                                                        std::span<const uint8_t> data, bool verify) {
  const SmallRef* small = ref.as_small();
  if (small == nullptr) co_return fail(backend(kSmallOnly));
  auto permit = co_await permits_.acquire();
  if (!permit) co_return fail(backend("adapter concurrency semaphore closed"));
  auto held = std::make_shared<SemaphorePermit>(std::move(*permit));
  const fs::path path = blob_path(small->hash);
  const Hash expected = small->hash;

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto shield = asio::this_coro::reset_cancellation_state(NoteCancellation{cancelled});
  co_await std::move(shield);
  auto write_job = [sh = shared_, &path, &expected, data, verify] {
    return write_temp_blocking(sh, path, expected, data, verify);
  };
  auto written = co_await join_blocking_job<WrittenTemp>(std::move(write_job));
  co_await asio::this_coro::reset_cancellation_state();
  if (!written) co_return fail(std::move(written.error()));

  const fs::path temp = written->temp;
  auto finish_job = [held, path, expected, w = std::move(*written)]() mutable {
    return finish_store_blocking(path, expected, std::move(w));
  };
  if (cancelled->load(std::memory_order_relaxed)) {
    Runtime* rt = Runtime::current();
    if (rt == nullptr || !rt->post_blocking([job = std::move(finish_job)]() mutable { (void)job(); })) {
      ::unlink(temp.c_str());  // finished by nobody
    }
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return co_await join_blocking_job<void>(std::move(finish_job));
}

asio::awaitable<Result<Bytes, BlobError>> FileSystemAdapter::fetch(const BlobRef& ref) {
  const SmallRef* small = ref.as_small();
  if (small == nullptr) co_return fail(backend(kSmallOnly));
  auto body = [sh = shared_, path = blob_path(small->hash), shown = display_uri(small->uri)] {
    return fetch_blocking(sh, path, shown);
  };
  co_return co_await run_fs<Bytes>(permits_, std::move(body));
}

asio::awaitable<Result<Bytes, BlobError>> FileSystemAdapter::fetch_range(const BlobRef& ref, uint64_t start,
                                                                         uint64_t end) {
  if (end < start) {
    co_return fail(backend("range.start (" + std::to_string(start) + ") > range.end (" + std::to_string(end) + ")"));
  }
  if (start == end) co_return Bytes{};
  const SmallRef* small = ref.as_small();
  if (small == nullptr) co_return fail(backend(kSmallOnly));
  auto body = [sh = shared_, path = blob_path(small->hash), shown = display_uri(small->uri), start, end] {
    return fetch_range_blocking(sh, path, shown, start, end);
  };
  co_return co_await run_fs<Bytes>(permits_, std::move(body));
}

asio::awaitable<Result<bool, BlobError>> FileSystemAdapter::exists(const BlobRef& ref) {
  const SmallRef* small = ref.as_small();
  if (small == nullptr) co_return fail(backend(kSmallOnly));
  auto body = [sh = shared_, path = blob_path(small->hash)] { return exists_blocking(sh, path); };
  co_return co_await run_fs<bool>(permits_, std::move(body));
}

asio::awaitable<Result<std::unique_ptr<ByteStream>, BlobError>> FileSystemAdapter::fetch_stream(const BlobRef& ref) {
  const SmallRef* small = ref.as_small();
  if (small == nullptr) co_return fail(backend(kSmallOnly));
  auto permit = co_await permits_.acquire();
  if (!permit) co_return fail(backend("adapter concurrency semaphore closed"));
  Channel<StreamItem> queue(kFsStreamQueueItems);
  auto held = std::make_shared<SemaphorePermit>(std::move(*permit));
  Runtime* rt = Runtime::current();
  if (rt == nullptr) bug("fetch_stream outside a runtime");
  bool posted = rt->post_blocking([held, queue, sh = shared_, path = blob_path(small->hash),
                                   shown = display_uri(small->uri)] {
    // Closed however the reader ends, so a reader that ended abnormally
    // still ends the stream after what it queued instead of leaving it open.
    struct CloseOnExit {
      const Channel<StreamItem>& queue;
      ~CloseOnExit() { queue.close(); }
    } closing{queue};
    stream_blocking(sh, path, shown, queue);
  });
  if (!posted) co_return fail(backend("join error: blocking pool is not accepting work"));
  co_return std::unique_ptr<ByteStream>(std::make_unique<QueueStream>(queue));
}

asio::awaitable<Result<void, BlobError>> FileSystemAdapter::remove(const BlobRef& ref) {
  const SmallRef* small = ref.as_small();
  if (small == nullptr) co_return fail(backend(kSmallOnly));
  auto body = [path = blob_path(small->hash)]() -> Result<void, BlobError> {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(backend(errno_text(errno)));
    return {};
  };
  co_return co_await run_fs<void>(permits_, std::move(body));
}

asio::awaitable<Result<BlobStat, BlobError>> FileSystemAdapter::stat(const BlobRef& ref) {
  const SmallRef* small = ref.as_small();
  if (small == nullptr) co_return fail(backend(kSmallOnly));
  auto body = [path = blob_path(small->hash), shown = display_uri(small->uri), size = small->size] {
    return stat_blocking(path, shown, size, std::nullopt);
  };
  co_return co_await run_fs<BlobStat>(permits_, std::move(body));
}

}  // namespace orv::blob
