#include "common/runtime.h"

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/async.h"
#include "common/async_semaphore.h"
#include "common/async_waiter.h"
#include "common/channel.h"
#include "common/runtime_test_support.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

using orv::runtime_test::eventually;
using orv::runtime_test::make_runtime;
using orv::runtime_test::thread_name;

TEST(RuntimeTest, RejectsOptionsThatCannotWork) {
  RuntimeOptions opts;
  opts.max_blocking_threads = 0;
  auto rt = Runtime::create(opts);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().kind, RuntimeErrorKind::BuildFailed);
  EXPECT_EQ(rt.error().message, "max_blocking_threads must be at least 1");

  opts = RuntimeOptions{};
  opts.blocking_keep_alive = 0ms;
  rt = Runtime::create(opts);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().message, "blocking_keep_alive must be positive");
}

// Threads of this process whose name is `name`, as the kernel lists them.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST(RuntimeTest, DefaultsToOneWorkerPerProcessor) {
  RuntimeOptions opts;
  opts.thread_name = "orv-rt-default";
  auto rt = Runtime::create(opts);
  ASSERT_TRUE(rt);
  // Counted from the kernel's list of threads against its count of online
  // processors; no blocking job ran, so every thread of that name is a worker.
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(processors, 0);
  EXPECT_TRUE(eventually([&] { return threads_named("orv-rt-default") == size_t(processors); }))
      << threads_named("orv-rt-default") << " workers for " << processors << " processors";
  EXPECT_EQ((*rt)->max_blocking_threads(), 512u);
}

TEST(RuntimeTest, ThreadsAreNamedAndMarked) {
  auto rt = make_runtime(3, "orv-py-async");
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_FALSE(Runtime::inside_any_runtime());
  EXPECT_FALSE(Runtime::on_worker_thread());

  struct Seen {
    std::string name;
    Runtime* current;
    bool inside;
    bool worker;
  };
  auto probe = [] {
    return Seen{thread_name(), Runtime::current(), Runtime::inside_any_runtime(), Runtime::on_worker_thread()};
  };
  // A spawned task runs on a worker (a block_on runs its task on the caller's
  // own thread instead).
  std::pair<Seen, Seen> seen;
  auto probed = spawn(*rt, [](std::pair<Seen, Seen>& out, decltype(probe) p) -> asio::awaitable<void> {
    out.first = p();
    out.second = co_await spawn_blocking(p);
  }(seen, probe));
  ASSERT_TRUE(probed.join_blocking());
  auto [worker, blocking] = seen;
  EXPECT_EQ(worker.name, "orv-py-async");
  EXPECT_EQ(worker.current, rt.get());
  EXPECT_TRUE(worker.inside);
  EXPECT_TRUE(worker.worker);
  EXPECT_EQ(blocking.name, "orv-py-async");
  EXPECT_EQ(blocking.current, rt.get());
  EXPECT_TRUE(blocking.inside);
  EXPECT_FALSE(blocking.worker);

  // Linux keeps 15 bytes of a thread name; longer ones are cut, not refused.
  auto long_named = make_runtime(1, "orv-a-rather-long-thread-name");
  std::string name;
  auto named = spawn(*long_named, [](std::string& out) -> asio::awaitable<void> {
    out = thread_name();
    co_return;
  }(name));
  ASSERT_TRUE(named.join_blocking());
  EXPECT_EQ(name, "orv-a-rather-lo");
}

TEST(RuntimeTest, TenThousandTasksWithTimeoutsAllComplete) {
  auto rt = make_runtime(8);
  constexpr int kTasks = 10'000;
  std::atomic<int> finished_in_time{0};
  std::atomic<int> timed_out{0};
  std::vector<JoinHandle> handles;
  handles.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(
        spawn(*rt, [](int i, std::atomic<int>& finished_in_time, std::atomic<int>& timed_out) -> asio::awaitable<void> {
          if (i % 2 == 0) {
            // Quick work under a generous deadline.
            auto r = co_await with_timeout(
                [](int v) -> asio::awaitable<int> {
                  co_await sleep_for(std::chrono::microseconds(v % 500));
                  co_return v;
                }(i),
                60s);
            if (r && *r == i) finished_in_time.fetch_add(1);
          } else {
            // Work that would take an hour under a 1 ms deadline.
            auto r = co_await with_timeout(sleep_for(1h), 1ms);
            if (!r) timed_out.fetch_add(1);
          }
        }(i, finished_in_time, timed_out)));
  }
  for (auto& h : handles) ASSERT_TRUE(h.join_blocking());
  EXPECT_EQ(finished_in_time.load(), kTasks / 2);
  EXPECT_EQ(timed_out.load(), kTasks / 2);
  EXPECT_EQ(rt->failed_task_count(), 0u);
}

