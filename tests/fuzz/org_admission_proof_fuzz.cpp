// The "orv-org-admission" header value: both proof forms must decode or be
// refused cleanly, and a decoded proof must encode to a value that decodes
// to the same proof. (The varint reader accepts a non-shortest expiry, so
// bytes may differ; the signature covers the value, not its encoding.)
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "fuzz_target.h"
#include "org/admission_proof.h"
#include "org/org_admission.h"

ORV_FUZZ_TARGET(org_admission_proof_fuzz, data, size) {
  using namespace orv::org;
  std::span<const uint8_t> in(data, size);
  if (auto stream = OrgAdmissionProof::decode_stream(in)) {
    auto again = stream->encode();
    if (!again || OrgAdmissionProof::decode_stream(*again) != stream) orv::bug("a stream proof did not round-trip");
    if (!OrgAdmission::decode_credentials(in) && size <= kMaxProofLen) orv::bug("decode_credentials disagrees");
  }
  if (auto unary = OrgAdmissionProof::decode_unary(in)) {
    if (unary->stream) orv::bug("the unary form read a stream binding");
    auto again = unary->encode();
    if (!again || OrgAdmissionProof::decode_unary(*again) != unary) orv::bug("a unary proof did not round-trip");
    Digest32 digest{};
    OrgCall call = intent_for(*unary, unary->dispatcher.org, unary->membership.member, 1, digest, digest);
    (void)verify_signature(unary->membership.member, intent_digest(*unary, call), unary->signature);
    (void)unary->membership.verify_at(unary->expires_at_ns / 1'000'000'000ULL, 300);
    if (unary->grant) (void)unary->grant->verify_at(0, 0);
  }
  return 0;
}
