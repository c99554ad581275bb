// The event log beside what a user would write instead, in the same run:
// - appends of 64 B and 4 KiB events, one at a time and in batches of 100,
//   in memory beside appends to a heap buffer, and on disk under each flush
//   policy beside one write(2) per event (per batch) of the same bytes to an
//   append-only file that a thread of its own flushes as that policy does;
//   the format's own floor, its three records written raw and flushed
//   alike, is the second baseline;
// - an append-and-sync cycle (p50/p99) beside a raw write+fsync of one file;
// - range reads and a tail's backfill beside a raw read of "dat";
// - reopening a channel (recovery) beside a raw read of its three files,
//   reported per GiB;
// - the resident memory of a channel of 1 M and 3 M 64-byte events on disk
//   (after the appends, after a reopen, after reading every event back),
//   beside the same bytes written to a plain file;
// - opening a channel of 40 events whose "idx" was grown with zeros to 1 and
//   8 GiB (peak resident memory and time) beside reading a plain log file
//   grown the same way up to its first zero length;
// - reopening a channel of 1, 10 and 30 M 64-byte events (time, peak and
//   held resident memory), with what the channel proved before and without,
//   beside a plain log file reopened to go on appending.
// Files go below $ORV_BENCH_DIR (default: the system's temporary directory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/async.h"
#include "redex/manager.h"
#include "support/test_runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace orv::redex;

