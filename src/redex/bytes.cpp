#include "redex/bytes.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/error.h"

namespace orv::redex {

namespace detail {

Block* block_new(size_t capacity) {
  void* mem = ::operator new(sizeof(Block) + capacity);
  auto* b = new (mem) Block{};
  b->refs.store(1, std::memory_order_relaxed);
  b->capacity = capacity;
  return b;
}

void block_unref(Block* b) noexcept {
  if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    b->~Block();
    ::operator delete(b);
  }
}

}  // namespace detail

Bytes Bytes::copy_of(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  detail::Block* b = detail::block_new(data.size());
  std::memcpy(b->data(), data.data(), data.size());
  Bytes out(b, b->data(), data.size());
  detail::block_unref(b);  // the view holds the only reference now
  return out;
}

bool Bytes::operator==(const Bytes& o) const noexcept {
  return size_ == o.size_ && (size_ == 0 || std::memcmp(data_, o.data_, size_) == 0);
}

ByteHeap::ByteHeap(size_t reserve) {
  if (reserve > 0) block_ = detail::block_new(reserve);
}

ByteHeap ByteHeap::with_size(size_t size) {
  ByteHeap h(size);
  h.size_ = size;
  return h;
}

ByteHeap& ByteHeap::operator=(ByteHeap&& o) noexcept {
  if (this != &o) {
    detail::block_unref(block_);
    block_ = std::exchange(o.block_, nullptr);
    size_ = std::exchange(o.size_, 0);
    copies_ = o.copies_;
  }
  return *this;
}

uint8_t* ByteHeap::mutable_data() {
  if (shared()) bug("ByteHeap::mutable_data with views alive");
  return block_ ? block_->data() : nullptr;
}

void ByteHeap::make_room(size_t extra) {
  size_t need = size_ + extra;
  bool is_shared = shared();
  if (!is_shared && capacity() >= need) return;
  size_t cap;
  if (is_shared) {
    // Copying away from live views: no spare room beyond what this write
    // needs; the following writes grow it as usual.
    cap = need;
    ++copies_;
  } else {
    cap = std::max(need, capacity() * 2);
  }
  detail::Block* fresh = detail::block_new(cap);
  if (size_ > 0) std::memcpy(fresh->data(), block_->data(), size_);
  detail::block_unref(block_);
  block_ = fresh;
}

void ByteHeap::append(std::span<const uint8_t> data) {
  if (data.empty()) return;
  make_room(data.size());
  std::memcpy(block_->data() + size_, data.data(), data.size());
  size_ += data.size();
}

void ByteHeap::drop_prefix(size_t drop) {
  drop = std::min(drop, size_);
  size_t keep = size_ - drop;
  detail::Block* fresh = keep > 0 ? detail::block_new(keep) : nullptr;
  if (keep > 0) std::memcpy(fresh->data(), block_->data() + drop, keep);
  detail::block_unref(block_);
  block_ = fresh;
  size_ = keep;
}

}  // namespace orv::redex
