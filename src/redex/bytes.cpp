#include "redex/bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/error.h"

namespace orv::redex {

namespace detail {
namespace {

// From this size on a heap block gets pages of its own: growing it remaps
// them instead of copying, and freeing it returns them at once.
constexpr size_t kPagesFrom = 256u << 10;
// How far past the bytes being written a heap's pages are brought in at
// once: a fault per page costs more than the page.
constexpr size_t kPopulateAhead = 1u << 20;
// Cleared when the system has no way to bring pages in ahead.
std::atomic<bool> populate_works{true};

size_t bytes_page_size() noexcept {
  static const size_t page = [] {
    long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

size_t bytes_round_to_pages(size_t n) {
  const size_t page = bytes_page_size();
  if (n > SIZE_MAX - page) throw std::bad_alloc();
  return (n + page - 1) / page * page;
}

Block* heap_pages_new(size_t capacity) {
  if (capacity > SIZE_MAX - sizeof(Block)) throw std::bad_alloc();
  const size_t len = bytes_round_to_pages(sizeof(Block) + capacity);
  void* mem = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) throw std::bad_alloc();
  auto* b = new (mem) Block{};
  b->refs.store(1, std::memory_order_relaxed);
  b->capacity = len - sizeof(Block);
  b->kind = Block::Kind::Pages;
  b->pages_len = len;
  return b;
}

// Grows a Pages block no view shares to hold `capacity` bytes, moving its
// page table entries rather than its bytes; nothing when the system refuses.
#if defined(__SANITIZE_THREAD__)
#define ORV_HEAP_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORV_HEAP_UNDER_TSAN 1
#endif
#endif

Block* heap_pages_grow(Block* b, size_t capacity) noexcept {
  if (capacity > SIZE_MAX - sizeof(Block) - bytes_page_size()) return nullptr;
  const size_t len = (sizeof(Block) + capacity + bytes_page_size() - 1) / bytes_page_size() * bytes_page_size();
#if defined(ORV_HEAP_UNDER_TSAN)
  // ThreadSanitizer does not follow mremap: pages moved to a range it never
  // saw mapped carry that range's old history, and two heaps read as raced.
  // Under it they move onto a range mapped first, which it has seen fresh.
  void* fresh = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fresh == MAP_FAILED) return nullptr;
  void* mem = ::mremap(b, b->pages_len, len, MREMAP_MAYMOVE | MREMAP_FIXED, fresh);
  if (mem == MAP_FAILED) {
    ::munmap(fresh, len);
    return nullptr;
  }
#else
  void* mem = ::mremap(b, b->pages_len, len, MREMAP_MAYMOVE);
  if (mem == MAP_FAILED) return nullptr;
#endif
  auto* grown = static_cast<Block*>(mem);
  grown->capacity = len - sizeof(Block);
  grown->pages_len = len;
  return grown;
}

}  // namespace

Block* block_new(size_t capacity) {
  if (capacity >= kPagesFrom) return heap_pages_new(capacity);
  return block_new_heap(capacity);
}

Block* block_new_heap(size_t capacity) {
  if (capacity > SIZE_MAX - sizeof(Block)) throw std::bad_alloc();
  void* mem = ::operator new(sizeof(Block) + capacity);
  auto* b = new (mem) Block{};
  b->refs.store(1, std::memory_order_relaxed);
  b->capacity = capacity;
  b->kind = Block::Kind::Heap;
  return b;
}

void block_unref(Block* b) noexcept {
  if (!b || b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  switch (b->kind) {
    case Block::Kind::Heap:
      b->~Block();
      ::operator delete(b);
      break;
    case Block::Kind::Pages: {
      const size_t len = b->pages_len;
      b->~Block();
      ::munmap(b, len);
      break;
    }
  }
}

}  // namespace detail

Bytes Bytes::copy_of(std::span<const uint8_t> data) {
  if (data.empty()) return {};
  detail::Block* b = detail::block_new(data.size());
  std::memcpy(b->data(), data.data(), data.size());
  Bytes out(b, b->data(), data.size());
  detail::block_unref(b);  // the view holds the only reference now
  return out;
}

bool Bytes::operator==(const Bytes& o) const noexcept {
  return size_ == o.size_ && (size_ == 0 || std::memcmp(data_, o.data_, size_) == 0);
}

ByteHeap::ByteHeap(size_t reserve) {
  if (reserve > 0) block_ = detail::block_new(reserve);
}

ByteHeap ByteHeap::with_size(size_t size) {
  ByteHeap h(size);
  h.size_ = size;
  // The caller writes all of it (a read from a file, say): its pages come
  // in with one call, not with a fault each.
  h.populate(size);
  return h;
}

ByteHeap ByteHeap::transient(size_t reserve) {
  ByteHeap h;
  if (reserve > 0) h.block_ = detail::block_new_heap(reserve);
  return h;
}

ByteHeap& ByteHeap::operator=(ByteHeap&& o) noexcept {
  if (this != &o) {
    detail::block_unref(block_);
    block_ = std::exchange(o.block_, nullptr);
    size_ = std::exchange(o.size_, 0);
    populated_ = std::exchange(o.populated_, 0);
    copies_ = o.copies_;
  }
  return *this;
}

void ByteHeap::populate(size_t end) noexcept {
  if (end <= populated_ || !block_ || block_->kind != detail::Block::Kind::Pages) return;
  if (!detail::populate_works.load(std::memory_order_relaxed)) return;
  const size_t page = detail::bytes_page_size();
  const size_t want = std::min(block_->capacity, end + detail::kPopulateAhead);
  auto from = (reinterpret_cast<uintptr_t>(block_->data()) + populated_) / page * page;
  auto to = reinterpret_cast<uintptr_t>(block_->data()) + want;
  if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) != 0 && errno == EINVAL) {
    detail::populate_works.store(false, std::memory_order_relaxed);
  }
  // On any other failure the pages simply fault in one by one.
  populated_ = want;
}