fs::path bench_root() {
  const char* env = std::getenv("ORV_BENCH_DIR");
  fs::path base = env ? fs::path(env) : fs::temp_directory_path();
  fs::path p = base / ("orv-redex-bench-" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

orv::testing::TestRuntime& runtime() {
  static orv::testing::TestRuntime rt(2, "redex-bench");
  return rt;
}

// A manager over a fresh directory; reset() drops every channel and starts
// over, so long runs stay within bounded memory and disk.
struct Fresh {
  fs::path dir = bench_root();
  bool on_disk;
  std::unique_ptr<Redex> redex;
  explicit Fresh(bool disk) : on_disk(disk) { reset(); }
  void reset() {
    redex.reset();
    fs::remove_all(dir);
    fs::create_directories(dir);
    RedexOptions o;
    if (on_disk) o.persistent_dir = dir;
    o.runtime = []() -> orv::Runtime& { return runtime().runtime(); };
    redex = std::make_unique<Redex>(std::move(o));
  }
  ~Fresh() {
    redex.reset();
    fs::remove_all(dir);
  }
};

enum Policy : int { kMemory, kNever, kEvery1, kEvery100, kInterval10ms };

RedexFileConfig config_for(int policy) {
  RedexFileConfig c;
  c.persistent = policy != kMemory;
  if (policy == kEvery1) c.fsync_policy = FsyncEveryN{1};
  if (policy == kEvery100) c.fsync_policy = FsyncEveryN{100};
  if (policy == kInterval10ms) c.fsync_policy = FsyncInterval{std::chrono::milliseconds(10)};
  return c;
}

const char* policy_name(int p) {
  static const char* names[] = {"memory", "never", "every1", "every100", "interval10ms"};
  return names[p];
}

// Appends: args {payload bytes, batch size (1: single appends), policy}.
void BM_Append(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  size_t batch = static_cast<size_t>(state.range(1));
  int policy = static_cast<int>(state.range(2));
  state.SetLabel(policy_name(policy));
  Fresh env(policy != kMemory);
  auto f = *env.redex->open_file(*orv::wire::ChannelName::parse("bench/append"), config_for(policy));
  std::vector<uint8_t> payload(size, 0x5a);
  std::vector<Bytes> items(batch, Bytes::copy_of(payload));
  uint64_t events = 0;
  for (auto _ : state) {
    if (batch == 1) {
      benchmark::DoNotOptimize(f->append(payload));
    } else {
      benchmark::DoNotOptimize(f->append_batch(items));
    }
    events += batch;
    // Keep memory bounded on long runs: start over every 256 MiB.
    if (events * size > (256u << 20)) {
      state.PauseTiming();
      f.reset();
      env.reset();
      f = *env.redex->open_file(*orv::wire::ChannelName::parse("bench/append"), config_for(policy));
      events = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
}

// The flushes a user's own file gets under each policy, done as the channel
// does them: off the writer's path, by a thread of their own that fsyncs the
// files once N events were counted since it last did (requests that come
// while it is busy make one more flush, not one each), or every interval.
class BackgroundFlusher {
 public:
  BackgroundFlusher(int policy, std::vector<int> fds) : fds_(std::move(fds)) {
    if (policy == kEvery1) every_ = 1;
    if (policy == kEvery100) every_ = 100;
    if (policy == kInterval10ms) interval_ = std::chrono::milliseconds(10);
    if (every_ != 0 || interval_.count() != 0) thread_ = std::thread([this] { run(); });
  }
  ~BackgroundFlusher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  // After a write of `events` events.
  void appended(uint64_t events) {
    if (every_ == 0) return;
    since_ += events;
    if (since_ < every_) return;
    since_ = 0;
    {
      std::lock_guard lock(mu_);
      requested_ = true;
    }
    cv_.notify_one();
  }
  uint64_t flushes() const { return flushes_.load(); }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (interval_.count() != 0) {
        cv_.wait_for(lock, interval_, [this] { return stop_; });
      } else {
        cv_.wait(lock, [this] { return stop_ || requested_; });
        requested_ = false;
      }
      if (stop_) break;
      lock.unlock();
      for (int fd : fds_) (void)::fsync(fd);
      flushes_.fetch_add(1);
      lock.lock();
    }
  }
  std::vector<int> fds_;
  uint64_t every_ = 0;
  std::chrono::milliseconds interval_{0};
  uint64_t since_ = 0;  // the writer's own count
  std::mutex mu_;
  std::condition_variable cv_;
  bool requested_ = false, stop_ = false;
  std::atomic<uint64_t> flushes_{0};
  std::thread thread_;
};

// What a user writes instead: one write(2) per event (per batch) to an
// append-only file, of the bytes the channel stores for it (the payload and
// 32 bytes of index and stamp), flushed as the channel's policy flushes.
// Args {payload bytes, batch size, policy}.
void BM_RawFileAppend(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  size_t batch = static_cast<size_t>(state.range(1));
  const int policy = static_cast<int>(state.range(2));
  state.SetLabel(policy_name(policy));
  fs::path dir = bench_root();
  int fd = ::open((dir / "log").c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC, 0644);
  std::vector<uint8_t> record((size + kIdxRecordSize + kTsRecordSize) * batch, 0x5a);
  uint64_t written = 0;
  {
    BackgroundFlusher flusher(policy, {fd});
    for (auto _ : state) {
      benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
      flusher.appended(batch);
      written += size * batch;
      if (written > (256u << 20)) {
        state.PauseTiming();
        (void)::ftruncate(fd, 0);
        written = 0;
        state.ResumeTiming();
      }
    }
    state.counters["flushes"] = static_cast<double>(flusher.flushes());
  }
  ::close(fd);
  fs::remove_all(dir);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
}

// The format's floor: its three records written raw, "dat", then the index
// record, then the stamp, with one write(2) each per event (per batch),
// the three files flushed as the channel's policy flushes them.
void BM_RawThreeFileAppend(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  size_t batch = static_cast<size_t>(state.range(1));
  const int policy = static_cast<int>(state.range(2));
  state.SetLabel(policy_name(policy));
  fs::path dir = bench_root();
  int dat = ::open((dir / "dat").c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC, 0644);
  int idx = ::open((dir / "idx").c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC, 0644);
  int ts = ::open((dir / "ts").c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC, 0644);
  std::vector<uint8_t> payload(size * batch, 0x5a), rec(kIdxRecordSize * batch, 1), stamp(kTsRecordSize * batch, 2);
  uint64_t written = 0;
  {
    BackgroundFlusher flusher(policy, {dat, idx, ts});
    for (auto _ : state) {
      benchmark::DoNotOptimize(::write(dat, payload.data(), payload.size()));
      benchmark::DoNotOptimize(::write(idx, rec.data(), rec.size()));
      benchmark::DoNotOptimize(::write(ts, stamp.data(), stamp.size()));
      flusher.appended(batch);
      written += payload.size();
      if (written > (256u << 20)) {
        state.PauseTiming();
        for (int fd : {dat, idx, ts}) (void)::ftruncate(fd, 0);
        written = 0;
        state.ResumeTiming();
      }
    }
    state.counters["flushes"] = static_cast<double>(flusher.flushes());
  }
  for (int fd : {dat, idx, ts}) ::close(fd);
  fs::remove_all(dir);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
}

// The memory channel's baseline: payload bytes copied into a fresh buffer
// (first touch of new pages included, as the channel's heap pays it) and a
// 20-byte index entry pushed per event.
void BM_RawHeapAppend(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0));
  size_t batch = static_cast<size_t>(state.range(1));
  constexpr size_t kSpan = 256u << 20;
  std::vector<uint8_t> payload(size, 0x5a);
  std::unique_ptr<uint8_t[]> heap(new uint8_t[kSpan]);
  std::vector<std::array<uint8_t, 20>> index;
  size_t used = 0;
  for (auto _ : state) {
    if (used + size * batch > kSpan) {
      state.PauseTiming();
      heap.reset(new uint8_t[kSpan]);
      index.clear();
      used = 0;
      state.ResumeTiming();
    }
    for (size_t i = 0; i < batch; ++i) {
      std::memcpy(heap.get() + used, payload.data(), size);
      used += size;
      index.push_back({});
    }
    benchmark::DoNotOptimize(heap.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch * size));
}

