// A DazaDE runtime: one event loop thread that owns the cluster state and one
// executor thread that performs the loop's actions, joined by bounded queues.
// Everything from outside reaches the loop only through its source queue.
#pragma once

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/atomic_shared_ptr.h"
#include "common/clock.h"
#include "dazade/action.h"
#include "dazade/observation.h"
#include "dazade/reconciler.h"

namespace orv::dazade {

struct DazaDeConfig {
  uint64_t this_node = 0;
  uint64_t event_queue_capacity = 1024;
  uint64_t action_queue_capacity = 1024;
  Duration tick_interval{0, 500'000'000};
  ExecutorTuning executor;
  ReconcileTuning reconcile;
  uint64_t default_drain_window_ns = 600'000'000'000;
  uint64_t score_resample_interval_ns = 30'000'000'000;
};

// The error of DazaDE calls: a static kind and a message.
struct DazaDeError {
  std::string kind;
  std::string message;
  friend bool operator==(const DazaDeError&, const DazaDeError&) = default;
};

inline constexpr uint64_t kMaxQueueCapacity = uint64_t{1} << 61;
// Capacities of 0 or 2^61 and more, and a zero tick, cannot run: kind
// "invalid_config" naming the key.
Result<void, DazaDeError> validate_config(const DazaDeConfig& c);

inline constexpr std::string_view kLoopExited = "DazaDE loop has exited";
inline constexpr std::string_view kLogQueueFull = "DazaDE event queue at capacity; daemon log line dropped.";
inline constexpr std::string_view kLogLoopClosed = "DazaDE loop has exited; daemon log line dropped";
inline constexpr std::string_view kFreezeMessage =
    "ordinary admin commits are gated during a cluster freeze; thaw via the ICE surface to unblock";
inline constexpr size_t kAuditRingCapacity = 256;
inline constexpr size_t kLogRingCapacity = 2048;
inline constexpr size_t kPostTickDrain = 32;

// A version counter that wakes waiters when the loop publishes a changed
// summary; closed once the loop has ended.
class ChangeSignal {
 public:
  void bump();
  void close();
  uint64_t version() const;
  bool closed() const;
  // Waits until the version differs from `seen`, the signal closes, or the
  // deadline passes; returns the version then.
  uint64_t wait_change(uint64_t seen, std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  uint64_t version_ = 0;
  bool closed_ = false;
};

// Optional hooks a host installs at start.
struct RuntimeHooks {
  // Returns an error text when the record could not be written durably.
  std::function<std::optional<std::string>(const AdminAuditRecord&)> admin_chain_sink;
  std::function<std::optional<std::string>(const LogRecord&)> log_chain_sink;
  std::function<void(const FailureRecord&)> failure_observer;
  // Aborts a migration; an error text on failure. Absent: the no-op aborter.
  std::function<std::optional<std::string>(uint64_t)> migration_aborter;
  std::function<void(uint32_t kind, Instant deadline)> maintenance_observer;
  OutcomeSink outcome_sink;
  std::function<std::vector<MigrationStatus>()> migrations;
};

class DazaDeRuntime;

// The loop: sole writer of the state, the rings and the intent tables.
// Tests drive it directly (handle_source, run_tick, post_tick_drain) with an
// injected clock; the runtime runs it on its own thread.
class DazaDeEventLoop {
 public:
  using SourceQueue = BoundedQueue<DazaDeSource>;

  DazaDeEventLoop(DazaDeConfig config, std::shared_ptr<Clock> clock, std::shared_ptr<SourceQueue> source,
                  std::shared_ptr<ActionQueue> actions, std::shared_ptr<FailureLog> failures, RuntimeHooks hooks,
                  uint64_t epoch_id);

  void handle_source(const DazaDeSource& msg);
  // Steps 1-4 of a tick: Tick to the handler, reconcile, dispatch, publish.
  void run_tick();
  // The snapshot of now for readers, and a change signal when the summary moved.
  void publish();
  // Up to 32 already queued messages; true when the loop must stop.
  bool post_tick_drain();
  // The thread body; returns the number of completed ticks.
  uint64_t run();

