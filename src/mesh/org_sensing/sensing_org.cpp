/*
 * Admits registrations that a fellow member of the installed org sends on behalf of others, and
 * files them under the org's audience. handle_org_routed checks ranges, decodes the interest,
 * loads the authority view and has check_org_certificate judge the sender's certificate; only then
 * does apply_routed go on with the commitment and org that came out verified. apply_org_relay
 * installs the peer's row, then queues a registration towards the producer. Messages to send are
 * appended to the caller's list instead of being sent here. Refusals raise a counter, and those
 * blamed on the peer also go to its throttle record.
 */
#include "mesh/org_sensing/sensing_org.h"

#include "mesh/mesh_node.h"
#include "mesh/sensing/sensing_node.h"
#include "mesh/org_sensing/sensing_org_host.h"
#include "org/org_cert.h"
#include "org/revocation_state_file.h"
#include "sensing/org_audience.h"

namespace orv::mesh {

using sensing::SensingControlMessage;

namespace {
bool is_zero_duration(const sensing::Duration& d) { return d.secs == 0 && d.nanos == 0; }
}  // namespace

// Changes no state and counts nothing: the caller turns the refusal code into a counter. The
// result carries the org and member read from the certificate, so callers need not take them from
// the message.
std::expected<VerifiedOrgCert, OrgCertRefusal> check_org_certificate(const SensingControlMessage& message,
                                                                     uint64_t sender_node,
                                                                     const identity::EntityId& sender_key,
                                                                     const sensing::AuthorityView* view,
                                                                     uint64_t now_unix) {
  auto refuse = [](OrgCertCode code, uint8_t detail = 0) {
    return std::unexpected(OrgCertRefusal{code, detail});
  };
  auto cert = org::OrgCert::decode(message.owner_cert);
  if (!cert) return refuse(OrgCertCode::kInvalid, static_cast<uint8_t>(cert.error().kind));
  if (cert->member != sender_key) return refuse(OrgCertCode::kSubjectMismatch);
  // A routed message may name an origin further back than its sender, so only the other kinds are
  // held to this. The certificate must belong to the immediate sender in both cases.
  if (message.kind != SensingControlMessage::Kind::kOrgRouted && message.origin != sender_node)
    return refuse(OrgCertCode::kOriginNotSender);
  if (!view) return refuse(OrgCertCode::kNoAuthority);
  if (cert->org != view->org) return refuse(OrgCertCode::kOrgMismatch);
  if (view->skew_secs > org::MAX_TOKEN_CLOCK_SKEW_SECS)
    return refuse(OrgCertCode::kInvalid, kCertDetailSkewTooLarge);
  // The comparisons above read certificate fields that are not yet verified, so they may only
  // refuse. Acceptance has to wait for this step and those below.
  if (auto ok = cert->verify_structure(); !ok)
    return refuse(OrgCertCode::kInvalid, static_cast<uint8_t>(ok.error().kind));
  if (auto ok = org::check_clock(now_unix, view->skew_secs, cert->not_before, cert->not_after); !ok) {
    const bool early = ok.error().kind == org::OrgCertErrorKind::NotYetValid;
    return refuse(OrgCertCode::kInvalid, early ? kCertDetailNotYetValid : kCertDetailExpired);
  }
  // A generation equal to the floor still passes: with a floor of 5, generation 5 is accepted and
  // 4 is revoked. A view without floors skips the comparison.
  if (view->floors && cert->generation < org::floor_of(*view->floors, cert->org, cert->member))
    return refuse(OrgCertCode::kRevoked);
  const auto commitment = sensing::org_audience_root(cert->org);
  if (message.fields.owner_root != commitment) return refuse(OrgCertCode::kAudienceMismatch);
  return VerifiedOrgCert{cert->org, cert->member, commitment};
}

// ---------------------------------------------------------------- NodeSensing

NodeSensing::~NodeSensing() = default;

// This is the throttle of channel membership, so refusals recorded here share one record with
// whatever else that throttle counts for the peer.
wire::SubscribeThrottle& NodeSensing::limiter(MeshNode& node) { return node.channels().membership().throttle(); }

// The slots can change after the certificate was checked, so both are loaded afresh. A node that
// is gone counts as not installed.
bool NodeSensing::org_still_installed(const identity::OrgId& org) {
  auto node = node_.lock();
  if (!node) return false;
  auto owner = node->org().org_slots().owner_state.load();
  auto store = node->org().org_slots().revocation_view.load();
  return owner && store && owner->owner_org() == org;
}

void NodeSensing::handle_org_routed(MeshNode& node, uint64_t peer, const SensingControlMessage& message,
                                    const identity::EntityId& sender, sensing::Instant t,
                                    std::vector<Send>& sends) {
  const auto& f = message.fields;
  // An interval of exactly kMaxSensingPeriod passes. A message refused here is counted but leaves
  // the peer's throttle record alone.
  if (is_zero_duration(f.interval) || kMaxSensingPeriod < f.interval || is_zero_duration(f.ttl)) {
    counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto& failures = limiter(node);
  auto fail = [&] { failures.record_refusal(peer); };

  auto registration = sensing::verified_org_interest(message, counters_.decode);
  if (!registration) {
    const uint8_t code = registration.error().code;
    if (code == sensing::SensingDecodeError::kNotOrgRegistration ||
        code == sensing::SensingDecodeError::kOrgSelectorNotTarget || is_digest_mismatch(registration.error()))
      counters_.rejected.fetch_add(1, std::memory_order_relaxed);
    fail();
    return;
  }

  auto view = sensing::load_authority_view(node.org().org_slots());
  if (!view) {
    // Failing to load the view is this node's own condition, so the peer is not charged with a
    // refusal.
    const bool missing = view.error() == sensing::ViewUnavailable::kNoMembership ||
                         view.error() == sensing::ViewUnavailable::kNoStore;
    (missing ? counters_.org_authority_missing : counters_.org_authority_unreadable)
        .fetch_add(1, std::memory_order_relaxed);
    return;
  }

  auto verified = check_org_certificate(message, peer, sender, &*view, sensing::wall_clock_secs());
  if (!verified) {
    std::atomic<uint64_t>* counter = nullptr;
    // Codes without a counter of their own, such as kOriginNotSender, land in rejected, so the
    // pointer is set on every path.
    switch (verified.error().code) {
      case OrgCertCode::kSubjectMismatch: counter = &counters_.cert_subject_mismatch; break;
      case OrgCertCode::kNoAuthority: counter = &counters_.org_authority_missing; break;
      case OrgCertCode::kOrgMismatch: counter = &counters_.cert_org_mismatch; break;
      case OrgCertCode::kInvalid: counter = &counters_.cert_invalid; break;
      case OrgCertCode::kRevoked: counter = &counters_.cert_revoked; break;
      case OrgCertCode::kAudienceMismatch: counter = &counters_.audience_mismatch; break;
      default: counter = &counters_.rejected; break;
    }
    counter->fetch_add(1, std::memory_order_relaxed);
    fail();
    return;
  }
  // Comes after the certificate check on purpose: a message that decodes but carries a refused
  // certificate must not wipe the peer's record.
  failures.clear(peer);
  apply_routed(peer, message, registration->interest, verified->commitment, &verified->org, t, sends);
}

void NodeSensing::apply_org_relay(uint64_t peer, const SensingControlMessage& message,
                                  const sensing::SensingInterest& interest, const identity::OrgId& org,
                                  const sensing::SensingRowKey& key, sensing::Duration lease, sensing::Instant t,
                                  std::vector<Send>& sends) {
  if (!org_still_installed(org)) return;
  const auto& f = message.fields;
  // The org's row of the member first; it files this node's audience row.
  const auto outcome = org_->install_audience_peer(key, interest, peer, f.interval, lease, t);
  if (!outcome.accepted()) {
    if (outcome.kind == sensing::UpsertOutcome::Kind::kQuotaExceeded)
      counters_.upsert_refusals.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  counters_.registrations_applied.fetch_add(1, std::memory_order_relaxed);
  counters_.org_registrations_applied.fetch_add(1, std::memory_order_relaxed);
  std::optional<sensing::Duration> effective;
  {
    std::lock_guard lock(mu_);
    // A new member of a key already flowing here gets its latest state at
    // once rather than at the producer's next sampling.
    if (outcome.new_entry) {
      if (auto it = latest_.find(key); it != latest_.end())
        sends.push_back(
            {peer, sensing::kSensingAttestationSubprotocol, sensing::kDiscontinuousStreamId, it->second.bytes});
    }
    // Read after the install, which settles the node's audience row to the smallest live interval.
    // If members ask for 10 s and 4 s, that row carries 4 s, so the producer is asked on behalf of
    // the key and not at this peer's interval alone.
    effective = table_.effective_interval(key, t);
    if (!effective) return;
  }
  // One registration per producer and interest at most once per gap.
  if (!reply_throttle_.admit(message.target, key.interest_digest, reply_gap_nanos(lease), t)) return;
  // The registration is built anew for the target with the effective interval; the peer's message
  // is not passed on as received.
  if (auto bytes = org_->org_registration(message.target, interest, *effective))
    sends.push_back({message.target, sensing::kSensingControlSubprotocol, sensing::kSensingControlStreamId,
                     std::move(*bytes), true});
  else
    counters_.encode_failures.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace orv::mesh
