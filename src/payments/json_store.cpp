#include "payments/json_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

// GCC 12 pairs asio's coroutine-frame operator new with the global delete after
// inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The reason part of an fs error ("op path: reason").
std::string reason_of(const fs::FsError& e) {
  std::size_t colon = e.message.rfind(": ");
  return colon == std::string::npos ? e.message : e.message.substr(colon + 2);
}

Result<void, StoreError> make_parent(const std::filesystem::path& p, const std::filesystem::path& named) {
  std::filesystem::path parent = p.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail(StoreError::io(named, ec.message()));
  return {};
}

std::atomic<uint64_t> g_temp_counter{0};

// Temporary files of earlier saves of this store that never reached their
// rename; only called with the store's lock held, so none is in use.
void sweep_leftovers(const std::filesystem::path& store) {
  std::filesystem::path dir = store.parent_path();
  std::string prefix = store.filename().string() + ".tmp.";
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    std::size_t dot = rest.find('.');
    auto digits = [](std::string_view s) {
      return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dot == std::string_view::npos || !digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) continue;
    ::unlinkat(::dirfd(d), ent->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

std::string StoreError::to_string() const {
  if (kind == Kind::Io) return "payment store I/O error at " + path + ": " + message;
  return "payment store at " + path + " is corrupt: " + message;
}

std::filesystem::path fixed_store_path(const std::filesystem::path& store) {
  return fs::absolute_now(fs::link_target(store).value_or(store));
}

std::filesystem::path lock_path_of(const std::filesystem::path& store) {
  std::filesystem::path p = store;
  p += ".lock";
  return p;
}

Result<std::optional<std::string>, StoreError> read_store_bytes(const std::filesystem::path& store) {
  // The whole file, through a link at its path as any reader would follow it.
  // Non-blocking only so that a FIFO cannot hold the open until a writer
  // comes; anything but a regular file is refused, as a FIFO or a device
  // would be read without end.
  int fd = ::open(store.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(StoreError::io(store, errno_text(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(StoreError::io(store, errno_text(errno)));
  if (S_ISDIR(st.st_mode)) return fail(StoreError::io(store, errno_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(StoreError::io(store, "not a regular file"));
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(StoreError::io(store, errno_text(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

Result<void, StoreError> save_store_bytes(const std::filesystem::path& store, std::string_view bytes) {
  if (auto r = make_parent(store, store); !r) return r;
  sweep_leftovers(store);
  std::filesystem::path tmp = store;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(g_temp_counter.fetch_add(1));
  auto file = fs::create_secret(tmp);
  if (!file && file.error().kind == fs::FsErrorKind::AlreadyExists) {
    ::unlink(tmp.c_str());
    file = fs::create_secret(tmp);
  }
  auto failed = [&](StoreError e) -> Result<void, StoreError> {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (!file) return failed(StoreError::io(tmp, reason_of(file.error())));
  if (auto w = file->write_all(bytes); !w) return failed(StoreError::io(tmp, reason_of(w.error())));
  if (auto s = file->sync(); !s) return failed(StoreError::io(tmp, reason_of(s.error())));
  if (auto c = file->close(); !c) return failed(StoreError::io(tmp, reason_of(c.error())));
  if (::rename(tmp.c_str(), store.c_str()) != 0) return failed(StoreError::io(store, errno_text(errno)));
  std::filesystem::path dir = store.parent_path();
  if (auto d = fs::sync_directory(dir.empty() ? "." : dir); !d) return fail(StoreError::io(store, reason_of(d.error())));
  return {};
}

Result<std::optional<fs::FileLock>, StoreError> try_store_lock(const std::filesystem::path& store) {
  std::filesystem::path lock = lock_path_of(store);
  if (auto r = make_parent(lock, lock); !r) return fail(std::move(r.error()));
  auto l = fs::FileLock::try_lock(lock);
  if (l) return std::optional<fs::FileLock>(std::move(*l));
  if (l.error().kind == fs::FsErrorKind::Locked) return std::optional<fs::FileLock>();
  return fail(StoreError::io(lock, reason_of(l.error())));
}

asio::awaitable<Result<fs::FileLock, StoreError>> acquire_store_lock(std::filesystem::path store) {
  auto delay = std::chrono::milliseconds(1);
  for (;;) {
    auto job = [store] { return try_store_lock(store); };
    auto attempt = co_await spawn_blocking(std::move(job));
    if (!attempt) co_return fail(std::move(attempt.error()));
    if (*attempt) co_return std::move(**attempt);
    co_await sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(50));
  }
}

asio::awaitable<Result<void, StoreError>> with_store_lock(std::filesystem::path store,
                                                          std::move_only_function<void()> body) {
  auto lock = co_await acquire_store_lock(store);
  if (!lock) co_return fail(std::move(lock.error()));
  // The lock travels with the job: it is released when the body is done,
  // also when this task was abandoned meanwhile.
  auto held = std::make_shared<fs::FileLock>(std::move(*lock));
  auto job = [held, body = std::move(body)]() mutable {
    body();
    held->unlock();
  };
  // The body may refer to its caller's frame: from here on this wait is not
  // cancelled, so the frame outlives the body.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await spawn_blocking(std::move(job));
  co_return Result<void, StoreError>{};
}

}  // namespace orv::payments
