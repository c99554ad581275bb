// block_on runs its task on the waiting thread: the steps, what resumes them
// from other threads, what the task leaves behind, and shutdown meeting a
// waiting caller.
#include <gtest/gtest.h>
#include <pthread.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/async.h"
#include "common/async_semaphore.h"
#include "common/channel.h"
#include "common/runtime.h"
#include "common/runtime_test_support.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

using orv::runtime_test::eventually;
using orv::runtime_test::thread_name;

std::unique_ptr<Runtime> make_runtime(size_t workers) { return orv::runtime_test::make_runtime(workers, "orv-bo-test"); }

// What block_on gave on `caller` once it came, the caller joined; none if
// it did not come within 10 s (the unjoined caller then ends the test run).
std::optional<Result<void, RuntimeError>> result_of(std::promise<Result<void, RuntimeError>>& outcome,
                                                    std::thread& caller) {
  auto result = outcome.get_future();
  if (result.wait_for(10s) != std::future_status::ready) return std::nullopt;
  caller.join();
  return result.get();
}

// Sets its flag when destroyed: a coroutine frame holding one is gone.
struct FrameMarker {
  std::shared_ptr<std::atomic<bool>> gone;
  explicit FrameMarker(std::shared_ptr<std::atomic<bool>> g) : gone(std::move(g)) {}
  FrameMarker(const FrameMarker&) = delete;
  ~FrameMarker() { gone->store(true); }
};

struct StepSeen {
  std::thread::id id;
  bool worker;
  Runtime* current;
};

StepSeen here() { return StepSeen{std::this_thread::get_id(), Runtime::on_worker_thread(), Runtime::current()}; }

// Every step of the task, whatever resumed it (a worker's timer, a plain
// thread's send, the task's own race), runs on the thread that waits, which
// counts as the runtime's while it does and is itself again afterwards.
TEST(BlockOnTest, EveryStepRunsOnTheWaitingThread) {
  auto rt = make_runtime(2);
  Channel<int> channel(1);
  std::thread sender([&] {
    std::this_thread::sleep_for(20ms);
    (void)channel.try_send(41);
  });
  auto seen = block_on(*rt, [](Channel<int> ch) -> asio::awaitable<std::vector<StepSeen>> {
    std::vector<StepSeen> steps{here()};
    co_await sleep_for(1ms);  // resumed by a worker's timer
    steps.push_back(here());
    auto got = co_await ch.receive();  // resumed by a plain thread's send
    steps.push_back(here());
    auto timed = co_await with_timeout(ch.receive(), 5ms);  // a race whose timer wins
    steps.push_back(here());
    if (!got || *got != 41 || timed) throw std::runtime_error("unexpected values");
    co_return steps;
  }(channel));
  sender.join();
  ASSERT_TRUE(seen) << seen.error().message;
  ASSERT_EQ(seen->size(), 4u);
  for (const StepSeen& s : *seen) {
    EXPECT_EQ(s.id, std::this_thread::get_id());
    EXPECT_TRUE(s.worker);
    EXPECT_EQ(s.current, rt.get());
  }
  EXPECT_FALSE(Runtime::on_worker_thread());
  EXPECT_FALSE(Runtime::inside_any_runtime());
  EXPECT_EQ(Runtime::current(), nullptr);

  // A spawned task still runs on the workers.
  std::string name;
  auto probe = spawn(*rt, [](std::string& out) -> asio::awaitable<void> {
    out = thread_name();
    co_return;
  }(name));
  ASSERT_TRUE(probe.join_blocking());
  EXPECT_EQ(name, "orv-bo-test");
}

