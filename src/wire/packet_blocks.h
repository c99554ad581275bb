// Blocks for packets and their plaintext. Such a block is mostly made on one
// thread and freed on another: a received packet's plaintext is filled by
// the receive thread and freed by whoever takes its events, a packet built
// by a sending task is freed by the receive thread once its acknowledgement
// came. Most are larger than what a thread's own heap cache takes, so each
// one handed back to the heap locks the heap of the thread that made it
// against that thread, once per packet. Here blocks up to one full packet
// circulate instead: small ones through the small-block pool, large ones
// through a lock-free queue of idle blocks any thread takes from.
//
// Bounded: the queue keeps at most kIdleLarge blocks; one freed beyond that
// goes back to the heap. Under AddressSanitizer every block is a plain heap
// block, so a use after free is still caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/small_block_pool.h"

namespace orv::wire::packet_blocks {

// A whole packet and the count that shares its block.
inline constexpr size_t kLargeBlock = 8192 + 256;
inline constexpr size_t kIdleLarge = 512;

// A block of at least `bytes` bytes, aligned for any scalar; throws
// std::bad_alloc like operator new.
void* allocate(size_t bytes);
// Gives back a block from allocate; `bytes` must be what was asked for.
void deallocate(void* block, size_t bytes) noexcept;
// Large blocks idle in the queue (racy while others use the pool).
size_t idle_large() noexcept;

template <class T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}
  T* allocate(size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(packet_blocks::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { packet_blocks::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const Allocator<U>&) const noexcept {
    return true;
  }
};

// `n` bytes (contents undefined), the count beside them in the same block.
inline std::shared_ptr<uint8_t[]> block(size_t n) {
  return std::allocate_shared_for_overwrite<uint8_t[]>(Allocator<uint8_t>{}, n);
}

}  // namespace orv::wire::packet_blocks
