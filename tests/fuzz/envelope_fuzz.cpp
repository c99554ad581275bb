// Identity-envelope opening: the first 209 bytes are an envelope, the next 32
// the context; opening with a fixed target key must never crash and must
// only ever succeed with the attested entity's own key.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "fuzz_target.h"
#include "identity/identity_envelope.h"

ORV_FUZZ_TARGET(envelope_fuzz, data, size) {
  using namespace orv::identity;
  if (size < kEnvelopeWireSize + 32) return 0;
  std::span<const uint8_t, kEnvelopeWireSize> wire(data, kEnvelopeWireSize);
  auto env = IdentityEnvelope::from_bytes(wire);
  if (!env) return 0;
  auto again = env->to_bytes();
  if (!std::equal(again.begin(), again.end(), wire.begin())) orv::bug("envelope does not re-encode to its input");
  Context32 context{};
  std::copy_n(data + kEnvelopeWireSize, 32, context.begin());
  orv::SecretKey32 target_secret;
  for (size_t i = 0; i < 32; ++i) target_secret[i] = static_cast<uint8_t>(i * 7 + 1);
  auto kp = open_identity(*env, target_secret, context, env->signer_pub);
  if (kp && kp->entity_id() != env->signer_pub) orv::bug("opened an identity other than the signer");
  return 0;
}
