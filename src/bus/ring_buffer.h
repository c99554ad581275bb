// A shard's bounded buffer of pending events, split into producer lanes.
//
// Each producer thread pushes into its own lane (the thread's lane is fixed
// for its life; threads beyond kLanes share lanes), so producers of one shard
// touch no common lock, position, counter or stamp on the fast path. The
// shard-wide bound is kept with credits: a lane reserves free slots from the
// shard in small grants and spends them on its pushes; a push that finds no
// credit locks every lane, takes back the credits idle lanes hold and decides
// against the exact fill level. A ring of capacity N holds at most N - 1
// events, as one undivided ring would.
//
// Order: each lane stamps its events strictly increasing, and stamps of
// different lanes never coincide (per-lane residues of one clock). The
// consumer raises the shard's stamp floor to the newest stamp handed out,
// then cuts each lane at it under that lane's lock alone (a push that held
// the lane meanwhile is waited out; a later one stamps above the floor),
// copies each lane's part out and merges the lanes by stamp. So what it
// hands on, chunk after chunk, is strictly increasing in stamp: one shard's
// events in the order their producers stored them, each producer's in its
// own order. Only a take of fewer events than are held cuts with every
// lane locked.
//
// Memory: a lane's slots are allocated when it first holds events and grow
// by doubling while it fills; a large lane buffer is given back once the
// consumer finds it empty after a quiet spell, so resident memory follows
// use, not capacity, and a busy lane does not free and regrow its buffer.
//
// Locks: a producer holds its lane's lock for its push; the consumer holds
// one lane's at a time; a full-ring push, pop_oldest and a partial take hold
// all lane locks, always taken in lane order. The positions are atomics so fill levels read without locks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bus/event.h"
#include "bus/timestamp.h"
#include "common/futex_lock.h"

namespace orv::bus {

inline constexpr size_t kLanes = 16;
// A position (events ever stored or removed) per lane.
using LanePositions = std::array<uint64_t, kLanes>;

// A shard's own statistics, shared between its ring, the shard set and the
// bus's statistics block (so they outlive the bus). Producer counts are kept
// per lane, on the lane's own cache line, and summed when read.
struct ShardCounters {
  // Written only under the lane's lock, so plain load-and-store updates.
  struct alignas(128) LaneCounts {
    std::atomic<uint64_t> ingested{0};
    std::atomic<uint64_t> refused{0};
    // Stored events a drop_oldest push pushed out: lost after the producer
    // was told they were stored, so they count in the bus's events_dropped.
    std::atomic<uint64_t> evicted{0};
  };
  std::array<LaneCounts, kLanes> lanes;
  alignas(128) std::atomic<uint64_t> batches_dispatched{0};

  // Flush's view of the shard, in lane positions. Every event of lane l
  // before settled[l] was delivered, counted undelivered or evicted; only
  // the batch worker moves it, in order.
  alignas(128) std::array<std::atomic<uint64_t>, kLanes> settled{};
  // The positions a flush waits for: once the drain task has taken every
  // lane past them, it asks the batch worker to deliver what it holds.
  alignas(128) std::array<std::atomic<uint64_t>, kLanes> flush_wanted{};

  uint64_t events_ingested() const noexcept;
  uint64_t events_evicted() const noexcept;
  // Refused pushes and evictions alike.
  uint64_t events_dropped() const noexcept;
};

// Per-shard load figures kept for the scaling policy. Written by the ring;
// nothing acts on them.
struct ShardMetrics {
  ShardMetrics(uint64_t capacity, uint64_t created_ns, uint16_t shard_id)
      : capacity(capacity), created_ns(created_ns), shard_id(shard_id) {}
  const uint64_t capacity;
  // Events held; at a sampled push, slots that lanes reserved count too.
  std::atomic<uint64_t> fill{0};
  // Low 32 bits: saturating sum of sampled push latencies (ns); high 32 bits:
  // saturating sample count. One word so both move in one CAS.
  std::atomic<uint64_t> latency{0};
  const uint64_t created_ns;
  const uint16_t shard_id;
  std::atomic<bool> flag{false};
  // Set once by the ring the metrics belong to.
  std::shared_ptr<const ShardCounters> counters;

