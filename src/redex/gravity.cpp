/*
 * Keeps a heat value per key that reads raise and a periodic tick halves over time, and announces
 * the keys whose heat moved far enough. record_heat adds to the registry inside the installed
 * state. gravity_tick decays that registry under its mutex, plans the changes, announces them with
 * no lock held, then locks again to note what went out. The state can be replaced during the
 * announcement, so the tick fetches it from the slot a second time. start_gravity_task runs the
 * tick on a fixed schedule until its source is cancelled.
 */
#include "redex/gravity.h"

#include <cmath>

#include "common/async.h"
#include "common/hash.h"
#include "common/random.h"

namespace orv::redex {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;

double seconds(uint64_t ns) { return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9; }

// A change chosen under the registry lock and carried across the announcement. The heat is the raw
// value, not the normalized one, because later ticks compare raw with raw.
struct Planned {
  uint64_t key;
  Emission kind;
  double heat;
};

// Has no exit of its own and ends only through cancellation. The interval must be positive, as
// validate_gravity demands, because step is a divisor.
asio::awaitable<void> tick_loop(std::shared_ptr<GreedyRuntime> greedy, Duration interval) {
  uint64_t start = monotonic_now_ns();
  uint64_t step = static_cast<uint64_t>(interval.count());
  for (uint64_t k = 0;; ++k) {
    co_await gravity_tick(greedy);
    // The next tick on the schedule set at the start, skipping those missed.
    uint64_t now = monotonic_now_ns();
    // With a step of 500 and a tick that ends 1200 after the start, 1200 / 500 + 1 gives slot 3,
    // due at 1500; slots 1 and 2 are dropped. Storing next_k - 1 lets the loop's own increment
    // land on 3.
    uint64_t next_k = std::max(k + 1, (now - start) / step + 1);
    k = next_k - 1;
    uint64_t due = start + next_k * step;
    if (due > now) co_await sleep_for(std::chrono::nanoseconds(due - now));
  }
}

}  // namespace

std::string GravityConfigError::to_string() const {
  switch (kind) {
    case GravityConfigErrorKind::EmitThresholdOutOfRange:
      return "data-gravity emit_threshold_ratio " + float_text(value) + " outside [1.01, 10] or non-finite";
    case GravityConfigErrorKind::ZeroDecayHalfLife:
      return "data-gravity decay_half_life must be non-zero";
    case GravityConfigErrorKind::GreedyNotEnabled:
      return "data-gravity requires greedy to be enabled first";
    case GravityConfigErrorKind::ReferenceRateBelowFloor:
      return "data-gravity normalization_reference_rate " + float_text(value) + " below floor 1.5 or non-finite";
    case GravityConfigErrorKind::ZeroTickInterval:
      return "data-gravity tick_interval must be non-zero";
  }
  return {};
}

// The key is laid out lowest byte first, so the hash does not depend on the machine's byte order.
size_t KeyHash::operator()(uint64_t k) const noexcept {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(k >> (8 * i));
  return static_cast<size_t>(hash::xxh3_64(std::span<const uint8_t>(b, 8), seed));
}

// Each state draws its own random seed, so the bucket layout differs from one registry to the
// next.
GravityState::GravityState(GravityConfig c, std::shared_ptr<HeatEmitter> e)
    : config(c), emitter(std::move(e)), heat(16, KeyHash{random::u64()}) {}

GreedyRuntime::GreedyRuntime(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : Clock::system()) {}

// Hands out a shared reference, so the caller's state stays alive even if the slot is replaced
// right after the lock is released.
std::shared_ptr<GravityState> GreedyRuntime::gravity() const {
  std::shared_lock lock(slot_mu_);
  return gravity_;
}

void GreedyRuntime::set_gravity(std::shared_ptr<GravityState> state) {
  std::shared_ptr<GravityState> old;
  {
    std::unique_lock lock(slot_mu_);
    old = std::exchange(gravity_, std::move(state));
  }
  // `old` (its registry and its emitter reference) goes here, outside the slot.
}