void append_args(benchmark::internal::Benchmark* b) {
  for (int64_t size : {64, 4096}) {
    for (int64_t batch : {1, 100}) {
      for (int policy : {kMemory, kNever, kEvery1, kEvery100, kInterval10ms}) b->Args({size, batch, policy});
    }
  }
}
void heap_args(benchmark::internal::Benchmark* b) {
  for (int64_t size : {64, 4096}) {
    for (int64_t batch : {1, 100}) b->Args({size, batch});
  }
}
void file_args(benchmark::internal::Benchmark* b) {
  for (int64_t size : {64, 4096}) {
    for (int64_t batch : {1, 100}) {
      for (int policy : {kNever, kEvery1, kEvery100, kInterval10ms}) b->Args({size, batch, policy});
    }
  }
}

void report_percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// One 4 KiB append then a sync of the channel's three files.
void BM_AppendSync(benchmark::State& state) {
  Fresh env(true);
  auto f = *env.redex->open_file(*orv::wire::ChannelName::parse("bench/sync"), config_for(kNever));
  std::vector<uint8_t> payload(4096, 1);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f->append(payload));
    benchmark::DoNotOptimize(f->sync());
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  report_percentiles(state, us);
}

// One write(2) of the same bytes to a plain file, then its fsync.
void BM_RawWriteFsync(benchmark::State& state) {
  fs::path dir = bench_root();
  int fd = ::open((dir / "log").c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC, 0644);
  std::vector<uint8_t> record(4096 + kIdxRecordSize + kTsRecordSize, 1);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
    benchmark::DoNotOptimize(::fsync(fd));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  fs::remove_all(dir);
  report_percentiles(state, us);
}

constexpr size_t kReadEvents = 16384;  // 64 MiB of 4 KiB events

// A persistent channel filled with 4 KiB events (closed again, so that the
// benchmark body opens or reads it afresh).
struct Filled {
  Fresh env{true};
  std::shared_ptr<RedexFile> f;
  Filled() {
    f = *env.redex->open_file(*orv::wire::ChannelName::parse("bench/read"), config_for(kNever));
    std::vector<Bytes> batch(256, Bytes::copy_of(std::vector<uint8_t>(4096, 3)));
    for (size_t i = 0; i < kReadEvents / batch.size(); ++i) (void)f->append_batch(batch);
  }
  fs::path gen() const { return channel_dir(env.dir, "bench/read") / generation_dir_name(1); }
};

void BM_ReadRange(benchmark::State& state) {
  Filled filled;
  for (auto _ : state) benchmark::DoNotOptimize(filled.f->read_range(0, kReadEvents));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReadEvents * 4096));
}