// What a task ends with comes back as it always did, before and after the
// task first suspends.
TEST(BlockOnTest, EndingsAreReportedAsBefore) {
  auto rt = make_runtime(1);
  for (bool suspend_first : {false, true}) {
    SCOPED_TRACE(suspend_first);
    const uint64_t failed_before = rt->failed_task_count();
    auto r = block_on(*rt, [](bool s) -> asio::awaitable<int> {
      if (s) co_await sleep_for(1ms);
      throw std::runtime_error("boom");
    }(suspend_first));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RuntimeErrorKind::TaskFailed);
    EXPECT_EQ(r.error().message, "task failed: boom");
    ASSERT_TRUE(r.error().exception);
    EXPECT_THROW(std::rethrow_exception(r.error().exception), std::runtime_error);
    EXPECT_EQ(rt->failed_task_count(), failed_before + 1);

    auto ok = block_on(*rt, [](bool s) -> asio::awaitable<std::string> {
      if (s) co_await sleep_for(1ms);
      co_return std::string("fine");
    }(suspend_first));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "fine");
    EXPECT_EQ(rt->failed_task_count(), failed_before + 1);
  }
}

// The waiting thread runs tasks: a block_on from inside one would stall it,
// and is refused as on a worker, on this runtime and on another.
TEST(BlockOnTest, NestedBlockOnIsRefused) {
  auto rt = make_runtime(1);
  auto other = make_runtime(1);
  auto kinds = block_on(*rt, [&]() -> asio::awaitable<std::vector<RuntimeErrorKind>> {
    std::vector<RuntimeErrorKind> out;
    auto same = block_on(*rt, []() -> asio::awaitable<int> { co_return 1; }());
    out.push_back(same ? RuntimeErrorKind::BuildFailed : same.error().kind);
    co_await sleep_for(1ms);
    auto cross = block_on(*other, []() -> asio::awaitable<int> { co_return 2; }());
    out.push_back(cross ? RuntimeErrorKind::BuildFailed : cross.error().kind);
    co_return out;
  }());
  ASSERT_TRUE(kinds) << kinds.error().message;
  EXPECT_EQ(*kinds, (std::vector<RuntimeErrorKind>{RuntimeErrorKind::InsideRuntime, RuntimeErrorKind::InsideRuntime}));
  // And the thread may block_on again once the first call returned.
  auto again = block_on(*other, []() -> asio::awaitable<int> { co_return 3; }());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 3);
}

// What a task leaves on its executor when it returns (a timer it armed, a
// timer its frame cancels on the way out) runs later on the runtime, once
// each, and lets go of what it holds.
TEST(BlockOnTest, WhatATaskLeavesBehindRunsOnTheRuntimeOnce) {
  auto rt = make_runtime(2);
  struct Seen {
    std::atomic<int> fired{0};
    std::atomic<int> aborted{0};
    std::atomic<bool> ran_on_caller{false};
  };
  auto seen = std::make_shared<Seen>();
  const std::thread::id caller = std::this_thread::get_id();
  auto r = block_on(*rt, [](std::shared_ptr<Seen> s, std::thread::id caller) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // Outlives the task: fires after block_on has returned.
    auto late = std::make_shared<asio::steady_timer>(ex, 30ms);
    late->async_wait([s, late, caller](const std::error_code& ec) {
      if (!ec) s->fired.fetch_add(1);
      if (std::this_thread::get_id() == caller) s->ran_on_caller = true;
    });
    // Goes with the frame: its wait completes as aborted.
    asio::steady_timer doomed(ex, std::chrono::hours(1));
    doomed.async_wait([s](const std::error_code& ec) {
      if (ec) s->aborted.fetch_add(1);
    });
    // A race whose loser's timer is cancelled after the win.
    auto won = co_await with_timeout(sleep_for(1ms), std::chrono::hours(1));
    if (!won) throw std::runtime_error("timed out");
    co_return 9;
  }(seen, caller));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 9);
  // Every handler ran and let go of its copy: nothing is left holding it.
  EXPECT_TRUE(eventually([&] { return seen.use_count() == 1; }));
  EXPECT_EQ(seen->fired.load(), 1);
  EXPECT_EQ(seen->aborted.load(), 1);
  EXPECT_FALSE(seen->ran_on_caller.load());
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(seen->fired.load(), 1);
  EXPECT_EQ(seen->aborted.load(), 1);
}

