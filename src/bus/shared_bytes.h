// An immutable byte buffer shared by reference count. The count and the bytes
// live in one allocation, so handing an event from a producer through a ring,
// a batch and an adapter costs one allocation and a few atomic adds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>

namespace orv::bus {

class SharedBytes {
 public:
  SharedBytes() noexcept = default;

  static SharedBytes copy_of(std::span<const uint8_t> data) {
    SharedBytes out;
    void* mem = ::operator new(sizeof(Header) + data.size());
    auto* h = new (mem) Header{};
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
  // Number of holders; for tests and diagnostics only.
  uint32_t use_count() const noexcept { return h_ ? h_->refs.load(std::memory_order_relaxed) : 0; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept { return a.view() == b.view(); }

 private:
  struct Header {
    std::atomic<uint32_t> refs;
    size_t size;
  };
  static_assert(sizeof(Header) % alignof(std::max_align_t) == 0 || sizeof(Header) == 16);

  void release() noexcept {
    if (h_ && h_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      h_->~Header();
      ::operator delete(h_);
    }
    h_ = nullptr;
  }

  Header* h_ = nullptr;
};

}  // namespace orv::bus
