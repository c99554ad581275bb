#include "sdk/pin_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <limits>
#include <set>
#include <thread>

#include "common/async.h"
#include "common/async_semaphore.h"
#include "common/file_io.h"

namespace orv::sdk {
namespace {

namespace stdfs = std::filesystem;

constexpr auto kDebounce = std::chrono::milliseconds(120);
// Unbounded: the facility's thread never waits, and the consumer coalesces.
constexpr size_t kSignalCapacity = std::numeric_limits<size_t>::max();

std::string os_error_text(int code) { return fio::IoError::os(code).to_string(); }

stdfs::path watched_dir(const stdfs::path& pin_path) {
  stdfs::path parent = pin_path.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

using IdSet = std::set<std::pair<std::string, std::string>>;

IdSet to_set(const std::vector<CapabilityId>& ids) {
  IdSet out;
  for (const auto& id : ids) out.emplace(id.provider, id.capability);
  return out;
}

std::vector<std::string> sorted_display(const std::vector<std::pair<std::string, std::string>>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto& [p, c] : ids) out.push_back(p + "/" + c);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<std::string_view> path_final_name(std::string_view path) {
  std::string_view last;
  bool have = false;  // a component that counts has been seen
  bool last_is_root = false;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    have = true;
    last_is_root = true;
    last = {};
  }
  bool first = true;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    bool at_start = first && !last_is_root;
    if (!comp.empty() && (comp != "." || at_start)) {
      last = comp;
      have = true;
      last_is_root = false;
    }
    if (!comp.empty() || i > 0) first = false;
    i = j + 1;
  }
  if (!have || last_is_root || last == "." || last == "..") return std::nullopt;
  return last;
}

Channel<PinWatchSignal> make_pin_watch_channel() { return Channel<PinWatchSignal>(kSignalCapacity); }

std::optional<PinWatchSignal> PinWatchCallback::classify(const PinWatchReport& report) const {
  if (report.error) return PinWatchSignal::Error;
  if (report.paths.empty()) return PinWatchSignal::Changed;
  for (const std::string& p : report.paths) {
    std::optional<std::string_view> name = path_final_name(p);
    bool match = watched_name ? (name && name->size() == watched_name->size() && *name == *watched_name) : !name;
    if (match) return PinWatchSignal::Changed;
  }
  return std::nullopt;
}

void PinWatchCallback::on_watch_event(const PinWatchReport& report) const {
  if (auto signal = classify(report)) {
    // Never full; closed only when the watcher is gone.
    (void)sender.try_send(*signal);
  }
}

struct PinWatcher::State {
  stdfs::path pin_path;
  stdfs::path dir;
  Channel<PinWatchSignal> signals = make_pin_watch_channel();
  PinWatchCallback callback{std::nullopt, signals};
  Semaphore consumer{1};
  IdSet last;  // touched only by the one consumer holding `consumer`
  int inotify_fd = -1;
  int stop_fd = -1;
  std::thread thread;
  // The first failure of the watch, kept so that it reaches the consumer
  // even if its signal could not be queued.
  std::mutex failure_mu;
  std::optional<std::string> failure;

  ~State() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      thread.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void fail_watch(std::string text) {
    {
      std::lock_guard<std::mutex> g(failure_mu);
      if (!failure) failure = std::move(text);
    }
    callback.on_watch_event(PinWatchReport{.error = true, .paths = {}});
  }

  std::optional<std::string> failed() {
    std::lock_guard<std::mutex> g(failure_mu);
    return failure;
  }

  void run() {
    alignas(struct inotify_event) char buf[16 * 1024];
    for (;;) {
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        fail_watch("pin watch: " + os_error_text(errno));
        return;
      }
      if (fds[1].revents) return;
      ssize_t n = ::read(inotify_fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        fail_watch("pin watch: " + os_error_text(errno));
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          // Events were lost: a report naming nothing makes the consumer
          // re-read the whole file and diff it.
          callback.on_watch_event(PinWatchReport{});
          continue;
        }
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          fail_watch("pin watch: the watched directory " + dir.string() + " was removed, moved or unmounted");
          return;
        }
        PinWatchReport report;
        if (ev->len > 0) report.paths.push_back((dir / std::string(ev->name)).string());
        callback.on_watch_event(report);
      }
    }
  }
};

PinWatcher::~PinWatcher() = default;

Result<std::pair<std::vector<CapabilityId>, std::shared_ptr<PinWatcher>>, PinStoreError> PinWatcher::watch(
    const stdfs::path& path) {
  auto state = std::make_shared<State>();
  state->pin_path = path;
  state->dir = watched_dir(path);
  const stdfs::path& dir = state->dir;
  if (fio::kind_of(dir, true) != fio::Kind::Directory) {
    // Created owner-only, like every directory the store makes.
    std::vector<stdfs::path> missing;
    for (stdfs::path p = dir; !p.empty() && fio::kind_of(p, true) == fio::Kind::Missing; p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(PinStoreError::io(dir, os_error_text(errno)));
      }
    }
  }
  auto name = path_final_name(path.native());
  state->callback.watched_name = name ? std::optional<std::string>(std::string(*name)) : std::nullopt;
  state->callback.sender = state->signals;
  state->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (state->inotify_fd < 0) return fail(PinStoreError::io(dir, "pin watcher init: " + os_error_text(errno)));
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) return fail(PinStoreError::io(dir, "pin watcher init: " + os_error_text(errno)));
  constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                                 IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(state->inotify_fd, dir.c_str(), mask) < 0) {
    return fail(PinStoreError::io(dir, "pin watch: " + os_error_text(errno)));
  }
  state->thread = std::thread([s = state.get()] { s->run(); });
  // Only now, with the watch in place, the snapshot.
  auto store = PinStore::load(path);
  if (!store) return fail(std::move(store.error()));
  std::vector<CapabilityId> approved = store->ids_in_state(PinState::Approved);
  state->last = to_set(approved);
  return std::pair(std::move(approved), std::make_shared<PinWatcher>(std::move(state)));
}

