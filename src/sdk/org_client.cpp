/*
 * Binds a credential set to one node and keeps the grant audiences it needs installed until the
 * last client using them closes. Binding checks the node's identity and authority first, then
 * pairs secrets with grants, takes a counted use of each paired grant, and last opens sensing and
 * seals the credentials for planning. The counts live in a table shared by the adapters of one
 * node, so clients bound separately still meet in it. An adapter over the mesh node answers both
 * the binding and the planning side, and its discovery and authority answers carry a check that
 * tells whether they still hold.
 */
#include "sdk/org_client.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

#include "common/clock.h"
#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"
#include "mesh/org/org_routing_host.h"
#include "org/installed_state.h"
#include "org/org_audience_provider.h"
#include "sdk/org_sensed_planning.h"
#include "sdk/org_sensing_node.h"

namespace orv::sdk {
namespace {

using CK = OrgCredentialsKind;
using AK = org::OrgAudienceErrorKind;

// Whole seconds, rounded down: 1'999'999'999 ns gives 1.
uint64_t wall_secs() { return unix_now_ns() / 1'000'000'000ULL; }

// A grant and the audience secret that matched it; the secret wipes itself.
struct InstallRecord {
  org::OrgCapabilityGrant grant;
  org::GrantAudienceSecret secret;
};

}  // namespace

// ---- consumer-grant table ----

Result<void, org::OrgAudienceError> ConsumerGrantTable::acquire(OrgBindNode& node,
                                                                 const org::OrgCapabilityGrant& grant,
                                                                 org::GrantAudienceSecret secret) {
  // Held through registration as well, so two bindings of a new grant cannot both install it. The
  // node must not call back into this table from register_grant_audience, because the mutex is not
  // recursive.
  std::lock_guard lock(mu_);
  // A grant already in the table only gains a use: nothing is registered again and the identity
  // counter stays where it is.
  if (auto it = entries_.find(grant.grant_id); it != entries_.end()) {
    ++it->second.uses;
    return {};
  }
  auto authority = node.authority();
  if (!authority) return fail(org::OrgAudienceError(AK::NoNodeAuthority));
  // The commitment checks (structure, window, DISCOVER, binding, secret)
  // against the authority's clock tolerance, on a copy: the registry checks
  // the one it keeps again.
  if (auto ok = org::GrantAudienceSecret::verify(grant, secret, wall_secs(), authority->skew_secs()); !ok) {
    return fail(ok.error());
  }
  // Tested after the commitment checks, so a grant that fails both reports the commitment error.
  if (grant.grantee_org != authority->owner_org()) return fail(org::OrgAudienceError(AK::ForeignGrantee));
  // The highest identity handed out is kIdentityLimit - 1, that is 2^64 - 3. Joining an existing
  // install still works once the counter is used up, since that path returned earlier.
  if (next_identity_ >= kIdentityLimit) return fail(org::OrgAudienceError(AK::IdentitySpaceExhausted));
  const uint64_t identity = next_identity_;
  if (auto ok = node.register_grant_audience(grant, std::move(secret), identity); !ok) return fail(ok.error());
  // The counter moves and the entry appears only after the node accepted the audience. With the
  // counter at 2, a refused registration leaves it at 2 and the next install takes 2.
  ++next_identity_;
  entries_.emplace(grant.grant_id, Entry{1, identity});
  return {};
}

// Undoes one successful acquire. With two uses the first release leaves one and keeps the install;
// the second reaches zero, erases the entry and unregisters the audience. An id that is not in the
// table is ignored. The lock covers the unregistering too, so a new acquire of the same grant
// cannot register in between and then lose its audience.
void ConsumerGrantTable::release(OrgBindNode& node, const org::Digest32& grant_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(grant_id);
  if (it == entries_.end()) return;
  if (--it->second.uses > 0) return;
  entries_.erase(it);
  node.unregister_grant_audience(grant_id);
}

uint64_t ConsumerGrantTable::use_count(const org::Digest32& grant_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(grant_id);
  return it == entries_.end() ? 0 : it->second.uses;
}

std::optional<uint64_t> ConsumerGrantTable::identity_of(const org::Digest32& grant_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(grant_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.identity;
}

void ConsumerGrantTable::set_next_identity_for_testing(uint64_t next) {
  std::lock_guard lock(mu_);
  next_identity_ = next;
}

// ---- binding ----

OrgClient::~OrgClient() { close(); }

// Runs at most once in effect, and also from the destructor, which is how a failed bind gives back
// what it acquired. A second caller waits on close_mu_ until the first has released the grants,
// then returns. closed() can already be true while those releases are still running.
void OrgClient::close() {
  std::shared_ptr<OrgPlanningSensing> sensing;
  {
    std::lock_guard lock(close_mu_);
    if (closed_.exchange(true)) return;
    for (const auto& id : leased_) table_->release(*node_, id);
    // Lock order is close_mu_ before sensing_mu_; the planning calls take only sensing_mu_, so
    // they do not wait for the releases.
    std::lock_guard s(sensing_mu_);
    sensing = std::move(sensing_);
  }
  // Its leases are given back as the handle goes, with no lock of ours held.
  sensing.reset();
}

bool OrgClient::sensed() const {
  std::lock_guard lock(sensing_mu_);
  return sensing_ != nullptr;
}

// Copies the sensing handle under the lock and plans without it, so a slow plan does not block
// close(). The local copy must outlive the planning call, which receives only raw pointers. With
// no handle the sensing pointer is null.
Result<OrgProofIntent, OrgError> OrgClient::prepare_call(std::string_view service, uint64_t deadline_ms) const {
  std::shared_ptr<OrgPlanningSensing> sensing;
  {
    std::lock_guard lock(sensing_mu_);
    sensing = sensing_;
  }
  return sdk::prepare_call(creds_, *planning_, service, deadline_ms, SensedPlanning{sensing.get(), cache_.get()});
}

// Takes the handle the same way as prepare_call.
Result<OpenedOrgCall, OrgError> OrgClient::open_call(std::string_view service, uint64_t deadline_ms,
                                                     uint64_t cancel_token) const {
  std::shared_ptr<OrgPlanningSensing> sensing;
  {
    std::lock_guard lock(sensing_mu_);
    sensing = sensing_;
  }
  return sdk::open_call(creds_, *planning_, service, deadline_ms, cancel_token,
                        SensedPlanning{sensing.get(), cache_.get()});
}

// The line break is part of the text, so the caller writes it with fputs and adds none. The reason
// FamilyAtCapacity appears in the parentheses as it stands.
std::string sensing_unavailable_warning(std::string_view reason) {
  return "WARN: org sensing family unavailable (" + std::string(reason) + "); this binding plans unsensed\n";
}

// The checks run from the node outward: durable identity, installed authority, matching org,
// matching member. The first failure decides the error kind, and nothing has been installed by
// then.
Result<std::shared_ptr<OrgClient>, OrgError> OrgClient::bind(std::shared_ptr<OrgBindNode> node,
                                                             std::shared_ptr<OrgPlanningNode> planning,
                                                             OrgCredentials credentials) {
  // Whatever happens below, the secrets go with this frame (or move into
  // install records that do).
  OrgCredentials creds = std::move(credentials);
  if (!node->has_durable_identity()) {
    return fail(OrgError::credentials_error(CK::PersistentIdentityRequired,
                                            "the mesh has no configured durable identity \u2014 build it with "
                                            "MeshBuilder::identity(..) before binding org credentials"));
  }
  auto authority = node->authority();
  if (!authority) {
    return fail(OrgError::credentials_error(
        CK::NodeAuthorityRequired, "no node authority is installed \u2014 adopt this node before binding org credentials"));
  }
  if (authority->owner_org() != creds.membership.org) {
    return fail(OrgError::credentials_error(CK::NodeAuthorityOrgMismatch,
                                            "node authority owner org " + short_id(authority->owner_org().span()) +
                                                " does not match the membership org " +
                                                short_id(creds.membership.org.span())));
  }
  auto keypair = node->keypair();
  const org::EntityId self = keypair->entity_id();
  if (creds.membership.member != self) {
    return fail(OrgError::credentials_error(CK::MemberBindingMismatch,
                                            "membership names " + entity_form(creds.membership.member.span()) +
                                                " but this mesh's identity is " + entity_form(self.span())));
  }

  // One record for each secret that has a matching grant. Grants without a secret stay in the set
  // for planning but are not installed, and a secret that matches no grant yields no record.
  std::vector<InstallRecord> records;
  records.reserve(creds.secrets.size());
  for (auto& secret : creds.secrets) {
    auto g = std::find_if(creds.grants.begin(), creds.grants.end(),
                          [&](const org::OrgCapabilityGrant& grant) { return secret_matches_grant(secret, grant); });
    // The grant is copied because creds.grants is moved into the client further down; the secret
    // is moved, so the record becomes its holder.
    if (g != creds.grants.end()) records.push_back({*g, std::move(secret)});
  }
  zero_credential_slots(creds.secrets);

  // node_ and table_ have to be set before the first acquire: when one fails, the client's
  // destructor runs close(), which uses both.
  auto client = std::shared_ptr<OrgClient>(new OrgClient());
  client->node_ = node;
  client->planning_ = std::move(planning);
  client->table_ = node->consumer_grants();
  for (auto& record : records) {
    auto ok = client->table_->acquire(*node, record.grant, std::move(record.secret));
    if (!ok) {
      // The client is dropped: what it joined or installed so far is released.
      return fail(OrgError::credentials_error(
          CK::AudienceInstallRefused,
          "capability grant " + id_hex(record.grant.grant_id) + " is not installable: " + ok.error().message));
    }
    // Recorded only after acquire succeeded, so close() gives back exactly the uses taken. If the
    // third of three grants is refused, the first two are released.
    client->leased_.push_back(record.grant.grant_id);
  }
  records.clear();

  // A node that runs org sensing plans sensed; when its family cannot be
  // opened the binding says so once and plans unsensed.
  if (auto opened = node->open_sensing()) {
    if (!*opened) {
      const std::string warning = sensing_unavailable_warning(opened->error());
      std::fputs(warning.c_str(), stderr);
    } else {
      // The first star opens the optional, the second the result. The cache is created only
      // together with a handle.
      client->sensing_ = std::move(**opened);
      client->cache_ = std::make_shared<OrgSensingCache>();
    }
  }

  // Last use of creds: membership, dispatcher and grants move out here, after the error texts and
  // the secret matching that read them. The authority's clock tolerance is taken as it stands now.
  client->creds_ = OrgPlanningCredentials{std::move(creds.membership), std::move(creds.dispatcher),
                                          std::move(creds.grants), authority->skew_secs(), std::move(keypair), nullptr};
  // Signatures and keys are checked once; each call checks the clock.
  client->creds_.seal();
  return client;
}

// ---- the mesh node ----

namespace {

// Finds or creates the one table of a node. The map holds weak references, so a table lives only
// as long as an adapter, a client or another holder keeps it.
std::shared_ptr<ConsumerGrantTable> table_of(const mesh::MeshNode* node) {
  static std::mutex mu;
  static std::map<const mesh::MeshNode*, std::weak_ptr<ConsumerGrantTable>> tables;
  std::lock_guard lock(mu);
  // Dropping expired entries first keeps the map from growing with nodes that are gone. erase
  // returns the next position, so the loop header has no step of its own.
  for (auto it = tables.begin(); it != tables.end();) {
    it = it->second.expired() ? tables.erase(it) : std::next(it);
  }
  auto& slot = tables[node];
  auto table = slot.lock();
  if (!table) {
    table = std::make_shared<ConsumerGrantTable>();
    slot = table;
  }
  return table;
}

// Serves both interfaces over one node, which it keeps alive.
class MeshOrgNode final : public OrgBindNode, public OrgPlanningNode {
 public:
  explicit MeshOrgNode(std::shared_ptr<mesh::MeshNode> node) : node_(std::move(node)), table_(table_of(node_.get())) {}

  bool has_durable_identity() const override { return node_->config().identity_seeded; }
  std::shared_ptr<const identity::EntityKeypair> keypair() const override {
    // The node's own keypair, kept alive by the node.
    return std::shared_ptr<const identity::EntityKeypair>(node_, &node_->identity());
  }
  std::shared_ptr<const org::OrgOwnerState> authority() const override { return node_->org().org_slots().owner_state.load(); }
  std::shared_ptr<ConsumerGrantTable> consumer_grants() override { return table_; }
  Result<void, org::OrgAudienceError> register_grant_audience(const org::OrgCapabilityGrant& grant,
                                                              org::GrantAudienceSecret secret,
                                                              uint64_t consumer_identity) override {
    auto host = node_->org().org_routing();
    if (!host) return fail(org::OrgAudienceError(AK::NoNodeAuthority));
    return host->install_grant_audience(grant, std::move(secret), consumer_identity);
  }
  void unregister_grant_audience(const org::Digest32& grant_id) override {
    if (auto host = node_->org().org_routing()) host->remove_grant_audience(grant_id);
  }

  // Sorts the routes for one capability into the node's own org and the requested grants. Without
  // an authority or a routing host it fails rather than returning an empty view.
  Result<OrgDiscoveryView, DiscoveryFailure> discover(const org::Digest32& capability,
                                                      const std::vector<org::Digest32>& grant_ids) override {
    auto authority = node_->org().org_slots().owner_state.load();
    auto host = node_->org().org_routing();
    if (!authority || !host) return fail(DiscoveryFailure::Other);
    OrgDiscoveryView view;
    view.authority_owner_org = authority->owner_org();
    view.now_secs = wall_secs();
    // One listing per requested id, in request order, even if no route is found. All are added
    // before the loop below takes pointers into this vector, which growth would invalidate.
    for (const auto& id : grant_ids) view.by_grant.emplace_back(id, std::vector<ListedProvider>{});
    struct Seen {
      org::OrgAudienceRow key;
      std::shared_ptr<const mesh::OrgRoute> route;
    };
    auto seen = std::make_shared<std::vector<Seen>>();
    for (const auto& key : host->table().keys_with_capability(capability)) {
      auto route = host->table().route(key);
      // Every row is remembered, including those without a route or listed nowhere, because the
      // check below compares the full set of rows.
      seen->push_back({key, route});
      if (!route) continue;
      // Byte 0 of a row key tells its kind and the next 32 hold the audience: the owner org for
      // kind 1, a grant id for kind 2.
      const std::span<const uint8_t, 32> audience(key.data() + 1, 32);
      std::vector<ListedProvider>* listing = nullptr;
      if (key[0] == 1 && std::equal(audience.begin(), audience.end(), view.authority_owner_org.bytes.begin())) {
        listing = &view.same_org;
      } else if (key[0] == 2) {
        for (auto& [id, providers] : view.by_grant) {
          if (std::equal(audience.begin(), audience.end(), id.begin())) listing = &providers;
        }
      }
      if (!listing) continue;
      for (const auto& m : route->members) listing->push_back({m.member, m.org});
    }
    // Still current while the same routes are published for the same keys
    // and the same authority is installed.
    std::weak_ptr<mesh::OrgRoutingHost> weak_host = host;
    auto node = node_;
    // Keeping the old authority and routes alive means a replacement cannot reuse their address
    // and pass the pointer comparison.
    auto owner = authority;
    view.still_current = [weak_host, node, owner, seen, capability] {
      auto h = weak_host.lock();
      if (!h || node->org().org_slots().owner_state.load() != owner) return false;
      auto keys = h->table().keys_with_capability(capability);
      if (keys.size() != seen->size()) return false;
      // Compared position by position, so a changed order counts as a change too.
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != (*seen)[i].key || h->table().route(keys[i]) != (*seen)[i].route) return false;
      }
      return true;
    };
    return view;
  }

  bool has_direct_session(const org::EntityId& entity) override {
    // The node id is derived from the entity and finds the session; the peer's full entity is then
    // compared, so an equal id alone is not enough.
    const uint64_t id = identity::derive_node_id(entity);
    if (id == node_->node_id() || !node_->sessions().session_of(id)) return false;
    auto peer = node_->sessions().peer_entity(id);
    return peer && *peer == entity.bytes;
  }

  Result<OrgAuthoritySnapshot, DiscoveryFailure> authority_snapshot() override {
    // The authority, its revocation store and the floors in it, and the
    // org change counter: any move of one is a new state.
    auto state = [node = node_] {
      const auto& slots = node->org().org_slots();
      auto view = slots.revocation_view.load();
      // The floors version counts as 0 while there is no revocation view or it has no core.
      return std::make_tuple(slots.owner_state.load(), view, view && view->core ? view->core->read().floors_version : 0,
                             slots.change_counter.load(std::memory_order_acquire));
    };
    auto seen = state();
    const auto& authority = std::get<0>(seen);
    if (!authority) return fail(DiscoveryFailure::Other);
    OrgAuthoritySnapshot snapshot;
    snapshot.authority_owner_org = authority->owner_org();
    snapshot.now_secs = wall_secs();
    // Reads the four values again and compares them with the first reading, which the closure
    // holds by value.
    snapshot.still_current = [state, seen] { return state() == seen; };
    return snapshot;
  }

  std::vector<uint64_t> nodes_with_tag(const std::string& tag) override {
    behavior::CapabilityFilter filter;
    filter.require_tags.push_back(tag);
    return node_->discovery().announcements().find_nodes(filter);
  }

  std::vector<AnnouncedOwnership> ownership_of(uint64_t node_id) override {
    std::vector<AnnouncedOwnership> out;
    // Unverified claims are passed on with their flag, not filtered out here.
    for (const auto& r : node_->discovery().announcements().ownership_of(node_id)) out.push_back({r.entity, r.owner_org, r.verified});
    return out;
  }

  // Empty for this node's own id, for a node without a session and for a session whose peer entity
  // is not known.
  std::optional<org::EntityId> pinned_entity(uint64_t node_id) override {
    if (node_id == node_->node_id() || !node_->sessions().session_of(node_id)) return std::nullopt;
    auto peer = node_->sessions().peer_entity(node_id);
    if (!peer) return std::nullopt;
    return org::EntityId(*peer);
  }

  std::optional<Result<std::shared_ptr<OrgPlanningSensing>, std::string>> open_sensing() override {
    return open_org_sensing(node_);
  }

 private:
  std::shared_ptr<mesh::MeshNode> node_;
  std::shared_ptr<ConsumerGrantTable> table_;
};

}  // namespace

std::shared_ptr<OrgBindNode> org_bind_node(const std::shared_ptr<mesh::MeshNode>& node) {
  return std::make_shared<MeshOrgNode>(node);
}

std::shared_ptr<OrgPlanningNode> org_planning_node(const std::shared_ptr<mesh::MeshNode>& node) {
  return std::make_shared<MeshOrgNode>(node);
}

Result<std::shared_ptr<OrgClient>, OrgError> OrgClient::bind(const std::shared_ptr<mesh::MeshNode>& node,
                                                             OrgCredentials credentials) {
  // One adapter fills both roles, so binding and planning act on the same node.
  auto adapter = std::make_shared<MeshOrgNode>(node);
  return bind(adapter, adapter, std::move(credentials));
}

}  // namespace orv::sdk
