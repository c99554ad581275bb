#include "redex/segment.h"

#include <algorithm>

#include "common/hash.h"
#include "redex/short_hash.h"

namespace orv::redex {
namespace {

// Bytes of "dat" read at a time: a pass over small events costs one read per
// block, not one per event.
constexpr uint64_t kPayloadBlock = 64ull << 10;
// A closed channel holding at most this many payload bytes keeps them in
// memory; a longer one keeps a descriptor of its "dat".
constexpr uint64_t kHeldOnClose = 16ull << 20;

// A closed channel's file once its bytes are held: nothing more to read.
class NoFile final : public PayloadFile {
 public:
  std::optional<Bytes> read_payloads(uint64_t, uint64_t) noexcept override { return std::nullopt; }
  std::optional<Bytes> read_upto(uint64_t, uint64_t) noexcept override { return std::nullopt; }
  std::shared_ptr<PayloadFile> keep_open() noexcept override { return nullptr; }
};

std::shared_ptr<PayloadFile> no_file() {
  static const auto none = std::make_shared<NoFile>();
  return none;
}

}  // namespace

RedexSegment::RedexSegment(std::shared_ptr<PayloadFile> file, uint64_t len, uint64_t resident)
    : file_(std::move(file)), len_(len), resident_(resident) {}

uint32_t checksum_word(std::span<const uint8_t> payload) noexcept {
  return static_cast<uint32_t>(xxh3_short(payload.data(), payload.size())) & kChecksumMask;
}

bool checksum_matches(uint32_t word, std::span<const uint8_t> payload) noexcept {
  return ((word ^ static_cast<uint32_t>(xxh3_short(payload.data(), payload.size()))) & kChecksumMask) == 0;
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

std::optional<Bytes> RedexSegment::cached(uint64_t pos, uint64_t len) const {
  // Reads go block by block: the one that served the last read first.
  if (last_ && pos >= last_start_ && pos + len <= last_start_ + last_->size()) {
    return last_->slice(static_cast<size_t>(pos - last_start_), static_cast<size_t>(len));
  }
  auto it = blocks_.upper_bound(pos);
  if (it == blocks_.begin()) return std::nullopt;
  --it;
  if (pos + len > it->first + it->second.size()) return std::nullopt;
  last_start_ = it->first;
  last_ = &it->second;
  return it->second.slice(static_cast<size_t>(pos - it->first), static_cast<size_t>(len));
}

void RedexSegment::drop_cache() noexcept {
  last_ = nullptr;
  blocks_.clear();
  block_order_.clear();
  cached_bytes_ = 0;
}

std::optional<Bytes> RedexSegment::view(uint64_t pos, uint64_t len) const {
  if (len == 0) return Bytes();
  if (auto hit = cached(pos, len)) return hit;
  // A payload larger than a block, or across the edge of one, gets a
  // buffer of its own.
  const uint64_t block = std::min(kPayloadBlock, resident_);
  const uint64_t start = block > 0 ? pos / block * block : pos;
  if (len >= block || pos + len > start + block) return file_->read_payloads(pos, len);
  // Blocks sit at multiples of their size, so a later read of the same
  // bytes finds the block again. None holds bytes past the segment.
  const uint64_t n = std::min(block, len_ - start);
  auto got = file_->read_upto(start, n);
  // A file cut from outside may end before the payload does.
  if (!got || got->size() < pos + len - start) return std::nullopt;
  const uint64_t held = got->size();
  last_ = nullptr;
  if (auto old = blocks_.find(start); old != blocks_.end()) {
    // A block read while the file ended inside it.
    cached_bytes_ -= old->second.size();
    old->second = std::move(*got);
  } else {
    blocks_.emplace(start, std::move(*got));
    block_order_.push_back(start);
  }
  cached_bytes_ += held;
  Bytes out = blocks_[start].slice(static_cast<size_t>(pos - start), static_cast<size_t>(len));
  while (cached_bytes_ > resident_ && block_order_.size() > 1) {
    auto gone = blocks_.find(block_order_.front());
    block_order_.pop_front();
    if (gone == blocks_.end()) continue;
    cached_bytes_ -= gone->second.size();
    blocks_.erase(gone);
  }
  return out;
}

void RedexSegment::evict_prefix(uint64_t new_base) {
  if (new_base <= base_) return;
  uint64_t drop = std::min<uint64_t>(heap_len(), new_base - base_);
  if (file_) {
    // The live file now starts at the first byte kept: positions moved, and
    // the mapping shows the file that was replaced.
    len_ -= drop;
    drop_cache();
  } else {
    heap_.drop_prefix(static_cast<size_t>(drop));
  }
  base_ += drop;
}

void RedexSegment::cut_to(uint64_t end) {
  const uint64_t keep = std::min(end > base_ ? end - base_ : 0, heap_len());
  if (file_) {
    len_ = keep;
    drop_cache();
    return;
  }
  ByteHeap kept(static_cast<size_t>(keep));
  kept.append(heap_.span().first(static_cast<size_t>(keep)));
  heap_ = std::move(kept);
}

void RedexSegment::keep_readable() {
  if (!file_) return;
  if (len_ <= kHeldOnClose) {
    if (auto whole = file_->read_payloads(0, len_)) {
      drop_cache();
      if (len_ > 0) {
        blocks_.emplace(0, std::move(*whole));
        block_order_.push_back(0);
        cached_bytes_ = len_;
      }
      // Held whole, never dropped: nothing is read from the file again.
      resident_ = UINT64_MAX;
      file_ = no_file();
      return;
    }
  }
  auto own = file_->keep_open();
  file_ = own ? std::move(own) : no_file();
}

}  // namespace orv::redex
