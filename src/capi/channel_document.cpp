// Reading the channel documents. Each reader first collects the members it
// knows (from the object, or by position from the array), then converts
// them in table order, so the first fault in that order decides the code.
#include "capi/channel_document.h"

#include <array>
#include <limits>

#include "behavior/search_documents.h"
#include "capi/status.h"
#include "common/json.h"

namespace orv::capi {
namespace {

using mesh::ChannelConfig;

template <size_t N>
Result<std::array<const json::Value*, N>, int32_t> members(const json::Value& doc,
                                                            const std::array<std::string_view, N>& keys) {
  std::array<const json::Value*, N> out{};
  if (const auto* arr = doc.as_array()) {
    if (arr->size() != N) return fail(kInvalidArgument);
    for (size_t i = 0; i < N; ++i) out[i] = (*arr)[i].is_null() ? nullptr : &(*arr)[i];
    return out;
  }
  if (!doc.is_object()) return fail(kInvalidArgument);
  for (size_t i = 0; i < N; ++i) {
    const auto* v = doc.find(keys[i]);
    out[i] = v && !v->is_null() ? v : nullptr;
  }
  return out;
}

Result<json::Value, int32_t> parse_strict(std::string_view text) {
  json::ParseOptions opts;
  opts.duplicates = json::DuplicateKeys::Reject;
  auto doc = json::parse(text, opts);
  if (!doc) return fail(kInvalidArgument);
  return std::move(*doc);
}

Result<std::vector<std::string>, int32_t> strings(const json::Value& v) {
  const auto* arr = v.as_array();
  if (!arr) return fail(kInvalidArgument);
  std::vector<std::string> out;
  for (const auto& e : *arr) {
    const auto* s = e.as_string();
    if (!s) return fail(kInvalidArgument);
    out.push_back(*s);
  }
  return out;
}

// An optional unsigned 32-bit member into `out`; false when it is out of range.
bool read_u32(const json::Value* v, std::optional<uint32_t>& out) {
  if (!v) return true;
  auto n = v->as_u64();
  if (!v->is_unsigned() || !n || *n > std::numeric_limits<uint32_t>::max()) return false;
  out = uint32_t(*n);
  return true;
}

// A capability filter (the one filter document of node search) as the
// registration reads it: its types and ranges are checked with the rest of
// the document, while its modality names are converted only once the
// channel's own values have passed, so that a bad name, visibility or root
// is reported before an unknown modality.
struct CapsFilterDoc {
  std::string text;  // the filter's own JSON text
};

Result<CapsFilterDoc, int32_t> read_filter(const json::Value& v) {
  const json::Object* members = v.as_object();
  if (members == nullptr) return fail(kInvalidArgument);
  json::Object without_modalities;
  for (const json::Member& m : *members) {
    if (m.key != "require_modalities") {
      without_modalities.push_back(m);
      continue;
    }
    // A list of names; null is refused here as for every list member.
    if (!strings(m.value)) return fail(kInvalidArgument);
  }
  if (!behavior::capability_filter_from_document(json::to_string(json::Value(std::move(without_modalities))))) {
    return fail(kInvalidArgument);
  }
  return CapsFilterDoc{json::to_string(v)};
}

// The filter with its modalities, or -3 for a name no modality has.
Result<behavior::CapabilityFilter, int32_t> into_filter(const CapsFilterDoc& doc) {
  auto f = behavior::capability_filter_from_document(doc.text);
  if (!f) return fail(kInvalidArgument);
  return std::move(*f);
}

}  // namespace

Result<ChannelConfig, int32_t> read_channel_document(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kKeys{"name",     "visibility",   "reliable",
                                                          "require_token", "token_roots", "priority",
                                                          "max_rate_pps",  "publish_caps", "subscribe_caps"};
  auto doc = parse_strict(text);
  if (!doc) return fail(doc.error());
  auto m = members(*doc, kKeys);
  if (!m) return fail(m.error());
  const auto& v = *m;
  // Types and ranges first (-3), then the values the channel layer refuses (-115).
  if (!v[0] || !v[0]->is_string()) return fail(kInvalidArgument);
  if (v[1] && !v[1]->is_string()) return fail(kInvalidArgument);
  if ((v[2] && !v[2]->is_bool()) || (v[3] && !v[3]->is_bool())) return fail(kInvalidArgument);
  std::vector<std::string> roots;
  if (v[4]) {
    auto list = strings(*v[4]);
    if (!list) return fail(list.error());
    roots = std::move(*list);
  }
  ChannelConfig c;
  if (v[5]) {
    auto n = v[5]->as_u64();
    if (!v[5]->is_unsigned() || !n || *n > 255) return fail(kInvalidArgument);
    c.priority = uint8_t(*n);
  }
  if (!read_u32(v[6], c.max_rate_pps)) return fail(kInvalidArgument);
  std::optional<CapsFilterDoc> filters[2];
  for (size_t i = 0; i < 2; ++i) {
    if (!v[7 + i]) continue;
    auto f = read_filter(*v[7 + i]);
    if (!f) return fail(f.error());
    filters[i] = std::move(*f);
  }

  auto name = wire::ChannelName::parse(*v[0]->as_string());
  if (!name) return fail(kChannelRefused);
  c.name = std::move(*name);
  if (v[1]) {
    auto vis = mesh::parse_channel_visibility(*v[1]->as_string());
    if (!vis) return fail(kChannelRefused);
    c.visibility = *vis;
  }
  c.reliable = v[2] && *v[2]->as_bool();
  c.require_token = (v[3] && *v[3]->as_bool()) || v[4] != nullptr;
  for (const auto& r : roots) {
    auto id = identity::EntityId::from_hex(r);
    if (!id || r.size() != 64) return fail(kChannelRefused);
    c.token_roots.push_back(*id);
  }
  for (auto [doc, into] : {std::pair{&filters[0], &c.publish_caps}, {&filters[1], &c.subscribe_caps}}) {
    if (!*doc) continue;
    auto f = into_filter(**doc);
    if (!f) return fail(f.error());
    *into = std::move(*f);
  }
  return c;
}

Result<PublishOptions, int32_t> read_publish_options(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kKeys{"reliability", "on_failure", "max_inflight"};
  auto doc = parse_strict(text);
  if (!doc) return fail(doc.error());
  auto m = members(*doc, kKeys);
  if (!m) return fail(m.error());
  const auto& v = *m;
  if ((v[0] && !v[0]->is_string()) || (v[1] && !v[1]->is_string())) return fail(kInvalidArgument);
  PublishOptions o;
  std::optional<uint32_t> inflight;
  if (!read_u32(v[2], inflight)) return fail(kInvalidArgument);
  if (inflight) o.max_inflight = *inflight;
  if (v[0]) {
    auto r = mesh::parse_reliability(*v[0]->as_string());
    if (!r) return fail(kChannelRefused);
    o.reliable = *r;
  }
  if (v[1]) {
    auto f = mesh::parse_on_failure(*v[1]->as_string());
    if (!f) return fail(kChannelRefused);
    o.on_failure = *f;
  }
  return o;
}

}  // namespace orv::capi