  // Events stored so far: every stored event is one push.
  uint64_t pushes() const noexcept { return counters ? counters->events_ingested() : 0; }
};

class RingBuffer {
 public:
  // Stops the process when capacity is not a power of two of at least 2.
  // Allocates no slots. Stamps come from `clock` (tests) or the system's
  // monotonic clock.
  RingBuffer(uint64_t capacity, uint16_t shard_id, std::shared_ptr<ShardMetrics> metrics = nullptr,
             std::shared_ptr<const Clock> clock = nullptr);
  // Releases every event still held.
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // False when one lane filled to `capacity` would take more than a
  // terabyte: no machine this runs on holds that.
  static bool slots_fit(uint64_t capacity) noexcept;
  // The calling thread's lane, fixed for its life.
  static size_t thread_lane() noexcept;

  // What one push did. Closed: the ring was closed to producers first; the
  // event was released and counted nowhere.
  struct PushOutcome {
    enum class Kind : uint8_t { Stored, Full, Closed };
    Kind kind;
    uint64_t ts;  // the stamp when stored
  };

  // Stamps the event and stores it: the stamp, or nullopt when the ring is
  // full (the event is released and counted refused) or closed. A refused
  // push still consumes a stamp.
  std::optional<uint64_t> try_push(SharedBytes event);
  // As try_push (or push_evicting with `evict`), telling a closed ring from
  // a full one.
  PushOutcome push_one(SharedBytes event, bool evict);
  // As try_push, but a full ring gives up its oldest event (counted evicted)
  // for this one. nullopt only when no memory could be had for the slot.
  std::optional<uint64_t> push_evicting(SharedBytes event);
  // Events in order, as one try_push (or push_evicting) each; returns how
  // many were stored. Refused events are released and counted.
  uint64_t push_many(std::span<SharedBytes> events, bool evict);

  // Refuses every later push (PushOutcome::Kind::Closed, counted nowhere).
  // Returns once no push is running in any lane: whatever a push stored, it
  // stored before this returned.
  void close() noexcept;

  // Removes and returns the oldest event.
  std::optional<QueuedEvent> pop_oldest();
  // Moves up to `max` oldest events to the end of `out`, in stamp order.
  // With more than `max` held it may take fewer (a cut by stamp, so that
  // producers wait for no copying); len() tells what is left. `end`, when
  // given, receives every lane's position after the call: the events before
  // them are all taken or evicted.
  size_t take_batch(std::vector<QueuedEvent>& out, size_t max, LanePositions* end = nullptr);

  // Events held now, read without locks.
  uint64_t len() const noexcept;
  // Events held in the lanes whose lock is free now (the others skipped).
  uint64_t len_of_unlocked_lanes() noexcept;
  // Events ever stored, per lane.
  LanePositions write_positions() const noexcept;
  // Slots allocated across the lanes now (memory held, in slots).
  uint64_t allocated_slots() noexcept;
  uint64_t capacity() const noexcept { return capacity_; }
  uint16_t shard_id() const noexcept { return shard_id_; }
  const std::shared_ptr<ShardCounters>& counters() const noexcept { return counters_; }
  const std::shared_ptr<ShardMetrics>& metrics() const noexcept { return metrics_; }

 private:
  // A slot outside a lane's [read, write) keeps a stale pointer: taking an
  // event out only reads its slot, so the consumer never writes the lines
  // the producer fills next.
  struct Slot {
    void* payload;  // a SharedBytes reference (SharedBytes::into_raw)
    uint64_t ts;
  };
  // Lane buffers are mapped pages, not heap blocks: a producer thread that
  // asked the allocator for them would have its heap consolidated on every
  // growth and trimmed on every release, and the event copies it allocates
  // next would pay for that.
  struct Unmap {
    size_t bytes;  // value-initialized (0) with an empty pointer
    void operator()(Slot* p) const noexcept;
  };
  using SlotPages = std::unique_ptr<Slot[], Unmap>;
  static SlotPages map_slots(uint64_t n) noexcept;
  struct alignas(128) Lane {
    Lane(const std::shared_ptr<const Clock>& clock, uint64_t origin, size_t index)
        : stamps(clock, origin, kLanes, index) {}
    FutexLock lock;
    std::atomic<uint64_t> write{0};  // events ever stored
    std::atomic<uint64_t> read{0};   // events ever taken or evicted
    // Below: under the lock.
    uint64_t credit = 0;  // free slots of the shard reserved for this lane
    SlotPages slots;
    uint64_t size = 0;  // slots, a power of two; 0 before the first push
    uint64_t pushes = 0;  // selects pushes for latency samples
    // Takes in a row that found this lane's large buffer lightly used.
    uint32_t quiet = 0;
    TimestampGenerator stamps;
  };
  class AllLanes;

