#include "bus/stamp_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace orv::bus {
namespace {

unsigned __int128 shifted(uint64_t v) { return static_cast<unsigned __int128>(v) << 32; }

// Nanoseconds per tick times 2^32 over a baseline; 0 when it has none.
uint64_t slope(uint64_t ticks, uint64_t ns) {
  if (ticks == 0 || ns == 0) return 0;
  const unsigned __int128 m = shifted(ns) / ticks;
  return m > ~uint64_t{0} ? 0 : static_cast<uint64_t>(m);
}

// Counter ticks in `ns` at slope `mult`.
uint64_t ticks_in(uint64_t ns, uint64_t mult) {
  const unsigned __int128 t = shifted(ns) / (mult > 0 ? mult : 1);
  return t > (~uint64_t{0} >> 2) ? (~uint64_t{0} >> 2) : std::max<uint64_t>(static_cast<uint64_t>(t), 8);
}

}  // namespace

constinit StampClock StampClock::process_clock_{StampClock::Options{}};

uint64_t StampClock::monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

bool StampClock::counter_usable() noexcept {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_max(0x80000000, nullptr) < 0x80000007) return false;
  // An invariant counter: a constant rate, running in every power state...
  __cpuid(0x80000007, eax, ebx, ecx, edx);
  if ((edx & (1u << 8)) == 0) return false;
  // ...that the kernel found in step across cores and keeps time by.
  std::FILE* f = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  if (f == nullptr) return false;
  char name[32] = {};
  const bool read = std::fgets(name, sizeof name, f) != nullptr;
  std::fclose(f);
  return read && std::strncmp(name, "tsc\n", 4) == 0;
#else
  return false;
#endif
}

namespace {
#if defined(__x86_64__)
uint64_t ordered_counter() noexcept {
  _mm_lfence();
  const uint64_t t = __rdtsc();
  _mm_lfence();
  return t;
}
#endif
}  // namespace

uint32_t StampClock::decide() noexcept {
  std::lock_guard<std::mutex> g(lock_);
  uint32_t m = mode_.load(std::memory_order_relaxed);
  if (m != kUndecided) return m;
  m = counter_usable() ? kCounter : kReference;
  mode_.store(m, std::memory_order_release);
  return m;
}

StampClock::Pair StampClock::pair() const noexcept {
  Pair best{0, 0, ~uint64_t{0}};
#if defined(__x86_64__)
  for (int i = 0; i < 8; ++i) {
    // Fenced, so that the clock's own counter read lies between the two.
    const uint64_t a = ordered_counter();
    const uint64_t ns = reference_();
    const uint64_t b = ordered_counter();
    if (b >= a && b - a < best.gap) best = Pair{a + (b - a) / 2, ns, b - a};
    if (best.gap < kLooseGapTicks / 8 && i >= 2) break;
  }
#endif
  return best;
}

void StampClock::publish(uint64_t g, const Fit& f, const Fit& prev, uint64_t prev_cap) noexcept {
  // Slot g + 1 was last current kSlots lines ago; a reader still in it sees
  // the generation moved by kSlots - 1 and reads again.
  Line& n = lines_[(g + 1) & kSlotMask];
  n.fit.store(f);
  n.prev.store(prev);
  n.prev_cap.store(prev_cap, std::memory_order_release);
  gen_.store(g + 1, std::memory_order_release);
}

void StampClock::remember(const Pair& p) noexcept {
  history_[history_next_] = p;
  history_next_ = (history_next_ + 1) % kHistory;
  history_len_ = std::min(history_len_ + 1, kHistory);
}

uint64_t StampClock::calibrating() noexcept {
  const uint64_t ns = reference_();
  if (!have_first_) {
    first_ = pair();
    have_first_ = first_.gap <= loose_gap_;
    if (!have_first_) loose_gap_ = std::min<uint64_t>(loose_gap_ * 2, uint64_t{1} << 40);
  } else if (ns - first_.ns >= calibration_ns_) {
    const Pair p = pair();
    const uint64_t m = p.tsc > first_.tsc && p.ns > first_.ns ? slope(p.tsc - first_.tsc, p.ns - first_.ns) : 0;
    if (p.gap <= loose_gap_ && m > 0) {
      history_len_ = history_next_ = 0;
      remember(first_);
      remember(p);
      const uint64_t length = ticks_in(interval_ns_, m);
      const Fit f{p.tsc, length - length / 8, std::max(p.ns, handed_), m, length};
      // Nothing comes before the first line: its predecessor is its start.
      publish(0, f, Fit{f.start, 0, f.base, 0, 0}, f.base);
      return f.base;
    }
    // Too loose a reading, or the counter went back: measure afresh (and,
    // where the readings stay loose, accept looser ones).
    have_first_ = false;
    if (p.gap > loose_gap_) loose_gap_ = std::min<uint64_t>(loose_gap_ * 2, uint64_t{1} << 40);
  }
  handed_ = std::max(handed_, ns);
  return handed_;
}

