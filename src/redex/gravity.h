// Data gravity on the greedy cache: heat per key decays over time, and keys
// whose heat changed enough are published through the mesh as capability
// tags. The greedy runtime's read paths raise heat; the periodic tick here
// lowers it, publishes and forgets keys that cooled down completely.
//
// Only the part of the greedy runtime that gravity needs lives here: the
// gravity slot and the heat registry, and the runtime handle with its slot
// for the tick task. The cache itself comes with the greedy runtime.
//
// Locks: the gravity slot (reader-writer) before a registry's mutex; the
// emitter is called with no lock held, so a slow publication never blocks
// heat recording.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async_cancel.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/runtime.h"
#include "redex/config.h"

namespace orv::redex {

struct GravityConfig {
  Duration decay_half_life = std::chrono::seconds(1800);
  float emit_threshold_ratio = 2.0f;
  float normalization_reference_rate = 1000.0f;
  bool enabled = true;
};

enum class GravityConfigErrorKind : uint8_t {
  EmitThresholdOutOfRange,
  ZeroDecayHalfLife,
  GreedyNotEnabled,
  ReferenceRateBelowFloor,
  ZeroTickInterval,
};

struct GravityConfigError {
  GravityConfigErrorKind kind;
  float value = 0;
  std::string to_string() const;
};

// One published change: a heat in [0, 1], or none to withdraw the key.
struct HeatItem {
  uint64_t key = 0;
  std::optional<double> heat;
  bool operator==(const HeatItem&) const = default;
};

// Publishes heat; the mesh node in a running system.
class HeatEmitter {
 public:
  virtual ~HeatEmitter() = default;
  // Success, or the failure's text.
  virtual asio::awaitable<Result<void, std::string>> announce_heat(std::vector<HeatItem> items) = 0;
};

struct HeatEntry {
  uint64_t key = 0;
  std::optional<double> last_emitted;  // written only by the tick
  uint64_t last_update_ns = 0;         // monotonic
  Duration half_life{0};
  double heat = 0;  // never negative
};

struct KeyHash {
  uint64_t seed;
  size_t operator()(uint64_t k) const noexcept;
};

struct GravityState {
  GravityState(GravityConfig c, std::shared_ptr<HeatEmitter> e);
  const GravityConfig config;
  const std::shared_ptr<HeatEmitter> emitter;
  std::mutex mu;  // guards `heat`
  std::unordered_map<uint64_t, HeatEntry, KeyHash> heat;
  const size_t bound = 8192;  // kept for the runtime's side
};

class GreedyRuntime {
 public:
  explicit GreedyRuntime(std::shared_ptr<Clock> clock = nullptr);
  virtual ~GreedyRuntime() = default;

  // The cache itself answers these; the gravity-only runtime caches nothing.
  virtual uint64_t cached_channel_count() const { return 0; }
  virtual std::string prometheus_text() const { return {}; }

  const std::shared_ptr<Clock>& clock() const noexcept { return clock_; }
  // The installed gravity state, if any (reader side of the slot).
  std::shared_ptr<GravityState> gravity() const;
  // Replaces the state (writer side); nullptr removes it.
  void set_gravity(std::shared_ptr<GravityState> state);

  // The runtime's side: raises `key`'s heat by `amount`, creating its entry.
  // Nothing happens without a gravity state or past its bound.
  void record_heat(uint64_t key, double amount, Duration half_life);

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex slot_mu_;
  std::shared_ptr<GravityState> gravity_;
};

// The manager's handle of an installed greedy runtime: the runtime and the
// slot of the running tick task. Destroying the handle ends that task.
struct GreedyRuntimeHandle {
  explicit GreedyRuntimeHandle(std::shared_ptr<GreedyRuntime> rt) : runtime(std::move(rt)) {}
  ~GreedyRuntimeHandle();
  // Puts a new task's stop source in the slot; the previous task is ended.
  void replace_task(std::optional<CancellationSource> task);

  const std::shared_ptr<GreedyRuntime> runtime;
  std::mutex task_mu;
  std::optional<CancellationSource> task;
  // Whatever ties the runtime to the outside (the mesh node's observer
  // slot); released after the tick task ended, which unhooks it.
  std::shared_ptr<void> attachment;
};

// Checks a policy and tick interval, in the order the errors are reported.
Result<void, GravityConfigError> validate_gravity(const GravityConfig& config, Duration tick_interval);

// One tick: decay every entry, publish the significant changes, record what
// was published and drop entries that cooled to nothing after a published
// withdrawal. An emitter failure records and drops nothing, so the same
// changes are offered again next tick.
asio::awaitable<void> gravity_tick(std::shared_ptr<GreedyRuntime> rt);

// The emission decision for an entry after decay: nothing, an update or a
// withdrawal ("clear").
enum class Emission : uint8_t { None, Update, Clear };
Emission decide_emission(double heat, std::optional<double> last_emitted, float ratio) noexcept;
// ln(1 + heat) / ln(1 + max(rate, 1.5)), limited to [0, 1].
double normalize_heat(double heat, float reference_rate) noexcept;

// Starts the tick task on `rt`: a tick at once, then one per interval on the
// schedule set at the start (missed ticks are skipped).
CancellationSource start_gravity_task(Runtime& rt, std::shared_ptr<GreedyRuntime> greedy, Duration tick_interval);

}  // namespace orv::redex
