// An immutable byte buffer shared by reference count. The count and the bytes
// live in one allocation, so handing an event from a producer through a ring,
// a batch and an adapter costs one allocation and a few atomic adds. Small
// buffers come from the small-block pool: they are made on a producer's
// thread and freed in bursts on a batch worker's.
//
// Many small buffers made at once (the events of one received packet) can
// share one allocation through a SharedBytesSlab. Such buffers are used like
// any other, but they share the slab's count, which sits on a cache line of
// its own: a consumer that copies and drops them writes that one line, never
// the lines holding their bytes, which the thread filling the slab (or the
// next slab in the same memory) writes next.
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
    if (h_) counted(h_)->refs.fetch_add(1, std::memory_order_relaxed);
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
  // it back exactly once. Opaque: it is not the address of the bytes.
  void* into_raw() && noexcept { return std::exchange(h_, nullptr); }
  static SharedBytes adopt_raw(void* raw) noexcept {
    SharedBytes out;
    out.h_ = static_cast<Header*>(raw);
    return out;
  }

  const uint8_t* data() const noexcept { return h_ ? reinterpret_cast<const uint8_t*>(header(h_) + 1) : nullptr; }
  size_t size() const noexcept { return h_ ? header(h_)->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::span<const uint8_t> span() const noexcept { return {data(), size()}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data()), size()}; }
  // Starts fetching what a release coming soon touches: the count of a
  // buffer of its own; for a buffer in a slab only its header, which leads
  // to the slab's count (and which is read, not written, so the line can
  // stay shared with the thread that filled it).
  void prefetch_count() const noexcept {
    if (!h_) return;
    if (in_slab(h_))
      __builtin_prefetch(header(h_), 0);
    else
      __builtin_prefetch(h_, 1);
  }
  // Number of holders, for tests and diagnostics only: for a buffer in a
  // slab, the holders of all the slab's buffers (and its builder, while it
  // lives).
  uint32_t use_count() const noexcept { return h_ ? counted(h_)->refs.load(std::memory_order_relaxed) : 0; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept { return a.view() == b.view(); }

  // Hands `sink` a new reference to each of `from`, in order. A run of
  // buffers of one slab takes its counts with one atomic addition, and
  // without reading the buffers' own headers.
  template <class Sink>
  static void copy_each(std::span<const SharedBytes> from, Sink&& sink) {
    const size_t n = from.size();
    for (size_t i = 0; i < n;) {
      Header* h = from[i].h_;
      if (h == nullptr || !in_slab(h)) {
        sink(SharedBytes(from[i]));
        ++i;
        continue;
      }
      Header* slab = counted(h);
      const size_t end = slab_run_end(from, i, slab);
      slab->refs.fetch_add(uint32_t(end - i), std::memory_order_relaxed);
      for (; i < end; ++i) sink(adopt_raw(from[i].h_));
    }
  }
  // Drops every reference of `refs` (leaving them empty), a run of buffers
  // of one slab with one atomic subtraction.
  static void release_all(std::span<SharedBytes> refs) noexcept {
    const size_t n = refs.size();
    for (size_t i = 0; i < n;) {
      Header* h = refs[i].h_;
      if (h == nullptr || !in_slab(h)) {
        refs[i++].release();
        continue;
      }
      Header* slab = counted(h);
      const size_t end = slab_run_end(refs, i, slab);
      for (size_t k = i; k < end; ++k) refs[k].h_ = nullptr;
      release_counted(slab, uint32_t(end - i));
      i = end;
    }
  }

 private:
  friend class SharedBytesSlab;
  struct Header {
    // A buffer of its own, or a slab: its holders. Unused in a buffer in a
    // slab, which counts on the slab's header.
    std::atomic<uint32_t> refs;
    // Bytes back to the slab's own header, for a buffer inside a slab (at
    // least kSlabHeader); kPooled for a buffer with a block of its own from
    // small_blocks::allocate; 0 for a slab's own header.
    uint32_t parent_offset;
    // The bytes' length; for a slab's own header, the slab's extent.
    size_t size;
  };
  static_assert(sizeof(Header) == 16);
  static constexpr uint32_t kPooled = 1;
  // A slab's header has a cache line to itself: its count is what consumers
  // write, the bytes after it what the slab's builder writes.
  static constexpr size_t kSlabHeader = 64;
  // A reference to a buffer in a slab carries this bit, so that where its
  // count lives is known before its header is read.
  static constexpr uintptr_t kInSlab = 1;
  static_assert(alignof(Header) > kInSlab);

  static bool in_slab(Header* h) noexcept { return (reinterpret_cast<uintptr_t>(h) & kInSlab) != 0; }
  static Header* header(Header* h) noexcept {
    return reinterpret_cast<Header*>(reinterpret_cast<uintptr_t>(h) & ~kInSlab);
  }
  // The header whose count this reference holds.
  static Header* counted(Header* h) noexcept {
    if (!in_slab(h)) return h;
    Header* own = header(h);
    return reinterpret_cast<Header*>(reinterpret_cast<uint8_t*>(own) - own->parent_offset);
  }

  // Where the run of references to buffers of `slab` starting at `i` ends.
  // A slab's header holds its extent: a buffer lying inside it is one of
  // its own, which tells without reading the buffer's header.
  static size_t slab_run_end(std::span<const SharedBytes> refs, size_t i, Header* slab) noexcept {
    const uintptr_t lo = reinterpret_cast<uintptr_t>(slab);
    const uintptr_t hi = lo + slab->size;
    size_t end = i + 1;
    while (end < refs.size()) {
      const uintptr_t a = reinterpret_cast<uintptr_t>(refs[end].h_);
      if ((a & kInSlab) == 0 || a <= lo || a >= hi) break;
      ++end;
    }
    return end;
  }

  // Drops `n` counts of `c`, a buffer of its own or a slab's header.
  static void release_counted(Header* c, uint32_t n = 1) noexcept {
    if (c->refs.fetch_sub(n, std::memory_order_acq_rel) != n) return;
    if (c->parent_offset == kPooled) {
      const size_t bytes = sizeof(Header) + c->size;
      c->~Header();
      small_blocks::deallocate(c, bytes);
      return;
    }
    c->~Header();
    ::operator delete(c, std::align_val_t{kSlabHeader});
  }
  void release() noexcept {
    if (h_) release_counted(counted(h_));
    h_ = nullptr;
  }

  Header* h_ = nullptr;
};

