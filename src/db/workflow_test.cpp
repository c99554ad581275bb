/*
 * Runs the workflow adapter against a real channel, then its fold step alone. The fixture's tests
 * append events through the adapter, wait until the fold has reached the last sequence number, and
 * only then read state, since a write returns before its effect need be visible. Raw events put on
 * the channel directly cover bodies the typed calls cannot produce. The later suites look at the
 * fold's lifetime, at readers competing with it, at joins on a stopped fold, and at refused
 * payloads passed straight to the apply function.
 */
#include "db/workflow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "db/test_support.h"
#include "db/trigger.h"

namespace orv::db {
namespace {

using namespace testing;
using WS = WorkflowStatus;

// Members initialise in this order and are destroyed in reverse: the adapter needs both the
// manager and the runtime, so it comes last and goes first.
struct WorkflowFixture : ::testing::Test {
  Env env;
  std::unique_ptr<redex::Redex> r = env.manager(false);
  WorkflowAdapter w = ok(WorkflowAdapter::open(*r, 0x2a, false, env.runtime()));
  // A failed ASSERT here leaves only this helper, so the calling test still runs on after a wait
  // that did not succeed.
  void settle(uint64_t seq) { ASSERT_EQ(w.core().wait_for_seq(seq), SeqWait::Reached); }
  // Appends one event per pair and waits once, for the last: the fold goes through the channel in
  // order, so reaching that number covers the earlier ones too. Letters are case sensitive: 's'
  // submits, while 'S' is a transition to Submitted.
  void run(std::initializer_list<std::pair<char, uint64_t>> script) {
    uint64_t last = 0;
    for (auto [op, id] : script) {
      switch (op) {
        case 's': last = ok(w.submit(id)); break;
        case 'r': last = ok(w.transition(id, WS::Running)); break;
        case 'W': last = ok(w.transition(id, WS::Waiting)); break;
        case 'b': last = ok(w.transition(id, WS::Blocked)); break;
        case 'd': last = ok(w.transition(id, WS::Done)); break;
        case 'f': last = ok(w.transition(id, WS::Failed)); break;
        case 'S': last = ok(w.transition(id, WS::Submitted)); break;
        case 'a': last = ok(w.advance(id)); break;
        case 't': last = ok(w.retry(id)); break;
        case 'x': last = ok(w.remove(id)); break;
        case 'c': last = ok(w.request_cancel(id)); break;
      }
    }
    settle(last);
  }
};

TEST_F(WorkflowFixture, EventVectors) {
  auto seq = ok(w.transition(300, WS::Done));
  auto ev = w.core().file()->read_range(seq, seq + 1);
  EXPECT_EQ(ev[0].payload.size(), 27u);
  // The first 48 hex digits are the 24 header bytes. After them comes 300 as a varint, ac 02 (0x2c
  // + 2 * 128), and then Done as 04, which makes 27 bytes.
  EXPECT_EQ(hexs(ev[0].payload.span()).substr(48), "ac0204");
  seq = ok(w.link(~uint64_t{0}, ~uint64_t{0}));
  ev = w.core().file()->read_range(seq, seq + 1);
  // placeholder
  EXPECT_EQ(ev[0].payload.size(), 44u);
}

// Each case uses its own id because they all share one adapter and its state.
TEST_F(WorkflowFixture, StateTable) {
  struct Case {
    std::initializer_list<std::pair<char, uint64_t>> script;
    WorkflowTaskState want;
  };
  // Wanted values are step, status, attempts. Done stays Done through a later failure or retry,
  // yet an advance still moves its step to 1. A retry of a failed task sets it Running and counts
  // 1, while task 6's two retries before its first advance count nothing. Submitting task 9 again
  // drops its three steps and its attempts.
  const Case cases[] = {
      {{{'s', 1}}, {0, WS::Submitted, 0}},
      {{{'s', 2}, {'d', 2}, {'f', 2}}, {0, WS::Done, 0}},
      {{{'s', 3}, {'f', 3}, {'t', 3}}, {0, WS::Running, 1}},
      {{{'s', 4}, {'d', 4}, {'t', 4}}, {0, WS::Done, 0}},
      {{{'s', 5}, {'d', 5}, {'a', 5}}, {1, WS::Done, 0}},
      {{{'s', 6}, {'t', 6}, {'t', 6}, {'a', 6}, {'a', 6}}, {2, WS::Running, 0}},
      {{{'s', 7}, {'r', 7}, {'S', 7}}, {0, WS::Submitted, 0}},
      {{{'s', 8}, {'r', 8}, {'W', 8}, {'b', 8}}, {0, WS::Blocked, 0}},
      {{{'s', 9}, {'a', 9}, {'a', 9}, {'a', 9}, {'t', 9}, {'t', 9}, {'c', 9}, {'s', 9}}, {0, WS::Submitted, 0}},
  };
  for (const auto& c : cases) {
    run(c.script);
    uint64_t id = c.script.begin()->second;
    auto got = w.get(id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(*got, c.want) << id;
  }
  // The second submit of task 9 also cleared its cancellation request.
  EXPECT_FALSE(w.is_cancel_requested(9));
  // A request for an id never submitted is remembered without creating a task record.
  run({{'c', 50}});
  EXPECT_TRUE(w.is_cancel_requested(50));
  EXPECT_FALSE(w.get(50));
}

TEST_F(WorkflowFixture, SubtreeAndCascadingDelete) {
  ok(w.link(1, 2));
  ok(w.link(2, 3));
  settle(ok(w.link(1, 4)));
  // Breadth first: both children of 1 come before 3, the child of 2.
  EXPECT_EQ(w.subtree(1), (std::vector<uint64_t>{1, 2, 4, 3}));
  EXPECT_EQ(w.subtree(77), (std::vector<uint64_t>{77}));
  // Submitting keeps the links made earlier, so removing 2 takes its descendant 3 with it and
  // leaves its sibling 4 alone.
  run({{'s', 1}, {'s', 2}, {'s', 3}, {'s', 4}, {'x', 2}});
  EXPECT_EQ(w.subtree(1), (std::vector<uint64_t>{1, 4}));
  EXPECT_FALSE(w.get(3));
  EXPECT_TRUE(w.get(4));
  settle(ok(w.link(5, 6)));
  settle(ok(w.link(6, 5)));
  // The walk ends on a cycle, with the root listed a second time.
  EXPECT_EQ(w.subtree(5), (std::vector<uint64_t>{5, 6, 5}));
}

TEST_F(WorkflowFixture, SnapshotBytesAndCounts) {
  auto empty = ok(w.snapshot());
  // The exact bytes are pinned, so a change to the encoding that would leave stored snapshots
  // unreadable shows up here.
  EXPECT_EQ(hexs(empty.bytes), "000400000000");
  settle(ok(w.submit(1)));
  EXPECT_EQ(hexs(ok(w.snapshot()).bytes), "01080101000000000000");
  run({{'s', 2}, {'s', 3}, {'r', 2}, {'f', 3}});
  auto c = w.status_counts();
  EXPECT_EQ(c.submitted, 1u);
  EXPECT_EQ(c.running, 1u);
  EXPECT_EQ(c.failed, 1u);
  ok(w.link(1, 2));
  // Waiting for the cancel request covers the link appended just before it.
  settle(ok(w.request_cancel(3)));
  auto snap = ok(w.snapshot());
  auto r2 = env.manager(false);
  auto back = ok(WorkflowAdapter::open_from_snapshot(*r2, 0x2a, snap.bytes, snap.last_seq, false, env.runtime()));
  EXPECT_EQ(back.get(2), w.get(2));
  EXPECT_EQ(back.subtree(1), w.subtree(1));
  EXPECT_TRUE(back.is_cancel_requested(3));
  // Resuming starts after last_seq, and the top of the range has no number after it, so the open
  // is refused.
  auto bad = WorkflowAdapter::open_from_snapshot(*r2, 0x2a, snap.bytes, kNone, false, env.runtime());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "redex: decode failed: snapshot last_seq at u64::MAX; cannot resume");
}

// The state a snapshot holds took every event folded, the ones after an
// event passed over too: resumed from it, none of them is applied again (a
// retry would count twice).
TEST_F(WorkflowFixture, ASnapshotTakenPastAPassedOverEventResumesWithoutApplyingAnyTwice) {
  auto file = channel(*r, "daduzo/workflow");
  settle(ok(w.submit(1)));
  // Task id 1 followed by status 6, one above the highest status, Failed.
  std::vector<uint8_t> body{1, 6};
  ok(file->append(raw_event(2, 0x99, 0, body)));
  run({{'a', 1}, {'t', 1}});
  ASSERT_EQ(w.core().skipped(), 1u);
  ASSERT_EQ(w.get(1)->attempts, 1u);
  auto snap = ok(w.snapshot());
  auto back = ok(WorkflowAdapter::open_from_snapshot(*r, 0x2a, snap.bytes, snap.last_seq, false, env.runtime()));
  settle(ok(w.retry(1)));
  // The resumed adapter has a fold of its own, so settling the first adapter says nothing about
  // how far this one has come.
  ASSERT_EQ(back.core().wait_for_seq(w.core().folded_through()), SeqWait::Reached);
  EXPECT_EQ(back.get(1), w.get(1));
  // One retry is inside the snapshot and one comes after it. Applying the first again would give
  // 3.
  EXPECT_EQ(back.get(1)->attempts, 2u);
}

TEST_F(WorkflowFixture, RawStatusAboveFiveIsSkippedNotFatal) {
  auto file = channel(*r, "daduzo/workflow");
  settle(ok(w.submit(1)));
  std::vector<uint8_t> body{1, 6};
  ok(file->append(raw_event(2, 0x99, 0, body)));
  // Reaching an event appended after the bad one proves that the fold went past it.
  settle(ok(w.transition(1, WS::Running)));
  EXPECT_TRUE(w.core().is_running());
  EXPECT_EQ(w.core().skipped(), 1u);
  EXPECT_EQ(w.get(1)->status, WS::Running);
  // A second adapter on the same channel folds past it too.
  auto r2 = env.manager(false);
  // The status is read right after open with no wait, so this relies on open having folded what
  // the channel already held.
  auto other = ok(WorkflowAdapter::open(*r, 0x2b, false, env.runtime()));
  EXPECT_TRUE(other.core().is_running());
  EXPECT_EQ(other.get(1)->status, WS::Running);
}

TEST_F(WorkflowFixture, TryJoinTable) {
  ShardGroupSpec g{{1, 2}, 10, std::nullopt};
  EXPECT_EQ(ok(w.fan_out(ShardGroupSpec{{}, 0, std::nullopt})), 0u);
  ok(w.fan_out(g));
  // No settle is needed: a shard without a record and one merely submitted both give Pending.
  EXPECT_EQ(ok(w.try_join(g)).kind, JoinKind::Pending);
  run({{'d', 1}, {'f', 2}});
  auto failed = ok(w.try_join(g));
  EXPECT_EQ(failed.kind, JoinKind::Failed);
  EXPECT_EQ(failed.failed, (std::vector<uint64_t>{2}));
  // Shard 2 gets a fresh submit before Done, so its earlier failure no longer counts.
  run({{'s', 2}, {'d', 2}});
  auto first = ok(w.try_join(g));
  EXPECT_EQ(first.kind, JoinKind::Submitted);
  // Until this submit is folded the reduce has no record, and a second join could submit it again.
  settle(first.seq);
  EXPECT_EQ(ok(w.try_join(g)).kind, JoinKind::AlreadySubmitted);
  run({{'f', 1}});
  EXPECT_EQ(ok(w.try_join(g)).kind, JoinKind::AlreadySubmitted);
  // With no shards there is nothing to wait for, so the reduce is submitted at once.
  EXPECT_EQ(ok(w.try_join(ShardGroupSpec{{}, 20, std::nullopt})).kind, JoinKind::Submitted);
}

TEST_F(WorkflowFixture, TriggerScript) {
  TriggerEngine e(w);
  using K = TriggerActionKind;
  e.arm_after_task(7, {K::Submit, 9});
  e.arm_after_terminal(7, {K::Start, 12});
  e.arm_if_result(7, "k", "v", {K::Submit, 10});
  // Differs from the recorded value only in case, so it must not fire.
  e.arm_if_result(7, "k", "V", {K::Submit, 11});
  e.arm_at_tick(3, {K::Start, 3});
  e.arm_at_tick(10, {K::Start, 4});
  e.arm_at_tick(11, {K::Start, 5});
  EXPECT_EQ(e.armed_count(), 7u);
  run({{'s', 7}, {'r', 7}});
  EXPECT_TRUE(e.on_task_change(7).empty());
  EXPECT_EQ(e.armed_count(), 7u);
  e.record_result(7, "k", "v");
  run({{'d', 7}});
  size_t ready = 0;
  // Takes at most one action but reports all 3 that became ready: Submit 9, Start 12 and Submit
  // 10.
  auto first = e.on_task_change(7, 1, &ready);
  EXPECT_EQ(ready, 3u);
  EXPECT_EQ(first, (std::vector<TriggerAction>{{K::Submit, 9}}));
  // The two not taken come first on the next call.
  auto rest = e.on_tick(10);
  EXPECT_EQ(rest, (std::vector<TriggerAction>{{K::Start, 12}, {K::Submit, 10}, {K::Start, 3}, {K::Start, 4}}));
  // Of the 7 armed, 5 fired and the "V" condition was dropped unmet, which leaves the one for tick
  // 11.
  EXPECT_EQ(e.armed_count(), 1u);
  EXPECT_TRUE(e.on_task_change(7).empty());
  EXPECT_EQ(e.on_tick(~uint64_t{0}), (std::vector<TriggerAction>{{K::Start, 5}}));
  // AfterTask on a failed task is dropped; AfterTerminal fires.
  e.arm_after_task(8, {K::Submit, 1});
  e.arm_after_terminal(8, {K::Start, 2});
  run({{'s', 8}, {'f', 8}});
  EXPECT_EQ(e.on_task_change(8), (std::vector<TriggerAction>{{K::Start, 2}}));
  EXPECT_EQ(e.armed_count(), 0u);
}

}  // namespace
}  // namespace orv::db

