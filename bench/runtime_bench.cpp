// Throughput of the task runtime: spawning tasks, a round trip through
// block_on, and the bounded channel under 8 threads, each beside a plain
// counterpart (raw asio posts; a mutex and condition-variable queue).
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "common/async.h"
#include "common/channel.h"
#include "common/runtime.h"

namespace {

constexpr int kBatch = 1000;
constexpr int kWorkers = 8;

// The static local builds the runtime on the first call and hands the same one to each later
// caller. The benchmarks here call this before their timing loop, so starting the 8 workers is not
// part of what they measure.
orv::Runtime& shared_runtime() {
  static std::unique_ptr<orv::Runtime> rt = [] {
    orv::RuntimeOptions opts;
    opts.thread_name = "orv-bench";
    opts.worker_threads = kWorkers;
    return std::move(*orv::Runtime::create(opts));
  }();
  return *rt;
}

void BM_SpawnAndComplete(benchmark::State& state) {
  auto& rt = shared_runtime();
  for (auto _ : state) {
    std::latch done(kBatch);
    for (int i = 0; i < kBatch; ++i) {
      // The latch is a parameter and not a capture because the lambda object dies at the end of
      // this statement, while the coroutine may still run later. Parameters live in the coroutine
      // frame; captures stay in the lambda and would dangle.
      orv::spawn(rt, [](std::latch& l) -> asio::awaitable<void> {
        l.count_down();
        co_return;
      }(done));
    }
    // The tasks refer to a latch on this stack frame, so the iteration may not end before all 1000
    // have counted down.
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// The work happens on the worker threads while this one waits, so rates have to come from wall
// time and not from this thread's CPU time.
BENCHMARK(BM_SpawnAndComplete)->UseRealTime();

// Peer: the same number of plain handlers posted to the same io_context.
void BM_RawAsioPost(benchmark::State& state) {
  auto& rt = shared_runtime();
  for (auto _ : state) {
    std::latch done(kBatch);
    // A capture is fine here, unlike in the coroutine above: the posted handler is itself stored
    // until it runs and carries the reference with it.
    for (int i = 0; i < kBatch; ++i) asio::post(rt.io_context(), [&done] { done.count_down(); });
    done.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawAsioPost)->UseRealTime();

void BM_BlockOnRoundTrip(benchmark::State& state) {
  auto& rt = shared_runtime();
  for (auto _ : state) {
    auto r = orv::block_on(rt, []() -> asio::awaitable<int> { co_return 1; }());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockOnRoundTrip)->UseRealTime();

// Must stay divisible by kSides: each producer sends 200,000 / 4 = 50,000 items, and a remainder
// would be counted as processed without being sent.
constexpr int kItems = 200'000;
constexpr int kSides = kWorkers / 2;  // producers and consumers

// 4 producer tasks and 4 consumer tasks on 8 workers through one channel.
void BM_ChannelTasks(benchmark::State& state) {
  auto& rt = shared_runtime();
  const auto capacity = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    // A new channel for each iteration, since closing it is what ends the consumers. The tasks get
    // copies, and the close below reaches them only because copies share one queue.
    orv::Channel<int> ch(capacity);
    std::vector<orv::JoinHandle> producers, consumers;
    for (int p = 0; p < kSides; ++p) {
      producers.push_back(orv::spawn(rt, [](orv::Channel<int> ch) -> asio::awaitable<void> {
        for (int i = 0; i < kItems / kSides; ++i) (void)co_await ch.send(i);
      }(ch)));
    }
    for (int c = 0; c < kSides; ++c) {
      consumers.push_back(orv::spawn(rt, [](orv::Channel<int> ch) -> asio::awaitable<void> {
        while (co_await ch.receive()) {
        }
      }(ch)));
    }
    // The order matters: producers finish first, so that no send meets a closed channel; the close
    // then lets consumers drain and leave their loops. Joining consumers before the close would
    // wait forever.
    for (auto& h : producers) (void)h.join_blocking();
    ch.close();
    for (auto& h : consumers) (void)h.join_blocking();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelTasks)->Arg(16)->Arg(1024)->UseRealTime();

// The same channel driven by 8 plain threads with the blocking calls.
void BM_ChannelThreads(benchmark::State& state) {
  const auto capacity = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    orv::Channel<int> ch(capacity);
    std::vector<std::thread> threads;
    for (int p = 0; p < kSides; ++p) {
      threads.emplace_back([ch] {
        for (int i = 0; i < kItems / kSides; ++i) (void)ch.send_blocking(i);
      });
    }
    std::vector<std::thread> receivers;
    for (int c = 0; c < kSides; ++c) {
      receivers.emplace_back([ch] {
        while (ch.receive_blocking()) {
        }
      });
    }
    for (auto& t : threads) t.join();
    ch.close();
    for (auto& t : receivers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ChannelThreads)->Arg(16)->Arg(1024)->UseRealTime();

// Peer: a plain bounded MPMC queue, one mutex and two condition variables.
class PlainQueue {
 public:
  explicit PlainQueue(size_t cap) : cap_(cap) {}
  void push(int v) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [&] { return q_.size() < cap_; });
    q_.push_back(v);
    not_empty_.notify_one();
  }
  bool pop(int& v) {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [&] { return !q_.empty() || closed_; });
    // Reached with an empty queue only after close(). Items left at that point are still handed
    // out: with 3 queued, three more pops return true and the fourth returns false.
    if (q_.empty()) return false;
    v = q_.front();
    q_.pop_front();
    not_full_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // Several consumers may be asleep at once and each has to see closed_; waking just one would
    // leave the others blocked and their joins hanging.
    not_empty_.notify_all();
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<int> q_;
  bool closed_ = false;
};

void BM_PlainQueueThreads(benchmark::State& state) {
  const auto capacity = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    PlainQueue q(capacity);
    std::vector<std::thread> producers, consumers;
    for (int p = 0; p < kSides; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kItems / kSides; ++i) q.push(i);
      });
    }
    for (int c = 0; c < kSides; ++c) {
      consumers.emplace_back([&] {
        int v;
        while (q.pop(v)) {
        }
      });
    }
    for (auto& t : producers) t.join();
    q.close();
    for (auto& t : consumers) t.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_PlainQueueThreads)->Arg(16)->Arg(1024)->UseRealTime();

}  // namespace