  void set_verifier(std::shared_ptr<const AdminVerifier> v) { verifier_.store(std::move(v)); }
  bool install_verifier(std::shared_ptr<const AdminVerifier> v) { return verifier_.store_if_empty(std::move(v)); }
  std::shared_ptr<ObservationSources> observation_sources() const { return sources_; }
  std::shared_ptr<TickDrains> tick_drains() const { return drains_; }
  void set_score_oracle(std::shared_ptr<ScoreOracle> o) { oracle_.store(std::move(o)); }
  // The heat model the reconciler's heat phase reads from the next tick on;
  // none skips that phase.
  void set_heat_model(std::shared_ptr<const HeatInput> heat) { heat_.store(std::move(heat)); }
  const ScoreTables& score_tables() const noexcept { return scores_; }
  const DazaDeState& state() const noexcept { return state_; }
  const IntentTables& intents() const noexcept { return intents_; }
  const std::deque<AdminAuditRecord>& audit_ring() const noexcept { return audit_; }
  const std::deque<LogRecord>& log_ring() const noexcept { return logs_; }
  uint64_t tick_count() const noexcept { return tick_count_.load(std::memory_order_relaxed); }
  uint64_t actions_dropped() const noexcept { return actions_dropped_->load(); }
  const std::deque<ActionEnvelope>& dispatched_log() const noexcept { return dispatched_; }
  std::shared_ptr<AtomicSharedPtr<const DazaDeSnapshot>> snapshot_cell() const { return snapshot_; }
  std::shared_ptr<ChangeSignal> change_signal() const { return change_; }
  // Builds the snapshot with times relative to `at`.
  DazaDeSnapshot capture(Instant at) const;

 private:
  void commit_admin(const AdminCommit& m);
  void commit_signed(const SignedAdminCommit& m);
  void commit_ice(const IceCommit& m);
  void apply_event(const AdminEvent& e);
  void record_audit(const AdminEvent& e, std::vector<uint64_t> operator_ids, AdminOutcome outcome);
  void record_log(const DaemonLog& m);
  void notify_local_maintenance();
  Instant now() const { return clock_->monotonic_ns(); }

  DazaDeConfig config_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<SourceQueue> source_;
  std::shared_ptr<ActionQueue> actions_;
  std::shared_ptr<FailureLog> failures_;
  RuntimeHooks hooks_;
  AtomicSharedPtr<const AdminVerifier> verifier_;
  std::shared_ptr<ObservationSources> sources_ = std::make_shared<ObservationSources>();
  std::shared_ptr<TickDrains> drains_ = std::make_shared<TickDrains>();
  AtomicSharedPtr<ScoreOracle> oracle_;
  AtomicSharedPtr<const HeatInput> heat_;
  ScoreTables scores_;
  DazaDeState state_;
  IntentTables intents_;
  std::deque<AdminAuditRecord> audit_;
  std::deque<LogRecord> logs_;
  // Immutable copies of the rings shared by every snapshot until a ring changes.
  mutable std::shared_ptr<const std::vector<AdminAuditRecord>> audit_copy_;
  mutable std::shared_ptr<const std::vector<LogRecord>> logs_copy_;
  uint64_t audit_seq_ = 0;
  uint64_t log_seq_ = 0;
  uint8_t last_maintenance_ = 0;
  std::map<uint64_t, Instant> eviction_requested_at_;
  std::deque<ActionEnvelope> dispatched_;
  uint64_t action_seq_ = 1;
  std::shared_ptr<std::atomic<uint64_t>> actions_dropped_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<uint64_t> tick_count_{0};  // read by other threads for progress
  Instant started_at_;
  uint64_t epoch_id_;
  std::optional<DazaDeSnapshot> last_summary_;
  std::shared_ptr<AtomicSharedPtr<const DazaDeSnapshot>> snapshot_;
  std::shared_ptr<ChangeSignal> change_ = std::make_shared<ChangeSignal>();
};

// Schedules ticks with the delay policy: a late tick moves the schedule so
// that the next one is a full period after it was taken (no catch-up burst).
struct TickSchedule {
  Instant next;
  uint64_t period;
  bool due(Instant now) const { return now >= next; }
  void taken(Instant now) { next = add_ns(now > next ? now : next, period); }
};

struct ShutdownResult {
  uint64_t ticks = 0;
  uint64_t executor_succeeded = 0;
};

// Draws the runtime epoch id from the OS random source; without one, from
// the wall clock, the process id and a process-wide counter.
uint64_t draw_epoch_id();

class DazaDeRuntime {
 public:
  // Closes the source queue for further sends without waiting: the loop
  // handles the messages already queued, then stops.
  ~DazaDeRuntime();
  DazaDeRuntime(const DazaDeRuntime&) = delete;
  DazaDeRuntime& operator=(const DazaDeRuntime&) = delete;

