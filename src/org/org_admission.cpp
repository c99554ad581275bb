/*
 * Decides whether an org-protected call may run. `verify_request` reserves a registry entry, takes
 * one view of the installed authority, and checks the proof in stages: cheap comparisons first,
 * then certificate validity, then the caller's signature over this exact call. Before anything is
 * recorded it confirms that the authority has not changed since it was taken. The replay record,
 * the service policy and the registry commit follow in that order, and the registration handle
 * ends up in the returned attribution.
 */
#include "org/org_admission.h"

#include <limits>

#include "common/hash.h"
#include "org/owner_membership.h"
#include "rpc/request_envelope.h"

namespace orv::org {
namespace {

using R = OrgAdmissionRefusal;
constexpr uint64_t kNsPerSec = 1'000'000'000ULL;
constexpr uint64_t kProofLifetimeNs = kMaxProofTtlSecs * kNsPerSec;
// Replay records are held this long past a proof's expiry. The tail has to cover the clock skew,
// since a proof is still accepted for that long after it expires.
constexpr uint64_t kReplayTailNs = 300 * kNsPerSec;

// Clamps at the top, so an expiry near UINT64_MAX cannot wrap into a small time and upset the
// comparisons.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::optional<uint64_t> secs_to_ns(uint64_t secs) {
  // The largest convertible value is 18,446,744,073 seconds; one more would overflow and gives
  // none.
  if (secs > UINT64_MAX / kNsPerSec) return std::nullopt;
  return secs * kNsPerSec;
}

// What admission took of the installed authority, kept to see at the end
// whether it changed meanwhile.
struct AuthorityTaken {
  // Holding the pointers keeps both objects alive, so a replacement cannot reuse their addresses
  // and pass for the same object in `authority_unchanged`.
  std::shared_ptr<const OrgOwnerState> owner;
  std::shared_ptr<const RevocationView> view;
  uint64_t floors_version = 0;
  std::shared_ptr<const FloorsMap> floors;
};

// Gives none unless both slots are filled, the store is usable and the node's own membership holds
// against the floors just read. Later floor checks use this same snapshot, not a fresh read.
std::optional<AuthorityTaken> take_authority(const OrgAdmissionNode& node, const EntityId& self, uint64_t now_secs) {
  AuthorityTaken t;
  t.owner = node.slots->owner_state.load();
  t.view = node.slots->revocation_view.load();
  if (!t.owner || !t.view) return std::nullopt;
  const RevocationStoreCore& core = *t.view->core;
  if (core.registry_poisoned()) return std::nullopt;
  auto snapshot = core.read();
  if (snapshot.poisoned) return std::nullopt;
  t.floors_version = snapshot.floors_version;
  t.floors = std::move(snapshot.floors);
  if (!OwnerMembership::validate_at(t.owner->config, self, *t.floors, now_secs, t.owner->cert_verified)) {
    return std::nullopt;
  }
  // Asked again because the registry may have been poisoned while the membership was being
  // validated.
  if (core.registry_poisoned()) return std::nullopt;
  return t;
}

bool authority_unchanged(const OrgAdmissionNode& node, const AuthorityTaken& t) {
  // Compares the objects themselves, so reinstalling equal content as a new object counts as a
  // change.
  if (node.slots->owner_state.load() != t.owner || node.slots->revocation_view.load() != t.view) return false;
  auto snapshot = t.view->core->read();
  return !snapshot.poisoned && snapshot.floors_version == t.floors_version && !t.view->core->registry_poisoned();
}

R refusal_of(ReplayCheck check) {
  switch (check) {
    case ReplayCheck::Replayed: return R::Replay;
    case ReplayCheck::CallIdReused: return R::CallIdCollision;
    case ReplayCheck::GlobalFull: return R::ReplayCapacity;
    case ReplayCheck::PerCallerFull: return R::PerCallerReplayCapacity;
    case ReplayCheck::PerOrgFull: return R::PerOrganizationReplayCapacity;
    case ReplayCheck::ExternalPoolFull: return R::ExternalPoolReplayCapacity;
    // Callers must handle Fresh themselves; it has no refusal and ends in `bug`.
    case ReplayCheck::Fresh: break;
  }
  bug("fresh replay check has no refusal");
}

}  // namespace

