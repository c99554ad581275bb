// Membership message decoding: never crashes, and whatever decodes encodes
// back to a message that decodes to the same value.
#include <cstdint>
#include <cstdlib>

#include "fuzz_target.h"
#include "wire/membership.h"

ORV_FUZZ_TARGET(membership_decode_fuzz, data, size) {
  using namespace orv::wire;
  auto r = decode_membership(std::span<const uint8_t>(data, size));
  if (!r) {
    (void)r.error().to_string();
    return 0;
  }
  if (!*r) {
    if (size != 0) std::abort();
    return 0;
  }
  auto bytes = encode_membership(**r);
  auto again = decode_membership(bytes);
  if (!again || !*again || !(**again == **r)) std::abort();
  return 0;
}