  // Starts the loop and executor threads. The config must have passed
  // validate_config (a bug otherwise).
  static std::shared_ptr<DazaDeRuntime> start(DazaDeConfig config, std::shared_ptr<ActionDispatcher> dispatcher,
                                              RuntimeHooks hooks = {},
                                              std::shared_ptr<Clock> clock = Clock::system());

  // Waits for room in the source queue; only refusal is loop_closed.
  Result<void, DazaDeError> send_source(DazaDeSource msg);
  // Never waits: queue_full or loop_closed ("DazaDE loop has exited").
  Result<void, DazaDeError> try_send_source(DazaDeSource msg);
  // Non-blocking: queue_full or loop_closed, with the log line's own texts.
  Result<void, DazaDeError> publish_log_line(std::optional<uint64_t> daemon_id, uint8_t level,
                                             std::string_view message);
  // Stops the loop (waiting up to 2 s for room for its Shutdown message),
  // then the executor, each within 2 s: "LoopTimeout", "LoopJoinError({failure})",
  // "ExecutorTimeout", "ExecutorJoinError({failure})" for a thread that did
  // not end in time or that threw. Only the first call does the work; later
  // calls return the first result.
  Result<ShutdownResult, DazaDeError> shutdown();

  // True in a process forked from the one that started the runtime: its
  // loop and executor threads live only in that one, so nothing here would
  // ever handle what is sent.
  bool inherited_through_fork() const noexcept { return ::getpid() != owner_pid_; }

  void set_verifier(std::shared_ptr<const AdminVerifier> v);
  // The loop's policy for the rest of its life, unless it has one already:
  // a policy holds as long as its verifier, ICE cooldown included, so a
  // later one can neither lower the threshold nor start the cooldown afresh.
  // True when `v` was installed.
  bool install_verifier(std::shared_ptr<const AdminVerifier> v);
  void set_heat_model(std::shared_ptr<const HeatInput> heat) { loop_->set_heat_model(std::move(heat)); }
  std::shared_ptr<const DazaDeSnapshot> snapshot() const { return snapshot_->load(); }
  std::shared_ptr<ChangeSignal> change_signal() const { return change_; }
  std::shared_ptr<FailureLog> failures() const { return failures_; }
  const ExecutorMetrics& executor_metrics() const { return *metrics_; }
  uint64_t this_node() const noexcept { return config_.this_node; }
  bool loop_running() const;
  // Completed ticks so far (each one publishes a snapshot).
  uint64_t ticks() const { return loop_->tick_count(); }
  const DazaDeConfig& config() const noexcept { return config_; }

  // Test-only: shorten the shutdown bounds.
  void set_shutdown_timeouts_for_test(std::chrono::milliseconds loop, std::chrono::milliseconds exec);

 private:
  DazaDeRuntime() = default;
  // A thread's end: its result, or the failure it threw.
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    uint64_t value = 0;
    std::optional<std::string> failure;
    void finish(uint64_t v);
    void fail(std::string why);
    bool wait_for(std::chrono::milliseconds d, uint64_t& v, std::optional<std::string>& failed);
  };

  const pid_t owner_pid_ = ::getpid();
  DazaDeConfig config_;
  std::shared_ptr<DazaDeEventLoop::SourceQueue> source_;
  std::shared_ptr<ActionQueue> actions_;
  std::shared_ptr<AtomicSharedPtr<const DazaDeSnapshot>> snapshot_;
  std::shared_ptr<ChangeSignal> change_;
  std::shared_ptr<FailureLog> failures_;
  std::shared_ptr<ExecutorMetrics> metrics_;
  std::shared_ptr<DazaDeEventLoop> loop_;  // driven by the loop thread only
  std::shared_ptr<Done> loop_done_ = std::make_shared<Done>();
  std::shared_ptr<Done> exec_done_ = std::make_shared<Done>();
  std::mutex shutdown_mu_;
  std::optional<Result<ShutdownResult, DazaDeError>> shutdown_result_;
  std::chrono::milliseconds loop_timeout_{2000};
  std::chrono::milliseconds exec_timeout_{2000};
};

}  // namespace orv::dazade
