// The round-trip table: keys of a node id, the smallest sample per node, and
// the sample a real connect over loopback leaves on the initiator.
#include "mesh/session/round_trip_table.h"

#include <gtest/gtest.h>

#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

TEST(RoundTripTable, KeyIsTheNodeIdLittleEndianThenZeros) {
  const RoundTripKey key = round_trip_key(0x0102030405060708ull);
  const RoundTripKey want{8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(key, want);
}

TEST(RoundTripTable, SmallestOverTheEntriesOfOneNode) {
  RoundTripKey padded = round_trip_key(5);
  padded[20] = 1;  // the node id in front, but not followed by zeros only
  struct Case {
    const char* what;
    std::vector<std::pair<RoundTripKey, uint64_t>> entries;
    uint64_t node;
    std::optional<uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"no entries", {}, 5, std::nullopt},
      {"another node only", {{round_trip_key(6), 10}}, 5, std::nullopt},
      {"one entry", {{round_trip_key(5), 250}}, 5, 250},
      {"smallest of two", {{round_trip_key(5), 250}, {round_trip_key(5), 90}, {round_trip_key(6), 1}}, 5, 90},
      {"a key with more than the id is another key", {{padded, 1}, {round_trip_key(5), 40}}, 5, 40},
      {"zero is a measurement", {{round_trip_key(0), 0}}, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(smallest_round_trip_us(c.entries, c.node), c.want) << c.what;

  RoundTripTable table;
  table.record_peer(5, 300);
  table.record_peer(5, 120);  // the latest sample stands
  table.record(padded, 1);
  EXPECT_EQ(table.entries().size(), 2u);
  EXPECT_EQ(smallest_round_trip_us(table.entries(), 5), 120u);
}

TEST(RoundTripTable, AConnectRecordsTheHandshakeRoundTrip) {
  testing::TestRuntime rt{2, "rtt-test"};
  const auto psk = testing::random_psk();
  auto a = testing::build(rt, testing::test_config(psk));
  auto b = testing::build(rt, testing::test_config(psk));
  EXPECT_TRUE(a->sessions().round_trip_table().entries().empty());
  testing::pair_up(rt, a, b);
  const auto rtt = smallest_round_trip_us(a->sessions().round_trip_table().entries(), b->node_id());
  ASSERT_TRUE(rtt.has_value()) << "the initiator measured its handshake";
  EXPECT_FALSE(smallest_round_trip_us(a->sessions().round_trip_table().entries(), a->node_id()).has_value());
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

}  // namespace
}  // namespace orv::mesh
