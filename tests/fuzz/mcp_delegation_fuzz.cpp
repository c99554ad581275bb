// A valid delegation chain and signature envelope with arbitrary bytes
// folded in, checked as a bridged tool call's delegation headers: any
// change to a signed byte is refused, and every refusal maps to one of the
// invoke handler's delegation refusals.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/le.h"
#include "fuzz_target.h"
#include "identity/delegation_chain.h"
#include "mcp/invoke.h"

using namespace orv;

namespace {
constexpr uint64_t kNow = 1'900'000'000;

struct Fixture {
  identity::EntityKeypair root = identity::EntityKeypair::generate();
  identity::EntityKeypair leaf = identity::EntityKeypair::generate();
  std::vector<uint8_t> chain;
  std::vector<uint8_t> envelope;
  std::vector<uint8_t> body{'{', '}'};
  Fixture() {
    chain = identity::DelegationChain::issue_gateway_grant(root, 0, leaf.entity_id(), 3600, 1, kNow - 10)->to_bytes();
    auto payload = identity::invoke_delegation_signing_payload("tool", body, kNow, 7);
    auto sig = leaf.sign(payload);
    envelope.resize(16);
    le::put64(envelope.data(), kNow);
    le::put64(envelope.data() + 8, 7);
    envelope.insert(envelope.end(), sig.begin(), sig.end());
  }
};
}  // namespace

ORV_FUZZ_TARGET(mcp_delegation_fuzz, data, size) {
  static Fixture f;
  if (size < 2) return 0;
  // Byte 0 picks the header, byte 1 the shape (fold in place, cut, or grow).
  std::vector<uint8_t> chain = f.chain, envelope = f.envelope;
  std::vector<uint8_t>& target = (data[0] & 1) ? envelope : chain;
  const uint8_t* rest = data + 2;
  const size_t n = size - 2;
  switch (data[1] % 3) {
    case 0:
      for (size_t i = 0; i < n; ++i) target[(i * 131 + data[0]) % target.size()] ^= rest[i];
      break;
    case 1: target.resize(n % (target.size() + 1)); break;
    default: target.insert(target.end(), rest, rest + n); break;
  }
  // A fresh verifier each run: no replay cache carried between inputs.
  identity::InvokeDelegationSettings s;
  s.root = f.root.entity_id();
  s.clock = [] { return kNow; };
  identity::InvokeDelegationVerifier verifier(s);
  auto r = identity::verify_for_invoke(verifier, "tool", f.body, chain, envelope);
  if (r) {
    if (chain != f.chain || envelope != f.envelope) std::abort();
  } else {
    const auto mapped = mcp::delegation_invoke_error(r.error());
    if (mapped.message.empty()) std::abort();
  }
  return 0;
}
