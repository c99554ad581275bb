// How stored chunks are protected: plain replication or Reed-Solomon stripes
// of k data and m parity chunks. The same compact form appears inside
// references, stripes and tree nodes.
#pragma once

#include <cstdint>
#include <string>

#include "blob/blob_error.h"
#include "common/codec.h"

namespace orv::blob {

struct Encoding {
  bool reed_solomon = false;
  uint8_t k = 0;
  uint8_t m = 0;

  static Encoding replicated() { return {}; }
  static Encoding rs(uint8_t k, uint8_t m) { return {true, k, m}; }
  static Encoding default_reed_solomon() { return rs(10, 4); }

  // Variant index 0, or 1 followed by k and m as raw bytes.
  void encode(codec::Writer& w) const;
  static codec::CodecResult<Encoding> decode(codec::Reader& r);

  // "Replicated" or "ReedSolomon { k: K, m: M }".
  std::string debug_text() const;

  friend bool operator==(const Encoding&, const Encoding&) = default;
};

// The Reed-Solomon shape checks, in order: k >= 1, m >= 1, k + m <= 255.
Result<void, BlobError> validate_rs_params(uint8_t k, uint8_t m);

}  // namespace orv::blob
