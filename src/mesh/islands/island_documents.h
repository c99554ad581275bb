// The JSON documents of the island operations: the criteria of a match or
// claim (`GangCriteriaJson`) and an island record to publish
// (`IslandRecordJson`). Both are objects or arrays of their fields in
// declaration order; unknown members are ignored, repeated ones refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mesh/islands/island_ops.h"

namespace orv::mesh {

// The fields of an island record as a host gives them (the host itself is
// always the publishing node).
struct IslandRecordDocument {
  uint64_t id = 0;
  std::vector<uint32_t> units;
  std::vector<std::string> capabilities;
  float load = 0;
  uint32_t p50_latency_us = 0;
};

// The reader's message on refusal ("missing field `id` at line 1 column 2",
// "unknown selection policy ..." and so on).
Result<GangCriteria, std::string> gang_criteria_from_json(std::string_view text);
Result<IslandRecordDocument, std::string> island_record_from_json(std::string_view text);

// The faces take an island's units as a set: sorted ascending, repeats
// removed, before the record is published.
void unit_set(std::vector<uint32_t>& units);

// A double narrowed to single precision; beyond its range, an infinity of
// the same sign (never undefined behaviour).
float narrow_to_f32(double value);

// "unknown selection policy " and the word as a double-quoted literal with
// backslash escapes.
std::string unknown_selection_text(std::string_view word);

}  // namespace orv::mesh
