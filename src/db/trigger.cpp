/*
 * Keeps armed triggers in two tables, by task and by tick, and moves their actions to a pending
 * queue when their condition holds. Arming and recording results fire nothing by themselves: only
 * on_task_change and on_tick evaluate, and both finish in hand_out, which serves the queue from
 * the front. Task status is read from the workflow's folded state, so a change that is not folded
 * yet is not seen.
 */
#include "db/trigger.h"

namespace orv::db {

void TriggerEngine::arm_after_task(uint64_t task, TriggerAction action) {
  std::lock_guard<std::mutex> lock(mu_);
  by_task_[task].push_back(Armed{Cond::AfterTask, {}, {}, action});
}

void TriggerEngine::arm_after_terminal(uint64_t task, TriggerAction action) {
  std::lock_guard<std::mutex> lock(mu_);
  by_task_[task].push_back(Armed{Cond::AfterTerminal, {}, {}, action});
}

void TriggerEngine::arm_if_result(uint64_t task, std::string key, std::string value, TriggerAction action) {
  std::lock_guard<std::mutex> lock(mu_);
  by_task_[task].push_back(Armed{Cond::IfResult, std::move(key), std::move(value), action});
}

void TriggerEngine::arm_at_tick(uint64_t tick, TriggerAction action) {
  std::lock_guard<std::mutex> lock(mu_);
  by_tick_[tick].push_back(action);
}

// A later value for the same key replaces the earlier one. Record it before the on_task_change
// call that finds the task done, since that call settles the task's result triggers for good.
void TriggerEngine::record_result(uint64_t task, std::string key, std::string value) {
  std::lock_guard<std::mutex> lock(results_mu_);
  results_[task][std::move(key)] = std::move(value);
}

size_t TriggerEngine::armed_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = pending_.size();
  for (const auto& [task, list] : by_task_) n += list.size();
  for (const auto& [tick, list] : by_tick_) n += list.size();
  return n;
}

// The caller must hold mu_. With three actions pending and a capacity of 2, it returns the first
// two, sets `ready` to 3 and leaves one at the front for the next call.
std::vector<TriggerAction> TriggerEngine::hand_out(std::optional<size_t> capacity, size_t* ready) {
  if (ready) *ready = pending_.size();
  size_t take = capacity ? std::min(*capacity, pending_.size()) : pending_.size();
  std::vector<TriggerAction> out(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(take));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(take));
  return out;
}

std::vector<TriggerAction> TriggerEngine::on_task_change(uint64_t task, std::optional<size_t> capacity,
                                                         size_t* ready) {
  // Lock order: the workflow state, then the results, then the tables.
  return workflow_.model().read([&](const WorkflowState& state) {
    std::lock_guard<std::mutex> results_lock(results_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_task_.find(task);
    if (it != by_task_.end()) {
      // Takes the whole list out of the table; those that must wait longer are put back at the
      // end.
      std::vector<Armed> list = std::move(it->second);
      by_task_.erase(it);
      auto rec = state.tasks.find(task);
      bool present = rec != state.tasks.end();
      bool done = present && rec->second.status == WorkflowStatus::Done;
      bool ended = present && (done || rec->second.status == WorkflowStatus::Failed);
      std::vector<Armed> keep;
      for (auto& t : list) {
        bool fires = false;
        switch (t.cond) {
          case Cond::AfterTask:
            fires = done;
            break;
          case Cond::AfterTerminal:
            fires = ended;
            break;
          case Cond::IfResult:
            if (done) {
              auto r = results_.find(task);
              if (r != results_.end()) {
                auto v = r->second.find(t.key);
                fires = v != r->second.end() && v->second == t.value;
              }
            }
            break;
        }
        // A trigger that does not fire waits on while the task is missing or unfinished. Once the
        // task has ended, an unmet AfterTask or IfResult is dropped: when a task fails, its
        // AfterTask triggers vanish without an action.
        if (fires) {
          pending_.push_back(t.action);
        } else if (!(ended && t.cond != Cond::AfterTerminal)) {
          keep.push_back(std::move(t));
        }
      }
      if (!keep.empty()) by_task_[task] = std::move(keep);
    }
    return hand_out(capacity, ready);
  });
}

std::vector<TriggerAction> TriggerEngine::on_tick(uint64_t now, std::optional<size_t> capacity, size_t* ready) {
  return workflow_.model().read([&](const WorkflowState&) {
    std::lock_guard<std::mutex> results_lock(results_mu_);
    std::lock_guard<std::mutex> lock(mu_);
    // upper_bound includes `now` itself: with ticks 3, 5 and 8 armed and `now` at 5, the actions
    // of 3 and then 5 fire. A tick armed in the past fires on the next call.
    auto end = by_tick_.upper_bound(now);
    for (auto it = by_tick_.begin(); it != end; ++it) pending_.insert(pending_.end(), it->second.begin(), it->second.end());
    by_tick_.erase(by_tick_.begin(), end);
    return hand_out(capacity, ready);
  });
}

}  // namespace orv::db