// A tail's backfill of the last 1024 events (one full tail buffer).
void BM_TailBackfill(benchmark::State& state) {
  Filled filled;
  for (auto _ : state) {
    auto tail = filled.f->tail(kReadEvents - kDefaultTailCapacity);
    size_t got = 0;
    while (auto item = tail.try_next()) {
      if (!*item) break;
      ++got;
    }
    if (got != kDefaultTailCapacity) state.SkipWithError("short backfill");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDefaultTailCapacity * 4096));
}

void BM_RawReadDat(benchmark::State& state) {
  Filled filled;
  std::vector<uint8_t> buf(kReadEvents * 4096);
  int fd = ::open((filled.gen() / "dat").c_str(), O_RDONLY);
  for (auto _ : state) benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), 0));
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}

// Recovery of a 64 MiB channel; the counter scales it to seconds per GiB.
void BM_Reopen(benchmark::State& state) {
  Filled filled;
  filled.f.reset();
  filled.env.redex.reset();
  for (auto _ : state) {
    RedexOptions o;
    o.persistent_dir = filled.env.dir;
    Redex r(o);
    benchmark::DoNotOptimize(r.open_file(*orv::wire::ChannelName::parse("bench/read"), config_for(kNever)));
  }
  double bytes = kReadEvents * (4096.0 + 28);
  state.counters["s_per_GiB"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * bytes / (1ull << 30),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_RawReadFiles(benchmark::State& state) {
  Filled filled;
  filled.f.reset();
  filled.env.redex.reset();
  for (auto _ : state) {
    for (const char* n : {"idx", "dat", "ts"}) {
      int fd = ::open((filled.gen() / n).c_str(), O_RDONLY);
      std::vector<uint8_t> buf(static_cast<size_t>(fs::file_size(filled.gen() / n)));
      benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), 0));
      ::close(fd);
    }
  }
  double bytes = kReadEvents * (4096.0 + 28);
  state.counters["s_per_GiB"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * bytes / (1ull << 30),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// ---- Resident memory ------------------------------------------------------

struct Resident {
  double total_mb = 0, anon_mb = 0, peak_mb = 0;
};

// Starts the peak of the resident set (VmHWM) afresh from the current one.
void reset_resident_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// This process's resident set, from /proc/self/status, once the allocator
// has handed back what it holds free (so the figure is what is in use).
Resident resident_now() {
  ::malloc_trim(0);
  std::ifstream in("/proc/self/status");
  std::string key;
  Resident r;
  while (in >> key) {
    double kb = 0;
    if (key == "VmRSS:" && in >> kb) r.total_mb = kb / 1024;
    if (key == "RssAnon:" && in >> kb) r.anon_mb = kb / 1024;
    if (key == "VmHWM:" && in >> kb) r.peak_mb = kb / 1024;
    in.ignore(1 << 10, '\n');
  }
  return r;
}

void report_resident(benchmark::State& state, const char* stage, const Resident& start) {
  Resident now = resident_now();
  state.counters[std::string("rss_") + stage + "_MB"] = now.total_mb - start.total_mb;
  state.counters[std::string("anon_") + stage + "_MB"] = now.anon_mb - start.anon_mb;
}

constexpr size_t kResidentEventSize = 64;
constexpr size_t kResidentBatch = 1000;

// A channel on disk filled with N events of 64 B: what it keeps resident
// after the appends, after a reopen by a new manager (and the peak during
// that open), and after every event was read back (in pages of 4096, each
// page's events dropped before the next). Args {events}.
void BM_DiskResident(benchmark::State& state) {
  const size_t events = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Fresh env(true);
    const Resident start = resident_now();
    auto name = *orv::wire::ChannelName::parse("bench/resident");
    {
      auto f = *env.redex->open_file(name, config_for(kNever));
      std::vector<Bytes> batch(kResidentBatch, Bytes::copy_of(std::vector<uint8_t>(kResidentEventSize, 7)));
      for (size_t i = 0; i < events / kResidentBatch; ++i) (void)f->append_batch(batch);
      batch.clear();
      report_resident(state, "appended", start);
      (void)f->close();
    }
    env.redex.reset();
    RedexOptions o;
    o.persistent_dir = env.dir;
    auto redex = std::make_unique<Redex>(std::move(o));
    reset_resident_peak();
    auto f = *redex->open_file(name, config_for(kNever));
    report_resident(state, "reopened", start);
    // The most the open itself held at once (recovery reads the index whole).
    state.counters["peak_reopen_MB"] = resident_now().peak_mb - start.total_mb;
    size_t seen = 0;
    for (uint64_t seq = 0; seq < events; seq += 4096) seen += f->read_range(seq, seq + 4096).size();
    if (seen != events) state.SkipWithError("events missing");
    report_resident(state, "read", start);
    f.reset();
    redex.reset();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events));
}

