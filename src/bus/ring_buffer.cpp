#include "bus/ring_buffer.h"

#include "common/clock.h"

#include "common/error.h"

namespace orv::bus {
namespace {

constexpr uint64_t kHalfMax = 0xFFFF'FFFFULL;

void add_latency_sample(std::atomic<uint64_t>& word, uint64_t elapsed_ns) noexcept {
  uint64_t add = elapsed_ns > kHalfMax ? kHalfMax : elapsed_ns;
  uint64_t cur = word.load(std::memory_order_relaxed);
  for (;;) {
    uint64_t sum = (cur & kHalfMax) + add;
    if (sum > kHalfMax) sum = kHalfMax;
    uint64_t count = (cur >> 32) + 1;
    if (count > kHalfMax) count = kHalfMax;
    uint64_t next = (count << 32) | sum;
    if (word.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
  }
}

}  // namespace

RingBuffer::RingBuffer(uint64_t capacity, uint16_t shard_id, std::shared_ptr<ShardMetrics> metrics)
    : capacity_(capacity),
      mask_(capacity - 1),
      counters_(std::make_shared<ShardCounters>()),
      metrics_(std::move(metrics)),
      shard_id_(shard_id) {
  if (capacity == 0 || (capacity & (capacity - 1)) != 0) bug("capacity must be a power of 2");
  if (capacity < 2) bug("capacity must be at least 2");
  slots_.reset(new Slot[capacity]);
}

bool RingBuffer::slots_fit(uint64_t capacity) noexcept {
  constexpr uint64_t kMaxSlotBytes = uint64_t{1} << 40;
  return capacity <= kMaxSlotBytes / sizeof(Slot);
}

RingBuffer::~RingBuffer() {
  // Events still between the positions go with the slot array.
  slots_.reset();
}

std::optional<uint64_t> RingBuffer::try_push_keep(SharedBytes& event) {
  bool sampled = false;
  uint64_t started = 0;
  if (metrics_) {
    ++sample_counter_;
    sampled = sample_counter_ % 64 == 0;
    if (sampled) started = monotonic_now_ns();
  }
  uint64_t ts = timestamps_.next();
  uint64_t w = write_.load(std::memory_order_relaxed);
  uint64_t r = read_.load(std::memory_order_acquire);
  if (w - r >= capacity_ - 1) return std::nullopt;
  Slot& slot = slots_[w & mask_];
  slot.payload = std::move(event);
  slot.ts = ts;
  slot.shard_id = shard_id_;
  write_.store(w + 1, std::memory_order_release);
  counters_->events_ingested.fetch_add(1, std::memory_order_relaxed);
  if (metrics_) {
    metrics_->pushes.fetch_add(1, std::memory_order_relaxed);
    metrics_->pushes_window.fetch_add(1, std::memory_order_relaxed);
    if (sampled) {
      add_latency_sample(metrics_->latency, monotonic_now_ns() - started);
      metrics_->fill.store(w + 1 - read_.load(std::memory_order_acquire), std::memory_order_relaxed);
    }
  }
  return ts;
}

std::optional<uint64_t> RingBuffer::try_push(SharedBytes event) {
  auto ts = try_push_keep(event);
  if (!ts) {
    event.reset();
    counters_->events_dropped.fetch_add(1, std::memory_order_relaxed);
  }
  return ts;
}

std::optional<QueuedEvent> RingBuffer::pop_oldest() {
  uint64_t r = read_.load(std::memory_order_relaxed);
  if (r == write_.load(std::memory_order_acquire)) return std::nullopt;
  Slot& slot = slots_[r & mask_];
  QueuedEvent ev{std::move(slot.payload), slot.ts, slot.shard_id};
  read_.store(r + 1, std::memory_order_release);
  return ev;
}

size_t RingBuffer::take_batch(std::vector<QueuedEvent>& out, size_t max) {
  uint64_t r = read_.load(std::memory_order_relaxed);
  uint64_t w = write_.load(std::memory_order_acquire);
  uint64_t avail = w - r;
  size_t n = avail < max ? static_cast<size_t>(avail) : max;
  if (n > 0) {
    out.reserve(out.size() + n);
    for (size_t i = 0; i < n; ++i) {
      Slot& slot = slots_[(r + i) & mask_];
      out.push_back(QueuedEvent{std::move(slot.payload), slot.ts, slot.shard_id});
    }
    read_.store(r + n, std::memory_order_release);
  }
  if (metrics_) metrics_->fill.store(w - (r + n), std::memory_order_relaxed);
  return n;
}

}  // namespace orv::bus
