/*
 * Converts task states, records and acknowledgements to JSON and back. A state is an object tagged
 * by its "state" member, with one more text member for the kinds that carry a payload. Records
 * nest the state through the same writer and decoder, so a change to its form shows up in both.
 * The parse functions at the end hand their text to read_text, which yields the value or an error
 * text.
 */
#include "a2a/task_record.h"

#include "a2a/read_text.h"
#include "common/json.h"
#include "common/json_record.h"

namespace orv::a2a {

namespace {

// Indexed by TaskState::Kind: tag() casts the kind to an index and decode_json casts the index
// back, so the order here must match the enum.
constexpr std::string_view kStateTags[] = {"requested", "accepted", "running", "completed",
                                           "failed",    "cancelled", "interrupted"};

// The member that carries a state's payload, empty for the states without one.
std::string_view payload_member(TaskState::Kind k) {
  // decode_json reads the payload under these same names, so a rename has to be made in both
  // places.
  switch (k) {
    case TaskState::Kind::Completed: return "result_ref";
    case TaskState::Kind::Failed: return "error";
    case TaskState::Kind::Interrupted: return "detail";
    default: return {};
  }
}

}  // namespace

std::string_view TaskState::tag() const { return kStateTags[static_cast<std::size_t>(kind)]; }

void write_json(json::Writer& w, const TaskState& s) {
  w.begin_object();
  w.key("state").value(s.tag());
  // A failed state with payload "x" gives {"state":"failed","error":"x"}, a running one just
  // {"state":"running"}. A payload held by any other kind is not written.
  if (std::string_view m = payload_member(s.kind); !m.empty()) w.key(m).value(s.payload);
  w.end_object();
}

std::string to_json(const TaskState& state) {
  std::string out;
  json::Writer w(out);
  write_json(w, state);
  return out;
}

void decode_json(const json::Node& n, TaskState& out) {
  if (!n.value().is_object()) {
    n.invalid_type("internally tagged enum TaskState");
    return;
  }
  auto t = n.tagged("state", "internally tagged enum TaskState", kStateTags);
  // Without a usable tag, out keeps its former value.
  if (!t) return;
  out.kind = static_cast<TaskState::Kind>(t->variant);
  // A reused object must not carry its old payload into a state that has none.
  out.payload.clear();
  switch (out.kind) {
    case TaskState::Kind::Completed: {
      json::RecordReader r(t->content, "struct variant TaskState::Completed", 1);
      out.payload = r.required<std::string>("result_ref");
      break;
    }
    case TaskState::Kind::Failed: {
      json::RecordReader r(t->content, "struct variant TaskState::Failed", 1);
      out.payload = r.required<std::string>("error");
      break;
    }
    case TaskState::Kind::Interrupted: {
      json::RecordReader r(t->content, "struct variant TaskState::Interrupted", 1);
      out.payload = r.required<std::string>("detail");
      break;
    }
    default: {
      // The states without a payload ignore whatever else the object holds.
      json::RecordReader r(t->content, "unit variant TaskState", 0);
      break;
    }
  }
}

void TaskRecord::to_status_json(std::string& out) const {
  json::Writer w(out);
  w.begin_object();
  w.key("brief");
  write_json(w, brief);
  w.key("state");
  write_json(w, state);
  w.key("updated_at").value(updated_at);
  w.end_object();
}

void decode_json(const json::Node& n, TaskRecord& out) {
  if (!n.value().is_object()) {
    n.invalid_type("struct TaskRecord");
    return;
  }
  json::RecordReader r(n, "struct TaskRecord", 3);
  out.brief = r.required<TaskBrief>("brief");
  out.state = r.required<TaskState>("state");
  out.updated_at = r.required<uint64_t>("updated_at");
}

void decode_json(const json::Node& n, TaskAck& out) {
  if (!n.value().is_object()) {
    n.invalid_type("struct TaskAck");
    return;
  }
  json::RecordReader r(n, "struct TaskAck", 3);
  out.task_id = r.required<std::string>("task_id");
  out.accepted = r.required<bool>("accepted");
  out.reason = r.optional<std::string>("reason");
}

std::string TaskAck::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("task_id").value(task_id);
  w.key("accepted").value(accepted);
  // An absent reason is left out altogether, not written as null, and the decoder reads it as
  // optional.
  if (reason) w.key("reason").value(*reason);
  w.end_object();
  return out;
}

Result<TaskAck, std::string> TaskAck::parse(std::string_view bytes) { return read_text<TaskAck>(bytes); }

Result<TaskState, std::string> parse_task_state(std::string_view text) { return read_text<TaskState>(text); }

Result<TaskRecord, std::string> parse_task_record(std::string_view text) { return read_text<TaskRecord>(text); }

}  // namespace orv::a2a
