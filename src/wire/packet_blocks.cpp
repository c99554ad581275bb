/*
 * Sorts each request by size to the small-block pool, the queue of idle large blocks or the plain
 * heap. Freeing repeats the same size test, so a different byte count could send a block to the
 * wrong place.
 */
#include "wire/packet_blocks.h"

#include <new>

#include "wire/bounded_queue.h"
#include "wire/packet_header.h"

namespace orv::wire::packet_blocks {
namespace {

static_assert(kLargeBlock >= kMaxPacketLen + 64, "a whole packet and its count fit a large block");

// Never destroyed: blocks may be freed by threads that outlive the statics.
BoundedQueue<void*>& idle() {
  static auto* queue = new BoundedQueue<void*>(kIdleLarge);
  return *queue;
}

bool large(size_t bytes) { return small_blocks::kEnabled && bytes > small_blocks::kMaxBlock && bytes <= kLargeBlock; }

}  // namespace

void* allocate(size_t bytes) {
  if (bytes <= small_blocks::kMaxBlock) return small_blocks::allocate(bytes);
  if (!large(bytes)) return ::operator new(bytes);
  if (auto block = idle().try_pop()) return *block;
  // Allocated at full size whatever was asked, so the block can later serve any large request: one
  // for 4500 bytes gets 8448.
  return ::operator new(kLargeBlock);
}

void deallocate(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes <= small_blocks::kMaxBlock) return small_blocks::deallocate(block, bytes);
  if (large(bytes) && idle().try_push(block)) return;
  ::operator delete(block);
}

size_t idle_large() noexcept { return idle().approx_size(); }

}  // namespace orv::wire::packet_blocks
