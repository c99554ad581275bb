// Diagnostics of predicate evaluation as documents: the trace of one
// evaluation, per-clause statistics over many candidates, the redaction of
// compared metadata values in both, and the "orv-where" request header that
// carries a predicate.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "behavior/predicate.h"
#include "common/json.h"

namespace orv::behavior {

inline constexpr std::string_view kWhereHeaderName = "orv-where";
inline constexpr size_t kMaxWhereHeaderValue = 4096;

// {"children":[...],"label":"...","result":true}, nested, compact.
std::string trace_to_json(const PredicateTraceNode& trace);

struct PredicateCandidate {
  std::vector<Tag> tags;
  CapabilitySet::Metadata metadata;
};

// {"clause_stats":[{"evaluated":N,"label":"...","matched":N},...],
//  "matched":N,"total_candidates":N}: every trace node of every candidate's
// traced evaluation counted under its label, labels in byte order.
std::string aggregate_debug_report(const Predicate& predicate, const std::vector<PredicateCandidate>& candidates);

using MetadataKeySet = std::set<std::string, std::less<>>;

// Hides the compared value of a MetadataEquals, MetadataMatches or
// MetadataNumericAtLeast label whose metadata name is listed; every other
// label comes back unchanged.
std::string redact_label(std::string_view label, const MetadataKeySet& keys);

enum class RedactionError : uint8_t { NotAReport };

// A report document rebuilt with redacted labels, entries whose labels
// became equal merged (counts added). Refused when the report has no
// "clause_stats" array or an entry has no string "label".
Result<std::string, RedactionError> redact_report(const json::Value& report, const MetadataKeySet& keys);
// A trace document rebuilt node by node with redacted labels; any JSON value
// is accepted (what is not a node becomes an empty one).
std::string redact_trace(const json::Value& trace, const MetadataKeySet& keys);

// The header value: the canonical flat form as compact JSON, or none when it
// is longer than kMaxWhereHeaderValue.
std::optional<std::string> where_header_value(const Predicate& predicate);

}  // namespace orv::behavior
