#include "query/join.h"

#include <gtest/gtest.h>

#include "query/test_support.h"

namespace orv::query {
namespace {

using namespace testing;

// (left seq or -1, right seq or -1) of each joined row, in output order.
std::vector<std::pair<int64_t, int64_t>> sides(const Rows& rows) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& r : rows) {
    EXPECT_EQ(r.origin, 0u);
    EXPECT_EQ(r.seq, 0u);
    auto j = joined_of(r);
    out.emplace_back(j.left ? static_cast<int64_t>(j.left->seq) : -1, j.right ? static_cast<int64_t>(j.right->seq) : -1);
  }
  return out;
}

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

// Rows whose payload field k holds the key; seq identifies the row.
Rows keyed(std::initializer_list<std::pair<uint64_t, const char*>> rows) {
  Rows out;
  for (auto [seq, key] : rows) out.push_back(row(1, seq, key ? std::string(R"({"k":")") + key + "\"}" : "{}"));
  return out;
}

const JoinKeyMode kField = JoinKeyMode::field("k");

TEST(Join, InnerWithoutMatchesIsEmpty) {
  for (auto strategy : {JoinStrategy::HashBroadcast, JoinStrategy::SortMerge}) {
    auto out = run_join(keyed({{1, "a"}}), keyed({{2, "b"}}), kField, JoinKind::Inner, strategy);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
  }
}

TEST(Join, EqualKeysMultiplyInEachStrategysOrder) {
  auto left = keyed({{1, "a"}, {2, "a"}});
  auto right = keyed({{10, "a"}, {11, "a"}, {12, "a"}});
  // Hash: the left side is the build side, so probe (right) rows are outer.
  EXPECT_EQ(sides(*run_join(left, right, kField, JoinKind::Inner, JoinStrategy::HashBroadcast)),
            (Pairs{{1, 10}, {2, 10}, {1, 11}, {2, 11}, {1, 12}, {2, 12}}));
  EXPECT_EQ(sides(*run_join(left, right, kField, JoinKind::LeftOuter, JoinStrategy::HashBroadcast)),
            (Pairs{{1, 10}, {2, 10}, {1, 11}, {2, 11}, {1, 12}, {2, 12}}));
  // Sort-merge: left rows outer.
  EXPECT_EQ(sides(*run_join(left, right, kField, JoinKind::Inner, JoinStrategy::SortMerge)),
            (Pairs{{1, 10}, {1, 11}, {1, 12}, {2, 10}, {2, 11}, {2, 12}}));
}

TEST(Join, OuterJoinsKeepTheirUnmatchedSides) {
  auto left = keyed({{1, "a"}, {2, "x"}, {3, nullptr}});
  auto right = keyed({{10, "a"}, {11, "y"}, {12, nullptr}});
  // Left outer hash with an empty right side: keyed rows, then keyless ones.
  EXPECT_EQ(sides(*run_join(left, {}, kField, JoinKind::LeftOuter, JoinStrategy::HashBroadcast)).back(),
            (std::pair<int64_t, int64_t>{3, -1}));
  // Right outer: the left input's row stays on the left although the right is the build side.
  EXPECT_EQ(sides(*run_join(left, right, kField, JoinKind::RightOuter, JoinStrategy::HashBroadcast)),
            (Pairs{{1, 10}, {-1, 11}, {-1, 12}}));
  // Full outer hash: left rows in order, then unmatched keyed right rows, then keyless right rows.
  EXPECT_EQ(sides(*run_join(left, right, kField, JoinKind::FullOuter, JoinStrategy::HashBroadcast)),
            (Pairs{{1, 10}, {2, -1}, {3, -1}, {-1, 11}, {-1, 12}}));
  // Sort-merge full outer: merged in key order, then the left tail, then the right tail.
  EXPECT_EQ(sides(*run_join(left, right, kField, JoinKind::FullOuter, JoinStrategy::SortMerge)),
            (Pairs{{1, 10}, {2, -1}, {3, -1}, {-1, 11}, {-1, 12}}));
  EXPECT_EQ(sides(*run_join(left, right, kField, JoinKind::LeftOuter, JoinStrategy::SortMerge)),
            (Pairs{{1, 10}, {2, -1}, {3, -1}}));
  EXPECT_EQ(sides(*run_join(left, right, kField, JoinKind::RightOuter, JoinStrategy::SortMerge)),
            (Pairs{{1, 10}, {-1, 11}, {-1, 12}}));
}

TEST(Join, SortMergeOnOriginFollowsKeyBytes) {
  Rows left = {row(1, 1), row(256, 2)};
  Rows right = {row(1, 3), row(256, 4)};
  EXPECT_EQ(sides(*run_join(left, right, JoinKeyMode::origin(), JoinKind::Inner, JoinStrategy::SortMerge)),
            (Pairs{{2, 4}, {1, 3}}));
}

TEST(Join, OnlyTheHashJoinsBuildSideIsGuarded) {
  // 1,024 build rows of 256 KiB: the build estimate passes the threshold.
  Rows big;
  for (uint64_t i = 0; i < 1024; ++i) big.push_back(ResultRow{1, i, std::vector<uint8_t>(262144, 'x')});
  Rows other = {row(2, 0)};
  auto hash = run_join(big, other, JoinKeyMode::origin(), JoinKind::Inner, JoinStrategy::HashBroadcast);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().message, "join memory exceeded threshold=268435456 bytes for broadcast-hash");
  EXPECT_EQ(hash.error().kind_code(), "join_memory_exceeded");
  auto merged = run_join(big, other, JoinKeyMode::origin(), JoinKind::Inner, JoinStrategy::SortMerge);
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->empty());
  // The sort-merge join has no bound at all: every left row comes out.
  auto outer = run_join(std::move(big), other, JoinKeyMode::origin(), JoinKind::LeftOuter, JoinStrategy::SortMerge);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->size(), 1024u);
}

TEST(Join, WhatTheJoinsEmitIsNotBounded) {
  // One build row of 256 KiB under the guard, 1,100 probe rows on its key:
  // 1,100 joined rows of more than 256 MiB in all, every one delivered.
  Rows left = {ResultRow{1, 0, std::vector<uint8_t>(262144, 'l')}};
  Rows right;
  for (uint64_t i = 0; i < 1100; ++i) right.push_back(ResultRow{1, i, {}});
  for (auto strategy : {JoinStrategy::HashBroadcast, JoinStrategy::SortMerge}) {
    auto out = run_join(left, right, JoinKeyMode::origin(), JoinKind::Inner, strategy);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 1100u);
  }
}

}  // namespace
}  // namespace orv::query
