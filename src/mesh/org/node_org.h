// Org authority and subnets on one node: the installed owner state with its
// slots and generations, org admission of the node's protected services,
// the org routing of an installed authority, and the node's subnet side
// (admission over its sessions, control facts, boundaries, gateway
// credentials).
//
// Holdings. The tables are in OrgNodeState (org_node_state.h); beside them
// the authority install record: the install lock, the authority generation,
// the org sensing family and grant index that rising floors move, and the
// floor watcher of the installed store. The background task that
// runs org routing is the node's, kept with its other tasks under its
// lifecycle lock.
//
// Locks. The install lock (one authority install or emission switch at a
// time) is taken before the node's lifecycle lock, which an install takes
// to attach org routing. subnet_control_mu_ (one control fact, boundary
// declaration or credential install at a time) is taken alone; the relay's
// gateway configuration is rebuilt under it. Slots, boundaries and gateway
// credentials are swapped whole and read without a lock.
//
// Thread safety. Every method may be called from any thread, on a node
// that is running or not; the receive-path branch runs on the receive
// thread and suspends nowhere. No lock is held across a suspension.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/async_cancel.h"
#include "common/error.h"
#include "mesh/org/org_node_state.h"
#include "org/org_adoption_error.h"
#include "wire/shared_bytes.h"

namespace orv::org {
struct OrgGateNode;  // org admission of served services: org/org_gate.h
}  // namespace orv::org

namespace orv::sensing {
struct OrgSensingFamily;  // sensing/org_sensing.h
struct OrgAdmissions;     // sensing/org_authority.h
}  // namespace orv::sensing

namespace orv::mesh {

class MeshNode;
class OrgRoutingHost;   // org routing: mesh/org/org_routing_host.h
class OrgScopedBranch;  // org-scoped announcements: mesh/org/org_scoped_branch.h

class NodeOrg {
 public:
  // Nothing of the node is used here: it is still being built.
  explicit NodeOrg(MeshNode& node) : node_(node) {}
  NodeOrg(const NodeOrg&) = delete;
  NodeOrg& operator=(const NodeOrg&) = delete;

  // ---- org authority ----
  const SubnetExportMap& exports() const { return *state_.exports_; }
  // What admission of a subnet-exported service checks: the export state of
  // the installed gateway credentials, the export policy of the declared
  // boundaries, the node's topology epoch and its authority records. Kept in
  // step with declare_boundaries and install_gateway_credentials.
  std::shared_ptr<const org::SubnetExports> subnet_export_state() const { return state_.subnet_exports_; }
  bool has_owner_state() const { return state_.org_slots_.owner_state.load() != nullptr; }
  // The org routing of the installed authority (grant audiences, org routes), if any.
  std::shared_ptr<OrgRoutingHost> org_routing() const;
  // The node's org-audience expiry loop: it serves the registry of the org
  // routing, from the moment an authority brings one, until shutdown.
  static asio::awaitable<void> audience_expiry_loop(std::weak_ptr<MeshNode> node);
  bool owner_cert_emission() const { return state_.org_slots_.emit_owner_cert.load(); }
  const org::OrgAuthoritySlots& org_slots() const { return state_.org_slots_; }
  org::OrgAuthoritySlots& org_slots() { return state_.org_slots_; }
  // What org admission of this node's protected services reads: the
  // installed authority, the call registry, the penalty buckets, the replay
  // guard and the node's sessions as admission binds them. The pieces keep
  // the node alive while a gate holds them.
  std::shared_ptr<org::OrgGateNode> org_gate_node();
  // Installs an adopted owner state as the node's org authority while the
  // node runs, one install at a time: the install's checks (membership at
  // the wall clock, one owner org, the sensing root, floors never lowered),
  // the slot swap with the authority generation moved, and, the first time
  // the node gets an authority, its org routing attached (and run once the
  // node has started). Installing the very state again changes nothing.
  // Refusals leave the node as it was.
  Result<void, org::OrgAdoptionError> install_org_authority(std::shared_ptr<const org::OrgOwnerState> owner_state);
  // Switches owner-certificate emission on for the installed authority, as
  // construction does with emit_owner_cert: the node's announcements carry
  // its owner certificate and org-scoped records from the next one on, and
  // the emission generation moves once. Without an installed authority it is
  // refused; switching it on again changes nothing.
  Result<void, org::OrgAdoptionError> enable_owner_cert_emission();
  // The node's org sensing family (its verified memberships) and its grant
  // index with the watch of its capability generation: the installed
  // store's floor watcher keeps both in step with rising floors.
  const std::shared_ptr<sensing::OrgSensingFamily>& org_sensing_family() const;
  const std::shared_ptr<sensing::OrgAdmissions>& org_admissions() const;
  // Authority installs so far; held at its top once it gets there.
  uint64_t authority_generation() const;
  uint64_t owner_cert_generation() const { return state_.emission_generation_.load(); }

