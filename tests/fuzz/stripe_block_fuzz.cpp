// Decodes arbitrary bytes as one stripe of an erasure-coded leaf. A stripe
// that decodes passes its checks and encodes back to an equal stripe.
#include <cstdint>
#include <cstdlib>

#include "blob/stripe.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(stripe_block_fuzz, data, size) {
  using namespace orv::blob;
  auto stripe = decode_stripe_block({data, size});
  if (!stripe) return 0;
  if (!stripe->validate()) std::abort();
  std::vector<uint8_t> wire;
  if (!orv::codec::encode(*stripe, wire)) std::abort();
  auto again = decode_stripe_block(wire);
  if (!again || *again != *stripe) std::abort();
  (void)stripe->data_size();
  return 0;
}
