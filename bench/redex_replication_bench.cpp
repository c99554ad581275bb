// Replication in one process over loopback UDP: events/s and MB/s from a
// leader to two replicas beside a raw reliable mesh stream carrying the same
// bytes to the same two nodes; the idle cost, CPU of two paired nodes whose
// managers keep N replicated channels beside the same nodes with none; and
// a writer appending as fast as the group lets it, with 1 or 3 replicas and
// 64-byte or 1 KiB events, beside a plain file appended to at full speed and
// copied over TCP on loopback to as many readers as it grows. Both report
// the events per second every follower (replica or reader) received, the
// slowest one's count being the speed, and how far behind the writer they
// ran; run in turns.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.h"
#include "mesh/test_support.h"
#include "redex/manager.h"
#include "wire/shared_bytes.h"

namespace {

using namespace orv;
using mesh::testing::build;
using mesh::testing::pair_up;
using mesh::testing::random_psk;
using mesh::testing::test_config;

void BM_ReplicationIdleCpu(benchmark::State& state) {
  const int channels = int(state.range(0));
  orv::testing::TestRuntime rt{2, "repl-bench"};
  const auto psk = random_psk();
  auto a = build(rt, test_config(psk));
  auto b = build(rt, test_config(psk));
  pair_up(rt, a, b);
  a->start(rt.runtime());
  b->start(rt.runtime());
  std::vector<std::unique_ptr<redex::Redex>> managers;
  std::vector<std::shared_ptr<redex::RedexFile>> files;
  for (auto& node : {a, b}) {
    redex::RedexOptions o;
    o.runtime = [&rt]() -> Runtime& { return rt.runtime(); };
    managers.push_back(std::make_unique<redex::Redex>(std::move(o)));
    managers.back()->enable_replication(node);
  }
  redex::RedexFileConfig fc;
  redex::RedexReplicationConfig rc;
  rc.placement = redex::PlacementPinned{{a->node_id(), b->node_id()}};
  fc.replication = rc;
  for (int i = 0; i < channels; ++i) {
    for (auto& m : managers) {
      auto f = m->open_file(*wire::ChannelName::parse("idle/" + std::to_string(i)), fc);
      if (!f) {
        state.SkipWithError("open_file failed");
        break;
      }
      files.push_back(std::move(*f));
    }
  }
  // Past joining and the first election.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double cpu_ns = 0, wall_s = 0;
  for (auto _ : state) {
    const double c0 = bench::process_cpu_ns();
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    cpu_ns += bench::process_cpu_ns() - c0;
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
  }
  state.counters["cpu_ms_per_s"] = cpu_ns / 1e6 / wall_s;
  files.clear();
  managers.clear();
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}
BENCHMARK(BM_ReplicationIdleCpu)->Arg(0)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Three {
  orv::testing::TestRuntime rt{3, "repl-bench3"};
  std::vector<std::shared_ptr<mesh::MeshNode>> nodes;
  explicit Three(size_t n = 3) {
    const auto psk = random_psk();
    for (size_t i = 0; i < n; ++i) {
      auto c = test_config(psk);
      c.session_timeout = std::chrono::seconds(60);
      nodes.push_back(build(rt, c));
    }
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) pair_up(rt, nodes[i], nodes[j]);
    for (auto& n : nodes) n->start(rt.runtime());
  }
  ~Three() {
    for (auto& n : nodes) rt.block_on(n->shutdown());
  }
};

// One channel replicated on all three nodes, each with a manager of its
// own, and the node that leads it once the others follow and an append has
// been confirmed (the payload given).
struct Group {
  std::vector<std::unique_ptr<redex::Redex>> managers;
  std::vector<std::shared_ptr<redex::RedexFile>> files;
  std::optional<size_t> leader;

  Group(Three& t, const std::string& name, redex::RedexReplicationConfig rc, const std::vector<uint8_t>& first) {
    redex::RedexFileConfig fc;
    rc.heartbeat_ms = 100;
    std::vector<uint64_t> pinned;
    for (auto& node : t.nodes) pinned.push_back(node->node_id());
    rc.placement = redex::PlacementPinned{pinned};
    fc.replication = rc;
    for (auto& node : t.nodes) {
      redex::RedexOptions o;
      o.runtime = [&t]() -> Runtime& { return t.rt.runtime(); };
      managers.push_back(std::make_unique<redex::Redex>(std::move(o)));
      managers.back()->enable_replication(node);
      files.push_back(*managers.back()->open_file(*wire::ChannelName::parse(name), fc));
    }
    for (int tries = 0; tries < 600 && !leader; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      size_t leaders = 0, replicas = 0;
      std::optional<size_t> l;
      for (size_t i = 0; i < t.nodes.size(); ++i) {
        auto st = managers[i]->replication_status(name);
        leaders += st && st->role == 0;
        replicas += st && st->role == 1;
        if (st && st->role == 0) l = i;
      }
      if (leaders == 1 && replicas + 1 == t.nodes.size() && files[*l]->append(first)) leader = l;
    }
  }
  ~Group() {
    files.clear();
    managers.clear();
  }
};