namespace orv::db {
namespace {

TEST(WorkflowLifetime, TheFoldOutlivesTheLastCopy) {
  // Dropping every copy neither closes the adapter nor stops its fold: it
  // goes on folding what others append to the channel.
  testing::Env env;
  auto r = env.manager(false);
  std::shared_ptr<FoldCore> core;
  {
    auto w = testing::ok(WorkflowAdapter::open(*r, 1, false, env.runtime()));
    // Kept so that the fold can still be observed once both adapter copies are gone.
    core = w.model().core_ptr();
    auto copy = w;
  }
  auto other = testing::ok(WorkflowAdapter::open(*r, 2, false, env.runtime()));
  uint64_t seq = testing::ok(other.submit(7));
  EXPECT_EQ(core->wait_for_seq(seq, testing::in_ms(10000)), SeqWait::Reached);
  EXPECT_TRUE(core->is_running());
  EXPECT_FALSE(core->is_closed());
}

TEST(WorkflowReads, OverlappingReadersDoNotHoldTheFoldOff) {
  // Workers polling the state from several threads overlap their reads
  // all the time; the fold must still get in between them, or a worker
  // never sees its cancellation and waits for a write time out.
  testing::Env env;
  auto r = env.manager(false);
  auto w = testing::ok(WorkflowAdapter::open(*r, 1, false, env.runtime()));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) (void)w.status_counts();
    });
  }
  uint64_t last = 0;
  for (uint64_t id = 1; id <= 5000; ++id) last = testing::ok(w.submit(id));
  last = testing::ok(w.request_cancel(7));
  // Both outcomes are stored and checked only after the joins: leaving the test with a joinable
  // std::thread would terminate the process.
  const auto reached = w.core().wait_for_seq(last, testing::in_ms(20000));
  const bool cancelled = w.is_cancel_requested(7);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(reached, SeqWait::Reached);
  EXPECT_TRUE(cancelled);
}

