// Fold publications from peers: any bytes are decoded by each kind's layout
// or refused, a decoded envelope re-encodes to bytes that decode to the same
// envelope, and dispatching the bytes into a node's folds never crashes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "behavior/fold.h"
#include "common/error.h"
#include "fuzz_target.h"

using namespace orv::behavior;

namespace {

const orv::identity::EntityKeypair& sender() {
  static const auto kp = [] {
    std::array<uint8_t, 32> seed{};
    seed.fill(9);
    return orv::identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
  }();
  return kp;
}

}  // namespace

ORV_FUZZ_TARGET(fold_envelope_fuzz, data, size) {
  const std::span<const uint8_t> in(data, size);
  for (FoldKind kind : {FoldKind::Capability, FoldKind::Resource, FoldKind::Island}) {
    orv::codec::Reader r(in);
    auto env = FoldEnvelope::decode(r, kind);
    if (!env) continue;
    std::vector<uint8_t> bytes;
    if (!orv::codec::encode(*env, bytes)) continue;
    // Compared as bytes: a NaN load is never equal to itself.
    orv::codec::Reader again(bytes);
    auto back = FoldEnvelope::decode(again, kind);
    std::vector<uint8_t> rewritten;
    if (!back || !orv::codec::encode(*back, rewritten) || rewritten != bytes) {
      orv::bug("envelope does not survive re-encoding");
    }
  }
  static NodeFolds folds;
  (void)folds.registry.dispatch(in, sender().entity_id());
  // The same bytes signed by the sender reach the fold rules too.
  orv::codec::Reader r(in);
  if (auto env = FoldEnvelope::decode(r, FoldKind::Island)) {
    env->publisher = sender().node_id();
    env->sign(sender());
    std::vector<uint8_t> bytes;
    if (orv::codec::encode(*env, bytes)) (void)folds.registry.dispatch(bytes, sender().entity_id());
  }
  return 0;
}
