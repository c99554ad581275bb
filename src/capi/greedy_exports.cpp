// The greedy cache and data gravity from C: switching them on and off on a
// manager with a mesh node, and reading the cache's count and metrics text.
// Every export runs on the calling thread.
#include <memory>
#include <string>

#include "capi/args.h"
#include "capi/boundary.h"
#include "capi/mesh_handle.h"
#include "capi/out.h"
#include "capi/redex_handle.h"
#include "capi/status.h"
#include "common/json_record.h"
#include "greedy/wiring.h"
#include "orv/orv.h"
#include "redex/config.h"

namespace orv::capi {

struct GreedyConfigDoc {
  std::optional<std::vector<std::string>> scopes;
  std::optional<uint64_t> proximity_max_rtt_ms;
  std::optional<uint64_t> per_channel_cap_bytes;
  std::optional<uint64_t> total_cap_bytes;
  std::optional<float> bandwidth_budget_fraction;
  std::optional<uint64_t> nic_peak_bytes_per_s;
  std::optional<uint64_t> observer_inflight_cap;
  std::optional<std::string> intent_match;
  std::optional<std::string> colocation_policy;
};

void decode_json(const json::Node& n, GreedyConfigDoc& out) {
  json::RecordReader r(n, "struct RedexGreedyConfigJson", 9);
  out.scopes = r.optional<std::vector<std::string>>("scopes");
  out.proximity_max_rtt_ms = r.optional<uint64_t>("proximity_max_rtt_ms");
  out.per_channel_cap_bytes = r.optional<uint64_t>("per_channel_cap_bytes");
  out.total_cap_bytes = r.optional<uint64_t>("total_cap_bytes");
  out.bandwidth_budget_fraction = r.optional<float>("bandwidth_budget_fraction");
  out.nic_peak_bytes_per_s = r.optional<uint64_t>("nic_peak_bytes_per_s");
  out.observer_inflight_cap = r.optional<uint64_t>("observer_inflight_cap");
  out.intent_match = r.optional<std::string>("intent_match");
  out.colocation_policy = r.optional<std::string>("colocation_policy");
  r.deny_repeated_unknown();
}

struct GravityConfigDoc {
  std::optional<bool> enabled;
  std::optional<float> emit_threshold_ratio;
  std::optional<uint64_t> decay_half_life_secs;
  std::optional<uint64_t> tick_interval_ms;
  std::optional<float> normalization_reference_rate;
};

void decode_json(const json::Node& n, GravityConfigDoc& out) {
  json::RecordReader r(n, "struct RedexGravityConfigJson", 5);
  out.enabled = r.optional<bool>("enabled");
  out.emit_threshold_ratio = r.optional<float>("emit_threshold_ratio");
  out.decay_half_life_secs = r.optional<uint64_t>("decay_half_life_secs");
  out.tick_interval_ms = r.optional<uint64_t>("tick_interval_ms");
  out.normalization_reference_rate = r.optional<float>("normalization_reference_rate");
  r.deny_repeated_unknown();
}

namespace {

// Null or empty: every member takes its default. -2 / -3 otherwise refused.
template <class Doc>
int32_t read_greedy_doc(const char* text, Doc& out) {
  if (text == nullptr) return kOk;
  std::string_view t = c_text(text);
  if (t.empty()) return kOk;
  if (!is_utf8(t)) return kNotUtf8;
  auto doc = json::read<Doc>(t, 128);
  if (!doc) return kInvalidArgument;
  out = std::move(*doc);
  return kOk;
}

}  // namespace
}  // namespace orv::capi

using namespace orv;
using namespace orv::capi;

