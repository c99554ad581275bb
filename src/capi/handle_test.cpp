#include "capi/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace orv::capi {
namespace {

using namespace std::chrono_literals;

TEST(CapiHandle, EntryCountsTheCallAndLeavesOnDestruction) {
  HandleState h;
  {
    HandleEntry e(h);
    EXPECT_TRUE(e);
    EXPECT_EQ(h.in_flight.load(), 1u);
    HandleEntry nested(h);
    EXPECT_EQ(h.in_flight.load(), 2u);
  }
  EXPECT_EQ(h.in_flight.load(), 0u);
}

TEST(CapiHandle, ClosedHandleIsNotEnteredAndTheCounterIsRestored) {
  HandleState h;
  h.closed.store(1);
  HandleEntry e(h);
  EXPECT_FALSE(e);
  EXPECT_EQ(h.in_flight.load(), 0u);

  HandleState open;
  std::atomic<uint8_t> claimed{1};
  HandleEntry f(open, &claimed);
  EXPECT_FALSE(f);
  EXPECT_EQ(open.in_flight.load(), 0u);
}

// A closed flag whose looks are scripted: it reads set from look `set_from`
// on, as when a close lands between two looks of the entering call.
struct ScriptedFlag {
  int set_from;
  mutable int looks = 0;
  uint8_t load(std::memory_order) const { return looks++ >= set_from ? 1 : 0; }
};

TEST(CapiHandle, EntryLooksAgainAfterCountingItself) {
  struct Case {
    int set_from;
    bool entered;
    int looks;
  };
  // 0: closed before the call; 1: closed between the first look and the
  // increment (the closer may already have seen the counter at zero);
  // 2: still open after counting itself.
  for (Case c : {Case{0, false, 1}, Case{1, false, 2}, Case{2, true, 2}}) {
    ScriptedFlag flag{c.set_from};
    std::atomic<uint32_t> in_flight{0};
    EXPECT_EQ(enter_handle(in_flight, flag, static_cast<const ScriptedFlag*>(nullptr)), c.entered) << c.set_from;
    EXPECT_EQ(in_flight.load(), c.entered ? 1u : 0u) << c.set_from;
    EXPECT_EQ(flag.looks, c.looks) << c.set_from;
  }
  // The bus's second flag counts the same way.
  ScriptedFlag open{99}, claimed{1};
  std::atomic<uint32_t> in_flight{0};
  EXPECT_FALSE(enter_handle(in_flight, open, &claimed));
  EXPECT_EQ(in_flight.load(), 0u);
}

TEST(CapiHandle, SecondCloseReturnsAtOnce) {
  HandleState h;
  EXPECT_EQ(close_handle(h), CloseOutcome::Drained);
  EXPECT_EQ(close_handle(h), CloseOutcome::AlreadyClosed);
  HandleEntry e(h);
  EXPECT_FALSE(e);
}

TEST(CapiHandle, CloseWaitsForACallInFlight) {
  HandleState h;
  std::atomic<bool> entered{false};
  std::atomic<bool> call_done{false};
  std::thread caller([&] {
    HandleEntry e(h);
    entered = true;
    std::this_thread::sleep_for(30ms);
    call_done = true;
  });
  while (!entered) std::this_thread::yield();
  EXPECT_EQ(close_handle(h), CloseOutcome::Drained);
  EXPECT_TRUE(call_done.load());
  caller.join();
}

TEST(CapiHandle, CloseGivesUpAfterItsLimitAndTheHandleStaysClosed) {
  HandleState h;
  std::optional<HandleEntry> long_call;
  long_call.emplace(h);
  EXPECT_EQ(close_handle(h, 20ms), CloseOutcome::TimedOut);
  EXPECT_EQ(h.closed.load(), 1);
  EXPECT_FALSE(HandleEntry(h));
  long_call.reset();
  EXPECT_EQ(h.in_flight.load(), 0u);
  EXPECT_EQ(close_handle(h), CloseOutcome::AlreadyClosed);
}

TEST(CapiHandle, BusStyleCloseCanBeRetriedAfterATimeout) {
  HandleState h;
  std::optional<HandleEntry> long_call;
  long_call.emplace(h);
  EXPECT_FALSE(mark_closed_and_drain(h, 20ms));
  long_call.reset();
  EXPECT_TRUE(mark_closed_and_drain(h, 1s));
}

TEST(CapiHandle, WaitForFlag) {
  std::atomic<uint8_t> flag{0};
  EXPECT_FALSE(wait_for_flag(flag, 5ms));
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    flag.store(1, std::memory_order_release);
  });
  EXPECT_TRUE(wait_for_flag(flag, 5s));
  setter.join();
}

// The protocol's promise: once close reports Drained, no call is running on
// the core object and none can start.
TEST(CapiHandle, NoCallRunsOnAReleasedCoreUnderContention) {
  for (int round = 0; round < 20; ++round) {
    HandleState h;
    std::atomic<bool> released{false};
    std::atomic<int> violations{0};
    std::atomic<int> started{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
      callers.emplace_back([&] {
        started.fetch_add(1);
        for (;;) {
          HandleEntry e(h);
          if (!e) return;
          if (released.load(std::memory_order_seq_cst)) violations.fetch_add(1);
        }
      });
    }
    while (started.load() < 8) std::this_thread::yield();
    ASSERT_EQ(close_handle(h), CloseOutcome::Drained);
    released.store(true, std::memory_order_seq_cst);
    for (auto& c : callers) c.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(h.in_flight.load(), 0u);
  }
}

// Hosts that keep calling a handle while it closes must not keep the closer
// from seeing the counter at zero.
TEST(CapiHandle, CloseDrainsWhileCallsKeepComing) {
  HandleState h;
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t) {
    callers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        HandleEntry e(h);
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(close_handle(h), CloseOutcome::Drained);
  stop = true;
  for (auto& c : callers) c.join();
}

}  // namespace
}  // namespace orv::capi
