/*
 * Derives a subnet id from a node's tags through an ordered list of rules, each of which can fill
 * one of the four levels. Rules come from code through the map and add functions or from JSON
 * through from_json, and assign relies on the level check made there. On a bad value the try_
 * forms return an error, while map and add_rule call bug.
 */
#include "subnet/subnet_policy.h"

#include <algorithm>
#include <array>

#include "common/json_record.h"

namespace orv::subnet {
namespace {

template <class Text>
SubnetId assign_texts(const std::vector<SubnetRule>& rules, std::span<const Text> tags) {
  std::array<uint8_t, kMaxLevels> levels{};
  for (const SubnetRule& rule : rules) {
    if (rule.values.empty()) continue;
    std::optional<std::string_view> best;
    uint8_t best_value = 0;
    for (const auto& t : tags) {
      std::string_view tag(t);
      if (tag.empty() || !tag.starts_with(rule.tag_prefix)) continue;
      auto it = rule.values.find(tag.substr(rule.tag_prefix.size()));
      if (it == rule.values.end() || it->second == 0) continue;
      // The smallest matching tag wins, so tag order does not matter: with prefix "r:" and values
      // eu = 3, us = 4, the tags r:us and r:eu give 3.
      if (!best || tag < *best) {
        best = tag;
        best_value = it->second;
      }
    }
    // A later rule that matches on the same level replaces an earlier one; a rule without a match
    // leaves the level alone.
    if (best) levels[rule.level] = best_value;
  }
  return SubnetId(static_cast<uint32_t>(levels[0]) << 24 | static_cast<uint32_t>(levels[1]) << 16 |
                  static_cast<uint32_t>(levels[2]) << 8 | levels[3]);
}

}  // namespace

Result<SubnetRule, SubnetIdError> SubnetRule::try_map(SubnetRule rule, std::string tag_value, uint8_t level_value) {
  if (level_value == 0) return fail(SubnetIdError{LevelValueReserved{}});
  // A tag value mapped twice keeps the later level value.
  rule.values.insert_or_assign(std::move(tag_value), level_value);
  return rule;
}

SubnetRule SubnetRule::map(SubnetRule rule, std::string tag_value, uint8_t level_value) {
  if (level_value == 0) bug(kRuleMapReserved);
  rule.values.insert_or_assign(std::move(tag_value), level_value);
  return rule;
}

Result<SubnetPolicy, SubnetIdError> SubnetPolicy::try_add_rule(SubnetPolicy policy, SubnetRule rule) {
  if (rule.level >= kMaxLevels) return fail(SubnetIdError{LevelOutOfRange{rule.level}});
  policy.rules_.push_back(std::move(rule));
  return policy;
}

SubnetPolicy SubnetPolicy::add_rule(SubnetPolicy policy, SubnetRule rule) {
  if (rule.level >= kMaxLevels) bug(kPolicyAddRuleInvalid);
  policy.rules_.push_back(std::move(rule));
  return policy;
}

SubnetId SubnetPolicy::assign(std::span<const std::string_view> tags) const { return assign_texts(rules_, tags); }
SubnetId SubnetPolicy::assign(std::span<const std::string> tags) const { return assign_texts(rules_, tags); }

SubnetId SubnetPolicy::assign_from_announcement(const behavior::CapabilitySet::TagSet& tags) const {
  std::vector<std::string_view> texts;
  texts.reserve(std::max<size_t>(tags.size(), 4));
  for (const behavior::Tag& tag : tags) texts.push_back(tag.render());
  return assign(texts);
}

// One bad rule refuses the whole policy. Ranges are checked before the casts, since 256 would
// narrow to 0, and before map and add_rule, which would call bug.
std::optional<SubnetPolicy> SubnetPolicy::from_json(const SubnetPolicyJson& json) {
  SubnetPolicy policy;
  for (const SubnetRuleJson& r : json.rules) {
    if (r.level >= kMaxLevels) return std::nullopt;
    SubnetRule rule;
    rule.tag_prefix = r.tag_prefix;
    rule.level = static_cast<uint8_t>(r.level);
    for (const auto& [text, value] : r.values) {
      if (value == 0 || value > 255) return std::nullopt;
      rule = SubnetRule::map(std::move(rule), text, static_cast<uint8_t>(value));
    }
    policy = add_rule(std::move(policy), std::move(rule));
  }
  return policy;
}

// tag_prefix and level must be present; a rule without values is skipped when assigning. Ranges
// are left to from_json.
void decode_json(const json::Node& n, SubnetRuleJson& out) {
  json::RecordReader r(n, "struct SubnetRuleJson", 3);
  out.tag_prefix = r.required<std::string>("tag_prefix");
  out.values = r.or_default<std::map<std::string, uint32_t>>("values");
  out.level = r.required<uint32_t>("level");
}

void decode_json(const json::Node& n, SubnetPolicyJson& out) {
  json::RecordReader r(n, "struct SubnetPolicyJson", 1);
  out.rules = r.or_default<std::vector<SubnetRuleJson>>("rules");
}

}  // namespace orv::subnet
