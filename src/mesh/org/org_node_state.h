// Org authority and subnets on the node: the installed owner state and its
// slots, the admission replay guard and rate limiter, the subnet exports,
// authorities and floors, the control facts (applied one at a time under
// subnet_control_mu_), subnet admission with its waiters and serving
// permits, and the declared boundaries and gateway credentials (swapped
// whole, read without a lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/async_oneshot.h"
#include "common/async_semaphore.h"
#include "common/atomic_shared_ptr.h"
#include "mesh/org/subnet_config.h"
#include "org/installed_state.h"
#include "org/rate_limiter.h"
#include "org/replay_guard.h"
#include "org/subnet_exports.h"
#include "subnet/admission_frames.h"
#include "subnet/floor_state.h"
#include "subnet/floor_store.h"
#include "subnet/provisioning.h"
#include "subnet/subnet_admission.h"
#include "subnet/subnet_control.h"
#include "wire/sharded_map.h"

namespace orv::mesh {

struct AdmissionWaiter {
  uint64_t gateway = 0;
  uint64_t serial = 0;
  OneShot<subnet::AdmissionFrame> reply;
};

struct OrgNodeState {
  std::shared_ptr<const org::OrgOwnerState> owner_state_;
  org::OrgAuthoritySlots org_slots_;
  std::atomic<uint64_t> emission_generation_{0};
  std::unique_ptr<org::AdmissionReplayGuard> replay_guard_;
  std::unique_ptr<org::AdmissionRateLimiter> rate_limiter_;
  std::shared_ptr<const SubnetExportMap> exports_;
  std::shared_ptr<org::SubnetExports> subnet_exports_;
  std::shared_ptr<const std::vector<subnet::SubnetAuthority>> authorities_;
  std::shared_ptr<subnet::SubnetFloorState> floors_;
  std::shared_ptr<subnet::SubnetFloorStore> floor_store_;
  subnet::FactTables facts_;
  std::mutex subnet_control_mu_;  // one control fact applied at a time
  subnet::SubnetAdmission admission_;
  AtomicSharedPtr<const subnet::BoundaryInventory> boundaries_;
  AtomicSharedPtr<const subnet::GatewayCredentialState> gateway_;
  // The sets the gateway credentials were made of (under subnet_control_mu_).
  std::vector<std::vector<uint8_t>> gateway_sets_;
  std::atomic<uint32_t> topology_epoch_{0};
  wire::ShardedMap<uint64_t, AdmissionWaiter> admission_waiters_;
  std::unique_ptr<Semaphore> admission_permits_;
};

}  // namespace orv::mesh
