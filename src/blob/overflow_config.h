// The overflow settings a mesh blob adapter carries: the switch and the
// disk-pressure band at which it would shed cold blobs to peers. Nothing in
// this library drives overflow yet; the record is stored and reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orv::blob {

enum class OverflowScope : uint8_t { Node = 0, Zone = 1, Region = 2, Mesh = 3 };

struct OverflowConfig {
  bool enabled = false;
  double high_water_ratio = 0.85;
  double low_water_ratio = 0.7;
  uint64_t max_pushes_per_tick = 16;
  OverflowScope scope = OverflowScope::Mesh;
  uint64_t tick_interval_ms = 30000;
  friend bool operator==(const OverflowConfig&, const OverflowConfig&) = default;
};

// "node", "zone", "region", "mesh".
std::string_view scope_name(OverflowScope scope);
// ASCII letters in any case; nothing for any other text.
std::optional<OverflowScope> parse_scope(std::string_view text);

// The settings no tick could run with: a zero period. The ratios are not
// checked here (any two numbers are stored). The text names the rule
// broken.
Result<void, std::string> validate_overflow(const OverflowConfig& config);

// The overflow document: an object with any of the six keys (others are
// skipped, a repeated key refused) or an array of up to six values in key
// order; the empty text gives the defaults. Refusals carry a reason for
// logs; the faces report them as one outcome. The result passed
// validate_overflow and its low-water ratio does not exceed its high-water
// ratio.
Result<OverflowConfig, std::string> parse_overflow_json(std::string_view text);
// The six keys in order, compact.
std::string overflow_json(const OverflowConfig& config);

}  // namespace orv::blob
