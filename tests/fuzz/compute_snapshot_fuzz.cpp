// Reads arbitrary bytes as a daemon state snapshot. Whatever is accepted
// must keep the identity invariants and write back to the same bytes; its
// subscription bindings, when they read, write back to the same bytes too
// unless a later entry replaced an earlier one.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "compute/state_snapshot.h"
#include "fuzz_target.h"
#include "identity/entity_keypair.h"

ORV_FUZZ_TARGET(compute_snapshot_fuzz, data, size) {
  using namespace orv::compute;
  std::vector<uint8_t> in(data, data + size);
  // Half the inputs get a consistent header, so the reader's later checks
  // are reached and not only the identity refusals.
  if (size >= kSnapshotHeaderSize && (data[5] & 1)) {
    std::memcpy(in.data(), "CDS1", 4);
    // Both forms: without and with the chain head's payload.
    in[4] = (data[6] & 1) ? kSnapshotVersionWithHeadPayload : kSnapshotVersion;
    orv::identity::EntityId id(std::span<const uint8_t, 32>(in.data() + 5, 32));
    const uint64_t origin = orv::identity::derive_origin_hash(id);
    for (int i = 0; i < 8; ++i) {
      in[45 + i] = static_cast<uint8_t>(origin >> (8 * i));
      in[61 + i] = in[37 + i];
    }
  }
  auto s = StateSnapshot::from_bytes(in);
  if (!s) return 0;
  if (s->through_seq != s->head_link.sequence) std::abort();
  if (s->head_link.origin_hash != orv::identity::derive_origin_hash(s->entity_id)) std::abort();
  if (!s->observed.empty() || s->version != in[4]) std::abort();
  if ((s->version == kSnapshotVersion) != s->head_payload.empty()) std::abort();
  auto back = s->try_to_bytes();
  if (!back || *back != in) std::abort();
  if (auto bindings = decode_bindings(s->bindings_bytes)) {
    auto again = encode_bindings(*bindings);
    if (again.size() > s->bindings_bytes.size()) std::abort();
    if (again.size() == s->bindings_bytes.size() && again != s->bindings_bytes) std::abort();
    if (decode_bindings(again) != bindings) std::abort();
  }
  return 0;
}
