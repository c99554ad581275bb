/*
 * Writes and reads the compact form of an encoding, words it for people, and checks Reed-Solomon
 * shapes separately.
 */
#include "blob/encoding.h"

namespace orv::blob {

// The flag alone picks the form; k and m are not written for replication.
void Encoding::encode(codec::Writer& w) const {
  if (!reed_solomon) {
    w.variant_index(0);
    return;
  }
  w.variant_index(1);
  w.u8(k);
  w.u8(m);
}

// Returns k and m as read; their shape is the business of validate_rs_params.
codec::CodecResult<Encoding> Encoding::decode(codec::Reader& r) {
  auto index = r.variant_index(2);
  if (!index) return fail(index.error());
  if (*index == 0) return Encoding::replicated();
  auto k = r.u8();
  if (!k) return fail(k.error());
  auto m = r.u8();
  if (!m) return fail(m.error());
  return Encoding::rs(*k, *m);
}

std::string Encoding::debug_text() const {
  if (!reed_solomon) return "Replicated";
  return "ReedSolomon { k: " + std::to_string(k) + ", m: " + std::to_string(m) + " }";
}

Result<void, BlobError> validate_rs_params(uint8_t k, uint8_t m) {
  if (k == 0) return fail(backend("RS params: k must be >= 1; zero-data stripe is invalid"));
  if (m == 0) return fail(backend("RS params: m must be >= 1; zero-parity stripe cannot reconstruct losses"));
  // Summed wider than a byte: 200 + 100 stays 300, where uint8_t would wrap to 44 and pass.
  unsigned sum = unsigned{k} + unsigned{m};
  if (sum > 255) {
    return fail(backend("RS params: k + m = " + std::to_string(sum) + " exceeds the wire-format maximum 255"));
  }
  return {};
}

}  // namespace orv::blob
