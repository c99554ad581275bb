// The workflow model: tasks with a step cursor, a status and an attempt
// count, cancellation requests and parent-to-child lineage, folded from the
// channel "daduzo/workflow". Events (kind: body): 1 submitted (id),
// 2 transitioned (id, status), 3 advanced, 4 retried, 5 deleted,
// 6 cancel requested (id), 7 linked (parent, child).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/model.h"

namespace orv::db {

enum class WorkflowStatus : uint8_t { Submitted = 0, Running, Waiting, Blocked, Done, Failed };
const char* workflow_status_text(WorkflowStatus s);
std::optional<WorkflowStatus> parse_workflow_status(std::string_view text);

struct WorkflowTaskState {
  uint32_t step = 0;
  WorkflowStatus status = WorkflowStatus::Submitted;
  uint32_t attempts = 0;
  bool operator==(const WorkflowTaskState&) const = default;
};

struct WorkflowState {
  std::unordered_map<uint64_t, WorkflowTaskState> tasks;
  std::unordered_set<uint64_t> cancel_requested;
  std::unordered_map<uint64_t, std::vector<uint64_t>> children;
  std::unordered_map<uint64_t, uint64_t> parent;

  // The id, then its descendants breadth first, each once (the root again
  // when a cycle leads back to it).
  std::vector<uint64_t> collect_subtree(uint64_t id) const;
};

struct WorkflowStatusCounts {
  uint64_t submitted = 0, running = 0, waiting = 0, blocked = 0, done = 0, failed = 0;
};

struct WorkflowTraits {
  using State = WorkflowState;
  static constexpr const char* kName = "workflow";
  static constexpr const char* kChannel = "daduzo/workflow";
  static constexpr bool kCheckpoint = false;
  static ApplyResult apply(State& state, const redex::RedexEvent& event);
  static void encode_state(const State& state, std::vector<uint8_t>& out);
  static Result<State, CodecError> decode_state(std::span<const uint8_t> bytes);
};

struct ShardGroupSpec {
  std::vector<uint64_t> shards;
  uint64_t reduce = 0;
  std::optional<uint64_t> parent;  // links every submitted task under it
};

enum class JoinKind : uint8_t { Submitted = 0, AlreadySubmitted = 1, Pending = 2, Failed = 3 };
const char* join_kind_text(JoinKind k);

struct JoinResult {
  JoinKind kind = JoinKind::Pending;
  uint64_t seq = 0;             // Submitted
  std::vector<uint64_t> failed;  // Failed
};

class WorkflowAdapter {
 public:
  static DaduzoResult<WorkflowAdapter> open(redex::Redex& redex, uint64_t origin_hash, bool persistent, Runtime& rt);
  static DaduzoResult<WorkflowAdapter> open_from_snapshot(redex::Redex& redex, uint64_t origin_hash,
                                                          std::span<const uint8_t> state,
                                                          std::optional<uint64_t> last_seq, bool persistent,
                                                          Runtime& rt);

  DaduzoResult<uint64_t> submit(uint64_t id) const { return one_id(1, id); }
  DaduzoResult<uint64_t> transition(uint64_t id, WorkflowStatus status) const;
  DaduzoResult<uint64_t> advance(uint64_t id) const { return one_id(3, id); }
  DaduzoResult<uint64_t> retry(uint64_t id) const { return one_id(4, id); }
  DaduzoResult<uint64_t> remove(uint64_t id) const { return one_id(5, id); }
  DaduzoResult<uint64_t> request_cancel(uint64_t id) const { return one_id(6, id); }
  DaduzoResult<uint64_t> link(uint64_t parent, uint64_t child) const;

  std::optional<WorkflowTaskState> get(uint64_t id) const;
  bool is_cancel_requested(uint64_t id) const;
  std::vector<uint64_t> subtree(uint64_t id) const;
  WorkflowStatusCounts status_counts() const;
  DaduzoResult<ModelSnapshot> snapshot() const { return model_.snapshot(); }

  // Submits every shard (and links it under the group's parent); the seq
  // of the last event, 0 for no shards.
  DaduzoResult<uint64_t> fan_out(const ShardGroupSpec& group) const;
  // Decides on the state as folded so far and, when every shard is done and
  // the reduce has no record, submits the reduce.
  DaduzoResult<JoinResult> try_join(const ShardGroupSpec& group) const;

  FoldCore& core() const noexcept { return model_.core(); }
  const Model<WorkflowTraits>& model() const noexcept { return model_; }

 private:
  explicit WorkflowAdapter(Model<WorkflowTraits> m);
  DaduzoResult<uint64_t> one_id(uint8_t kind, uint64_t id) const;
  // The fold task holds the model's core itself: dropping the last copy
  // does not stop it.
  Model<WorkflowTraits> model_;
};

}  // namespace orv::db
