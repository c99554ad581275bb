/*
 * Checks a capability set against fixed key tables and returns a JSON report, leaving the set as
 * it is. Tags are sorted out by kind: reserved ones are skipped, legacy ones give a warning, and
 * the others are looked up by axis, first among the exact keys, then by prefix. A wrong value or a
 * malformed index is an error; an unknown key is a warning. Metadata adds warnings for reserved
 * keys and for total size. Issues are sorted as text before output, because the set's iteration
 * order carries no meaning.
 */
#include "behavior/capability_validation.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "behavior/decimal.h"
#include "common/json.h"

namespace orv::behavior {

namespace {

enum class ValueKind : uint8_t { Presence, Number, String, Enumeration, Bool, Csv };
// Indexed by the enum value, so both lists must keep the same order.
constexpr std::string_view kKindNames[] = {"presence", "number", "string", "enumeration", "bool", "csv"};

struct KeyKind {
  std::string_view key;
  ValueKind kind;
};

// Keys stand without their axis: "hardware.gpu.model" is found as "gpu.model".
constexpr KeyKind kHardwareKeys[] = {
    {"cpu_cores", ValueKind::Number},
    {"cpu_threads", ValueKind::Number},
    {"memory_gb", ValueKind::Number},
    {"gpu", ValueKind::Presence},
    {"gpu.vendor", ValueKind::Enumeration},
    {"gpu.model", ValueKind::String},
    {"gpu.vram_gb", ValueKind::Number},
    {"gpu.compute_units", ValueKind::Number},
    {"gpu.tensor_cores", ValueKind::Number},
    {"gpu.fp16_tflops_x10", ValueKind::Number},
    {"storage_gb", ValueKind::Number},
    {"network_gbps", ValueKind::Number},
    {"limits.max_concurrent_requests", ValueKind::Number},
    {"limits.max_tokens_per_request", ValueKind::Number},
    {"limits.rate_limit_rpm", ValueKind::Number},
    {"limits.max_batch_size", ValueKind::Number},
    {"limits.max_input_bytes", ValueKind::Number},
    {"limits.max_output_bytes", ValueKind::Number},
};

constexpr KeyKind kSoftwareKeys[] = {
    {"os", ValueKind::String},
    {"os_version", ValueKind::String},
    {"cuda_version", ValueKind::String},
};

constexpr KeyKind kModelFields[] = {
    {"id", ValueKind::String},
    {"family", ValueKind::String},
    {"quantization", ValueKind::String},
    {"parameters_b_x10", ValueKind::Number},
    {"context_length", ValueKind::Number},
    {"tokens_per_sec", ValueKind::Number},
    {"modalities", ValueKind::Csv},
    {"loaded", ValueKind::Bool},
};

constexpr KeyKind kToolFields[] = {
    {"tool_id", ValueKind::String},
    {"name", ValueKind::String},
    {"version", ValueKind::String},
    {"requires", ValueKind::Csv},
    {"estimated_time_ms", ValueKind::Number},
    {"stateless", ValueKind::Bool},
};

// Prefix entries of the software axis, in table order: plain ones check the
// rest as a string; indexed ones read "<index>.<field>".
struct PrefixEntry {
  std::string_view prefix;
  std::span<const KeyKind> fields;  // empty: plain
};
constexpr PrefixEntry kSoftwarePrefixes[] = {
    {"runtime.", {}},
    {"framework.", {}},
    {"driver.", {}},
    {"model.", kModelFields},
    {"tool.", kToolFields},
};

constexpr std::string_view kReservedMetadataKeys[] = {"owner", "intent", "priority", "colocate-with",
                                                      "colocate-with-strict"};

// Presence wants a tag with no value, so "hardware.gpu" fits and "hardware.gpu=1" doesn't; the
// other kinds want a value.
bool value_fits(const Tag& t, ValueKind kind) {
  const bool has_value = t.kind() == Tag::Kind::KeyValue;
  if (kind == ValueKind::Presence) return !has_value;
  if (!has_value) return false;
  const std::string_view v = t.value();
  switch (kind) {
    // The bound is the full 64-bit range, whatever the width of the record's field.
    case ValueKind::Number: return parse_decimal(v, UINT64_MAX).has_value();
    case ValueKind::Bool: return v == "true" || v == "false";
    // String, Enumeration and Csv need some text and no more; no list of names is consulted, so a
    // vendor outside the known ones passes.
    default: return !v.empty();
  }
}

// One issue as its compact JSON object; members are given in name order.
class Issues {
 public:
  // The writer keeps the order given, so name order is up to the caller. The views are rendered at
  // once and needn't outlive the call.
  void add(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    for (const auto& [k, v] : members) w.key(k).value(v);
    w.end_object();
    items_.push_back(std::move(out));
  }
  // For issues with numbers, which add would write as strings. The text goes into the report
  // unchecked, so it must be a whole JSON object.
  void add_raw(std::string text) { items_.push_back(std::move(text)); }
  void write(std::string& out) {
    // Byte order of the JSON texts decides, so issues group by their first member: among warnings
    // "actual_bytes" comes before "axis", then "key", then "kind".
    std::sort(items_.begin(), items_.end());
    out += '[';
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i) out += ',';
      out += items_[i];
    }
    out += ']';
  }

