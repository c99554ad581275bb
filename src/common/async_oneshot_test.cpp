#include "common/async_oneshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/async.h"

#include <asio/this_coro.hpp>

namespace orv {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_oneshot_runtime() {
  RuntimeOptions opts;
  opts.thread_name = "orv-once-test";
  opts.worker_threads = 2;
  return std::move(*Runtime::create(opts));
}

TEST(OneShotTest, SetFromAnotherThreadWakesAnAwaitingTask) {
  auto rt = make_oneshot_runtime();
  using Value = std::unique_ptr<std::string>;
  OneShot<Value> once;
  std::string seen[2];
  std::vector<JoinHandle> tasks;
  for (auto& out : seen) {
    tasks.push_back(spawn(*rt, [](OneShot<Value> once, std::string& out) -> asio::awaitable<void> {
      auto v = co_await once.wait();
      out = v ? **v : (v.error() == OneShotError::Taken ? "taken" : "closed");
    }(once, out)));
  }
  std::thread setter([once] { EXPECT_TRUE(once.set(std::make_unique<std::string>("ready"))); });
  setter.join();
  EXPECT_FALSE(once.set(std::make_unique<std::string>("again")));
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking());
  // The value went to exactly one receiver.
  std::multiset<std::string> outcomes(std::begin(seen), std::end(seen));
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"ready", "taken"}));
  EXPECT_TRUE(once.is_ready());
}

TEST(OneShotTest, BlockingWaitGetsAValueSetByATask) {
  auto rt = make_oneshot_runtime();
  OneShot<int> once;
  spawn(*rt, [](OneShot<int> once) -> asio::awaitable<void> {
    co_await sleep_for(1ms);
    once.set(99);
  }(once));
  auto v = once.wait_blocking();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 99);
  EXPECT_EQ(once.wait_blocking().error(), OneShotError::Taken);
}

TEST(OneShotTest, ValueSetBeforeTheWaitIsKept) {
  OneShot<std::string> once;
  EXPECT_FALSE(once.try_take().has_value());
  EXPECT_TRUE(once.set("early"));
  EXPECT_FALSE(once.close());
  EXPECT_EQ(once.try_take()->value(), "early");
  EXPECT_EQ(once.try_take()->error(), OneShotError::Taken);
}

TEST(OneShotTest, CloseEndsEveryWait) {
  auto rt = make_oneshot_runtime();
  OneShot<int> once;
  std::vector<JoinHandle> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(spawn(*rt, [](OneShot<int> once) -> asio::awaitable<void> {
      auto v = co_await once.wait();
      if (v || v.error() != OneShotError::Closed) throw std::runtime_error("expected Closed");
    }(once)));
  }
  std::thread closer([once] { EXPECT_TRUE(once.close()); });
  closer.join();
  for (auto& w : waiters) EXPECT_TRUE(w.join_blocking());
  EXPECT_FALSE(once.set(1));
  EXPECT_EQ(once.wait_blocking().error(), OneShotError::Closed);
}

TEST(OneShotTest, TimedOutWaitLeavesTheValueForTheNextOne) {
  auto rt = make_oneshot_runtime();
  OneShot<int> once;
  auto r = block_on(*rt, [](OneShot<int> once) -> asio::awaitable<int> {
    auto first = co_await with_timeout(once.wait(), 1ms);
    if (first) co_return -1;
    once.set(5);
    auto second = co_await once.wait();
    co_return second ? *second : -2;
  }(once));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
}

