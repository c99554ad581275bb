#include "bus/batch_worker.h"

#include <algorithm>
#include <limits>

#include "common/hash.h"

namespace orv::bus::detail {
namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// The most events a batch's list is made ready for before they arrive.
constexpr size_t kMaxReserved = 16384;

uint64_t sat_add(uint64_t a, uint64_t b) noexcept { return a > kU64Max - b ? kU64Max : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) noexcept { return b != 0 && a > kU64Max / b ? kU64Max : a * b; }

TimePoint now() noexcept { return std::chrono::steady_clock::now(); }

}  // namespace

AdaptiveBatchSizer::AdaptiveBatchSizer(uint64_t min_size, uint64_t max_size, Duration window, TimePoint start)
    : min_(min_size), max_(max_size), window_(window), target_(min_size), last_adjustment_(start) {}

void AdaptiveBatchSizer::add_received(uint64_t n) noexcept { received_ = sat_add(received_, n); }

uint64_t AdaptiveBatchSizer::update(TimePoint t) {
  samples_.emplace_back(t, received_);
  const auto since_epoch = t.time_since_epoch();
  const auto cutoff = window_ >= since_epoch ? TimePoint{} : t - std::chrono::duration_cast<TimePoint::duration>(window_);
  while (!samples_.empty() && samples_.front().first < cutoff) samples_.pop_front();
  while (samples_.size() > 1024) samples_.pop_front();
  if (t - last_adjustment_ <= std::chrono::milliseconds(10)) return target_;

  uint64_t raw = min_;
  if (samples_.size() >= 2) {
    const auto& [t0, n0] = samples_.front();
    const auto& [t1, n1] = samples_.back();
    const auto dt = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
    if (dt > 0) {
      const double events = n1 > n0 ? static_cast<double>(n1 - n0) : 0.0;
      const double rate = events / (static_cast<double>(dt) / 1e9);
      if (rate > 0.0) {
        const double per_5ms = rate / 200.0;
        uint64_t r = per_5ms >= 18446744073709551615.0 ? kU64Max : static_cast<uint64_t>(per_5ms);
        raw = std::clamp(r, min_, max_);
      }
    }
  }
  target_ = std::clamp(sat_add(sat_mul(3, target_), raw) / 4, min_, max_);
  last_adjustment_ = t;
  return target_;
}

BatchAccumulator::BatchAccumulator(uint64_t producer_nonce, uint16_t shard_id,
                                   std::shared_ptr<std::atomic<uint64_t>> sequence)
    : sequence_(sequence ? sequence->load(std::memory_order_relaxed) : 0),
      nonce_(producer_nonce == 0 ? 1 : producer_nonce),
      shard_id_(shard_id),
      shared_sequence_(std::move(sequence)) {}

void BatchAccumulator::append(Chunk&& chunk, TimePoint t) {
  end_ = chunk.end;
  if (chunk.events.empty()) return;
  if (pending_.empty()) {
    start_ = t;
    // Sized by what the last batch held: a quiet shard's batches stay small.
    const size_t want = std::min({expected_, 2 * last_taken_, kMaxReserved});
    if (chunk.events.capacity() >= want) {
      pending_ = std::move(chunk.events);  // the first chunk becomes the batch's list
      return;
    }
    pending_.reserve(want);
  }
  pending_.insert(pending_.end(), std::make_move_iterator(chunk.events.begin()),
                  std::make_move_iterator(chunk.events.end()));
}

std::shared_ptr<const Batch> BatchAccumulator::take() {
  auto batch = std::make_shared<Batch>();
  batch->events = std::move(pending_);
  pending_ = {};
  last_taken_ = batch->events.size();
  batch->sequence_start = sequence_;
  batch->producer_nonce = nonce_;
  batch->shard_id = shard_id_;
  sequence_ = sat_add(sequence_, batch->events.size());
  if (shared_sequence_) shared_sequence_->store(sequence_, std::memory_order_relaxed);
  start_.reset();
  return batch;
}

