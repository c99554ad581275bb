// Sensing attestation decoding: never crashes, and whatever decodes encodes
// to bytes that decode to the same attestation with the same signing digest.
#include <cstdint>
#include <cstdlib>

#include "fuzz_target.h"
#include "sensing/attestation.h"

ORV_FUZZ_TARGET(sensing_attestation_fuzz, data, size) {
  using namespace orv::sensing;
  auto a = SignedSensingAttestation::decode(std::span<const uint8_t>(data, size));
  if (!a) return 0;
  auto bytes = a->encode();
  // Carried nanoseconds can lengthen the seconds by a byte per duration
  // (2 here), so only an input that close to the limit may fail to encode.
  if (!bytes) {
    if (size + 2 <= kMaxSensingMessageBytes) std::abort();
    return 0;
  }
  auto again = SignedSensingAttestation::decode(*bytes);
  if (!again || !(*again == *a)) std::abort();
  if (again->attestation.signing_digest() != a->attestation.signing_digest()) std::abort();
  return 0;
}
