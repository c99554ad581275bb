#include "bus/ring_buffer.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <mutex>
#include <new>

#include <sys/mman.h>

#include "common/atomic_max.h"
#include "common/clock.h"
#include "common/error.h"

namespace orv::bus {
namespace {

constexpr uint64_t kHalfMax = 0xFFFF'FFFFULL;
// Slots a lane reserves from its shard at a time: a busy producer touches
// the shard's shared count once per this many pushes, and idle lanes keep
// little of the ring from the others.
constexpr uint64_t kCreditGrant = 32;
// A lane's first buffer (a page), and the largest one it keeps once emptied.
constexpr uint64_t kFirstSlots = 256;
constexpr uint64_t kKeptSlots = 4096;
// Takes in a row that found no more than kKeptSlots events in a lane before
// its larger buffer goes back: at least a tenth of a second of the drain's
// pauses, so a lane busy in bursts keeps its buffer between them.
constexpr uint32_t kQuietTakes = 1024;
// The most slots the consumer's copy keeps between takes (64 KiB).
constexpr size_t kKeptTaken = 4096;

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

// A count with one writer at a time (the lane's lock holder): no
// read-modify-write needed; readers sum without the lock.
void bump(std::atomic<uint64_t>& c, uint64_t n) noexcept {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

uint64_t checked_capacity(uint64_t capacity) {
  if (capacity == 0 || (capacity & (capacity - 1)) != 0) bug("capacity must be a power of 2");
  if (capacity < 2) bug("capacity must be at least 2");
  return capacity;
}

}  // namespace

uint64_t ShardCounters::events_ingested() const noexcept {
  uint64_t n = 0;
  for (const auto& l : lanes) n += l.ingested.load(std::memory_order_relaxed);
  return n;
}

uint64_t ShardCounters::events_evicted() const noexcept {
  uint64_t n = 0;
  for (const auto& l : lanes) n += l.evicted.load(std::memory_order_relaxed);
  return n;
}

uint64_t ShardCounters::events_dropped() const noexcept {
  uint64_t n = 0;
  for (const auto& l : lanes)
    n += l.refused.load(std::memory_order_relaxed) + l.evicted.load(std::memory_order_relaxed);
  return n;
}

// Every lane locked, in lane order, for as long as it lives.
class RingBuffer::AllLanes {
 public:
  explicit AllLanes(std::array<Lane, kLanes>& lanes) : lanes_(lanes) {
    for (auto& l : lanes_) l.lock.lock();
  }
  ~AllLanes() {
    for (auto& l : lanes_) l.lock.unlock();
  }
  AllLanes(const AllLanes&) = delete;
  AllLanes& operator=(const AllLanes&) = delete;

 private:
  std::array<Lane, kLanes>& lanes_;
};

RingBuffer::RingBuffer(uint64_t capacity, uint16_t shard_id, std::shared_ptr<ShardMetrics> metrics,
                       std::shared_ptr<const Clock> clock)
    : capacity_(checked_capacity(capacity)),
      shard_id_(shard_id),
      counters_(std::make_shared<ShardCounters>()),
      metrics_(std::move(metrics)),
      lanes_(make_lanes(clock, std::make_index_sequence<kLanes>{})),
      free_(capacity - 1) {
  if (metrics_) metrics_->counters = counters_;
}

RingBuffer::~RingBuffer() {
  for (auto& l : lanes_) {
    const uint64_t w = l.write.load(std::memory_order_relaxed);
    for (uint64_t p = l.read.load(std::memory_order_relaxed); p < w; ++p)
      SharedBytes::adopt_raw(l.slots[p & (l.size - 1)].payload).reset();
  }
}

bool RingBuffer::slots_fit(uint64_t capacity) noexcept {
  constexpr uint64_t kMaxSlotBytes = uint64_t{1} << 40;
  return capacity <= kMaxSlotBytes / sizeof(Slot);
}

namespace {

// Which lanes living threads hold. A thread takes the least used lane on its
// first push and gives it back when it ends, so up to kLanes threads alive at
// once never share a lane, however many came and went before them.
class LaneRegistry {
 public:
  static LaneRegistry& get() {
    // Never destroyed: threads may end after static destruction began.
    static LaneRegistry* r = new LaneRegistry();
    return *r;
  }
  size_t claim() {
    std::lock_guard<std::mutex> g(mu_);
    size_t best = 0;
    for (size_t i = 1; i < kLanes; ++i)
      if (users_[i] < users_[best]) best = i;
    ++users_[best];
    return best;
  }
  void release(size_t lane) {
    std::lock_guard<std::mutex> g(mu_);
    --users_[lane];
  }

