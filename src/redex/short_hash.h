// XXH3-64 (seed 0) of the short inputs an append hashes per event: a small
// payload and the 20 bytes each "idx" record's check covers. Inlined into
// the caller, so that a record's fixed length folds into the code and a
// 64-byte payload pays no call into the library; longer inputs go to the
// shared entry, which picks the CPU's widest vector unit. The value is the
// library's for every input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/hash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace orv::redex {

inline uint64_t xxh3_short(const uint8_t* p, size_t n) noexcept {
  if (n < hash::kXxh3VectorFrom) return XXH3_64bits(p, n);
  return hash::xxh3_64(std::span<const uint8_t>(p, n));
}

}  // namespace orv::redex