TEST(RuntimeTest, BlockOnInsideAWorkerIsRefusedNotDeadlocked) {
  auto rt = make_runtime(2);
  auto other = make_runtime(1);
  auto kinds = block_on(*rt, [&]() -> asio::awaitable<std::vector<RuntimeErrorKind>> {
    std::vector<RuntimeErrorKind> out;
    bool ran = false;
    auto same = block_on(*rt, [&]() -> asio::awaitable<void> {
      ran = true;
      co_return;
    }());
    out.push_back(same ? RuntimeErrorKind::TaskFailed : same.error().kind);
    EXPECT_EQ(same.error().message, kBlockOnInsideRuntime);
    // A worker of one runtime must not block on another one either.
    auto cross = block_on(*other, []() -> asio::awaitable<int> { co_return 1; }());
    out.push_back(cross ? RuntimeErrorKind::TaskFailed : cross.error().kind);
    EXPECT_FALSE(ran);
    co_return out;
  }());
  ASSERT_TRUE(kinds);
  EXPECT_EQ(*kinds, (std::vector{RuntimeErrorKind::InsideRuntime, RuntimeErrorKind::InsideRuntime}));

  // A blocking-pool thread may block, so block_on is allowed there.
  auto nested = block_on(*rt, [&]() -> asio::awaitable<int> {
    co_return co_await spawn_blocking([&] {
      auto r = block_on(*rt, []() -> asio::awaitable<int> { co_return 41; }());
      return r ? *r + 1 : -1;
    });
  }());
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, 42);
}

// A task may free what a blocking job's captures point at as soon as it runs
// again, so the job is destroyed before its task wakes, not after.
TEST(RuntimeTest, ABlockingJobsCapturesAreGoneWhenItsTaskResumes) {
  auto rt = make_runtime(2);
  struct SlowToDie {
    std::atomic<bool>* gone;
    SlowToDie(std::atomic<bool>* g) : gone(g) {}
    SlowToDie(SlowToDie&& o) noexcept : gone(std::exchange(o.gone, nullptr)) {}
    ~SlowToDie() {
      if (!gone) return;
      std::this_thread::sleep_for(20ms);
      gone->store(true);
    }
  };
  auto seen = block_on(*rt, []() -> asio::awaitable<bool> {
    std::atomic<bool> gone{false};
    // Named: GCC 12 destroys a capturing lambda temporary in a co_await twice.
    auto job = [s = SlowToDie(&gone)] { (void)s; };
    co_await spawn_blocking(std::move(job));
    co_return gone.load();
  }());
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);
}

TEST(RuntimeTest, ExceptionInATaskReachesTheWaiter) {
  auto rt = make_runtime(2);
  auto r = block_on(*rt, []() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RuntimeErrorKind::TaskFailed);
  EXPECT_EQ(r.error().message, "task failed: boom");
  ASSERT_TRUE(r.error().exception);
  EXPECT_THROW(std::rethrow_exception(r.error().exception), std::runtime_error);

  // The same through spawn and join; the blocking pool's exceptions too.
  auto h = spawn(*rt, []() -> asio::awaitable<void> {
    co_await spawn_blocking([]() -> int { throw std::logic_error("from the pool"); });
  }());
  auto joined = h.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message, "task failed: from the pool");
  EXPECT_EQ(rt->failed_task_count(), 2u);

  // The runtime keeps working afterwards.
  auto ok = block_on(*rt, []() -> asio::awaitable<int> { co_return 7; }());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
}