 private:
  std::mutex mu_;
  std::array<uint32_t, kLanes> users_{};
};

struct LaneClaim {
  LaneClaim() : lane(LaneRegistry::get().claim()) {}
  ~LaneClaim() { LaneRegistry::get().release(lane); }
  const size_t lane;
};

}  // namespace

size_t RingBuffer::thread_lane() noexcept {
  constexpr size_t kUnclaimed = ~size_t{0};
  // A plain thread-local for the hot path; the claim object gives the lane
  // back at thread exit.
  thread_local size_t lane = kUnclaimed;
  if (lane == kUnclaimed) [[unlikely]] {
    thread_local LaneClaim claim;
    lane = claim.lane;
  }
  return lane;
}

std::optional<uint64_t> RingBuffer::try_push(SharedBytes event) {
  const PushOutcome o = push_one(std::move(event), false);
  if (o.kind != PushOutcome::Kind::Stored) return std::nullopt;
  return o.ts;
}

std::optional<uint64_t> RingBuffer::push_evicting(SharedBytes event) {
  const PushOutcome o = push_one(std::move(event), true);
  if (o.kind != PushOutcome::Kind::Stored) return std::nullopt;
  return o.ts;
}

RingBuffer::PushOutcome RingBuffer::push_one(SharedBytes event, bool evict) {
  uint64_t ts = 0;
  bool closed = false;
  if (push_in_lane(std::span<SharedBytes>(&event, 1), evict, &ts, &closed) == 1) return {PushOutcome::Kind::Stored, ts};
  return {closed ? PushOutcome::Kind::Closed : PushOutcome::Kind::Full, 0};
}

uint64_t RingBuffer::push_many(std::span<SharedBytes> events, bool evict) {
  return push_in_lane(events, evict, nullptr, nullptr);
}

void RingBuffer::close() noexcept {
  AllLanes all(lanes_);
  closed_ = true;
}

void RingBuffer::release_closed(std::span<SharedBytes> events, uint64_t* stamps, bool* closed) noexcept {
  for (size_t i = 0; i < events.size(); ++i) {
    events[i].reset();
    if (stamps) stamps[i] = 0;
  }
  if (closed) *closed = true;
}

uint64_t RingBuffer::take_credit(uint64_t want) noexcept {
  uint64_t cur = free_.load(std::memory_order_relaxed);
  while (cur > 0) {
    const uint64_t n = std::min(cur, want);
    if (free_.compare_exchange_weak(cur, cur - n, std::memory_order_relaxed)) return n;
  }
  return 0;
}

uint64_t RingBuffer::push_in_lane(std::span<SharedBytes> events, bool evict, uint64_t* stamps, bool* closed) {
  const size_t me = thread_lane();
  Lane& lane = lanes_[me];
  const uint64_t n = events.size();
  // The clock is read before the lock, so the lock is held only for the
  // store: a stamp is still above every earlier one of the lane and the
  // floor, as those are read under the lock.
  const uint64_t reading = lane.stamps.reading();
  {
    std::lock_guard<FutexLock> g(lane.lock);
    if (closed_) [[unlikely]] {
      release_closed(events, stamps, closed);
      return 0;
    }
    if (lane.credit < n) lane.credit += take_credit(std::max(n - lane.credit, kCreditGrant));
    if (lane.credit >= n) {
      const uint64_t stored = store_run(me, events, stamps, reading);
      // Short only when no memory could be had for more slots: the rest is
      // refused, as by a full ring.
      for (uint64_t i = stored; i < n; ++i) {
        refuse(me, events[i]);
        if (stamps) stamps[i] = 0;
      }
      return stored;
    }
  }
  // Out of credit: the exact fill level decides, with every lane held. The
  // events go in as one, so the consumer never takes part of them before
  // the rest is pushed (a batch's events for one shard meet the ring
  // together, as under a single shard lock).
  return push_all_locked(me, events, evict, stamps, closed, reading);
}

uint64_t RingBuffer::push_all_locked(size_t me, std::span<SharedBytes> events, bool evict, uint64_t* stamps,
                                     bool* closed, uint64_t reading) {
  AllLanes all(lanes_);
  if (closed_) {
    release_closed(events, stamps, closed);
    return 0;
  }
  uint64_t reclaimed = 0;
  for (auto& l : lanes_) {
    reclaimed += l.credit;
    l.credit = 0;
  }
  if (reclaimed > 0) free_.fetch_add(reclaimed, std::memory_order_relaxed);
  Lane& lane = lanes_[me];
  const uint64_t n = events.size();
  lane.credit = take_credit(n);
  const uint64_t covered = std::min(n, lane.credit);
  uint64_t stored = store_run(me, events.first(covered), stamps, reading);
  bool memory = stored == covered;
  for (uint64_t i = stored; i < n; ++i) {
    bool ok = false;
    if (evict && memory) {
      if (auto victim = oldest_lane()) {
        Lane& v = lanes_[*victim];
        SharedBytes::adopt_raw(head_of(v).payload).reset();
        // The count first: whoever sees the position move also sees why.
        bump(counters_->lanes[me].evicted, 1);
        v.read.store(v.read.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        lane.credit += 1;
        ok = store_run(me, events.subspan(i, 1), stamps ? stamps + i : nullptr, reading) == 1;
        memory = ok;
      }
    }
    if (ok) {
      ++stored;
    } else {
      refuse(me, events[i]);
      if (stamps) stamps[i] = 0;
    }
  }
  return stored;
}

void RingBuffer::Unmap::operator()(Slot* p) const noexcept { ::munmap(p, bytes); }

RingBuffer::SlotPages RingBuffer::map_slots(uint64_t n) noexcept {
  const size_t bytes = static_cast<size_t>(n) * sizeof(Slot);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return SlotPages(nullptr, Unmap{});
  // Slots are plain data and the pages come zeroed: no constructor to run.
  return SlotPages(static_cast<Slot*>(p), Unmap{bytes});
}

bool RingBuffer::room_for(Lane& lane, uint64_t n) noexcept {
  const uint64_t r = lane.read.load(std::memory_order_relaxed);
  const uint64_t held = lane.write.load(std::memory_order_relaxed) - r;
  if (held + n <= lane.size) return true;
  const uint64_t size = std::min(capacity_, std::max(kFirstSlots, std::bit_ceil(held + n)));
  if (size < held + n) return false;
  SlotPages grown = map_slots(size);
  if (!grown) return false;
  // Slots stay indexed by position, so the positions carry over.
  for (uint64_t p = r; p < r + held; ++p) grown[p & (size - 1)] = lane.slots[p & (lane.size - 1)];
  if (lane.size <= kKeptSlots && size > kKeptSlots) large_lanes_.fetch_add(1, std::memory_order_relaxed);
  lane.slots = std::move(grown);
  lane.size = size;
  lane.quiet = 0;
  return true;
}

uint64_t RingBuffer::store_run(size_t me, std::span<SharedBytes> events, uint64_t* stamps, uint64_t reading) {
  Lane& lane = lanes_[me];
  uint64_t k = events.size();
  if (k == 0) return 0;
  if (!room_for(lane, k)) {
    // Fill what the buffer already has room for, if anything.
    k = lane.size - (lane.write.load(std::memory_order_relaxed) - lane.read.load(std::memory_order_relaxed));
    if (k == 0) return 0;
  }
  const bool sampled = metrics_ && (lane.pushes + k) / 64 != lane.pushes / 64;
  const uint64_t started = sampled ? monotonic_now_ns() : 0;
  const uint64_t w = lane.write.load(std::memory_order_relaxed);
  const uint64_t first = lane.stamps.next_run_exclusive_at(reading, k, floor_.load(std::memory_order_relaxed));
  const uint64_t mask = lane.size - 1;
  for (uint64_t i = 0; i < k; ++i) {
    Slot& slot = lane.slots[(w + i) & mask];
    slot.payload = std::move(events[i]).into_raw();
    slot.ts = first + i * kLanes;
    if (stamps) stamps[i] = slot.ts;
  }
  lane.write.store(w + k, std::memory_order_release);
  lane.credit -= k;
  bump(counters_->lanes[me].ingested, k);
  if (metrics_) note_pushes(lane, k, started);
  return k;
}

void RingBuffer::note_pushes(Lane& lane, uint64_t n, uint64_t started_ns) noexcept {
  const uint64_t before = lane.pushes;
  lane.pushes += n;
  const uint64_t samples = lane.pushes / 64 - before / 64;
  if (samples == 0) return;
  const uint64_t per_push = (monotonic_now_ns() - started_ns) / n;
  for (uint64_t i = 0; i < samples; ++i) add_latency_sample(metrics_->latency, per_push);
  // Held or reserved by a lane: one shared word read instead of every lane.
  metrics_->fill.store(capacity_ - 1 - free_.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void RingBuffer::refuse(size_t me, SharedBytes& event) noexcept {
  (void)lanes_[me].stamps.next_run_exclusive(1, floor_.load(std::memory_order_relaxed));
  event.reset();
  bump(counters_->lanes[me].refused, 1);
}

std::optional<size_t> RingBuffer::oldest_lane() const noexcept {
  std::optional<size_t> best;
  uint64_t best_ts = 0;
  for (size_t i = 0; i < kLanes; ++i) {
    const Lane& l = lanes_[i];
    const uint64_t r = l.read.load(std::memory_order_relaxed);
    if (r == l.write.load(std::memory_order_relaxed)) continue;
    const uint64_t ts = l.slots[r & (l.size - 1)].ts;
    if (!best || ts < best_ts) {
      best = i;
      best_ts = ts;
    }
  }
  return best;
}

RingBuffer::Slot& RingBuffer::head_of(Lane& lane) noexcept {
  return lane.slots[lane.read.load(std::memory_order_relaxed) & (lane.size - 1)];
}

std::optional<QueuedEvent> RingBuffer::pop_oldest() {
  AllLanes all(lanes_);
  auto i = oldest_lane();
  if (!i) return std::nullopt;
  Lane& lane = lanes_[*i];
  Slot& slot = head_of(lane);
  QueuedEvent ev{SharedBytes::adopt_raw(slot.payload), slot.ts, shard_id_};
  lane.read.store(lane.read.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  free_.fetch_add(1, std::memory_order_relaxed);
  raise_floor(ev.insertion_ts);
  return ev;
}

void RingBuffer::raise_floor(uint64_t to) noexcept {
  // pop_oldest may raise it while a take cuts without holding every lane.
  raise_to(floor_, to, std::memory_order_relaxed, std::memory_order_relaxed);
}

size_t RingBuffer::take_batch(std::vector<QueuedEvent>& out, size_t max, LanePositions* end) {
  if (len() == 0 && large_lanes_.load(std::memory_order_relaxed) == 0) {
    // Nothing to take; an idle consumer costs no lock.
    if (end)
      for (size_t i = 0; i < kLanes; ++i) (*end)[i] = lanes_[i].read.load(std::memory_order_acquire);
    return 0;
  }
  std::lock_guard<FutexLock> consumer(take_lock_);
  taken_.clear();
  LanePositions cut;
  std::array<bool, kLanes> may_release{};
  // A cut at stamp `top`, one lane at a time: with the floor raised to it
  // first, a push that takes its lane after the cut passed it stamps above
  // `top`, and one that held its lane meanwhile is waited out. So every
  // event at or below `top` is taken and every other stamps above it, and
  // no producer waits for any lane but its own.
  uint64_t top = floor_.load(std::memory_order_relaxed);
  for (const auto& l : lanes_) top = std::max(top, l.stamps.last());
  raise_floor(top);
  uint64_t taking = 0;
  for (size_t i = 0; i < kLanes; ++i) {
    Lane& l = lanes_[i];
    std::lock_guard<FutexLock> g(l.lock);
    const uint64_t r = l.read.load(std::memory_order_relaxed);
    uint64_t lo = l.write.load(std::memory_order_relaxed);
    if (lo != r && l.slots[(lo - 1) & (l.size - 1)].ts > top) {
      // The lane's newest stamps ran ahead of `top`: the first above it.
      uint64_t hi = lo;
      lo = r;
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (l.slots[mid & (l.size - 1)].ts <= top)
          lo = mid + 1;
        else
          hi = mid;
      }
    }
    cut[i] = lo;
    taking += lo - r;
    may_release[i] = note_quiet(l, lo - r);
  }
  if (taking > max) {
    // More than a chunk: the oldest events up to a lower stamp, with every
    // lane held.
    AllLanes all(lanes_);
    uint64_t held = 0;
    for (auto& l : lanes_) held += l.write.load(std::memory_order_relaxed) - l.read.load(std::memory_order_relaxed);
    const auto cut_at = cut_oldest(max, cut);
    if (!cut_at) return take_merged(out, max, end, held);
    taking = *cut_at;
    may_release = {};
    // Room for all of it now, so nothing below allocates while a lane is
    // held (and nothing taken is left without a place to go).
    out.reserve(out.size() + taking);
    taken_.reserve(taking);
  } else {
    out.reserve(out.size() + taking);
    taken_.reserve(taking);
  }
  const size_t first = out.size();
  size_t runs = 0;
  std::array<size_t, kLanes + 1> run_start;
  for (size_t i = 0; i < kLanes; ++i) {
    Lane& l = lanes_[i];
    if (l.read.load(std::memory_order_acquire) >= cut[i] && !may_release[i]) {
      if (end) (*end)[i] = l.read.load(std::memory_order_acquire);
      continue;
    }
    std::lock_guard<FutexLock> g(l.lock);
    // Evictions since the cut may have moved the read position on.
    const uint64_t r = l.read.load(std::memory_order_relaxed);
    if (r < cut[i]) {
      // Only the slots are copied while the producer waits: plain words,
      // at most two stretches of the buffer. The events are made from them
      // once every lane is back with its producer.
      run_start[runs++] = taken_.size();
      const uint64_t mask = l.size - 1;
      const Slot* slots = l.slots.get();
      const uint64_t from = r & mask, count = cut[i] - r;
      const uint64_t head = std::min(count, l.size - from);
      taken_.insert(taken_.end(), slots + from, slots + from + head);
      taken_.insert(taken_.end(), slots, slots + (count - head));
      l.read.store(cut[i], std::memory_order_release);
      free_.fetch_add(count, std::memory_order_relaxed);
    }
    if (may_release[i]) release_if_quiet(l);
    if (end) (*end)[i] = l.read.load(std::memory_order_relaxed);
  }
  run_start[runs] = taken_.size();
  merge_runs(out, taken_, std::span<const size_t>(run_start.data(), runs + 1));
  // A drain's chunks are small; the copy of a rare large take goes back.
  if (taken_.capacity() > kKeptTaken) std::vector<Slot>().swap(taken_);
  if (metrics_) metrics_->fill.store(len(), std::memory_order_relaxed);
  return out.size() - first;
}

void RingBuffer::merge_runs(std::vector<QueuedEvent>& out, std::span<const Slot> taken,
                            std::span<const size_t> bounds) const {
  // Each run is one lane's events, already in stamp order: a merge of a few
  // runs costs a few comparisons per event where a sort costs a logarithm.
  struct Run {
    const Slot* at;
    const Slot* stop;
  };
  std::array<Run, kLanes> runs;
  size_t live = 0;
  for (size_t k = 0; k + 1 < bounds.size(); ++k)
    if (bounds[k] < bounds[k + 1]) runs[live++] = Run{taken.data() + bounds[k], taken.data() + bounds[k + 1]};
  const auto emit = [&](const Slot& s) {
    out.push_back(QueuedEvent{SharedBytes::adopt_raw(s.payload), s.ts, shard_id_});
  };
  while (live > 1) {
    // The run with the oldest head gives a stretch, up to the next head of
    // another run: a producer's bursts move as one.
    size_t best = 0;
    uint64_t best_ts = runs[0].at->ts;
    uint64_t next_other = std::numeric_limits<uint64_t>::max();
    for (size_t j = 1; j < live; ++j) {
      const uint64_t head = runs[j].at->ts;
      if (head < best_ts) {
        next_other = best_ts;
        best = j;
        best_ts = head;
      } else {
        next_other = std::min(next_other, head);
      }
    }
    Run& run = runs[best];
    do {
      emit(*run.at++);
    } while (run.at != run.stop && run.at->ts < next_other);
    if (run.at == run.stop) run = runs[--live];
  }
  if (live == 1)
    for (const Slot* p = runs[0].at; p != runs[0].stop; ++p) emit(*p);
}

std::optional<uint64_t> RingBuffer::cut_oldest(size_t max, LanePositions& cut) noexcept {
  // Each round picks a threshold stamp: the lowest of the stamps `per`
  // events past the cut in each lane longer than that, `per` being the
  // budget left shared among the lanes. No lane gives more than `per`
  // events at or below it, so the budget holds, and the lane it came from
  // gives `per`. A lane's stamps increase along it, so what lies at or below
  // a threshold is the oldest of the shard; the next round's threshold is
  // higher. A few rounds bring the cut close to the budget.
  uint64_t taking = 0, threshold = 0;
  bool cut_any = false;
  for (size_t i = 0; i < kLanes; ++i) {
    cut[i] = lanes_[i].read.load(std::memory_order_relaxed);
    // A shard with more than a chunk waiting is busy: no buffer is quiet.
    lanes_[i].quiet = 0;
  }
  for (int round = 0; round < 4; ++round) {
    size_t live = 0;
    for (size_t i = 0; i < kLanes; ++i) live += lanes_[i].write.load(std::memory_order_relaxed) != cut[i];
    const uint64_t budget = max - taking;
    if (live == 0 || budget < live) break;
    const uint64_t per = budget / live;
    uint64_t t = std::numeric_limits<uint64_t>::max();
    bool found = false;
    for (size_t i = 0; i < kLanes; ++i) {
      Lane& l = lanes_[i];
      if (l.write.load(std::memory_order_relaxed) - cut[i] > per) {
        t = std::min(t, l.slots[(cut[i] + per - 1) & (l.size - 1)].ts);
        found = true;
      }
    }
    cut_any = true;
    if (!found) {
      // What is left fits the budget: all of it.
      for (size_t i = 0; i < kLanes; ++i) {
        Lane& l = lanes_[i];
        const uint64_t w = l.write.load(std::memory_order_relaxed);
        if (w == cut[i]) continue;
        threshold = std::max(threshold, l.slots[(w - 1) & (l.size - 1)].ts);
        taking += w - cut[i];
        cut[i] = w;
      }
      break;
    }
    for (size_t i = 0; i < kLanes; ++i) {
      Lane& l = lanes_[i];
      uint64_t lo = cut[i], hi = l.write.load(std::memory_order_relaxed);
      const uint64_t mask = l.size - 1;
      // The first position whose stamp is above the threshold.
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (l.slots[mid & mask].ts <= t)
          lo = mid + 1;
        else
          hi = mid;
      }
      taking += lo - cut[i];
      cut[i] = lo;
    }
    threshold = t;
  }
  if (!cut_any) return std::nullopt;
  raise_floor(threshold);
  return taking;
}

size_t RingBuffer::take_merged(std::vector<QueuedEvent>& out, size_t max, LanePositions* end, uint64_t held) {
  // The non-empty lanes, each a run in stamp order, merged by stamp. Heads
  // are cached: reading them through the lanes costs a miss each.
  struct Run {
    Lane* lane;
    uint64_t at, stop, head;
  };
  std::array<Run, kLanes> runs;
  size_t live = 0;
  for (auto& l : lanes_) {
    const uint64_t r = l.read.load(std::memory_order_relaxed), w = l.write.load(std::memory_order_relaxed);
    if (w != r) runs[live++] = Run{&l, r, w, l.slots[r & (l.size - 1)].ts};
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(max, held));
  out.reserve(out.size() + n);
  uint64_t top = 0;
  for (size_t taken = 0; taken < n;) {
    size_t best = 0;
    uint64_t next_other = std::numeric_limits<uint64_t>::max();
    for (size_t j = 1; j < live; ++j) {
      if (runs[j].head < runs[best].head) {
        next_other = runs[best].head;
        best = j;
      } else {
        next_other = std::min(next_other, runs[j].head);
      }
    }
    // A stretch of the best lane, up to the next lane's head.
    Run& run = runs[best];
    Lane& lane = *run.lane;
    const uint64_t mask = lane.size - 1;
    while (taken < n && run.at < run.stop) {
      const Slot& slot = lane.slots[run.at & mask];
      if (slot.ts > next_other) break;
      top = slot.ts;
      out.push_back(QueuedEvent{SharedBytes::adopt_raw(slot.payload), slot.ts, shard_id_});
      ++run.at;
      ++taken;
    }
    lane.read.store(run.at, std::memory_order_release);
    if (run.at == run.stop) {
      runs[best] = runs[--live];
    } else if (taken == n) {
      break;
    } else {
      run.head = lane.slots[run.at & mask].ts;
    }
  }
  free_.fetch_add(n, std::memory_order_relaxed);
  raise_floor(top);
  for (size_t i = 0; i < kLanes; ++i) {
    // A shard with more than a chunk waiting is busy: no buffer is quiet.
    lanes_[i].quiet = 0;
    if (end) (*end)[i] = lanes_[i].read.load(std::memory_order_relaxed);
  }
  if (metrics_) metrics_->fill.store(held - n, std::memory_order_relaxed);
  return n;
}

bool RingBuffer::note_quiet(Lane& lane, uint64_t taking) noexcept {
  if (lane.size <= kKeptSlots) return false;
  lane.quiet = taking > kKeptSlots ? 0 : lane.quiet + 1;
  return lane.quiet >= kQuietTakes;
}

void RingBuffer::release_if_quiet(Lane& lane) noexcept {
  if (lane.size > kKeptSlots && lane.quiet >= kQuietTakes &&
      lane.read.load(std::memory_order_relaxed) == lane.write.load(std::memory_order_relaxed)) {
    lane.slots.reset();
    lane.size = 0;
    lane.quiet = 0;
    large_lanes_.fetch_sub(1, std::memory_order_relaxed);
  }
}

uint64_t RingBuffer::len() const noexcept {
  uint64_t n = 0;
  for (const auto& l : lanes_) {
    // The read position first: the write position only grows meanwhile.
    const uint64_t r = l.read.load(std::memory_order_acquire);
    n += l.write.load(std::memory_order_acquire) - r;
  }
  return n;
}

uint64_t RingBuffer::len_of_unlocked_lanes() noexcept {
  uint64_t n = 0;
  for (auto& l : lanes_) {
    std::unique_lock<FutexLock> g(l.lock, std::try_to_lock);
    if (g.owns_lock()) n += l.write.load(std::memory_order_relaxed) - l.read.load(std::memory_order_relaxed);
  }
  return n;
}

uint64_t RingBuffer::allocated_slots() noexcept {
  uint64_t n = 0;
  for (auto& l : lanes_) {
    std::lock_guard<FutexLock> g(l.lock);
    n += l.size;
  }
  return n;
}

LanePositions RingBuffer::write_positions() const noexcept {
  LanePositions p;
  for (size_t i = 0; i < kLanes; ++i) p[i] = lanes_[i].write.load(std::memory_order_acquire);
  return p;
}

}  // namespace orv::bus
