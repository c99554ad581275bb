/*
 * Brings the whole pages of a large buffer in ahead of writing, first advising the kernel on page
 * size, then asking it to populate them. A process-wide flag remembers a kernel that refuses
 * populating, so later calls return at once.
 */
#include "common/fresh_memory.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace orv::fresh_memory {
namespace {

constexpr uintptr_t kSmallPage = 4096;
constexpr uintptr_t kLargePage = uintptr_t(2) << 20;
std::atomic<bool> g_populate_works{true};

}  // namespace

void prefault_for_writing(void* data, size_t len, PageSize pages) noexcept {
#if defined(MADV_POPULATE_WRITE) && defined(MADV_HUGEPAGE)
  if (len < kPrefaultFrom || !g_populate_works.load(std::memory_order_relaxed)) return;
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t end = start + len;
  // With start at 100 and len 5 MiB, this spans 2 MiB to 4 MiB, while the small-page range runs
  // from 4096 to 5 MiB.
  const uintptr_t large_from = (start + kLargePage - 1) & ~(kLargePage - 1), large_to = end & ~(kLargePage - 1);
  const uintptr_t from = (start + kSmallPage - 1) & ~(kSmallPage - 1), to = end & ~(kSmallPage - 1);
  if (pages == PageSize::Large && large_to > large_from) {
    (void)::madvise(reinterpret_cast<void*>(large_from), large_to - large_from, MADV_HUGEPAGE);
  } else if (pages == PageSize::Small && to > from) {
    // Also where the system gives large pages unasked.
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_NOHUGEPAGE);
  }
  // A kernel without it says so once; from then on the call is not made.
  if (to > from && ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
    // Other errors leave the flag on, since they may not recur.
    g_populate_works.store(false, std::memory_order_relaxed);
  }
#else
  (void)data;
  (void)len;
  (void)pages;
#endif
}

}  // namespace orv::fresh_memory
