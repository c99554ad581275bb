// Identity-proof messages: decode, re-encode, and run a decoded proof through
// the verifier's table and signature check.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "fuzz_target.h"
#include "identity/proof_message.h"

namespace {
// One table serves every input in the process, so challenges issued for a request stay in it while
// later responses are tried.
orv::identity::IdentityChallenges& table() {
  static orv::identity::IdentityChallenges t;
  return t;
}
}  // namespace

ORV_FUZZ_TARGET(proof_message_fuzz, data, size) {
  using namespace orv::identity;
  std::span<const uint8_t> in(data, size);
  auto msg = decode_proof_message(in);
  if (!msg) return 0;
  auto again = encode_proof_message(*msg);
  // The four-iterator form compares lengths too, so input bytes that the decoder ignored would
  // show up here as a difference.
  if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) orv::bug("message does not re-encode");
  if (auto* proof = std::get_if<ProofResponse>(&*msg)) {
    uint64_t peer = derive_node_id(proof->prover);
    if (table().consume_challenge(peer, proof->request_id, proof->nonce, proof->request_id)) {
      orv::bug("consumed a challenge that was never issued");
    }
    // The first check gets the node id derived from the prover; the second gets the request id in
    // that place and 0 as the request id. Both results are ignored.
    EntityId verifier;
    (void)verify_proof(verifier, proof->prover, peer, proof->request_id, proof->nonce, proof->signature);
    (void)verify_proof(verifier, proof->prover, proof->request_id, 0, proof->nonce, proof->signature);
  } else if (auto* req = std::get_if<ProofRequest>(&*msg)) {
    (void)table().issue_challenge(req->request_id, 1, req->request_id);
  }
  return 0;
}