std::optional<OrgAdmissionProof> OrgAdmission::decode_credentials(std::span<const uint8_t> value) {
  // The size limit comes first, so an oversized value is never parsed.
  if (value.size() > kMaxProofLen) return std::nullopt;
  auto proof = OrgAdmissionProof::decode_stream(value);
  if (!proof) return std::nullopt;
  return std::move(*proof);
}

AdmissionOutcome OrgAdmission::verify_request(const OrgAdmissionNode& node, const ServiceRegistration& registration,
                                              const AdmissionRequest& request, const CallerSession& session,
                                              uint64_t now_ns, uint64_t mono_ns) {
  // Registration; a refusal from here on releases it.
  auto reserved = node.registry->reserve(session.session_key, session.current, session.peer_entity, request.call_id,
                                         now_ns);
  if (!reserved) return reserved.error();
  CallRegistration registration_handle = std::move(*reserved);
  const uint64_t now_secs = now_ns / kNsPerSec;

  // Request and authority.
  auto envelope = rpc::decode_request_envelope(request.envelope);
  if (!envelope) return R::MalformedProof;
  auto request_digest = rpc::org_request_digest(*envelope);
  if (!request_digest) return R::MalformedProof;
  // Collects every match instead of stopping at the first, so that duplicates can be refused
  // below. The pointers refer into `envelope`, which outlives them.
  std::vector<const rpc::Header*> admission_headers;
  for (const rpc::Header& h : envelope->headers) {
    if (h.name == rpc::kOrgAdmissionHeader) admission_headers.push_back(&h);
  }
  std::optional<ExportCheck> export_check;
  if (registration.export_binding) {
    // A service marked as exported cannot be admitted on a node without export state.
    if (!node.exports) return R::ProviderAuthorityUnavailable;
    export_check = check_exported_service(*node.exports, *registration.export_binding, now_ns);
    if (!export_check) return R::ProviderAuthorityUnavailable;
  }
  auto authority = take_authority(node, node.entity, now_secs);
  if (!authority) return R::ProviderAuthorityUnavailable;
  const OrgId provider_org = authority->owner->owner_org();
  const EntityId& provider = node.entity;
  const uint64_t skew = authority->owner->skew_secs();
  const Digest32 capability = capability_id(envelope->service);

  // Rate limit.
  if (node.rate_limiter && node.rate_limiter->check(session.origin_hash, mono_ns)) return RateLimited{};

  // Header and proof.
  if (registration.access == OrgAccess::None) return R::NotOrgProtected;
  if (admission_headers.empty()) return R::MissingHeader;
  if (admission_headers.size() > 1) return R::MultipleHeaders;
  const std::vector<uint8_t>& value = admission_headers.front()->value;
  if (value.size() > kMaxProofLen) return R::MalformedProof;
  const uint8_t shape = envelope->call_shape();
  std::optional<OrgAdmissionProof> decoded;
  if (request.expected_shape == 0) {
    auto p = OrgAdmissionProof::decode_unary(value);
    if (!p) return R::MalformedProof;
    // Decoding is tried first, so a bad proof on a streaming envelope is reported as malformed,
    // not as unsupported streaming.
    if (shape != 0) return R::StreamingUnsupported;
    decoded = std::move(*p);
  } else {
    auto p = OrgAdmissionProof::decode_stream(value);
    if (!p) return R::MalformedProof;
    // Three shapes have to agree: the path the call arrived on, the envelope and the signed proof.
    // Path 2 with envelope 2 and proof 1 is a mismatch.
    if (shape != request.expected_shape || p->stream->shape != request.expected_shape) return R::ShapeMismatch;
    decoded = std::move(*p);
  }
  const OrgAdmissionProof& proof = *decoded;
  const OrgCert& m = proof.membership;
  const OrgDispatcherGrant& d = proof.dispatcher;
  const std::optional<OrgCapabilityGrant>& g = proof.grant;

  // Credential relations.
  if (m.member != session.peer_entity) return R::MemberBindingMismatch;
  if (m.org != d.org) return R::ActingOrgMismatch;
  const OrgId& acting_org = m.org;
  if (registration.access == OrgAccess::SameOrg) {
    if (acting_org != provider_org) return R::GranteeMismatch;
    // A surplus grant is refused, not ignored.
    if (g) return R::UnexpectedCapabilityGrant;
  } else {
    // Granted access requires a grant even when the caller belongs to the provider's own org.
    if (!g) return R::MissingCapabilityGrant;
    if (g->issuer_org != provider_org) return R::ForeignIssuer;
    if (g->grantee_org != acting_org) return R::GranteeMismatch;
    if (!(g->rights & INVOKE)) return R::InsufficientRights;
    if (g->capability != capability) return R::CapabilityMismatch;
    // A node target must name this very node; any other kind is compared with the owner org, and
    // so covers each node that org owns.
    const bool covered = g->target.kind == GrantTarget::Kind::Node ? g->target.id == provider.bytes
                                                                     : g->target.id == provider_org.bytes;
    if (!covered) return R::TargetNotCovered;
  }
  // A dispatcher grant without a capability is not limited to one service; with one, it must match
  // the service being called.
  if (d.dispatcher != session.peer_entity || (d.capability && *d.capability != capability)) {
    return R::DispatcherGrantScope;
  }

  // Validity.
  if (!m.verify_at(now_secs, skew)) return R::MembershipInvalid;
  uint32_t floor = floor_of(*authority->floors, m.org, m.member);
  // Equality passes: floor 5 admits generation 5 and refuses 4.
  if (floor > m.generation) return R::MembershipRevoked;
  if (!d.verify_at(now_secs, skew)) return R::DispatcherGrantInvalid;
  if (g && !g->verify_at(now_secs, skew)) return R::CapabilityGrantInvalid;
  const uint64_t e = proof.expires_at_ns;
  // This product could wrap for a huge skew, but the condition below tests the skew first and
  // refuses before `k` is used.
  const uint64_t k = skew * kNsPerSec;
  // Bounds the expiry on both sides. With a skew of 5 s, a proof expiring at second 100 is refused
  // from second 105 on. One expiring later than now plus the maximum lifetime plus the skew is
  // refused too, which limits how long its replay record must be kept.
  if (skew > MAX_TOKEN_CLOCK_SKEW_SECS || now_ns >= add_sat(e, k) || e > add_sat(add_sat(now_ns, kProofLifetimeNs), k)) {
    return R::ProofExpired;
  }

  // Signature and session.
  OrgCall intent = intent_for(proof, provider_org, provider, request.call_id, capability, *request_digest);
  if (!verify_signature(m.member, intent_digest(proof, intent), proof.signature)) return R::BindingInvalid;
  // Applies to streaming proofs alone. A session without a handshake hash cannot match and is
  // refused.
  if (proof.stream && (!session.handshake_hash || *session.handshake_hash != proof.stream->session_binding)) {
    return R::SessionBindingMismatch;
  }

  // Nothing that admission rests on may have changed meanwhile.
  if (!authority_unchanged(node, *authority)) return R::AuthorityChanged;
  if (export_check && !export_still_current(*node.exports, *export_check)) return R::AuthorityChanged;

  // Replay and policy.
  const uint64_t remaining = add_sat(e, kReplayTailNs) > now_ns ? add_sat(e, kReplayTailNs) - now_ns : 0;
  ReplayCheck replay = node.replay_guard->check_and_record(session.peer_entity, acting_org, provider_org,
                                                           request.call_id, hash::blake3(proof.signature),
                                                           add_sat(mono_ns, remaining), mono_ns);
  if (replay != ReplayCheck::Fresh) return refusal_of(replay);
  // Runs after the proof has been recorded, so a call the policy rejects has already used up its
  // proof.
  if (registration.policy && !registration.policy(proof)) return R::ProviderPolicyRejected;

  // Commit.
  const uint64_t commit_ns = node.clock ? node.clock->wall_ns() : now_ns;
  if (auto committed = node.registry->commit(registration_handle, acting_org, m.member, m.generation, commit_ns);
      !committed) {
    return committed.error();
  }
  OrgAttribution a;
  a.entity = m.member;
  a.acting_org = acting_org;
  a.provider_org = provider_org;
  a.provider = provider;
  a.capability = capability;
  // Compares the orgs rather than the access mode, so it can be true for a call admitted through a
  // grant.
  a.is_same_org = acting_org == provider_org;
  a.generation = m.generation;
  // Moves the committed registration to the caller, whose attribution now owns it.
  a.registration = std::move(registration_handle);
  a.membership_not_after_ns = secs_to_ns(m.not_after);
  a.dispatcher_not_after_ns = secs_to_ns(d.not_after);
  a.grant_used = g.has_value();
  if (g) a.grant_not_after_ns = secs_to_ns(g->not_after);
  a.provider_cert_not_after_ns = secs_to_ns(authority->owner->owner_cert().not_after);
  return a;
}

}  // namespace orv::org
