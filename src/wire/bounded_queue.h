// A bounded multi-producer multi-consumer lock-free queue (D. Vyukov's
// array queue): each cell carries a sequence number telling producers and
// consumers whose turn it is, so neither side ever blocks the other. Turns
// are counted in halves (2·pos: free for the push at pos, 2·pos + 1: holds
// its value) so that a queue of one cell still tells full from empty.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace orv::wire {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity ? capacity : 1), cells_(new Cell[cap_]) {
    for (size_t i = 0; i < cap_; ++i) cells_[i].seq.store(2 * i, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return cap_; }

  // False (and `v` untouched) when full.
  bool try_push(T& v) {
    Cell* cell;
    size_t pos = enq_.load(std::memory_order_relaxed);
    for (;;) {
      cell = &cells_[pos % cap_];
      size_t seq = cell->seq.load(std::memory_order_acquire);
      intptr_t dif = intptr_t(seq) - intptr_t(2 * pos);
      if (dif == 0) {
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
    cell->value.emplace(std::move(v));
    cell->seq.store(2 * pos + 1, std::memory_order_release);
    return true;
  }

  std::optional<T> try_pop() {
    Cell* cell;
    size_t pos = deq_.load(std::memory_order_relaxed);
    for (;;) {
      cell = &cells_[pos % cap_];
      size_t seq = cell->seq.load(std::memory_order_acquire);
      intptr_t dif = intptr_t(seq) - intptr_t(2 * pos + 1);
      if (dif == 0) {
        if (deq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return std::nullopt;
      } else {
        pos = deq_.load(std::memory_order_relaxed);
      }
    }
    std::optional<T> out(std::move(cell->value));
    cell->value.reset();
    cell->seq.store(2 * (pos + cap_), std::memory_order_release);
    return out;
  }

  // A racy estimate, exact when nobody else is using the queue.
  size_t approx_size() const {
    size_t e = enq_.load(std::memory_order_acquire), d = deq_.load(std::memory_order_acquire);
    return e > d ? e - d : 0;
  }
  bool approx_empty() const { return approx_size() == 0; }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    std::optional<T> value;
  };
  const size_t cap_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> enq_{0};
  alignas(64) std::atomic<size_t> deq_{0};
};

}  // namespace orv::wire
