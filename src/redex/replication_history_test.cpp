/*
 * Tests the comparison of histories, the saved epoch history and the block digests against worked
 * values or a plain sum over the events. The last two tests reopen files that an earlier object
 * wrote, so their steps build on one another and must keep their order.
 */
#include "redex/replication_history.h"

#include <gtest/gtest.h>

#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;

TEST(EpochHistories, TheyAgreeUpToWhereTheyNameAnotherLeadership) {
  using H = std::vector<EpochStart>;
  struct Case {
    std::string name;
    H a;
    uint64_t a_len;
    H b;
    uint64_t b_len;
    uint64_t agree;
  };
  // Entries read {epoch, leader, start}: seqs 0 to 99 belong to epoch 1 under node 7, 100 to 249
  // to epoch 2 under node 8, the rest to epoch 4.
  const H group = {{1, 7, 0}, {2, 8, 100}, {4, 7, 250}};
  const std::vector<Case> cases = {
      {"the same history: the shorter log", group, 300, group, 280, 280},
      {"a replica that missed the latest events", {{1, 7, 0}, {2, 8, 100}}, 180, group, 400, 180},
      {"a deposed leader's tail of its own", {{1, 7, 0}, {2, 8, 100}, {3, 9, 200}}, 260, group, 400, 200},
      {"the same epoch led by two nodes", {{1, 7, 0}, {2, 9, 100}}, 150, group, 400, 100},
      {"one leadership starting later", {{1, 7, 0}, {2, 8, 120}}, 150, group, 400, 100},
      {"events of no known leadership", {{0, 0, 0}, {2, 8, 100}}, 150, group, 400, 0},
      {"no history on one side", {}, 50, group, 400, 0},
      {"both logs empty", {}, 0, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(histories_agree_to(c.a, c.a_len, c.b, c.b_len), c.agree);
    // Agreement must not depend on which log is named first.
    EXPECT_EQ(histories_agree_to(c.b, c.b_len, c.a, c.a_len), c.agree);
  }
}

TEST(EpochHistories, AHistoryIsKeptWithTheChannelAndFollowsCutsAndTheLeader) {
  orv::testing::TempDir dir;
  {
    EpochHistory h(dir.path(), 0, 0);
    EXPECT_TRUE(h.entries().empty());
    ASSERT_TRUE(h.begin({1, 7, 0}));
    // A replica takes the leader's leaderships for what it pulls.
    ASSERT_TRUE(h.adopt(std::vector<EpochStart>{{1, 7, 0}, {3, 8, 40}}, 30, 60));
    EXPECT_EQ(h.entries(), (std::vector<EpochStart>{{1, 7, 0}, {3, 8, 40}}));
    // From a leader that tells none, what it takes is of no known one.
    ASSERT_TRUE(h.adopt({}, 60, 70));
    EXPECT_EQ(h.entries(), (std::vector<EpochStart>{{1, 7, 0}, {3, 8, 40}, {0, 0, 60}}));
    // The unknown entry starts exactly at the cut and goes with it.
    h.cut(60);
    EXPECT_EQ(h.covering(45, 50), (std::vector<EpochStart>{{3, 8, 40}}));
    EXPECT_EQ(h.highest_epoch(), 3u);
    // This asks about seq 39, the last of epoch 1; the next line asks about seq 40, the first of
    // epoch 3.
    EXPECT_EQ(h.epoch_before(40), 1u);
    EXPECT_EQ(h.epoch_before(41), 3u);
  }
  // Reopened on a log of 55 events: what the history said holds.
  EpochHistory again(dir.path(), 0, 55);
  EXPECT_EQ(again.entries(), (std::vector<EpochStart>{{1, 7, 0}, {3, 8, 40}}));
  // A damaged file is no history: the log's events are of no known leadership.
  auto bytes = read_bytes(dir.path() / kEpochsFileName);
  // Byte 10 lies in the first entry, past the 8 bytes of magic and count, so the size still fits
  // and the check is what refuses the file.
  bytes[10] ^= 1;
  write_bytes(dir.path() / kEpochsFileName, bytes);
  EpochHistory damaged(dir.path(), 0, 55);
  EXPECT_EQ(damaged.entries(), (std::vector<EpochStart>{{0, 0, 0}}));
}

TEST(BlockDigests, AnyRangesDigestIsTheSumOfItsEventsAndSurvivesAReopen) {
  Env env;
  auto m = env.manager();
  RedexFileConfig c;
  c.persistent = true;
  auto f = ok(m->open_file(name("d"), c));
  // The 77 events past five blocks do not fill a sixth, so covered() stops at 5120.
  const uint64_t n = 5 * kDigestBlock + 77;
  for (uint64_t i = 0; i < n; ++i) ok(f->append(b("p" + std::to_string(i * 31))));
  auto direct = [&](uint64_t from, uint64_t to) {
    uint64_t sum = 0;
    for (const auto& e : f->read_range(from, to)) sum += event_digest(e.seq(), e.payload.span());
    return sum;
  };
  const std::vector<std::pair<uint64_t, uint64_t>> ranges = {
      {0, n}, {0, kDigestBlock}, {3, 2 * kDigestBlock + 5}, {kDigestBlock, 4 * kDigestBlock}, {n - 10, n}, {7, 7}};
  {
    BlockDigests d(f->disk()->dir(), n);
    EXPECT_TRUE(d.extend(*f, n, 2));  // a few blocks a call
    EXPECT_FALSE(d.extend(*f, n, 100));
    EXPECT_EQ(d.covered(), 5 * kDigestBlock);
    for (auto [from, to] : ranges) EXPECT_EQ(d.digest(*f, from, to), direct(from, to)) << from << ".." << to;
    // The digests are cut, not the log, so the next extend() can sum the fourth and fifth blocks
    // again and save them.
    d.cut(3 * kDigestBlock + 1);
    EXPECT_EQ(d.covered(), 3 * kDigestBlock);
    EXPECT_FALSE(d.extend(*f, n, 100));
  }
  // Reopened: the saved sums are taken, not summed again.
  BlockDigests again(f->disk()->dir(), n);
  // extend() was not called on this object, so the count comes from the file alone.
  EXPECT_EQ(again.covered(), 5 * kDigestBlock);
  for (auto [from, to] : ranges) EXPECT_EQ(again.digest(*f, from, to), direct(from, to));
  // Past a shorter log, a sum is not taken.
  BlockDigests shorter(f->disk()->dir(), 2 * kDigestBlock + 3);
  // A third sum would reach to 3072, past the tail of 2051.
  EXPECT_EQ(shorter.covered(), 2 * kDigestBlock);
}

}  // namespace
}  // namespace orv::redex