TEST(WorkflowJoin, DecidesOnTheStateFoldedSoFar) {
  // A closed adapter's fold has stopped: events appended since are never
  // folded, and the join answers from what was folded, without waiting.
  testing::Env env;
  auto r = env.manager(false);
  auto w = testing::ok(WorkflowAdapter::open(*r, 1, false, env.runtime()));
  uint64_t seq = testing::ok(w.submit(1));
  seq = testing::ok(w.transition(1, WorkflowStatus::Failed));
  ASSERT_EQ(w.core().wait_for_seq(seq), SeqWait::Reached);
  w.core().close();
  auto other = testing::ok(WorkflowAdapter::open(*r, 2, false, env.runtime()));
  // Folded, this would reset shard 1 from Failed to Submitted. The closed adapter never sees it
  // and still reports the failure.
  testing::ok(other.submit(1));
  testing::ok(other.submit(2));
  auto failed = testing::ok(w.try_join(ShardGroupSpec{{1, 2}, 9, std::nullopt}));
  EXPECT_EQ(failed.kind, JoinKind::Failed);
  EXPECT_EQ(failed.failed, (std::vector<uint64_t>{1}));
  // Shard 2 has no record in the stopped fold, which counts as Pending and not as an error.
  EXPECT_EQ(testing::ok(w.try_join(ShardGroupSpec{{2}, 9, std::nullopt})).kind, JoinKind::Pending);
}

}  // namespace
}  // namespace orv::db

