// Dependencies between workflow tasks, evaluated on demand: triggers wait
// for a task to be done (optionally with a recorded result), to end either
// way, or for a clock tick; the host feeds task changes and ticks and gets
// back the actions that fired, in order. Triggers are one-shot. Actions a
// caller had no room for stay pending and come first on the next call.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/workflow.h"

namespace orv::db {

enum class TriggerActionKind : uint32_t { Submit = 0, Start = 1 };

struct TriggerAction {
  TriggerActionKind kind = TriggerActionKind::Submit;
  uint64_t id = 0;
  bool operator==(const TriggerAction&) const = default;
};

class TriggerEngine {
 public:
  explicit TriggerEngine(WorkflowAdapter workflow) : workflow_(std::move(workflow)) {}

  void arm_after_task(uint64_t task, TriggerAction action);
  void arm_after_terminal(uint64_t task, TriggerAction action);
  void arm_at_tick(uint64_t tick, TriggerAction action);
  void arm_if_result(uint64_t task, std::string key, std::string value, TriggerAction action);
  void record_result(uint64_t task, std::string key, std::string value);
  // Armed triggers plus actions fired but not yet handed out.
  size_t armed_count() const;

  // The actions ready now: those still pending from an earlier call, then
  // those that fire now. At most `capacity` are taken out (none: all); the
  // rest stay pending. `ready` receives how many were ready in all.
  std::vector<TriggerAction> on_task_change(uint64_t task, std::optional<size_t> capacity = std::nullopt,
                                            size_t* ready = nullptr);
  std::vector<TriggerAction> on_tick(uint64_t now, std::optional<size_t> capacity = std::nullopt,
                                     size_t* ready = nullptr);

 private:
  enum class Cond : uint8_t { AfterTask, IfResult, AfterTerminal };
  struct Armed {
    Cond cond;
    std::string key, value;
    TriggerAction action;
  };
  std::vector<TriggerAction> hand_out(std::optional<size_t> capacity, size_t* ready);

  WorkflowAdapter workflow_;
  mutable std::mutex mu_;  // by_task_, by_tick_, pending_
  std::unordered_map<uint64_t, std::vector<Armed>> by_task_;
  std::map<uint64_t, std::vector<TriggerAction>> by_tick_;
  std::deque<TriggerAction> pending_;
  std::mutex results_mu_;
  std::unordered_map<uint64_t, std::unordered_map<std::string, std::string>> results_;
};

}  // namespace orv::db
