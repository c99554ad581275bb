#include "common/small_block_pool.h"

#include <pthread.h>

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

// Blocks per group: about 32 KiB of them, between 16 and 256.
constexpr std::array<uint32_t, kClasses> kGroup = [] {
  std::array<uint32_t, kClasses> a{};
  for (size_t c = 0; c < kClasses; ++c) {
    size_t n = (size_t(32) << 10) / kCapacity[c];
    a[c] = uint32_t(n < 16 ? 16 : n > 256 ? 256 : n);
  }
  return a;
}();

// A free block's first words: the next block of its group and, in the first
// block of a group held by the depot, the next group and the group's size.
struct FreeBlock {
  FreeBlock* next;
  FreeBlock* next_group;
  size_t count;
};
static_assert(sizeof(FreeBlock) <= 32);

struct List {
  FreeBlock* head = nullptr;
  uint32_t count = 0;
};

void free_to_heap(List l) noexcept {
  for (FreeBlock* b = l.head; b != nullptr;) {
    FreeBlock* next = b->next;
    ::operator delete(b);
    b = next;
  }
}

struct DepotClass {
  std::mutex mu;
  FreeBlock* groups = nullptr;
  size_t bytes = 0;
};
constinit std::array<DepotClass, kClasses> g_depot{};
constinit std::atomic<size_t> g_depot_bytes{0};

bool depot_take(size_t c, List& out) noexcept {
  DepotClass& d = g_depot[c];
  std::lock_guard lock(d.mu);
  FreeBlock* g = d.groups;
  if (g == nullptr) return false;
  d.groups = g->next_group;
  out = {g, uint32_t(g->count)};
  const size_t bytes = out.count * kCapacity[c];
  d.bytes -= bytes;
  g_depot_bytes.fetch_sub(bytes, std::memory_order_relaxed);
  return true;
}

// Keeps the group while the depot is under its bounds, else frees it.
void depot_put(size_t c, List l) noexcept {
  if (l.count == 0) return;
  const size_t bytes = l.count * kCapacity[c];
  DepotClass& d = g_depot[c];
  {
    std::lock_guard lock(d.mu);
    if (d.bytes + bytes <= kDepotClassBytes &&
        g_depot_bytes.load(std::memory_order_relaxed) + bytes <= kDepotBytes) {
      l.head->next_group = d.groups;
      l.head->count = l.count;
      d.groups = l.head;
      d.bytes += bytes;
      g_depot_bytes.fetch_add(bytes, std::memory_order_relaxed);
      return;
    }
  }
  free_to_heap(l);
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

// A thread's cache per class: `cur` is being used, `spare` is empty or one
// full group.
struct ThreadCache {
  struct PerClass {
    List cur, spare;
  };
  std::array<PerClass, kClasses> classes{};

  void flush() noexcept {
    for (size_t c = 0; c < kClasses; ++c) {
      depot_put(c, std::exchange(classes[c].cur, {}));
      depot_put(c, std::exchange(classes[c].spare, {}));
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
  if (pc.cur.count == 0) {
    if (pc.spare.count != 0) {
      std::swap(pc.cur, pc.spare);
    } else if (!depot_take(c, pc.cur)) {
      return ::operator new(kCapacity[c]);
    }
  }
  FreeBlock* b = pc.cur.head;
  pc.cur.head = b->next;
  --pc.cur.count;
  // The next block was most likely freed on another thread: start bringing
  // it over now rather than stall on it at the next call.
  if (pc.cur.head != nullptr) __builtin_prefetch(pc.cur.head, 1);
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
  if (pc.cur.count == kGroup[c]) {
    depot_put(c, std::exchange(pc.spare, pc.cur));
    pc.cur = {};
  }
  auto* b = static_cast<FreeBlock*>(block);
  b->next = pc.cur.head;
  pc.cur.head = b;
  ++pc.cur.count;
}

size_t depot_bytes() noexcept { return g_depot_bytes.load(std::memory_order_relaxed); }

void flush_thread_cache() noexcept {
  if (ThreadCache* tc = t_cache) tc->flush();
}

}  // namespace orv::small_blocks
