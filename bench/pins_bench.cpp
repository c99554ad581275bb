// The shared pin file: a locked transaction (lock, load, one verb, durable
// save) beside the bare system calls it cannot do without (flock, write,
// fsync, rename, directory fsync), alone and with a second process
// contending for the lock; a snapshot read beside a plain read and JSON
// parse of the same file; and the time from an approval (or from a bare
// rename of a new file) to the watcher's change, the 120 ms debounce
// included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "sdk/pin_store.h"
#include "sdk/pin_watcher.h"
#include "support/test_runtime.h"

namespace {

namespace stdfs = std::filesystem;
using orv::sdk::CapabilityId;
using orv::sdk::PinStore;
using orv::sdk::PinVerb;

constexpr int kEntries = 50;

struct Store {
  stdfs::path dir;
  stdfs::path pin;
  Store() {
    char tmpl[] = "/tmp/orv-pins-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    pin = dir / "mcp-pins.json";
    for (int i = 0; i < kEntries; ++i) {
      if (!orv::sdk::transact_blocking(pin, PinVerb::Approve, CapabilityId::make(std::to_string(i), "tool"))) {
        std::abort();
      }
    }
  }
  ~Store() { stdfs::remove_all(dir); }
};

// Another process approving in a loop until it is killed.
struct Contender {
  pid_t pid = -1;
  explicit Contender(const stdfs::path& pin) {
    pid = ::fork();
    if (pid == 0) {
      for (unsigned i = 0;; ++i) {
        (void)orv::sdk::transact_blocking(pin, PinVerb::Approve, CapabilityId::make("other", std::to_string(i % 8)));
      }
    }
  }
  ~Contender() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

void transaction(benchmark::State& state, bool contended) {
  Store s;
  std::optional<Contender> other;
  if (contended) other.emplace(s.pin);
  unsigned i = 0;
  for (auto _ : state) {
    auto r = orv::sdk::transact_blocking(s.pin, PinVerb::Approve, CapabilityId::make(std::to_string(i++ % kEntries), "tool"));
    if (!r) state.SkipWithError(r.error().to_string().c_str());
  }
}

void raw_write(benchmark::State& state, bool contended) {
  Store s;
  std::optional<Contender> other;
  if (contended) other.emplace(s.pin);
  std::string text = orv::sdk::serialize_pin_file(PinStore::load(s.pin)->pins);
  stdfs::path lock = orv::sdk::pin_lock_path(s.pin);
  stdfs::path tmp = s.dir / "raw.tmp";
  for (auto _ : state) {
    int lfd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    while (::flock(lfd, LOCK_EX | LOCK_NB) != 0) ::usleep(1000);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), s.pin.c_str());
    int dfd = ::open(s.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
    ::close(lfd);
  }
}

void BM_PinTransaction(benchmark::State& state) { transaction(state, false); }
void BM_RawFlockWriteFsyncRename(benchmark::State& state) { raw_write(state, false); }
void BM_PinTransactionContended(benchmark::State& state) { transaction(state, true); }
void BM_RawFlockWriteFsyncRenameContended(benchmark::State& state) { raw_write(state, true); }

void BM_PinRead(benchmark::State& state) {
  Store s;
  CapabilityId id = CapabilityId::make("7", "tool");
  for (auto _ : state) {
    auto store = PinStore::load(s.pin);
    if (!store) state.SkipWithError(store.error().to_string().c_str());
    benchmark::DoNotOptimize(store->is_approved(id));
  }
}

void BM_RawReadJsonParse(benchmark::State& state) {
  Store s;
  for (auto _ : state) {
    int fd = ::open(s.pin.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    auto v = orv::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
}

void BM_WatcherLatency(benchmark::State& state) {
  Store s;
  orv::testing::TestRuntime rt(2);
  auto watched = orv::sdk::PinWatcher::watch(s.pin);
  if (!watched) std::abort();
  unsigned i = 0;
  for (auto _ : state) {
    auto id = CapabilityId::make("w", std::to_string(i++));
    if (!orv::sdk::transact_blocking(s.pin, PinVerb::Approve, id)) std::abort();
    auto change = rt.block_on(watched->second->next());
    if (!change || !*change) state.SkipWithError("watch ended");
  }
}

// The same with the file replaced by a bare write and rename (no lock, no
// transaction): the time from the rename to the change.
void BM_WatcherLatencyFromRename(benchmark::State& state) {
  Store s;
  orv::testing::TestRuntime rt(2);
  auto watched = orv::sdk::PinWatcher::watch(s.pin);
  if (!watched) std::abort();
  auto pins = PinStore::load(s.pin)->pins;
  const stdfs::path tmp = s.dir / "raw.tmp";
  unsigned i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pins[CapabilityId::make("r", std::to_string(i++)).display()] = orv::sdk::PinState::Approved;
    const std::string text = orv::sdk::serialize_pin_file(pins);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    state.ResumeTiming();
    ::rename(tmp.c_str(), s.pin.c_str());
    auto change = rt.block_on(watched->second->next());
    if (!change || !*change) state.SkipWithError("watch ended");
  }
}

BENCHMARK(BM_PinTransaction)->UseRealTime();
BENCHMARK(BM_RawFlockWriteFsyncRename)->UseRealTime();
BENCHMARK(BM_PinTransactionContended)->UseRealTime();
BENCHMARK(BM_RawFlockWriteFsyncRenameContended)->UseRealTime();
BENCHMARK(BM_PinRead);
BENCHMARK(BM_RawReadJsonParse);
BENCHMARK(BM_WatcherLatency)->UseRealTime()->Iterations(20);
BENCHMARK(BM_WatcherLatencyFromRename)->UseRealTime()->Iterations(20);

}  // namespace