void GreedyRuntime::record_heat(uint64_t key, double amount, Duration half_life) {
  // Held to the end, so the state cannot be swapped out halfway; recorders share this lock and
  // queue only on the registry's mutex.
  std::shared_lock lock(slot_mu_);
  // Written as a negated comparison so that NaN is refused along with zero and negative amounts.
  if (!gravity_ || !(amount > 0) || !std::isfinite(amount)) return;
  std::lock_guard<std::mutex> reg(gravity_->mu);
  auto it = gravity_->heat.find(key);
  if (it == gravity_->heat.end()) {
    // A full registry turns away new keys only; keys it already holds still gain heat.
    if (gravity_->heat.size() >= gravity_->bound) return;
    // The half-life of the call that creates the entry stays; later calls do not change it.
    it = gravity_->heat.emplace(key, HeatEntry{key, std::nullopt, clock_->monotonic_ns(), half_life, 0}).first;
  }
  it->second.heat += amount;
}

GreedyRuntimeHandle::~GreedyRuntimeHandle() {
  if (task) task->cancel();
}

void GreedyRuntimeHandle::replace_task(std::optional<CancellationSource> next) {
  std::optional<CancellationSource> previous;
  {
    std::lock_guard<std::mutex> lock(task_mu);
    previous = std::exchange(task, std::move(next));
  }
  // Cancelled after task_mu is released, so nothing the cancellation sets off runs under that
  // lock.
  if (previous) previous->cancel();
}

// Both ratio bounds are accepted, and so is a rate of exactly 1.5. The first failing check decides
// the error, whatever else is wrong.
Result<void, GravityConfigError> validate_gravity(const GravityConfig& c, Duration tick_interval) {
  float r = c.emit_threshold_ratio;
  if (!std::isfinite(r) || r < 1.01f || r > 10.0f) {
    return fail(GravityConfigError{GravityConfigErrorKind::EmitThresholdOutOfRange, r});
  }
  if (c.decay_half_life.count() == 0) return fail(GravityConfigError{GravityConfigErrorKind::ZeroDecayHalfLife, 0});
  float rate = c.normalization_reference_rate;
  if (!std::isfinite(rate) || rate < 1.5f) {
    return fail(GravityConfigError{GravityConfigErrorKind::ReferenceRateBelowFloor, rate});
  }
  // A periodic timer cannot run at a zero period.
  if (tick_interval.count() <= 0) return fail(GravityConfigError{GravityConfigErrorKind::ZeroTickInterval, 0});
  return {};
}

Emission decide_emission(double h, std::optional<double> last, float ratio) noexcept {
  if (std::isnan(h) || std::isinf(h) || h < 0) return Emission::None;
  // A key that was never announced has nothing to withdraw, so zero heat stays silent and any
  // positive heat is news.
  if (!last) return h > 0 ? Emission::Update : Emission::None;
  double l = *last;
  if (h == 0) return l > 0 ? Emission::Clear : Emission::None;
  // Keeps zero and tiny values out of the divisions below. A last value of 0, left by a
  // withdrawal, also ends here, so a key that warms up again is announced at once.
  if (h <= kEpsilon || !std::isnormal(h) || !std::isnormal(l) || l <= kEpsilon) return Emission::Update;
  double r = static_cast<double>(ratio);
  // Tests both directions: with ratio 2 and a last value of 3, the heat is announced from 6
  // upwards and from 1.5 downwards.
  if (h / l >= r || l / h >= r) return Emission::Update;
  return Emission::None;
}

double normalize_heat(double heat, float reference_rate) noexcept {
  double denom = std::log1p(std::max(static_cast<double>(reference_rate), 1.5));
  // Infinite heat yields 0, not 1. A NaN rate passes through std::max above and is caught by the
  // test on denom.
  if (!(heat > 0) || !std::isfinite(heat) || !(denom > 0)) return 0;
  double n = std::log1p(heat) / denom;
  return n < 0 ? 0 : (n > 1 ? 1 : n);
}

