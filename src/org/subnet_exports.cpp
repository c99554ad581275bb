#include "org/subnet_exports.h"

#include <algorithm>

namespace orv::org {

std::optional<ExportCheck> check_exported_service(const SubnetExports& exports, const SubnetExportBinding& binding,
                                                  uint64_t now_ns) {
  auto state = exports.state.load();
  auto policy = exports.policy.load();
  if (!state || !policy) return std::nullopt;
  if (binding.authority != state->authority || binding.authority != policy->authority) return std::nullopt;
  const uint32_t epoch = exports.topology_epoch.load(std::memory_order_acquire);
  if (epoch != binding.topology_epoch || epoch != state->topology_epoch || epoch != policy->topology_epoch) {
    return std::nullopt;
  }
  if (!exports.resolve || exports.resolve(binding) != state->resolution) return std::nullopt;
  if (now_ns / 1'000'000'000ULL >= state->expires_at_secs) return std::nullopt;
  if (!std::binary_search(policy->ids.begin(), policy->ids.end(), binding.export_id)) return std::nullopt;
  auto entry = std::lower_bound(state->entries.begin(), state->entries.end(), binding.export_id,
                                [](const auto& e, uint32_t id) { return e.first < id; });
  if (entry == state->entries.end() || entry->first != binding.export_id || !(entry->second & kExportServable)) {
    return std::nullopt;
  }
  return ExportCheck{std::move(state), binding, epoch};
}

bool export_still_current(const SubnetExports& exports, const ExportCheck& earlier) {
  return exports.state.load() == earlier.state &&
         exports.topology_epoch.load(std::memory_order_acquire) == earlier.topology_epoch && exports.resolve &&
         exports.resolve(earlier.binding) == earlier.state->resolution;
}

}  // namespace orv::org
