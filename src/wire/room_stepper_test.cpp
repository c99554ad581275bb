#include <gtest/gtest.h>

#include <asio/this_coro.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "common/async.h"
#include "common/async_cancel.h"
#include "wire/stream_table.h"

namespace orv::wire {
namespace {

using namespace std::chrono_literals;
using detail::ParkEnd;

std::unique_ptr<Runtime> make_runtime() {
  RuntimeOptions opts;
  opts.thread_name = "orv-step-test";
  opts.worker_threads = 2;
  return std::move(*Runtime::create(opts));
}

// A receive batch's end, on a thread of its own: wakes the signal inside a
// scope with room for `budget` steps.
void wake_in_batch(SendRoomSignal& room, size_t budget = 1) {
  std::thread([&] {
    detail::WakeStepScope scope(budget);
    room.wake();
  }).join();
}

void wait_parked(const std::shared_ptr<RoomStepper>& stepper) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!stepper->waiter()->parked() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(stepper->waiter()->parked());
}

struct Parked {
  std::atomic<bool> resumed{false};
  ParkEnd end = ParkEnd::Cancelled;
};

asio::awaitable<void> park(std::shared_ptr<RoomStepper> stepper, Parked& out, std::chrono::nanoseconds wait) {
  detail::ParkDeadline deadline(co_await asio::this_coro::executor);
  out.end = co_await deadline.park(stepper->waiter(), std::chrono::steady_clock::now() + wait);
  stepper->close();
  out.resumed = true;
}

// The step runs on the batch's thread while the sender stays parked; a step
// that returns false leaves it parked for the next wake, and the sender
// wakes once a step returns true.
TEST(RoomStepper, ABatchRunsTheStepAndWakesTheSenderOnlyWhenTheStepLeavesItWork) {
  auto rt = make_runtime();
  SendRoomSignal room;
  std::atomic<int> steps{0};
  std::vector<std::thread::id> step_threads;
  auto stepper = room.add_stepper([&] {
    step_threads.push_back(std::this_thread::get_id());
    return ++steps == 2;
  });
  Parked p;
  auto task = spawn(*rt, park(stepper, p, 10s));
  wait_parked(stepper);
  wake_in_batch(room);
  EXPECT_EQ(steps.load(), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(p.resumed.load());
  EXPECT_TRUE(stepper->waiter()->parked());
  // Still registered: the next batch steps it again, and this time wakes it.
  wake_in_batch(room);
  block_on(*rt, [](JoinHandle t) -> asio::awaitable<void> { co_await t.join(); }(std::move(task)));
  EXPECT_EQ(steps.load(), 2);
  EXPECT_EQ(p.end, ParkEnd::Woken);
  ASSERT_EQ(step_threads.size(), 2u);
  for (const auto& id : step_threads) EXPECT_NE(id, std::this_thread::get_id());  // on the batches' threads
  // Closed: a later batch runs nothing.
  wake_in_batch(room);
  EXPECT_EQ(steps.load(), 2);
}

// Where no step may run, the sender is woken to look itself: a wake outside
// a batch, a batch whose budget went to another sender, a wake that came
// before the sender parked, and a retired signal.
TEST(RoomStepper, WithoutAStepTheSenderIsWokenToLookItself) {
  auto rt = make_runtime();
  struct Case {
    const char* name;
    int steppers;  // the last one is the sender looked at
    enum { Outside, Batch, BeforePark, Retired } wake;
  };
  const Case cases[] = {
      {"outside a batch", 1, Case::Outside},
      {"past the batch's budget", 2, Case::Batch},
      {"before the park", 1, Case::BeforePark},
      {"retired", 1, Case::Retired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendRoomSignal room;
    std::atomic<int> steps{0};
    std::vector<std::shared_ptr<RoomStepper>> steppers;
    std::vector<std::unique_ptr<Parked>> parked;
    std::vector<JoinHandle> tasks;
    for (int i = 0; i < c.steppers; ++i) {
      steppers.push_back(room.add_stepper([&steps, first = i == 0, many = c.steppers > 1] {
        ++steps;
        return !(first && many);  // the budget's sender stays parked
      }));
      parked.push_back(std::make_unique<Parked>());
    }
    if (c.wake == Case::BeforePark) wake_in_batch(room);
    for (int i = 0; i < c.steppers; ++i) {
      tasks.push_back(spawn(*rt, park(steppers[i], *parked[i], 10s)));
      if (c.wake != Case::BeforePark) wait_parked(steppers[i]);
    }
    if (c.wake == Case::Outside) room.wake();
    if (c.wake == Case::Batch) wake_in_batch(room, 1);
    if (c.wake == Case::Retired) room.retire();
    auto& last = *parked.back();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!last.resumed.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(last.resumed.load());
    EXPECT_EQ(last.end, ParkEnd::Woken);
    EXPECT_EQ(steps.load(), c.wake == Case::Batch ? 1 : 0);
    room.retire();
    block_on(*rt, [](std::vector<JoinHandle> ts) -> asio::awaitable<void> {
      for (auto& t : ts) co_await t.join();
    }(std::move(tasks)));
  }
  // Registered after the signal retired: ready at once.
  SendRoomSignal gone;
  gone.retire();
  auto late = gone.add_stepper([] { return false; });
  EXPECT_TRUE(late->waiter()->woken());
}

// A sender its step keeps parked still meets its deadline and its
// cancellation.
TEST(RoomStepper, ASenderKeptParkedStillTimesOutAndIsCancelled) {
  auto rt = make_runtime();
  SendRoomSignal room;
  std::atomic<int> steps{0};
  auto timed = room.add_stepper([&] {
    ++steps;
    return false;
  });
  Parked t;
  auto timed_task = spawn(*rt, park(timed, t, 300ms));
  wait_parked(timed);
  wake_in_batch(room);
  EXPECT_EQ(steps.load(), 1);
  block_on(*rt, [](JoinHandle h) -> asio::awaitable<void> { co_await h.join(); }(std::move(timed_task)));
  EXPECT_EQ(t.end, ParkEnd::TimedOut);

  auto cancelled = room.add_stepper([&] {
    ++steps;
    return false;
  });
  Parked c;
  CancellationSource source;
  auto cancelled_task = spawn(*rt, [](std::shared_ptr<RoomStepper> s, Parked& out,
                                      CancellationToken token) -> asio::awaitable<void> {
    co_await detail::race(park(s, out, 10s), detail::wait_cancelled(token));
  }(cancelled, c, source.token()));
  wait_parked(cancelled);
  wake_in_batch(room);
  EXPECT_EQ(steps.load(), 2);
  source.cancel();
  block_on(*rt, [](JoinHandle h) -> asio::awaitable<void> { co_await h.join(); }(std::move(cancelled_task)));
  EXPECT_EQ(c.end, ParkEnd::Cancelled);
}

// Closing waits for a step that is running, and none runs after it: the
// sender may read what the step wrote as soon as close returns.
TEST(RoomStepper, CloseWaitsForARunningStepAndNoneRunsAfter) {
  auto rt = make_runtime();
  SendRoomSignal room;
  std::atomic<bool> in_step{false}, step_done{false};
  std::atomic<int> steps{0};
  auto stepper = room.add_stepper([&] {
    ++steps;
    in_step = true;
    std::this_thread::sleep_for(100ms);
    step_done = true;
    return false;
  });
  Parked p;
  auto task = spawn(*rt, park(stepper, p, 10s));
  wait_parked(stepper);
  std::thread batch([&] {
    detail::WakeStepScope scope(1);
    room.wake();
  });
  while (!in_step.load()) std::this_thread::sleep_for(1ms);
  stepper->close();
  EXPECT_TRUE(step_done.load());
  batch.join();
  wake_in_batch(room);
  EXPECT_EQ(steps.load(), 1);
  room.retire();  // the task is still parked on its waiter
  stepper->waiter()->wake();
  block_on(*rt, [](JoinHandle h) -> asio::awaitable<void> { co_await h.join(); }(std::move(task)));
}

// Batches stepping a sender while its short waits time out and it
// registers again: the step and the sender never run at once, and every
// step that returned true woke the sender it ran for.
TEST(RoomStepper, StepsAndTheSenderNeverRunAtOnce) {
  auto rt = make_runtime();
  SendRoomSignal room;
  std::atomic<bool> running{false}, stop{false};
  std::atomic<int> overlaps{0}, steps{0};
  auto enter = [&] {
    if (running.exchange(true)) ++overlaps;
    for (int i = 0; i < 50; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
    running = false;
  };
  std::thread batches([&] {
    while (!stop.load()) {
      detail::WakeStepScope scope(1);
      room.wake();
    }
  });
  auto sender = [](SendRoomSignal& room, std::function<void()> enter, std::atomic<int>& steps) -> asio::awaitable<void> {
    detail::ParkDeadline deadline(co_await asio::this_coro::executor);
    for (int i = 0; i < 3000; ++i) {
      auto stepper = room.add_stepper([&, i] {
        enter();
        return (++steps + i) % 3 == 0;
      });
      enter();  // the sender's own look, between registering and parking
      (void)co_await deadline.park(stepper->waiter(), std::chrono::steady_clock::now() + std::chrono::microseconds(i % 50));
      stepper->close();
      enter();
    }
  };
  block_on(*rt, sender(room, enter, steps));
  stop = true;
  batches.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(steps.load(), 0);
}

}  // namespace
}  // namespace orv::wire
