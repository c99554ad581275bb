// The actions the loop decides and the executor performs, the dispatcher
// interface that carries them out, and the executor itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "dazade/bounded_queue.h"
#include "dazade/records.h"
#include "dazade/state.h"

namespace orv::dazade {

enum class ActionKind : uint8_t {
  StartDaemon = 0,
  StopDaemon = 1,
  PullReplica = 2,
  DropReplica = 3,
  RequestPlacement = 4,
  RequestEviction = 5,
  MigrateBlob = 6,
  ReduceHeat = 7,
  MarkAvoid = 8,
  ApplyBackoff = 9,
  CommitMaintenanceTransition = 10,
};
std::string_view action_kind_name(ActionKind k) noexcept;  // "start_daemon" ...

// One decision. A flat record: `kind` says which fields are meaningful.
struct DazaDeAction {
  ActionKind kind = ActionKind::StartDaemon;
  DaemonRef daemon;                    // Start/Stop/ApplyBackoff
  std::string reason;                  // StopDaemon, MarkAvoid, maintenance DrainFailed
  Instant deadline = 0;                // StopDaemon
  Instant until = 0;                   // ApplyBackoff
  uint64_t chain = 0;                  // replica actions
  uint64_t node = 0;                   // PullReplica source, RequestEviction victim, MarkAvoid, maintenance
  std::optional<uint64_t> preferred;   // RequestPlacement
  std::vector<uint64_t> holders;       // RequestPlacement
  uint64_t a = 0, b = 0, c = 0;        // MigrateBlob's three fields; ReduceHeat uses a and (u32) b
  Duration ttl;                        // MarkAvoid
  uint8_t transition = 0;              // CommitMaintenanceTransition (0..5)

  std::string_view kind_name() const noexcept { return action_kind_name(kind); }
  friend bool operator==(const DazaDeAction&, const DazaDeAction&) = default;
};

struct ActionEnvelope {
  DazaDeAction action;
  Instant emitted_at = 0;
  uint64_t action_id = 0;
};

struct DispatchError {
  std::string message;
  std::optional<Duration> retry_after;  // present: retryable
};

class ActionDispatcher {
 public:
  virtual ~ActionDispatcher() = default;
  // May take long; runs on the executor thread.
  virtual Result<void, DispatchError> dispatch(const DazaDeAction& action) = 0;
};

// Records dispatched actions in memory, newest last. Bounded: past `capacity`
// the oldest record is dropped and counted, so a long-lived runtime does not
// grow without end.
class LoggingDispatcher final : public ActionDispatcher {
 public:
  static constexpr size_t kDefaultCapacity = 4096;
  explicit LoggingDispatcher(size_t capacity = kDefaultCapacity) : capacity_(capacity ? capacity : 1) {}
  Result<void, DispatchError> dispatch(const DazaDeAction& action) override;
  std::vector<DazaDeAction> actions() const;
  uint64_t evicted() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<DazaDeAction> actions_;
  uint64_t evicted_ = 0;
};

// The shared failure log: sequence counter, optional observer, ring of 256.
class FailureLog {
 public:
  static constexpr size_t kCapacity = 256;
  explicit FailureLog(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}
  void set_observer(std::function<void(const FailureRecord&)> observer);
  void record(std::string source, std::string reason);
  std::vector<FailureRecord> records() const;  // oldest first

 private:
  std::shared_ptr<Clock> clock_;
  std::atomic<uint64_t> seq_{0};
  mutable std::mutex mu_;
  std::function<void(const FailureRecord&)> observer_;
  std::deque<FailureRecord> ring_;
};

struct ExecutorMetrics {
  std::atomic<uint64_t> succeeded{0}, failed{0}, deferred{0}, gated{0}, retried{0};
  std::atomic<uint64_t> saturation_entered{0}, saturation_cleared{0}, outcome_drops{0};
};

enum class ActionOutcomeKind : uint8_t { Succeeded = 0, Failed = 1, Gated = 2 };
struct ActionOutcome {
  ActionOutcomeKind outcome = ActionOutcomeKind::Succeeded;
  std::string message;  // Failed: message; Gated: reason
  std::optional<uint64_t> retry_after_ms;
  std::string kind;
  uint64_t action_id = 0;
  uint64_t recorded_at_ms = 0;
};
// Returns an error text when it refused the outcome; must not wait.
using OutcomeSink = std::function<std::optional<std::string>(const ActionOutcome&)>;

struct ExecutorTuning {
  uint32_t max_defer_count = 16;
  uint64_t replica_pull_spacing_ns = 250'000'000;
  uint64_t replica_cooldown_ns = 60'000'000'000;
  uint32_t migrate_blob_per_second = 10;
  uint64_t saturation_high_watermark = 1000;
  uint64_t saturation_low_watermark = 200;
};

using ActionQueue = BoundedQueue<ActionEnvelope>;

// Performs actions one after another with rate and cooldown gates, a
// time-ordered deferred queue and one shared budget for deferrals and
// retries. All state belongs to the thread that runs it.
class DazaDeExecutor {
 public:
  DazaDeExecutor(std::shared_ptr<ActionQueue> queue, ExecutorTuning tuning,
                 std::shared_ptr<ActionDispatcher> dispatcher, std::shared_ptr<FailureLog> failures,
                 std::shared_ptr<Clock> clock, OutcomeSink sink = {});

  // The thread body: returns when the action queue is closed and drained;
  // deferred entries still waiting are dropped unperformed.
  void run();
  // One complete handling of one action.
  void dispatch(const ActionEnvelope& e, uint32_t attempts);
  // Pops and dispatches every deferred entry due at the clock's now.
  void run_due();

  const ExecutorMetrics& metrics() const noexcept { return *metrics_; }
  std::shared_ptr<ExecutorMetrics> shared_metrics() const { return metrics_; }
  size_t deferred_count() const noexcept { return deferred_.size(); }
  std::optional<Instant> next_due() const;

 private:
  struct Deferred {
    ActionEnvelope envelope;
    Instant due = 0;
    uint32_t attempts = 0;
    bool operator>(const Deferred& o) const { return due > o.due; }
  };
  void saturation(uint64_t depth);
  void report(const ActionEnvelope& e, ActionOutcomeKind kind, std::string message,
              std::optional<uint64_t> retry_after_ms);
  void defer(const ActionEnvelope& e, uint32_t attempts, Instant now, uint64_t delay_ns);

  std::shared_ptr<ActionQueue> queue_;
  ExecutorTuning tuning_;
  std::shared_ptr<ActionDispatcher> dispatcher_;
  std::shared_ptr<FailureLog> failures_;
  std::shared_ptr<Clock> clock_;
  OutcomeSink sink_;
  std::shared_ptr<ExecutorMetrics> metrics_ = std::make_shared<ExecutorMetrics>();

  std::optional<std::pair<uint64_t, Instant>> last_pull_;
  std::deque<std::pair<uint64_t, Instant>> migrate_window_;
  std::unordered_map<uint64_t, Instant> replica_cooldowns_;
  bool saturated_ = false;
  uint64_t depth_ = 0;
  std::priority_queue<Deferred, std::vector<Deferred>, std::greater<Deferred>> deferred_;
};

}  // namespace orv::dazade
