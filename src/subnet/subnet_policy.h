// Placing a node in a subnet from its capability tags: an ordered list of
// rules, each mapping the tags that begin with its prefix to a value for one
// level of the id. Among several matching tags of one rule the bytewise
// smallest tag text decides, so the result does not depend on tag order;
// a later rule overwrites an earlier one's level.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "behavior/capability_set.h"
#include "common/json_record.h"
#include "subnet/subnet_id.h"

namespace orv::subnet {

// Lets a rule look a borrowed suffix up without copying it.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct SubnetRule {
  std::string tag_prefix;
  std::unordered_map<std::string, uint8_t, TextHash, std::equal_to<>> values;  // suffix -> level value 1..255
  uint8_t level = 0;                                // 0..3

  // The rule with `tag_value` mapped to `level_value` (replacing an earlier
  // mapping); level value 0 is LevelValueReserved.
  static Result<SubnetRule, SubnetIdError> try_map(SubnetRule rule, std::string tag_value, uint8_t level_value);
  // For a value known to be valid; 0 is a programming error and stops.
  static SubnetRule map(SubnetRule rule, std::string tag_value, uint8_t level_value);
};

class SubnetPolicy {
 public:
  // Appends a rule; a level above 3 is LevelOutOfRange.
  static Result<SubnetPolicy, SubnetIdError> try_add_rule(SubnetPolicy policy, SubnetRule rule);
  // For a rule known to be valid; a refused one is a programming error.
  static SubnetPolicy add_rule(SubnetPolicy policy, SubnetRule rule);

  // The id for a node's tag texts; never fails (no match is global).
  SubnetId assign(std::span<const std::string_view> tags) const;
  SubnetId assign(std::span<const std::string> tags) const;
  // The same for the tags of a received announcement, by their text form;
  // the result does not depend on the order the set yields them in.
  SubnetId assign_from_announcement(const behavior::CapabilitySet::TagSet& tags) const;

  // From the parsed `subnet_policy` document; none for any level above 3 or
  // value outside 1..255.
  static std::optional<SubnetPolicy> from_json(const struct SubnetPolicyJson& json);

  const std::vector<SubnetRule>& rules() const { return rules_; }

 private:
  std::vector<SubnetRule> rules_;
};

struct SubnetRuleJson {
  std::string tag_prefix;
  std::map<std::string, uint32_t> values;
  uint32_t level = 0;
};

// {"rules": [{"tag_prefix": ..., "values": {...}, "level": ...}]}; "rules"
// may be absent; unknown keys are ignored.
struct SubnetPolicyJson {
  std::vector<SubnetRuleJson> rules;
};

void decode_json(const json::Node& n, SubnetRuleJson& out);
void decode_json(const json::Node& n, SubnetPolicyJson& out);

inline constexpr std::string_view kRuleMapReserved = "SubnetRule::map: level_value 0 is reserved (use try_map for fallible)";
inline constexpr std::string_view kPolicyAddRuleInvalid =
    "SubnetPolicy::add_rule: invalid rule (use try_add_rule for fallible)";

}  // namespace orv::subnet
