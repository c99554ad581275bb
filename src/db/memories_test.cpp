/*
 * Drives the memories model through its adapter: writes append events to a channel, a fold applies
 * them to the state, and the checks read back payload bytes, listings, snapshots and watches. A
 * write need not be visible when its append returns, so the tests wait for the seq of their last
 * write before they look.
 */
#include "db/memories.h"

#include <gtest/gtest.h>

#include "db/test_support.h"

namespace orv::db {
namespace {

using namespace testing;

// Members are built in declaration order and destroyed in reverse. The manager comes from env and
// the adapter opens its channel through that manager, so the order must stay.
struct MemoriesFixture : ::testing::Test {
  Env env;
  std::unique_ptr<redex::Redex> r = env.manager(false);
  MemoriesAdapter m = ok(MemoriesAdapter::open(*r, 0x2a, false, env.runtime()));
  void settle(uint64_t seq) { ASSERT_EQ(m.core().wait_for_seq(seq), SeqWait::Reached); }
  std::vector<uint64_t> ids(MemoriesFilter f) {
    // The state is an unordered map, so a listing without an order has no fixed sequence to
    // compare with.
    f.order_by = f.order_by.value_or(ListOrder::IdAsc);
    std::vector<uint64_t> out;
    for (const auto& x : m.list(f)) out.push_back(x->id);
    return out;
  }
};

TEST_F(MemoriesFixture, StoreVectorAndJson) {
  auto seq = ok(m.store(1, "hi", {"a", "b"}, "", 5));
  auto ev = m.core().file()->read_range(seq, seq + 1);
  // The 48 hex digits skipped are the 24 bytes ahead of the body. Then come id 01, length 02 with
  // 6869, two tags (0161, 0162), the empty source 00 and the time 05.
  EXPECT_EQ(hexs(ev[0].payload.span()).substr(48), "0102686902016101620005");
  auto pin = ok(m.pin(300, 1));
  ev = m.core().file()->read_range(pin, pin + 1);
  EXPECT_EQ(ev[0].payload.size(), 27u);
  // 300 needs two varint bytes: its low seven bits, 0x2c, with the continuation bit give ac, then
  // 02. With the time 01 that is 3 bytes after the 24, hence 27.
  EXPECT_EQ(hexs(ev[0].payload.span()).substr(48), "ac0201");
  settle(pin);
  EXPECT_EQ(memories_json(m.list({})),
            R"([{"id":1,"content":"hi","tags":["a","b"],"source":"","created_ns":5,"updated_ns":5,"pinned":false}])");
}

TEST_F(MemoriesFixture, FoldRulesAndCopyOnWrite) {
  ok(m.store(1, "one", {"x"}, "s", 10));
  settle(ok(m.pin(1, 20)));
  // Holding these references across the second store of id 1 is what makes the fold copy the
  // record.
  auto before = m.list({});
  ok(m.store(1, "uno", {"y", "z"}, "t", 30));
  ok(m.store(2, "two", {}, "", 10));
  ok(m.remove(2));
  ok(m.store(2, "again", {}, "", 40));
  // Ids 99 and 98 were never stored: both events are folded without creating a record.
  ok(m.retag(99, {"q"}, 1));
  settle(ok(m.unpin(98, 1)));
  MemoriesFilter by_id;
  by_id.order_by = ListOrder::IdAsc;
  auto after = m.list(by_id);
  ASSERT_EQ(after.size(), 2u);
  // The second store replaced the texts and tags and set the update time to 30, but kept the
  // creation time 10 and the pin.
  EXPECT_EQ(*after[0], (Memory{1, "uno", {"y", "z"}, "t", 10, 30, true}));
  // The removal forgot the first record, so creation time 10 does not come back.
  EXPECT_EQ(*after[1], (Memory{2, "again", {}, "", 40, 40, false}));
  // The listing taken earlier still shows what it was given.
  EXPECT_EQ(before[0]->tags, std::vector<std::string>{"x"});
  EXPECT_EQ(before[0]->content, "one");
}

TEST_F(MemoriesFixture, FiltersTable) {
  ok(m.store(1, "Alpha report", {"a", "b"}, "web", 10));
  ok(m.store(2, "beta", {"b"}, "cli", 20));
  ok(m.store(3, "gamma", {}, "web", 30));
  settle(ok(m.pin(2, 25)));
  MemoriesFilter f;
  f.source = "web";
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{1, 3}));
  MemoriesFilter c;
  c.content_contains.emplace("REPORT");
  EXPECT_EQ(ids(c), (std::vector<uint64_t>{1}));
  MemoriesFilter t;
  t.tag = "b";
  EXPECT_EQ(ids(t), (std::vector<uint64_t>{1, 2}));
  MemoriesFilter any;
  // A list that is set but empty excludes nothing.
  any.any_tag = std::vector<std::string>{};
  EXPECT_EQ(ids(any).size(), 3u);
  any.any_tag = std::vector<std::string>{"a", "zz"};
  EXPECT_EQ(ids(any), (std::vector<uint64_t>{1}));
  MemoriesFilter all;
  all.all_tags = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(ids(all), (std::vector<uint64_t>{1}));
  MemoriesFilter p;
  p.pinned = true;
  EXPECT_EQ(ids(p), (std::vector<uint64_t>{2}));
  MemoriesFilter l;
  l.order_by = ListOrder::CreatedDesc;
  l.limit = 2;
  // The limit cuts after sorting: creation times 30, 20, 10 leave ids 3 and 2.
  EXPECT_EQ(ids(l), (std::vector<uint64_t>{3, 2}));
  EXPECT_EQ(m.count(), 3u);
}

TEST_F(MemoriesFixture, SnapshotRoundTripAndBadPinnedByte) {
  // Write counter 0, state length 1, then the state itself: an entry count of 0.
  EXPECT_EQ(hexs(ok(m.snapshot()).bytes), "000100");
  ok(m.store(1, "a", {"t2", "t1", "t2"}, "s", 1));
  settle(ok(m.pin(1, 2)));
  auto snap = ok(m.snapshot());
  auto r2 = env.manager(false);
  auto back = ok(MemoriesAdapter::open_from_snapshot(*r2, 0x2a, snap.bytes, snap.last_seq, false, env.runtime()));
  EXPECT_TRUE(same_memories(back.list({}), m.list({})));
  auto bad = snap.bytes;
  bad.back() = 2;  // the pinned byte of the only entry
  auto refused = MemoriesAdapter::open_from_snapshot(*r2, 0x2a, bad, std::nullopt, false, env.runtime());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "redex: decode failed: deserialize snapshot: Found a bool that wasn't 0 or 1");
}

TEST_F(MemoriesFixture, WatchPublishesOnlyChanges) {
  MemoriesFilter pinned;
  pinned.pinned = true;
  auto [snap, w] = m.snapshot_and_watch(pinned);
  EXPECT_TRUE(snap.empty());
  std::vector<MemoryRef> got;
  settle(ok(m.store(1, "x", {}, "", 1)));  // not matched: nothing new
  EXPECT_EQ(w->next(in_ms(50), got), MemoryWatch::Step::TimedOut);
  settle(ok(m.pin(1, 7)));
  ASSERT_EQ(w->next(in_ms(2000), got), MemoryWatch::Step::Next);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->updated_ns, 7u);
  settle(ok(m.pin(1, 7)));  // same fields again
  EXPECT_EQ(w->next(in_ms(50), got), MemoryWatch::Step::TimedOut);
}

}  // namespace
}  // namespace orv::db