std::shared_ptr<const Batch> BatchAccumulator::take_if_due(TimePoint t, Duration max_delay) {
  if (start_ && t - *start_ >= max_delay) return take();
  return nullptr;
}

uint64_t batch_backoff_ms(uint16_t shard_id, uint32_t attempt) noexcept {
  const uint64_t base = 100ULL << std::min<uint32_t>(attempt, 5);
  const uint8_t msg[6] = {static_cast<uint8_t>(shard_id), static_cast<uint8_t>(shard_id >> 8),
                          static_cast<uint8_t>(attempt), static_cast<uint8_t>(attempt >> 8),
                          static_cast<uint8_t>(attempt >> 16), static_cast<uint8_t>(attempt >> 24)};
  const uint64_t j = hash::siphash13(0, 0, hash::Bytes(msg, sizeof msg));
  const uint64_t delay = (base - base / 4) + j % (base / 2);
  return delay < 1 ? 1 : delay;
}

}  // namespace orv::bus::detail

namespace orv::bus {

// Here, beside its one caller: an adapter that cannot tell knows nothing more.
asio::awaitable<LateReport> Adapter::late_outcome(std::shared_ptr<const Batch>) { co_return LateReport{}; }

}  // namespace orv::bus

namespace orv::bus::detail {

asio::awaitable<AdapterResult<void>> flush_shard_batch(std::shared_ptr<const Batch> batch,
                                                       std::shared_ptr<Adapter> adapter, Duration adapter_timeout,
                                                       uint32_t max_batch_retries, uint16_t shard_id,
                                                       const Sleeper& sleeper) {
  for (uint32_t k = 0;; ++k) {
    // What the adapter gets done without waiting needs no deadline; only a
    // rest that waits runs as its own task under one.
    auto begun = adapter->on_batch_inline(batch);
    std::optional<AdapterResult<void>> r = std::move(begun.done);
    if (!r) r = co_await with_deadline(std::move(*begun.rest), adapter_timeout, adapter);
    if (r && *r) co_return AdapterResult<void>{};
    // A call that ran out of time may clear by itself, as a retryable error may.
    AdapterResult<void> failed = r ? std::move(*r) : AdapterResult<void>(fail(AdapterError::fatal(kBatchTimedOut)));
    if (k >= max_batch_retries || (r && !failed.error().is_retryable())) co_return failed;
    const Duration pause = std::chrono::milliseconds(batch_backoff_ms(shard_id, k));
    if (sleeper) {
      co_await sleeper(pause);
    } else {
      co_await sleep_for(pause);
    }
  }
}

namespace {

// A late outcome in the shape with_deadline runs. The report is read only
// once the question has ended: one abandoned at the deadline may still write it.
asio::awaitable<AdapterResult<void>> ask_late_outcome(std::shared_ptr<Adapter> adapter,
                                                     std::shared_ptr<const Batch> batch,
                                                     std::shared_ptr<LateReport> out) {
  *out = co_await adapter->late_outcome(std::move(batch));
  co_return AdapterResult<void>{};
}

}  // namespace

asio::awaitable<LateReport> learn_late_outcome(std::shared_ptr<const Batch> batch, std::shared_ptr<Adapter> adapter,
                                               Duration adapter_timeout) {
  auto report = std::make_shared<LateReport>();
  auto r = co_await with_deadline(ask_late_outcome(adapter, std::move(batch), report), adapter_timeout, adapter);
  if (!r) co_return LateReport{};
  co_return std::move(*report);
}

namespace {

struct Delivery {
  BatchWorkerInputs& in;

