// The clock behind bus stamps: CLOCK_MONOTONIC's nanoseconds, read through
// the processor's time-stamp counter where the kernel keeps that clock by
// the same counter. Every push reads the clock, and a counter read costs
// less than half of clock_gettime.
//
// The counter is turned into nanoseconds by a line fitted to clock_gettime
// readings, and the line is fitted anew every interval from a fresh reading
// (its slope from the readings of the last second or so). So the error is
// what the slope misses over one interval (well under a microsecond at
// 50 ms; tens of microseconds under the kernel's largest frequency
// correction), never growing with the process's age, and the clock follows
// the kernel's corrections. A new line starts where the old one ended or
// above it, and no line is read past its end: every reading is one
// non-decreasing function of the counter, across refits and threads.
//
// The counter is read without waiting for earlier loads (an ordered read
// costs as much as clock_gettime): a thread's readings never decrease, but
// a reading taken right after seeing another thread's (through a lock or
// an atomic) may lie below it by the processor's read-ahead, up to a few
// microseconds while that load waits on a contended cache line. Bus stamps
// do not rely on such order: a lane's stamps are kept above its last one
// and above the ring's floor under the lane's lock.
//
// Where the counter is not usable (not invariant, not the kernel's own
// clock source, not x86), every reading is clock_gettime.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace orv::bus {

class StampClock {
 public:
  // The clock to follow; CLOCK_MONOTONIC unless a test gives another.
  using Reference = uint64_t (*)() noexcept;

  struct Options {
    // How long one line is read before it is fitted anew.
    uint64_t interval_ns = 50'000'000;
    // The first line's slope is measured over this long; until then every
    // reading is the reference's.
    uint64_t calibration_ns = 1'000'000;
    // False: always read the reference (what a machine without a usable
    // counter does).
    bool use_counter = true;
    Reference reference = nullptr;
  };

  constexpr StampClock() : StampClock(Options{}) {}
  constexpr explicit StampClock(Options o)
      : interval_ns_(o.interval_ns > 0 ? o.interval_ns : 1),
        calibration_ns_(o.calibration_ns),
        reference_(o.reference ? o.reference : &monotonic_ns),
        mode_(o.use_counter ? kUndecided : kReference) {}
  StampClock(const StampClock&) = delete;
  StampClock& operator=(const StampClock&) = delete;

  // The reference's time now, in nanoseconds. Lock-free except at the
  // calibration and where a reader finds the line ended (once an interval
  // at most, after an idle spell).
  uint64_t now() noexcept {
#if defined(__x86_64__)
    const uint64_t g = gen_.load(std::memory_order_acquire);
    if (g != 0) [[likely]] {
      const Line& l = lines_[g & kSlotMask];
      const uint64_t t = counter();
      const uint64_t start = l.fit.start.load(std::memory_order_acquire);
      if (t - start < l.fit.refit_after.load(std::memory_order_acquire)) [[likely]] {
        const uint64_t v =
            l.fit.base.load(std::memory_order_acquire) + scale(t - start, l.fit.mult.load(std::memory_order_acquire));
        if (gen_.load(std::memory_order_acquire) - g < kSlotMask) [[likely]] return v;
      }
    }
#endif
    return now_slow();
  }

  // True once readings come from the counter (after the calibration, on a
  // machine whose counter is usable, unless the options said otherwise).
  bool counter_in_use() const noexcept { return gen_.load(std::memory_order_acquire) != 0; }
  // Lines fitted so far (0 while the reference is read).
  uint64_t lines_fitted() const noexcept { return gen_.load(std::memory_order_acquire); }

  // The clock of the process's bus stamps: the counter where usable.
  static StampClock& process() noexcept { return process_clock_; }
  // Whether this machine's counter is invariant and the kernel's own clock
  // source (so in step across cores).
  static bool counter_usable() noexcept;

  static uint64_t monotonic_ns() noexcept;

 private:
  static StampClock process_clock_;

  static constexpr uint32_t kUndecided = 0, kCounter = 1, kReference = 2;
  static constexpr uint64_t kSlots = 8, kSlotMask = kSlots - 1;
  static constexpr size_t kHistory = 16;
  // A counter reading and a reference reading whose counter readings on
  // both sides lie further apart than this were split by an interrupt or a
  // preemption: too loose a pairing to fit a line to. About 1 us at 2 GHz;
  // clock_gettime itself takes some 100 ticks.
  static constexpr uint64_t kLooseGapTicks = 2000;

  // t in [start, start + length): base + (t - start) * mult / 2^32.
  struct Fit {
    uint64_t start, refit_after, base, mult, length;  // refit_after: counter ticks from start
  };
  // A Fit in atomics, so that a reader racing a rewrite of its slot
  // (detected by the generation) reads no torn value.
  struct AtomicFit {
    std::atomic<uint64_t> start{0}, refit_after{0}, base{0}, mult{0}, length{0};
    Fit load() const noexcept {
      return Fit{start.load(std::memory_order_acquire), refit_after.load(std::memory_order_acquire),
                 base.load(std::memory_order_acquire), mult.load(std::memory_order_acquire),
                 length.load(std::memory_order_acquire)};
    }
    void store(const Fit& f) noexcept {
      start.store(f.start, std::memory_order_release);
      refit_after.store(f.refit_after, std::memory_order_release);
      base.store(f.base, std::memory_order_release);
      mult.store(f.mult, std::memory_order_release);
      length.store(f.length, std::memory_order_release);
    }
  };
  // Before its start (a line published ahead of its start) the previous
  // line holds, capped at where that one ended.
  struct alignas(128) Line {
    AtomicFit fit;
    AtomicFit prev;
    std::atomic<uint64_t> prev_cap{0};
  };
  struct Pair {
    uint64_t tsc = 0, ns = 0, gap = 0;
  };

  static uint64_t scale(uint64_t ticks, uint64_t mult) noexcept {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(ticks) * mult) >> 32);
  }
  // Not ordered after earlier loads (see above).
  static uint64_t counter() noexcept {
#if defined(__x86_64__)
    return __builtin_ia32_rdtsc();
#else
    return 0;
#endif
  }

  uint64_t now_slow() noexcept;
  // With the lock held and line `g` current: fits and publishes the next
  // line; false when the readings were too disturbed to fit one (only an
  // early refit may give up).
  bool refit(uint64_t g, bool must) noexcept;
  // With the lock held, before the first line: the reference, or the
  // first line once the calibration is over.
  uint64_t calibrating() noexcept;
  Pair pair() const noexcept;
  void publish(uint64_t g, const Fit& f, const Fit& prev, uint64_t prev_cap) noexcept;
  void remember(const Pair& p) noexcept;
  uint32_t decide() noexcept;

  const uint64_t interval_ns_;
  const uint64_t calibration_ns_;
  const Reference reference_;
  std::atomic<uint32_t> mode_;
  alignas(64) std::atomic<uint64_t> gen_{0};
  std::array<Line, kSlots> lines_{};  // each Line on lines of its own
  // Under the lock.
  std::mutex lock_;
  Pair first_{};
  bool have_first_ = false;
  uint64_t handed_ = 0;  // the highest reading handed out while calibrating
  uint64_t loose_gap_ = kLooseGapTicks;  // grows where every pairing is loose
  std::array<Pair, kHistory> history_{};
  size_t history_len_ = 0, history_next_ = 0;
};

}  // namespace orv::bus
