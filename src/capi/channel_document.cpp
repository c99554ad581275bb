// Reading the channel documents. Each reader first collects the members it
// knows (from the object, or by position from the array), then converts
// them in table order, so the first fault in that order decides the code.
#include "capi/channel_document.h"

#include <array>
#include <limits>

#include "behavior/capability_records.h"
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

Result<behavior::CapabilityFilter, int32_t> read_filter(const json::Value& v) {
  static constexpr std::array<std::string_view, 9> kKeys{"require_tags", "require_tools", "require_models",
                                                          "require_modalities", "require_gpu", "gpu_vendor",
                                                          "min_memory_gb", "min_vram_gb", "min_context_length"};
  if (!v.is_object()) return fail(kInvalidArgument);
  auto m = members(v, kKeys);
  if (!m) return fail(m.error());
  behavior::CapabilityFilter f;
  for (auto [slot, into] : {std::pair{0, &f.require_tags}, {1, &f.require_tools}, {2, &f.require_models}}) {
    if (!(*m)[slot]) continue;
    auto list = strings(*(*m)[slot]);
    if (!list) return fail(list.error());
    *into = std::move(*list);
  }
  if ((*m)[3]) {
    auto list = strings(*(*m)[3]);
    if (!list) return fail(list.error());
    for (const auto& name : *list) {
      auto mod = behavior::modality_from_name(name);
      if (!mod) return fail(kInvalidArgument);
      f.require_modalities.push_back(*mod);
    }
  }
  if ((*m)[4]) {
    auto b = (*m)[4]->as_bool();
    if (!b) return fail(kInvalidArgument);
    f.require_gpu = *b;
  }
  if ((*m)[5]) {
    const auto* s = (*m)[5]->as_string();
    if (!s) return fail(kInvalidArgument);
    f.gpu_vendor = behavior::gpu_vendor_from_name(*s);
  }
  for (auto [slot, into] : {std::pair{6, &f.min_memory_gb}, {7, &f.min_vram_gb}, {8, &f.min_context_length}})
    if (!read_u32((*m)[slot], *into)) return fail(kInvalidArgument);
  return f;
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
  for (auto [slot, into] : {std::pair{7, &c.publish_caps}, {8, &c.subscribe_caps}}) {
    if (!v[slot]) continue;
    auto f = read_filter(*v[slot]);
    if (!f) return fail(f.error());
    *into = std::move(*f);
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
