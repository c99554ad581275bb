// What org admission checks of a service exported to a subnet: the node's
// export state (from its gateway credentials and boundaries) and the export
// policy fact in force, both swapped in whole, and the topology epoch.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/atomic_shared_ptr.h"
#include "subnet/authority.h"
#include "subnet/provisioning.h"

namespace orv::org {

inline constexpr uint8_t kExportServable = 0x4;

struct SubnetExportState {
  subnet::Key32 authority{};
  uint32_t topology_epoch = 0;
  uint64_t resolution = 0;       // the binding resolution the state was built from
  uint64_t expires_at_secs = 0;  // the state is unusable from this second on
  std::vector<std::pair<uint32_t, uint8_t>> entries;  // export id and flags, sorted by id
};

struct SubnetExportPolicyState {
  subnet::Key32 authority{};
  uint32_t topology_epoch = 0;
  std::vector<uint32_t> ids;  // sorted
};

// The binding a service was registered with.
struct SubnetExportBinding {
  subnet::Key32 authority{};
  uint32_t export_id = 0;
  uint32_t topology_epoch = 0;
};

struct SubnetExports {
  AtomicSharedPtr<const SubnetExportState> state;
  AtomicSharedPtr<const SubnetExportPolicyState> policy;
  std::atomic<uint32_t> topology_epoch{0};
  // The binding's current resolution in the node's subnet control state.
  std::function<uint64_t(const SubnetExportBinding&)> resolve;
};

struct ExportCheck {
  std::shared_ptr<const SubnetExportState> state;
  SubnetExportBinding binding;
  uint32_t topology_epoch = 0;
};

// Both present; authorities agree; the node's epoch equals the binding's,
// the state's and the policy's; the binding still resolves as the state
// recorded; the state is not expired; the export id is in the policy and in
// the state with the servable flag.
std::optional<ExportCheck> check_exported_service(const SubnetExports& exports, const SubnetExportBinding& binding,
                                                  uint64_t now_ns);
// Whether a check made earlier still holds: the same state, epoch and
// resolution.
bool export_still_current(const SubnetExports& exports, const ExportCheck& earlier);

// What a node's subnet provisioning makes of its exports. The gateway
// credentials are the export state: each context's packed path is an
// export id, its rights the flags (the servable right is the value 4), and
// the record of the authority they were verified against its resolution.
// The protected boundaries are the export policy: the paths that may be
// exported at all.
std::shared_ptr<const SubnetExportState> export_state_of(const subnet::GatewayCredentialState& credentials,
                                                         uint64_t resolution);
std::shared_ptr<const SubnetExportPolicyState> export_policy_of(const subnet::BoundaryInventory& boundaries);
// A fingerprint of one authority record (its id, roots and grant lifetime):
// another record under the same id resolves differently. Never 0, which
// stands for no record at all.
uint64_t authority_resolution(const subnet::SubnetAuthority& authority);

}  // namespace orv::org
