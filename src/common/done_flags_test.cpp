#include "common/done_flags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>

namespace orv {
namespace {

using namespace std::chrono_literals;

// Runs `body` on its own thread; a body still running after `limit` is a
// waiter that slept through its flag, which ends the process with a failure
// rather than leaving the test run hung.
template <class Body>
void finishes_within(std::chrono::seconds limit, Body body) {
  std::packaged_task<void()> task(std::move(body));
  auto done = task.get_future();
  std::thread t(std::move(task));
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "a waiter never woke";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  t.join();
  done.get();
}

TEST(DoneFlags, AWaitForAFlagSetAlreadyReturnsAndOneSetLaterWakesTheWaiter) {
  DoneFlags flags(2);
  flags.set(0);
  finishes_within(10s, [&] { flags.wait(0); });
  EXPECT_TRUE(flags.is_set(0));
  EXPECT_FALSE(flags.is_set(1));

  int written = 0;
  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    written = 42;
    flags.set(1);
  });
  finishes_within(10s, [&] { flags.wait(1); });
  // What the setter wrote before the flag is there for the waiter.
  EXPECT_EQ(written, 42);
  setter.join();
}

// Setters race the waiter for every flag of many rows: some flags are set
// before the waiter looks, some while it goes to sleep, some long after.
TEST(DoneFlags, EveryFlagSetWakesItsWaiterUnderRacingSetters) {
  constexpr size_t kRows = 3000, kFlags = 8, kSetters = 3;
  finishes_within(120s, [&] {
    std::mt19937 rng(7);
    for (size_t row = 0; row < kRows; ++row) {
      DoneFlags flags(kFlags);
      std::vector<int> values(kFlags, 0);
      std::atomic<size_t> next{0};
      const unsigned spin = unsigned(rng() % 2000);
      std::vector<std::thread> setters;
      for (size_t s = 0; s < kSetters; ++s) {
        setters.emplace_back([&, s] {
          // A different head start for each setter, so their sets fall
          // at all points of the waiter's way to sleep.
          std::atomic<unsigned> delay{0};
          while (delay.fetch_add(1, std::memory_order_relaxed) < spin * (s + 1)) {
          }
          for (size_t k; (k = next.fetch_add(1)) < kFlags;) {
            values[k] = int(k) + 1;
            flags.set(k);
          }
        });
      }
      for (size_t k = 0; k < kFlags; ++k) {
        flags.wait(k);
        ASSERT_EQ(values[k], int(k) + 1) << "row " << row << " flag " << k;
      }
      for (auto& t : setters) t.join();
    }
  });
}

}  // namespace
}  // namespace orv
