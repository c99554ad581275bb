// Stream ids derived from labels, so two parties agree on a stream without
// exchanging its id.
#pragma once

#include <cstdint>
#include <string_view>

namespace orv::wire {

// Bit 49 marks a label-derived id; bits 0-47 carry the label's XXH3-64 hash.
inline constexpr uint64_t kLabelStreamIdTag = uint64_t{1} << 49;
inline constexpr uint64_t kLabelStreamHashMask = (uint64_t{1} << 48) - 1;

uint64_t stream_id_from_label(std::string_view label) noexcept;

}  // namespace orv::wire