 private:
  std::vector<std::string> items_;
};

// `schema_key` is the table's own entry, not the tag's full key:
// "software.model.3.context_length=x" is reported under "context_length", and
// "software.runtime.python" without a value under "runtime.".
void check_value(Issues& errors, const Tag& t, std::string_view schema_key, ValueKind kind) {
  if (value_fits(t, kind)) return;
  const std::string_view actual = t.kind() == Tag::Kind::KeyValue ? t.value() : "<no value>";
  errors.add({{"actual", actual},
              {"axis", axis_name(t.axis())},
              {"expected", kKindNames[static_cast<uint8_t>(kind)]},
              {"key", schema_key},
              {"kind", "type_mismatch"}});
}

void check_axis_tag(Issues& errors, Issues& warnings, const Tag& t) {
  const std::string_view key = t.key();
  auto unknown = [&] { warnings.add({{"axis", axis_name(t.axis())}, {"key", key}, {"kind", "unknown_key"}}); };
  std::span<const KeyKind> exact;
  std::span<const PrefixEntry> prefixes;
  // Other axes have no table, so both spans stay empty and each of their tags ends as an unknown
  // key.
  if (t.axis() == TagAxis::Hardware) exact = kHardwareKeys;
  if (t.axis() == TagAxis::Software) {
    exact = kSoftwareKeys;
    prefixes = kSoftwarePrefixes;
  }
  for (const KeyKind& k : exact) {
    if (k.key == key) return check_value(errors, t, k.key, k.kind);
  }
  for (const PrefixEntry& p : prefixes) {
    if (!key.starts_with(p.prefix)) continue;
    const std::string_view rest = key.substr(p.prefix.size());
    if (p.fields.empty()) return check_value(errors, t, p.prefix, ValueKind::String);
    // The index runs to the next dot (to the end without one); the field
    // name follows that dot.
    const size_t dot = rest.find('.');
    const std::string_view index = rest.substr(0, dot);
    // A bad index ends the check: "model.x.id" gives one index_malformed error and its field isn't
    // looked at.
    if (!parse_unsigned<uint32_t>(index)) {
      errors.add({{"axis", axis_name(t.axis())},
                  {"index", index},
                  {"kind", "index_malformed"},
                  {"prefix", p.prefix},
                  {"tag", t.render()}});
      return;
    }
    // An index with nothing after it, as in "model.3", has no field to look up.
    if (dot == std::string_view::npos) return unknown();
    const std::string_view field = rest.substr(dot + 1);
    for (const KeyKind& f : p.fields) {
      if (f.key == field) return check_value(errors, t, f.key, f.kind);
    }
    return unknown();
  }
  unknown();
}

}  // namespace

std::string validate_capabilities(const CapabilitySet& doc) {
  Issues errors, warnings;
  for (const Tag& t : doc.tags()) {
    switch (t.kind()) {
      case Tag::Kind::Reserved: break;
      case Tag::Kind::Legacy: warnings.add({{"kind", "legacy_tag"}, {"tag", t.render()}}); break;
      default: check_axis_tag(errors, warnings, t);
    }
  }
  uint64_t total = 0;
  for (const auto& [k, v] : doc.metadata()) {
    if (std::find(std::begin(kReservedMetadataKeys), std::end(kReservedMetadataKeys), k) !=
        std::end(kReservedMetadataKeys)) {
      warnings.add({{"key", k}, {"kind", "metadata_reserved_key"}});
    }
    // Bytes of key plus value; reserved keys count too.
    total += k.size() + v.size();
  }
  // A total equal to the cap gives no warning.
  if (total > kMetadataSoftCapBytes) {
    warnings.add_raw(R"({"actual_bytes":)" + std::to_string(total) + R"(,"kind":"metadata_oversize","soft_cap_bytes":)" +
                     std::to_string(kMetadataSoftCapBytes) + "}");
  }
  std::string out = R"({"errors":)";
  errors.write(out);
  out += R"(,"warnings":)";
  warnings.write(out);
  out += '}';
  return out;
}

}  // namespace orv::behavior
