/*
 * Turns identity-proof messages into bytes and back. The encoder picks a layout from the variant's
 * alternative and appends fields with no padding or length prefix; the decoder picks it from the
 * first byte and reads the same fields at fixed offsets. The two must change together, since a
 * field's position is its only label. Contents such as signatures are carried, not verified.
 */
#include "identity/proof_message.h"

#include <algorithm>

#include "common/le.h"

namespace orv::identity {
namespace {

enum Kind : uint8_t { kRequest = 0, kChallenge = 1, kProof = 2, kRefusal = 3 };

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  uint8_t b[8];
  le::put64(b, v);
  out.insert(out.end(), b, b + 8);
}

template <class A>
void put(std::vector<uint8_t>& out, const A& a) {
  out.insert(out.end(), a.begin(), a.end());
}

}  // namespace

// The final else takes whatever alternative the earlier branches don't name, so a new message type
// needs its own branch or it would go out marked as a refusal.
std::vector<uint8_t> encode_proof_message(const ProofMessage& message) {
  std::vector<uint8_t> out;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ProofRequest>) {
          out.push_back(kRequest);
          put_u64(out, m.request_id);
        } else if constexpr (std::is_same_v<T, ProofChallenge>) {
          out.push_back(kChallenge);
          put_u64(out, m.request_id);
          put(out, m.verifier.bytes);
          put(out, m.nonce);
        } else if constexpr (std::is_same_v<T, ProofResponse>) {
          out.push_back(kProof);
          put_u64(out, m.request_id);
          put(out, m.prover.bytes);
          put(out, m.nonce);
          put(out, m.signature);
        } else {
          out.push_back(kRefusal);
          put_u64(out, m.request_id);
        }
      },
      message);
  return out;
}

std::optional<ProofMessage> decode_proof_message(std::span<const uint8_t> b) {
  if (b.empty()) return std::nullopt;
  const uint8_t* p = b.data();
  // Each case checks the exact size before reading past the first byte. A proof is 1 + 8 + 32 + 32
  // + 64 = 137 bytes, which puts its fields at offsets 1, 9, 41 and 73.
  switch (b[0]) {
    case kRequest:
      if (b.size() != 9) return std::nullopt;
      return ProofRequest{le::u64(p + 1)};
    case kChallenge: {
      if (b.size() != 73) return std::nullopt;
      ProofChallenge m;
      m.request_id = le::u64(p + 1);
      std::copy_n(p + 9, 32, m.verifier.bytes.begin());
      std::copy_n(p + 41, 32, m.nonce.begin());
      return m;
    }
    case kProof: {
      if (b.size() != 137) return std::nullopt;
      ProofResponse m;
      m.request_id = le::u64(p + 1);
      std::copy_n(p + 9, 32, m.prover.bytes.begin());
      std::copy_n(p + 41, 32, m.nonce.begin());
      std::copy_n(p + 73, 64, m.signature.begin());
      return m;
    }
    case kRefusal:
      if (b.size() != 9) return std::nullopt;
      return ProofRefusal{le::u64(p + 1)};
    default:
      return std::nullopt;
  }
}

}  // namespace orv::identity