  // Delivers the batch that ends at lane positions `end`. `channel_open`:
  // batches taken before the close also move the shard's own counter.
  asio::awaitable<void> operator()(std::shared_ptr<const Batch> batch, LanePositions end, bool channel_open) {
    const uint64_t n = batch->events.size();
    auto outcome = co_await flush_shard_batch(batch, in.adapter, in.adapter_timeout, in.max_batch_retries,
                                              in.shard_id);
    // An attempt that ran out of time may have been stored all the same, and
    // one that failed may have stored some of its events; counted dropped,
    // they would be sent again by a host that re-sends them.
    bool delivered = static_cast<bool>(outcome);
    const uint64_t left_out = std::min<uint64_t>(batch->oversized.load(std::memory_order_relaxed), n);
    uint64_t stored = n - left_out;
    std::optional<AdapterError> refusal;
    if (!delivered) {
      LateReport late = co_await learn_late_outcome(batch, in.adapter, in.adapter_timeout);
      delivered = late.outcome == LateOutcome::Stored || (late.outcome == LateOutcome::PartlyStored && late.stored > 0);
      if (late.outcome == LateOutcome::PartlyStored) {
        stored = std::min(stored, late.stored);
        refusal = std::move(late.refusal);
      }
    }
    if (delivered) {
      in.stats->batches_dispatched.fetch_add(1, std::memory_order_relaxed);
      in.stats->events_dispatched.fetch_add(stored, std::memory_order_relaxed);
      if (channel_open) in.manager->record_batch_dispatched(in.shard_id);
      if (left_out > 0) in.stats->note_undelivered(left_out, kOversized);
      // Noted last, so flush names storage's refusal before a size limit.
      if (const uint64_t refused = n - left_out - stored; refused > 0)
        in.stats->note_undelivered(refused, (refusal ? *refusal : outcome.error()).to_string());
    } else {
      // A batch that could not be delivered is lost; count it so the loss
      // shows in the statistics and flush reports it.
      in.stats->note_undelivered(n, outcome.error().to_string());
    }
    settle(end);
  }

  // Everything before `end` has its outcome.
  void settle(const LanePositions& end) {
    for (size_t l = 0; l < kLanes; ++l) in.counters->settled[l].store(end[l], std::memory_order_release);
  }
};

}  // namespace

asio::awaitable<void> batch_flush_loop(BatchWorkerInputs in) {
  const BatchConfig cfg = in.batch;
  AdaptiveBatchSizer sizer(cfg.min_size, cfg.max_size, cfg.velocity_window, now());
  BatchAccumulator acc(in.producer_nonce, in.shard_id, in.sequence);
  Delivery deliver{in};

  for (;;) {
    const TimePoint t0 = now();
    const TimePoint deadline =
        acc.batch_start() ? deadline_after(*acc.batch_start(), cfg.max_delay) : deadline_after(t0, cfg.max_delay);
    auto got = co_await in.receiver.receive_until(deadline);

    if (auto* chunk = std::get_if<Chunk>(&got)) {
      const TimePoint t = now();
      const uint64_t n = chunk->events.size();
      const bool deliver_now = chunk->deliver_now;
      if (n > 0) sizer.add_received(n);
      acc.append(std::move(*chunk), t);
      if (deliver_now) {
        // A flush waits: what is held goes now, whatever its size and age.
        if (acc.empty()) {
          deliver.settle(acc.end());
        } else {
          co_await deliver(acc.take(), acc.end(), true);
        }
        continue;
      }
      if (n > 0) {
        const uint64_t threshold = cfg.adaptive ? sizer.update(t) : cfg.max_size;
        acc.expect(static_cast<size_t>(threshold));
        if (acc.pending() >= threshold) {
          co_await deliver(acc.take(), acc.end(), true);
          continue;
        }
      }
      if (auto due = acc.take_if_due(t, cfg.max_delay)) co_await deliver(std::move(due), acc.end(), true);
    } else if (std::holds_alternative<ChunkReceiver::TimedOut>(got)) {
      if (auto due = acc.take_if_due(now(), cfg.max_delay)) co_await deliver(std::move(due), acc.end(), true);
    } else {
      if (!acc.empty()) co_await deliver(acc.take(), acc.end(), false);
      co_return;
    }
  }
}

}  // namespace orv::bus::detail