// A task that ends without ever suspending reports its end right on the
// worker that ran it; the value, the failure and the join must all arrive
// as for a task that did wait, from many callers at once.
TEST(RuntimeTest, TasksThatNeverSuspendReportTheirEnd) {
  auto rt = make_runtime(4);
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < 500; ++i) {
        auto value = block_on(*rt, [](int v) -> asio::awaitable<int> { co_return v; }(c * 1000 + i));
        if (!value || *value != c * 1000 + i) wrong.fetch_add(1);
        auto failed = block_on(*rt, []() -> asio::awaitable<void> {
          throw std::runtime_error("at once");
          co_return;
        }());
        if (failed || failed.error().kind != RuntimeErrorKind::TaskFailed ||
            failed.error().message != "task failed: at once")
          wrong.fetch_add(1);
        auto joined = spawn(*rt, []() -> asio::awaitable<void> { co_return; }()).join_blocking();
        if (!joined) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(rt->failed_task_count(), 4u * 500u);
  // Joined from inside a task too.
  auto inner = block_on(*rt, []() -> asio::awaitable<bool> {
    auto child = spawn([]() -> asio::awaitable<void> { co_return; }());
    auto r = co_await child.join();
    co_return r.has_value();
  }());
  ASSERT_TRUE(inner);
  EXPECT_TRUE(*inner);
}

TEST(RuntimeTest, SpawnNeverRunsTheTaskInsideTheCaller) {
  auto rt = make_runtime(4);
  std::mutex m;
  auto r = block_on(*rt, [&]() -> asio::awaitable<bool> {
    JoinHandle child;
    {
      std::lock_guard<std::mutex> lock(m);
      // Run inline, this child would deadlock on the caller's lock.
      child = spawn([](std::mutex& mu) -> asio::awaitable<void> {
        std::lock_guard<std::mutex> l(mu);
        co_return;
      }(m));
    }
    auto joined = co_await child.join();
    co_return joined.has_value();
  }());
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

TEST(RuntimeTest, CancellingAPendingTimerLeavesTheRuntimeUsable) {
  auto rt = make_runtime(2);
  CancellationSource source;
  std::atomic<bool> unwound{false};
  auto waiting = spawn(*rt, [](CancellationToken token, std::atomic<bool>& unwound) -> asio::awaitable<void> {
    auto r = co_await with_cancel(token, [](std::atomic<bool>& flag) -> asio::awaitable<void> {
      try {
        co_await sleep_for(1h);
      } catch (const std::system_error&) {
        flag = true;
        throw;
      }
    }(unwound));
    if (r) throw std::runtime_error("sleep finished instead of being cancelled");
  }(source.token(), unwound));
  source.cancel();
  ASSERT_TRUE(waiting.join_blocking());
  EXPECT_TRUE(source.is_cancelled());

  // Work after the cancellation, including new timers, still runs.
  auto after = block_on(*rt, []() -> asio::awaitable<int> {
    co_await sleep_for(1ms);
    auto r = co_await with_timeout(sleep_for(1ms), 60s);
    co_return r ? 1 : 0;
  }());
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 1);
}

TEST(RuntimeTest, WithCancelOnAnAlreadyCancelledTokenDoesNotStartTheTask) {
  auto rt = make_runtime(1);
  CancellationSource source;
  source.cancel();
  bool started = false;
  auto r = block_on(*rt, [&]() -> asio::awaitable<bool> {
    auto inner = co_await with_cancel(source.token(), [&]() -> asio::awaitable<int> {
      started = true;
      co_return 1;
    }());
    co_return inner.has_value();
  }());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(started);
  // A default token never cancels.
  EXPECT_FALSE(CancellationToken().is_cancelled());
  EXPECT_FALSE(CancellationToken().can_be_cancelled());
}

TEST(RuntimeTest, WithTimeoutReturnsValueOrTimesOutAndCancelsTheSlowTask) {
  auto rt = make_runtime(2);
  auto fast = block_on(*rt, with_timeout(
                                []() -> asio::awaitable<std::string> {
                                  co_await sleep_for(1ms);
                                  co_return "done";
                                }(),
                                60s));
  ASSERT_TRUE(fast);
  ASSERT_TRUE(*fast);
  EXPECT_EQ(**fast, "done");

  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
  auto slow = block_on(*rt, with_timeout(
                                [&]() -> asio::awaitable<int> {
                                  try {
                                    co_await sleep_for(1h);
                                  } catch (const std::system_error& e) {
                                    cancelled = e.code() == asio::error::operation_aborted;
                                    throw;
                                  }
                                  finished = true;
                                  co_return 1;
                                }(),
                                2ms));
  ASSERT_TRUE(slow);
  EXPECT_FALSE(*slow);
  // with_timeout returned only after the slow task had unwound.
  EXPECT_TRUE(cancelled.load());
  EXPECT_FALSE(finished.load());

  // A failure inside the deadline is the task's failure, not a timeout.
  auto failing = block_on(*rt, with_timeout(
                                   []() -> asio::awaitable<void> {
                                     throw std::runtime_error("inner failure");
                                     co_return;
                                   }(),
                                   60s));
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "task failed: inner failure");
}

