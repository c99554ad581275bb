#include "bus/event_bus.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines: a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <new>
#include <string>

#include "bus/batch_worker.h"
#include "bus/drain_task.h"
#include "bus/noop_adapter.h"
#include "bus/orv_adapter_hook.h"
#include "bus/producer_nonce.h"
#include "common/atomic_max.h"
#include "common/hash.h"
#include "common/json.h"

namespace orv::bus {
namespace {

using namespace std::chrono_literals;
using detail::TimePoint;

constexpr size_t kBatchChannelCapacity = 1024;

TimePoint now() noexcept { return std::chrono::steady_clock::now(); }

uint64_t sat_add(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::atomic<OrvAdapterBuilder> g_orv_builder{nullptr};

AdapterResult<std::shared_ptr<Adapter>> build_adapter(const AdapterConfig& config) {
  using R = AdapterResult<std::shared_ptr<Adapter>>;
  struct Visit {
    R operator()(const NoopAdapterConfig&) const { return std::make_shared<NoopAdapter>(); }
    R operator()(const OrvAdapterConfigRef& ref) const {
      auto builder = g_orv_builder.load(std::memory_order_acquire);
      if (!ref.config || !builder) return fail(AdapterError::fatal("point-to-point adapter is not available"));
      return builder(*ref.config);
    }
  };
  return std::visit(Visit{}, config);
}

}  // namespace

uint64_t RawEvent::hash() const noexcept { return hash::xxh3_64(bytes.span()); }

RawEvent RawEvent::from_shared(SharedBytes bytes) { return RawEvent{std::move(bytes)}; }
RawEvent RawEvent::from_bytes(std::span<const uint8_t> data) { return from_shared(SharedBytes::copy_of(data)); }
RawEvent RawEvent::from_bytes(std::string_view data) { return from_shared(SharedBytes::copy_of(data)); }

void set_orv_adapter_builder(OrvAdapterBuilder builder) noexcept {
  g_orv_builder.store(builder, std::memory_order_release);
}
OrvAdapterBuilder orv_adapter_builder() noexcept { return g_orv_builder.load(std::memory_order_acquire); }

asio::awaitable<AdapterResult<std::shared_ptr<EventBus>>> EventBus::create(EventBusConfig config) {
  auto adapter = build_adapter(config.adapter);
  if (!adapter) co_return AdapterResult<std::shared_ptr<EventBus>>(fail(std::move(adapter.error())));
  co_return co_await create_with_adapter(std::move(config), std::move(*adapter));
}

asio::awaitable<AdapterResult<std::shared_ptr<EventBus>>> EventBus::create_with_adapter(
    EventBusConfig config, std::shared_ptr<Adapter> adapter) {
  using R = AdapterResult<std::shared_ptr<EventBus>>;
  if (auto v = config.validate(); !v) co_return R(fail(AdapterError::fatal("invalid configuration: " + v.error())));

  auto started = co_await detail::with_deadline(adapter->init(), config.adapter_timeout, adapter);
  if (!started) co_return R(fail(AdapterError::fatal(std::string(kInitTimedOut))));
  if (!*started) co_return R(fail(std::move(started->error())));

  // Every ring's slots are allocated here: a capacity the machine cannot
  // hold is this call's error, not an exception escaping construction.
  std::shared_ptr<ShardManager> manager;
  if (RingBuffer::slots_fit(config.ring_buffer_capacity)) {
    try {
      if (config.scaling) {
        auto m = ShardManager::new_scaling(config.num_shards, config.ring_buffer_capacity, config.backpressure_mode,
                                           *config.scaling);
        if (!m) co_return R(fail(AdapterError::fatal(m.error().to_string())));
        manager = std::move(*m);
      } else {
        manager = ShardManager::new_fixed(config.num_shards, config.ring_buffer_capacity, config.backpressure_mode);
      }
    } catch (const std::bad_alloc&) {
      manager.reset();
    }
  }
  if (!manager) {
    co_return R(fail(AdapterError::fatal("cannot allocate " + std::to_string(config.num_shards) +
                                         " ring buffers of capacity " +
                                         std::to_string(config.ring_buffer_capacity))));
  }

  uint64_t nonce;
  if (config.producer_nonce_path) {
    auto n = load_or_create_producer_nonce(*config.producer_nonce_path);
    if (!n) {
      co_return R(fail(AdapterError::fatal("failed to load/create producer-nonce file at " +
                                           config.producer_nonce_path->string() + ": " + n.error())));
    }
    nonce = *n;
  } else {
    nonce = process_producer_nonce();
  }
  // Claimed last, once nothing can fail any more: a bus that was never built
  // leaves its numbers unused.
  Result<uint64_t, std::string> base = uint64_t{0};
  if (config.producer_nonce_path) {
    base = claim_file_sequence_base(nonce);
  } else {
    base = claim_process_sequence_base();
  }
  if (!base) co_return R(fail(AdapterError::fatal(base.error())));

  std::shared_ptr<EventBus> bus(new EventBus());
  bus->adapter_ = adapter;
  bus->manager_ = manager;
  bus->snapshot_.store(std::make_shared<const BusSnapshot>(BusSnapshot{manager->shard_ids(), adapter}));
  bus->shutdown_flag_ = std::make_shared<std::atomic<bool>>(false);
  bus->producers_out_ = std::make_shared<std::atomic<bool>>(false);
  bus->stats_ = std::make_shared<StatsBlock>();
  bus->stats_->shards = manager->shards().counters;
  bus->stats_->adapter_lost = adapter->events_lost_later();
  bus->producer_nonce_ = nonce;
  bus->sequence_base_ = *base;
  bus->config_ = config;
  bus->workers_.reserve(config.num_shards);
  bus->senders_.reserve(config.num_shards);

  for (uint32_t i = 0; i < config.num_shards; ++i) {
    const auto shard_id = static_cast<uint16_t>(i);
    auto [sender, receiver] = detail::make_chunk_channel(kBatchChannelCapacity);
    auto sequence = std::make_shared<std::atomic<uint64_t>>(*base);
    detail::BatchWorkerInputs in{config.batch,
                                 config.adapter_timeout,
                                 config.max_batch_retries,
                                 shard_id,
                                 adapter,
                                 manager,
                                 manager->shards().counters[i],
                                 sequence,
                                 bus->stats_,
                                 nonce,
                                 std::move(receiver)};
    Workers w;
    w.batch_worker = spawn(detail::batch_flush_loop(std::move(in)));
    w.drain_task = spawn(detail::shard_drain_loop(shard_id, manager, sender, bus->shutdown_flag_, bus->producers_out_));
    w.sequence = std::move(sequence);
    bus->workers_.insert_or_assign(shard_id, std::move(w));
    bus->senders_.insert_or_assign(shard_id, std::move(sender));
  }
  co_return bus;
}

EventBus::~EventBus() {
  shutdown_flag_->store(true, std::memory_order_seq_cst);
  producers_out_->store(true, std::memory_order_seq_cst);
  if (shutdown_completed_.load(std::memory_order_acquire)) return;
  uint64_t left = 0;
  for (const auto& shard : manager_->shards().shards) left += shard->ring.len_of_unlocked_lanes();
  if (left > 0) {
    stats_->events_dropped.fetch_add(left, std::memory_order_relaxed);
    stats_->unfinished_ingest.store(true, std::memory_order_relaxed);
  }
}

std::atomic<uint64_t>& EventBus::enter_ingest() noexcept {
  // Shutdown sets its flag, then reads the counters; an ingest adds to its
  // counter, then reads the flag. All four are sequentially consistent, so
  // either the ingest sees the flag or shutdown sees the ingest.
  auto& slot = in_flight_[RingBuffer::thread_lane()].count;
  slot.fetch_add(1, std::memory_order_seq_cst);
  return slot;
}

void EventBus::leave_ingest(std::atomic<uint64_t>& slot) noexcept { slot.fetch_sub(1, std::memory_order_release); }

uint64_t EventBus::in_flight_total() const noexcept {
  uint64_t sum = 0;
  for (const auto& c : in_flight_) sum += c.count.load(std::memory_order_seq_cst);
  return sum;
}

Result<IngestResult, IngestError> EventBus::ingest_raw(RawEvent event) {
  // A single ingest does not register as in flight: shutdown closes every
  // ring, which waits out a push running in any lane and refuses later ones,
  // so the lane lock the push takes anyway does the counter's work.
  if (shutdown_flag_->load(std::memory_order_acquire)) return fail(IngestError::of(IngestError::Kind::ShuttingDown));
  const uint16_t shard_id = manager_->shard_for(event);
  if (auto pos = manager_->resolve(shard_id)) {
    // A refusal is counted by the ring, which the bus-wide counters sum.
    return Shard::push(manager_->mode(), manager_->shards().shards[*pos]->ring, shard_id, std::move(event.bytes));
  }
  manager_->add_unroutable(1);
  stats_->events_dropped.fetch_add(1, std::memory_order_relaxed);
  return fail(IngestError::of(IngestError::Kind::Unroutable));
}

namespace {

// A batch's events grouped by shard position, reused by the thread's later
// batches so grouping allocates nothing once warm.
struct BatchScratch {
  std::vector<uint32_t> position;   // per event; kNone when left out
  std::vector<size_t> start;        // per shard position, then one past the end
  std::vector<SharedBytes> grouped;
};
constexpr uint32_t kNone = 0xFFFF'FFFF;

}  // namespace

uint64_t EventBus::ingest_raw_batch(std::vector<RawEvent> events) {
  auto& slot = enter_ingest();
  if (shutdown_flag_->load(std::memory_order_seq_cst)) {
    events.clear();
    leave_ingest(slot);
    return 0;
  }
  const uint64_t n = events.size();
  uint64_t stored = 0, unroutable = 0, lost = 0;
  if (n > 0) {
    const ShardSet& set = manager_->shards();
    const size_t k = std::max<size_t>(set.shards.size(), 1);
    // Behind a pointer: the module's thread-local block must stay within
    // the loader's static reserve (test_module_tls.py).
    thread_local std::unique_ptr<BatchScratch> scratch_owner;
    if (!scratch_owner) scratch_owner = std::make_unique<BatchScratch>();
    BatchScratch& scratch = *scratch_owner;
    auto& position = scratch.position;
    auto& start = scratch.start;
    auto& grouped = scratch.grouped;
    position.resize(n);
    start.assign(k + 1, 0);
    for (size_t i = 0; i < n; ++i) {
      position[i] = kNone;
      auto pos = manager_->resolve(manager_->shard_for(events[i]));
      if (!pos) {
        events[i].bytes.reset();
        if (manager_->is_scaling()) {
          ++unroutable;
        } else {
          ++lost;
        }
        continue;
      }
      if (*pos >= k) {
        events[i].bytes.reset();
        ++lost;
        continue;
      }
      position[i] = static_cast<uint32_t>(*pos);
      ++start[*pos + 1];
    }
    for (size_t p = 0; p < k; ++p) start[p + 1] += start[p];
    // Grouped by shard, each group in input order.
    grouped.resize(start[k]);
    for (size_t i = 0; i < n; ++i)
      if (position[i] != kNone) grouped[start[position[i]]++] = std::move(events[i].bytes);
    events.clear();
    if (unroutable > 0) manager_->add_unroutable(unroutable);
    const BackpressureMode mode = manager_->mode();
    size_t from = 0;
    for (size_t p = 0; p < k; ++p) {
      const size_t to = start[p];  // now the end of group p
      if (to > from) {
        stored += Shard::push_batch(mode, set.shards[p]->ring, std::span<SharedBytes>(grouped.data() + from, to - from));
      }
      from = to;
    }
    grouped.clear();
  }
  // Refusals are counted by the rings; events past the shard set by no one.
  if (lost > 0) stats_->events_dropped.fetch_add(lost, std::memory_order_relaxed);
  leave_ingest(slot);
  return stored;
}

namespace {

RawEvent event_from_json(const json::Value& value) {
  std::string text;
  text.reserve(128);
  json::Writer(text).value(value, /*sorted_keys=*/true);
  return RawEvent::from_bytes(text);
}

}  // namespace

Result<IngestResult, IngestError> EventBus::ingest_event_for_ffi(const json::Value& value) {
  return ingest_raw(event_from_json(value));
}

uint64_t EventBus::ingest_values_for_ffi(std::span<const json::Value> values) {
  std::vector<RawEvent> events;
  events.reserve(values.size());
  for (const auto& v : values) events.push_back(event_from_json(v));
  return ingest_raw_batch(std::move(events));
}

namespace {

// The longest one batch may take from reaching its worker to its outcome:
// every attempt under adapter_timeout and the pauses between them, the wait
// for a late outcome of a batch that failed (adapter_timeout again), plus a
// second for the tasks to pass it on. Saturates.
Duration delivery_stall_limit(const EventBusConfig& c) noexcept {
  using Wide = __int128;
  const uint64_t retries = c.max_batch_retries;
  // Pause k lasts at most 1.25 x 100 ms x 2^min(k, 5).
  const uint64_t doubling = std::min<uint64_t>(retries, 5);
  const Wide pauses_ms = Wide(125) * ((uint64_t{1} << doubling) - 1) + Wide(retries - doubling) * 4000;
  const Wide ns = Wide(retries + 2) * c.adapter_timeout.count() + pauses_ms * 1'000'000 + Wide(1'000'000'000);
  return Duration(ns >= INT64_MAX ? INT64_MAX : static_cast<int64_t>(ns));
}

}  // namespace

std::string flush_stalled_text(uint64_t in_flight) {
  return "flush timed out; events still in flight: " + std::to_string(in_flight);
}

std::string flush_undelivered_text(uint64_t undelivered, const std::string& last_error, uint64_t in_flight) {
  return "undelivered events: " + std::to_string(undelivered) + " (" + last_error +
         "); still in flight: " + std::to_string(in_flight);
}

asio::awaitable<AdapterResult<void>> EventBus::flush() {
  using R = AdapterResult<void>;
  // What flush answers for: every event a ring had stored when it was called.
  // A shard is done once its batch worker has settled every lane position
  // before that mark (each lane is first in, first out); its drain task sees
  // the wish and has the worker send its partial batch at once instead of on
  // its age timer.
  const ShardSet& set = manager_->shards();
  std::vector<LanePositions> marks(set.shards.size());
  for (size_t i = 0; i < marks.size(); ++i) {
    marks[i] = set.shards[i]->ring.write_positions();
    for (size_t l = 0; l < kLanes; ++l)
      raise_to(set.counters[i]->flush_wanted[l], marks[i][l], std::memory_order_release, std::memory_order_relaxed);
  }
  const uint64_t undelivered_before = stats_->events_undelivered.load(std::memory_order_acquire);
  const Duration stall_limit = delivery_stall_limit(config_);
  uint64_t least_left = UINT64_MAX;
  TimePoint last_progress = now();
  Duration interval = 100us;
  for (;;) {
    uint64_t left = 0;
    for (size_t i = 0; i < marks.size(); ++i) {
      for (size_t l = 0; l < kLanes; ++l) {
        const uint64_t settled = set.counters[i]->settled[l].load(std::memory_order_acquire);
        if (settled < marks[i][l]) left = sat_add(left, marks[i][l] - settled);
      }
    }
    // A failed delivery fails the flush, but only once every event it
    // answers for is stored or counted: a host comparing events_dropped
    // before and after must see the whole loss.
    const uint64_t undelivered = stats_->events_undelivered.load(std::memory_order_acquire) - undelivered_before;
    auto undelivered_error = [&] {
      return R(fail(AdapterError::fatal(flush_undelivered_text(undelivered, stats_->last_failure(), left))));
    };
    if (left == 0) {
      if (undelivered > 0) co_return undelivered_error();
      break;
    }
    const TimePoint t = now();
    if (left < least_left) {
      least_left = left;
      last_progress = t;
    } else if (t - last_progress >= stall_limit) {
      if (undelivered > 0) co_return undelivered_error();
      co_return R(fail(AdapterError::transient(flush_stalled_text(left))));
    }
    co_await detail::sleep_for(interval);
    interval = std::min<Duration>(interval * 2, 10ms);
  }

  auto r = co_await detail::with_deadline(adapter_->flush(), config_.adapter_timeout, adapter_);
  if (!r) co_return R(fail(AdapterError::fatal("adapter flush timed out")));
  co_return std::move(*r);
}

asio::awaitable<AdapterResult<void>> EventBus::shutdown() {
  if (shutdown_flag_->exchange(true, std::memory_order_seq_cst)) {
    const TimePoint deadline = now() + 10s;
    for (;;) {
      if (shutdown_completed_.load(std::memory_order_acquire)) co_return AdapterResult<void>{};
      if (now() >= deadline) co_return AdapterResult<void>(fail(AdapterError::transient(kShutdownViaRefTimedOut)));
      co_await detail::sleep_for(1ms);
    }
  }

  std::optional<Stranded> stranded;
  const TimePoint producers_deadline = now() + 5s;
  for (;;) {
    const uint64_t inside = in_flight_total();
    if (inside == 0) break;
    if (now() >= producers_deadline) {
      stranded = Stranded{inside, stats_->shard_totals().events_ingested};
      stats_->unfinished_ingest.store(true, std::memory_order_relaxed);
      break;
    }
    co_await detail::sleep_for(1ms);
  }
  // Single ingests end here: each ring waits out a push running in it and
  // refuses the ones after, so nothing is stored behind the final drain.
  for (const auto& shard : manager_->shards().shards) shard->ring.close();
  producers_out_->store(true, std::memory_order_seq_cst);

  std::unordered_map<uint16_t, Workers> workers;
  {
    std::lock_guard<std::mutex> g(workers_mu_);
    workers.swap(workers_);
  }
  for (auto& [id, w] : workers) {
    w.sequence.reset();
    (void)co_await w.drain_task.join();  // a task that ended abnormally is ignored
  }
  {
    std::unordered_map<uint16_t, detail::ChunkSender> senders;
    {
      std::unique_lock<std::shared_mutex> g(senders_mu_);
      senders.swap(senders_);
    }
  }
  for (auto& [id, w] : workers) (void)co_await w.batch_worker.join();

  (void)co_await detail::with_deadline(adapter_->flush(), config_.adapter_timeout, adapter_);
  auto r = co_await detail::with_deadline(adapter_->shutdown(), config_.adapter_timeout, adapter_);
  if (!r) co_return AdapterResult<void>(fail(AdapterError::fatal("adapter shutdown timed out")));
  if (stranded) {
    const uint64_t now_ingested = stats_->shard_totals().events_ingested;
    const uint64_t m = now_ingested > stranded->ingested_then ? now_ingested - stranded->ingested_then : 0;
    if (m >= stranded->count) {
      stats_->unfinished_ingest.store(false, std::memory_order_relaxed);
    } else {
      stats_->events_dropped.fetch_add(stranded->count - m, std::memory_order_relaxed);
    }
  }
  shutdown_completed_.store(true, std::memory_order_release);
  co_return std::move(*r);
}

asio::awaitable<Result<PollResponse, BusError>> EventBus::poll(PollRequest request) {
  auto snap = snapshot_.load();
  co_return co_await merge_shard_polls(snap->adapter, snap->active_shard_ids, std::move(request));
}

Result<PollResponse, BusError> EventBus::poll_inline(PollRequest request) {
  auto snap = snapshot_.load();
  return merge_shard_polls_inline(*snap->adapter, snap->active_shard_ids, std::move(request));
}

}  // namespace orv::bus
