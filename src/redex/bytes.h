// Payload bytes of the event log.
//
// A ByteHeap is a growable buffer owned by one channel segment; Bytes are
// immutable views into a heap or into a buffer of their own, and keep the
// bytes they show alive. No view shows a file mapping: a file cut from
// outside would end the process at the next touch of its pages. The heap writes in place only while no view of its buffer is
// alive; otherwise the next write copies the buffer once, so a view never
// sees its bytes change and a read never copies a payload.
//
// A large heap lives in pages of its own, so that growing it moves its page
// table entries (mremap) instead of copying its bytes into pages that must
// all be touched again.
//
// The buffer's reference count is intrusive: the heap tests "no view alive"
// with an acquiring load, so a view dropped on another thread happens-before
// the heap reuses the memory it showed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace orv::redex {

namespace detail {
struct Block {
  enum class Kind : uint8_t {
    Heap,   // operator new; the bytes follow the header
    Pages,  // anonymous pages of its own, header first (may be remapped)
  };
  std::atomic<uint64_t> refs;
  size_t capacity;
  Kind kind;
  size_t pages_len;  // Pages: the length handed to munmap
  uint8_t* data() noexcept { return reinterpret_cast<uint8_t*>(this + 1); }
};
// A block of `capacity` bytes with one reference.
Block* block_new(size_t capacity);
// The same, always from operator new.
Block* block_new_heap(size_t capacity);
inline void block_ref(Block* b) noexcept {
  if (b) b->refs.fetch_add(1, std::memory_order_relaxed);
}
void block_unref(Block* b) noexcept;
}  // namespace detail

class Bytes {
 public:
  Bytes() noexcept = default;
  static Bytes copy_of(std::span<const uint8_t> data);
  static Bytes copy_of(std::string_view text) {
    return copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  Bytes(const Bytes& o) noexcept : block_(o.block_), data_(o.data_), size_(o.size_) { detail::block_ref(block_); }
  Bytes(Bytes&& o) noexcept
      : block_(std::exchange(o.block_, nullptr)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Bytes& operator=(Bytes o) noexcept {
    std::swap(block_, o.block_);
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~Bytes() { detail::block_unref(block_); }

  const uint8_t* data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const uint8_t>() const noexcept { return span(); }
  bool operator==(const Bytes& o) const noexcept;
  // The bytes [pos, pos + len), which must lie inside this view, sharing its
  // buffer.
  Bytes slice(size_t pos, size_t len) const noexcept { return Bytes(block_, data_ ? data_ + pos : nullptr, len); }

 private:
  friend class ByteHeap;
  // Takes a new reference to `block`.
  Bytes(detail::Block* block, const uint8_t* data, size_t size) noexcept : block_(block), data_(data), size_(size) {
    detail::block_ref(block_);
  }
  detail::Block* block_ = nullptr;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class ByteHeap {
 public:
  ByteHeap() noexcept = default;
  // An empty heap with room for `reserve` bytes (nothing allocated for 0).
  explicit ByteHeap(size_t reserve);
  // A heap of `size` bytes whose content the caller fills through
  // mutable_data() before cutting any view.
  static ByteHeap with_size(size_t size);
  // An empty heap with room for `reserve` bytes from the allocator, never
  // in pages of its own: for a buffer made and dropped again and again,
  // whose memory the allocator hands on warm where fresh pages would be
  // mapped, cleared and unmapped each time. Growing past `reserve` grows it
  // as usual.
  static ByteHeap transient(size_t reserve);
  ByteHeap(ByteHeap&& o) noexcept
      : block_(std::exchange(o.block_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        populated_(std::exchange(o.populated_, 0)),
        copies_(o.copies_) {}
  ByteHeap& operator=(ByteHeap&& o) noexcept;
  ByteHeap(const ByteHeap&) = delete;
  ByteHeap& operator=(const ByteHeap&) = delete;
  ~ByteHeap() { detail::block_unref(block_); }

  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return block_ ? block_->capacity : 0; }
  // Whether a view of the current buffer is alive.
  bool shared() const noexcept { return block_ && block_->refs.load(std::memory_order_acquire) > 1; }
  // How many times a write had to copy the buffer away from live views.
  uint64_t copies() const noexcept { return copies_; }

  // Adds bytes at the end (copying the buffer first when views are alive).
  void append(std::span<const uint8_t> data);
  // Makes room for `extra` more bytes and brings their pages in, ahead of
  // the writes that fill them, where that costs no copy: nothing while a
  // view shares the buffer, nor for a buffer without pages of its own.
  void prepare(size_t extra) noexcept;
  // Whether prepare(extra) would have nothing to do.
  bool prepared(size_t extra) const noexcept;
  // The bytes [pos, pos + len), which must lie inside the heap.
  Bytes view(size_t pos, size_t len) const noexcept {
    return Bytes(block_, block_ ? block_->data() + pos : nullptr, len);
  }
  // Keeps only the bytes from `drop` on, in a buffer of exactly their size.
  void drop_prefix(size_t drop);
  // Shortens the heap to `len` bytes.
  void truncate(size_t len) noexcept {
    if (len < size_) size_ = len;
  }
  // Writable bytes; only before any view has been cut (invariant break otherwise).
  uint8_t* mutable_data();
  std::span<const uint8_t> span() const noexcept { return {block_ ? block_->data() : nullptr, size_}; }

 private:
  // Makes room for `extra` more bytes in a buffer no view shares.
  void make_room(size_t extra);
  // Brings in the pages up to `end` (and some way past it) in one call,
  // where the buffer has pages of its own, instead of one fault per page.
  void populate(size_t end) noexcept;
  detail::Block* block_ = nullptr;
  size_t size_ = 0;
  size_t populated_ = 0;  // bytes of the buffer known to be in memory
  uint64_t copies_ = 0;
};

}  // namespace orv::redex
