/*
 * Hashes a fixed label followed by the entity id, 28 + 32 = 60 bytes, and formats the start of the
 * digest as grouped hex.
 */
#include "identity/root_fingerprint.h"

#include <algorithm>
#include <array>

#include "common/hash.h"

namespace orv::identity {

std::string root_fingerprint(const EntityId& entity_id) {
  std::array<uint8_t, kRootFingerprintLabel.size() + 32> input{};
  std::copy(kRootFingerprintLabel.begin(), kRootFingerprintLabel.end(), input.begin());
  std::copy(entity_id.bytes.begin(), entity_id.bytes.end(), input.begin() + kRootFingerprintLabel.size());
  auto digest = orv::hash::sha256(input);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(19);
  for (size_t i = 0; i < 8; ++i) {
    // Dashes go before bytes 2, 4 and 6, giving 16 digits + 3 dashes = 19.
    if (i > 0 && i % 2 == 0) out.push_back('-');
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace orv::identity
