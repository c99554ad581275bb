/*
 * Turns configuration names into enums, checks a configuration before use, builds the default
 * intent table and reads a node's greedy role from its tags. Two styles of handling bad input meet
 * here. Configuration is strict: an unknown name gives nullopt, with a matching text function to
 * word the refusal, and validate() returns a message for the first broken rule. Tags are lenient:
 * a malformed value falls back to a default and is not reported.
 */
#include "greedy/config.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "behavior/tag.h"
#include "common/decimal.h"

namespace orv::greedy {

using behavior::PlannedPredicate;
using behavior::Predicate;
using behavior::Tag;
using behavior::TagAxis;
using behavior::TagKey;

std::optional<IntentMatch> parse_intent_match(std::string_view text) {
  if (text == "disabled") return IntentMatch::Disabled;
  if (text == "any_of_local_capabilities") return IntentMatch::AnyOfLocalCapabilities;
  if (text == "strict") return IntentMatch::Strict;
  return std::nullopt;
}

std::optional<ColocationPolicy> parse_colocation_policy(std::string_view text) {
  if (text == "ignore") return ColocationPolicy::Ignore;
  if (text == "soft_preference") return ColocationPolicy::SoftPreference;
  if (text == "strict_required") return ColocationPolicy::StrictRequired;
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Iterates as unsigned char so that bytes from 0x80 up do not turn negative and pass the c <
  // 0x20 test; UTF-8 text goes through unchanged. A tab becomes \x09.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  out += '"';
  return out;
}

std::string unknown_intent_match_text(std::string_view given) {
  return "greedy intent_match " + quoted(given) + " unknown (expected disabled, any_of_local_capabilities, strict)";
}

std::string unknown_colocation_policy_text(std::string_view given) {
  return "greedy colocation_policy " + quoted(given) +
         " unknown (expected ignore, soft_preference, strict_required)";
}


namespace {

// Dereferences the parse result unchecked, so pass only literal texts known to parse.
PlannedPredicate has_tag(std::string text) { return PlannedPredicate::has_tag(*Tag::parse(std::move(text))); }

}  // namespace

IntentTable GreedyConfig::default_intent_table() {
  IntentTable t;
  // Both entries count: a node with hardware.gpu but a gpu.vram_gb of 16 misses the 24.0 bound and
  // so the class.
  t["ml-training"] = {has_tag("hardware.gpu"), PlannedPredicate::unplanned(Predicate::numeric_at_least(
                                                   TagKey{TagAxis::Hardware, "gpu.vram_gb"}, 24.0))};
  t["inference"] = {has_tag("hardware.gpu"), PlannedPredicate::has_tag_key(TagKey{TagAxis::Software, "model"})};
  t["cpu-bound"] = {
      PlannedPredicate::unplanned(Predicate::numeric_at_least(TagKey{TagAxis::Hardware, "cpu_cores"}, 4.0))};
  t["sensor-telemetry"] = {PlannedPredicate::has_axis(TagAxis::Devices)};
  return t;
}

// Returns at the first failure, so a configuration with several faults reports just the earliest.
// The default values pass all the checks.
Result<void, GreedyConfigError> GreedyConfig::validate() const {
  auto refuse = [](std::string m) { return Result<void, GreedyConfigError>(fail(GreedyConfigError{std::move(m)})); };
  if (per_channel_cap_bytes < kMinPerChannelCapBytes) {
    return refuse("greedy per_channel_cap_bytes " + std::to_string(per_channel_cap_bytes) + " below minimum " +
                  std::to_string(kMinPerChannelCapBytes));
  }
  // Runs after the minimum check, so a total that passes is also at least kMinPerChannelCapBytes.
  // Equal caps are allowed and leave room for one full channel.
  if (total_cap_bytes < per_channel_cap_bytes) {
    return refuse("greedy total_cap_bytes " + std::to_string(total_cap_bytes) +
                  " must be \xE2\x89\xA5 per_channel_cap_bytes " + std::to_string(per_channel_cap_bytes));
  }
  // The test below is written as !(f > 0.0f) because that is also true for NaN, while f <= 0.0f
  // would be false for it.
  const float f = bandwidth_budget_fraction;
  // Subnormal fractions count as zero.
  if (!std::isfinite(f) || !(f > 0.0f) || std::fpclassify(f) == FP_SUBNORMAL || f > 1.0f) {
    return refuse("greedy bandwidth_budget_fraction " + orv::plain_decimal(f) + " outside (0.0, 1.0] or non-finite");
  }
  if (proximity_max_rtt.count() == 0) return refuse("greedy proximity_max_rtt must be non-zero");
  // Not a range the faces refuse on their own: the admission semaphore
  // cannot count this many permits.
  if (observer_inflight_cap > kMaxObserverInflightCap) {
    return refuse("greedy observer_inflight_cap " + std::to_string(observer_inflight_cap) + " above maximum " +
                  std::to_string(kMaxObserverInflightCap));
  }
  return {};
}

double GreedyConfig::io_budget() const {
  // value_or(0) folds absent and zero into one case, so the dereference happens only when a value
  // is present. With the defaults the result is 125000000 * 0.25 = 31250000 bytes per second.
  const uint64_t peak = nic_peak_bytes_per_s.value_or(0) == 0 ? kDefaultNicPeakBytesPerS : *nic_peak_bytes_per_s;
  return double(peak) * double(bandwidth_budget_fraction);
}

std::optional<GreedyScope> parse_greedy_scope(std::string_view text) {
  // Lowercases a copy by ASCII range, independent of the locale. Spaces are not trimmed, so "Zone"
  // matches but "zone " does not.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (lower == "node") return GreedyScope::Node;
  if (lower == "zone") return GreedyScope::Zone;
  if (lower == "region") return GreedyScope::Region;
  if (lower == "mesh") return GreedyScope::Mesh;
  return std::nullopt;
}

namespace {

// An optional '+', then decimal digits, at most 255; anything else is 0.
uint8_t read_proximity(std::string_view v) {
  // Strips one sign only: "+7" is 7, while "+" alone and "++7" both give 0.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return 0;
  unsigned value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + unsigned(c - '0');
    // Checking after each digit keeps value at 2559 or less, so a long digit string cannot
    // overflow. Too large means 0, not a clamp: "255" is 255, "256" is 0.
    if (value > 255) return 0;
  }
  return uint8_t(value);
}

}  // namespace

GreedyLocalTags greedy_local_tags(const behavior::CapabilitySet::TagSet& tags) {
  GreedyLocalTags out;
  for (const Tag& t : tags) {
    if (!t.is_namespaced_or_kv() || t.axis() != TagAxis::Duzarirad) continue;
    const std::string_view key = t.key();
    // A namespaced tag carries no value, so it can only switch greedy on. A key-value tag with the
    // key greedy.enabled matches no branch below and has no effect.
    if (t.kind() == Tag::Kind::Namespaced) {
      if (key == "greedy.enabled") out.enabled = true;
      continue;
    }
    if (key == "greedy.scope") {
      // An unknown scope keeps the value held so far, Mesh at the start.
      if (auto s = parse_greedy_scope(t.value())) out.scope = *s;
    } else if (key == "greedy.proximity") {
      // Unlike scope, a bad value here overwrites with 0, which blob_pull_verdict then reports as
      // ProximityZero.
      out.proximity = read_proximity(t.value());
    }
  }
  return out;
}

}  // namespace orv::greedy
