/*
 * Takes actions off a queue and hands them to a dispatcher, holding back those that hit a replica
 * cooldown, the pull spacing or the migrate rate. Held and retryable actions go to a deferred
 * queue with their attempt count, and run_due feeds them through dispatch again once due, until
 * they succeed, fail for good or exceed max_defer_count. Gates and deferred entries are touched
 * without a lock, so run, run_due and dispatch belong on one thread; the two logs do their own
 * locking.
 */
#include <array>
#include <chrono>
#include "dazade/text.h"
#include <limits>

#include "dazade/action.h"

namespace orv::dazade {

namespace {

// Indexed by the numeric value of ActionKind, so the order must match the enum; a new kind needs
// its name here and both counts of 11 raised.
constexpr std::array<std::string_view, 11> kActionNames = {
    "start_daemon", "stop_daemon", "pull_replica", "drop_replica", "request_placement", "request_eviction",
    "migrate_blob", "reduce_heat", "mark_avoid",   "apply_backoff", "commit_maintenance_transition",
};

constexpr uint64_t kOneSecondNs = 1'000'000'000;
// A blocked migration retries on this fixed step, not at the moment the window frees up. If the
// window was filled at one instant, an action blocked right then spends ten deferrals before the
// full second has passed.
constexpr uint64_t kMigrateDeferNs = 100'000'000;
constexpr auto kSaturationPoll = std::chrono::milliseconds(100);

}  // namespace

std::string_view action_kind_name(ActionKind k) noexcept { return kActionNames[static_cast<uint8_t>(k) % 11]; }

Result<void, DispatchError> LoggingDispatcher::dispatch(const DazaDeAction& action) {
  std::lock_guard lock(mu_);
  actions_.push_back(action);
  // Trimming after the push keeps the newest action and drops the oldest; a capacity of zero keeps
  // nothing and counts each action as evicted.
  if (actions_.size() > capacity_) {
    actions_.pop_front();
    ++evicted_;
  }
  return {};
}

std::vector<DazaDeAction> LoggingDispatcher::actions() const {
  std::lock_guard lock(mu_);
  return {actions_.begin(), actions_.end()};
}

uint64_t LoggingDispatcher::evicted() const {
  std::lock_guard lock(mu_);
  return evicted_;
}

void FailureLog::set_observer(std::function<void(const FailureRecord&)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void FailureLog::record(std::string source, std::string reason) {
  FailureRecord r{seq_.fetch_add(1, std::memory_order_relaxed) + 1, std::move(source), std::move(reason),
                  clock_->wall_ms()};
  // Copied under the lock but called outside it, so an observer may call records() or
  // set_observer() without deadlocking on mu_. It sees the record before the ring holds it.
  std::function<void(const FailureRecord&)> observer;
  {
    std::lock_guard lock(mu_);
    observer = observer_;
  }
  if (observer) observer(r);
  std::lock_guard lock(mu_);
  if (ring_.size() >= kCapacity) ring_.pop_front();
  ring_.push_back(std::move(r));
}

std::vector<FailureRecord> FailureLog::records() const {
  std::lock_guard lock(mu_);
  return {ring_.begin(), ring_.end()};
}

DazaDeExecutor::DazaDeExecutor(std::shared_ptr<ActionQueue> queue, ExecutorTuning tuning,
                               std::shared_ptr<ActionDispatcher> dispatcher, std::shared_ptr<FailureLog> failures,
                               std::shared_ptr<Clock> clock, OutcomeSink sink)
    : queue_(std::move(queue)),
      tuning_(tuning),
      dispatcher_(std::move(dispatcher)),
      failures_(std::move(failures)),
      clock_(std::move(clock)),
      sink_(std::move(sink)) {}

std::optional<Instant> DazaDeExecutor::next_due() const {
  if (deferred_.empty()) return std::nullopt;
  return deferred_.top().due;
}

// Between the two watermarks the flag stays as it was, so a depth wavering around one mark is not
// counted as repeated entries and exits.
void DazaDeExecutor::saturation(uint64_t depth) {
  if (!saturated_ && depth >= tuning_.saturation_high_watermark) {
    saturated_ = true;
    metrics_->saturation_entered.fetch_add(1, std::memory_order_relaxed);
  } else if (saturated_ && depth <= tuning_.saturation_low_watermark) {
    saturated_ = false;
    metrics_->saturation_cleared.fetch_add(1, std::memory_order_relaxed);
  }
  depth_ = depth;
}

void DazaDeExecutor::report(const ActionEnvelope& e, ActionOutcomeKind kind, std::string message,
                            std::optional<uint64_t> retry_after_ms) {
  if (!sink_) return;
  ActionOutcome o{kind, std::move(message), retry_after_ms, std::string(e.action.kind_name()), e.action_id,
                  clock_->wall_ms()};
  // A value returned by the sink counts as a dropped outcome; the action's own result stands.
  if (sink_(o)) metrics_->outcome_drops.fetch_add(1, std::memory_order_relaxed);
}

// Charges one attempt for a gate hit and reports an outcome only when the budget runs out. With a
// limit of 16, attempts 15 becomes 16 and waits, while 16 becomes 17 and fails.
void DazaDeExecutor::defer(const ActionEnvelope& e, uint32_t attempts, Instant now, uint64_t delay_ns) {
  // Sticks at the maximum, since wrapping to zero would hand the action a fresh budget.
  const uint32_t n = attempts == std::numeric_limits<uint32_t>::max() ? attempts : attempts + 1;
  if (n > tuning_.max_defer_count) {
    metrics_->failed.fetch_add(1, std::memory_order_relaxed);
    std::string msg = fill("deferred {} times — exceeds max_defer_count {}", n, tuning_.max_defer_count);
    failures_->record(fill("action-id:{}", e.action_id), msg);
    report(e, ActionOutcomeKind::Failed, std::move(msg), std::nullopt);
    return;
  }
  metrics_->deferred.fetch_add(1, std::memory_order_relaxed);
  const Instant due = now > std::numeric_limits<Instant>::max() - delay_ns ? now : now + delay_ns;
  deferred_.push(Deferred{e, due, n});
}

// A gate hit returns before any gate is armed, so a waiting action does not prolong the gate it
// waits on.
void DazaDeExecutor::dispatch(const ActionEnvelope& e, uint32_t attempts) {
  const Instant now = clock_->monotonic_ns();
  std::erase_if(replica_cooldowns_, [&](const auto& kv) { return kv.second <= now; });
  const Instant window_start = now >= kOneSecondNs ? now - kOneSecondNs : now;
  std::erase_if(migrate_window_, [&](const auto& p) { return p.second <= window_start; });
  // The extra one is the action in hand, which sits in neither queue at this point.
  saturation(queue_->size() + deferred_.size() + 1);

  const DazaDeAction& a = e.action;
  const uint64_t id = e.action_id;
  switch (a.kind) {
    case ActionKind::PullReplica: {
      // Pulls and drops share one cooldown per chain, so a pull also holds back a later drop of
      // that chain. The wait is exactly the time left.
      if (auto it = replica_cooldowns_.find(a.chain); it != replica_cooldowns_.end() && it->second > now) {
        return defer(e, attempts, now, it->second - now);
      }
      if (last_pull_ && add_ns(last_pull_->second, tuning_.replica_pull_spacing_ns) > now) {
        return defer(e, attempts, now, add_ns(last_pull_->second, tuning_.replica_pull_spacing_ns) - now);
      }
      last_pull_ = {id, now};
      replica_cooldowns_[a.chain] = add_ns(now, tuning_.replica_cooldown_ns);
      break;
    }
    case ActionKind::DropReplica:
      if (auto it = replica_cooldowns_.find(a.chain); it != replica_cooldowns_.end() && it->second > now) {
        return defer(e, attempts, now, it->second - now);
      }
      replica_cooldowns_[a.chain] = add_ns(now, tuning_.replica_cooldown_ns);
      break;
    case ActionKind::MigrateBlob:
      if (migrate_window_.size() >= tuning_.migrate_blob_per_second) {
        return defer(e, attempts, now, kMigrateDeferNs);
      }
      migrate_window_.emplace_back(id, now);
      break;
    default:
      break;
  }

  Result<void, DispatchError> r;
  try {
    r = dispatcher_->dispatch(a);
  } catch (...) {
    // Without a retry_after this counts as a final failure, and the exception does not reach the
    // loop in run.
    r = std::unexpected(DispatchError{"dispatcher panicked", std::nullopt});
  }
  if (r) {
    metrics_->succeeded.fetch_add(1, std::memory_order_relaxed);
    report(e, ActionOutcomeKind::Succeeded, {}, std::nullopt);
    return;
  }
  // A failed action leaves no gate behind: its retry must not wait on itself.
  if (a.kind == ActionKind::PullReplica) {
    if (last_pull_ && last_pull_->first == id) last_pull_.reset();
    // The erase loses no earlier cooldown: passing the gate meant that none was running for this
    // chain.
    replica_cooldowns_.erase(a.chain);
  } else if (a.kind == ActionKind::DropReplica) {
    replica_cooldowns_.erase(a.chain);
  } else if (a.kind == ActionKind::MigrateBlob) {
    std::erase_if(migrate_window_, [&](const auto& p) { return p.first == id; });
  }
  saturation(queue_->size() + deferred_.size());
  const std::string source = fill("action-id:{}", id);
  if (!r.error().retry_after) {
    metrics_->failed.fetch_add(1, std::memory_order_relaxed);
    failures_->record(source, r.error().message);
    report(e, ActionOutcomeKind::Failed, r.error().message, std::nullopt);
    return;
  }
  // Retries and gate deferrals draw on the same count, so three gate waits and one retry make
  // four.
  const uint32_t n = attempts == std::numeric_limits<uint32_t>::max() ? attempts : attempts + 1;
  if (n > tuning_.max_defer_count) {
    metrics_->failed.fetch_add(1, std::memory_order_relaxed);
    std::string msg = fill("dispatch retry budget exhausted after {} attempts", n);
    failures_->record(source, msg);
    report(e, ActionOutcomeKind::Failed, std::move(msg), std::nullopt);
    return;
  }
  metrics_->retried.fetch_add(1, std::memory_order_relaxed);
  const uint64_t delay = duration_ns(*r.error().retry_after);
  report(e, ActionOutcomeKind::Failed, r.error().message, duration_ms(*r.error().retry_after));
  // Read again because the dispatcher may have taken time: a call begun at 0 ms that ends at 30 ms
  // and asks for 10 ms is due at 40.
  const Instant later = clock_->monotonic_ns();
  deferred_.push(Deferred{e, later > std::numeric_limits<Instant>::max() - delay ? later : later + delay, n});
}

void DazaDeExecutor::run_due() {
  const Instant now = clock_->monotonic_ns();
  while (!deferred_.empty() && deferred_.top().due <= now) {
    // Copied and popped first, because dispatch may push onto deferred_ and invalidate a reference
    // to its top.
    Deferred d = deferred_.top();
    deferred_.pop();
    dispatch(d.envelope, d.attempts);
  }
}

void DazaDeExecutor::run() {
  auto next_poll = std::chrono::steady_clock::now();
  for (;;) {
    auto wake = next_poll;
    if (auto due = next_due()) {
      // Due times are on clock_ while the queue waits on steady_clock, so only the remaining time
      // is carried across.
      const Instant now = clock_->monotonic_ns();
      auto until_due = std::chrono::nanoseconds(*due > now ? *due - now : 0);
      wake = std::min(wake, std::chrono::steady_clock::now() + until_due);
    }
    if (auto env = queue_->receive_until(wake)) {
      dispatch(*env, 0);
    } else if (queue_->closed_and_empty()) {
      break;
    }
    // Also runs after a received action, so a busy queue cannot starve the deferred ones.
    run_due();
    if (std::chrono::steady_clock::now() >= next_poll) {
      saturation(queue_->size() + deferred_.size());
      next_poll = std::chrono::steady_clock::now() + kSaturationPoll;
    }
  }
}

}  // namespace orv::dazade
