// The life of one task as provider and caller exchange it: its state, the
// record the status service answers with, and the acknowledgement of a
// submission.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "a2a/brief.h"
#include "common/error.h"

namespace orv::a2a {

struct TaskState {
  // Declaration order is the wire order of the tags and decides terminality.
  enum class Kind : uint8_t { Requested, Accepted, Running, Completed, Failed, Cancelled, Interrupted };

  Kind kind = Kind::Requested;
  // result_ref of Completed, error of Failed, detail of Interrupted; empty
  // for the others.
  std::string payload;

  static TaskState requested() { return {Kind::Requested, {}}; }
  static TaskState accepted() { return {Kind::Accepted, {}}; }
  static TaskState running() { return {Kind::Running, {}}; }
  static TaskState completed(std::string result_ref) { return {Kind::Completed, std::move(result_ref)}; }
  static TaskState failed(std::string error) { return {Kind::Failed, std::move(error)}; }
  static TaskState cancelled() { return {Kind::Cancelled, {}}; }
  static TaskState interrupted(std::string detail) { return {Kind::Interrupted, std::move(detail)}; }

  // Completed, Failed, Cancelled and Interrupted.
  bool terminal() const { return kind >= Kind::Completed; }
  // The value of "state".
  std::string_view tag() const;

  bool operator==(const TaskState&) const = default;
};

struct TaskRecord {
  TaskBrief brief;
  TaskState state;
  uint64_t updated_at = 0;  // Unix seconds of the last state change
  bool operator==(const TaskRecord&) const = default;

  // Appends the record's compact JSON, the text the status service answers.
  void to_status_json(std::string& out) const;
};

struct TaskAck {
  std::string task_id;  // empty in every refusal of the task service
  bool accepted = false;
  std::optional<std::string> reason;  // absent on acceptance
  bool operator==(const TaskAck&) const = default;

  static TaskAck accept(std::string task_id) { return {std::move(task_id), true, std::nullopt}; }
  static TaskAck refuse(std::string reason) { return {{}, false, std::move(reason)}; }

  std::string to_json() const;
  // One ack, whitespace around it allowed; errors read
  // "<message> at line L column C".
  static Result<TaskAck, std::string> parse(std::string_view bytes);
};

void write_json(json::Writer& w, const TaskState& state);
std::string to_json(const TaskState& state);
void decode_json(const json::Node& n, TaskState& out);
void decode_json(const json::Node& n, TaskRecord& out);
void decode_json(const json::Node& n, TaskAck& out);

// A state given as JSON text (an operator closing an admission).
Result<TaskState, std::string> parse_task_state(std::string_view text);
// One record, whitespace around it allowed.
Result<TaskRecord, std::string> parse_task_record(std::string_view text);

}  // namespace orv::a2a
