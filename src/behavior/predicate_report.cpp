/*
 * Turns predicate evaluations into JSON and rewrites that JSON with chosen metadata values hidden.
 * A report starts as one trace per candidate, whose nodes are tallied by label and written out
 * sorted by label. Redaction works on the parsed JSON, not on predicates: it finds the key inside
 * each label's text, replaces the value and writes the same layout again. Reports and single
 * traces share that label rewriting, so a clause reads the same in both. The header value is
 * separate and carries the predicate's flat form.
 */
#include "behavior/predicate_report.h"

#include "behavior/decimal.h"

namespace orv::behavior {

namespace {

void write_trace(json::Writer& w, const PredicateTraceNode& n) {
  w.begin_object().key("children").begin_array();
  for (const PredicateTraceNode& c : n.children) write_trace(w, c);
  w.end_array().key("label").value(n.label).key("result").value(n.result).end_object();
}

struct Counts {
  uint64_t evaluated = 0, matched = 0;
};

// Nodes with equal labels share one entry, even within one trace, so a clause written twice in a
// predicate can count two evaluations for one candidate. Clauses skipped by short-circuiting are
// not in the trace and add nothing.
void count_trace(std::map<std::string, Counts, std::less<>>& stats, const PredicateTraceNode& n) {
  Counts& c = stats[n.label];
  c.evaluated = saturating_add(c.evaluated, uint64_t{1});
  if (n.result) c.matched = saturating_add(c.matched, uint64_t{1});
  for (const PredicateTraceNode& child : n.children) count_trace(stats, child);
}

void write_report(std::string& out, const std::map<std::string, Counts, std::less<>>& stats, uint64_t matched,
                  uint64_t total) {
  json::Writer w(out);
  w.begin_object().key("clause_stats").begin_array();
  for (const auto& [label, c] : stats) {
    w.begin_object().key("evaluated").value(c.evaluated).key("label").value(label).key("matched").value(c.matched);
    w.end_object();
  }
  w.end_array().key("matched").value(matched).key("total_candidates").value(total).end_object();
}

// A count as the redaction reads it: a non-negative integer, else 0.
uint64_t count_of(const json::Value* v) { return v ? v->as_u64().value_or(0) : 0; }

struct Form {
  std::string_view prefix;
  std::string_view separator;
  std::string_view redacted_tail;
  bool quoted;  // the value stands between double quotes
};
// Each prefix includes the opening parenthesis and each tail the closing one, so prefix, key and
// tail join into a complete label. These strings must follow the label format exactly, or the
// label passes through unchanged.
constexpr Form kForms[] = {
    {"MetadataEquals(", "=", "=<redacted>)", false},
    {"MetadataMatches(", " contains \"", " contains \"<redacted>\")", true},
    {"MetadataNumericAtLeast(", " >= ", " >= <redacted>)", false},
};

// Tolerates incomplete input: children that are not an array become an empty list, a label that is
// not a string becomes empty text, and an absent result becomes null. Members other than these
// three are dropped.
void rebuild_trace(json::Writer& w, const json::Value& node, const MetadataKeySet& keys) {
  const json::Value* label = node.find("label");
  const json::Value* result = node.find("result");
  const json::Value* children = node.find("children");
  w.begin_object().key("children").begin_array();
  if (children && children->is_array()) {
    for (const json::Value& c : *children->as_array()) rebuild_trace(w, c, keys);
  }
  w.end_array().key("label");
  w.value(label && label->is_string() ? redact_label(*label->as_string(), keys) : std::string());
  w.key("result");
  if (result) {
    w.value(*result);
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace

std::string trace_to_json(const PredicateTraceNode& trace) {
  std::string out;
  json::Writer w(out);
  write_trace(w, trace);
  return out;
}

std::string aggregate_debug_report(const Predicate& predicate, const std::vector<PredicateCandidate>& candidates) {
  std::map<std::string, Counts, std::less<>> stats;
  uint64_t matched = 0;
  for (const PredicateCandidate& c : candidates) {
    auto [held, trace] = predicate.evaluate_traced(PredicateContext{c.tags, c.metadata});
    if (held) ++matched;
    count_trace(stats, trace);
  }
  std::string out;
  write_report(out, stats, matched, candidates.size());
  return out;
}

// A key may itself contain the separator, so each separator is tried in turn as the end of the
// key. With "a=b" in `keys`, "MetadataEquals(a=b=c)" is tried as "a", then as "a=b", and becomes
// "MetadataEquals(a=b=<redacted>)". If several splits name a listed key, the shortest wins.
std::string redact_label(std::string_view label, const MetadataKeySet& keys) {
  for (const Form& f : kForms) {
    if (!label.starts_with(f.prefix) || label.size() < f.prefix.size() + 1 || !label.ends_with(')')) continue;
    if (f.quoted && (label.size() < f.prefix.size() + 2 || label[label.size() - 2] != '"')) return std::string(label);
    const std::string_view inner = label.substr(f.prefix.size(), label.size() - f.prefix.size() - 1);
    for (size_t at = inner.find(f.separator); at != std::string_view::npos; at = inner.find(f.separator, at + 1)) {
      const std::string_view key = inner.substr(0, at);
      if (keys.contains(key)) return std::string(f.prefix) + std::string(key) + std::string(f.redacted_tail);
    }
    // No prefix begins another, so once one has matched the remaining forms cannot apply.
    return std::string(label);
  }
  return std::string(label);
}

Result<std::string, RedactionError> redact_report(const json::Value& report, const MetadataKeySet& keys) {
  const json::Value* stats = report.find("clause_stats");
  if (!stats || !stats->is_array()) return fail(RedactionError::NotAReport);
  std::map<std::string, Counts, std::less<>> merged;
  for (const json::Value& entry : *stats->as_array()) {
    const json::Value* label = entry.find("label");
    if (!label || !label->is_string()) return fail(RedactionError::NotAReport);
    // Labels that differed only in a hidden value now coincide, so their counts are added: entries
    // evaluated 3 and 4 times become one with 7.
    Counts& c = merged[redact_label(*label->as_string(), keys)];
    c.evaluated = saturating_add(c.evaluated, count_of(entry.find("evaluated")));
    c.matched = saturating_add(c.matched, count_of(entry.find("matched")));
  }
  std::string out;
  write_report(out, merged, count_of(report.find("matched")), count_of(report.find("total_candidates")));
  return out;
}

std::string redact_trace(const json::Value& trace, const MetadataKeySet& keys) {
  std::string out;
  json::Writer w(out);
  rebuild_trace(w, trace, keys);
  return out;
}

std::optional<std::string> where_header_value(const Predicate& predicate) {
  std::string value = predicate.to_wire().to_json();
  // An oversized value is withheld whole, since cut JSON could not be read back. Shared nodes are
  // written once per reference, so heavy sharing lengthens the text.
  if (value.size() > kMaxWhereHeaderValue) return std::nullopt;
  return value;
}

}  // namespace orv::behavior
