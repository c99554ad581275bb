// The blobs of the file-system crash test, the same in the child that stores
// them and the parent that checks them: blob i of a seed has a size from 0 to
// 8 MiB and content from a fast generator.
#pragma once

#include <cstdint>
#include <vector>

namespace orv::blob::crash {

inline constexpr uint64_t kBlobs = 2000;
inline constexpr uint64_t kMaxSize = 8u << 20;

inline uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline std::vector<uint8_t> blob(uint64_t seed, uint64_t i) {
  uint64_t s = seed * 1'000'003 + i;
  size_t size = splitmix(s) % (kMaxSize + 1);
  std::vector<uint8_t> out(size);
  size_t pos = 0;
  for (; pos + 8 <= size; pos += 8) {
    uint64_t v = splitmix(s);
    for (int b = 0; b < 8; ++b) out[pos + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  uint64_t v = splitmix(s);
  for (int b = 0; pos < size; ++pos, ++b) out[pos] = static_cast<uint8_t>(v >> (8 * b));
  return out;
}

}  // namespace orv::blob::crash
