// A pool of small heap blocks for buffers made on one thread and freed on
// another in bursts (a producer's event copies, freed by a batch worker a few
// milliseconds later). Handing such blocks straight back to malloc makes its
// per-thread arenas grow and trim over and over; here a freed block goes to a
// cache of the freeing thread and, in groups, to a shared depot the
// allocating threads take groups from, so in steady state blocks circulate
// without reaching malloc at all.
//
// Bounded: each thread caches at most two groups per size class, and the
// depot keeps at most kDepotClassBytes per class and kDepotBytes in all;
// blocks beyond that go back to the heap at once, so what an idle process
// keeps is capped. Blocks above kMaxBlock bytes are plain heap blocks.
//
// Under AddressSanitizer the pool is off (every block is a plain heap block),
// so a use after free is still caught.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv::small_blocks {

inline constexpr size_t kMaxBlock = 4112;
inline constexpr size_t kDepotClassBytes = size_t(8) << 20;
inline constexpr size_t kDepotBytes = size_t(16) << 20;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kEnabled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kEnabled = false;
#else
inline constexpr bool kEnabled = true;
#endif
#else
inline constexpr bool kEnabled = true;
#endif

// A block of at least `bytes` bytes, aligned for any scalar; throws
// std::bad_alloc like operator new.
void* allocate(size_t bytes);
// Gives back a block from allocate; `bytes` must be what was asked for.
void deallocate(void* block, size_t bytes) noexcept;

// The capacity of the block allocate(bytes) gives: bytes rounded up to its
// size class (bytes itself above kMaxBlock).
size_t block_size(size_t bytes) noexcept;

// Bytes the depot holds, summed over classes; for tests and diagnostics.
size_t depot_bytes() noexcept;
// Hands the calling thread's cached blocks to the depot (or the heap past its
// bound), as a thread's exit does.
void flush_thread_cache() noexcept;

}  // namespace orv::small_blocks
