#include "redex/segment.h"

#include <algorithm>

#include "common/hash.h"

namespace orv::redex {
namespace {

// A file's first mapping reaches this far at least, and each new one twice
// as far as the one before, so a growing file is mapped anew only a few
// times; no payload lies past the largest heap.
constexpr uint64_t kFirstMapping = 64ull << 20;

}  // namespace

RedexSegment::RedexSegment(std::shared_ptr<PayloadFile> file, uint64_t len, Bytes recovered, uint64_t resident)
    : file_(std::move(file)), len_(len), map_(std::move(recovered)), resident_(resident) {}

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
  if (pos + entry.payload_len > heap_len()) return std::nullopt;
  if (!file_) {
    // Checked on the heap's bytes before any view is cut, so a mismatch
    // shares nothing.
    auto bytes = heap_.span().subspan(static_cast<size_t>(pos), entry.payload_len);
    if (!checksum_matches(entry.checksum_word, bytes)) return std::nullopt;
    return RedexEvent{heap_.view(static_cast<size_t>(pos), entry.payload_len), entry};
  }
  auto payload = view(pos, entry.payload_len);
  if (!payload || !checksum_matches(entry.checksum_word, payload->span())) return std::nullopt;
  return RedexEvent{std::move(*payload), entry};
}

std::optional<Bytes> RedexSegment::bytes(uint64_t from, uint64_t to) const {
  const uint64_t pos = std::min(from > base_ ? from - base_ : 0, heap_len());
  const uint64_t end = std::min(to > base_ ? to - base_ : 0, heap_len());
  if (end <= pos) return Bytes();
  if (!file_) return heap_.view(static_cast<size_t>(pos), static_cast<size_t>(end - pos));
  return view(pos, end - pos);
}

std::optional<Bytes> RedexSegment::view(uint64_t pos, uint64_t len) const {
  if (len == 0) return Bytes();
  // What was read since the pages were last dropped would pass the limit:
  // they go first, so the bytes of this read stay resident for its reader.
  if (touched_ > 0 && touched_ + len > resident_) {
    map_.drop_resident_pages();
    touched_ = 0;
  }
  touched_ += len;
  const uint64_t end = pos + len;
  if (map_.size() < end) {
    uint64_t reach = std::max({len_, uint64_t(map_.size()) * 2, kFirstMapping});
    reach = std::max(end, std::min(reach, kMaxHeapBytes));
    if (auto fresh = file_->map_payloads(reach)) {
      map_ = std::move(*fresh);
    } else {
      // No mapping to be had: this read gets a copy of its own.
      return file_->read_payloads(pos, len);
    }
  }
  return map_.slice(static_cast<size_t>(pos), static_cast<size_t>(len));
}

void RedexSegment::evict_prefix(uint64_t new_base) {
  if (new_base <= base_) return;
  uint64_t drop = std::min<uint64_t>(heap_len(), new_base - base_);
  if (file_) {
    // The live file now starts at the first byte kept: positions moved, and
    // the mapping shows the file that was replaced.
    len_ -= drop;
    map_ = Bytes();
    touched_ = 0;
  } else {
    heap_.drop_prefix(static_cast<size_t>(drop));
  }
  base_ += drop;
}

void RedexSegment::cut_to(uint64_t end) {
  const uint64_t keep = std::min(end > base_ ? end - base_ : 0, heap_len());
  if (file_) {
    len_ = keep;
    map_ = Bytes();
    touched_ = 0;
    return;
  }
  ByteHeap kept(static_cast<size_t>(keep));
  kept.append(heap_.span().first(static_cast<size_t>(keep)));
  heap_ = std::move(kept);
}

void RedexSegment::keep_readable() {
  if (!file_ || map_.size() >= len_) return;
  if (auto whole = file_->map_payloads(len_)) {
    map_ = std::move(*whole);
  } else if (auto copy = file_->read_payloads(0, len_)) {
    map_ = std::move(*copy);
  }
}

}  // namespace orv::redex
