// The island criteria keywords of OrvMesh.match_islands and claim_island:
// converted in parameter order on the caller's thread, the selection word
// resolved only after the node's liveness check.
#pragma once

#include <optional>
#include <string>

#include "core/function.h"
#include "mesh/islands/island_ops.h"

namespace orv::py::mesh {

struct IslandCriteriaArgs {
  orv::mesh::GangCriteria criteria;  // everything but the selection
  std::optional<std::string> selection;
  std::optional<double> load_band_target;
};

// `tags_all` already converted; the eleven other keywords are the arguments
// from `rest_at` on, in their order.
IslandCriteriaArgs convert_island_criteria(Args& a, std::vector<std::string> tags_all, std::size_t rest_at);
// Resolves the selection word (ValueError 'unknown selection policy "w"').
orv::mesh::GangCriteria resolve_island_criteria(IslandCriteriaArgs args);

// The criteria keywords after tags_all, as the text signatures write them.
#define ORV_ISLAND_CRITERIA_KEYWORDS                                                                               \
  "tags_any=[], tag_groups_all=[], region=None, min_units=None, max_load=None, max_p50_latency_us=None, "          \
  "require_all=[], require_any=[], selection=None, load_band_target=None, prefer_capability=None"

}  // namespace orv::py::mesh