// Shutdown reaches a thread waiting in block_on: the call returns ShutDown
// and the task's frame is freed, whether the task is parked on a wait that
// never ends, on a timer, or still inside a step when shutdown begins.
TEST(BlockOnTest, ShutdownEndsAWaitingCaller) {
  enum class Wait { Semaphore, Timer, InsideAStep };
  for (Wait how : {Wait::Semaphore, Wait::Timer, Wait::InsideAStep}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto rt = make_runtime(1);
    Semaphore never(0);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> started;
    std::promise<Result<void, RuntimeError>> outcome;
    std::thread caller([&] {
      auto task = [](Runtime& rt, Semaphore sem, Wait how, std::shared_ptr<std::atomic<bool>> gone,
                     std::promise<void>& started) -> asio::awaitable<void> {
        FrameMarker marker(std::move(gone));
        started.set_value();
        switch (how) {
          case Wait::Semaphore:
            (void)co_await sem.acquire();
            break;
          case Wait::Timer:
            co_await sleep_for(std::chrono::hours(1));
            break;
          case Wait::InsideAStep:
            // Shutdown has to wait for this step before it drops the task.
            while (!rt.is_shut_down()) std::this_thread::yield();
            std::this_thread::sleep_for(5ms);
            co_await sleep_for(std::chrono::hours(1));
            break;
        }
      }(*rt, never, how, gone, started);
      outcome.set_value(block_on(*rt, std::move(task)));
    });
    started.get_future().wait();
    if (how != Wait::InsideAStep) std::this_thread::sleep_for(5ms);  // most likely parked by now
    rt->shutdown();
    auto r = result_of(outcome, caller);
    ASSERT_TRUE(r) << "block_on did not return";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, RuntimeErrorKind::ShutDown);
    EXPECT_EQ(r->error().message, kRuntimeShutDown);
    EXPECT_TRUE(gone->load());
  }
}

// A task that shuts its own runtime down from the waiting thread cannot be
// waited for there; the runtime's destruction ends the call.
TEST(BlockOnTest, ShutdownFromInsideTheTask) {
  auto rt = make_runtime(1);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::promise<Result<void, RuntimeError>> outcome;
  std::thread caller([&] {
    auto task = [](Runtime& rt, std::shared_ptr<std::atomic<bool>> gone) -> asio::awaitable<void> {
      FrameMarker marker(std::move(gone));
      rt.shutdown();
      co_await sleep_for(std::chrono::hours(1));
    }(*rt, gone);
    outcome.set_value(block_on(*rt, std::move(task)));
  });
  EXPECT_TRUE(eventually([&] { return rt->is_shut_down(); }));
  rt.reset();
  auto r = result_of(outcome, caller);
  ASSERT_TRUE(r) << "block_on did not return";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().kind, RuntimeErrorKind::ShutDown);
  EXPECT_TRUE(gone->load());
}

// block_on_waking's wake still comes while the task is parked, on the
// calling thread with its own marks, and what it does reaches the task.
TEST(BlockOnTest, WakingCallsOnWakeBetweenSteps) {
  auto rt = make_runtime(1);
  Semaphore gate(0);
  int wakes = 0;
  bool wake_marked_worker = false;
  bool wake_on_caller = true;
  const std::thread::id caller = std::this_thread::get_id();
  auto r = block_on_waking(
      *rt,
      [](Semaphore sem) -> asio::awaitable<int> {
        (void)co_await sem.acquire();
        co_return 5;
      }(gate),
      1ms,
      [&] {
        wake_marked_worker = wake_marked_worker || Runtime::on_worker_thread() || Runtime::inside_any_runtime();
        wake_on_caller = wake_on_caller && std::this_thread::get_id() == caller;
        if (++wakes == 3) gate.release();
      });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, 5);
  EXPECT_GE(wakes, 3);
  EXPECT_FALSE(wake_marked_worker);
  EXPECT_TRUE(wake_on_caller);
}

// Many callers at once, each running its own task while workers resume
// them: every call gets its own value.
TEST(BlockOnTest, ManyCallersAtOnce) {
  auto rt = make_runtime(2);
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto r = block_on(*rt, [](int v) -> asio::awaitable<int> {
          auto ex = co_await asio::this_coro::executor;
          co_await asio::post(ex, asio::use_awaitable);
          if (v % 3 == 0) co_await sleep_for(std::chrono::microseconds(50));
          co_return v;
        }(t * kCalls + i));
        if (!r || *r != t * kCalls + i) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace orv
