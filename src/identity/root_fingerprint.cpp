#include "identity/root_fingerprint.h"

#include "common/hash.h"

namespace orv::identity {

std::string root_fingerprint(const EntityId& entity_id) {
  orv::hash::Blake3Hasher h;
  h.update(orv::hash::as_bytes(kRootFingerprintLabel));
  h.update(entity_id.span());
  auto digest = h.finalize();
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(19);
  for (size_t i = 0; i < 8; ++i) {
    if (i > 0 && i % 2 == 0) out.push_back('-');
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace orv::identity
