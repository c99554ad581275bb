// The in-memory payload heap of one channel and the index entries that point
// into it. A persistent channel's heap mirrors its live "dat" file byte for
// byte; an in-memory channel's heap is the only copy of its payloads.
//
// The segment has no lock: its channel uses it under the channel's state lock
// only, reads included (a read shares the heap's buffer with its views).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "redex/bytes.h"

namespace orv::redex {

inline constexpr uint32_t kChecksumMask = 0x0FFFFFFFu;
inline constexpr uint32_t kInlineFlag = 0x80000000u;
// Largest heap, in bytes (3 GiB).
inline constexpr uint64_t kMaxHeapBytes = 0xC0000000ull;

// The checksum word an append writes: the low 28 bits of XXH3-64 (seed 0).
uint32_t checksum_word(std::span<const uint8_t> payload) noexcept;

// One index entry; the same four fields as the 20-byte "idx" record.
struct RedexEntry {
  uint64_t seq = 0;
  uint32_t payload_offset = 0;
  uint32_t payload_len = 0;
  uint32_t checksum_word = 0;

  bool is_inline() const noexcept { return (checksum_word & kInlineFlag) != 0; }
  uint32_t checksum() const noexcept { return checksum_word & kChecksumMask; }
  // An inline entry's payload: payload_offset then payload_len, little-endian.
  std::array<uint8_t, 8> inline_payload() const noexcept;
  bool operator==(const RedexEntry&) const = default;
};

// An event read back: its payload and a copy of its entry (no timestamp).
struct RedexEvent {
  Bytes payload;
  RedexEntry entry;

  uint64_t seq() const noexcept { return entry.seq; }
  uint32_t checksum() const noexcept { return entry.checksum(); }
  bool is_inline() const noexcept { return entry.is_inline(); }
};

// Whether `payload` matches the low 28 bits of an entry's checksum word.
bool checksum_matches(uint32_t word, std::span<const uint8_t> payload) noexcept;

class RedexSegment {
 public:
  RedexSegment() = default;
  // An empty heap with room for `reserve` bytes.
  explicit RedexSegment(size_t reserve) : heap_(reserve) {}
  // A heap holding `bytes` from logical offset 0 (recovery).
  explicit RedexSegment(ByteHeap bytes) : heap_(std::move(bytes)) {}

  uint64_t base() const noexcept { return base_; }
  uint64_t heap_len() const noexcept { return heap_.size(); }
  uint64_t logical_end() const noexcept { return base_ + heap_.size(); }
  const ByteHeap& heap() const noexcept { return heap_; }

  // Adds payload bytes at the heap's end (copying the heap once when a view of
  // it is alive).
  void append(std::span<const uint8_t> payload) { heap_.append(payload); }
  // The entry's event, or nothing when its payload was evicted, lies outside
  // the heap or fails its checksum.
  std::optional<RedexEvent> read_entry(const RedexEntry& entry) const;
  // Drops the bytes below `new_base` (never past the logical end).
  void evict_prefix(uint64_t new_base);
  // Moves the base (compaction starting a new generation at 0; tests that
  // need offsets near 2^32).
  void set_base(uint64_t base) noexcept { base_ = base; }

 private:
  ByteHeap heap_;
  uint64_t base_ = 0;
};

}  // namespace orv::redex
