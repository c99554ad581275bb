/*
 * Checks the aggregate operators through their encoded output rows: group order, results for empty
 * input, which JSON values count as numbers, percentile indexing, distinct counting by text, and
 * the error for a Field group-by. Rows come from the row helper and are read back with
 * aggregate_of.
 */
#include "query/aggregate.h"

#include <cmath>

#include <gtest/gtest.h>

#include "query/test_support.h"

namespace orv::query {
namespace {

using namespace testing;

TEST(Aggregate, CountWithAndWithoutGroups) {
  auto plain = aggregate_count({row(1, 1, "x"), row(1, 2, "y"), row(1, 3, "z")}, std::nullopt);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0].payload, (std::vector<uint8_t>{0, 0, 3}));
  auto grouped = aggregate_count({row(1, 1), row(256, 2), row(1, 3)}, JoinKeyMode::origin());
  ASSERT_EQ(grouped->size(), 2u);
  // Origin 256 comes first because groups follow key bytes; sorting by number would swap these two
  // rows.
  EXPECT_EQ(aggregate_of((*grouped)[0]).group, (GroupKey{GroupKey::Kind::Origin, 256, 0}));
  EXPECT_EQ(aggregate_of((*grouped)[0]).value.count, 1u);
  EXPECT_EQ(aggregate_of((*grouped)[1]).group, (GroupKey{GroupKey::Kind::Origin, 1, 0}));
  EXPECT_EQ(aggregate_of((*grouped)[1]).value.count, 2u);
  EXPECT_TRUE(aggregate_count({}, JoinKeyMode::seq())->empty());
}

TEST(Aggregate, EmptyInputsGiveOneUngroupedRow) {
  EXPECT_EQ(aggregate_of((*aggregate_numeric({}, "x", NumericKind::Sum, std::nullopt))[0]).value.value, 0.0);
  EXPECT_EQ(aggregate_of((*aggregate_numeric({}, "x", NumericKind::Avg, std::nullopt))[0]).value.value, std::nullopt);
  EXPECT_EQ(aggregate_of((*aggregate_distinct({}, "x", std::nullopt))[0]).value.count, 0u);
  EXPECT_EQ(aggregate_of((*aggregate_reduction({}, "x", {ReductionKind::Kind::Min, 0}, std::nullopt))[0]).value.value,
            std::nullopt);
}

TEST(Aggregate, NumericValuesSkipStrings) {
  // true counts as 1 and the string "5" is skipped, so the average is (1 + 1) / 2 = 1. Grouping by
  // seq gives two groups, as seq 3 adds no value.
  Rows rows = {row(1, 1, R"({"x":1})"), row(1, 2, R"({"x":true})"), row(1, 3, R"({"x":"5"})")};
  auto avg = aggregate_numeric(rows, "x", NumericKind::Avg, std::nullopt);
  EXPECT_EQ(aggregate_of((*avg)[0]).value.value, 1.0);
  auto by_seq = aggregate_numeric(rows, "x", NumericKind::Sum, JoinKeyMode::seq());
  EXPECT_EQ(by_seq->size(), 2u);
}

TEST(Aggregate, PercentileIndexAndSignedZero) {
  std::vector<double> v = {10, 40, 20, 30};
  EXPECT_EQ(percentile_of(v, 0.25), 10.0);
  // Refilled before each call because percentile_of sorts the vector in place.
  v = {10, 40, 20, 30};
  EXPECT_EQ(percentile_of(v, 0.5), 20.0);
  v = {10, 40, 20, 30};
  EXPECT_EQ(percentile_of(v, 2.0), 40.0);
  v = {10, 40, 20, 30};
  EXPECT_EQ(percentile_of(v, -1.0), 10.0);
  v = {0.0, -0.0};
  auto z = percentile_of(v, 0.0);
  // Since 0.0 == -0.0, only the sign bit can show that -0.0 was sorted first.
  EXPECT_TRUE(std::signbit(*z));
}

TEST(Aggregate, DistinctCountsTextForms) {
  Rows rows = {row(1, 1, R"({"x":1})"), row(1, 2, R"({"x":1.0})"), row(1, 3, R"({"x":"1"})"), row(1, 4, R"({"x":1})")};
  // The number 1 occurs twice and counts once; 1.0 and the string "1" are separate texts, which
  // makes three.
  EXPECT_EQ(aggregate_of((*aggregate_distinct(rows, "x", std::nullopt))[0]).value.count, 3u);
  // No payload has a seq field, so the values come from the rows' own seq numbers.
  EXPECT_EQ(aggregate_of((*aggregate_distinct(rows, "seq", std::nullopt))[0]).value.count, 4u);
}

TEST(Aggregate, FieldGroupByIsAPlannerError) {
  // The row needs a numeric x, because rows without one are skipped before the group mode is
  // looked at.
  auto out = aggregate_numeric({row(1, 1, R"({"x":1})")}, "x", NumericKind::Sum, JoinKeyMode::field("x"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "planner error: JoinKeyMode::Field(x) reached group_key_for; payload-keyed group_by is not supported");
}

}  // namespace
}  // namespace orv::query
