/*
 * Exercises the query readers, version ordering, aggregation and capacity ranking. Reader tests
 * are tables of JSON text and the exact outcome, error position included. The remaining tests fill
 * a capability fold through a fixture, run queries mostly written as JSON, and compare whole rows,
 * which also pins their order. Since the expected counts follow from the entries added at the top
 * of each test, changing an entry means working through the expectations below it again.
 */
#include "behavior/capability_aggregation.h"

#include <gtest/gtest.h>

namespace orv::behavior {
namespace {

// Folds success and failure into one string, so a single table can hold accepted and rejected
// inputs side by side.
template <class T>
std::string outcome(std::string_view text) {
  auto r = T::from_json(text);
  return r ? "OK" : r.error().to_string();
}

// Messages are compared in full, so a change of wording, of the order in which variants are listed
// or of the reported column fails here.
TEST(BehaviorQueryModel, ReadingAndItsMessages) {
  struct Row {
    std::string text;
    const char* expected;
  };
  // An unknown variant is reported at the end of the offending string, a missing field at the end
  // of the object: {"value":"v"} is 13 characters long, hence column 13. In the array form the
  // kind comes first and is not counted, so ["prefix"] has length 0. A regex matcher reads without
  // error; it is rejected only when a query compiles it. Trailing white space is accepted, a
  // second value is not.
  const Row matchers[] = {
      {R"({"value":"v","kind":"exact"})", "OK"},
      {R"({"kind":"foo"})",
       "unknown variant `foo`, expected one of `exact`, `prefix`, `axis`, `axis_key`, `regex`, `version_range` at line "
       "1 column 13"},
      {R"({"value":"v"})", "missing field `kind` at line 1 column 13"},
      {R"({"kind":"exact","kind":"exact","value":"v"})", "duplicate field `kind` at line 1 column 22"},
      {R"({"kind":"exact"})", "missing field `value` at line 1 column 16"},
      {R"({"kind":"axis","axis":{"devices":null}})", "OK"},
      {R"({"kind":"axis","axis":"Hardware"})",
       "unknown variant `Hardware`, expected one of `hardware`, `software`, `devices`, `duzarirad` at line 1 column "
       "33"},
      {R"({"kind":"axis","axis":5})", "invalid type: integer `5`, expected string or map at line 1 column 24"},
      {R"({"kind":"axis","axis":{"devices":null,"x":null}})",
       "invalid value: map, expected map with a single key at line 1 column 48"},
      {R"({"kind":"version_range","axis_key":"software.v"})", "OK"},
      {R"({"kind":"version_range","axis_key":"software.v","min":null})", "OK"},
      {R"(["prefix","p"])", "OK"},
      {R"(["prefix"])",
       "invalid length 0, expected struct variant TagMatcher::Prefix with 1 element at line 1 column 10"},
      {R"(["axis_key","hardware"])",
       "invalid length 1, expected struct variant TagMatcher::AxisKey with 2 elements at line 1 column 23"},
      {R"(["version_range","a.b",null])",
       "invalid length 2, expected struct variant TagMatcher::VersionRange with 3 elements at line 1 column 28"},
      {R"("exact")", "invalid type: string \"exact\", expected internally tagged enum TagMatcher at line 1 column 7"},
      {R"({"kind":"regex","pattern":"a+"})", "OK"},
      {"{\"kind\":\"exact\",\"value\":\"v\"} \t\r\n", "OK"},
      {R"({"kind":"exact","value":"v"} {})", "trailing characters at line 1 column 30"},
  };
  for (const Row& r : matchers) EXPECT_EQ(outcome<TagMatcher>(r.text), r.expected) << r.text;

  // Fields that a variant does not use are ignored, whatever their value, as the first row shows.
  const Row groups[] = {
      {R"({"kind":"state","anything":[1]})", "OK"},
      {R"({"kind":"tag_stem"})", "missing field `prefix` at line 1 column 19"},
      {R"(["tag_value","software"])",
       "invalid length 1, expected struct variant GroupBy::TagValue with 2 elements at line 1 column 24"},
      {R"({"kind":"bucket"})",
       "unknown variant `bucket`, expected one of `class`, `state`, `region`, `publisher`, `tag_stem`, `tag_value` at "
       "line 1 column 16"},
  };
  for (const Row& r : groups) EXPECT_EQ(outcome<GroupBy>(r.text), r.expected) << r.text;
  // An "OK" does not tell which variant was read, so the kind is checked separately.
  auto state = GroupBy::from_json(R"({"kind":"state","x":1})");
  EXPECT_EQ(state->kind, GroupBy::Kind::State);

  // The lengths again leave out the kind: ["distinct_values","hardware"] supplies 1 of the 2
  // elements needed.
  const Row aggs[] = {
      {R"({"kind":"count"})", "OK"},
      {R"(["sum_numeric_tag"])",
       "invalid length 0, expected struct variant Aggregation::SumNumericTag with 1 element at line 1 column 19"},
      {R"(["distinct_values","hardware"])",
       "invalid length 1, expected struct variant Aggregation::DistinctValues with 2 elements at line 1 column 30"},
      {R"(1)", "invalid type: integer `1`, expected internally tagged enum Aggregation at line 1 column 1"},
  };
  for (const Row& r : aggs) EXPECT_EQ(outcome<Aggregation>(r.text), r.expected) << r.text;

  // limit is required although 0 is a legal value, and max_rtt_ms is tried on both sides of its
  // largest value, 4294967295. The array form needs all five elements, with null standing for an
  // absent optional one.
  const Row queries[] = {
      {R"({"group_by":{"kind":"class"},"limit":0})", "OK"},
      {R"({"group_by":{"kind":"class"}})", "missing field `limit` at line 1 column 29"},
      {R"({"limit":1})", "missing field `group_by` at line 1 column 11"},
      {R"({"group_by":{"kind":"class"},"limit":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 39"},
      {R"({"group_by":{"kind":"class"},"limit":"1"})",
       "invalid type: string \"1\", expected usize at line 1 column 40"},
      {R"({"group_by":{"kind":"class"},"limit":1,"max_rtt_ms":4294967295})", "OK"},
      {R"({"group_by":{"kind":"class"},"limit":1,"max_rtt_ms":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 62"},
      {R"({"group_by":{"kind":"class"},"limit":1,"max_rtt_ms":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 55"},
      {R"([null,{"kind":"region"},null,null,3])", "OK"},
      {R"([null,{"kind":"region"},null,null])",
       "invalid length 4, expected struct CapacityQuery with 5 elements at line 1 column 34"},
      {R"({"matcher":null,"group_by":{"kind":"class"},"limit":1,"sum_axis_key":null})", "OK"},
  };
  for (const Row& r : queries) EXPECT_EQ(outcome<CapacityQuery>(r.text), r.expected) << r.text;
  // Checks that the values land in the right members, which the outcome tables cannot show. The
  // fields are given in a different order from the array form.
  auto q = CapacityQuery::from_json(R"({"group_by":{"kind":"tag_value","axis":"software","key":"os"},"limit":7,
                                       "matcher":{"kind":"prefix","value":"x"},"sum_axis_key":"hardware.gpu"})");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limit, 7u);
  EXPECT_EQ(q->matcher->kind, TagMatcher::Kind::Prefix);
  EXPECT_EQ(q->group_by.axis, TagAxis::Software);
  EXPECT_EQ(q->sum_axis_key, "hardware.gpu");
  // Nesting is bounded by the reader.
  std::string deep = R"({"group_by":{"kind":"class"},"limit":1,"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The nesting sits under an unknown field, so ignored values count towards the limit too. Only
  // the first 24 characters, the length of the expected phrase, are compared, which leaves the
  // position open.
  EXPECT_EQ(outcome<CapacityQuery>(deep).substr(0, 24), "recursion limit exceeded");
}

TEST(BehaviorSemVer, Precedence) {
  // Dereferences without a check, so it may only be given valid versions.
  auto v = [](std::string_view t) { return *SemVer::parse(t); };
  // Covers a missing part, a leading letter, leading zeros, empty identifiers, a forbidden
  // character and a major number of 2^64, one more than 64 bits can hold.
  for (const char* bad : {"1.0", "v1.0.0", "01.0.0", "1.0.0-01", "1.0.0-", "1.0.0+", "1.0.0-a..b", "1.0.0-a_b", "2.0",
                          "18446744073709551616.0.0"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
  // Strictly ascending, so comparing neighbours is enough. Numeric identifiers compare as numbers
  // (beta.2 before beta.11) and come before alphabetic ones, and a pre-release comes before its
  // release. Build metadata takes part in the order as well: 1.0.0 is below 1.0.0+a, so a range
  // with maximum 1.0.0 leaves 1.0.0+a out.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.0+a", "1.0.0+b", "2.0.0", "2.1.0", "2.1.1"};
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) EXPECT_LT(v(ordered[i]), v(ordered[i + 1])) << ordered[i];
  EXPECT_EQ(v("1.0.0+x"), v("1.0.0+x"));
}

// Google Test builds a new fixture object for each test, so entries added in one test are not seen
// by the next.
class BehaviorAggregation : public ::testing::Test {
 protected:
  void add(uint64_t publisher, std::vector<std::string> tags, EntryState state = EntryState::Idle,
           uint64_t class_id = 0, std::optional<std::string> region = std::nullopt) {
    CapabilityEntry e;
    e.class_id = class_id;
    e.tags = std::move(tags);
    e.state = state;
    e.region = std::move(region);
    FoldEnvelope env;
    env.kind = 1;
    env.publisher = publisher;
    env.generation = 1;
    env.payload = std::move(e);
    // Each call must create a new entry. A failed ASSERT returns from this helper only; the
    // calling test carries on.
    ASSERT_EQ(*fold.apply(env), ApplyOutcome::Inserted);
  }
  // The JSON arguments must be valid because they are dereferenced unchecked. A failed query is
  // recorded and gives empty rows; ASSERT is not usable here, as it needs a function returning
  // void.
  std::vector<AggregateBucket> agg(std::optional<std::string> matcher, std::string group, std::string aggregation) {
    std::optional<TagMatcher> m;
    if (matcher) m = *TagMatcher::from_json(*matcher);
    auto r = aggregate(fold, m, *GroupBy::from_json(group), *Aggregation::from_json(aggregation));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : std::vector<AggregateBucket>{};
  }
  Fold fold{FoldKind::Capability};
};

using Rows = std::vector<AggregateBucket>;

// Publishers 9 and 11 share the default class 0; publisher 9 has no tags, and publisher 255 has a
// region that is set but empty.
TEST_F(BehaviorAggregation, MatchersAndGroups) {
  add(9, {});
  add(10, {"hardware.gpu", "software.v=1.0.0-rc.1"}, EntryState::Busy, 10, "eu");
  add(255, {"hardware.gpu=1", "software.v=2.5.0"}, EntryState::Idle, 9, "");
  add(11, {"software.v=3.0.0", "scope:x", "plain"}, EntryState::Faulty);
  const std::string count = R"({"kind":"count"})";
  // Classes appear as hexadecimal labels, so class 10 is 0xa. Class 0 counts 2, for publishers 9
  // and 11.
  EXPECT_EQ(agg(std::nullopt, R"({"kind":"class"})", count), (Rows{{"0x0", 2}, {"0x9", 1}, {"0xa", 1}}));
  // Faulty entries are counted here, unlike in the capacity ranking.
  EXPECT_EQ(agg(std::nullopt, R"({"kind":"state"})", count), (Rows{{"busy", 1}, {"faulty", 1}, {"idle", 2}}));
  EXPECT_EQ(agg(std::nullopt, R"({"kind":"region"})", count), (Rows{{"", 1}, {"(none)", 2}, {"eu", 1}}));
  EXPECT_EQ(agg(std::nullopt, R"({"kind":"publisher"})", count),
            (Rows{{"0x9", 1}, {"0xa", 1}, {"0xb", 1}, {"0xff", 1}}));
  // Class 0 drops from 2 to 1: even an empty prefix needs a tag to match, and publisher 9 has
  // none.
  EXPECT_EQ(agg(R"({"kind":"prefix","value":""})", R"({"kind":"class"})", count), (Rows{{"0x0", 1}, {"0x9", 1}, {"0xa", 1}}));
  // Publisher 10 has the key without a value, publisher 255 with one; both match.
  EXPECT_EQ(agg(R"({"kind":"axis_key","axis":"hardware","key":"gpu"})", R"({"kind":"class"})", count),
            (Rows{{"0x9", 1}, {"0xa", 1}}));
  EXPECT_EQ(agg(R"({"kind":"axis","axis":"software"})", R"({"kind":"class"})", count),
            (Rows{{"0x0", 1}, {"0x9", 1}, {"0xa", 1}}));
  EXPECT_EQ(agg(R"({"kind":"exact","value":"plain"})", R"({"kind":"class"})", count), (Rows{{"0x0", 1}}));
  // No match gives no rows at all, not a row with 0.
  EXPECT_EQ(agg(R"({"kind":"axis","axis":"devices"})", R"({"kind":"class"})", count), Rows{});
  auto versions = [&](const char* m) { return agg(m, R"({"kind":"publisher"})", count); };
  // An inverted range is accepted and matches nothing.
  EXPECT_EQ(versions(R"({"kind":"version_range","axis_key":"software.v","min":"2.0.0","max":"1.0.0"})"), Rows{});
  // 2.0 is not a full version, so the lower end stays open and 1.0.0-rc.1 of publisher 10 is
  // included. 3.0.0 of publisher 11 equals the maximum and counts.
  EXPECT_EQ(versions(R"({"kind":"version_range","axis_key":"software.v","min":"2.0","max":"3.0.0"})"),
            (Rows{{"0xa", 1}, {"0xb", 1}, {"0xff", 1}}));
  // 1.0.0-rc.1 sorts below 1.0.0, so the pre-release lies inside the range.
  EXPECT_EQ(versions(R"({"kind":"version_range","axis_key":"software.v","max":"1.0.0"})"), (Rows{{"0xa", 1}}));
  EXPECT_EQ(versions(R"({"kind":"version_range","axis_key":"nope.v"})"), Rows{});
  EXPECT_EQ(versions(R"({"kind":"version_range","axis_key":"software.v"})"),
            (Rows{{"0xa", 1}, {"0xb", 1}, {"0xff", 1}}));
  // TagValue uses key=value tags only; an entry without labels is in no bucket.
  EXPECT_EQ(agg(std::nullopt, R"({"kind":"tag_value","axis":"hardware","key":"gpu"})", count), (Rows{{"1", 1}}));
}

TEST_F(BehaviorAggregation, StemsAndNumbers) {
  // P=, P.. and Px are near misses that must not produce a stem label.
  add(1, {"P", "P.x", "P.x.y", "P.x=1", "P.y:z", "P=", "P..", "Px", "hardware.n=+4", "hardware.n=5"});
  add(2, {"hardware.n=-1", "hardware.n=4.5", "hardware.n=1e3", "hardware.n=18446744073709551616",
          "hardware.m=18446744073709551615", "hardware.m=1", "hardware.n:7"});
  add(3, {"hardware.m=18446744073709551615"});
  // P.x, P.x.y and P.x=1 collapse into one x, and P.y:z gives y. All counts are 1 because they
  // count entries, not tags.
  EXPECT_EQ(agg(std::nullopt, R"({"kind":"tag_stem","prefix":"P"})", R"({"kind":"count"})"),
            (Rows{{"(present)", 1}, {"x", 1}, {"y", 1}}));
  const std::string by_class = R"({"kind":"class"})";
  // 4 + 5 + 7 = 16: +4 reads as 4, and the colon form n:7 counts like n=7. The other four values
  // of n are not unsigned 64-bit decimals and are skipped.
  EXPECT_EQ(agg(std::nullopt, by_class, R"({"kind":"sum_numeric_tag","axis_key":"hardware.n"})"), (Rows{{"0x0", 16}}));
  EXPECT_EQ(agg(std::nullopt, by_class, R"({"kind":"min_numeric_tag","axis_key":"hardware.n"})"), (Rows{{"0x0", 4}}));
  EXPECT_EQ(agg(std::nullopt, by_class, R"({"kind":"max_numeric_tag","axis_key":"hardware.n"})"), (Rows{{"0x0", 7}}));
  // No tag has this key, yet the class bucket exists and reports 0. The malformed key below
  // behaves the same way.
  EXPECT_EQ(agg(std::nullopt, by_class, R"({"kind":"max_numeric_tag","axis_key":"hardware.none"})"), (Rows{{"0x0", 0}}));
  EXPECT_EQ(agg(std::nullopt, by_class, R"({"kind":"sum_numeric_tag","axis_key":"bad"})"), (Rows{{"0x0", 0}}));
  // Sums saturate at 2^64 - 1.
  EXPECT_EQ(agg(std::nullopt, by_class, R"({"kind":"sum_numeric_tag","axis_key":"hardware.m"})"),
            (Rows{{"0x0", UINT64_MAX}}));
  // Counts distinct texts, not numbers, so values such as -1 and 1e3, which the sum skips, are
  // included here.
  EXPECT_EQ(agg(std::nullopt, by_class, R"({"kind":"distinct_values","axis":"hardware","key":"n"})"),
            (Rows{{"0x0", 7}}));
  EXPECT_EQ(agg(std::nullopt, by_class, R"({"kind":"distinct_publishers"})"), (Rows{{"0x0", 3}}));
  // Publisher 2 has two values for m and is counted in both buckets; publisher 3 brings the larger
  // one to 2.
  EXPECT_EQ(agg(std::nullopt, R"({"kind":"tag_value","axis":"hardware","key":"m"})", R"({"kind":"count"})"),
            (Rows{{"1", 1}, {"18446744073709551615", 2}}));
}

TEST_F(BehaviorAggregation, RegexFailsEvenOnAnEmptyFold) {
  // After JSON decoding the pattern contains a plain quote, which the error message must show
  // escaped.
  std::optional<TagMatcher> m = *TagMatcher::from_json(R"({"kind":"regex","pattern":"gpu.*\"x"})");
  auto r = aggregate(fold, m, *GroupBy::from_json(R"({"kind":"class"})"), *Aggregation::from_json(R"({"kind":"count"})"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("TagMatcher::Regex { pattern: \"gpu.*\\\"x\" }")) << r.error();
  EXPECT_TRUE(r.error().ends_with("(Exact / Prefix / Axis / AxisKey / VersionRange).")) << r.error();
  CapacityQuery q;
  q.matcher = *m;
  // The ranking compiles its matcher the same way and has to fail as well.
  EXPECT_FALSE(capacity_ranking(fold, q, {}));
}

// Publisher 4 is faulty and publisher 7 belongs to two sites, the two cases where entry and bucket
// counts part.
TEST_F(BehaviorAggregation, CapacityRanking) {
  add(1, {"site.a", "hardware.slots=2"}, EntryState::Idle);
  add(2, {"site.a", "hardware.slots=3"}, EntryState::Busy);
  add(3, {"site.b"}, EntryState::Reserved);
  add(4, {"site.b", "hardware.slots=9"}, EntryState::Faulty);
  add(5, {"site.c"}, EntryState::Idle);
  add(6, {"site.d"}, EntryState::Idle);
  add(7, {"site.e", "site.d"}, EntryState::Idle);
  CapacityQuery q;
  q.group_by = *GroupBy::from_json(R"({"kind":"tag_stem","prefix":"site"})");
  auto rows = *capacity_ranking(fold, q, {});
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& r : rows) got.emplace_back(r.bucket, r.available);
  // Publisher 7 counts in both d and e. The ties a/d and b/c/e are settled by label.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{{"a", 2}, {"d", 2}, {"b", 1}, {"c", 1}, {"e", 1}}));
  EXPECT_EQ(rows[0], (CapacityBucket{"a", 1, 1, 0, 2, std::nullopt}));
  // Only the reserved entry shows up; the faulty one of publisher 4 leaves no trace in the counts.
  EXPECT_EQ(rows[2], (CapacityBucket{"b", 0, 0, 1, 1, std::nullopt}));
  q.limit = 2;
  EXPECT_EQ(capacity_ranking(fold, q, {})->size(), 2u);
  q.limit = 0;
  q.sum_axis_key = "hardware.slots";
  rows = *capacity_ranking(fold, q, {});
  // 2 + 3 from publishers 1 and 2.
  EXPECT_EQ(rows[0].summed_capacity, 5u);
  EXPECT_EQ(rows[2].summed_capacity, 0u);  // b: the faulty entry's 9 is not counted
  // A key without an axis does not parse, so the sum is absent instead of 0.
  q.sum_axis_key = "slots";
  EXPECT_EQ(capacity_ranking(fold, q, {})->at(0).summed_capacity, std::nullopt);

  q.sum_axis_key.reset();
  q.max_rtt_ms = 50;
  // With a ceiling but an empty lookup, no publisher has a known RTT and nothing is left.
  EXPECT_TRUE(capacity_ranking(fold, q, {})->empty());
  // Publisher 1 is exactly at the ceiling, 2 is just above it, and 5 to 7 are not listed, so only
  // sites a and b remain.
  RttLookup rtt{{1, 50}, {2, 51}, {3, 0}};
  rows = *capacity_ranking(fold, q, rtt);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (CapacityBucket{"a", 1, 0, 0, 1, std::nullopt}));  // RTT equal to the ceiling counts
  EXPECT_EQ(rows[1].bucket, "b");
}

}  // namespace
}  // namespace orv::behavior
