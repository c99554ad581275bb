// Signed DazaDE envelopes from outside: an arbitrary action, issued-at time,
// verifier clock, blast hash and signature bundle go through the bundle
// check and the ICE check. Neither may crash, an oversized bundle must be
// refused before any signature is examined, and nothing forged may pass.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/error.h"
#include "dazade/verifier.h"
#include "fuzz_target.h"
#include "identity/entity_keypair.h"

namespace {

uint64_t take_u64(const uint8_t*& p, size_t& n) {
  uint64_t v = 0;
  const size_t k = std::min<size_t>(8, n);
  std::memcpy(&v, p, k);
  p += k;
  n -= k;
  return v;
}

const orv::dazade::OperatorRegistry& registry() {
  static const orv::dazade::OperatorRegistry reg = [] {
    orv::dazade::OperatorRegistry r;
    for (uint8_t i = 1; i <= 3; ++i) {
      std::array<uint8_t, 32> seed{};
      seed.fill(i);
      auto k = orv::identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
      r.insert(i, k.entity_id().bytes);  // ids 1..3 so the fuzzer can name them
    }
    return r;
  }();
  return reg;
}

}  // namespace

ORV_FUZZ_TARGET(dazade_verify_fuzz, data, size) {
  using namespace orv::dazade;
  const uint8_t* p = data;
  size_t n = size;
  const uint64_t now = take_u64(p, n);
  const uint64_t issued = take_u64(p, n);
  const uint64_t threshold = n ? *p : 0;
  if (n) ++p, --n;
  BlastHash hash{};
  const size_t hk = std::min<size_t>(32, n);
  std::memcpy(hash.data(), p, hk);
  p += hk;
  n -= hk;
  orv::codec::Reader r(std::span<const uint8_t>(p, n));
  auto event = AdminEvent::decode(r);
  if (!event) return 0;
  const size_t used = n - r.remaining();
  p += used;
  n -= used;
  std::vector<OperatorSignature> bundle;
  while (n >= 2 && bundle.size() < 200) {
    OperatorSignature s;
    s.operator_id = p[0] % 5;
    const size_t len = std::min<size_t>(p[1], n - 2);
    s.signature.assign(p + 2, p + 2 + len);
    p += 2 + len;
    n -= 2 + len;
    bundle.push_back(std::move(s));
  }
  const std::vector<uint8_t> payload(data, data + std::min<size_t>(size, 40));
  auto b = registry().verify_bundle(bundle, payload, threshold);
  if (bundle.size() > std::max<uint64_t>(threshold, 64)) {
    if (b || b.error().kind != AdminVerifyErrorKind::InsufficientSignatures) orv::bug("oversized bundle examined");
  }
  // No key signed anything here, so only an empty requirement can pass.
  if (b && threshold > 0) orv::bug("a forged bundle passed");
  if (auto action = IceAction::from_event(*event)) {
    AdminVerifier v(registry(), threshold);
    if (v.check_ice(bundle, *action, issued, hash, now)) orv::bug("a forged ICE commit passed");
  }
  return 0;
}