// The same bytes in a plain file, one write(2) per batch, read back whole in
// the same pages.
void BM_RawDiskResident(benchmark::State& state) {
  const size_t events = static_cast<size_t>(state.range(0));
  const size_t record = kResidentEventSize + kIdxRecordSize + kTsRecordSize;
  for (auto _ : state) {
    fs::path dir = bench_root();
    const Resident start = resident_now();
    int fd = ::open((dir / "log").c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC, 0644);
    std::vector<uint8_t> batch(record * kResidentBatch, 7);
    for (size_t i = 0; i < events / kResidentBatch; ++i) benchmark::DoNotOptimize(::write(fd, batch.data(), batch.size()));
    report_resident(state, "appended", start);
    ::close(fd);
    fd = ::open((dir / "log").c_str(), O_RDONLY);
    report_resident(state, "reopened", start);
    std::vector<uint8_t> page(record * 4096);
    for (uint64_t at = 0; at < events * record; at += page.size()) {
      benchmark::DoNotOptimize(::pread(fd, page.data(), page.size(), static_cast<off_t>(at)));
    }
    report_resident(state, "read", start);
    ::close(fd);
    fs::remove_all(dir);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events));
}

// ---- Opening a damaged channel ---------------------------------------------

constexpr size_t kGrownEvents = 40;

std::vector<uint8_t> grown_payload(size_t i) { return std::vector<uint8_t>(64 + i, static_cast<uint8_t>(i)); }

// A channel of 40 events whose "idx" was grown with zeros (sparse) to N GiB
// (0: undamaged), opened by a new manager each iteration: the peak resident
// memory the open added and the events it serves. The channel is made again
// before every open, so each open meets the damage first. Args {GiB}.
void BM_OpenGrownIndex(benchmark::State& state) {
  const uint64_t grow = uint64_t(state.range(0)) << 30;
  Fresh env(true);
  auto name = *orv::wire::ChannelName::parse("bench/grown");
  const fs::path idx = channel_dir(env.dir, "bench/grown") / generation_dir_name(1) / "idx";
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    env.reset();
    {
      auto f = *env.redex->open_file(name, config_for(kNever));
      for (size_t i = 0; i < kGrownEvents; ++i) (void)f->append(grown_payload(i));
      (void)f->close();
    }
    env.redex.reset();
    if (grow > 0 && ::truncate(idx.c_str(), static_cast<off_t>(grow)) != 0) {
      state.SkipWithError("no sparse files here");
      break;
    }
    RedexOptions o;
    o.persistent_dir = env.dir;
    auto redex = std::make_unique<Redex>(std::move(o));
    const Resident start = resident_now();
    reset_resident_peak();
    state.ResumeTiming();
    bool whole = false;
    {
      auto f = redex->open_file(name, config_for(kNever));
      state.PauseTiming();
      peak = std::max(peak, resident_now().peak_mb - start.total_mb);
      whole = f && (*f)->read_range(0, kGrownEvents).size() == kGrownEvents && (*f)->next_seq() == kGrownEvents;
    }
    redex.reset();
    if (!whole) {
      state.SkipWithError("events missing or seqs lost");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["peak_open_MB"] = peak;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kGrownEvents));
}

