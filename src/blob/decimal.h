// Counts, sizes and offsets in the blob errors' texts, in decimal: one
// definition for every file of the area that words such a text.
#pragma once

#include <cstdint>
#include <string>

namespace orv::blob::detail {

inline std::string n(uint64_t v) { return std::to_string(v); }

}  // namespace orv::blob::detail
