#include "common/small_block_pool.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <new>
#include <utility>

namespace orv::small_blocks {
namespace {

// Size classes: 16 bytes plus 16, 32, ... 256, then four steps per doubling
// up to 4096 (the 16 is room for a buffer's header, so payloads of round
// sizes fill their class).
constexpr size_t kClasses = 32;

constexpr size_t class_capacity(size_t c) {
  if (c < 16) return 16 + 16 * (c + 1);
  const size_t power = size_t(256) << ((c - 16) / 4);
  return 16 + power + (power / 4) * ((c - 16) % 4 + 1);
}
static_assert(class_capacity(kClasses - 1) == kMaxBlock);

constexpr size_t class_of(size_t bytes) {
  if (bytes <= 32) return 0;
  const size_t p = bytes - 16;
  if (p <= 256) return (p + 15) / 16 - 1;
  const int width = std::bit_width(p - 1);  // 9 .. 12
  const size_t power = size_t(1) << (width - 1);
  return 16 + size_t(width - 9) * 4 + (p - 1 - power) / (power / 4);
}
static_assert(class_of(33) == 1 && class_of(272) == 15 && class_of(273) == 16 && class_of(336) == 16);
static_assert(class_of(337) == 17 && class_of(kMaxBlock) == kClasses - 1);

constexpr std::array<size_t, kClasses> kCapacity = [] {
  std::array<size_t, kClasses> a{};
  for (size_t c = 0; c < kClasses; ++c) a[c] = class_capacity(c);
  return a;
}();

// Blocks per group: about 32 KiB of them, between 16 and 256 (a magazine's
// room).
constexpr std::array<uint32_t, kClasses> kGroup = [] {
  std::array<uint32_t, kClasses> a{};
  for (size_t c = 0; c < kClasses; ++c) {
    size_t n = (size_t(32) << 10) / kCapacity[c];
    a[c] = uint32_t(n < 16 ? 16 : n > 256 ? 256 : n);
  }
  return a;
}();

// A group of free blocks of one class travels as a magazine: an array of
// their addresses kept apart from the blocks. Taking a block reads the
// array, which the taking thread has in cache, rather than a link in the
// block itself, which the thread that freed it wrote last; and the blocks
// next in line are known early enough to be fetched for writing before they
// are handed out.
struct Magazine {
  Magazine* next = nullptr;  // in the depot's stacks
  uint32_t count = 0;
  void* slots[256];
};
static_assert(sizeof(Magazine::slots) / sizeof(void*) >= 256);

// How far ahead of the block being taken the next ones are fetched.
constexpr uint32_t kPrefetchAhead = 4;
// How far ahead the magazine's own addresses are fetched: a magazine from
// the depot was filled on another thread, so its lines are in that thread's
// cache, and the block prefetch above waits on them.
constexpr uint32_t kSlotsAhead = 24;
constexpr uint32_t kSlotsPerLine = 64 / sizeof(void*);
// Empty magazines the depot keeps per class for threads that fill one.
constexpr size_t kDepotEmpties = 64;

void free_blocks(Magazine* m) noexcept {
  for (uint32_t i = 0; i < m->count; ++i) ::operator delete(m->slots[i]);
  m->count = 0;
}

// A class of its own per cache line: threads busy on different classes do
// not pass each other's lines around.
struct alignas(64) DepotClass {
  std::mutex mu;
  // How many full magazines the depot holds, read without the lock: a thread
  // that finds none goes to the heap at once instead of queueing on the lock
  // behind every other thread that finds none either. Written under the lock.
  std::atomic<size_t> fulls{0};
  Magazine* full = nullptr;
  size_t bytes = 0;
  Magazine* empty = nullptr;
  size_t empties = 0;
};
constinit std::array<DepotClass, kClasses> g_depot{};
constinit std::atomic<size_t> g_depot_bytes{0};

Magazine* depot_take_full(size_t c) noexcept {
  DepotClass& d = g_depot[c];
  if (d.fulls.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard lock(d.mu);
  Magazine* m = d.full;
  if (m == nullptr) return nullptr;
  d.fulls.store(d.fulls.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  d.full = m->next;
  m->next = nullptr;
  const size_t bytes = m->count * kCapacity[c];
  d.bytes -= bytes;
  g_depot_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  return m;
}

// An empty magazine: one the depot keeps, else a new one (nothing when the
// heap has none to give).
Magazine* depot_take_empty(size_t c) noexcept {
  DepotClass& d = g_depot[c];
  {
    std::lock_guard lock(d.mu);
    if (Magazine* m = d.empty) {
      d.empty = m->next;
      --d.empties;
      m->next = nullptr;
      return m;
    }
  }
  return new (std::nothrow) Magazine();
}

void depot_put_empty(size_t c, Magazine* m) noexcept {
  DepotClass& d = g_depot[c];
  {
    std::lock_guard lock(d.mu);
    if (d.empties < kDepotEmpties) {
      m->next = d.empty;
      d.empty = m;
      ++d.empties;
      return;
    }
  }
  delete m;
}

// Keeps the magazine's blocks while the depot is under its bounds, else
// frees them (the magazine itself is kept empty).
void depot_put(size_t c, Magazine* m) noexcept {
  if (m == nullptr) return;
  if (m->count == 0) return depot_put_empty(c, m);
  const size_t bytes = m->count * kCapacity[c];
  DepotClass& d = g_depot[c];
  {
    std::lock_guard lock(d.mu);
    if (d.bytes + bytes <= kDepotClassBytes &&
        g_depot_bytes.load(std::memory_order_relaxed) + bytes <= kDepotBytes) {
      m->next = d.full;
      d.full = m;
      d.fulls.store(d.fulls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      d.bytes += bytes;
      g_depot_bytes.fetch_add(bytes, std::memory_order_relaxed);
      return;
    }
  }
  free_blocks(m);
  depot_put_empty(c, m);
}

// A fork taken while another thread holds a depot lock would leave it locked
// for ever in the child: hold them all across the fork.
void lock_depot() noexcept {
  for (auto& d : g_depot) d.mu.lock();
}
void unlock_depot() noexcept {
  for (auto& d : g_depot) d.mu.unlock();
}
[[maybe_unused]] const bool g_fork_guarded = [] {
  if constexpr (kEnabled) pthread_atfork(lock_depot, unlock_depot, unlock_depot);
  return true;
}();

// A thread's cache per class: `cur` is being used; `spare` is empty or holds
// one full group. Either may be missing.
struct ThreadCache {
  struct PerClass {
    Magazine* cur = nullptr;
    Magazine* spare = nullptr;
  };
  std::array<PerClass, kClasses> classes{};

  void flush() noexcept {
    for (size_t c = 0; c < kClasses; ++c) {
      depot_put(c, std::exchange(classes[c].cur, nullptr));
      depot_put(c, std::exchange(classes[c].spare, nullptr));
    }
  }
};

// The cache lives on the heap and the thread-locals stay a few words: the
// Python extension keeps its whole thread-local block inside the loader's
// small static reserve for modules it opens, and a kilobyte of cache there
// would push every thread-local of the module onto the slow dynamic path.
thread_local ThreadCache* t_cache = nullptr;
thread_local bool t_exited = false;

// At the thread's exit, hands the cache's blocks to the depot. Blocks freed
// after that (by other thread-locals' destructors) go to the heap.
struct CacheOwner {
  ThreadCache* cache = nullptr;
  ~CacheOwner() {
    t_cache = nullptr;
    t_exited = true;
    if (cache != nullptr) {
      cache->flush();
      delete cache;
    }
  }
};

ThreadCache* cache() noexcept {
  if (t_cache != nullptr) return t_cache;
  if (t_exited) return nullptr;
  static thread_local CacheOwner owner;
  auto* made = new (std::nothrow) ThreadCache();
  if (made == nullptr) return nullptr;
  owner.cache = made;
  t_cache = made;
  return t_cache;
}

// New heap blocks taken at once when neither the thread nor the depot has
// any: a quarter group, at most 32, so the allocations after the first take
// no lock at all while an idle thread keeps little.
constexpr std::array<uint32_t, kClasses> kHeapRun = [] {
  std::array<uint32_t, kClasses> a{};
  for (size_t c = 0; c < kClasses; ++c) a[c] = std::clamp<uint32_t>(kGroup[c] / 4, 1, 32);
  return a;
}();

// `pc`'s current magazine (empty or missing) filled with a run of new heap
// blocks; nothing when the heap has none to give.
Magazine* refill_from_heap(size_t c, ThreadCache::PerClass& pc) noexcept {
  if (pc.cur == nullptr) {
    pc.cur = pc.spare != nullptr && pc.spare->count == 0 ? std::exchange(pc.spare, nullptr) : depot_take_empty(c);
    if (pc.cur == nullptr) return nullptr;
  }
  Magazine* m = pc.cur;
  while (m->count < kHeapRun[c]) {
    void* b = ::operator new(kCapacity[c], std::nothrow);
    if (b == nullptr) break;
    m->slots[m->count++] = b;
  }
  return m->count != 0 ? m : nullptr;
}

// A magazine with blocks for `pc`: the thread's spare, a full one from the
// depot, else new heap blocks; nothing when the heap is out too.
Magazine* refill(size_t c, ThreadCache::PerClass& pc) noexcept {
  if (pc.spare != nullptr && pc.spare->count != 0) {
    std::swap(pc.cur, pc.spare);
    return pc.cur;
  }
  Magazine* full = depot_take_full(c);
  if (full == nullptr) return refill_from_heap(c, pc);
  // The emptied magazine stays as the spare, where frees refill it.
  if (pc.cur != nullptr) {
    if (pc.spare == nullptr) {
      pc.spare = pc.cur;
    } else {
      depot_put_empty(c, pc.cur);
    }
  }
  pc.cur = full;
  for (uint32_t i = 1; i <= kSlotsAhead && i <= full->count; i += kSlotsPerLine) __builtin_prefetch(&full->slots[full->count - i]);
  return full;
}

}  // namespace

size_t block_size(size_t bytes) noexcept {
  if (!kEnabled || bytes > kMaxBlock) return bytes;
  return kCapacity[class_of(bytes)];
}

void* allocate(size_t bytes) {
  if (!kEnabled || bytes > kMaxBlock) return ::operator new(bytes);
  const size_t c = class_of(bytes);
  ThreadCache* tc = cache();
  if (tc == nullptr) return ::operator new(kCapacity[c]);
  auto& pc = tc->classes[c];
  Magazine* m = pc.cur;
  if (m == nullptr || m->count == 0) {
    m = refill(c, pc);
    if (m == nullptr) return ::operator new(kCapacity[c]);
  }
  void* b = m->slots[--m->count];
  // The blocks were most likely freed on another thread: start bringing the
  // ones a few calls ahead over now, rather than stall on each in turn.
  if (m->count >= kPrefetchAhead) __builtin_prefetch(m->slots[m->count - kPrefetchAhead], 1);
  if (m->count >= kSlotsAhead && m->count % kSlotsPerLine == 0) __builtin_prefetch(&m->slots[m->count - kSlotsAhead]);
  return b;
}

void deallocate(void* block, size_t bytes) noexcept {
  if (block == nullptr) return;
  if (!kEnabled || bytes > kMaxBlock) {
    ::operator delete(block);
    return;
  }
  const size_t c = class_of(bytes);
  ThreadCache* tc = cache();
  if (tc == nullptr) {
    ::operator delete(block);
    return;
  }
  auto& pc = tc->classes[c];
  if (pc.cur == nullptr || pc.cur->count == kGroup[c]) {
    // A full group moves to the spare place, the spare's (if full) to the
    // depot; frees go on into an empty magazine.
    Magazine* empty = nullptr;
    if (pc.spare != nullptr && pc.spare->count == 0) {
      empty = std::exchange(pc.spare, nullptr);
    } else {
      depot_put(c, std::exchange(pc.spare, nullptr));
    }
    if (pc.cur != nullptr) pc.spare = pc.cur;
    pc.cur = empty != nullptr ? empty : depot_take_empty(c);
    if (pc.cur == nullptr) {
      ::operator delete(block);
      return;
    }
  }
  pc.cur->slots[pc.cur->count++] = block;
}

size_t depot_bytes() noexcept { return g_depot_bytes.load(std::memory_order_relaxed); }

void flush_thread_cache() noexcept {
  if (ThreadCache* tc = t_cache) tc->flush();
}

}  // namespace orv::small_blocks
