// Re-announcing on a real node: the announcement trigger answered by the
// liveness loop (a burst is one rebroadcast, a change during one is exactly
// one more), the lifetimes it stamps, and the heat gauges with their tag
// texts, batches and concurrent updates.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace testing;
using behavior::CapabilitySet;

// Runs a started node with a 50 ms debounce and uses the announcement version as a counter: tests
// read it, bump the trigger or edit gauges, and compare the difference. Where no further
// announcement may follow, a test sleeps for several debounces before reading it again. The loop
// tests outside the fixture build their own node or check lifetimes alone. Gauge results are read
// back from the local capability set through heat_tags.
class AnnounceChain : public ::testing::Test {
 protected:
  void SetUp() override {
    MeshConfig config = test_config(random_psk());
    config.liveness_debounce = 50ms;
    node = build(rt, config);
    node->start(rt.runtime());
  }
  void TearDown() override { rt.block_on(node->shutdown()); }

  AnnouncementService& svc() { return node->discovery().announcements(); }
  std::vector<std::string> heat_tags() {
    std::vector<std::string> out;
    const CapabilitySet set = svc().local_capability_set();
    // Sorted texts let the tests compare the whole list, whatever order the gauges were set in.
    for (auto t : set.sorted_texts()) {
      if (t.starts_with("heat:")) out.emplace_back(t);
    }
    return out;
  }

  // Declared before node, so the fixture's reference to the node is dropped while the runtime
  // still exists.
  TestRuntime rt;
  std::shared_ptr<MeshNode> node;
};

TEST_F(AnnounceChain, ABurstOfTriggerChangesIsOneRebroadcast) {
  const uint64_t before = svc().version();
  for (int i = 0; i < 10; ++i) svc().bump_trigger();
  ASSERT_TRUE(eventually([&] { return svc().version() == before + 1; }));
  // Ten debounces long: a second rebroadcast from a leftover token would show up by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(svc().version(), before + 1);
}

TEST_F(AnnounceChain, AChangeDuringARebroadcastIsExactlyOneMore) {
  // Long enough that the held lock delays the rebroadcast instead of failing it.
  svc().set_lock_deadline_for_testing(60s);
  const uint64_t before = svc().version();
  auto held = svc().announce_lock_for_testing().try_acquire();
  ASSERT_TRUE(held);
  svc().bump_trigger();
  // The rebroadcast now waits for the lock; a change arrives meanwhile.
  ASSERT_TRUE(eventually([&] { return svc().counters().lock_waits.load() == 1; }));
  // The loop drained its trigger before it began to wait for the lock, so these two changes lead
  // to one further round: the waiting run gives before + 1 and the next one before + 2.
  svc().bump_trigger();
  svc().bump_trigger();
  held->release();
  ASSERT_TRUE(eventually([&] { return svc().version() == before + 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(svc().version(), before + 2);
}

TEST(AnnounceChainLoop, WithoutChangesOrWithTheLoopOffNothingIsAnnounced) {
  TestRuntime rt;
  MeshConfig config = test_config(random_psk());
  config.liveness_debounce = kNever;
  auto node = build(rt, config);
  // Read before start, so an announcement made by starting would fail the test as well.
  const uint64_t initial = node->discovery().announcements().version();
  node->start(rt.runtime());
  node->discovery().announcements().bump_trigger();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(node->discovery().announcements().version(), initial);
  rt.block_on(node->shutdown());
}

TEST(AnnounceChainLoop, LifetimeOfTheLivenessRebroadcast) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  EXPECT_EQ(AnnouncementService::liveness_ttl(seconds(150), seconds(10)), seconds(300));
  // Twice 300 ms is only 600 ms, so the one-second floor applies.
  EXPECT_EQ(AnnouncementService::liveness_ttl(milliseconds(300), milliseconds(200)), seconds(1));
  EXPECT_EQ(AnnouncementService::liveness_ttl(kNever, seconds(10)), seconds(300));
}

TEST(HeatGauges, TagTextsClampAndPad) {
  struct Case {
    uint64_t key;
    double rate;
    const char* text;
  };
  // A rate of 0.004 rounds to 0.00 but still yields a tag; only a missing rate removes one.
  const Case cases[] = {
      {0x2a, 0.5, "heat:000000000000002a=0.50"},  {1, -3.0, "heat:0000000000000001=0.00"},
      {1, 7.5, "heat:0000000000000001=1.00"},     {1, 0.004, "heat:0000000000000001=0.00"},
      {1, 0.25, "heat:0000000000000001=0.25"},    {UINT64_MAX, 1.0, "heat:ffffffffffffffff=1.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnnouncementService::heat_tag_text(c.key, c.rate), c.text);
}

TEST_F(AnnounceChain, GaugesReplaceTheirOwnTagAndLeaveOthers) {
  // A tag that is no gauge, checked at the end to show that the edits kept it.
  ASSERT_TRUE(rt.block_on(svc().announce_capabilities(CapabilitySet().add_tag("plain"))));
  ASSERT_TRUE(rt.block_on(svc().resource_gauge_announce(1, 0.1)));
  ASSERT_TRUE(rt.block_on(svc().resource_gauge_announce(1, 0.9)));
  ASSERT_TRUE(rt.block_on(svc().resource_gauge_announce(2, 0.3)));
  EXPECT_EQ(heat_tags(), (std::vector<std::string>{"heat:0000000000000001=0.90", "heat:0000000000000002=0.30"}));

  auto refused = rt.block_on(svc().resource_gauge_announce(3, std::nan("")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "fatal error: heat rate must be finite");

  uint64_t version = svc().version();
  ASSERT_TRUE(rt.block_on(svc().resource_gauge_announce_batch({})));
  EXPECT_EQ(svc().version(), version);  // nothing announced
  // The NaN entry is skipped, so key 1 keeps 0.90, while the empty rate removes key 2.
  ASSERT_TRUE(rt.block_on(svc().resource_gauge_announce_batch({{1, std::nan("")}, {2, std::nullopt}})));
  EXPECT_EQ(svc().version(), version + 1);  // once
  EXPECT_EQ(heat_tags(), (std::vector<std::string>{"heat:0000000000000001=0.90"}));
  ASSERT_TRUE(rt.block_on(svc().resource_gauge_clear(7)));  // no tag: still announces
  EXPECT_EQ(svc().version(), version + 2);
  ASSERT_TRUE(rt.block_on(svc().resource_gauge_clear(1)));
  EXPECT_TRUE(heat_tags().empty());
  EXPECT_TRUE(svc().local_capability_set().contains(*behavior::Tag::parse("plain")));
}

TEST_F(AnnounceChain, ConcurrentGaugeUpdatesKeepEveryKey) {
  constexpr int kKeys = 24;
  std::vector<std::future<MeshResult<void>>> runs;
  // Each run copies the whole set, so without gauge_lock_ two overlapping runs could announce over
  // each other and lose a key. The keys differ, so all 24 tags must remain.
  for (int k = 0; k < kKeys; ++k) runs.push_back(rt.spawn(svc().resource_gauge_announce(uint64_t(k), 0.5)));
  for (auto& r : runs) ASSERT_TRUE(r.get());
  EXPECT_EQ(heat_tags().size(), size_t(kKeys));
}

}  // namespace
}  // namespace orv::mesh
