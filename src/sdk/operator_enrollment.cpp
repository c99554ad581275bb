/*
 * Decides joins and renewals for one mesh root, turning request bytes into outcome bytes. A join
 * passes the pending-invite table, the root and signature checks and the two files on disk, then
 * claims its nonce in the used table, signs a grant and writes the device record; the invite is
 * retired after that write. A refusal after the claim gives the nonce back, so the invite can be
 * tried again. A renewal needs no invite and rests on the stored record, a recent signature and
 * the old grant. Each table has its own mutex, and the two are not held together.
 */
#include "sdk/operator_enrollment.h"

#include "common/fs.h"
#include "common/hash.h"
#include "common/random.h"
#include "identity/root_fingerprint.h"

namespace orv::sdk {
namespace {

using EK = OperatorEnrollmentErrorKind;

OperatorEnrollmentError enrollment(EnrollmentErrorKind kind, std::string_view detail = {}) {
  return operator_error(make_enrollment_error(kind, detail));
}

// Stops at UINT64_MAX instead of wrapping, so a huge lifetime gives a far expiry and not one in
// the past.
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// Keyed with random values drawn for each table, since looked-up nonces come from requests: bucket
// placement cannot be worked out from the nonce alone.
size_t OperatorEnrollment::NonceHash::operator()(const InviteNonce& n) const noexcept {
  return static_cast<size_t>(hash::siphash13(k0, k1, n));
}

namespace {

// Both stores are reopened by path on every call: after the host changed
// directory a relative one would name an empty store elsewhere, where a
// revoked device is admitted again and the inventory is lost.
OperatorEnrollmentSettings with_fixed_paths(OperatorEnrollmentSettings s) {
  s.registry_path = fs::absolute_now(s.registry_path);
  s.revocations_path = fs::absolute_now(s.revocations_path);
  return s;
}

}  // namespace

OperatorEnrollment::OperatorEnrollment(identity::EntityKeypair root, OperatorEnrollmentSettings settings)
    : root_(std::move(root)),
      s_(with_fixed_paths(std::move(settings))),
      pending_(16, NonceHash{random::u64(), random::u64()}),
      used_(16, NonceHash{random::u64(), random::u64()}) {}

OperatorEnrollment::~OperatorEnrollment() = default;

std::string OperatorEnrollment::root_fingerprint() const { return identity::root_fingerprint(root()); }

uint64_t OperatorEnrollment::now() const { return s_.clock ? s_.clock() : identity::unix_now_secs(); }

// The invite is put in the pending table before it is returned, so it can be redeemed at once.
// With a lifetime of 0 it expires at the current second and the next purge drops it. A failure of
// the random source ends the process.
InviteToken OperatorEnrollment::mint_invite(uint64_t ttl_secs, std::string rendezvous) {
  InviteToken t;
  t.root = root();
  random::fill(t.nonce, "FATAL: InviteToken::mint getrandom failure ({}); aborting to avoid a predictable invite nonce");
  t.expires_at = sat_add(now(), ttl_secs);
  t.rendezvous = std::move(rendezvous);
  std::lock_guard lock(pending_mu_);
  pending_[t.nonce] = t;
  return t;
}

// Counts what the table holds, which can include expired invites that no join or listing has
// purged yet.
size_t OperatorEnrollment::pending_invites() const {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

std::vector<InviteToken> OperatorEnrollment::pending_invites(uint64_t now) {
  std::lock_guard lock(pending_mu_);
  // An invite is already dead at the second it expires, the same bound the join uses.
  std::erase_if(pending_, [&](const auto& kv) { return kv.second.expires_at <= now; });
  std::vector<InviteToken> out;
  out.reserve(pending_.size());
  for (const auto& [nonce, invite] : pending_) out.push_back(invite);
  return out;
}

size_t OperatorEnrollment::used_nonces() const {
  std::lock_guard lock(used_mu_);
  return used_.size();
}

// Undoes the claim made in handle_join_request_inner when a later step fails; without it a retry
// would be told the invite was already used until the claim expired.
void OperatorEnrollment::release_nonce(const InviteNonce& nonce) {
  std::lock_guard lock(used_mu_);
  used_.erase(nonce);
}

Result<OperatorEnrollment::Admission, OperatorEnrollmentError> OperatorEnrollment::handle_join_request_inner(
    const JoinRequest& request, uint64_t now, uint64_t grant_ttl_secs, uint8_t max_depth) {
  InviteToken invite;
  {
    std::lock_guard lock(pending_mu_);
    std::erase_if(pending_, [&](const auto& kv) { return kv.second.expires_at <= now; });
    auto it = pending_.find(request.nonce);
    if (it == pending_.end()) return fail(operator_error(EK::NoOutstandingInvite));
    // Copied out, because another join may erase the entry once the lock is released.
    invite = it->second;
  }
  if (invite.root != root()) return fail(enrollment(EnrollmentErrorKind::WrongRoot));
  // The request carries its own root, so it is checked apart from the invite's. Doing so before
  // the signature check fixes which refusal a device hears when both are wrong.
  if (request.root != root()) return fail(enrollment(EnrollmentErrorKind::WrongRoot));
  if (now >= invite.expires_at) return fail(enrollment(EnrollmentErrorKind::InviteExpired));
  if (invite.nonce != request.nonce) return fail(enrollment(EnrollmentErrorKind::WrongNonce));
  if (auto ok = request.verify(); !ok) return fail(operator_error(ok.error()));

  // A revoked device must not win a working grant back with a new invite;
  // refuse before the invite is spent so the refusal costs nothing.
  {
    auto devices = DeviceRegistry::load(s_.registry_path);
    if (!devices) return fail(devices.error());
    auto floors = RevocationStore::load(s_.revocations_path);
    if (!floors) return fail(floors.error());
    auto d = devices->find(request.device);
    auto f = floors->find(request.device);
    // Either record is enough to deny: a revocation time in the registry, or a floor of 1 or more.
    // A floor of 0 does not deny.
    if ((d != devices->end() && d->second.revoked_at) || (f != floors->end() && f->second >= 1)) {
      return fail(operator_error(EK::Denied));
    }
  }

  {
    // Test and insertion share one lock, so of several joins holding the same pending invite one
    // gets past this point and the others are told it is already used. The pending entry stays
    // until the device is stored, so it cannot settle that race.
    std::lock_guard lock(used_mu_);
    std::erase_if(used_, [&](const auto& kv) { return kv.second <= now; });
    if (used_.contains(request.nonce)) return fail(enrollment(EnrollmentErrorKind::InviteAlreadyUsed));
    // Counted after the purge, so the limit applies to claims that have not expired. The claim
    // keeps the invite's own expiry, after which the pending table refuses the nonce anyway.
    if (used_.size() >= kMaxUsedInviteNonces) return fail(enrollment(EnrollmentErrorKind::LedgerSaturated));
    used_.emplace(request.nonce, invite.expires_at);
  }

  auto grant = identity::DelegationChain::issue_gateway_grant(root_, s_.issuer_generation, request.device,
                                                              grant_ttl_secs, max_depth, now);
  // A lifetime the issuer refuses is the operator's slip, not the device's:
  // the same invite serves again once the operator asks for one it signs.
  if (!grant) {
    release_nonce(request.nonce);
    return fail(operator_error(enrollment_token_error(grant.error())));
  }

  StoredDevice entry{request.device, request.name, request.tags, now, std::nullopt};
  auto resolved = DeviceRegistry::store_resolved(s_.registry_path, s_.revocations_path, std::move(entry), false);
  if (!resolved) {
    // The device may retry with the same invite once the file is fixed.
    release_nonce(request.nonce);
    return fail(resolved.error());
  }
  {
    std::lock_guard lock(pending_mu_);
    // Retired last, so each refusal above leaves the invite pending. The used entry remains until
    // the invite's expiry.
    pending_.erase(request.nonce);
  }
  return Admission{std::move(*grant), std::move(**resolved)};
}

std::vector<uint8_t> OperatorEnrollment::handle_join_request(std::span<const uint8_t> bytes, uint64_t grant_ttl_secs,
                                                             uint8_t max_depth) {
  auto request = JoinRequest::from_bytes(bytes);
  if (!request) return JoinOutcome::rejected(request.error()).to_bytes();
  auto admitted = handle_join_request_inner(*request, now(), grant_ttl_secs, max_depth);
  if (!admitted) return JoinOutcome::rejected(admitted.error().code(), admitted.error().message).to_bytes();
  return JoinOutcome::admitted(admitted->grant.to_bytes()).to_bytes();
}

Result<identity::DelegationChain, OperatorEnrollmentError> OperatorEnrollment::renew(std::span<const uint8_t> bytes,
                                                                                    uint64_t grant_ttl_secs,
                                                                                    uint8_t max_depth) {
  auto request = RenewalRequest::from_bytes(bytes);
  if (!request) return fail(operator_error(request.error()));
  // Files are read before the request's root and signature are checked, so a corrupt store is
  // reported even for a request that would be refused.
  auto floors = RevocationStore::load(s_.revocations_path);
  if (!floors) return fail(floors.error());
  identity::IssuerRevocations registry;
  for (const auto& [issuer, generation] : *floors) registry.raise(issuer, generation);
  auto devices = DeviceRegistry::load(s_.registry_path);
  if (!devices) return fail(devices.error());
  auto known = devices->find(request->device);
  if (known == devices->end()) return fail(enrollment(EnrollmentErrorKind::NotRenewable));
  const StoredDevice stored = known->second;
  if (request->root != root()) return fail(enrollment(EnrollmentErrorKind::WrongRoot));
  if (!request->signature_valid()) return fail(enrollment(EnrollmentErrorKind::BadSignature));
  // One reading serves the freshness check, the grant check and the new grant's start, so they
  // agree on the time.
  const uint64_t t = now();
  // Both bounds are inclusive: at t = 1000, issue times 700 to 1060 pass. The saturating sums keep
  // an issue time near the maximum from wrapping round to look old or fresh.
  if (sat_add(request->issued_at, kRenewalMaxAgeSecs) < t || request->issued_at > sat_add(t, kRenewalMaxAheadSecs)) {
    return fail(enrollment(EnrollmentErrorKind::StaleRenewal));
  }
  // Revoked by floor or by the registry: no fresh grant.
  if (registry.floor(request->device) != 0 || stored.revoked_at) {
    return fail(enrollment(EnrollmentErrorKind::NotRenewable));
  }
  // Parsed after the signature holds, so a malformed chain is reported to a device that proved its
  // key.
  auto chain = identity::DelegationChain::from_bytes(request->chain);
  if (!chain) return fail(enrollment(EnrollmentErrorKind::MalformedRequest, "chain"));
  // One link means the root granted the device directly; a longer, delegated chain is not renewed
  // here.
  if (chain->links().size() != 1) return fail(enrollment(EnrollmentErrorKind::NotRenewable));
  if (!chain->verify_gateway(request->device, root(), &registry, 0, t)) {
    return fail(enrollment(EnrollmentErrorKind::NotRenewable));
  }
  auto fresh = identity::DelegationChain::issue_gateway_grant(root_, s_.issuer_generation, request->device,
                                                              grant_ttl_secs, max_depth, t);
  if (!fresh) return fail(operator_error(enrollment_token_error(fresh.error())));
  StoredDevice entry{request->device, stored.name, stored.tags, now(), std::nullopt};
  // The record is written again with the stored name and tags. The final true allows an empty
  // result when the record is gone, and the signed grant is then discarded.
  auto resolved = DeviceRegistry::store_resolved(s_.registry_path, s_.revocations_path, std::move(entry), true);
  if (!resolved) return fail(resolved.error());
  // Forgotten since the record was read: renewing would bring it back.
  if (!*resolved) return fail(enrollment(EnrollmentErrorKind::NotRenewable));
  return std::move(*fresh);
}

std::vector<uint8_t> OperatorEnrollment::handle_renewal(std::span<const uint8_t> bytes, uint64_t grant_ttl_secs,
                                                        uint8_t max_depth) {
  auto fresh = renew(bytes, grant_ttl_secs, max_depth);
  if (!fresh) return JoinOutcome::rejected(fresh.error().code(), fresh.error().message).to_bytes();
  return JoinOutcome::admitted(fresh->to_bytes()).to_bytes();
}

}  // namespace orv::sdk
