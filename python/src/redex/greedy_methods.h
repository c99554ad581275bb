// The greedy cache and data-gravity switches of a Redex manager: building
// their configurations from the methods' keywords, in the order the
// methods check them.
#pragma once

#include <memory>

#include "core/function.h"
#include "redex/manager.h"

namespace orv::py::redex {

// enable_greedy_duzarirad(mesh, *, scopes, proximity_max_rtt_ms,
// per_channel_cap_bytes, total_cap_bytes, bandwidth_budget_fraction,
// nic_peak_bytes_per_s, observer_inflight_cap, intent_match,
// colocation_policy).
void enable_greedy(const std::shared_ptr<orv::redex::Redex>& redex, Args& a);
// enable_gravity_for_greedy(mesh, *, tick_interval_ms, enabled,
// emit_threshold_ratio, decay_half_life_secs, normalization_reference_rate).
void enable_gravity(orv::redex::Redex& redex, Args& a);

}  // namespace orv::py::redex
