// The payload bytes of one channel and the index entries that point into
// them. An in-memory channel keeps its payloads in a heap, their only copy.
// A persistent channel's segment is its live "dat" file, byte for byte: it
// holds none of the bytes itself, only their length, and reads cut views
// out of a block it read from the file, so what the channel keeps is bounded
// by a setting instead of by the data it holds. Reads, not a mapping: a
// "dat" cut from outside while the channel is open makes the payloads it
// lost fail their reads, never ends the process.
//
// The segment has no lock: its channel uses it under the channel's state lock
// only, reads included (a read shares the heap's buffer with its views, and
// may read a new block).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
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

// What an entry counts against a channel's byte limit.
inline uint64_t retained_cost_of(const RedexEntry& e) noexcept {
  return e.is_inline() ? 20 : uint64_t(e.payload_len) + 20;
}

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

// Where a persistent channel's payload bytes are: its live "dat" file.
// Called under the channel's state lock.
class PayloadFile {
 public:
  virtual ~PayloadFile() = default;
  // The bytes [pos, pos + len) of the live "dat", read into a buffer of
  // their own; nothing when they cannot all be read.
  virtual std::optional<Bytes> read_payloads(uint64_t pos, uint64_t len) noexcept = 0;
  // The same, fewer bytes where the file ends sooner (a file cut from
  // outside); nothing when the read fails.
  virtual std::optional<Bytes> read_upto(uint64_t pos, uint64_t len) noexcept = 0;
  // What reads the live "dat" as it is now once the channel has let its
  // files go (a descriptor of its own); nothing when there is none.
  virtual std::shared_ptr<PayloadFile> keep_open() noexcept = 0;
};

class RedexSegment {
 public:
  RedexSegment() = default;
  // An empty heap with room for `reserve` bytes.
  explicit RedexSegment(size_t reserve) : heap_(reserve) {}
  // A heap holding `bytes` from logical offset 0.
  explicit RedexSegment(ByteHeap bytes) : heap_(std::move(bytes)) {}
  // A persistent channel's segment: the `len` bytes of the live "dat" from
  // logical offset 0, read through `file` a block at a time; at most
  // `resident` bytes of the blocks read stay cached for later reads.
  RedexSegment(std::shared_ptr<PayloadFile> file, uint64_t len, uint64_t resident);

  bool on_file() const noexcept { return file_ != nullptr; }
  uint64_t base() const noexcept { return base_; }
  uint64_t heap_len() const noexcept { return file_ ? len_ : heap_.size(); }
  uint64_t logical_end() const noexcept { return base_ + heap_len(); }

  // Adds payload bytes at the heap's end (copying the heap once when a view of
  // it is alive). A segment on a file only counts them: the caller has
  // written them to the file.
  void append(std::span<const uint8_t> payload) {
    if (file_) {
      len_ += payload.size();
    } else {
      heap_.append(payload);
    }
  }
  // A segment on a file counts `n` more bytes the caller has written to it.
  void append_on_file(uint64_t n) noexcept { len_ += n; }
  // Readies the heap for `extra` more bytes (ByteHeap::prepare); nothing on
  // a file.
  void prepare(size_t extra) noexcept {
    if (!file_) heap_.prepare(extra);
  }
  bool prepared(size_t extra) const noexcept { return file_ || heap_.prepared(extra); }
  // The entry's event, or nothing when its payload was evicted, lies outside
  // the heap or fails its checksum.
  std::optional<RedexEvent> read_entry(const RedexEntry& entry) const;
  // The bytes of logical offsets [from, to), clamped to what the segment
  // holds; nothing when a file's bytes cannot be read.
  std::optional<Bytes> bytes(uint64_t from, uint64_t to) const;
  // Drops the bytes below `new_base` (never past the logical end). On a file
  // the caller has replaced the file by one that starts at the first byte
  // kept.
  void evict_prefix(uint64_t new_base);
  // Keeps only the bytes below logical offset `end`, in a buffer of exactly
  // their size. On a file the caller has replaced the file by one holding
  // just those.
  void cut_to(uint64_t end);
  // Moves the base (compaction starting a new generation at 0; tests that
  // need offsets near 2^32).
  void set_base(uint64_t base) noexcept { base_ = base; }
  // Makes every byte readable without the file's descriptor (the channel is
  // about to let its files go, and reads go on after that).
  void keep_readable();
  // Memory-channel heap (tests).
  const ByteHeap& heap() const noexcept { return heap_; }

 private:
  // A view of heap positions [pos, pos + len), all inside the segment.
  std::optional<Bytes> view(uint64_t pos, uint64_t len) const;

  ByteHeap heap_;
  uint64_t base_ = 0;
  // A view of [pos, pos + len) from a cached block, if one holds them.
  std::optional<Bytes> cached(uint64_t pos, uint64_t len) const;
  void drop_cache() noexcept;

  // On a file: its length, and the blocks last read from it by the file
  // position they start at, at most `resident_` bytes of them, the oldest
  // going first.
  std::shared_ptr<PayloadFile> file_;
  uint64_t len_ = 0;
  mutable std::map<uint64_t, Bytes> blocks_;
  mutable std::deque<uint64_t> block_order_;
  mutable uint64_t cached_bytes_ = 0;
  // The block that served the last cached read (a node of blocks_, which a
  // move of the map keeps), or null.
  mutable const Bytes* last_ = nullptr;
  mutable uint64_t last_start_ = 0;
  uint64_t resident_ = 0;
};

}  // namespace orv::redex