uint8_t* ByteHeap::mutable_data() {
  if (shared()) bug("ByteHeap::mutable_data with views alive");
  return block_ ? block_->data() : nullptr;
}

void ByteHeap::make_room(size_t extra) {
  size_t need = size_ + extra;
  bool is_shared = shared();
  if (!is_shared && capacity() >= need) return;
  size_t cap;
  if (is_shared) {
    // Copying away from live views: no spare room beyond what this write
    // needs; the following writes grow it as usual.
    cap = need;
    ++copies_;
  } else {
    cap = std::max(need, capacity() * 2);
    if (block_ && block_->kind == detail::Block::Kind::Pages) {
      if (detail::Block* grown = detail::heap_pages_grow(block_, cap)) {
        block_ = grown;
        return;
      }
    }
  }
  detail::Block* old = std::exchange(block_, detail::block_new(cap));
  populated_ = 0;
  populate(size_);
  if (size_ > 0) std::memcpy(block_->data(), old->data(), size_);
  detail::block_unref(old);  // views of it keep it alive
}

void ByteHeap::append(std::span<const uint8_t> data) {
  if (data.empty()) return;
  make_room(data.size());
  populate(size_ + data.size());
  std::memcpy(block_->data() + size_, data.data(), data.size());
  size_ += data.size();
}

bool ByteHeap::prepared(size_t extra) const noexcept {
  return !block_ || shared() || block_->kind != detail::Block::Kind::Pages || extra > SIZE_MAX - size_ ||
         size_ + extra <= populated_ || !detail::populate_works.load(std::memory_order_relaxed);
}

void ByteHeap::prepare(size_t extra) noexcept {
  if (!block_ || shared() || block_->kind != detail::Block::Kind::Pages || extra > SIZE_MAX - size_) return;
  const size_t need = size_ + extra;
  if (capacity() < need) {
    // Grown as a write would grow it.
    detail::Block* grown = detail::heap_pages_grow(block_, std::max(need, capacity() * 2));
    if (!grown) return;
    block_ = grown;
  }
  populate(need);
}

void ByteHeap::drop_prefix(size_t drop) {
  drop = std::min(drop, size_);
  size_t keep = size_ - drop;
  detail::Block* fresh = keep > 0 ? detail::block_new(keep) : nullptr;
  if (keep > 0) std::memcpy(fresh->data(), block_->data() + drop, keep);
  detail::block_unref(block_);
  block_ = fresh;
  size_ = keep;
  populated_ = keep;
}

}  // namespace orv::redex
