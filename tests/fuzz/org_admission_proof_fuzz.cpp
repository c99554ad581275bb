// The "orv-org-admission" header value: both proof forms must decode or be
// refused cleanly, and a decoded proof must encode back to exactly the bytes
// it was read from (the unary form up to where it stops reading).
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "org/admission_proof.h"
#include "org/org_admission.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::org;
  std::span<const uint8_t> in(data, size);
  if (auto stream = OrgAdmissionProof::decode_stream(in)) {
    auto again = stream->encode();
    if (!again || again->size() != size || !std::equal(again->begin(), again->end(), data)) {
      orv::bug("a stream proof did not encode back to its bytes");
    }
    if (!OrgAdmission::decode_credentials(in) && size <= kMaxProofLen) orv::bug("decode_credentials disagrees");
  }
  if (auto unary = OrgAdmissionProof::decode_unary(in)) {
    if (unary->stream) orv::bug("the unary form read a stream binding");
    auto again = unary->encode();
    if (!again || again->size() > size || !std::equal(again->begin(), again->end(), data)) {
      orv::bug("a unary proof did not encode back to its prefix");
    }
    Digest32 digest{};
    OrgCall call = intent_for(*unary, unary->dispatcher.org, unary->membership.member, 1, digest, digest);
    (void)verify_signature(unary->membership.member, intent_digest(*unary, call), unary->signature);
    (void)unary->membership.verify_at(unary->expires_at_ns / 1'000'000'000ULL, 300);
    if (unary->grant) (void)unary->grant->verify_at(0, 0);
  }
  return 0;
}
