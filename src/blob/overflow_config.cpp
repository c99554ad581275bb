/*
 * Turns overflow settings from JSON text into an OverflowConfig and back. One table of key names
 * ties both directions together: parse_overflow_json passes a key's index in it, or a value's
 * position in the array form, to apply, which fills the matching field, and overflow_json writes
 * its keys from the same table. Fields the document leaves out keep the defaults of
 * OverflowConfig. The checks across the settings run after the fields are filled in, so they see
 * defaults and given values together.
 */
#include "blob/overflow_config.h"

#include <array>
#include <charconv>
#include <cmath>

#include "common/json.h"

namespace orv::blob {

namespace {
// Indexed by the numeric value of OverflowScope, so the order must follow the enum.
constexpr std::array<std::string_view, 4> kScopeNames = {"node", "zone", "region", "mesh"};
// A key's position is the field number that apply switches on and the place of its value in an
// array document; reordering changes what such arrays mean.
constexpr std::array<std::string_view, 6> kKeys = {"enabled",  "high_water_ratio", "low_water_ratio",
                                                   "max_pushes_per_tick", "scope", "tick_interval_ms"};

// Empty text counts as whitespace here too, so parse_overflow_json has to deal with it first.
bool all_whitespace(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// One field from its JSON value; null keeps the default except for the switch.
Result<void, std::string> apply(OverflowConfig& out, size_t field, const json::Value& v) {
  // A null switch goes on to case 0 and is refused there as not a boolean.
  if (v.is_null() && field != 0) return {};
  switch (field) {
    case 0:
      if (!v.is_bool()) return fail(std::string("enabled: expected a boolean"));
      out.enabled = *v.as_bool();
      return {};
    case 1:
    case 2: {
      auto d = v.as_f64();
      if (!d) return fail(std::string(kKeys[field]) + ": expected a number");
      (field == 1 ? out.high_water_ratio : out.low_water_ratio) = *d;
      return {};
    }
    case 3:
    case 5: {
      auto u = v.as_u64();
      if (!u) return fail(std::string(kKeys[field]) + ": expected a non-negative integer");
      (field == 3 ? out.max_pushes_per_tick : out.tick_interval_ms) = *u;
      return {};
    }
    // Field 4, the scope. A value that is not a string and an unknown name get the same refusal.
    default: {
      const std::string* s = v.as_string();
      auto scope = s ? parse_scope(*s) : std::nullopt;
      if (!scope) return fail(std::string("scope: expected one of node, zone, region, mesh"));
      out.scope = *scope;
      return {};
    }
  }
}
}  // namespace

// The mask keeps the index within the four names even for a value outside the enum: 5 would read
// entry 1.
std::string_view scope_name(OverflowScope scope) { return kScopeNames[static_cast<size_t>(scope) & 3]; }

std::optional<OverflowScope> parse_scope(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (size_t i = 0; i < kScopeNames.size(); ++i) {
    if (lower == kScopeNames[i]) return static_cast<OverflowScope>(i);
  }
  return std::nullopt;
}

Result<void, std::string> validate_overflow(const OverflowConfig& config) {
  if (config.tick_interval_ms == 0) return fail(std::string("tick_interval_ms must be greater than 0"));
  return {};
}

Result<OverflowConfig, std::string> parse_overflow_json(std::string_view text) {
  OverflowConfig out;
  if (text.empty()) return out;
  if (all_whitespace(text)) return fail(std::string("empty document"));
  json::ParseOptions options;
  options.duplicates = json::DuplicateKeys::Reject;
  auto doc = json::parse(text, options);
  if (!doc) return fail(doc.error().to_string());
  if (const json::Object* obj = doc->as_object()) {
    for (const json::Member& m : *obj) {
      for (size_t f = 0; f < kKeys.size(); ++f) {
        if (m.key != kKeys[f]) continue;
        if (auto ok = apply(out, f, m.value); !ok) return fail(std::move(ok.error()));
      }
    }
  } else if (const json::Array* arr = doc->as_array()) {
    // A shorter array sets the leading fields: [true, 0.9] turns the switch on, sets the
    // high-water ratio to 0.9 and leaves the low one at 0.7.
    if (arr->size() > kKeys.size()) return fail(std::string("at most six values"));
    for (size_t f = 0; f < arr->size(); ++f) {
      if (auto ok = apply(out, f, (*arr)[f]); !ok) return fail(std::move(ok.error()));
    }
  } else {
    return fail(std::string("expected an object or an array"));
  }
  if (auto ok = validate_overflow(out); !ok) return fail(std::move(ok.error()));
  // The C document alone also refuses a band whose low-water mark lies
  // above its high-water mark; the Python dict passes any two ratios.
  if (out.low_water_ratio > out.high_water_ratio) {
    // Defaults take part in this test: a document that gives just a high-water ratio of 0.6 is
    // refused, because the low one is still 0.7.
    return fail(std::string("low_water_ratio must not exceed high_water_ratio"));
  }
  return out;
}

namespace {

// A ratio in the shortest text that reads back to the same double, with
// no fraction when it has none (1, 0.85, 1e+300); none finite: null.
std::string ratio_text(double v) {
  // JSON has no number for infinity or NaN. Read back, null leaves the default in place.
  if (!std::isfinite(v)) return "null";
  char buf[32];
  // to_chars writes no terminator, so the length comes from the returned pointer.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, size_t(r.ptr - buf));
}

}  // namespace

std::string overflow_json(const OverflowConfig& config) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key(kKeys[0]).value(config.enabled);
  w.key(kKeys[1]).raw(ratio_text(config.high_water_ratio));
  w.key(kKeys[2]).raw(ratio_text(config.low_water_ratio));
  w.key(kKeys[3]).value(config.max_pushes_per_tick);
  w.key(kKeys[4]).value(scope_name(config.scope));
  w.key(kKeys[5]).value(config.tick_interval_ms);
  w.end_object();
  return out;
}

}  // namespace orv::blob