// The timer or token a finished task was raced against is cancelled as a
// matter of course: it ends quietly (no exception to unwind), and a stopper
// that does run out says so.
TEST(RuntimeTest, StoppersARaceCancelsEndWithoutAnException) {
  auto rt = make_runtime(2);
  CancellationSource source;
  auto quiet = block_on(*rt, [](CancellationToken token) -> asio::awaitable<std::string> {
    bool timer_fired = true, token_fired = true;
    auto by_timer = co_await detail::race(sleep_for(1ms), detail::stop_after(60s, timer_fired));
    auto by_token = co_await detail::race(sleep_for(1ms), detail::stop_on(token, token_fired));
    if (by_timer.first != 0 || by_token.first != 0) co_return "the stopper won";
    if (by_timer.error1 || by_token.error1) co_return "a stopper threw";
    if (timer_fired || token_fired) co_return "a cancelled stopper said it fired";
    bool fired = false;
    auto stopped = co_await detail::race(sleep_for(60s), detail::stop_after(1ms, fired));
    if (stopped.first != 1 || !fired || stopped.error1) co_return "the timer did not stop the race";
    co_return "quiet";
  }(source.token()));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, "quiet");
}

// Bodies overlap up to the limit, start in index order, never run at the
// same instant (one strand), and a false answer or a throw ends the starting.
TEST(RuntimeTest, ForEachBoundedKeepsItsLimitInFlightOnOneStrand) {
  auto rt = make_runtime(4);
  struct Seen {
    std::vector<size_t> started;
    size_t in_progress = 0, peak = 0;
    std::atomic<int> inside{0};
    bool overlapped = false;
    std::optional<size_t> started_when_stopped;
  };
  auto run = [&](size_t count, size_t limit, std::optional<size_t> stop_at, std::optional<size_t> throw_at) {
    auto seen = std::make_shared<Seen>();
    auto task = [](std::shared_ptr<Seen> seen, size_t count, size_t limit, std::optional<size_t> stop_at,
                   std::optional<size_t> throw_at) -> asio::awaitable<std::string> {
      std::function<asio::awaitable<bool>(size_t)> body = [&](size_t i) -> asio::awaitable<bool> {
        if (seen->inside.fetch_add(1) != 0) seen->overlapped = true;
        seen->started.push_back(i);
        seen->peak = std::max(seen->peak, ++seen->in_progress);
        seen->inside.fetch_sub(1);
        co_await sleep_for(std::chrono::microseconds(200 * (i % 3 + 1)));
        if (seen->inside.fetch_add(1) != 0) seen->overlapped = true;
        --seen->in_progress;
        seen->inside.fetch_sub(1);
        if (throw_at && i == *throw_at) throw std::runtime_error("body failed");
        if (stop_at && i == *stop_at) {
          seen->started_when_stopped = seen->started.size();
          co_return false;
        }
        co_return true;
      };
      try {
        co_await for_each_bounded(count, limit, std::move(body));
      } catch (const std::runtime_error& e) {
        co_return std::string(e.what()) + (seen->in_progress == 0 ? " after all ended" : " early");
      }
      co_return "ok";
    }(seen, count, limit, stop_at, throw_at);
    auto out = block_on(*rt, std::move(task));
    EXPECT_TRUE(out);
    return std::make_pair(out ? *out : std::string(), seen);
  };
  {
    auto [out, seen] = run(50, 16, std::nullopt, std::nullopt);
    EXPECT_EQ(out, "ok");
    ASSERT_EQ(seen->started.size(), 50u);
    for (size_t i = 0; i < 50; ++i) EXPECT_EQ(seen->started[i], i);
    EXPECT_EQ(seen->peak, 16u);
    EXPECT_FALSE(seen->overlapped);
  }
  {
    auto [out, seen] = run(100, 3, 4, std::nullopt);
    EXPECT_EQ(out, "ok");
    // Nothing starts once index 4 has answered false.
    ASSERT_TRUE(seen->started_when_stopped);
    EXPECT_EQ(seen->started.size(), *seen->started_when_stopped);
    EXPECT_LT(seen->started.size(), 100u);
    for (size_t i = 0; i < seen->started.size(); ++i) EXPECT_EQ(seen->started[i], i);
  }
  {
    auto [out, seen] = run(8, 4, std::nullopt, 1);
    EXPECT_EQ(out, "body failed after all ended");
  }
  {
    auto [out, seen] = run(0, 16, std::nullopt, std::nullopt);
    EXPECT_EQ(out, "ok");
    EXPECT_TRUE(seen->started.empty());
  }
}

