/*
 * Turns a run of Python call arguments into gang criteria in two steps: convert_island_criteria
 * converts the types and keeps the selection as text, then resolve_island_criteria parses that
 * text and decides whether the load band target counts.
 */
#include "mesh/islands/island_args.h"

#include "core/error.h"
#include "mesh/islands/island_documents.h"

namespace orv::py::mesh {

using orv::mesh::GangCriteria;
using Strings = std::vector<std::string>;

IslandCriteriaArgs convert_island_criteria(Args& a, Strings tags_all, std::size_t rest_at) {
  IslandCriteriaArgs out;
  GangCriteria& c = out.criteria;
  c.tags_all = std::move(tags_all);
  // Arguments are read by position, so the order of these lines is the signature: with rest_at 2,
  // tags_any is argument 2 and prefer_capability argument 12.
  std::size_t i = rest_at;
  c.tags_any = a.get_or<Strings>(i++, {});
  c.tag_groups_all = a.get_or<std::vector<Strings>>(i++, {});
  c.region = a.get<std::optional<std::string>>(i++);
  c.min_units = a.get<std::optional<uint64_t>>(i++).value_or(0);
  if (auto v = a.get<std::optional<double>>(i++)) c.max_load = orv::mesh::narrow_to_f32(*v);
  c.max_p50_latency_us = a.get<std::optional<uint32_t>>(i++);
  c.require_all = a.get_or<Strings>(i++, {});
  c.require_any = a.get_or<Strings>(i++, {});
  out.selection = a.get<std::optional<std::string>>(i++);
  out.load_band_target = a.get<std::optional<double>>(i++);
  c.prefer_capability = a.get<std::optional<std::string>>(i++);
  return out;
}

GangCriteria resolve_island_criteria(IslandCriteriaArgs args) {
  GangCriteria c = std::move(args.criteria);
  if (args.selection) {
    auto s = orv::mesh::parse_island_selection(*args.selection);
    if (!s) throw value_error(orv::mesh::unknown_selection_text(*args.selection));
    c.selection = *s;
  }
  // A target given with another selection is dropped without an error, and LoadBand without one
  // keeps the default of the criteria.
  if (c.selection == orv::mesh::IslandSelection::LoadBand && args.load_band_target)
    c.load_band_target = orv::mesh::narrow_to_f32(*args.load_band_target);
  return c;
}

}  // namespace orv::py::mesh