// Lays out up to a known number and size of buffers in one allocation and
// hands each out as a SharedBytes. Single-threaded while building; the
// buffers handed out may go to any thread at once, and be dropped in any
// order, before or after the slab: the allocation goes with the last of them.
class SharedBytesSlab {
 public:
  // Room for `count` buffers holding `total` bytes between them; a slab
  // larger than 4 GiB is refused (the buffers locate it by a 32-bit offset).
  SharedBytesSlab(size_t count, size_t total) : reserved_(count) {
    using H = SharedBytes::Header;
    capacity_ = SharedBytes::kSlabHeader + count * (sizeof(H) + kAlign - 1) + total;
    if (capacity_ > UINT32_MAX) throw std::length_error("shared bytes slab over 4 GiB");
    base_ = static_cast<uint8_t*>(::operator new(capacity_, std::align_val_t{SharedBytes::kSlabHeader}));
    auto* h = new (base_) H{};
    // The builder's own count plus one for each buffer it may hand out, so
    // handing one out needs no atomic; the counts not used go at the end.
    h->refs.store(uint32_t(1 + count), std::memory_order_relaxed);
    h->parent_offset = 0;
    // A slab's header records the slab's extent.
    h->size = capacity_;
    used_ = SharedBytes::kSlabHeader;
  }
  SharedBytesSlab(const SharedBytesSlab&) = delete;
  SharedBytesSlab& operator=(const SharedBytesSlab&) = delete;
  ~SharedBytesSlab() {
    auto* h = reinterpret_cast<SharedBytes::Header*>(base_);
    const uint32_t unused = uint32_t(reserved_ - added_);
    if (unused > 0) h->refs.fetch_sub(unused, std::memory_order_relaxed);
    SharedBytes::release_counted(h);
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
    h->refs.store(0, std::memory_order_relaxed);
    h->parent_offset = uint32_t(used_);
    h->size = data.size();
    if (!data.empty()) std::memcpy(base_ + used_ + sizeof(H), data.data(), data.size());
    used_ = std::min(capacity_, (used_ + need + kAlign - 1) & ~(kAlign - 1));
    ++added_;
    SharedBytes out;
    out.h_ = reinterpret_cast<H*>(reinterpret_cast<uintptr_t>(h) | SharedBytes::kInSlab);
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
