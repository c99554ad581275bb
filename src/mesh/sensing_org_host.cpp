#include "mesh/sensing_org_host.h"

#include <algorithm>

#include "mesh/mesh_node.h"
#include "mesh/org_routing_host.h"
#include "mesh/peer_send.h"
#include "org/audience_registry.h"
#include "sensing/control_message.h"
#include "sensing/host.h"

namespace orv::mesh {

using SDuration = sensing::Duration;
using sensing::Instant;
using sensing::SensingControlMessage;

NodeOrgSensing::NodeOrgSensing(std::weak_ptr<MeshNode> node, std::shared_ptr<const Clock> clock, uint64_t own_node_id)
    : node_(std::move(node)), clock_(std::move(clock)), self_(own_node_id) {
  auto link = std::make_shared<sensing::OrgSensingNodeLink>();
  link->table = &table_;
  link->withdrawals = &withdrawals_;
  link->hooks = this;
  link->host = this;
  link->counters = &counters_;
  link->sensing_lease = kSensingLease;
  link_ = std::move(link);
}

Instant NodeOrgSensing::now() const { return SDuration::from_nanos(clock_->monotonic_ns()); }

std::expected<std::shared_ptr<sensing::OrgSensing>, sensing::OrgSensingError> NodeOrgSensing::open() {
  return sensing::OrgSensing::open(family_, link_);
}

size_t NodeOrgSensing::refreshing() const {
  std::lock_guard lock(mu_);
  return refreshes_.size();
}

// ---------------------------------------------------------------- host

sensing::DeliveryVerdict NodeOrgSensing::verify_delivery(const sensing::Digest32& owner_root,
                                                         const sensing::SensingInterest& interest, uint64_t target) {
  auto node = node_.lock();
  if (!node) return {};
  sensing::OrgSensingNode view{true, &node->org_slots_, node->identity().entity_id()};
  return sensing::verify_delivery(view, owner_root, interest, target, sensing::wall_clock_secs());
}

std::expected<sensing::AuthorityView, sensing::ViewUnavailable> NodeOrgSensing::load_authority_view() {
  auto node = node_.lock();
  if (!node) return std::unexpected(sensing::ViewUnavailable::kNoMembership);
  return sensing::load_authority_view(node->org_slots_);
}

std::optional<org::AuthorityFingerprint> NodeOrgSensing::current_fingerprint() {
  auto node = node_.lock();
  if (!node || !node->org_slots_.owner_state.load() || !node->org_slots_.revocation_view.load()) return std::nullopt;
  return org::AuthorityFingerprint::capture(node->org_slots_);
}

void NodeOrgSensing::sync_grants(MeshNode& node, const sensing::Digest32& capability_id) {
  auto routing = node.org_routing_host();
  std::vector<std::pair<sensing::GrantKey, sensing::IndexedGrant>> admitted;
  if (routing) {
    // A read of the admissions; nothing here moves the registry.
    routing->change([&](org::OrgAudienceRegistry& registry) {
      for (const auto& key : registry.keys_with_capability(capability_id)) {
        auto entry = registry.entry(key);
        if (!entry || !entry->body || !entry->capabilities) continue;
        std::array<uint8_t, 64> scope{};
        std::copy(key.begin() + 1, key.begin() + 65, scope.begin());
        std::array<uint8_t, 32> holder{};
        std::copy(key.begin() + 65, key.end(), holder.begin());
        sensing::IndexedGrant grant{entry->owner_org, entry->cert_generation, entry->expires_at,
                                    std::vector<sensing::Digest32>(entry->capabilities->begin(),
                                                                   entry->capabilities->end())};
        admitted.emplace_back(sensing::GrantKey::of(key[0], scope, identity::EntityId(holder)), std::move(grant));
      }
    });
  }
  std::lock_guard lock(grants_mu_);
  for (const auto& key : grants_.keys_covering(capability_id)) {
    const bool still = std::any_of(admitted.begin(), admitted.end(), [&](const auto& a) { return a.first == key; });
    if (!still) grants_.erase(key);
  }
  for (auto& [key, grant] : admitted) grants_.insert(key, std::move(grant));
}

std::vector<identity::EntityId> NodeOrgSensing::grant_holders(const sensing::Digest32& capability_id,
                                                              uint64_t now_secs) {
  auto node = node_.lock();
  if (!node) return {};
  sync_grants(*node, capability_id);
  auto view = sensing::load_authority_view(node->org_slots_);
  std::lock_guard lock(grants_mu_);
  return grants_.holders(capability_id, now_secs, view ? view->floors.get() : nullptr);
}

std::vector<std::pair<uint64_t, identity::EntityId>> NodeOrgSensing::peer_identities() {
  std::vector<std::pair<uint64_t, identity::EntityId>> out;
  auto node = node_.lock();
  if (!node) return out;
  node->peer_entities_.for_each(
      [&](const uint64_t& peer, const auto& key) { out.emplace_back(peer, identity::EntityId(key)); });
  return out;
}

identity::EntityId NodeOrgSensing::own_entity_id() {
  auto node = node_.lock();
  return node ? node->identity().entity_id() : identity::EntityId{};
}

uint64_t NodeOrgSensing::wall_clock_secs() { return sensing::wall_clock_secs(); }

bool NodeOrgSensing::install_sensing_interest(const sensing::AudienceLease& lease, uint64_t creator,
                                              SDuration refresh_period, bool) {
  std::lock_guard lock(mu_);
  const auto id = std::make_pair(lease.registration.registrant, creator);
  refreshes_[id] = Refresh{lease, refresh_period, sensing::saturating_add(now(), refresh_period)};
  return true;
}

void NodeOrgSensing::release_interest_refresh(const sensing::SensingRouteKey& key, uint64_t creator) {
  std::lock_guard lock(mu_);
  std::erase_if(refreshes_, [&](const auto& kv) {
    return kv.second.lease.route_key == key && kv.first.second == creator;
  });
}

uint8_t NodeOrgSensing::requeue_withdrawal(const sensing::RouteRegistration& registration, uint64_t creator,
                                           uint64_t target, bool) {
  std::lock_guard lock(mu_);
  if (deferred_.size() >= kMaxDeferred) return 2;
  deferred_.push_back({registration, creator, target});
  return 0;
}

// ---------------------------------------------------------------- hooks

std::optional<std::vector<uint8_t>> NodeOrgSensing::registration_for(uint64_t target,
                                                                     const sensing::SensingInterest& interest,
                                                                     SDuration interval) {
  auto node = node_.lock();
  if (!node) return std::nullopt;
  auto owner = node->org_slots_.owner_state.load();
  if (!owner) return std::nullopt;
  const auto cert = owner->owner_cert().encode();
  sensing::OwnerCertBytes bytes{};
  std::copy(cert.begin(), cert.end(), bytes.begin());
  return sensing::new_org_registration(target, interest, interval, kSensingLease, bytes).encode();
}

sensing::RouteAnswer NodeOrgSensing::route(bool, uint64_t target, const sensing::RouteRowChange& change,
                                           const sensing::AttestationRef&, bool) {
  using Kind = sensing::RouteRowChange::Kind;
  std::vector<sensing::RouteAnnouncement> out;
  // The node's own sensing needs no message to itself.
  if (change.kind == Kind::kUnchanged || !change.handle || target == self_) return out;
  if (change.kind == Kind::kRemoved) {
    if (auto bytes = SensingControlMessage::withdraw(change.handle->digest(), target).encode())
      out.push_back({target, std::move(*bytes)});
    return out;
  }
  auto bytes = registration_for(target, *change.handle, change.interval);
  if (!bytes) return sensing::RouteDecline{sensing::DeclineReason::kNoOrgAttestation, std::nullopt, false};
  out.push_back({target, std::move(*bytes)});
  return out;
}

std::optional<std::vector<sensing::RouteAnnouncement>> NodeOrgSensing::local_delivery(
    const sensing::SensingRouteKey&, const std::shared_ptr<const sensing::SensingInterest>&, SDuration,
    const sensing::AttestationRef&, bool) {
  return std::nullopt;
}

void NodeOrgSensing::fanout(std::vector<sensing::RouteAnnouncement> announcements, const sensing::AttestationRef&) {
  // Handles are used from any thread; the sends leave from the sensing
  // loop on the node's runtime, in the order they were asked for.
  std::lock_guard lock(mu_);
  for (auto& a : announcements) {
    if (a.payload.empty() || a.peer == self_) continue;
    outbox_.push_back(std::move(a));
  }
}

void NodeOrgSensing::send_outbox() {
  std::vector<sensing::RouteAnnouncement> out;
  {
    std::lock_guard lock(mu_);
    out.swap(outbox_);
  }
  auto node = node_.lock();
  if (!node) return;
  for (auto& a : out) {
    const bool withdrawal = a.payload[0] == static_cast<uint8_t>(SensingControlMessage::Kind::kWithdraw);
    (withdrawal ? withdrawals_sent_ : registrations_sent_).fetch_add(1, std::memory_order_relaxed);
    queue_peer_send(*node, a.peer, sensing::kSensingControlStreamId, sensing::kSensingControlSubprotocol,
                    wire::SharedBytes::copy_of(std::span<const uint8_t>(a.payload)));
  }
}

sensing::AttestationRef NodeOrgSensing::attest(const sensing::Digest32& audience_root) {
  auto node = node_.lock();
  if (!node) return nullptr;
  auto view = sensing::load_authority_view(node->org_slots_);
  if (!view || sensing::org_audience_root(view->org) != audience_root) return nullptr;
  auto proof = sensing::check_membership(node->org_slots_, node->identity().entity_id(), view->org,
                                         sensing::wall_clock_secs());
  if (!proof) return nullptr;
  auto [commitment, cert] = sensing::OrgAudienceAttestation::from_proof(*proof);
  return std::make_shared<const sensing::OrgAudienceAttestation>(
      sensing::OrgAudienceAttestation{commitment, cert, std::move(*view)});
}

// ---------------------------------------------------------------- refresh

Instant NodeOrgSensing::refresh(Instant t) {
  Instant next = sensing::saturating_add(t, SDuration::from_secs(1));
  std::vector<std::pair<uint64_t, std::shared_ptr<const sensing::SensingInterest>>> due;
  std::vector<Deferred> retry;
  {
    std::lock_guard lock(mu_);
    retry.swap(deferred_);
    for (auto& [id, r] : refreshes_) {
      if (t < r.due) {
        next = std::min(next, r.due);
        continue;
      }
      r.due = sensing::saturating_add(t, r.period);
      next = std::min(next, r.due);
      if (auto row = table_.row(r.lease.route_key)) due.emplace_back(r.lease.target, row->handle);
    }
  }
  std::vector<sensing::RouteAnnouncement> out;
  for (const auto& [target, handle] : due) {
    if (!handle || target == self_) continue;
    auto row = table_.row(sensing::SensingRouteKey::org_scoped(target, handle->owner_root, handle->digest()));
    if (!row) continue;
    if (auto bytes = registration_for(target, *handle, row->row_interval)) out.push_back({target, std::move(*bytes)});
  }
  if (!out.empty()) fanout(std::move(out), nullptr);
  for (const auto& d : retry) {
    sensing::AudienceLease lease;
    lease.registration = d.registration;
    lease.route_key = d.registration.key;
    lease.target = d.target;
    lease.creator = d.creator;
    sensing::OrgSensing::withdraw_lease(*link_, lease);
  }
  send_outbox();
  return next;
}

}  // namespace orv::mesh