size_t events_for(size_t size) { return size <= 64 ? 20000 : 5000; }

void BM_ReplicationToTwoReplicas(benchmark::State& state) {
  const size_t size = size_t(state.range(0)), count = events_for(size);
  Three t;
  const std::vector<uint8_t> payload(size, 0x5a);
  Group g(t, "bench/repl", {}, payload);
  auto& files = g.files;
  if (!g.leader) {
    state.SkipWithError("no leader");
    return;
  }
  const std::optional<size_t> leader = g.leader;
  uint64_t total = 1;
  for (auto _ : state) {
    for (size_t i = 0; i < count; ++i) (void)files[*leader]->append(payload);
    total += count;
    for (size_t i = 0; i < 3; ++i)
      while (files[i]->next_seq() < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.counters["events_per_s"] = benchmark::Counter(double(total - 1), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(double((total - 1) * size) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReplicationToTwoReplicas)->Arg(64)->Arg(4096)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: the same bytes on one reliable stream from node 0 to each of
// the other two, until both have received every event.
void BM_RawReliableStreamToTwo(benchmark::State& state) {
  const size_t size = size_t(state.range(0)), count = events_for(size);
  Three t;
  std::vector<wire::SharedBytes> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>(size, 0x5a)));
  uint64_t stream_id = 100, total = 0;
  for (auto _ : state) {
    auto in1 = t.nodes[1]->streams().open_stream_inbox(stream_id, count);
    auto in2 = t.nodes[2]->streams().open_stream_inbox(stream_id, count);
    auto s1 = t.nodes[0]->streams().open_stream(t.nodes[1]->node_id(), stream_id, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
    auto s2 = t.nodes[0]->streams().open_stream(t.nodes[2]->node_id(), stream_id, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
    for (size_t i = 0; i < count; i += batch.size()) {
      (void)t.rt.block_on(t.nodes[0]->streams().send_with_retry(*s1, batch, 4096));
      (void)t.rt.block_on(t.nodes[0]->streams().send_with_retry(*s2, batch, 4096));
    }
    size_t got = 0;
    for (auto* inbox : {in1.get(), in2.get()})
      for (size_t g = 0; g < count && inbox->recv_timeout(std::chrono::seconds(5)); ++g) ++got;
    if (got != 2 * count) state.SkipWithError("events lost on a reliable stream");
    total += count;
    ++stream_id;
  }
  state.counters["events_per_s"] = benchmark::Counter(double(total), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(double(total * size) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawReliableStreamToTwo)->Arg(64)->Arg(4096)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Lag of a follower behind a writer, in time: for each sample of the
// follower's count, how long ago the writer had reached it.
class LagSampler {
 public:
  void sample(uint64_t written, uint64_t followed) {
    const auto now = std::chrono::steady_clock::now();
    history_.emplace_back(now, written);
    // The first instant the writer's count was past the follower's.
    auto it = std::upper_bound(history_.begin(), history_.end(), followed,
                               [](uint64_t f, const auto& h) { return f < h.second; });
    lags_ms_.push_back(it == history_.end() ? 0.0
                                            : std::chrono::duration<double, std::milli>(now - it->first).count());
  }
  void report(benchmark::State& state, uint64_t written, uint64_t followed, double seconds) const {
    auto l = lags_ms_;
    std::sort(l.begin(), l.end());
    if (l.empty()) l.push_back(0);
    // The speed is what every follower received, not what was written.
    state.SetItemsProcessed(int64_t(followed));
    state.SetIterationTime(seconds);
    state.counters["writer_events_per_s"] = double(written) / seconds;
    state.counters["followed_events_per_s"] = double(followed) / seconds;
    state.counters["lag_p50_ms"] = l[l.size() / 2];
    state.counters["lag_p90_ms"] = l[l.size() * 9 / 10];
    state.counters["lag_p99_ms"] = l[l.size() * 99 / 100];
    state.counters["lag_max_ms"] = l.back();
  }

 private:
  std::vector<std::pair<std::chrono::steady_clock::time_point, uint64_t>> history_;
  std::vector<double> lags_ms_;
};

constexpr auto kWriterRun = std::chrono::seconds(5);

// Arguments: replicas (followers), event size; the sync class the replicas
// ask in. A Normal answer is charged to the leader's bandwidth budget, a
// bucket at the channel's share of a 125 MB/s link that all its replicas
// draw from: 1 KiB events meet it near 120 k events/s in all, and a window
// it refuses waits for the replica's next tick. Bypass skips the bucket's
// pacing, so its case shows what the replication itself moves.
void lag_under_writer(benchmark::State& state, redex::BudgetClass sync_class) {
  const size_t followers = size_t(state.range(0)), size = size_t(state.range(1));
  Three t(followers + 1);
  const std::vector<uint8_t> payload(size, 0x5a);
  redex::RedexReplicationConfig rc;
  rc.replication_budget_fraction = 1.0f;
  rc.sync_class = sync_class;
  Group g(t, "bench/lag", rc, payload);
  auto& files = g.files;
  if (!g.leader) {
    state.SkipWithError("no leader");
    return;
  }
  const std::optional<size_t> leader = g.leader;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> refused{0};
    const uint64_t base = files[*leader]->next_seq();
    std::thread writer([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!files[*leader]->append(payload)) {
          refused.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    LagSampler lag;
    const auto start = std::chrono::steady_clock::now();
    auto slowest = [&] {
      uint64_t r = ~uint64_t{0};
      for (size_t i = 0; i < files.size(); ++i) {
        if (i != *leader) r = std::min(r, files[i]->next_seq());
      }
      return r;
    };
    while (std::chrono::steady_clock::now() - start < kWriterRun) {
      lag.sample(files[*leader]->next_seq() - base, slowest() - base);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t written = files[*leader]->next_seq() - base, followed = slowest() - base;
    stop = true;
    writer.join();
    lag.report(state, written, followed, seconds);
    state.counters["refused"] = double(refused.load());
  }
}

void BM_ReplicationLagUnderWriter(benchmark::State& state) { lag_under_writer(state, redex::BudgetClass::Normal); }
void BM_ReplicationLagUnderWriterBypass(benchmark::State& state) { lag_under_writer(state, redex::BudgetClass::Bypass); }

// The baseline: a writer appends records to a plain file as fast as it
// can; one copier per reader reads what the file has grown by and sends it
// over a TCP socket on loopback, where the reader counts the records.
// Arguments: readers, record size.
void BM_TcpCopyOfAppendStream(benchmark::State& state) {
  const size_t readers = size_t(state.range(0)), size = size_t(state.range(1));
  const auto path = std::filesystem::temp_directory_path() / ("orv-bench-append-" + std::to_string(::getpid()));
  for (auto _ : state) {
    const int wfd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ls, int(readers));
    socklen_t alen = sizeof a;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen);
    struct Copy {
      int rfd = -1, out = -1, in = -1;
      std::atomic<uint64_t> received{0};
    };
    std::vector<std::unique_ptr<Copy>> copies;
    bool ready = wfd >= 0;
    for (size_t i = 0; i < readers && ready; ++i) {
      auto c = std::make_unique<Copy>();
      c->rfd = ::open(path.c_str(), O_RDONLY);
      c->out = ::socket(AF_INET, SOCK_STREAM, 0);
      const int one = 1;
      ::setsockopt(c->out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ready = c->rfd >= 0 && ::connect(c->out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      c->in = ready ? ::accept(ls, nullptr, nullptr) : -1;
      copies.push_back(std::move(c));
    }
    if (!ready) {
      state.SkipWithError("setup failed");
      return;
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> written{0};
    std::thread writer([&] {
      const std::vector<uint8_t> rec(size, 0x5a);
      while (!stop.load(std::memory_order_relaxed)) {
        if (::write(wfd, rec.data(), rec.size()) == ssize_t(rec.size())) written.fetch_add(1, std::memory_order_release);
      }
    });
    std::vector<std::thread> threads;
    for (auto& c : copies) {
      threads.emplace_back([&stop, c = c.get()] {
        std::vector<uint8_t> buf(1 << 18);
        for (;;) {
          const ssize_t n = ::read(c->rfd, buf.data(), buf.size());
          if (n > 0) {
            for (ssize_t at = 0; at < n;) {
              const ssize_t m = ::write(c->out, buf.data() + at, size_t(n - at));
              if (m <= 0) return;
              at += m;
            }
          } else if (stop.load()) {
            ::shutdown(c->out, SHUT_WR);
            return;
          } else {
            std::this_thread::yield();
          }
        }
      });
      threads.emplace_back([size, c = c.get()] {
        std::vector<uint8_t> buf(1 << 18);
        uint64_t bytes = 0;
        for (ssize_t n; (n = ::read(c->in, buf.data(), buf.size())) > 0;) {
          bytes += uint64_t(n);
          c->received.store(bytes / size, std::memory_order_release);
        }
      });
    }
    auto slowest = [&] {
      uint64_t r = ~uint64_t{0};
      for (auto& c : copies) r = std::min(r, c->received.load(std::memory_order_acquire));
      return r;
    };
    LagSampler lag;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kWriterRun) {
      lag.sample(written.load(std::memory_order_acquire), slowest());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    lag.report(state, written.load(), slowest(), seconds);
    stop = true;
    writer.join();
    for (auto& th : threads) th.join();
    for (auto& c : copies) {
      for (int fd : {c->rfd, c->out, c->in}) ::close(fd);
    }
    for (int fd : {wfd, ls}) ::close(fd);
    std::filesystem::remove(path);
  }
}

// In turns, so both see the same machine.
BENCHMARK(BM_ReplicationLagUnderWriter)->Args({1, 64})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpCopyOfAppendStream)->Args({1, 64})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplicationLagUnderWriter)->Args({1, 1024})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpCopyOfAppendStream)->Args({1, 1024})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplicationLagUnderWriter)->Args({3, 64})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpCopyOfAppendStream)->Args({3, 64})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplicationLagUnderWriter)->Args({3, 1024})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpCopyOfAppendStream)->Args({3, 1024})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplicationLagUnderWriterBypass)->Args({1, 1024})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplicationLagUnderWriterBypass)->Args({3, 1024})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
