/*
 * Keeps every owner's tasks in one mutex-guarded map and carries each from registration through
 * launch to a terminal state. A fresh registration holds a LaunchWatch, on which identical
 * submissions wait until mark_launched or release_unlaunched takes it out and settles it. The
 * runner reports progress through set_state, which files a finished entry in the expiry index that
 * later registrations prune from. Waiters and the terminal hook are served after the table's lock
 * is released.
 */
#include "a2a/service/task_table.h"

// GCC 12 at -O2 takes asio's coroutine-frame delete for a mismatch with its
// new in some coroutines here (as the test programs do at -O1): a false report.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <cstdint>

#include "common/async.h"

namespace orv::a2a {

// The check and the push share one lock with publish and close, so a subscriber is either answered
// here or is in the list they take; it cannot fall between the two.
OneShot<LaunchOutcome> LaunchWatch::subscribe() {
  OneShot<LaunchOutcome> shot;
  std::lock_guard lock(mu_);
  if (outcome_) shot.set(*outcome_);
  else if (done_) shot.close();
  else subscribers_.push_back(shot);
  return shot;
}

// The first publish or close wins, and later calls return without effect. The stored outcome
// serves those who subscribe afterwards.
void LaunchWatch::publish(const LaunchOutcome& outcome) {
  std::vector<OneShot<LaunchOutcome>> subs;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    outcome_ = outcome;
    subs.swap(subscribers_);
  }
  // Runs outside the lock, so code woken by set() can use the watch again without blocking on mu_.
  for (auto& s : subs) s.set(outcome);
}

// Leaves outcome_ empty, which is how subscribe tells a closed watch from a published one.
void LaunchWatch::close() {
  std::vector<OneShot<LaunchOutcome>> subs;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    subs.swap(subscribers_);
  }
  for (auto& s : subs) s.close();
}

// Needs mu_ held. The index is sorted by expiry, so the walk stops at the first entry not yet due.
// A task finished at 100 with retention 60 is filed under 160: it stays at 160 and goes at 161.
void A2aTaskTable::prune_locked(uint64_t now) {
  // An entry goes once its age exceeds its retention: now > updated_at + retention.
  while (!prunable_.empty() && prunable_.begin()->first < now) {
    auto it = entries_.find(prunable_.begin()->second);
    const uint64_t due = prunable_.begin()->first;
    prunable_.erase(prunable_.begin());
    // An index key can outlive its entry, and the id may have been registered anew since; a task
    // still in progress must stay.
    if (it == entries_.end() || !it->second.state.terminal()) continue;
    const Entry& e = it->second;
    const uint64_t retention = e.retention.value_or(3600);
    const uint64_t expiry = e.updated_at > UINT64_MAX - retention ? UINT64_MAX : e.updated_at + retention;
    if (expiry != due) continue;  // a stale index entry
    entries_.erase(it);
  }
}

// Needs mu_ held. The expiry must be computed exactly as in prune_locked, which skips an index
// entry whose time differs from its own result.
void A2aTaskTable::finished_locked(const Key& key, const Entry& e) {
  const uint64_t retention = e.retention.value_or(3600);
  // Saturates, because a huge retention would otherwise wrap to a small expiry and be pruned at
  // once. An entry filed under UINT64_MAX is never due.
  const uint64_t expiry = e.updated_at > UINT64_MAX - retention ? UINT64_MAX : e.updated_at + retention;
  prunable_.emplace(expiry, key);
}

// A different brief under a known id is a Conflict whatever the task's state; an equal one is
// InFlight while the watch is present and Duplicate after. On Fresh the caller has to end the
// launch through mark_launched or release_unlaunched, or later identical submissions keep waiting.
A2aTaskTable::Registration A2aTaskTable::register_task(const AdmissionOwner& owner, const TaskBrief& brief,
                                                       uint64_t now) {
  std::lock_guard lock(mu_);
  prune_locked(now);
  Key key{owner.key(), brief.task_id};
  if (auto it = entries_.find(key); it != entries_.end()) {
    if (!(it->second.brief == brief)) return {RegisterKind::Conflict, {}};
    if (!it->second.launch) return {RegisterKind::Duplicate, {}};
    return {RegisterKind::InFlight, it->second.launch->subscribe()};
  }
  Entry e;
  e.owner = owner;
  e.brief = brief;
  e.state = TaskState::requested();
  e.updated_at = now;
  e.launch = std::make_shared<LaunchWatch>();
  entries_.emplace(std::move(key), std::move(e));
  return {RegisterKind::Fresh, {}};
}