  // ---- subnets ----
  // Sends one admission request to `gateway` and waits for its answer.
  asio::awaitable<Result<subnet::AdmissionFrame, std::string>> subnet_admission_request(uint64_t gateway,
                                                                                       subnet::AdmissionFrame request);
  subnet::SubnetAdmission& subnet_admission() { return state_.admission_; }
  const subnet::SubnetAdmission& subnet_admission() const { return state_.admission_; }
  uint32_t topology_epoch() const { return state_.topology_epoch_.load(std::memory_order_acquire); }
  Result<void, subnet::SubnetError> declare_boundaries(subnet::BoundaryInventory inventory);
  Result<subnet::FactOutcome, subnet::SubnetError> apply_control_fact(std::span<const uint8_t> fact);
  Result<void, subnet::SubnetError> install_gateway_credentials(std::span<const std::vector<uint8_t>> sets);
  std::shared_ptr<const subnet::BoundaryInventory> boundaries() const { return state_.boundaries_.load(); }
  std::shared_ptr<const subnet::GatewayCredentialState> gateway_credentials() const { return state_.gateway_.load(); }
  const subnet::SubnetFloorState& subnet_floors() const { return *state_.floors_; }
  // The subnet authority records the node was configured with, fixed for
  // its life.
  const std::vector<subnet::SubnetAuthority>& subnet_authorities() const { return *state_.authorities_; }

  // ---- receive path (admission.cpp) ----
  // Admission frames from a peer: answers reach this node's own requests,
  // requests are served by one task each under the serving permits.
  void on_admission_events(uint64_t peer_node_id, const std::vector<wire::SharedBytes>& events);

 private:
  // Construction (MeshNode::create) fills the tables and installs the
  // configured authority before the node runs.
  friend class MeshNode;

  // Rebuilds the gateway configuration from the installed gateway
  // credentials and boundaries (subnet_control_mu_ held).
  void refresh_subnet_gateway();
  // Checks `sets` as the node's own gateway credentials now; when they pass,
  // installs them with the export state made of them (none for no sets).
  // subnet_control_mu_ held.
  Result<void, subnet::SubnetError> check_and_store_gateway_sets(std::vector<std::vector<uint8_t>> sets);
  // The installed 0x0C04 branch, if there is one.
  std::shared_ptr<OrgScopedBranch> scoped_branch() const;
  // node_authority.cpp: gives the branch a routing host and the node's
  // announcements their org-scoped companions.
  void attach_org_routing(OrgScopedBranch& branch);
  // Watches the store of the authority construction installed: a raised
  // floor takes the members below it out of what the node has indexed.
  void watch_installed_floors();
  struct AuthorityInstall;
  static std::shared_ptr<AuthorityInstall> make_authority_install();

  MeshNode& node_;
  OrgNodeState state_;
  // Cancelled once org routing is attached: the expiry loop waits for it.
  std::shared_ptr<CancellationSource> routing_attached_ = std::make_shared<CancellationSource>();
  // Declared after the tables: the floor watcher it holds goes first.
  std::shared_ptr<AuthorityInstall> authority_install_ = make_authority_install();
};

}  // namespace orv::mesh