// The same payloads in a plain length-prefixed file, flushed and grown the
// same way, read back until the first zero length, as its own writer would.
void BM_RawOpenGrownFile(benchmark::State& state) {
  const uint64_t grow = uint64_t(state.range(0)) << 30;
  fs::path dir = bench_root();
  const fs::path log = dir / "grown.log";
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      for (size_t i = 0; i < kGrownEvents; ++i) {
        auto p = grown_payload(i);
        uint32_t n = static_cast<uint32_t>(p.size()) + 1;
        benchmark::DoNotOptimize(::write(fd, &n, sizeof n));
        benchmark::DoNotOptimize(::write(fd, p.data(), p.size()));
      }
      ::fsync(fd);
      if (grow > 0) benchmark::DoNotOptimize(::ftruncate(fd, static_cast<off_t>(grow)));
      ::close(fd);
    }
    const Resident start = resident_now();
    reset_resident_peak();
    state.ResumeTiming();
    int fd = ::open(log.c_str(), O_RDONLY);
    std::vector<std::vector<uint8_t>> events;
    for (uint64_t at = 0;;) {
      uint32_t n = 0;
      if (::pread(fd, &n, sizeof n, static_cast<off_t>(at)) != sizeof n || n == 0) break;
      std::vector<uint8_t> p(n - 1);
      if (::pread(fd, p.data(), p.size(), static_cast<off_t>(at + sizeof n)) != static_cast<ssize_t>(p.size())) break;
      events.push_back(std::move(p));
      at += sizeof n + n - 1;
    }
    ::close(fd);
    state.PauseTiming();
    peak = std::max(peak, resident_now().peak_mb - start.total_mb);
    if (events.size() != kGrownEvents) {
      state.SkipWithError("events missing");
      break;
    }
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.counters["peak_open_MB"] = peak;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kGrownEvents));
}

// ---- Reopening a long channel ---------------------------------------------

constexpr size_t kLongEventSize = 64;
constexpr size_t kLongBatch = 1000;

// A channel of N 64-byte events on disk, written once per N and kept for
// the run (the page cache holds it, as it holds a log a restarted process
// finds again).
const fs::path& long_channel(size_t events) {
  static std::vector<std::pair<size_t, std::unique_ptr<Fresh>>> made;
  for (auto& [n, env] : made) {
    if (n == events) return env->dir;
  }
  // One at a time: the disk holds a few GiB per 10 M events.
  made.clear();
  auto env = std::make_unique<Fresh>(true);
  {
    auto f = *env->redex->open_file(*orv::wire::ChannelName::parse("bench/long"), config_for(kNever));
    std::vector<Bytes> batch(kLongBatch, Bytes::copy_of(std::vector<uint8_t>(kLongEventSize, 9)));
    for (size_t i = 0; i < events / kLongBatch; ++i) (void)f->append_batch(batch);
    (void)f->close();
  }
  env->redex.reset();
  made.emplace_back(events, std::move(env));
  return made.back().second->dir;
}

// Reopens the channel `name` of N events in `dir` by a new manager each
// time: the time of the open, the peak resident memory it added and, with
// `held`, what stays resident with the channel open. A closed channel is
// closed again; a crashed one is let go without a close, as its writer was,
// so that nothing moves its files.
void reopen_each_time(benchmark::State& state, const fs::path& dir, const char* channel, size_t events, bool close,
                      bool held) {
  auto name = *orv::wire::ChannelName::parse(channel);
  double peak = 0, resident = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RedexOptions o;
    o.persistent_dir = dir;
    auto redex = std::make_unique<Redex>(std::move(o));
    const Resident start = resident_now();
    reset_resident_peak();
    state.ResumeTiming();
    auto f = redex->open_file(name, config_for(kNever));
    state.PauseTiming();
    peak = std::max(peak, resident_now().peak_mb - start.total_mb);
    resident = std::max(resident, resident_now().total_mb - start.total_mb);
    if (!f || (*f)->next_seq() != events || (*f)->read_range(events - 1, events).size() != 1) {
      state.SkipWithError("events missing");
      break;
    }
    if (close) (void)(*f)->close();
    f = {};
    redex.reset();
    state.ResumeTiming();
  }
  state.counters["peak_open_MB"] = peak;
  if (held) state.counters["rss_open_MB"] = resident;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events));
}

// Reopening a channel of N 64-byte events by a new manager: the time, the
// peak resident memory the open added, and what stays resident with the
// channel open.
void BM_ReopenLong(benchmark::State& state) {
  const size_t events = static_cast<size_t>(state.range(0));
  reopen_each_time(state, long_channel(events), "bench/long", events, true, true);
}

