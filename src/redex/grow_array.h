// A growable array of plain records (an index's entries, its stamps) that
// grows without copying: past a couple of megabytes it lives in a mapping of
// its own, which grows by moving its pages to a larger one (mremap), so an
// index of millions of entries pays neither a copy of what it holds nor
// fresh pages for it at each doubling, only the new room's.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/fresh_memory.h"

namespace orv::redex {

template <class T>
class GrowArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  GrowArray() = default;
  GrowArray(const std::vector<T>& v) { append(v.data(), v.size()); }  // NOLINT: a plain list converts
  GrowArray(const GrowArray& o) { append(o.data_, o.size_); }
  GrowArray(GrowArray&& o) noexcept { swap(o); }
  GrowArray& operator=(GrowArray o) noexcept {
    swap(o);
    return *this;
  }
  ~GrowArray() { release(); }
  void swap(GrowArray& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    std::swap(map_bytes_, o.map_bytes_);
  }

  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  const T& front() const noexcept { return data_[0]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  void push_back(const T& v) {
    reserve_more(1);
    data_[size_++] = v;
  }
  // `n` more elements, value-initialised.
  T* extend(size_t n) {
    reserve_more(n);
    T* at = data_ + size_;
    std::uninitialized_value_construct_n(at, n);
    size_ += n;
    return at;
  }
  void append(const T* p, size_t n) {
    if (n == 0) return;
    reserve_more(n);
    std::memcpy(static_cast<void*>(data_ + size_), p, n * sizeof(T));
    size_ += n;
  }
  void append(size_t n, const T& v) {
    reserve_more(n);
    std::fill_n(data_ + size_, n, v);
    size_ += n;
  }
  // Keeps the first `n` elements, or adds value-initialised ones up to `n`.
  void resize(size_t n) {
    if (n > size_) {
      extend(n - size_);
    } else {
      size_ = n;
    }
  }
  void clear() noexcept { size_ = 0; }
  // Room for `extra` more elements, growing at least twofold, the new room's
  // pages brought in before they are written.
  void reserve_more(size_t extra) {
    if (extra <= cap_ - size_) return;
    grow(std::max(cap_ * 2, size_ + extra));
  }

 private:
  // From this many bytes on, the array is a mapping of its own, sized in
  // steps of this many.
  static constexpr size_t kMapFrom = size_t(2) << 20;

  void grow(size_t want) {
    if (want > SIZE_MAX / sizeof(T) - kMapFrom) throw std::bad_alloc();
    size_t bytes = want * sizeof(T);
    if (bytes < kMapFrom) {
      void* p = std::realloc(data_, bytes);
      if (!p) throw std::bad_alloc();
      data_ = static_cast<T*>(p);
      cap_ = want;
      return;
    }
    bytes = (bytes + kMapFrom - 1) / kMapFrom * kMapFrom;
    // The new room is memory nobody has used for a while: small pages (see
    // fresh_memory::PageSize).
    void* to = nullptr;
    const size_t held = map_bytes_;
    if (held > 0) {
      // The old mapping's pages move, and the room past them is fresh.
      to = ::mremap(data_, held, bytes, MREMAP_MAYMOVE);
      if (to == MAP_FAILED) throw std::bad_alloc();
      fresh_memory::prefault_for_writing(static_cast<char*>(to) + held, bytes - held, fresh_memory::PageSize::Small);
    } else {
      to = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (to == MAP_FAILED) throw std::bad_alloc();
      fresh_memory::prefault_for_writing(to, bytes, fresh_memory::PageSize::Small);
      if (size_ > 0) std::memcpy(to, static_cast<const void*>(data_), size_ * sizeof(T));
      std::free(data_);
    }
    data_ = static_cast<T*>(to);
    cap_ = bytes / sizeof(T);
    map_bytes_ = bytes;
  }
  void release() noexcept {
    if (map_bytes_ > 0) {
      ::munmap(data_, map_bytes_);
    } else {
      std::free(data_);
    }
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
  size_t map_bytes_ = 0;  // the mapping's length; 0 while on the heap
};

}  // namespace orv::redex