std::optional<A2aTaskTable::Snapshot> A2aTaskTable::find(const AdmissionOwner& owner,
                                                         const std::string& task_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key{owner.key(), task_id});
  if (it == entries_.end()) return std::nullopt;
  return Snapshot{it->second.brief, it->second.state, it->second.updated_at};
}

// Only signals the token; the state changes when the runner next calls set_state.
bool A2aTaskTable::cancel(const AdmissionOwner& owner, const std::string& task_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key{owner.key(), task_id});
  if (it == entries_.end() || it->second.state.terminal()) return false;
  it->second.cancel.cancel();
  return true;
}

void A2aTaskTable::release_unlaunched(const AdmissionOwner& owner, const std::string& task_id,
                                      std::optional<LaunchOutcome> outcome) {
  std::shared_ptr<LaunchWatch> watch;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(Key{owner.key(), task_id});
    if (it == entries_.end() || !it->second.launch) return;
    // Keeps the watch alive past the erase, so it can be published without the table's lock.
    watch = std::move(it->second.launch);
    entries_.erase(it);
  }
  watch->publish(outcome ? std::move(*outcome) : LaunchOutcome::declined(std::string(kReleasedWithoutLaunch)));
}

std::optional<CancellationToken> A2aTaskTable::mark_launched(const AdmissionOwner& owner, const std::string& task_id,
                                                             uint64_t retention_secs, uint64_t now) {
  std::shared_ptr<LaunchWatch> watch;
  std::optional<CancellationToken> token;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(Key{owner.key(), task_id});
    if (it == entries_.end()) return std::nullopt;
    Entry& e = it->second;
    e.retention = retention_secs;
    // An empty launch field marks the launch as settled: release_unlaunched then leaves the entry
    // alone.
    watch = std::move(e.launch);
    if (!e.state.terminal()) {
      e.state = TaskState::accepted();
      e.updated_at = now;
    }
    token = e.cancel.token();
  }
  if (watch) watch->publish(LaunchOutcome::started(task_id));
  return token;
}

void A2aTaskTable::set_state(const AdmissionOwner& owner, const std::string& task_id, TaskState state, uint64_t now,
                             const TerminalStateHook& hook) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(Key{owner.key(), task_id});
    if (it == entries_.end() || it->second.state.terminal()) return;
    // Copied rather than moved, since the hook below still reads state.
    it->second.state = state;
    it->second.updated_at = now;
    if (state.terminal()) finished_locked(it->first, it->second);
  }
  // Reached only by the write that made the task terminal, and without the lock, so the hook may
  // call the table.
  if (state.terminal() && hook) hook(owner, task_id, state);
}

size_t A2aTaskTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

namespace {
uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives 0 instead of wrapping to a huge time.
  return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}
}  // namespace

// The parameters are taken by value because the coroutine frame must own them while it is
// suspended.
asio::awaitable<void> A2aTaskTable::run_task(std::shared_ptr<A2aTaskTable> table,
                                             std::shared_ptr<TaskExecutor> executor, AdmissionOwner owner,
                                             TaskBrief brief, CancellationToken cancel, TerminalStateHook hook) {
  const std::string task_id = brief.task_id;
  table->set_state(owner, task_id, TaskState::running(), unix_now(), hook);
  // Stands when the race brings no answer.
  Result<std::string, std::string> outcome = fail(std::string("cancelled"));
  try {
    // The executor is started even when the cancel came first: it runs to
    // its first wait, and then the cancel ends it.
    auto stopper = [&cancel](bool& fired) { return detail::stop_on(cancel, fired); };
    auto raced = co_await detail::race_with_stop<Result<std::string, std::string>, Cancelled>(
        executor->run(std::move(brief), cancel), stopper);
    if (raced) outcome = std::move(*raced);
  } catch (const std::exception& e) {
    outcome = fail(std::string("task executor failed: ") + e.what());
  }
  // The token is asked first, so a cancel outranks an answer or error that the executor still
  // delivered.
  TaskState final_state = cancel.is_cancelled() ? TaskState::cancelled()
                          : outcome               ? TaskState::completed(std::move(*outcome))
                                                  : TaskState::failed(std::move(outcome.error()));
  table->set_state(owner, task_id, std::move(final_state), unix_now(), hook);
}

}  // namespace orv::a2a