// A channel of N 64-byte events left as a crash leaves it: flushed (as the
// background task or a sync does) up to its last 1,000 events, which were
// appended after that flush, and then let go without a close, so that
// nothing moves the files or the mark of what was flushed. Reopened by a new
// manager each time (nothing the open does changes the files): the open
// tests what came after the flush.
const fs::path& crashed_channel(size_t events) {
  static std::vector<std::pair<size_t, std::unique_ptr<Fresh>>> made;
  for (auto& [n, env] : made) {
    if (n == events) return env->dir;
  }
  made.clear();
  auto env = std::make_unique<Fresh>(true);
  env->redex.reset();
  {
    RedexOptions o;
    o.persistent_dir = env->dir;
    Redex writer(std::move(o));
    auto f = *writer.open_file(*orv::wire::ChannelName::parse("bench/crashed"), config_for(kNever));
    std::vector<Bytes> batch(kLongBatch, Bytes::copy_of(std::vector<uint8_t>(kLongEventSize, 9)));
    for (size_t i = 0; i + 1 < events / kLongBatch; ++i) (void)f->append_batch(batch);
    (void)f->sync();
    (void)f->append_batch(batch);
  }
  made.emplace_back(events, std::move(env));
  return made.back().second->dir;
}

void BM_ReopenAfterCrash(benchmark::State& state) {
  const size_t events = static_cast<size_t>(state.range(0));
  reopen_each_time(state, crashed_channel(events), "bench/crashed", events, false, false);
}

// The baselines' plain log: each event a 4-byte length and its bytes,
// written in batches and flushed once.
void write_plain_log(const fs::path& log, size_t events) {
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<uint8_t> batch;
  for (size_t i = 0; i < kLongBatch; ++i) {
    const uint32_t n = kLongEventSize;
    batch.insert(batch.end(), reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + 4);
    batch.insert(batch.end(), kLongEventSize, 9);
  }
  for (size_t i = 0; i < events / kLongBatch; ++i) benchmark::DoNotOptimize(::write(fd, batch.data(), batch.size()));
  ::fsync(fd);
  ::close(fd);
}

// The same events in a plain file (each a 4-byte length and its bytes),
// written and flushed alike, reopened as its own writer would to go on
// appending: opened, its length read, its last record read and checked.
void BM_RawReopenLog(benchmark::State& state) {
  const size_t events = static_cast<size_t>(state.range(0));
  fs::path dir = bench_root();
  const fs::path log = dir / "long.log";
  write_plain_log(log, events);
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Resident start = resident_now();
    reset_resident_peak();
    state.ResumeTiming();
    int fd = ::open(log.c_str(), O_RDWR | O_APPEND);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    uint8_t last[4 + kLongEventSize];
    const bool whole = ::pread(fd, last, sizeof last, end - static_cast<off_t>(sizeof last)) ==
                           static_cast<ssize_t>(sizeof last) &&
                       last[0] == kLongEventSize && end == static_cast<off_t>(events * sizeof last);
    ::close(fd);
    state.PauseTiming();
    peak = std::max(peak, resident_now().peak_mb - start.total_mb);
    if (!whole) {
      state.SkipWithError("log damaged");
      break;
    }
    state.ResumeTiming();
  }
  fs::remove_all(dir);
  state.counters["peak_open_MB"] = peak;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events));
}

// A channel of N 64-byte events written and closed in a directory of its
// own for one benchmark (every Fresh starts its directory over, so one kept
// across benchmarks would be removed by the next).
std::unique_ptr<Fresh> closed_long_channel(size_t events) {
  auto env = std::make_unique<Fresh>(true);
  auto f = *env->redex->open_file(*orv::wire::ChannelName::parse("bench/long"), config_for(kNever));
  std::vector<Bytes> batch(kLongBatch, Bytes::copy_of(std::vector<uint8_t>(kLongEventSize, 9)));
  for (size_t i = 0; i < events / kLongBatch; ++i) (void)f->append_batch(batch);
  (void)f->close();
  env->redex.reset();
  return env;
}

// That channel opened again by a manager of its own, as a restarted process
// would.
struct ReopenedLong {
  std::unique_ptr<Fresh> env;
  std::unique_ptr<Redex> redex;
  std::shared_ptr<RedexFile> file;
};