TEST(RuntimeTest, WithTimeoutCancelsABlockingWaitWithoutWaitingForIt) {
  auto rt = make_runtime(2);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  bool job_done = false;
  auto r = block_on(*rt, with_timeout(spawn_blocking([&] {
                                        std::unique_lock<std::mutex> lock(m);
                                        cv.wait(lock, [&] { return release; });
                                        job_done = true;
                                      }),
                                      2ms));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_FALSE(job_done);
    release = true;
  }
  cv.notify_all();
  // The job still finishes on the pool.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return job_done;
  }));
}

TEST(RuntimeTest, BlockingPoolGrowsBeyondTheWorkers) {
  auto rt = make_runtime(2);
  constexpr int kJobs = 32;
  // Every job waits until all 32 run at once: only a pool of 32+ finishes.
  std::latch all_running(kJobs);
  std::vector<JoinHandle> handles;
  for (int i = 0; i < kJobs; ++i) {
    handles.push_back(spawn(*rt, [](std::latch& latch) -> asio::awaitable<void> {
      co_await spawn_blocking([&latch] { latch.arrive_and_wait(); });
    }(all_running)));
  }
  for (auto& h : handles) ASSERT_TRUE(h.join_blocking());
  EXPECT_GE(rt->blocking_thread_count(), static_cast<size_t>(kJobs));
  EXPECT_LE(rt->blocking_thread_count(), rt->max_blocking_threads());
}

TEST(RuntimeTest, BlockingPoolRespectsItsMaximum) {
  auto rt = make_runtime(2, "orv-test", 4);
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int peak = 0;
  int done = 0;
  bool open = false;
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(rt->post_blocking([&] {
      std::unique_lock<std::mutex> lock(m);
      peak = std::max(peak, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --running;
      ++done;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return running == 4; });
    EXPECT_EQ(rt->blocking_thread_count(), 4u);
    open = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done == 12; });
  }
  EXPECT_EQ(peak, 4);
  EXPECT_LE(rt->blocking_thread_count(), 4u);
}

TEST(RuntimeTest, IdleBlockingThreadsExit) {
  auto rt = make_runtime(1, "orv-test", 8, 5ms);
  auto r = block_on(*rt, spawn_blocking([] { return 3; }));
  ASSERT_TRUE(r);
  EXPECT_TRUE(eventually([&] { return rt->blocking_thread_count() == 0; }));
  // And the pool starts threads again afterwards.
  r = block_on(*rt, spawn_blocking([] { return 4; }));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4);
}

TEST(RuntimeTest, ShutdownEndsPendingWaitsAndLaterCalls) {
  auto rt = make_runtime(2);
  // Both outlive the runtime; their parked tasks must be dropped safely.
  Channel<int> channel(1);
  Semaphore semaphore(0);
  auto receiver = spawn(*rt, [](Channel<int> ch) -> asio::awaitable<void> { (void)co_await ch.receive(); }(channel));
  std::thread blocked([&] {
    auto r = block_on(*rt, [](Semaphore sem) -> asio::awaitable<void> { (void)co_await sem.acquire(); }(semaphore));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RuntimeErrorKind::ShutDown);
    EXPECT_EQ(r.error().message, kRuntimeShutDown);
  });
  // Give both tasks a moment to park. A task not yet parked is dropped just
  // the same; this only makes the parked path the likely one.
  std::this_thread::sleep_for(5ms);
  rt->shutdown();
  blocked.join();
  EXPECT_TRUE(rt->is_shut_down());
  auto joined = receiver.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, RuntimeErrorKind::ShutDown);

  auto late = block_on(*rt, []() -> asio::awaitable<int> { co_return 1; }());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, RuntimeErrorKind::ShutDown);
  auto late_spawn = spawn(*rt, []() -> asio::awaitable<void> { co_return; }());
  EXPECT_EQ(late_spawn.join_blocking().error().kind, RuntimeErrorKind::ShutDown);
  EXPECT_FALSE(rt->post_blocking([] {}));

  // The channel and semaphore still work without a runtime.
  EXPECT_TRUE(channel.try_send(5));
  EXPECT_EQ(channel.try_receive().value(), 5);
  semaphore.release();
  EXPECT_TRUE(semaphore.try_acquire());
}

