#include "redex/segment.h"

#include <algorithm>

#include "common/hash.h"

namespace orv::redex {

uint32_t checksum_word(std::span<const uint8_t> payload) noexcept {
  return static_cast<uint32_t>(hash::xxh3_64(payload)) & kChecksumMask;
}

bool checksum_matches(uint32_t word, std::span<const uint8_t> payload) noexcept {
  return ((word ^ static_cast<uint32_t>(hash::xxh3_64(payload))) & kChecksumMask) == 0;
}

std::array<uint8_t, 8> RedexEntry::inline_payload() const noexcept {
  std::array<uint8_t, 8> out{};
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(payload_offset >> (8 * i));
    out[4 + i] = static_cast<uint8_t>(payload_len >> (8 * i));
  }
  return out;
}

std::optional<RedexEvent> RedexSegment::read_entry(const RedexEntry& entry) const {
  if (entry.is_inline()) {
    auto bytes = entry.inline_payload();
    if (!checksum_matches(entry.checksum_word, bytes)) return std::nullopt;
    return RedexEvent{Bytes::copy_of(bytes), entry};
  }
  if (entry.payload_offset < base_) return std::nullopt;
  uint64_t pos = entry.payload_offset - base_;
  if (pos + entry.payload_len > heap_.size()) return std::nullopt;
  // Checked on the heap's bytes before any view is cut, so a mismatch shares
  // nothing.
  auto bytes = heap_.span().subspan(static_cast<size_t>(pos), entry.payload_len);
  if (!checksum_matches(entry.checksum_word, bytes)) return std::nullopt;
  return RedexEvent{heap_.view(static_cast<size_t>(pos), entry.payload_len), entry};
}

void RedexSegment::evict_prefix(uint64_t new_base) {
  if (new_base <= base_) return;
  uint64_t drop = std::min<uint64_t>(heap_.size(), new_base - base_);
  heap_.drop_prefix(static_cast<size_t>(drop));
  base_ += drop;
}

}  // namespace orv::redex
