/*
 * Decides whether this node may deliver an interest as its org's audience, and builds the
 * attestation that says so. verify_delivery first compares the owner root and the selector, then
 * needs both an authority view and a membership proof. Those two read the authority slots under
 * snapshot_lock and reduce what they saw to a fingerprint; check_membership takes one before and
 * one after its certificate check and answers with a proof only if they match.
 */
#include "sensing/org_audience.h"

#include <limits>
#include <mutex>

#include "common/clock.h"
#include "org/owner_membership.h"
#include "sensing/owner.h"

namespace orv::sensing {
namespace {

constexpr uint64_t kExhausted = std::numeric_limits<uint64_t>::max();

// Either flag rules the store out. Callers also test the poisoned flag of the snapshot that read()
// returns.
bool store_poisoned(const org::RevocationView& store) {
  return store.core->poisoned_flag() || store.core->registry_poisoned();
}

// Owner and store are identified by address, which means something only while the objects are
// alive: a freed address could be taken by a later install. Whoever compares fingerprints must
// hold the shared pointers until then.
org::AuthorityFingerprint fingerprint_of(const org::OrgAuthoritySlots& slots, const void* owner, const void* store,
                                         uint64_t floors_version) {
  org::AuthorityFingerprint f;
  f.state = 1;
  f.floors_version = floors_version;
  f.owner_state = owner;
  f.revocation_view = store;
  f.change_counter = slots.change_counter.load(std::memory_order_acquire);
  // Callers turn a poisoned store away before they get here.
  f.poisoned = false;
  return f;
}

MembershipRefusal refusal_of(const org::OrgAdoptionError& e) {
  switch (e.kind) {
    case org::OrgAdoptionErrorKind::NotThisNode:
      return MembershipRefusal::kOtherSubject;
    case org::OrgAdoptionErrorKind::GenerationBelowFloor:
      return MembershipRefusal::kBelowFloor;
    // Other error kinds, including ones added later, still end in a refusal.
    default:
      return MembershipRefusal::kInvalid;
  }
}

}  // namespace

OrgAudienceRoot org_audience_root(const identity::OrgId& org) { return org_audience_digest(org.bytes); }

// Not reflexive: a fingerprint with an exhausted counter, or a state other than 1, does not even
// match itself.
bool same_authority(const org::AuthorityFingerprint& a, const org::AuthorityFingerprint& b) {
  if (a.state != 1 || b.state != 1) return false;
  if (a.floors_version == kExhausted || b.floors_version == kExhausted) return false;
  if (a.change_counter == kExhausted || b.change_counter == kExhausted) return false;
  return a == b;
}

std::expected<AuthorityView, ViewUnavailable> load_authority_view(org::OrgAuthoritySlots& slots) {
  // Held across both slot loads and the counter read, so the view's parts belong together.
  std::lock_guard lock(slots.snapshot_lock);
  auto owner = slots.owner_state.load();
  if (!owner) return std::unexpected(ViewUnavailable::kNoMembership);
  auto store = slots.revocation_view.load();
  if (!store) return std::unexpected(ViewUnavailable::kNoStore);
  if (store_poisoned(*store)) return std::unexpected(ViewUnavailable::kPoisoned);
  auto snapshot = store->core->read();
  if (snapshot.poisoned || !snapshot.floors) return std::unexpected(ViewUnavailable::kPoisoned);
  if (snapshot.floors_version == kExhausted) return std::unexpected(ViewUnavailable::kGenerationExhausted);
  AuthorityView view;
  // Has to come before the moves below, after which owner and store are null and their addresses
  // lost.
  view.fingerprint = fingerprint_of(slots, owner.get(), store.get(), snapshot.floors_version);
  view.floors = std::move(snapshot.floors);
  view.org = owner->owner_org();
  view.skew_secs = owner->skew_secs();
  view.owner = std::move(owner);
  view.store = std::move(store);
  return view;
}

std::expected<MembershipProof, MembershipRefusal> check_membership(org::OrgAuthoritySlots& slots,
                                                                   const identity::EntityId& own_id,
                                                                   const identity::OrgId& expected_org,
                                                                   uint64_t now_secs) {
  // Declared outside the locked block so that they outlive it: the certificate check reads them,
  // and holding them keeps the first fingerprint's addresses from being reused before the
  // comparison.
  std::shared_ptr<const org::OrgOwnerState> owner;
  std::shared_ptr<const org::RevocationView> store;
  std::shared_ptr<const org::FloorsMap> floors;
  org::AuthorityFingerprint first;
  {
    std::lock_guard lock(slots.snapshot_lock);
    owner = slots.owner_state.load();
    if (!owner) return std::unexpected(MembershipRefusal::kNoMembership);
    store = slots.revocation_view.load();
    if (!store) return std::unexpected(MembershipRefusal::kNoStore);
    if (store_poisoned(*store)) return std::unexpected(MembershipRefusal::kPoisoned);
    // A different org is refused here, before any signature work.
    if (owner->owner_org() != expected_org) return std::unexpected(MembershipRefusal::kOtherOrg);
    auto snapshot = store->core->read();
    if (snapshot.poisoned || !snapshot.floors) return std::unexpected(MembershipRefusal::kPoisoned);
    if (snapshot.floors_version == kExhausted) return std::unexpected(MembershipRefusal::kGenerationExhausted);
    floors = std::move(snapshot.floors);
    first = fingerprint_of(slots, owner.get(), store.get(), snapshot.floors_version);
  }

  // The signature check runs with the lock released; the second snapshot
  // below tells whether an install landed meanwhile.
  auto verified = org::OwnerMembership::validate_at(owner->config, own_id, *floors, now_secs, owner->cert_verified);

  {
    std::lock_guard lock(slots.snapshot_lock);
    auto owner_now = slots.owner_state.load();
    auto store_now = slots.revocation_view.load();
    // A slot emptied since the first snapshot counts as a change, not as kNoMembership.
    if (!owner_now || !store_now) return std::unexpected(MembershipRefusal::kAuthorityChanged);
    auto snapshot = store_now->core->read();
    // same_authority would fail on an exhausted version too, but the answer would then be
    // kAuthorityChanged; testing it first keeps the real reason.
    if (!snapshot.poisoned && snapshot.floors_version == kExhausted) {
      return std::unexpected(MembershipRefusal::kGenerationExhausted);
    }
    if (snapshot.poisoned || store_poisoned(*store_now)) return std::unexpected(MembershipRefusal::kPoisoned);
    auto second = fingerprint_of(slots, owner_now.get(), store_now.get(), snapshot.floors_version);
    if (!same_authority(first, second)) return std::unexpected(MembershipRefusal::kAuthorityChanged);
  }
  // The result of the certificate check is looked at only now, so if an install landed meanwhile
  // the caller hears kAuthorityChanged instead of a verdict on the replaced certificate.
  if (!verified) return std::unexpected(refusal_of(verified.error()));
  MembershipProof proof;
  // The certificate and org are read before owner is moved into the proof.
  proof.owner_cert = owner->owner_cert();
  proof.org = owner->owner_org();
  proof.owner = std::move(owner);
  proof.store = std::move(store);
  return proof;
}

std::pair<OrgAudienceRoot, org::OrgCert> OrgAudienceAttestation::from_proof(const MembershipProof& proof) {
  return {org_audience_root(proof.org), proof.owner_cert};
}

DeliveryVerdict verify_delivery(const OrgSensingNode& node, const Digest32& owner_root,
                                const SensingInterest& interest, uint64_t target, uint64_t now_secs) {
  DeliveryVerdict verdict;
  if (!node.org_sensing_enabled || node.slots == nullptr) return verdict;
  // Read without the lock, just to learn the org. If another org is installed after this,
  // check_membership compares again under the lock and the delivery is refused.
  auto installed = node.slots->owner_state.load();
  if (!installed) return verdict;
  const identity::OrgId org = installed->owner_org();
  if (org_audience_root(org) != owner_root) return verdict;

  // The root is this org's, so from here each early return is a refusal, with the default reason
  // kNoOrgAttestation.
  verdict.kind = DeliveryVerdict::Kind::kRefused;
  // The form counts as well: a node set holding only the target is refused.
  if (!TargetSelector::same_canonical(interest.selector, TargetSelector::single(target))) return verdict;
  auto view = load_authority_view(*node.slots);
  if (!view) return verdict;
  auto proof = check_membership(*node.slots, node.own_id, org, now_secs);
  if (!proof) return verdict;

  auto [commitment, cert] = OrgAudienceAttestation::from_proof(*proof);
  verdict.kind = DeliveryVerdict::Kind::kAttested;
  // The view moves into the attestation, which keeps the authority's objects alive for as long as
  // it is held itself.
  verdict.attestation =
      std::make_shared<const OrgAudienceAttestation>(OrgAudienceAttestation{commitment, cert, std::move(*view)});
  return verdict;
}

// The division drops the fraction: 1,999,999,999 ns gives 1.
uint64_t wall_clock_secs() { return unix_now_ns() / 1'000'000'000ULL; }

}  // namespace orv::sensing
