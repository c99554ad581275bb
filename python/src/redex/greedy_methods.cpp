/*
 * Reads the keywords of the two manager methods into a GreedyConfig and a GravityConfig, and hands
 * each to the greedy library with the node behind the given mesh object. Keywords left out keep
 * the configuration's own defaults unless a default is written at the read. Arguments are
 * converted before the node is looked up, so a bad argument is reported ahead of a node that has
 * shut down. Failures the library returns are raised as RedexError, and a missing node as a
 * runtime error.
 */
#include "redex/greedy_methods.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/gil.h"
#include "greedy/wiring.h"
#include "mesh/mesh_family.h"
#include "redex/config.h"

namespace orv::py::redex {

namespace {

// Argument positions for enable_greedy; they must keep the order of the method's signature, with
// mesh at 0.
enum GreedyArg : std::size_t {
  kMesh,
  kScopes,
  kProximityMaxRttMs,
  kPerChannelCapBytes,
  kTotalCapBytes,
  kBandwidthBudgetFraction,
  kNicPeakBytesPerS,
  kObserverInflightCap,
  kIntentMatch,
  kColocationPolicy,
};

// Counts from 0 again for the other method. The mesh entry has its own name because unscoped
// enumerators share one namespace and kMesh is already taken above.
enum GravityArg : std::size_t {
  kGravityMesh,
  kTickIntervalMs,
  kEnabled,
  kEmitThresholdRatio,
  kDecayHalfLifeSecs,
  kNormalizationReferenceRate,
};

}  // namespace

// Takes the manager as a shared_ptr, since the library call below is given shared ownership and
// not just a reference.
void enable_greedy(const std::shared_ptr<orv::redex::Redex>& redex, Args& a) {
  auto mesh = a.borrow(kMesh, orv::py::mesh::orv_mesh());
  greedy::GreedyConfig c;
  if (auto scopes = a.get<std::optional<std::vector<std::string>>>(kScopes)) c.scopes = std::move(*scopes);
  if (auto ms = a.get<std::optional<uint64_t>>(kProximityMaxRttMs)) {
    // Saturates where nanoseconds run out rather than wrapping below zero.
    constexpr uint64_t kMaxMs = uint64_t(std::numeric_limits<int64_t>::max()) / 1'000'000;
    // The limit works out at 9,223,372,036,854 ms, about 292 years. Larger values are cut to it
    // before the signed cast, so a later conversion to 64-bit nanoseconds still fits.
    c.proximity_max_rtt = std::chrono::milliseconds(int64_t(std::min(*ms, kMaxMs)));
  }
  if (auto v = a.get<std::optional<uint64_t>>(kPerChannelCapBytes)) c.per_channel_cap_bytes = *v;
  if (auto v = a.get<std::optional<uint64_t>>(kTotalCapBytes)) c.total_cap_bytes = *v;
  if (auto v = a.get<std::optional<double>>(kBandwidthBudgetFraction)) c.bandwidth_budget_fraction = float(*v);
  // Assigned without a test because the field is itself optional: leaving the keyword out leaves
  // it empty.
  c.nic_peak_bytes_per_s = a.get<std::optional<uint64_t>>(kNicPeakBytesPerS);
  // A cap of 0 is raised to 1, so the observer can always have one item in flight.
  if (auto v = a.get<std::optional<uint64_t>>(kObserverInflightCap)) c.observer_inflight_cap = std::max<uint64_t>(*v, 1);
  // Both mode names are converted before either is judged.
  auto intent = a.get<std::optional<std::string>>(kIntentMatch);
  auto colocation = a.get<std::optional<std::string>>(kColocationPolicy);
  if (intent) {
    auto m = greedy::parse_intent_match(*intent);
    if (!m) throw error(Exc::RedexError, greedy::unknown_intent_match_text(*intent));
    c.intent_match = *m;
  }
  if (colocation) {
    auto p = greedy::parse_colocation_policy(*colocation);
    if (!p) throw error(Exc::RedexError, greedy::unknown_colocation_policy_text(*colocation));
    c.colocation_policy = *p;
  }
  // Comes after the mode names have been judged, so an unknown name is reported even when the node
  // is already gone.
  auto node = orv::py::mesh::node_keeping_runtime(*mesh);
  if (!node || node->is_shut_down()) throw runtime_error(mesh::kNodeShutDown);
  auto r = greedy::enable_greedy_duzarirad(redex, std::move(node), std::move(c), {},
                                           greedy::GreedyConfig::default_intent_table());
  if (!r) throw error(Exc::RedexError, "greedy config invalid: " + r.error().message);
}

void enable_gravity(orv::redex::Redex& redex, Args& a) {
  auto mesh = a.borrow(kGravityMesh, orv::py::mesh::orv_mesh());
  // This default of 500 ms lives here because the tick is a separate argument of the library call
  // and not a field of GravityConfig.
  const uint64_t tick_ms = a.get_or<uint64_t>(kTickIntervalMs, 500);
  orv::redex::GravityConfig g;
  // Calling the method without enabled turns gravity on; passing False sends the same
  // configuration with the switch off.
  g.enabled = a.get_or<bool>(kEnabled, true);
  if (auto v = a.get<std::optional<double>>(kEmitThresholdRatio)) g.emit_threshold_ratio = float(*v);
  if (auto v = a.get<std::optional<uint64_t>>(kDecayHalfLifeSecs)) g.decay_half_life = orv::redex::saturating_seconds(*v);
  if (auto v = a.get<std::optional<double>>(kNormalizationReferenceRate)) g.normalization_reference_rate = float(*v);
  auto node = orv::py::mesh::node_keeping_runtime(*mesh);
  if (!node) throw runtime_error(mesh::kNodeShutDown);
  auto r = greedy::enable_gravity_for_greedy(redex, std::move(node), g, orv::redex::interval_from_ms(tick_ms));
  if (!r) throw error(Exc::RedexError, "gravity invalid: " + r.error().to_string());
}

}  // namespace orv::py::redex
