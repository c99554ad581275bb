// The live tasks of an A2A service: one entry per (owner, task id), the
// launch outcome that identical submissions wait on while the first one is
// being admitted, and the runner that executes a launched task.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "a2a/brief.h"
#include "a2a/failure_schematic.h"
#include "a2a/journal/journal_state.h"
#include "a2a/task_record.h"
#include "common/async_cancel.h"
#include "common/async_oneshot.h"
#include "common/error.h"

namespace orv::a2a {

using journal::AdmissionOwner;

// What the application runs for a launched task. The token fires when a
// caller cancels; the answer is a result reference or an error text.
class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;
  virtual asio::awaitable<Result<std::string, std::string>> run(TaskBrief brief, CancellationToken cancel) = 0;
};

// What a submission waiting on another one's launch receives.
struct LaunchOutcome {
  enum class Kind : uint8_t { Started, Refused, Declined };
  Kind kind = Kind::Declined;
  std::string text;  // Started: the task id; Refused: the message; Declined: the refusal text
  std::optional<FailureSchematic> failure;  // Refused

  static LaunchOutcome started(std::string task_id) { return {Kind::Started, std::move(task_id), {}}; }
  static LaunchOutcome refused(std::string message, FailureSchematic f) {
    return {Kind::Refused, std::move(message), std::move(f)};
  }
  static LaunchOutcome declined(std::string text) { return {Kind::Declined, std::move(text), {}}; }
};

inline constexpr std::string_view kReleasedWithoutLaunch = "the reservation was released without launching";

// One publisher, any number of subscribers: every subscriber gets the one
// outcome, or Closed when the publisher went away without one.
class LaunchWatch {
 public:
  // Subscribes; the outcome may already be there.
  OneShot<LaunchOutcome> subscribe();
  void publish(const LaunchOutcome& outcome);
  void close();

 private:
  std::mutex mu_;
  bool done_ = false;
  std::optional<LaunchOutcome> outcome_;
  std::vector<OneShot<LaunchOutcome>> subscribers_;
};

// Called once with the terminal state a task reached in the table.
using TerminalStateHook = std::function<void(const AdmissionOwner&, const std::string&, const TaskState&)>;

class A2aTaskTable : public std::enable_shared_from_this<A2aTaskTable> {
 public:
  struct Snapshot {
    TaskBrief brief;
    TaskState state;
    uint64_t updated_at = 0;
  };

  enum class RegisterKind : uint8_t { Fresh, Duplicate, InFlight, Conflict };
  struct Registration {
    RegisterKind kind = RegisterKind::Fresh;
    std::optional<OneShot<LaunchOutcome>> waiter;  // InFlight
  };

  // Prunes finished entries past their retention, then registers the
  // submission. `now` in Unix seconds.
  Registration register_task(const AdmissionOwner& owner, const TaskBrief& brief, uint64_t now);

  std::optional<Snapshot> find(const AdmissionOwner& owner, const std::string& task_id) const;

  // Signals the task's cancellation when it is not yet terminal.
  bool cancel(const AdmissionOwner& owner, const std::string& task_id);

  // Removes an entry whose launch is still pending and hands its waiters
  // the outcome (Declined "the reservation was released without launching"
  // when none is given). A launched entry is left alone.
  void release_unlaunched(const AdmissionOwner& owner, const std::string& task_id,
                          std::optional<LaunchOutcome> outcome);

  // The launch: publishes Started, sets accepted and the retention. Returns
  // the cancellation token for the runner, or nothing when the entry is gone.
  std::optional<CancellationToken> mark_launched(const AdmissionOwner& owner, const std::string& task_id,
                                                 uint64_t retention_secs, uint64_t now);

  // Replaces a non-terminal state; a terminal new state goes to the hook.
  void set_state(const AdmissionOwner& owner, const std::string& task_id, TaskState state, uint64_t now,
                 const TerminalStateHook& hook);

  size_t size() const;

  // Runs a launched task to its end: running, then the executor raced
  // against the cancellation, then the terminal state.
  static asio::awaitable<void> run_task(std::shared_ptr<A2aTaskTable> table, std::shared_ptr<TaskExecutor> executor,
                                        AdmissionOwner owner, TaskBrief brief, CancellationToken cancel,
                                        TerminalStateHook hook);

 private:
  struct Entry {
    AdmissionOwner owner;
    TaskBrief brief;
    TaskState state;
    uint64_t updated_at = 0;
    std::optional<uint64_t> retention;
    std::shared_ptr<LaunchWatch> launch;  // present while the launch is pending
    CancellationSource cancel;
  };
  using Key = std::pair<std::string, std::string>;

  void prune_locked(uint64_t now);
  // Files a terminal entry under the time after which it may be pruned.
  void finished_locked(const Key& key, const Entry& e);

  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  // Finished entries by the time after which they may be pruned, kept
  // beside the entries so that a registration costs no scan of the table.
  std::multimap<uint64_t, Key> prunable_;
};

// Releases a fresh registration's entry unless it was launched or released
// through the handler first, so an abandoned or failed handler leaves no
// pending entry behind.
class LaunchSlot {
 public:
  LaunchSlot(std::shared_ptr<A2aTaskTable> table, AdmissionOwner owner, std::string task_id)
      : table_(std::move(table)), owner_(std::move(owner)), task_id_(std::move(task_id)) {}
  LaunchSlot(const LaunchSlot&) = delete;
  LaunchSlot& operator=(const LaunchSlot&) = delete;
  ~LaunchSlot() {
    if (armed_) table_->release_unlaunched(owner_, task_id_, std::nullopt);
  }
  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<A2aTaskTable> table_;
  AdmissionOwner owner_;
  std::string task_id_;
  bool armed_ = true;
};

}  // namespace orv::a2a
