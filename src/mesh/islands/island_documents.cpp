/*
 * Turns JSON text into the structs the island operations take. The text goes through json::read,
 * which calls the decode_json overload of the target type. Criteria land first in a private
 * struct, because the selection word must still be parsed and the limits narrowed, while an island
 * record is decoded straight into its public struct. Loads and limits are read as doubles and
 * brought to single precision by one shared helper. Failures come back as message text, without a
 * partly filled result.
 */
#include "mesh/islands/island_documents.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/json_record.h"

namespace orv::mesh {

namespace {

// Holds the criteria as written: the selection is still a word and the limits are still doubles,
// so both can be checked or narrowed afterwards.
struct CriteriaDoc {
  std::vector<std::string> tags_all, tags_any;
  std::vector<std::vector<std::string>> tag_groups_all;
  std::optional<std::string> region;
  uint64_t min_units = 0;
  std::optional<double> max_load;
  std::optional<uint32_t> max_p50_latency_us;
  std::vector<std::string> require_all, require_any;
  std::optional<std::string> selection;
  std::optional<double> load_band_target;
  std::optional<std::string> prefer_capability;
};

// Fields "or null" read absent, null and beyond a short array alike.
template <class T>
std::optional<T> nullable(json::RecordReader& r, std::string_view name) {
  return r.or_default<std::optional<T>>(name, std::nullopt);
}

// Documents may also be arrays, where position stands for the name, so the reads follow the order
// of the struct's fields.
void decode_json(const json::Node& n, CriteriaDoc& d) {
  json::RecordReader r(n, "struct GangCriteriaJson", 12);
  using Strings = std::vector<std::string>;
  d.tags_all = r.or_default<Strings>("tags_all");
  d.tags_any = r.or_default<Strings>("tags_any");
  d.tag_groups_all = r.or_default<std::vector<Strings>>("tag_groups_all");
  d.region = nullable<std::string>(r, "region");
  d.min_units = r.or_default<uint64_t>("min_units", 0);
  d.max_load = nullable<double>(r, "max_load");
  d.max_p50_latency_us = nullable<uint32_t>(r, "max_p50_latency_us");
  d.require_all = r.or_default<Strings>("require_all");
  d.require_any = r.or_default<Strings>("require_any");
  d.selection = nullable<std::string>(r, "selection");
  d.load_band_target = nullable<double>(r, "load_band_target");
  d.prefer_capability = nullable<std::string>(r, "prefer_capability");
  r.deny_repeated_unknown();
}

}  // namespace

// Found by argument-dependent lookup from json::read.
void decode_json(const json::Node& n, IslandRecordDocument& d) {
  json::RecordReader r(n, "struct IslandRecordJson", 5);
  // The id is the one field without a default; a record lacking it is refused, while one with
  // nothing but an id is accepted.
  d.id = r.required<uint64_t>("id");
  d.units = r.or_default<std::vector<uint32_t>>("units");
  d.capabilities = r.or_default<std::vector<std::string>>("capabilities");
  d.load = narrow_to_f32(r.or_default<double>("load", 0.0));
  d.p50_latency_us = r.or_default<uint32_t>("p50_latency_us", 0);
  r.deny_repeated_unknown();
}

// Casting a finite double beyond the float range is undefined, so such values are settled by
// comparison. For example, 3.4028235e38 lies just above the largest float and becomes that float,
// while 1e39 becomes infinity and -1e39 negative infinity.
float narrow_to_f32(double v) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half a unit in the last place above the largest float: up to there
  // rounding gives the largest float, from there on infinity (the tie goes
  // to infinity, the even neighbour).
  const double kRoundsToInf = kMax + std::ldexp(1.0, 103);
  const double m = std::fabs(v);
  // NaN fails every comparison and would otherwise fall through to infinity; the cast keeps it
  // NaN.
  if (m <= kMax || std::isnan(v)) return static_cast<float>(v);
  const float magnitude = m < kRoundsToInf ? std::numeric_limits<float>::max() : std::numeric_limits<float>::infinity();
  return std::signbit(v) ? -magnitude : magnitude;
}

std::string unknown_selection_text(std::string_view word) {
  std::string out = "unknown selection policy ";
  json::append_debug_quoted(out, word);
  return out;
}

Result<GangCriteria, std::string> gang_criteria_from_json(std::string_view text) {
  auto doc = json::read<CriteriaDoc>(text);
  if (!doc) return fail(doc.error().to_string());
  GangCriteria c;
  c.tags_all = std::move(doc->tags_all);
  c.tags_any = std::move(doc->tags_any);
  c.tag_groups_all = std::move(doc->tag_groups_all);
  c.region = std::move(doc->region);
  c.min_units = doc->min_units;
  if (doc->max_load) c.max_load = narrow_to_f32(*doc->max_load);
  c.max_p50_latency_us = doc->max_p50_latency_us;
  c.require_all = std::move(doc->require_all);
  c.require_any = std::move(doc->require_any);
  c.prefer_capability = std::move(doc->prefer_capability);
  // An absent selection leaves the default, least loaded. An unknown word refuses the whole
  // document.
  if (doc->selection) {
    auto s = parse_island_selection(*doc->selection);
    if (!s) return fail(unknown_selection_text(*doc->selection));
    c.selection = *s;
  }
  // The target is dropped without an error under any other selection, which has no use for it.
  if (c.selection == IslandSelection::LoadBand && doc->load_band_target)
    c.load_band_target = narrow_to_f32(*doc->load_band_target);
  return c;
}

Result<IslandRecordDocument, std::string> island_record_from_json(std::string_view text) {
  auto doc = json::read<IslandRecordDocument>(text);
  if (!doc) return fail(doc.error().to_string());
  return std::move(*doc);
}

// Sorting has to come first, because unique removes adjacent repeats only: {3, 1, 3} becomes {1,
// 3, 3} and then {1, 3}.
void unit_set(std::vector<uint32_t>& units) {
  std::sort(units.begin(), units.end());
  units.erase(std::unique(units.begin(), units.end()), units.end());
}

}  // namespace orv::mesh
