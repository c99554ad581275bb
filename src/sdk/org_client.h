// An org client: a validated credential set bound to one mesh node. Binding
// checks the identity relation (a durable node identity, an installed node
// authority of the membership's org, a membership naming this node's
// entity), installs the consumer side of every grant the set holds an
// audience secret for (shared, counted, per node), and keeps what call
// planning needs. Closing releases the installs this client holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "org/grant_audience_secret.h"
#include "org/owner_state.h"
#include "sdk/org_credentials.h"
#include "sdk/org_planning.h"

namespace orv::mesh {
class MeshNode;
}  // namespace orv::mesh

namespace orv::sdk {

class ConsumerGrantTable;

// What binding reads and changes on its node.
class OrgBindNode {
 public:
  virtual ~OrgBindNode() = default;
  // The node was built with an explicit identity, not a generated one.
  virtual bool has_durable_identity() const = 0;
  virtual std::shared_ptr<const identity::EntityKeypair> keypair() const = 0;
  // The installed node authority, or null.
  virtual std::shared_ptr<const org::OrgOwnerState> authority() const = 0;
  // The node's one consumer-grant table.
  virtual std::shared_ptr<ConsumerGrantTable> consumer_grants() = 0;
  // Enters an accepted grant audience into the authority's registry (the
  // secret is checked against the grant there), or removes one.
  virtual Result<void, org::OrgAudienceError> register_grant_audience(const org::OrgCapabilityGrant& grant,
                                                                      org::GrantAudienceSecret secret,
                                                                      uint64_t consumer_identity) = 0;
  virtual void unregister_grant_audience(const org::Digest32& grant_id) = 0;
  // The binding's org sensing handle when the node runs org sensing: none
  // when it does not, the refusal's name ("NoAuthority", "FamilyAtCapacity",
  // "FamilyUnavailable") when the family cannot be opened.
  virtual std::optional<Result<std::shared_ptr<OrgPlanningSensing>, std::string>> open_sensing() {
    return std::nullopt;
  }
};

// The grant audiences a node consumes, each with the number of bindings
// using it. Two bindings of one grant share one install.
class ConsumerGrantTable {
 public:
  // Installs refuse once the counter reaches this value.
  static constexpr uint64_t kIdentityLimit = UINT64_MAX - 1;  // 2^64 - 2: no install takes it

  // Joins the grant's install (raising its count) or installs it with the
  // next consumer identity. The secret is wiped whatever happens.
  Result<void, org::OrgAudienceError> acquire(OrgBindNode& node, const org::OrgCapabilityGrant& grant,
                                              org::GrantAudienceSecret secret);
  // Drops one use; the last use removes the install from the node.
  void release(OrgBindNode& node, const org::Digest32& grant_id);

  // Uses of a grant's install (0 when not installed).
  uint64_t use_count(const org::Digest32& grant_id) const;
  std::optional<uint64_t> identity_of(const org::Digest32& grant_id) const;

  // Tests only: where the identity counter stands.
  void set_next_identity_for_testing(uint64_t next);

 private:
  struct Entry {
    uint64_t uses = 0;
    uint64_t identity = 0;
  };
  mutable std::mutex mu_;
  std::map<org::Digest32, Entry> entries_;
  uint64_t next_identity_ = 1;
};

class OrgClient {
 public:
  ~OrgClient();
  OrgClient(const OrgClient&) = delete;
  OrgClient& operator=(const OrgClient&) = delete;

  // Consumes `credentials` whatever the outcome; the secrets are wiped.
  static Result<std::shared_ptr<OrgClient>, OrgError> bind(std::shared_ptr<OrgBindNode> node,
                                                           std::shared_ptr<OrgPlanningNode> planning,
                                                           OrgCredentials credentials);
  // The same on a mesh node.
  static Result<std::shared_ptr<OrgClient>, OrgError> bind(const std::shared_ptr<mesh::MeshNode>& node,
                                                           OrgCredentials credentials);

  const OrgPlanningCredentials& credentials() const { return creds_; }
  OrgPlanningNode& planning() const { return *planning_; }
  const org::OrgId& acting_org() const { return creds_.acting_org(); }
  // Grant ids whose consumer audiences this client installed or joined.
  const std::vector<org::Digest32>& leased_grants() const { return leased_; }
  // The binding plans with the sensing layer (it holds a sensing handle).
  bool sensed() const;
  // The binding's adoption cache; null when unsensed.
  const std::shared_ptr<OrgSensingCache>& sensing_cache() const { return cache_; }

  // Releases the installs and the sensing handle this client holds; later
  // calls do nothing.
  void close();
  bool closed() const { return closed_.load(); }

  Result<OrgProofIntent, OrgError> prepare_call(std::string_view service, uint64_t deadline_ms) const;
  Result<OpenedOrgCall, OrgError> open_call(std::string_view service, uint64_t deadline_ms,
                                            uint64_t cancel_token) const;
  // A subnet-exported service, found on the public plane; never sensed.
  Result<OrgProofIntent, OrgError> prepare_exported_call(std::string_view service) const {
    return sdk::prepare_exported_call(creds_, *planning_, service);
  }
  Result<OpenedOrgCall, OrgError> open_exported_call(std::string_view service) const {
    return sdk::open_exported_call(creds_, *planning_, service);
  }

 private:
  OrgClient() = default;

  std::shared_ptr<OrgBindNode> node_;
  std::shared_ptr<OrgPlanningNode> planning_;
  std::shared_ptr<ConsumerGrantTable> table_;
  OrgPlanningCredentials creds_;
  std::vector<org::Digest32> leased_;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
  // The sensing handle goes at close; a call planning meanwhile keeps its
  // own reference.
  mutable std::mutex sensing_mu_;
  std::shared_ptr<OrgPlanningSensing> sensing_;
  std::shared_ptr<OrgSensingCache> cache_;
};

// The warning a binding writes when the node runs org sensing but its
// family cannot be opened: "WARN: org sensing family unavailable ({});
// this binding plans unsensed\n".
std::string sensing_unavailable_warning(std::string_view reason);

// A mesh node as the org client sees it: its identity and authority, its
// org route table as private discovery, its sessions, and its grant
// audiences. Every adapter of one node shares the node's consumer-grant
// table.
std::shared_ptr<OrgBindNode> org_bind_node(const std::shared_ptr<mesh::MeshNode>& node);
std::shared_ptr<OrgPlanningNode> org_planning_node(const std::shared_ptr<mesh::MeshNode>& node);

}  // namespace orv::sdk