// pthread_exit (and pthread_cancel, and CPython ending a daemon thread at
// interpreter exit) unwinds the thread with a forced unwind. Swallowing it
// aborts the process; the pool must let it through and still account for the
// thread, or shutdown would wait for it forever.
TEST(RuntimeTest, ForcedUnwindOfABlockingJobEndsOnlyThatThread) {
  auto rt = make_runtime(1, "orv-test", 2);
  struct Unwound {
    std::promise<void>* p;
    ~Unwound() { p->set_value(); }
  };
  std::promise<void> unwound;
  ASSERT_TRUE(rt->post_blocking([&unwound] {
    Unwound guard{&unwound};
    ::pthread_exit(nullptr);
  }));
  unwound.get_future().wait();
  EXPECT_TRUE(eventually([&] { return rt->blocking_thread_count() == 0; }));
  EXPECT_EQ(rt->failed_task_count(), 0u);
  // The pool still runs jobs, and shutdown joins the ended thread.
  auto r = block_on(*rt, spawn_blocking([] { return 7; }));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  rt->shutdown();
}

TEST(RuntimeTest, ForcedUnwindOfAWorkerEndsOnlyThatWorker) {
  auto rt = make_runtime(2, "orv-rt-unwound");
  std::promise<void> unwinding;
  struct Unwound {
    std::promise<void>* p;
    ~Unwound() { p->set_value(); }
  };
  asio::post(rt->io_context(), [&unwinding] {
    Unwound guard{&unwinding};
    ::pthread_exit(nullptr);
  });
  unwinding.get_future().wait();
  // The other worker still runs tasks, and shutdown joins the ended one.
  auto r = block_on(*rt, []() -> asio::awaitable<int> { co_return 5; }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
  // Once its thread is gone, however many tasks come after, none is handed
  // to the ended worker (the wait is bounded so that such a task fails the
  // test instead of hanging it).
  ASSERT_TRUE(eventually([] { return threads_named("orv-rt-unwound") == 1; }));
  for (int i = 0; i < 6; ++i) {
    std::promise<void> ran;
    auto ran_done = ran.get_future();
    spawn(*rt, [](std::promise<void>& p) -> asio::awaitable<void> {
      p.set_value();
      co_return;
    }(ran));
    ASSERT_EQ(ran_done.wait_for(10s), std::future_status::ready) << "task " << i;
  }
  EXPECT_EQ(rt->failed_task_count(), 0u);
  rt->shutdown();
}

// Tasks started one after another run at the same time, one per worker:
// each keeps its worker busy until all have started, so two of them queued
// behind each other on one worker would never all meet.
TEST(RuntimeTest, TasksStartedTogetherRunOnEveryWorkerAtOnce) {
  constexpr size_t kWorkers = 4;
  auto rt = make_runtime(kWorkers);
  std::atomic<size_t> started{0};
  std::atomic<size_t> met{0};
  std::vector<JoinHandle> tasks;
  for (size_t i = 0; i < kWorkers; ++i) {
    tasks.push_back(spawn(*rt, [](std::atomic<size_t>& started, std::atomic<size_t>& met) -> asio::awaitable<void> {
      started.fetch_add(1);
      const auto give_up = std::chrono::steady_clock::now() + 10s;
      while (started.load() < kWorkers && std::chrono::steady_clock::now() < give_up) {
      }
      if (started.load() == kWorkers) met.fetch_add(1);
      co_return;
    }(started, met)));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking());
  EXPECT_EQ(met.load(), kWorkers);
}

// A receive thread launches a batch's tasks as one line the workers take
// in turn: the tasks still start outside the launching thread (which holds a
// lock each would take) and run side by side on every worker, as tasks
// launched anywhere else do.
TEST(RuntimeTest, TasksLaunchedInOneReceiveBatchRunOnEveryWorkerAtOnce) {
  constexpr size_t kWorkers = 4;
  auto rt = make_runtime(kWorkers);
  std::atomic<size_t> started{0};
  std::atomic<size_t> met{0};
  std::mutex batch_lock;
  std::vector<JoinHandle> tasks;
  std::thread receiver([&] {
    WorkerScope as_worker(*rt);
    detail::WakeStepScope batch(4);
    std::lock_guard<std::mutex> lock(batch_lock);
    for (size_t i = 0; i < kWorkers; ++i) {
      tasks.push_back(spawn(*rt, [](std::atomic<size_t>& started, std::atomic<size_t>& met, std::mutex& batch_lock,
                                    size_t all) -> asio::awaitable<void> {
        { std::lock_guard<std::mutex> l(batch_lock); }
        started.fetch_add(1);
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (started.load() < all && std::chrono::steady_clock::now() < give_up) {
        }
        if (started.load() == all) met.fetch_add(1);
        co_return;
      }(started, met, batch_lock, kWorkers)));
    }
  });
  receiver.join();
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking());
  EXPECT_EQ(met.load(), kWorkers);
}

