/*
 * Converts identity-proof messages to and from wire bytes and gives refusal codes a readable text.
 * Encoder and decoder share no layout table, so the field order one appends must match the fixed
 * offsets the other reads. Decoding checks the kind's exact length before copying any field after
 * the nonce.
 */
#include "mesh/proof/identity_messages.h"

#include <algorithm>

#include "common/le.h"

namespace orv::mesh {

std::string_view refusal_text(uint8_t reason) noexcept {
  switch (reason) {
    case 1:
      return "verifier busy";
    case 2:
      return "no live challenge";
    case 3:
      return "session incarnation replaced";
    case 4:
      return "claimed subject is not this session's peer";
    case 5:
      return "transcript signature did not verify";
    case 6:
      return "a different entity is already pinned to this routing id";
    // Reached by 0 and by codes above 6, so any byte has a text.
    default:
      return "no reason given";
  }
}

namespace {

template <size_t N>
void put(std::vector<uint8_t>& out, const std::array<uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}
// Reads N bytes unchecked; the caller must have verified the length.
template <size_t N>
std::array<uint8_t, N> get(const uint8_t* p) {
  std::array<uint8_t, N> a;
  std::copy_n(p, N, a.begin());
  return a;
}

}  // namespace

std::vector<uint8_t> encode_identity_message(const IdentityMessage& message) {
  std::vector<uint8_t> out(9);
  // The variant index is the kind byte, so reordering IdentityMessage's alternatives would break
  // the decoder's cases.
  out[0] = uint8_t(message.index());
  std::visit([&](const auto& m) { le::put64(out.data() + 1, m.nonce); }, message);
  if (auto* c = std::get_if<IdentityChallenge>(&message)) {
    put(out, c->verifier);
    put(out, c->challenge);
  } else if (auto* p = std::get_if<IdentityProof>(&message)) {
    put(out, p->prover);
    put(out, p->challenge);
    put(out, p->signature);
  } else if (auto* v = std::get_if<IdentityVerdict>(&message)) {
    out.push_back(v->accepted);
    out.push_back(v->reason);
  }
  return out;
}

std::optional<IdentityMessage> decode_identity_message(std::span<const uint8_t> b) {
  if (b.size() < 9) return std::nullopt;
  const uint64_t nonce = le::u64(b.data() + 1);
  switch (b[0]) {
    case 0:
      if (b.size() != 9) return std::nullopt;
      return ChallengeRequest{nonce};
    case 1:
      if (b.size() != 73) return std::nullopt;
      return IdentityChallenge{nonce, get<32>(b.data() + 9), get<32>(b.data() + 41)};
    case 2:
      if (b.size() != 137) return std::nullopt;
      // Offsets accumulate: 9 + 32 = 41, 41 + 32 = 73, 73 + 64 = 137, the required length.
      return IdentityProof{nonce, get<32>(b.data() + 9), get<32>(b.data() + 41), get<64>(b.data() + 73)};
    case 3:
      // A new reason code must raise this bound, or its verdicts are dropped here.
      if (b.size() != 11 || b[9] > 1 || b[10] > 6) return std::nullopt;
      return IdentityVerdict{nonce, b[9], b[10]};
    default:
      return std::nullopt;
  }
}

}  // namespace orv::mesh
