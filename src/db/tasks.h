// The tasks model: tasks with a caller-chosen id, a title, a status and two
// caller-supplied times, folded from the channel "daduzo/tasks".
// Events (kind: body): 1 created (id, title, now), 2 renamed (id, title,
// now), 3 completed (id, now), 4 deleted (id).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/matcher.h"
#include "db/model.h"
#include "db/watch.h"

namespace orv::db {

// The numbers are stored as the status byte in snapshots and cast back on loading, so existing
// values must not be renumbered.
enum class TaskStatus : uint8_t { Pending = 0, Completed = 1 };
const char* task_status_text(TaskStatus s);
std::optional<TaskStatus> parse_task_status(std::string_view text);

// Both times are whatever the callers passed in; no clock is read, and updated_ns may be below
// created_ns.
struct Task {
  uint64_t id = 0;
  std::string title;
  TaskStatus status = TaskStatus::Pending;
  uint64_t created_ns = 0;
  uint64_t updated_ns = 0;
  // Watches use this to tell whether a result changed, so a new field takes part in that decision
  // too.
  bool operator==(const Task&) const = default;
};

using TasksState = std::unordered_map<uint64_t, Task>;

// A condition left unset excludes nothing, and a task must meet all those that are set. order_by
// and limit play no part in matches; only apply uses them.
struct TasksFilter {
  std::optional<TaskStatus> status;
  std::optional<ContentMatcher> title_contains;
  std::optional<uint64_t> created_after_ns, created_before_ns, updated_after_ns, updated_before_ns;
  std::optional<ListOrder> order_by;
  std::optional<uint64_t> limit;

  bool matches(const Task& t) const;
  std::vector<Task> apply(const TasksState& state) const;
};

// The hooks Model needs to open, fold, snapshot and restore this state.
struct TasksTraits {
  using State = TasksState;
  static constexpr const char* kName = "tasks";
  static constexpr const char* kChannel = "daduzo/tasks";
  // Makes Model::open look for a checkpoint first and resume from it when there is one.
  static constexpr bool kCheckpoint = true;
  static ApplyResult apply(State& state, const redex::RedexEvent& event);
  static void encode_state(const State& state, std::vector<uint8_t>& out);
  // Runs before a restored snapshot is published, so bytes refused here never replace a usable
  // checkpoint.
  static Result<State, CodecError> decode_state(std::span<const uint8_t> bytes);
};

using TaskWatch = ListWatch<Task>;

// `[{"id":1,"title":"a","status":"pending","created_ns":5,"updated_ns":5}]`
std::string tasks_json(const std::vector<Task>& tasks);

// A handle on the running fold. The methods are const because they change the channel and the
// shared state, not the handle.
class TasksAdapter {
 public:
  static DaduzoResult<TasksAdapter> open(redex::Redex& redex, uint64_t origin_hash, bool persistent, Runtime& rt);
  static DaduzoResult<TasksAdapter> open_from_snapshot(redex::Redex& redex, uint64_t origin_hash,
                                                       std::span<const uint8_t> state,
                                                       std::optional<uint64_t> last_seq, bool persistent, Runtime& rt);

  // To see a write in list or count, wait for its seq on core() first.
  DaduzoResult<uint64_t> create(uint64_t id, std::string_view title, uint64_t now_ns) const;
  DaduzoResult<uint64_t> rename(uint64_t id, std::string_view title, uint64_t now_ns) const;
  DaduzoResult<uint64_t> complete(uint64_t id, uint64_t now_ns) const;
  DaduzoResult<uint64_t> remove(uint64_t id) const;

  std::vector<Task> list(const TasksFilter& filter) const;
  // Counts every task in the state, completed ones included.
  uint64_t count() const;
  DaduzoResult<ModelSnapshot> snapshot() const { return model_.snapshot(); }
  // A watch with "id_asc" when the filter has no order.
  std::shared_ptr<TaskWatch> watch(TasksFilter filter) const;
  std::pair<std::vector<Task>, std::shared_ptr<TaskWatch>> snapshot_and_watch(TasksFilter filter) const;

  FoldCore& core() const noexcept { return model_.core(); }
  const Model<TasksTraits>& model() const noexcept { return model_; }

 private:
  // Private, so an adapter comes only from the two open functions, whose model has already caught
  // up with its channel.
  explicit TasksAdapter(Model<TasksTraits> m) : model_(std::move(m)) {}
  Model<TasksTraits> model_;
};

}  // namespace orv::db