asio::awaitable<void> gravity_tick(std::shared_ptr<GreedyRuntime> rt) {
  std::shared_ptr<GravityState> state = rt->gravity();
  if (!state) co_return;
  uint64_t now = rt->clock()->monotonic_ns();
  std::vector<Planned> planned;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    for (auto& [key, e] : state->heat) {
      if (e.half_life.count() != 0 && e.heat != 0) {
        // An entry can be created after `now` was read and carry a later time; it counts as age
        // zero, where the unsigned subtraction would wrap.
        double x = seconds(now > e.last_update_ns ? now - e.last_update_ns : 0) /
                   seconds(static_cast<uint64_t>(e.half_life.count()));
        // Beyond 64 half-lives the heat becomes exactly zero. Decay by multiplication alone may
        // never get there, and only an exact zero leads to a withdrawal.
        if (x > 64) {
          e.heat = 0;
        } else {
          e.heat *= std::exp2(-x);
          if (e.heat < kEpsilon) e.heat = 0;
        }
      }
      // Moved forward even for entries that do not decay, so each tick accounts only for the time
      // since the one before.
      e.last_update_ns = now;
      if (state->config.enabled) {
        Emission kind = decide_emission(e.heat, e.last_emitted, state->config.emit_threshold_ratio);
        if (kind != Emission::None) planned.push_back(Planned{key, kind, e.heat});
      }
    }
  }
  std::shared_ptr<HeatEmitter> emitter = state->emitter;
  float rate = state->config.normalization_reference_rate;
  // Only the emitter and the rate are needed from here on; letting go means a slow announcement
  // does not keep a replaced registry alive.
  state.reset();

  if (!planned.empty()) {
    std::vector<HeatItem> items;
    items.reserve(planned.size());
    for (const auto& p : planned) {
      items.push_back(p.kind == Emission::Clear ? HeatItem{p.key, std::nullopt}
                                                : HeatItem{p.key, normalize_heat(p.heat, rate)});
    }
    auto sent = co_await emitter->announce_heat(std::move(items));
    // Leaves last_emitted as it was, so the next tick compares with the same old values. The decay
    // already applied stays.
    if (!sent) co_return;
  }

  std::shared_ptr<GravityState> current = rt->gravity();
  if (!current) co_return;
  std::lock_guard<std::mutex> lock(current->mu);
  for (const auto& p : planned) {
    auto it = current->heat.find(p.key);
    // Stores the announced heat, not the entry's present one. If 3 was announced and the heat rose
    // to 6 meanwhile, the next tick still sees a doubling.
    if (it != current->heat.end()) it->second.last_emitted = p.kind == Emission::Clear ? 0.0 : p.heat;
  }
  // Runs even when nothing was announced. A cold key that was never announced has no last_emitted
  // and stays, as does one that was heated again during the withdrawal.
  std::erase_if(current->heat, [](const auto& kv) {
    const HeatEntry& e = kv.second;
    return e.heat <= 0 && e.last_emitted && *e.last_emitted <= 0;
  });
}

CancellationSource start_gravity_task(Runtime& rt, std::shared_ptr<GreedyRuntime> greedy, Duration tick_interval) {
  CancellationSource source;
  // The lambda captures nothing: its coroutine outlives the lambda object, and parameters are kept
  // in the coroutine's frame where captures would not be.
  spawn(rt, [](CancellationToken token, std::shared_ptr<GreedyRuntime> g, Duration d) -> asio::awaitable<void> {
    (void)co_await with_cancel(std::move(token), tick_loop(std::move(g), d));
  }(source.token(), std::move(greedy), tick_interval));
  return source;
}

}  // namespace orv::redex
