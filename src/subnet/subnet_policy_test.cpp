/*
 * Checks how a policy turns tags into a subnet id, comparing the id's text form. Two local helpers
 * build rules and run the assignment, so each case reads as tags in and text out. The cases cover
 * the choice among matching tags, rules sharing a level, the refusals of both builder styles, and
 * the announcement and JSON entry points.
 */
#include "subnet/subnet_policy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/json_record.h"

namespace orv::subnet {
namespace {

SubnetRule rule(std::string prefix, std::initializer_list<std::pair<const char*, uint8_t>> values, uint8_t level) {
  SubnetRule r;
  r.tag_prefix = std::move(prefix);
  r.level = level;
  // The map call takes the rule by value and hands it back, so the rule is moved through each
  // step. A value of 0 here would stop the test process.
  for (auto& [k, v] : values) r = SubnetRule::map(std::move(r), k, v);
  return r;
}

std::string assign(const SubnetPolicy& p, std::vector<std::string_view> tags) { return p.assign(tags).to_string(); }

TEST(SubnetPolicy, SmallestMatchingTagDecidesWhateverTheOrder) {
  SubnetPolicy p = SubnetPolicy::add_rule({}, rule("region:", {{"eu", 1}, {"us", 2}}, 0));
  EXPECT_EQ(assign(p, {"region:us"}), "2");
  // Both tags match, and "region:eu" sorts before "region:us", so eu's 1 wins in either order.
  EXPECT_EQ(assign(p, {"region:us", "region:eu"}), "1");
  EXPECT_EQ(assign(p, {"region:eu", "region:us"}), "1");
  // The prefix alone leaves an empty suffix, which matches only if the rule maps it, as the last
  // policy here does.
  EXPECT_EQ(assign(p, {"region:"}), "global");
  EXPECT_EQ(assign(p, {"region:asia", "gpu"}), "global");
  EXPECT_EQ(assign(p, {}), "global");
  SubnetPolicy empty_suffix = SubnetPolicy::add_rule({}, rule("region:", {{"", 9}}, 0));
  EXPECT_EQ(assign(empty_suffix, {"region:"}), "9");
}

TEST(SubnetPolicy, LaterRuleOverwritesItsLevel) {
  SubnetPolicy p = SubnetPolicy::add_rule({}, rule("a:", {{"x", 1}}, 1));
  p = SubnetPolicy::add_rule(std::move(p), rule("b:", {{"y", 7}}, 1));
  // Level 1 is first set to 1, then overwritten with 7; level 0 stays unset and prints as a
  // leading 0.
  EXPECT_EQ(assign(p, {"a:x", "b:y"}), "0.7");
  EXPECT_EQ(assign(p, {"a:x"}), "0.1");
  SubnetPolicy deep = SubnetPolicy::add_rule({}, rule("z:", {{"q", 5}}, 3));
  EXPECT_EQ(assign(deep, {"z:q"}), "0.0.0.5");
  SubnetPolicy never = SubnetPolicy::add_rule({}, rule("z:", {}, 0));
  EXPECT_EQ(assign(never, {"z:", "z:q"}), "global");
}

TEST(SubnetPolicy, FallibleBuilders) {
  auto r = SubnetRule::try_map({}, "x", 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<LevelValueReserved>(r.error().v));
  SubnetRule four;
  four.level = 4;
  auto p = SubnetPolicy::try_add_rule({}, four);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().debug(), "LevelOutOfRange { got: 4 }");
}

TEST(SubnetPolicyDeathTest, InfallibleBuildersStopWithTheirTexts) {
  // The expected text is a pattern searched for in the output, so it stops before the message's
  // parenthesis, which a pattern would treat as grouping.
  EXPECT_DEATH(SubnetRule::map({}, "x", 0), "SubnetRule::map: level_value 0 is reserved");
  SubnetRule four;
  four.level = 4;
  EXPECT_DEATH(SubnetPolicy::add_rule({}, four), "SubnetPolicy::add_rule: invalid rule");
}

TEST(SubnetPolicy, AnnouncementTagsInAnyOrder) {
  SubnetPolicy p = SubnetPolicy::add_rule({}, rule("region:", {{"eu", 1}, {"us", 2}}, 0));
  // Must start sorted: next_permutation returns false after the last ordering, so a sorted start
  // is what makes the loop visit all six.
  std::vector<std::string> texts{"gpu", "region:eu", "region:us"};
  do {
    behavior::CapabilitySet set;
    for (const auto& t : texts) set.insert_parsed(t);
    EXPECT_EQ(p.assign_from_announcement(set.tags()).to_string(), "1");
  } while (std::next_permutation(texts.begin(), texts.end()));
  EXPECT_EQ(p.assign_from_announcement(behavior::CapabilitySet().tags()).to_string(), "global");
}

TEST(SubnetPolicy, FromJson) {
  auto parse = [](std::string_view text) { return json::read<SubnetPolicyJson>(text); };
  auto ok = parse(R"({"rules":[{"tag_prefix":"region:","values":{"eu":1,"us":2},"level":0,"note":"x"}]})");
  ASSERT_TRUE(ok) << ok.error().message;
  auto policy = SubnetPolicy::from_json(*ok);
  ASSERT_TRUE(policy);
  EXPECT_EQ(assign(*policy, {"region:us"}), "2");
  auto no_values = parse(R"({"rules":[{"tag_prefix":"region:","level":2}]})");
  ASSERT_TRUE(no_values);
  EXPECT_EQ(assign(*SubnetPolicy::from_json(*no_values), {"region:"}), "global");
  ASSERT_TRUE(parse("{}"));
  EXPECT_TRUE(SubnetPolicy::from_json(*parse("{}"))->rules().empty());
  // Each text parses, because the JSON fields are 32 bits wide; the range check belongs to
  // from_json. A 256 narrowed to uint8_t unchecked would become 0.
  for (const char* bad : {R"({"rules":[{"tag_prefix":"r","level":4}]})",
                          R"({"rules":[{"tag_prefix":"r","values":{"a":256},"level":0}]})",
                          R"({"rules":[{"tag_prefix":"r","values":{"a":0},"level":0}]})"}) {
    auto j = parse(bad);
    ASSERT_TRUE(j) << bad;
    EXPECT_FALSE(SubnetPolicy::from_json(*j)) << bad;
  }
  auto missing = parse(R"({"rules":[{"tag_prefix":"r"}]})");
  ASSERT_FALSE(missing);
  // Column 28 is the brace closing the rule object, where the absence of the level becomes
  // certain.
  EXPECT_EQ(missing.error().to_string(), "missing field `level` at line 1 column 28");
  auto twice = parse(R"({"rules":[],"rules":[]})");
  ASSERT_FALSE(twice);
  // Column 19 is the closing quote of the second key, so the repeat is reported before its value
  // is read.
  EXPECT_EQ(twice.error().to_string(), "duplicate field `rules` at line 1 column 19");
}

}  // namespace
}  // namespace orv::subnet
