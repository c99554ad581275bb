/*
 * Drives the intake, drain and score functions with in-memory sources and a map-backed oracle.
 * Time is passed in as a number, so the tests step the clock by hand. Most checks depend on state
 * left by earlier calls in the same test, so the order of the steps matters.
 */
#include "dazade/observation.h"

#include <gtest/gtest.h>

#include <limits>

namespace orv::dazade {
namespace {

constexpr uint64_t kSec = 1'000'000'000;

TEST(ObservationIntake, RecordsPruneOnlyWhenEverySourceReported) {
  ObservationSources src;
  DazaDeState st;
  st.peer_resources[3] = {};
  auto records = [](std::vector<uint64_t> nodes) {
    return std::make_shared<NodeRecordSource>([nodes]() -> Result<std::vector<NodeRecord>, std::string> {
      std::vector<NodeRecord> out;
      for (uint64_t n : nodes) out.push_back({n, {}});
      return out;
    });
  };
  auto failing = std::make_shared<NodeRecordSource>(
      []() -> Result<std::vector<NodeRecord>, std::string> { return std::unexpected(std::string("down")); });
  // The empty source succeeds, so only the failing one holds back pruning here. Once it is popped,
  // node 3 goes because no remaining source names it.
  src.records = {records({}), records({1, 2}), failing};
  observe_nodes(src, st);
  EXPECT_TRUE(st.peer_resources.contains(3)) << "a failing source suspends pruning";
  src.records.pop_back();
  observe_nodes(src, st);
  EXPECT_FALSE(st.peer_resources.contains(3));
  EXPECT_TRUE(st.peer_resources.contains(1));
  // The sole source succeeds but names no node, so nodes 1 and 2 from the previous call stay.
  src.records = {records({})};
  observe_nodes(src, st);
  EXPECT_EQ(st.peer_resources.size(), 2u) << "nothing reported, nothing removed";
}

TEST(ObservationIntake, LaterSampleSourceWins) {
  ObservationSources src;
  DazaDeState st;
  // Both sources report node 5, and they are called in list order, so 20 overwrites 10.
  for (uint64_t v : {10, 20}) {
    src.samples.push_back(std::make_shared<NodeSampleSource>(
        [v]() -> Result<std::vector<NodeSample>, std::string> { return std::vector<NodeSample>{{5, v, 1}}; }));
  }
  observe_nodes(src, st);
  EXPECT_EQ(st.node_samples[5].first, 20u);
}

TEST(TickDrains, FailingDrainIsDroppedAndLateOnesKeepTheirPlace) {
  TickDrains d;
  int ok_calls = 0, bad_calls = 0, late_calls = 0;
  d.add([&]() -> Result<std::vector<uint8_t>, std::string> {
    ++ok_calls;
    return std::vector<uint8_t>{};
  });
  d.add([&]() -> Result<std::vector<uint8_t>, std::string> {
    ++bad_calls;
    // Adding from inside a running drain would deadlock if the mutex were held during calls. The
    // new drain first runs in the second tick, hence one late call.
    d.add([&]() -> Result<std::vector<uint8_t>, std::string> {
      ++late_calls;
      return std::vector<uint8_t>{};
    });
    return std::unexpected(std::string("x"));
  });
  run_tick_drains(d);
  run_tick_drains(d);
  EXPECT_EQ(ok_calls, 2);
  EXPECT_EQ(bad_calls, 1);
  EXPECT_EQ(late_calls, 1);
  EXPECT_EQ(d.drains.size(), 2u);
}

// Counts score calls, which shows whether a pass sampled a daemon or skipped it. Keys absent from
// a map yield nullopt.
struct Oracle : ScoreOracle {
  std::map<uint64_t, float> scores;
  std::map<uint64_t, uint64_t> stamps;
  int score_calls = 0;
  std::optional<float> score(uint64_t, uint64_t key) override {
    ++score_calls;
    auto it = scores.find(key);
    return it == scores.end() ? std::nullopt : std::optional<float>(it->second);
  }
  std::optional<uint64_t> stamp(uint64_t key) override {
    auto it = stamps.find(key);
    return it == stamps.end() ? std::nullopt : std::optional<uint64_t>(it->second);
  }
};

TEST(ScoreSampling, FingerprintOfTwoKeys) {
  Oracle o;
  o.stamps = {{1, 10}, {2, 20}};
  constexpr uint64_t P = 0x100000001b3ULL;
  uint64_t h = 0xcbf29ce484222325ULL;
  // The expected hash is written out step by step, key 1 before key 2, to pin the mixing order.
  h = (((h ^ 1) * P) ^ 10) * P;
  h = (((h ^ 2) * P) ^ 20) * P;
  EXPECT_EQ(score_fingerprint({1, 2}, o), h);
  o.stamps.erase(2);
  EXPECT_FALSE(score_fingerprint({1, 2}, o));
}

TEST(ScoreSampling, ResampleIntervalTrendAndPruning) {
  Oracle o;
  o.stamps = {{1, 1}};
  o.scores = {{1, 0.5f}};
  ScoreTables t;
  std::map<uint64_t, std::set<uint64_t>> keys = {{7, {1}}, {8, {1}}};
  std::map<uint64_t, uint64_t> placement = {{7, 1}, {8, 2}};
  Instant now = 100 * kSec;
  sample_scores(t, o, keys, placement, 1, now, 30 * kSec);
  EXPECT_EQ(o.score_calls, 1) << "the daemon placed elsewhere is not sampled";
  sample_scores(t, o, keys, placement, 1, now + kSec, 30 * kSec);
  EXPECT_EQ(o.score_calls, 1) << "unchanged stamps: not due yet";
  // The average starts at 0.5. 0.51 is within 0.02, so Steady, average 0.503; 0.53 exceeds 0.523,
  // so Rising, average 0.5111; 0.47 is below 0.4911, so Falling.
  const float samples[] = {0.51f, 0.53f, 0.47f};
  const ScoreTrend trends[] = {ScoreTrend::Steady, ScoreTrend::Rising, ScoreTrend::Falling};
  for (int i = 0; i < 3; ++i) {
    o.scores[1] = samples[i];
    // The skipped pass did not move last_sampled, so exactly 30 seconds have elapsed, which
    // already counts as due.
    now += 30 * kSec;
    sample_scores(t, o, keys, placement, 1, now, 30 * kSec);
    EXPECT_EQ(t.history.at(7).trend, trends[i]) << i;
  }
  for (int i = 0; i < 70; ++i) {
    // A new stamp makes the daemon due after one nanosecond. With the four earlier samples this
    // makes 74, so the ten oldest are dropped.
    o.stamps[1] = 100 + static_cast<uint64_t>(i);
    sample_scores(t, o, keys, placement, 1, ++now, 30 * kSec);
  }
  EXPECT_EQ(t.history.at(7).samples.size(), 64u);
  // NaN is filtered out, which empties the score map but leaves the history as it was.
  o.scores[1] = std::numeric_limits<float>::quiet_NaN();
  o.stamps[1] = 9999;
  const float last = t.history.at(7).last;
  sample_scores(t, o, keys, placement, 1, ++now, 30 * kSec);
  EXPECT_TRUE(t.maps.at(7).empty());
  EXPECT_EQ(t.history.at(7).last, last);
  placement[7] = 2;
  sample_scores(t, o, keys, placement, 1, ++now, 30 * kSec);
  EXPECT_FALSE(t.history.contains(7)) << "moved away: pruned";
}

}  // namespace
}  // namespace orv::dazade