// A wait with a deadline: the value when it comes first, nothing when the
// deadline does (and then nothing of the wait is left for a later value to
// go to), and a cancellation of its task still ends the task.
TEST(OneShotTest, WaitUntilEndsAtTheValueOrTheDeadline) {
  auto rt = make_oneshot_runtime();
  OneShot<int> late, early, never;
  std::thread setter([early] {
    std::this_thread::sleep_for(5ms);
    early.set(7);
  });
  auto r = block_on(*rt, [](OneShot<int> late, OneShot<int> early) -> asio::awaitable<std::string> {
    const auto soon = std::chrono::steady_clock::now() + 2ms;
    auto none = co_await late.wait_until(soon);
    if (none) co_return "value before the deadline";
    if (std::chrono::steady_clock::now() < soon) co_return "ended before the deadline";
    if (!late.set(3)) co_return "set refused";
    auto kept = co_await late.wait_until(std::chrono::steady_clock::now() + 1s);
    if (!kept || !*kept || **kept != 3) co_return "value lost";
    auto got = co_await early.wait_until(std::chrono::steady_clock::now() + 60s);
    if (!got || !*got) co_return "no value";
    co_return std::to_string(**got);
  }(late, early));
  setter.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "7");
  CancellationSource stop;
  std::thread canceller([stop] {
    std::this_thread::sleep_for(5ms);
    stop.cancel();
  });
  auto cancelled = block_on(*rt, [](OneShot<int> never, CancellationToken token) -> asio::awaitable<bool> {
    auto waited = co_await with_cancel(token, never.wait_until(std::chrono::steady_clock::now() + 60s));
    co_return !waited;
  }(never, stop.token()));
  canceller.join();
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(*cancelled);
  EXPECT_TRUE(never.set(1));
  EXPECT_EQ(never.try_take()->value(), 1);
}

// Successive waits on one shared deadline: each ends at its value or at its
// own deadline, never at an earlier wait's (the timer armed for that one
// waits on), and a timed-out wait leaves nothing behind for the value.
TEST(OneShotTest, WaitsSharingADeadlineEachEndAtTheirOwn) {
  auto rt = make_oneshot_runtime();
  auto r = block_on(*rt, []() -> asio::awaitable<std::string> {
    using detail::ParkEnd;
    detail::ParkDeadline shared(co_await asio::this_coro::executor);
    OneShot<int> first;
    first.set(1);
    const auto start = std::chrono::steady_clock::now();
    if (co_await first.wait_until_quietly(shared, start + 20ms) != ParkEnd::Woken) co_return "set value not taken";
    // The timer is still armed for start + 20ms; this wait's deadline is later.
    OneShot<int> second;
    const auto later = start + 60ms;
    if (co_await second.wait_until_quietly(shared, later) != ParkEnd::TimedOut) co_return "second did not time out";
    if (std::chrono::steady_clock::now() < later) co_return "second ended at the first deadline";
    if (!second.set(2) || second.try_take()->value() != 2) co_return "timed-out wait took the value";
    // An earlier deadline than the one armed is kept too.
    OneShot<int> third;
    const auto sooner = std::chrono::steady_clock::now() + 5ms;
    std::thread setter([third] {
      std::this_thread::sleep_for(200ms);
      third.set(3);
    });
    const bool woken = co_await third.wait_until_quietly(shared, std::chrono::steady_clock::now() + 1s) == ParkEnd::Woken;
    setter.join();
    if (!woken) co_return "third not woken";
    OneShot<int> fourth;
    if (co_await fourth.wait_until_quietly(shared, sooner) != ParkEnd::TimedOut) co_return "fourth did not time out";
    if (std::chrono::steady_clock::now() < sooner) co_return "fourth ended early";
    co_return "ok";
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ok");
}

// Work deferred inside a scope runs on the scope's thread when it ends, in
// the order it came, knowing how many items its round holds; past the
// budget, while the work runs, and with no scope open, nothing is taken.
TEST(WakeStepScopeTest, DeferredWorkRunsAtTheScopesEndUpToItsBudget) {
  std::vector<int> ran;
  std::function<void()> none = [&] { ran.push_back(0); };
  EXPECT_FALSE(detail::WakeStepScope::defer(none));
  EXPECT_TRUE(none);  // left to the caller
  {
    detail::WakeStepScope scope(2);
    std::function<void()> first = [&] {
      ran.push_back(1);
      EXPECT_EQ(detail::WakeStepScope::round_size(), 2u);
      // The round has begun: nothing more is deferred to it.
      std::function<void()> late = [&] { ran.push_back(9); };
      EXPECT_FALSE(detail::WakeStepScope::defer(late));
    };
    EXPECT_EQ(detail::WakeStepScope::round_size(), 0u);
    std::function<void()> second = [&] { ran.push_back(2); };
    std::function<void()> third = [&] { ran.push_back(3); };
    EXPECT_TRUE(detail::WakeStepScope::defer(first));
    EXPECT_TRUE(detail::WakeStepScope::defer(second));
    EXPECT_FALSE(detail::WakeStepScope::defer(third));
    EXPECT_TRUE(ran.empty());
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(detail::WakeStepScope::round_size(), 0u);
}

}  // namespace
}  // namespace orv
