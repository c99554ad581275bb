// Reading the identity parts of a daemon snapshot: any input is read or
// refused; what is read has consistent offsets, a derived origin and, when an
// envelope is present, exactly the bytes after the flag.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "fuzz_target.h"
#include "identity/snapshot_identity.h"

ORV_FUZZ_TARGET(envelope_snapshot_fuzz, data, size) {
  using namespace orv::identity;
  auto s = read_snapshot_identity(std::span<const uint8_t>(data, size));
  if (!s) return 0;
  if (s->origin_hash != derive_origin_hash(s->entity_id)) orv::bug("origin not derived from the entity");
  size_t end = s->bindings_offset + s->bindings_len + 1 + (s->envelope ? kEnvelopeWireSize : 0);
  if (s->state_offset + s->state_len + 4 != s->bindings_offset || end != size) orv::bug("inconsistent framing");
  orv::SecretKey32 secret;
  (void)unseal_snapshot(secret, *s);
  return 0;
}
