// An immutable byte buffer shared by reference count. The count and the bytes
// live in one allocation, so handing an event from a producer through a ring,
// a batch and an adapter costs one allocation and a few atomic adds. Small
// buffers come from the small-block pool: they are made on a producer's
// thread and freed in bursts on a batch worker's.
//
// Many small buffers made at once (the events of one received packet) can
// share one allocation through a SharedBytesSlab: each keeps its own count
// and is used like any other, and the allocation goes with the last of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <new>
#include <stdexcept>
#include <span>
#include <string_view>
#include <utility>

#include "common/small_block_pool.h"

namespace orv::bus {

class SharedBytes {
 public:
  SharedBytes() noexcept = default;

  static SharedBytes copy_of(std::span<const uint8_t> data) {
    SharedBytes out;
    void* mem = small_blocks::allocate(sizeof(Header) + data.size());
    auto* h = new (mem) Header{};
    h->parent_offset = kPooled;
    h->refs.store(1, std::memory_order_relaxed);
    h->size = data.size();
    if (!data.empty()) std::memcpy(reinterpret_cast<uint8_t*>(mem) + sizeof(Header), data.data(), data.size());
    out.h_ = h;
    return out;
  }
  static SharedBytes copy_of(std::string_view text) {
    return copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  SharedBytes(const SharedBytes& o) noexcept : h_(o.h_) {
    if (h_) h_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedBytes(SharedBytes&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  SharedBytes& operator=(const SharedBytes& o) noexcept {
    SharedBytes tmp(o);
    std::swap(h_, tmp.h_);
    return *this;
  }
  SharedBytes& operator=(SharedBytes&& o) noexcept {
    if (this != &o) {
      release();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~SharedBytes() { release(); }

  // Drops this reference now (the buffer goes when the last one does).
  void reset() noexcept { release(); }

  // The reference as a plain pointer (nullptr when empty), for a container
  // that keeps stale copies of pointers it no longer owns; adopt_raw takes
  // it back exactly once.
  void* into_raw() && noexcept { return std::exchange(h_, nullptr); }
  static SharedBytes adopt_raw(void* raw) noexcept {
    SharedBytes out;
    out.h_ = static_cast<Header*>(raw);
    return out;
  }

  const uint8_t* data() const noexcept { return h_ ? reinterpret_cast<const uint8_t*>(h_ + 1) : nullptr; }
  size_t size() const noexcept { return h_ ? h_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::span<const uint8_t> span() const noexcept { return {data(), size()}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data()), size()}; }
  // Starts fetching the count's cache line, for a release coming soon.
  void prefetch_count() const noexcept {
    if (h_) __builtin_prefetch(h_, 1);
  }
  // Number of holders; for tests and diagnostics only.
  uint32_t use_count() const noexcept { return h_ ? h_->refs.load(std::memory_order_relaxed) : 0; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept { return a.view() == b.view(); }

 private:
  friend class SharedBytesSlab;
  struct Header {
    std::atomic<uint32_t> refs;
    // Bytes back to the slab's own header, for a buffer inside a slab (at
    // least sizeof(Header)); kPooled for a buffer with a block of its
    // own from small_blocks::allocate; 0 for a slab's own header.
    uint32_t parent_offset;
    size_t size;
  };
  static_assert(sizeof(Header) == 16);
  static constexpr uint32_t kPooled = 1;

  static void release_header(Header* h) noexcept {
    if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (h->parent_offset == kPooled) {
      const size_t bytes = sizeof(Header) + h->size;
      h->~Header();
      small_blocks::deallocate(h, bytes);
      return;
    }
    if (h->parent_offset != 0) {
      // A buffer in a slab holds one count of the slab.
      release_header(reinterpret_cast<Header*>(reinterpret_cast<uint8_t*>(h) - h->parent_offset));
      return;
    }
    h->~Header();
    ::operator delete(h);
  }
  void release() noexcept {
    if (h_) release_header(h_);
    h_ = nullptr;
  }

  Header* h_ = nullptr;
};

// Lays out up to a known number and size of buffers in one allocation and
// hands each out as a SharedBytes. Single-threaded while building; the
// buffers handed out may go to any thread at once.
class SharedBytesSlab {
 public:
  // Room for `count` buffers holding `total` bytes between them; a slab
  // larger than 4 GiB is refused (the buffers locate it by a 32-bit offset).
  SharedBytesSlab(size_t count, size_t total) : reserved_(count) {
    using H = SharedBytes::Header;
    capacity_ = sizeof(H) + count * (sizeof(H) + kAlign - 1) + total;
    if (capacity_ > UINT32_MAX) throw std::length_error("shared bytes slab over 4 GiB");
    base_ = static_cast<uint8_t*>(::operator new(capacity_));
    auto* h = new (base_) H{};
    // The builder's own count plus one for each buffer it may hand out, so
    // handing one out needs no atomic; the counts not used go at the end.
    h->refs.store(uint32_t(1 + count), std::memory_order_relaxed);
    h->parent_offset = 0;
    h->size = 0;
    used_ = sizeof(H);
  }
  SharedBytesSlab(const SharedBytesSlab&) = delete;
  SharedBytesSlab& operator=(const SharedBytesSlab&) = delete;
  ~SharedBytesSlab() {
    auto* h = reinterpret_cast<SharedBytes::Header*>(base_);
    const uint32_t unused = uint32_t(reserved_ - added_);
    if (unused > 0) h->refs.fetch_sub(unused, std::memory_order_relaxed);
    SharedBytes::release_header(h);
  }

  // Whether `count` more buffers holding `total` bytes between them fit.
  bool has_room(size_t count, size_t total) const {
    return reserved_ - added_ >= count &&
           capacity_ - used_ >= count * (sizeof(SharedBytes::Header) + kAlign - 1) + total;
  }

  // A buffer holding a copy of `data`; past the room asked for, an
  // allocation of its own.
  SharedBytes add(std::span<const uint8_t> data) {
    using H = SharedBytes::Header;
    const size_t need = sizeof(H) + data.size();
    if (added_ == reserved_ || capacity_ - used_ < need) return SharedBytes::copy_of(data);
    auto* h = new (base_ + used_) H{};
    h->refs.store(1, std::memory_order_relaxed);
    h->parent_offset = uint32_t(used_);
    h->size = data.size();
    if (!data.empty()) std::memcpy(base_ + used_ + sizeof(H), data.data(), data.size());
    used_ = std::min(capacity_, (used_ + need + kAlign - 1) & ~(kAlign - 1));
    ++added_;
    SharedBytes out;
    out.h_ = h;
    return out;
  }

 private:
  static constexpr size_t kAlign = alignof(SharedBytes::Header);
  uint8_t* base_ = nullptr;
  size_t capacity_ = 0;
  size_t used_ = 0;
  size_t reserved_ = 0;
  size_t added_ = 0;
};

}  // namespace orv::bus