  template <size_t... I>
  static std::array<Lane, kLanes> make_lanes(const std::shared_ptr<const Clock>& clock, std::index_sequence<I...>) {
    const uint64_t origin = TimestampGenerator(clock).origin();
    return {Lane(clock, origin, I)...};
  }

  uint64_t take_credit(uint64_t want) noexcept;
  // Pushes in the calling thread's lane; sets *closed (when given) and
  // stores nothing once the ring is closed. `reading` is a clock reading
  // taken before any lock: the stamps are at least its time.
  uint64_t push_in_lane(std::span<SharedBytes> events, bool evict, uint64_t* stamps, bool* closed);
  uint64_t push_all_locked(size_t me, std::span<SharedBytes> events, bool evict, uint64_t* stamps, bool* closed,
                           uint64_t reading);
  uint64_t store_run(size_t me, std::span<SharedBytes> events, uint64_t* stamps, uint64_t reading);
  static void release_closed(std::span<SharedBytes> events, uint64_t* stamps, bool* closed) noexcept;
  void refuse(size_t me, SharedBytes& event) noexcept;
  bool room_for(Lane& lane, uint64_t n) noexcept;
  // With every lane locked: per-lane positions that cut off the oldest
  // events, no more than `max` of them and at least `max` / (lanes holding
  // events), and the floor raised to the last of them; how many that is.
  // nullopt when no such cut exists (`max` below the lanes holding events).
  std::optional<uint64_t> cut_oldest(size_t max, LanePositions& cut) noexcept;
  // Appends to `out` the slots of `taken`, made of runs already in stamp
  // order (run k from bounds[k] to bounds[k + 1]), merged by stamp.
  void merge_runs(std::vector<QueuedEvent>& out, std::span<const Slot> taken, std::span<const size_t> bounds) const;
  // With every lane locked: takes the `max` oldest of `held` events.
  size_t take_merged(std::vector<QueuedEvent>& out, size_t max, LanePositions* end, uint64_t held);
  // With every lane locked: counts a take against each large buffer; true
  // for a lane whose buffer may be given back once empty.
  bool note_quiet(Lane& lane, uint64_t taking) noexcept;
  // Gives a large buffer back once its lane is empty after a quiet spell
  // (lane locked).
  void release_if_quiet(Lane& lane) noexcept;
  // Raises the stamp floor to `to` unless it is higher already.
  void raise_floor(uint64_t to) noexcept;
  std::optional<size_t> oldest_lane() const noexcept;
  Slot& head_of(Lane& lane) noexcept;
  void note_pushes(Lane& lane, uint64_t n, uint64_t started_ns) noexcept;

  const uint64_t capacity_;
  const uint16_t shard_id_;
  std::shared_ptr<ShardCounters> counters_;
  std::shared_ptr<ShardMetrics> metrics_;
  std::array<Lane, kLanes> lanes_;
  // Slots not yet held or reserved by a lane: capacity - 1 - events held -
  // credits outstanding. Exact whenever every lane is locked.
  alignas(128) std::atomic<uint64_t> free_;
  // Stamps of later pushes exceed it: the consumer raises it past every
  // event it took. Written with every lane locked, read under one.
  alignas(128) std::atomic<uint64_t> floor_{0};
  // Lanes whose buffer exceeds what an idle lane keeps: the consumer looks
  // at them even when the ring is empty, to give the memory back.
  std::atomic<uint32_t> large_lanes_{0};
  // Set with every lane locked, read under one lane's lock: a push that
  // takes its lane after close() sees it, one that took it before is done.
  bool closed_ = false;
  // The consumer's copy of the slots it takes, kept between takes so that
  // a take allocates nothing once warm; under take_lock_.
  FutexLock take_lock_;
  std::vector<Slot> taken_;
};

}  // namespace orv::bus