// Tasks still waiting in a batch's line when the runtime shuts down end as
// any task the runtime drops does: each join reports ShutDown, none hangs,
// and none that ran is reported dropped.
TEST(RuntimeTest, ShutdownEndsTasksStillWaitingInAReceiveBatchsLine) {
  auto rt = make_runtime(1);
  std::atomic<bool> release{false};
  std::atomic<bool> busy{false};
  auto blocker = spawn(*rt, [](std::atomic<bool>& busy, std::atomic<bool>& release) -> asio::awaitable<void> {
    busy = true;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!release.load() && std::chrono::steady_clock::now() < give_up) {
    }
    co_return;
  }(busy, release));
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  constexpr int kLined = 3;
  std::atomic<int> ran{0};
  std::vector<JoinHandle> lined;
  std::thread receiver([&] {
    WorkerScope as_worker(*rt);
    detail::WakeStepScope batch(4);
    for (int i = 0; i < kLined; ++i) {
      lined.push_back(spawn(*rt, [](std::atomic<int>& ran) -> asio::awaitable<void> {
        ran.fetch_add(1);
        co_return;
      }(ran)));
    }
  });
  receiver.join();
  std::thread stopper([&] { rt->shutdown(); });
  std::this_thread::sleep_for(50ms);
  release = true;
  stopper.join();
  int dropped = 0;
  for (auto& t : lined) {
    auto r = t.join_blocking();
    if (!r) {
      EXPECT_EQ(r.error().kind, RuntimeErrorKind::ShutDown);
      ++dropped;
    }
  }
  EXPECT_EQ(dropped + ran.load(), kLined);
  (void)blocker.join_blocking();
}

TEST(RuntimeTest, ForcedUnwindInsideSpawnBlockingFailsTheWaitingTask) {
  auto rt = make_runtime(1);
  auto r = block_on(*rt, spawn_blocking([]() -> int { ::pthread_exit(nullptr); }));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RuntimeErrorKind::TaskFailed);
  auto again = block_on(*rt, spawn_blocking([] { return 8; }));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 8);
}

// A blocking job may block_on its own runtime. Shutdown waits for running
// blocking jobs, so it must first end the tasks such a job waits for: parked
// on a waiter, on a timer, or not yet started at all.
TEST(RuntimeTest, ShutdownEndsTasksThatABlockingJobWaitsFor) {
  enum class Wait { Semaphore, Timer, NeverStarted };
  for (Wait how : {Wait::Semaphore, Wait::Timer, Wait::NeverStarted}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto rt = make_runtime(1);
    Semaphore never(0);
    std::promise<void> started;
    std::promise<Result<void, RuntimeError>> outcome;
    // Keeps the only worker busy so that the blocking job's task stays queued.
    std::promise<void> release_worker;
    auto worker_free = release_worker.get_future().share();
    if (how == Wait::NeverStarted) {
      spawn(*rt, [](std::shared_future<void> f) -> asio::awaitable<void> {
        f.wait();
        co_return;
      }(worker_free));
    }
    ASSERT_TRUE(rt->post_blocking([&] {
      asio::awaitable<void> task;
      switch (how) {
        case Wait::Semaphore:
          task = [](Semaphore sem, std::promise<void>& s) -> asio::awaitable<void> {
            s.set_value();
            (void)co_await sem.acquire();
          }(never, started);
          break;
        case Wait::Timer:
          task = [](std::promise<void>& s) -> asio::awaitable<void> {
            s.set_value();
            co_await sleep_for(std::chrono::hours(1));
          }(started);
          break;
        case Wait::NeverStarted:
          // block_on runs its own task at once on this thread; what it
          // waits for here is a task that never gets a worker.
          task = [](Runtime& rt, std::promise<void>& s) -> asio::awaitable<void> {
            JoinHandle queued = spawn(rt, []() -> asio::awaitable<void> { co_return; }());
            s.set_value();
            auto joined = co_await queued.join();
            if (!joined) throw std::runtime_error(joined.error().message);
          }(*rt, started);
          break;
      }
      outcome.set_value(block_on(*rt, std::move(task)));
    }));
    started.get_future().wait();
    std::thread freer;
    if (how == Wait::NeverStarted) {
      // The worker is let go only once shutdown has stopped the runtime, so
      // the queued task is never run.
      freer = std::thread([&] {
        while (!rt->is_shut_down()) std::this_thread::sleep_for(1ms);
        release_worker.set_value();
      });
    } else {
      std::this_thread::sleep_for(5ms);  // most likely parked by now
    }
    rt->shutdown();
    if (freer.joinable()) freer.join();
    auto r = outcome.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RuntimeErrorKind::ShutDown);
  }
}

