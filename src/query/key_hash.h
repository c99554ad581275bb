// The hash of the engine's in-memory tables (join build tables, distinct
// sets, the cache index): XXH3 seeded once per process at random, so input
// cannot aim its keys at one bucket across runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "behavior/tag.h"
#include "common/hash.h"

namespace orv::query {

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    return hash::xxh3_64(hash::as_bytes(s), behavior::map_hash_key().k0 | 1);
  }
  size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
};

}  // namespace orv::query