bool StampClock::refit(uint64_t g, bool must) noexcept {
  const Line& l = lines_[g & kSlotMask];
  const Fit cur = l.fit.load();
  Pair p = pair();
  for (int round = 1; must && p.gap > loose_gap_ && round < 4; ++round) p = pair();
  const bool tight = p.gap <= loose_gap_;
  if (!tight && !must) return false;
  // The highest reading line g can have given: readers stop at its end.
  const uint64_t cap = cur.base + scale(cur.length, cur.mult);
  // Behind even the line before (which ended long before line g could be
  // published): not a reading on a line published ahead of its start.
  if (p.tsc < l.prev.start.load(std::memory_order_relaxed)) {
    // The counter went back (a reset across a suspend): start afresh from
    // this reading at the old slope, above everything handed out.
    history_len_ = history_next_ = 0;
    remember(p);
    const uint64_t length = ticks_in(interval_ns_, cur.mult);
    const Fit f{p.tsc, length - length / 8, std::max(p.ns, cap), cur.mult, length};
    publish(g, f, Fit{f.start, 0, f.base, 0, 0}, f.base);
    return true;
  }
  // A caller whose counter read past the line's end on another core than
  // this one: nothing is due yet, and a line that starts in the future is
  // not fitted for it.
  if (p.tsc < cur.start + cur.refit_after) return false;
  if (tight) remember(p);
  // The slope over the readings of the last few intervals: long enough to
  // make the pairing error small, short enough to follow the kernel's
  // frequency corrections.
  const Pair& oldest = history_[(history_next_ + kHistory - history_len_) % kHistory];
  const Pair& newest = history_[(history_next_ + kHistory - 1) % kHistory];
  uint64_t m = 0;
  if (history_len_ >= 2 && newest.tsc > oldest.tsc && newest.ns > oldest.ns)
    m = slope(newest.tsc - oldest.tsc, newest.ns - oldest.ns);
  if (m == 0) m = cur.mult;
  const uint64_t length = ticks_in(interval_ns_, m);
  // A line published before line g ends starts at its end; one published
  // later (nobody read the clock for a while) starts now.
  const uint64_t end = cur.start + cur.length;
  const uint64_t start = std::max(end, p.tsc);
  const uint64_t truth = p.ns + scale(start - p.tsc, m);
  Fit f{start, length - length / 8, truth, m, length};
  if (truth < cap) {
    // Ahead of the reference: start at the old line's end and run slower,
    // to meet the reference at this line's end (at no less than half pace).
    const unsigned __int128 cut = shifted(cap - truth) / length;
    f.base = cap;
    f.mult = cut >= m / 2 ? m - m / 2 : m - static_cast<uint64_t>(cut);
  }
  publish(g, f, cur, cap);
  return true;
}

uint64_t StampClock::now_slow() noexcept {
#if defined(__x86_64__)
  uint32_t mode = mode_.load(std::memory_order_acquire);
  if (mode == kUndecided) mode = decide();
  if (mode == kCounter) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      const uint64_t g = gen_.load(std::memory_order_acquire);
      if (g == 0) {
        std::lock_guard<std::mutex> held(lock_);
        if (gen_.load(std::memory_order_relaxed) != 0) continue;
        return calibrating();
      }
      const Line& l = lines_[g & kSlotMask];
      const uint64_t t = counter();
      const Fit f = l.fit.load();
      const Fit prev = l.prev.load();
      const uint64_t prev_cap = l.prev_cap.load(std::memory_order_acquire);
      if (gen_.load(std::memory_order_acquire) - g >= kSlotMask) continue;
      if (t < f.start) {
        // A line published ahead of its start: the old one still holds.
        if (t >= prev.start) return std::min(prev.base + scale(t - prev.start, prev.mult), prev_cap);
      } else if (t - f.start < f.length) {
        const uint64_t v = f.base + scale(t - f.start, f.mult);
        // Near the end: whoever gets the lock first fits the next line
        // while this one still holds, so that nobody waits for it.
        if (t - f.start >= f.refit_after && lock_.try_lock()) {
          std::lock_guard<std::mutex> held(lock_, std::adopt_lock);
          if (gen_.load(std::memory_order_relaxed) == g) (void)refit(g, false);
        }
        return v;
      }
      // Past the line's end (or before its predecessor): no reading is
      // taken from it; the next line is fitted first.
      std::lock_guard<std::mutex> held(lock_);
      if (gen_.load(std::memory_order_relaxed) == g) (void)refit(g, true);
    }
  }
#endif
  return reference_();
}

}  // namespace orv::bus
