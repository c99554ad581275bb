/*
 * Each request frame is answered in one call: a challenge request stores a random value for the
 * peer, and a presentation must send that value back, signed, together with its credentials.
 * verify_presentation spends the challenge first, then runs its field checks, the credential
 * checks, the node id check, the pin and finally the record. The two mutexes are taken one after
 * the other and never nested. The floors may change while a presentation is checked, so their
 * version is read before the credential checks and compared again once the record is stored.
 */
#include "subnet/subnet_admission.h"

#include <algorithm>

#include "common/crypto.h"
#include "common/random.h"
#include "identity/entity_keypair.h"

namespace orv::subnet {

// The first comparison guards the unsigned subtraction: a task whose clock reading predates the
// challenge would otherwise compute a huge age and drop a fresh entry. At an age of exactly 30 s a
// challenge is already expired.
bool SubnetAdmission::expired(const PendingChallenge& c, uint64_t now_ns) {
  return now_ns >= c.issued_ns && now_ns - c.issued_ns >= kChallengeLifetimeNs;
}

std::optional<AdmissionFrame> SubnetAdmission::handle(uint64_t peer, const AdmissionFrame& request,
                                                      const AdmissionView& view) {
  if (auto* r = std::get_if<ChallengeRequest>(&request)) return on_challenge_request(peer, *r, view);
  if (auto* p = std::get_if<Presentation>(&request)) return on_presentation(peer, *p, view);
  if (auto* w = std::get_if<Withdrawal>(&request)) return on_withdrawal(peer, *w);
  return std::nullopt;
}

AdmissionFrame SubnetAdmission::on_challenge_request(uint64_t peer, const ChallengeRequest& r,
                                                     const AdmissionView& view) {
  const Verdict refused{r.request_id, code(SubnetError::unknown_authority)};
  if (view.authorities.empty() || !view.peer_session) return refused;
  std::lock_guard lock(challenges_mu_);
  // Only a peer without an entry can be turned away by a full table; a known peer goes on to its
  // own list. The sweep over all peers runs only in that case.
  if (!challenges_.contains(peer) && challenges_.size() >= kChallengePeers) {
    for (auto it = challenges_.begin(); it != challenges_.end();) {
      std::erase_if(it->second, [&](const PendingChallenge& c) { return expired(c, view.mono_ns); });
      it = it->second.empty() ? challenges_.erase(it) : std::next(it);
    }
    if (challenges_.size() >= kChallengePeers) return refused;
  }
  PendingChallenge fresh{{}, *view.peer_session, view.mono_ns};
  random::fill(fresh.challenge, kChallengeFatal);
  // This may create the peer's entry, so it has to follow the size check above. The push below
  // keeps the entry from staying empty.
  auto& list = challenges_[peer];
  std::erase_if(list, [&](const PendingChallenge& c) { return expired(c, view.mono_ns); });
  // Entries are appended in order of issue, so the front one is the longest held. With four
  // pending, a fifth request drops the first.
  if (list.size() >= kChallengesPerPeer) list.erase(list.begin());
  list.push_back(fresh);
  return Challenge{r.request_id, view.verifier, fresh.session_id, fresh.challenge};
}

uint8_t SubnetAdmission::verify_presentation(uint64_t peer, const Presentation& f, const AdmissionView& view) {
  const SubnetPresentation& p = f.presentation;
  if (!view.peer_session) return code(SubnetError::wrong_session);
  PendingChallenge spent;
  {
    std::lock_guard lock(challenges_mu_);
    auto it = challenges_.find(peer);
    if (it == challenges_.end()) return code(SubnetError::wrong_challenge);
    auto& list = it->second;
    std::erase_if(list, [&](const PendingChallenge& c) { return expired(c, view.mono_ns); });
    auto match = std::find_if(list.begin(), list.end(), [&](const PendingChallenge& c) {
      return c.session_id == *view.peer_session && crypto::ct_equal(c.challenge, p.challenge);
    });
    if (match == list.end()) {
      if (list.empty()) challenges_.erase(it);
      return code(SubnetError::wrong_challenge);
    }
    // The challenge is removed before any later check, so a presentation refused further down has
    // still used it up and the peer needs a new one. The copy outlives the lock for the session
    // comparison below.
    spent = *match;
    list.erase(match);
    if (list.empty()) challenges_.erase(it);
  }
  const SubnetAuthority* authority = find_authority(view.authorities, p.authority);
  if (!authority) return code(SubnetError::unknown_authority);
  if (p.session_id != spent.session_id) return code(SubnetError::wrong_session);
  if (p.verifier != view.verifier) return code(SubnetError::wrong_verifier);
  if (credential_digest(f.credential_bytes) != p.credential_digest) return code(SubnetError::wrong_challenge);
  const SubnetGrant& grant = f.credentials.grant;
  // The signature is checked against the presenter's key, so this equality is what ties the
  // signature to the grant's subject.
  if (p.presenter != grant.subject) return code(SubnetError::wrong_subject);
  uint8_t signed_bytes[SubnetPresentation::kSize];
  p.write(signed_bytes);
  if (!signature_valid(p.presenter, presentation_label(), std::span<const uint8_t>(signed_bytes, 174), p.signature)) {
    return code(SubnetError::invalid_signature);
  }
  // Read before the credentials are checked: a floor that lands during or after the check then
  // changes the version and is noticed by the loop at the end.
  uint64_t floors_seen = view.floors->version();
  auto verified = verify_credentials(f, *authority, view);
  if (!verified) return code(verified.error());
  if (identity::derive_node_id(identity::EntityId(grant.subject)) != peer) return code(SubnetError::wrong_subject);
  {
    // The pin decision and the session update form one step against forget_peer, which takes the
    // same lock. A pin conflict returns before the session or the record is touched.
    std::lock_guard lock(admission_mu_);
    bool first_pin = false;
    Key32 pinned = pins_.get_or_insert_with(peer, [&] { return grant.subject; }, &first_pin);
    if (pinned != grant.subject) return code(SubnetError::identity_pin_conflict);
    admitted_sessions_.insert(peer, *view.peer_session);
    // The callback runs with admission_mu_ held and must not call forget_peer, which would lock
    // the same non-recursive mutex again.
    if (first_pin && view.on_first_pin) view.on_first_pin();
  }
  AdmissionRecord record;
  record.authority = authority->id;
  record.subject = grant.subject;
  record.credential_digest = verified->credential_digest;
  record.node_id = peer;
  record.session_id = p.session_id;
  record.floor_generation = verified->floor_generation;
  record.not_after = verified->not_after;
  record.scope = p.scope;
  record.credential_scope = verified->scope;
  record.topology_epoch = view.topology_epoch;
  record.serial = verified->serial;
  record.rights = p.rights;
  record.binding = view.binding_of ? view.binding_of(*authority) : 0;
  records_.put(record);
  // A floor applied while this presentation was checked may have swept the
  // records before this one was stored: check again against the floors as
  // they are now, as a new admission would.
  while (view.floors->version() != floors_seen) {
    // The version is read again before the new check, so a floor arriving during this round causes
    // another one.
    floors_seen = view.floors->version();
    auto again = verify_credentials(f, *authority, view);
    if (!again) {
      records_.remove_if_same(record);
      return code(again.error());
    }
    record.floor_generation = again->floor_generation;
    records_.put(record);
  }
  return kVerdictAccepted;
}

Result<VerifiedCredential, SubnetError> SubnetAdmission::verify_credentials(const Presentation& f,
                                                                            const SubnetAuthority& authority,
                                                                            const AdmissionView& view) {
  const SubnetPresentation& p = f.presentation;
  const SubnetGrant& grant = f.credentials.grant;
  auto verified = f.credentials.verify(grant.subject, authority, view.topology_epoch, *view.floors, view.now_secs);
  if (!verified) return fail(verified.error());
  // A credential for 1.2 covers a request for 1.2.3 but not for 1.3; a global one skips the test.
  if (!verified->scope.is_global() && !verified->scope.contains(p.scope)) return fail(SubnetError::scope_not_ancestor);
  // Asking for rights 3 with 1 granted leaves 3 & ~1 = 2, which is refused; asking for 1 with 3
  // granted leaves 0.
  if ((p.rights & ~verified->rights) != 0) return fail(SubnetError::right_not_granted);
  // The floor is tested against the scope and rights asked for, not those of the credential, so
  // one credential can be refused for one right and still admit for another.
  if (view.floors->subject_revoked(authority.id, verified->topology_epoch, p.scope, grant.subject, p.rights,
                                   verified->serial, f.credentials.issuer.has_value())) {
    return fail(SubnetError::revoked);
  }
  return verified;
}

AdmissionFrame SubnetAdmission::on_presentation(uint64_t peer, const Presentation& p, const AdmissionView& view) {
  return Verdict{p.request_id, verify_presentation(peer, p, view)};
}

AdmissionFrame SubnetAdmission::on_withdrawal(uint64_t peer, const Withdrawal& w) {
  return WithdrawalResult{w.request_id, records_.withdraw(peer, w.authority, w.scope)};
}

std::optional<Key32> SubnetAdmission::pin(uint64_t peer) const { return pins_.get(peer); }

std::optional<uint64_t> SubnetAdmission::admitted_session(uint64_t peer) const {
  return admitted_sessions_.get(peer);
}

void SubnetAdmission::forget_peer(uint64_t peer) {
  {
    std::lock_guard lock(challenges_mu_);
    challenges_.erase(peer);
  }
  std::lock_guard lock(admission_mu_);
  pins_.remove(peer);
  admitted_sessions_.remove(peer);
}

// Peers whose challenges have expired still count until a sweep or a request of their own removes
// them.
size_t SubnetAdmission::challenge_peers() const {
  std::lock_guard lock(challenges_mu_);
  return challenges_.size();
}

}  // namespace orv::subnet