// The other half: a task waiting for a running blocking job keeps its frame
// until the job ends, since the job may use the frame's locals.
TEST(RuntimeTest, ShutdownKeepsAFrameUntilItsBlockingJobEnds) {
  auto rt = make_runtime(1);
  std::atomic<bool> frame_gone{false};
  std::atomic<bool> job_saw_frame_gone{false};
  std::promise<void> job_running;
  struct Marker {
    std::atomic<bool>* gone;
    ~Marker() { gone->store(true); }
  };
  auto task = [](std::atomic<bool>& gone, std::atomic<bool>& saw, std::promise<void>& running,
                 Runtime& runtime) -> asio::awaitable<void> {
    Marker marker{&gone};
    auto job = [&] {
      running.set_value();
      while (!runtime.is_shut_down()) std::this_thread::sleep_for(1ms);
      // Let shutdown get as far as it would before waiting for this job.
      std::this_thread::sleep_for(20ms);
      saw = gone.load();
    };
    co_await spawn_blocking(std::move(job));
  };
  auto handle = spawn(*rt, task(frame_gone, job_saw_frame_gone, job_running, *rt));
  job_running.get_future().wait();
  rt->shutdown();
  EXPECT_FALSE(job_saw_frame_gone.load());
  EXPECT_TRUE(frame_gone.load());
  auto joined = handle.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, RuntimeErrorKind::ShutDown);
}

// The job above ends while shutdown is under way and wakes its task: that
// resumption must not reach the io_context being torn down, where it would be
// destroyed on the job's thread, concurrently with the rest of shutdown. The
// frame dies on the thread that shuts the runtime down, after the job.
TEST(RuntimeTest, AFrameWokenByAJobDuringShutdownDiesOnTheShuttingDownThread) {
  auto rt = make_runtime(1);
  std::atomic<std::thread::id> frame_died_on{};
  std::promise<void> job_running;
  struct Marker {
    std::atomic<std::thread::id>* died_on;
    ~Marker() { died_on->store(std::this_thread::get_id()); }
  };
  auto task = [](std::atomic<std::thread::id>& died_on, std::promise<void>& running,
                 Runtime& runtime) -> asio::awaitable<void> {
    Marker marker{&died_on};
    co_await spawn_blocking([&] {
      running.set_value();
      while (!runtime.is_shut_down()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);
    });
    // Shutdown never lets the task go on past the job.
    ADD_FAILURE() << "task resumed during shutdown";
  };
  auto handle = spawn(*rt, task(frame_died_on, job_running, *rt));
  job_running.get_future().wait();
  rt->shutdown();
  EXPECT_EQ(frame_died_on.load(), std::this_thread::get_id());
  auto joined = handle.join_blocking();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, RuntimeErrorKind::ShutDown);
}

TEST(RuntimeTest, DestroyingARuntimeFromItsOwnThreadsDoesNotDeadlock) {
  for (bool from_worker : {true, false}) {
    auto rt = make_runtime(2);
    std::promise<void> destroyed;
    auto holder = std::make_shared<std::unique_ptr<Runtime>>(std::move(rt));
    Runtime& ref = **holder;
    auto destroy = [holder, &destroyed] {
      holder->reset();
      destroyed.set_value();
    };
    if (from_worker) {
      spawn(ref, [](auto fn) -> asio::awaitable<void> {
        fn();
        co_return;
      }(destroy));
    } else {
      ASSERT_TRUE(ref.post_blocking(destroy));
    }
    destroyed.get_future().wait();
  }
}

}  // namespace
}  // namespace orv