ReopenedLong reopened_long_channel(size_t events) {
  ReopenedLong out;
  out.env = closed_long_channel(events);
  RedexOptions o;
  o.persistent_dir = out.env->dir;
  out.redex = std::make_unique<Redex>(std::move(o));
  out.file = *out.redex->open_file(*orv::wire::ChannelName::parse("bench/long"), config_for(kNever));
  return out;
}

// A full read of a reopened channel of N 64-byte events: the entries from
// "idx" and the payloads from "dat" where they lie, every payload tested.
void BM_ReadLong(benchmark::State& state) {
  const size_t events = static_cast<size_t>(state.range(0));
  auto long_channel = reopened_long_channel(events);
  auto& f = long_channel.file;
  for (auto _ : state) {
    auto got = f->read_range(0, events);
    if (got.size() != events) {
      state.SkipWithError("events missing");
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  (void)f->close();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * events * kLongEventSize));
}

// A tail of a reopened channel of N 64-byte events catching up from its
// last tail buffer's worth of events.
void BM_TailLong(benchmark::State& state) {
  const size_t events = static_cast<size_t>(state.range(0));
  auto long_channel = reopened_long_channel(events);
  auto& f = long_channel.file;
  for (auto _ : state) {
    auto tail = f->tail(events - kDefaultTailCapacity);
    size_t got = 0;
    while (auto item = tail.try_next()) {
      if (!*item) break;
      ++got;
    }
    if (got != kDefaultTailCapacity) {
      state.SkipWithError("short catch-up");
      break;
    }
  }
  (void)f->close();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDefaultTailCapacity));
}

// The same events in a plain file (each a 4-byte length and its bytes),
// read whole a MiB at a time into one buffer per event.
void BM_RawReadLog(benchmark::State& state) {
  const size_t events = static_cast<size_t>(state.range(0));
  fs::path dir = bench_root();
  const fs::path log = dir / "read.log";
  write_plain_log(log, events);
  std::vector<uint8_t> block(1u << 20);
  for (auto _ : state) {
    int fd = ::open(log.c_str(), O_RDONLY);
    std::vector<std::vector<uint8_t>> out;
    out.reserve(events);
    size_t have = 0;
    off_t at = 0;
    for (;;) {
      ssize_t n = ::pread(fd, block.data() + have, block.size() - have, at);
      if (n <= 0) break;
      at += n;
      have += static_cast<size_t>(n);
      size_t pos = 0;
      while (have - pos >= 4) {
        uint32_t len = 0;
        std::memcpy(&len, block.data() + pos, 4);
        if (have - pos < 4 + len) break;
        out.emplace_back(block.data() + pos + 4, block.data() + pos + 4 + len);
        pos += 4 + len;
      }
      std::memmove(block.data(), block.data() + pos, have - pos);
      have -= pos;
    }
    ::close(fd);
    if (out.size() != events) {
      state.SkipWithError("events missing");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  fs::remove_all(dir);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * events));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * events * kLongEventSize));
}

void long_args(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1000000, 10000000, 30000000}) b->Arg(n);
}

BENCHMARK(BM_Append)->Apply(append_args)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_RawFileAppend)->Apply(file_args)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_RawThreeFileAppend)->Apply(file_args)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_RawHeapAppend)->Apply(heap_args)->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_AppendSync)->Iterations(300)->UseRealTime();
BENCHMARK(BM_RawWriteFsync)->Iterations(300)->UseRealTime();
BENCHMARK(BM_ReadRange)->UseRealTime();
BENCHMARK(BM_TailBackfill)->UseRealTime();
BENCHMARK(BM_RawReadDat)->UseRealTime();
BENCHMARK(BM_Reopen)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawReadFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiskResident)->Arg(1000000)->Arg(3000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenGrownIndex)->Arg(0)->Arg(1)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawOpenGrownFile)->Arg(0)->Arg(1)->Arg(8)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReopenLong)->Apply(long_args)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReopenAfterCrash)->Apply(long_args)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadLong)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TailLong)->Arg(1000000)->UseRealTime();
BENCHMARK(BM_RawReadLog)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawReopenLog)->Arg(1000000)->Arg(10000000)->Arg(30000000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawDiskResident)->Arg(1000000)->Arg(3000000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