namespace orv::db {
namespace {

// One event handed to the fold's apply step as the fold task would.
ApplyResult apply_one(WorkflowState& s, uint64_t seq, const std::vector<uint8_t>& payload) {
  redex::RedexEvent e;
  e.payload = redex::Bytes::copy_of(std::span<const uint8_t>(payload));
  // The checksum refusal quotes this number, hence "at seq 3" in the table below.
  e.entry.seq = seq;
  return WorkflowTraits::apply(s, e);
}

TEST(WorkflowApply, RefusalsLeaveTheStateAsItWas) {
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    std::string error;  // empty: applies
  };
  auto bad_checksum = testing::raw_event(1, 9, 0, {5});
  // Byte 20 is the first of the four checksum bytes, so the body stays intact and only the check
  // fails.
  bad_checksum[20] ^= 0xff;
  // The older rule: the checksum over the body alone.
  auto body_only = testing::raw_event(1, 9, 0, {4});
  const uint32_t legacy = legacy_checksum(std::vector<uint8_t>{4});
  // The checksum is stored least significant byte first.
  for (int i = 0; i < 4; ++i) body_only[20 + i] = static_cast<uint8_t>(legacy >> (8 * i));
  // Errors are compared as prefixes, so text that varies, such as the checksum values, is left
  // off. A kind outside 1 to 7 is accepted without effect, unlike a known kind with a bad body.
  const Case cases[] = {
      {"23 bytes", std::vector<uint8_t>(23, 0), "decode failed: workflow payload too short: 23 bytes (need >= 24)"},
      {"kind 8, no body", testing::raw_event(8, 9, 0, {}), ""},
      {"kind 1 without its id", testing::raw_event(1, 9, 0, {}), "decode failed: Hit the end of buffer, expected more data"},
      {"status 6", testing::raw_event(2, 9, 0, {1, 6}), "decode failed: "},
      {"link with one id", testing::raw_event(7, 9, 0, {1}), "decode failed: Hit the end of buffer, expected more data"},
      {"a checksum of neither rule", bad_checksum, "decode failed: workflow fold: EventMeta checksum mismatch at seq 3 ("},
      {"the body-only checksum", body_only, ""},
  };
  for (const auto& c : cases) {
    WorkflowState s;
    // A task present beforehand lets the checks below notice a refused event that changed or added
    // something.
    s.tasks[1] = WorkflowTaskState{};
    auto r = apply_one(s, 3, c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().error.to_string());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().decode) << c.name;
      EXPECT_TRUE(r.error().error.to_string().starts_with(c.error)) << c.name << ": " << r.error().error.to_string();
      EXPECT_EQ(s.tasks.size(), 1u) << c.name;
      EXPECT_EQ(s.tasks.at(1).status, WorkflowStatus::Submitted) << c.name;
      // A link whose second id is missing must not leave half an edge behind.
      EXPECT_TRUE(s.children.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace orv::db