extern "C" ORV_API int32_t orv_redex_enable_greedy_duzarirad(OrvRedexHandle* redex, MeshNodeRef* mesh,
                                                             const char* config_json) {
  return ffi_boundary("orv_redex_enable_greedy_duzarirad", [&]() -> int32_t {
    // The reference is ours from here on, whatever happens (one of another
    // process excepted: it is left as it is).
    ConsumedRecord<MeshNodeRef> ref(mesh);
    if (ref.missing() || redex == nullptr) return kNullArgument;
    HandleEntry entry(redex);
    if (!entry) return entry.refusal();
    GreedyConfigDoc doc;
    if (int32_t s = read_greedy_doc(config_json, doc); s != kOk) return s;
    greedy::GreedyConfig c;
    if (doc.scopes) c.scopes = std::move(*doc.scopes);
    if (doc.proximity_max_rtt_ms) c.proximity_max_rtt = redex::saturating_millis(*doc.proximity_max_rtt_ms);
    if (doc.per_channel_cap_bytes) c.per_channel_cap_bytes = *doc.per_channel_cap_bytes;
    if (doc.total_cap_bytes) c.total_cap_bytes = *doc.total_cap_bytes;
    if (doc.bandwidth_budget_fraction) c.bandwidth_budget_fraction = *doc.bandwidth_budget_fraction;
    c.nic_peak_bytes_per_s = doc.nic_peak_bytes_per_s;
    if (doc.observer_inflight_cap) c.observer_inflight_cap = std::max<uint64_t>(*doc.observer_inflight_cap, 1);
    if (doc.intent_match) {
      auto m = greedy::parse_intent_match(*doc.intent_match);
      if (!m) return kRedexFailed;
      c.intent_match = *m;
    }
    if (doc.colocation_policy) {
      auto p = greedy::parse_colocation_policy(*doc.colocation_policy);
      if (!p) return kRedexFailed;
      c.colocation_policy = *p;
    }
    if (int32_t s = ref.use_refusal(); s != kOk) return s;
    auto r = greedy::enable_greedy_duzarirad(redex->redex, std::move(ref->node), std::move(c), {},
                                             greedy::GreedyConfig::default_intent_table());
    return r ? kOk : kRedexFailed;
  });
}

extern "C" ORV_API int32_t orv_redex_disable_greedy_duzarirad(OrvRedexHandle* redex) {
  return ffi_boundary("orv_redex_disable_greedy_duzarirad", [&]() -> int32_t {
    if (redex == nullptr) return kNullArgument;
    HandleEntry entry(redex);
    if (!entry) return entry.refusal();
    greedy::disable_greedy_duzarirad(*redex->redex);
    return kOk;
  });
}

extern "C" ORV_API uint64_t orv_redex_greedy_cached_channel_count(OrvRedexHandle* redex) {
  return ffi_boundary("orv_redex_greedy_cached_channel_count", [&]() -> uint64_t {
    if (redex == nullptr) return 0;
    HandleEntry entry(redex);
    if (!entry) return 0;
    return greedy::greedy_cached_channel_count(*redex->redex);
  });
}

extern "C" ORV_API char* orv_redex_greedy_prometheus_text(OrvRedexHandle* redex) {
  return ffi_boundary("orv_redex_greedy_prometheus_text", [&]() -> char* {
    if (redex == nullptr) return nullptr;
    HandleEntry entry(redex);
    if (!entry) return nullptr;
    const std::string text = greedy::greedy_prometheus_text(*redex->redex);
    return text.find('\0') == std::string::npos ? hand_out_text(text) : hand_out_text("");
  });
}

extern "C" ORV_API int32_t orv_redex_enable_gravity_for_greedy(OrvRedexHandle* redex, MeshNodeRef* mesh,
                                                              const char* config_json) {
  return ffi_boundary("orv_redex_enable_gravity_for_greedy", [&]() -> int32_t {
    ConsumedRecord<MeshNodeRef> ref(mesh);
    if (ref.missing() || redex == nullptr) return kNullArgument;
    HandleEntry entry(redex);
    if (!entry) return entry.refusal();
    GravityConfigDoc doc;
    if (int32_t s = read_greedy_doc(config_json, doc); s != kOk) return s;
    redex::GravityConfig g;
    if (doc.enabled) g.enabled = *doc.enabled;
    if (doc.emit_threshold_ratio) g.emit_threshold_ratio = *doc.emit_threshold_ratio;
    if (doc.decay_half_life_secs) g.decay_half_life = redex::saturating_seconds(*doc.decay_half_life_secs);
    if (doc.normalization_reference_rate) g.normalization_reference_rate = *doc.normalization_reference_rate;
    // A zero interval is refused with the other checks: the tick timer
    // cannot run at a zero period.
    const auto tick = redex::interval_from_ms(doc.tick_interval_ms.value_or(500));
    if (int32_t s = ref.use_refusal(); s != kOk) return s;
    auto r = greedy::enable_gravity_for_greedy(*redex->redex, std::move(ref->node), g, tick);
    return r ? kOk : kRedexFailed;
  });
}

extern "C" ORV_API int32_t orv_redex_disable_gravity_for_greedy(OrvRedexHandle* redex) {
  return ffi_boundary("orv_redex_disable_gravity_for_greedy", [&]() -> int32_t {
    if (redex == nullptr) return kNullArgument;
    HandleEntry entry(redex);
    if (!entry) return entry.refusal();
    redex->redex->disable_gravity_for_greedy();
    return kOk;
  });
}
