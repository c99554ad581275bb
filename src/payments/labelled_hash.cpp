/*
 * Feeds a label and its parts into one incremental BLAKE3 state, so nothing is concatenated first
 * and the order of the parts matters.
 */
#include "payments/labelled_hash.h"

#include "common/hash.h"
#include "common/hex.h"

namespace orv::payments {

std::string derive_labelled_hash(std::string_view label, std::initializer_list<std::string_view> parts) {
  hash::Blake3Hasher h;
  h.update(hash::as_bytes(label));
  for (std::string_view p : parts) {
    // Without the length, {"ab", "c"} and {"a", "bc"} would feed the same bytes and collide.
    std::string len = le64(p.size());
    h.update(hash::as_bytes(len));
    h.update(hash::as_bytes(p));
  }
  return hex::encode(h.finalize());
}

std::string le64(uint64_t v) {
  std::string out(8, '\0');
  // Shifts give the same bytes on any host: 258 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

std::string blake3_hex(std::string_view bytes) { return hex::encode(hash::blake3(hash::as_bytes(bytes))); }

}  // namespace orv::payments
