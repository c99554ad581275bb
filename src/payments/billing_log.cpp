#include "payments/billing_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "common/async.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete after
// inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {

namespace {

std::string os_text(int e) { return std::strerror(e); }

// The open step of an append: a new owner-only log, or the existing one
// opened for appending without following a link, which must be a regular
// file and is narrowed to owner-only again.
Result<int, std::string> open_for_append(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EEXIST) return fail(os_text(errno));
  // Read access too: a torn last line is looked at before appending.
  fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  std::string refusal = path.string() + " is not a regular file; refusing to append bearer-adjacent records through it";
  if (fd < 0) {
    if (errno == ELOOP || errno == EISDIR) return fail(std::move(refusal));
    return fail(os_text(errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(os_text(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(std::move(refusal));
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    int e = errno;
    ::close(fd);
    return fail(os_text(e));
  }
  return fd;
}

// A process killed in the middle of an append can leave its line without
// its newline. That append was never reported as done, so the torn piece is
// cut off before the next line goes in, which would otherwise be glued to
// it and lost with it. A piece that is a whole event missing only its
// newline is kept and ended.
Result<void, std::string> mend_torn_tail(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(os_text(errno));
  const off_t size = st.st_size;
  if (size == 0) return {};
  char last = 0;
  if (::pread(fd, &last, 1, size - 1) != 1) return fail(os_text(errno));
  if (last == '\n') return {};
  // Find where the torn line starts, reading backwards a block at a time.
  std::string tail;
  off_t start = size;
  for (;;) {
    const off_t from = start > 4096 ? start - 4096 : 0;
    std::string block(static_cast<std::size_t>(start - from), '\0');
    if (::pread(fd, block.data(), block.size(), from) != static_cast<ssize_t>(block.size())) return fail(os_text(errno));
    tail.insert(0, block);
    start = from;
    const std::size_t nl = tail.rfind('\n');
    if (nl != std::string::npos) {
      start += static_cast<off_t>(nl + 1);
      tail.erase(0, nl + 1);
      break;
    }
    if (from == 0) break;
  }
  if (BillingEvent::parse_and_verify(tail)) {
    if (::write(fd, "\n", 1) != 1) return fail(os_text(errno));
    return {};
  }
  if (::ftruncate(fd, start) != 0) return fail(os_text(errno));
  return {};
}

}  // namespace

Result<void, PaymentError> BillingLog::append_blocking(std::string_view line) const {
  std::string p = path_.string();
  std::filesystem::path parent = path_.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(PaymentError::billing_io(p, ec.message()));
  }
  auto fd = open_for_append(path_);
  if (!fd) return fail(PaymentError::billing_io(p, fd.error()));
  if (auto mended = mend_torn_tail(*fd); !mended) {
    ::close(*fd);
    return fail(PaymentError::billing_io(p, mended.error()));
  }
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(*fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string m = n == 0 ? "failed to write whole buffer" : os_text(errno);
      ::close(*fd);
      return fail(PaymentError::billing_io(p, m));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(*fd) != 0) {
    std::string m = os_text(errno);
    ::close(*fd);
    return fail(PaymentError::billing_io(p, m));
  }
  if (::close(*fd) != 0) return fail(PaymentError::billing_io(p, os_text(errno)));
  return {};
}

asio::awaitable<Result<void, PaymentError>> BillingLog::append(const BillingEvent& event) const {
  auto text = event.to_canonical_text();
  if (!text) co_return fail(PaymentError::billing_invalid(path_.string(), 0, text.error().to_string()));
  std::string line = std::move(*text) + "\n";
  auto lock = co_await acquire_store_lock(path_);
  if (!lock) co_return fail(PaymentError::billing_io(path_.string(), lock.error().to_string()));
  auto held = std::make_shared<fs::FileLock>(std::move(*lock));
  // Subscribers see the events in the log's order: the send happens under
  // the lock, once the line is on stable storage.
  auto job = [self = *this, line = std::move(line), held, event]() {
    auto r = self.append_blocking(line);
    if (r && self.broadcast_) self.broadcast_->send(event);
    held->unlock();
    return r;
  };
  co_return co_await spawn_blocking(std::move(job));
}

BillingSubscription::Next BillingSubscription::try_next() {
  std::lock_guard lock(mu_);
  Next out;
  out.lost = std::exchange(lost_, 0);
  if (!queue_.empty()) {
    out.event = std::move(queue_.front());
    queue_.pop_front();
  }
  return out;
}

std::shared_ptr<BillingSubscription> BillingBroadcast::subscribe() {
  auto sub = std::make_shared<BillingSubscription>();
  std::lock_guard lock(mu_);
  subscribers_.push_back(sub);
  return sub;
}

void BillingBroadcast::send(const BillingEvent& event) {
  std::lock_guard lock(mu_);
  std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
  for (const auto& w : subscribers_) {
    auto sub = w.lock();
    if (!sub) continue;
    std::lock_guard held(sub->mu_);
    if (sub->queue_.size() == kRoom) {
      sub->queue_.pop_front();
      ++sub->lost_;
    }
    sub->queue_.push_back(event);
  }
}

Result<std::vector<BillingEvent>, PaymentError> BillingLog::read_events(const std::filesystem::path& path) {
  auto bytes = read_store_bytes(path);
  if (!bytes) return fail(PaymentError::billing_io(path.string(), bytes.error().message));
  std::vector<BillingEvent> out;
  if (!*bytes) return out;
  std::string_view text(**bytes);
  std::set<std::string> seen;
  uint64_t line_no = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    bool last = nl == std::string_view::npos;
    std::string_view piece = text.substr(start, last ? std::string_view::npos : nl - start);
    ++line_no;
    if (!piece.empty()) {
      auto e = BillingEvent::parse_and_verify(piece);
      if (!e) return fail(PaymentError::billing_invalid(path.string(), line_no, e.error().to_string()));
      if (seen.insert(e->billing_event_id).second) out.push_back(std::move(*e));
    }
    if (last) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace orv::payments
