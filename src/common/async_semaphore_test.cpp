/*
 * Exercises the semaphore's accounting, queue order, cancellation and closing, from coroutines on
 * a two-worker runtime and from plain threads. The ordering and cancellation tests start child
 * coroutines on the parent's own executor, so the parent can check the queue once they have
 * parked, without sleeping first. Apart from the closing test, each ends by checking available(),
 * which shows a permit that was lost or returned twice.
 */
#include "common/async_semaphore.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/async.h"

namespace orv {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<Runtime> make_semaphore_runtime() {
  RuntimeOptions opts;
  opts.thread_name = "orv-sem-test";
  opts.worker_threads = 2;
  return std::move(*Runtime::create(opts));
}

TEST(SemaphoreTest, PermitsComeBackWhenDropped) {
  Semaphore sem(3);
  {
    auto two = sem.try_acquire(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->count(), 2u);
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.try_acquire(2).error(), SemaphoreError::NoPermits);
    auto moved = std::move(*two);
    // The moved-from permit counts 0, so at the end of the scope only `moved` gives back its 2: 1
    // + 2 = 3.
    EXPECT_EQ(two->count(), 0u);
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 3u);
  auto kept = sem.try_acquire(1);
  ASSERT_TRUE(kept);
  // Forgetting lowers the total for good, from 3 to 2, while release() may raise it past the
  // initial 3: 2 + 5 = 7.
  kept->forget();
  EXPECT_EQ(sem.available(), 2u);
  sem.release(5);
  EXPECT_EQ(sem.available(), 7u);
}

// Waiters are served in arrival order: a large request at the head holds
// back a small one behind it even when the small one would fit.
TEST(SemaphoreTest, WaitersAreServedInArrivalOrder) {
  auto rt = make_semaphore_runtime();
  Semaphore sem(1);
  auto order = block_on(*rt, [](Semaphore sem) -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    std::string order;
    auto waiter = [](Semaphore sem, size_t n, char name, std::string& order) -> asio::awaitable<void> {
      auto permit = co_await sem.acquire(n);
      if (!permit) co_return;
      order.push_back(name);
      co_await sleep_for(1ms);  // hold it a moment before giving it back
      // This grants to B at once, but B's resumption is posted to the strand, so 'a' is still
      // appended before 'B'.
      permit->release();
      order.push_back(static_cast<char>(name - 'A' + 'a'));
    };
    // On this task's strand each child runs until it parks, in this order.
    asio::co_spawn(ex, waiter(sem, 2, 'A', order), asio::detached);
    asio::co_spawn(ex, waiter(sem, 1, 'B', order), asio::detached);
    // One permit is free, but A (wanting 2) is first in line.
    EXPECT_EQ(sem.available(), 1u);
    EXPECT_EQ(sem.try_acquire(1).error(), SemaphoreError::NoPermits);
    auto barging = co_await with_timeout(sem.acquire(1), 2ms);
    EXPECT_FALSE(barging.has_value());
    EXPECT_TRUE(order.empty());
    // 1 + 1 = 2 permits now satisfy A, which takes both; B has to wait until A returns them.
    sem.release(1);
    // Bounded, so a waiter that is never served fails the comparison below instead of hanging the
    // test.
    for (int i = 0; i < 5000 && order.size() < 4; ++i) co_await sleep_for(1ms);
    co_return order;
  }(sem));
  ASSERT_TRUE(order);
  // Upper case: got the permits; lower case: gave them back.
  EXPECT_EQ(*order, "AaBb");
  EXPECT_EQ(sem.available(), 2u);
}

TEST(SemaphoreTest, CancelledHeadWaiterLetsTheNextOneThrough) {
  auto rt = make_semaphore_runtime();
  Semaphore sem(1);
  auto r = block_on(*rt, [](Semaphore sem) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    CancellationSource cancel_big;
    int small_got_it = -1;  // -1 pending, 1 acquired, 0 failed
    asio::co_spawn(
        ex,
        [](Semaphore sem, CancellationToken t) -> asio::awaitable<void> {
          (void)co_await with_cancel(t, sem.acquire(5));
        }(sem, cancel_big.token()),
        asio::detached);
    asio::co_spawn(
        ex,
        [](Semaphore sem, int& flag) -> asio::awaitable<void> {
          auto p = co_await sem.acquire(1);
          // The flag is set and the permit dropped with no suspension between them, so once the
          // parent on the same strand sees the flag, the permit is back.
          flag = p.has_value() ? 1 : 0;
        }(sem, small_got_it),
        asio::detached);
    EXPECT_EQ(small_got_it, -1);
    // One permit cannot meet the request for 5; removing that request makes the one for 1 the
    // head, and the cancel hook grants it.
    cancel_big.cancel();
    while (small_got_it < 0) co_await sleep_for(1ms);
    co_return small_got_it == 1;
  }(sem));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(SemaphoreTest, CloseFailsPendingAndLaterAcquires) {
  auto rt = make_semaphore_runtime();
  Semaphore sem(0);
  auto pending = std::async(std::launch::async, [&] { return sem.acquire_blocking(1); });
  auto pending_task = spawn(*rt, [](Semaphore sem) -> asio::awaitable<void> {
    auto p = co_await sem.acquire(1);
    if (p || p.error() != SemaphoreError::Closed) throw std::runtime_error("expected Closed");
  }(sem));
  std::this_thread::sleep_for(5ms);  // let both park; closing first is the same path
  sem.close();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SemaphoreError::Closed);
  EXPECT_TRUE(pending_task.join_blocking());
  EXPECT_TRUE(sem.is_closed());
  // A request for 0 fits any count, so Closed here shows that the closed check comes before the
  // count.
  EXPECT_EQ(sem.try_acquire(0).error(), SemaphoreError::Closed);
}

TEST(SemaphoreTest, BoundsConcurrencyAcrossThreads) {
  Semaphore sem(3);
  std::mutex m;
  int inside = 0, peak = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto p = sem.acquire_blocking();
        ASSERT_TRUE(p);
        {
          std::lock_guard<std::mutex> lock(m);
          peak = std::max(peak, ++inside);
        }
        std::this_thread::yield();
        // `inside` drops before `p` is destroyed at the end of the iteration; were the permit
        // returned first, another thread could enter and push the peak to 4 with only 3 permits
        // held.
        std::lock_guard<std::mutex> lock(m);
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak, 3);
  EXPECT_EQ(sem.available(), 3u);
}

}  // namespace
}  // namespace orv