namespace {

using NextResult = Result<std::optional<PinChange>, PinStoreError>;
using ClaimResult = Result<std::optional<PinWatcher::Claim>, PinStoreError>;
using IdList = std::vector<std::pair<std::string, std::string>>;

// A change found, with the ids behind it, so that it can be given back.
struct Found {
  IdList added, removed;
};
using FoundResult = Result<std::optional<Found>, PinStoreError>;

// Takes every signal already queued; false when one of them is a failure.
bool drain(PinWatcher::State& s) {
  for (;;) {
    auto sig = s.signals.try_receive();
    if (!sig) return true;
    if (*sig == PinWatchSignal::Error) return false;
  }
}

PinStoreError watch_failure(PinWatcher::State& s) {
  return PinStoreError::io(s.dir, s.failed().value_or("pin watch: the watch failed"));
}

asio::awaitable<FoundResult> wait_change(PinWatcher::State& s, bool& taken) {
  // A failed watch stays failed: every later wait reports it again instead
  // of waiting for events that will never come.
  if (s.failed()) co_return fail(watch_failure(s));
  for (;;) {
    auto sig = co_await s.signals.receive();
    if (!sig) {
      if (s.failed()) co_return fail(watch_failure(s));
      co_return std::optional<Found>();
    }
    taken = true;
    if (*sig == PinWatchSignal::Error || !drain(s)) co_return fail(watch_failure(s));
    // One save makes several events, and saves close together are one change.
    co_await sleep_for(kDebounce);
    if (!drain(s)) co_return fail(watch_failure(s));
    auto read = [p = s.pin_path] { return PinStore::load(p); };
    auto store = co_await spawn_blocking(std::move(read));
    // An unreadable or corrupt file is skipped: the next good read is
    // compared against the last good state.
    if (!store) {
      taken = false;
      continue;
    }
    IdSet now = to_set(store->ids_in_state(PinState::Approved));
    IdList added, removed;
    std::set_difference(now.begin(), now.end(), s.last.begin(), s.last.end(), std::back_inserter(added));
    std::set_difference(s.last.begin(), s.last.end(), now.begin(), now.end(), std::back_inserter(removed));
    s.last = std::move(now);
    taken = false;
    if (added.empty() && removed.empty()) continue;
    Found found{std::move(added), std::move(removed)};
    co_return std::optional<Found>(std::move(found));
  }
}

asio::awaitable<ClaimResult> claim_of(std::shared_ptr<PinWatcher::State> s) {
  auto permit = co_await s->consumer.acquire();
  if (!permit) co_return std::optional<PinWatcher::Claim>();
  bool taken = false;
  try {
    auto found = co_await wait_change(*s, taken);
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) co_return std::optional<PinWatcher::Claim>();
    PinChange change{sorted_display((*found)->added), sorted_display((*found)->removed)};
    std::optional<PinWatcher::Claim> claim;
    claim.emplace(s, std::move(*permit), std::move(change), std::move((*found)->added), std::move((*found)->removed));
    co_return std::move(claim);
  } catch (...) {
    // Abandoned after taking signals but before the re-read moved the
    // baseline: put one back, so the next wait still re-reads the file.
    if (taken) s->callback.on_watch_event(PinWatchReport{});
    throw;
  }
}

asio::awaitable<NextResult> next_of(std::shared_ptr<PinWatcher::State> s) {
  auto claim = co_await claim_of(std::move(s));
  if (!claim) co_return fail(std::move(claim.error()));
  if (!*claim) co_return std::optional<PinChange>();
  co_return std::optional<PinChange>((*claim)->take());
}

}  // namespace

asio::awaitable<Result<std::optional<PinChange>, PinStoreError>> PinWatcher::next() { return next_of(state_); }

asio::awaitable<Result<std::optional<PinWatcher::Claim>, PinStoreError>> PinWatcher::next_claim() {
  return claim_of(state_);
}

PinWatcher::Claim::Claim(std::shared_ptr<State> s, SemaphorePermit turn, PinChange change, IdList added,
                         IdList removed)
    : turn_(std::move(turn)),
      state_(std::move(s)),
      change_(std::move(change)),
      added_(std::move(added)),
      removed_(std::move(removed)) {}

PinWatcher::Claim::Claim(Claim&& other) noexcept
    : turn_(std::move(other.turn_)),
      state_(std::move(other.state_)),
      change_(std::move(other.change_)),
      added_(std::move(other.added_)),
      removed_(std::move(other.removed_)) {}

PinChange PinWatcher::Claim::take() {
  state_.reset();
  turn_.release();
  return std::move(change_);
}

PinWatcher::Claim::~Claim() {
  if (!state_) return;
  // Still holding the turn, this is the only consumer touching the
  // baseline: move it back, and signal, so the next wait re-reads the file
  // and reports the change anew, netted against whatever happened since.
  for (const auto& id : added_) state_->last.erase(id);
  for (const auto& id : removed_) state_->last.insert(id);
  state_->callback.on_watch_event(PinWatchReport{});
}

}  // namespace orv::sdk
