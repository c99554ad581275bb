/*
 * Turns a node's subnet provisioning into sorted snapshots and decides from them whether an
 * exported service may be served. The check searches both snapshots by bisection, so it depends on
 * the builders' sorting. It hands back the state it used, and a later recheck compares against
 * that same object.
 */
#include "org/subnet_exports.h"

#include <algorithm>
#include <cstring>

#include "common/hash.h"
#include "subnet/bytes.h"

namespace orv::org {

std::optional<ExportCheck> check_exported_service(const SubnetExports& exports, const SubnetExportBinding& binding,
                                                  uint64_t now_ns) {
  // Each snapshot is loaded once and held, so a swap during the check cannot mix fields of two
  // states.
  auto state = exports.state.load();
  auto policy = exports.policy.load();
  if (!state || !policy) return std::nullopt;
  if (binding.authority != state->authority || binding.authority != policy->authority) return std::nullopt;
  const uint32_t epoch = exports.topology_epoch.load(std::memory_order_acquire);
  if (epoch != binding.topology_epoch || epoch != state->topology_epoch || epoch != policy->topology_epoch) {
    return std::nullopt;
  }
  // Without a resolver nothing can be confirmed, so the service is refused.
  if (!exports.resolve || exports.resolve(binding) != state->resolution) return std::nullopt;
  // Nanoseconds are cut to whole seconds: with an expiry of 100, a time of 99.9 s passes and 100.0
  // s is refused.
  if (now_ns / 1'000'000'000ULL >= state->expires_at_secs) return std::nullopt;
  if (!std::binary_search(policy->ids.begin(), policy->ids.end(), binding.export_id)) return std::nullopt;
  auto entry = std::lower_bound(state->entries.begin(), state->entries.end(), binding.export_id,
                                [](const auto& e, uint32_t id) { return e.first < id; });
  // `lower_bound` yields the first id not below the wanted one, which may be a different id. Flags
  // 0x6 contain the servable bit, 0x3 do not.
  if (entry == state->entries.end() || entry->first != binding.export_id || !(entry->second & kExportServable)) {
    return std::nullopt;
  }
  return ExportCheck{std::move(state), binding, epoch};
}

bool export_still_current(const SubnetExports& exports, const ExportCheck& earlier) {
  // Compares pointers, so a swapped-in state with equal contents also ends the check. `earlier`
  // keeps the old state alive, so its address cannot be reused.
  return exports.state.load() == earlier.state &&
         exports.topology_epoch.load(std::memory_order_acquire) == earlier.topology_epoch && exports.resolve &&
         exports.resolve(earlier.binding) == earlier.state->resolution;
}

std::shared_ptr<const SubnetExportState> export_state_of(const subnet::GatewayCredentialState& credentials,
                                                         uint64_t resolution) {
  auto state = std::make_shared<SubnetExportState>();
  state->authority = credentials.authority;
  state->topology_epoch = credentials.topology_epoch;
  state->resolution = resolution;
  state->expires_at_secs = credentials.earliest_expiry;
  state->entries.reserve(credentials.contexts.size());
  for (const subnet::GatewayContext& c : credentials.contexts) state->entries.emplace_back(c.path.value(), c.rights);
  // Contexts come sorted by path; the lookup relies on it whatever the source.
  std::sort(state->entries.begin(), state->entries.end());
  return state;
}

std::shared_ptr<const SubnetExportPolicyState> export_policy_of(const subnet::BoundaryInventory& boundaries) {
  auto policy = std::make_shared<SubnetExportPolicyState>();
  policy->authority = boundaries.authority;
  policy->topology_epoch = boundaries.topology_epoch;
  policy->ids.reserve(boundaries.paths.size());
  for (const subnet::SubnetId& p : boundaries.paths) policy->ids.push_back(p.value());
  std::sort(policy->ids.begin(), policy->ids.end());
  // `unique` drops only neighbouring repeats and so needs the sort first: 5, 3, 5 becomes 3, 5, 5
  // and then 3, 5.
  policy->ids.erase(std::unique(policy->ids.begin(), policy->ids.end()), policy->ids.end());
  return policy;
}

uint64_t authority_resolution(const subnet::SubnetAuthority& authority) {
  std::vector<uint8_t> record(authority.id.begin(), authority.id.end());
  uint8_t lifetime[8];
  subnet::store_le(lifetime, authority.maximum_grant_lifetime_secs);
  record.insert(record.end(), lifetime, lifetime + 8);
  // Roots are hashed in their listed order, so reordering them changes the fingerprint too.
  for (const subnet::Key32& root : authority.roots) record.insert(record.end(), root.begin(), root.end());
  const auto digest = hash::blake3(record);
  uint64_t value = 0;
  std::memcpy(&value, digest.data(), sizeof value);
  return value == 0 ? 1 : value;
}

}  // namespace orv::org
