// Helpers of the sensing tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "sensing/interest.h"

namespace orv::sensing::testing {

// Spaces are dropped so that long vectors can be written in groups: "0a ff" decodes like "0aff".
// Other separators stay in and reach the decoder.
inline std::vector<uint8_t> unhex(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != ' ') clean.push_back(c);
  }
  return *hex::decode(clean);
}

inline std::string hex_of(std::span<const uint8_t> b) { return hex::encode(b); }

inline Digest32 filled(uint8_t v) {
  Digest32 d;
  d.fill(v);
  return d;
}

inline std::vector<uint8_t> repeat(uint8_t v, size_t n) { return std::vector<uint8_t>(n, v); }

// Joins the parts in order, so an expected encoding can be spelled out element by element.
inline std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace orv::sensing::testing
