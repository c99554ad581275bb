#include "capi/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// Two record types of two kinds, as the exports' records are.
struct RecordA {
  orv::capi::HandleState state;
  int core = 0;
};
struct RecordB {
  orv::capi::HandleState state;
  long core = 0;
};
struct PlainRecord {
  orv::capi::HandleTag tag;
  int value = 0;
};

namespace orv::capi {
template <> inline constexpr HandleKind kHandleKind<RecordA> = HandleKind::Redex;
template <> inline constexpr HandleKind kHandleKind<RecordB> = HandleKind::Mesh;
template <> inline constexpr HandleKind kHandleKind<PlainRecord> = HandleKind::ShardGroup;

namespace {

using namespace std::chrono_literals;

// Gives a record on the stack the tag new_record would give it.
template <class R>
void tag(R& r) {
  tag_member(r).value = handle_tag_value(kHandleKind<R>);
}

TEST(CapiHandle, ARecordOfAnotherKindIsRefusedWithoutBeingEntered) {
  RecordA* a = new_record<RecordA>();
  auto* as_b = reinterpret_cast<RecordB*>(a);
  EXPECT_TRUE(handle_of_kind(a));
  EXPECT_FALSE(handle_of_kind(as_b));
  EXPECT_FALSE(handle_of_kind(static_cast<RecordA*>(nullptr)));
  {
    HandleEntry wrong(as_b);
    EXPECT_FALSE(wrong);
    EXPECT_TRUE(wrong.wrong_kind());
    EXPECT_EQ(wrong.refusal(), kNullArgument);
    EXPECT_EQ(wrong.refusal_or(-200), kNullArgument);
    EXPECT_EQ(a->state.in_flight.load(), 0u);
    HandleEntry right(a);
    EXPECT_TRUE(right);
    EXPECT_EQ(a->state.in_flight.load(), 1u);
  }
  // Neither a close nor a free through the wrong type touches the record.
  EXPECT_EQ(close_record(as_b), CloseOutcome::AlreadyClosed);
  bool released = false;
  free_handle(as_b, [&](RecordB&) { released = true; });
  EXPECT_FALSE(released);
  EXPECT_EQ(a->state.closed.load(), 0);
  EXPECT_EQ(refusal_for(as_b, kClosed, -204), -204);
  {
    ConsumedRecord<RecordB> wrong(as_b);  // left untouched when it goes
    EXPECT_TRUE(wrong.missing());
    EXPECT_EQ(wrong.use_refusal(), kOk);
    ConsumedRecord<RecordB> null(nullptr);
    EXPECT_TRUE(null.missing());
  }
  EXPECT_TRUE(handle_of_kind(a));
  EXPECT_FALSE(in_other_process(as_b));
  free_handle(a, [&](RecordA&) { released = true; });
  EXPECT_TRUE(released);
  EXPECT_EQ(refusal_for(a, kClosed), kClosed);
}

TEST(CapiHandle, OnlyTheRecordMakersTag) {
  // A record made without them answers as one of no kind.
  auto* bare = new RecordA;
  EXPECT_FALSE(handle_of_kind(bare));
  EXPECT_FALSE(HandleEntry(bare));
  delete bare;
  PlainRecord* plain = new_plain_record<PlainRecord>();
  EXPECT_TRUE(handle_of_kind(plain));
  untag_record(*plain);
  EXPECT_FALSE(handle_of_kind(plain));
  delete plain;
}

TEST(CapiHandle, EntryCountsTheCallAndLeavesOnDestruction) {
  HandleState h;
  {
    auto e = HandleEntry::of_state(h);
    EXPECT_TRUE(e);
    EXPECT_EQ(h.in_flight.load(), 1u);
    auto nested = HandleEntry::of_state(h);
    EXPECT_EQ(h.in_flight.load(), 2u);
  }
  EXPECT_EQ(h.in_flight.load(), 0u);
}

TEST(CapiHandle, ClosedHandleIsNotEnteredAndTheCounterIsRestored) {
  HandleState h;
  h.closed.store(1);
  auto e = HandleEntry::of_state(h);
  EXPECT_FALSE(e);
  EXPECT_EQ(h.in_flight.load(), 0u);

  HandleState open;
  std::atomic<uint8_t> claimed{1};
  auto f = HandleEntry::of_state(open, &claimed);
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
  auto e = HandleEntry::of_state(h);
  EXPECT_FALSE(e);
}

TEST(CapiHandle, CloseWaitsForACallInFlight) {
  HandleState h;
  std::atomic<bool> entered{false};
  std::atomic<bool> call_done{false};
  std::thread caller([&] {
    auto e = HandleEntry::of_state(h);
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
  RecordA record;
  tag(record);
  HandleState& h = record.state;
  std::optional<HandleEntry> long_call;
  long_call.emplace(&record);
  EXPECT_EQ(close_handle(h, 20ms), CloseOutcome::TimedOut);
  EXPECT_EQ(h.closed.load(), 1);
  EXPECT_FALSE(HandleEntry::of_state(h));
  long_call.reset();
  EXPECT_EQ(h.in_flight.load(), 0u);
  EXPECT_EQ(close_handle(h), CloseOutcome::AlreadyClosed);
}

TEST(CapiHandle, BusStyleCloseCanBeRetriedAfterATimeout) {
  RecordA record;
  tag(record);
  HandleState& h = record.state;
  std::optional<HandleEntry> long_call;
  long_call.emplace(&record);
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
          auto e = HandleEntry::of_state(h);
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
        auto e = HandleEntry::of_state(h);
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
