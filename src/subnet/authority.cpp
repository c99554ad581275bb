/*
 * Looks up authorities and applies the shared time and signature rules.
 */
#include "subnet/authority.h"

#include <cstring>
#include <limits>
#include <vector>

#include "common/crypto.h"

namespace orv::subnet {

const SubnetAuthority* find_authority(std::span<const SubnetAuthority> authorities, const Key32& id) {
  for (const SubnetAuthority& a : authorities) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::optional<SubnetError> check_window(uint64_t now, uint64_t not_before, uint64_t not_after) {
  // Both bounds saturate, since unsigned wraparound would turn an early start into a huge one. A
  // window of 100 to 200 accepts 40 through 259: lower is 40, and 260 is already expired.
  uint64_t lower = not_before < kSubnetSkewSecs ? 0 : not_before - kSubnetSkewSecs;
  uint64_t upper = not_after > std::numeric_limits<uint64_t>::max() - kSubnetSkewSecs
                       ? std::numeric_limits<uint64_t>::max()
                       : not_after + kSubnetSkewSecs;
  if (now < lower) return SubnetError::not_yet_valid;
  if (now >= upper) return SubnetError::expired;
  return std::nullopt;
}

bool signature_valid(const Key32& key, std::string_view label, std::span<const uint8_t> body,
                     const Signature& signature) {
  // An invalid key is refused before any message is built.
  if (!crypto::ed25519_public_key_valid(key)) return false;
  std::vector<uint8_t> msg(label.size() + body.size());
  std::memcpy(msg.data(), label.data(), label.size());
  // An empty body may have a null data pointer, which memcpy must not receive.
  if (!body.empty()) std::memcpy(msg.data() + label.size(), body.data(), body.size());
  return crypto::ed25519_verify_strict(key, msg, signature);
}

}  // namespace orv::subnet
