/*
 * Builds a proof through a chain of early exits, with plain comparisons first and the delivery
 * check last, and later tests that proof against the slots alone, without running the delivery
 * check again.
 */
#include "sensing/audience_proof.h"

namespace orv::sensing {

std::optional<AudienceProof> prove_audience(const OrgSensingNode& node, const SensingRegistrationData& registration,
                                            uint64_t holder, uint64_t now_secs) {
  if (registration.holder != holder) return std::nullopt;
  if (!node.slots) return std::nullopt;
  auto installed = node.slots->owner_state.load();
  if (!installed) return std::nullopt;
  if (registration.audience_digest != org_audience_root(installed->owner_org())) return std::nullopt;
  const auto verdict = verify_delivery(node, registration.interest.owner_root, registration.interest, holder, now_secs);
  // The attestation is read through below, so an attested verdict without one is refused as well.
  if (verdict.kind != DeliveryVerdict::Kind::kAttested || !verdict.attestation) return std::nullopt;
  AudienceProof proof;
  proof.audience_digest = registration.audience_digest;
  proof.root = verdict.attestation->commitment;
  proof.authority = verdict.attestation->view.fingerprint;
  proof.attestation = verdict.attestation;
  return proof;
}

bool audience_proof_current(const AudienceProof& proof, org::OrgAuthoritySlots& slots) {
  auto installed = slots.owner_state.load();
  if (!installed) return false;
  const auto audience = org_audience_root(installed->owner_org());
  // The root was copied from the attestation's commitment, not from the registration, so it needs
  // its own comparison.
  if (proof.audience_digest != audience || proof.root != audience) return false;
  return same_authority(proof.authority, org::AuthorityFingerprint::capture(slots));
}

}  // namespace orv::sensing
