// Reference-counted immutable byte strings.
//
// A SharedBytes is a view of part of a shared block. Finished packets are
// split off a builder's block and received datagrams off the receive block,
// so handing a packet or datagram on never copies it; the block is freed when
// the last view goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "wire/packet_blocks.h"

namespace orv::wire {

class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<uint8_t[]> block, size_t offset, size_t size)
      : block_(std::move(block)), offset_(offset), size_(size) {}

  static SharedBytes copy_of(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return {};
    std::shared_ptr<uint8_t[]> block(new uint8_t[bytes.size()]);
    std::memcpy(block.get(), bytes.data(), bytes.size());
    return SharedBytes(std::move(block), 0, bytes.size());
  }
  static SharedBytes copy_of(std::string_view text) {
    return copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  const uint8_t* data() const noexcept { return block_ ? block_.get() + offset_ : nullptr; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  uint8_t operator[](size_t i) const noexcept { return data()[i]; }
  std::span<const uint8_t> span() const noexcept { return {data(), size_}; }
  operator std::span<const uint8_t>() const noexcept { return span(); }

  // A view of [offset, offset + size) of this view, sharing the block.
  SharedBytes slice(size_t offset, size_t size) const noexcept {
    return SharedBytes(block_, offset_ + offset, size);
  }
  SharedBytes slice_from(size_t offset) const noexcept { return slice(offset, size_ - offset); }

  // Writable access, only while this view is the block's sole holder (so no
  // other reader can observe the change); nullptr otherwise.
  uint8_t* unique_data() noexcept { return block_ && block_.use_count() == 1 ? block_.get() + offset_ : nullptr; }

  bool operator==(const SharedBytes& o) const noexcept {
    return size_ == o.size_ && (size_ == 0 || std::memcmp(data(), o.data(), size_) == 0);
  }

 private:
  std::shared_ptr<uint8_t[]> block_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

// A growable write area from which finished byte strings are split off
// without copying. Once every split-off view of the current block is gone the
// block is reused from its start, so a steady producer allocates nothing.
class SplitBuffer {
 public:
  explicit SplitBuffer(size_t block_size) : block_size_(block_size) {}

  // Makes room for `n` more bytes after what has been written since the last split.
  void reserve(size_t n) {
    size_t pending = pos_ - start_;
    if (block_ && capacity_ - pos_ >= n) return;
    if (block_ && block_.use_count() == 1 && capacity_ >= pending + n) {
      if (start_ != 0 && pending != 0) std::memmove(block_.get(), block_.get() + start_, pending);
      start_ = 0;
      pos_ = pending;
      return;
    }
    size_t cap = block_size_ > pending + n ? block_size_ : pending + n;
    // Its views are mostly freed on another thread (a packet once its
    // acknowledgement came).
    std::shared_ptr<uint8_t[]> fresh = packet_blocks::block(cap);
    if (pending) std::memcpy(fresh.get(), block_.get() + start_, pending);
    block_ = std::move(fresh);
    capacity_ = cap;
    start_ = 0;
    pos_ = pending;
  }
  // Size of the blocks allocated from now on (at least what one write needs).
  void set_block_size(size_t n) noexcept { block_size_ = n; }
  // Discards what has been written since the last split.
  void clear() noexcept { pos_ = start_; }
  // Keeps only the first `n` bytes written since the last split (n <= size()).
  void truncate(size_t n) noexcept { pos_ = start_ + n; }
  size_t size() const noexcept { return pos_ - start_; }
  uint8_t* data() noexcept { return block_.get() + start_; }
  // Appends `n` bytes (reserving as needed) and returns where they go.
  uint8_t* extend(size_t n) {
    reserve(n);
    uint8_t* p = block_.get() + pos_;
    pos_ += n;
    return p;
  }
  void append(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
  }
  // Everything written since the last split, as an immutable view.
  SharedBytes split() noexcept {
    SharedBytes out(block_, start_, pos_ - start_);
    start_ = pos_;
    return out;
  }

 private:
  std::shared_ptr<uint8_t[]> block_;
  size_t block_size_;
  size_t capacity_ = 0;
  size_t start_ = 0;
  size_t pos_ = 0;
};

}  // namespace orv::wire
