/*
 * Folds a log of events into a set of workflow tasks with their cancel requests and parent links,
 * and provides the calls that append those events and read the result. The writers only encode a
 * body and append it; whether the event has any effect is decided in apply, when it is folded. A
 * returned seq must therefore be waited for before a read is sure to reflect it. Snapshots carry
 * the four tables through encode_state and decode_state, which must agree on their order. fan_out
 * and try_join build on submit, link and a read of the state.
 */
#include "db/workflow.h"

#include <algorithm>
#include <deque>

namespace orv::db {

using redex::RedexEvent;

namespace {

// Step and attempt counters stop here instead of wrapping round to 0.
constexpr uint32_t kU32Max = 0xFFFFFFFFu;
// Indexed by the numeric value of the status, which is also what events and snapshots store, so
// the order must not change.
const char* const kStatusNames[] = {"submitted", "running", "waiting", "blocked", "done", "failed"};

bool terminal(WorkflowStatus s) { return s == WorkflowStatus::Done || s == WorkflowStatus::Failed; }

}  // namespace

const char* workflow_status_text(WorkflowStatus s) { return kStatusNames[static_cast<size_t>(s)]; }

// The match is exact, including case; any other text gives no value.
std::optional<WorkflowStatus> parse_workflow_status(std::string_view text) {
  for (size_t i = 0; i < 6; ++i) {
    if (text == kStatusNames[i]) return static_cast<WorkflowStatus>(i);
  }
  return std::nullopt;
}

const char* join_kind_text(JoinKind k) {
  static const char* const names[] = {"submitted", "already_submitted", "pending", "failed"};
  return names[static_cast<size_t>(k)];
}

// Walks breadth first with `id` in front: for 1 → {2, 3} and 2 → {4} the result is 1, 2, 3, 4. The
// visited set ends the walk when links form a cycle. An id without links, even an unknown one,
// yields just itself.
std::vector<uint64_t> WorkflowState::collect_subtree(uint64_t id) const {
  std::vector<uint64_t> out{id};
  std::deque<uint64_t> queue;
  if (auto it = children.find(id); it != children.end()) queue.assign(it->second.begin(), it->second.end());
  std::unordered_set<uint64_t> visited;
  while (!queue.empty()) {
    uint64_t next = queue.front();
    queue.pop_front();
    if (!visited.insert(next).second) continue;
    out.push_back(next);
    if (auto it = children.find(next); it != children.end()) queue.insert(queue.end(), it->second.begin(), it->second.end());
  }
  return out;
}

ApplyResult WorkflowTraits::apply(State& s, const RedexEvent& event) {
  auto meta = check_event("workflow", event.seq(), event.payload.span());
  if (!meta) return fail(ApplyError{true, std::move(meta.error())});
  // Unknown kinds are passed over as success, before their body is read, so they cannot stop the
  // fold.
  if (meta->kind < 1 || meta->kind > 7) return {};
  codec::Reader r(event.payload.span().subspan(kEnvelopeLen));
  // Every known kind starts its body with an id, so it is read once here.
  auto id = r.u64();
  if (!id) return fail(body_error(id.error()));
  switch (meta->kind) {
    case 1:
      // A repeated submit starts the task afresh and withdraws its cancel request, but leaves its
      // parent and child links alone.
      s.tasks[*id] = WorkflowTaskState{};
      s.cancel_requested.erase(*id);
      return {};
    case 2: {
      // A status no writer of ours produces is refused like any other
      // undecodable body: skipped and counted, the fold goes on.
      auto status = r.variant_index(6);
      if (!status) return fail(body_error(status.error()));
      // Done and Failed cannot be left through a transition; such an event is ignored without an
      // error. The status is decoded first, so a malformed one is refused even for an unknown
      // task.
      if (auto it = s.tasks.find(*id); it != s.tasks.end() && !terminal(it->second.status)) {
        it->second.status = static_cast<WorkflowStatus>(*status);
      }
      return {};
    }
    case 3:
      if (auto it = s.tasks.find(*id); it != s.tasks.end()) {
        // Attempts count within a step, so moving on resets them to 0.
        if (it->second.step != kU32Max) ++it->second.step;
        it->second.attempts = 0;
      }
      return {};
    case 4:
      // This is the way back from Failed to Running. Only Done is excluded.
      if (auto it = s.tasks.find(*id); it != s.tasks.end() && it->second.status != WorkflowStatus::Done) {
        it->second.status = WorkflowStatus::Running;
        if (it->second.attempts != kU32Max) ++it->second.attempts;
      }
      return {};
    case 5: {
      // The subtree must be collected before anything is erased, because the walk follows the
      // child lists that the loop below deletes.
      auto doomed = s.collect_subtree(*id);
      if (auto p = s.parent.find(*id); p != s.parent.end()) {
        if (auto list = s.children.find(p->second); list != s.children.end()) {
          // The parent survives, so its list has to lose this id; otherwise a later subtree walk
          // from the parent would still return it.
          std::erase(list->second, *id);
        }
      }
      for (uint64_t d : doomed) {
        s.tasks.erase(d);
        s.cancel_requested.erase(d);
        s.children.erase(d);
        s.parent.erase(d);
      }
      return {};
    }
    case 6:
      // The request is noted even for an id with no task, and the task's status does not change.
      s.cancel_requested.insert(*id);
      return {};
    case 7: {
      auto child = r.u64();
      // Returns before the children table is touched, so a short body leaves no empty entry
      // behind.
      if (!child) return fail(body_error(child.error()));
      auto& list = s.children[*id];
      // Linking the same pair again keeps a single entry. Neither id needs to have a task yet.
      if (std::find(list.begin(), list.end(), *child) == list.end()) list.push_back(*child);
      s.parent[*child] = *id;
      return {};
    }
  }
  return {};
}

// Writes four sections, each led by its count: tasks, cancel requests, child lists, parents. An
// empty state is thus four zero bytes.
void WorkflowTraits::encode_state(const State& s, std::vector<uint8_t>& out) {
  put_varint(out, s.tasks.size());
  for (const auto& [id, t] : s.tasks) {
    put_varint(out, id);
    put_varint(out, t.step);
    put_varint(out, static_cast<uint8_t>(t.status));
    put_varint(out, t.attempts);
  }
  put_varint(out, s.cancel_requested.size());
  for (uint64_t id : s.cancel_requested) put_varint(out, id);
  put_varint(out, s.children.size());
  for (const auto& [p, list] : s.children) {
    put_varint(out, p);
    put_varint(out, list.size());
    for (uint64_t c : list) put_varint(out, c);
  }
  put_varint(out, s.parent.size());
  for (const auto& [c, p] : s.parent) {
    put_varint(out, c);
    put_varint(out, p);
  }
}

// Any short or invalid field fails the whole decode, so a caller does not receive a partly filled
// state.
Result<WorkflowState, CodecError> WorkflowTraits::decode_state(std::span<const uint8_t> bytes) {
  codec::Reader r(bytes);
  WorkflowState s;
  auto n = r.u64();
  if (!n) return fail(n.error());
  // The count comes from the input, so the reservation is capped: a corrupt huge count cannot
  // claim memory up front. The loop still follows the real count and fails when the bytes run out.
  s.tasks.reserve(static_cast<size_t>(std::min<uint64_t>(*n, 43690)));
  for (uint64_t i = 0; i < *n; ++i) {
    auto id = r.u64();
    if (!id) return fail(id.error());
    auto step = r.u32();
    if (!step) return fail(step.error());
    // Refuses 6 and above. The cast below and the lookup in kStatusNames both depend on that.
    auto status = r.variant_index(6);
    if (!status) return fail(status.error());
    auto attempts = r.u32();
    if (!attempts) return fail(attempts.error());
    s.tasks[*id] = WorkflowTaskState{*step, static_cast<WorkflowStatus>(*status), *attempts};
  }
  n = r.u64();
  if (!n) return fail(n.error());
  s.cancel_requested.reserve(static_cast<size_t>(std::min<uint64_t>(*n, 131072)));
  for (uint64_t i = 0; i < *n; ++i) {
    auto id = r.u64();
    if (!id) return fail(id.error());
    s.cancel_requested.insert(*id);
  }
  n = r.u64();
  if (!n) return fail(n.error());
  s.children.reserve(static_cast<size_t>(std::min<uint64_t>(*n, 32768)));
  for (uint64_t i = 0; i < *n; ++i) {
    auto p = r.u64();
    if (!p) return fail(p.error());
    auto len = r.u64();
    if (!len) return fail(len.error());
    std::vector<uint64_t> list;
    // An id takes at least one byte, so the list cannot be longer than the bytes that remain.
    list.reserve(static_cast<size_t>(std::min<uint64_t>(*len, r.remaining())));
    for (uint64_t j = 0; j < *len; ++j) {
      auto c = r.u64();
      if (!c) return fail(c.error());
      list.push_back(*c);
    }
    s.children[*p] = std::move(list);
  }
  n = r.u64();
  if (!n) return fail(n.error());
  s.parent.reserve(static_cast<size_t>(std::min<uint64_t>(*n, 65536)));
  for (uint64_t i = 0; i < *n; ++i) {
    auto c = r.u64();
    if (!c) return fail(c.error());
    auto p = r.u64();
    if (!p) return fail(p.error());
    s.parent[*c] = *p;
  }
  return s;
}

WorkflowAdapter::WorkflowAdapter(Model<WorkflowTraits> m) : model_(std::move(m)) {}

DaduzoResult<WorkflowAdapter> WorkflowAdapter::open(redex::Redex& redex, uint64_t origin_hash, bool persistent,
                                                    Runtime& rt) {
  auto m = Model<WorkflowTraits>::open(redex, origin_hash, persistent, rt);
  if (!m) return fail(std::move(m.error()));
  return WorkflowAdapter(std::move(*m));
}

DaduzoResult<WorkflowAdapter> WorkflowAdapter::open_from_snapshot(redex::Redex& redex, uint64_t origin_hash,
                                                                  std::span<const uint8_t> state,
                                                                  std::optional<uint64_t> last_seq, bool persistent,
                                                                  Runtime& rt) {
  auto m = Model<WorkflowTraits>::restore(redex, origin_hash, state, last_seq, persistent, rt);
  if (!m) return fail(std::move(m.error()));
  return WorkflowAdapter(std::move(*m));
}

DaduzoResult<uint64_t> WorkflowAdapter::one_id(uint8_t kind, uint64_t id) const {
  return core().append(kind, [&](std::vector<uint8_t>& b) { put_varint(b, id); }, 88);
}

DaduzoResult<uint64_t> WorkflowAdapter::transition(uint64_t id, WorkflowStatus status) const {
  return core().append(
      2,
      [&](std::vector<uint8_t>& b) {
        put_varint(b, id);
        // Values 0 to 5 take a single byte, which apply reads back with variant_index.
        b.push_back(static_cast<uint8_t>(status));
      },
      88);
}

DaduzoResult<uint64_t> WorkflowAdapter::link(uint64_t parent, uint64_t child) const {
  return core().append(
      7,
      [&](std::vector<uint8_t>& b) {
        // Parent first, then child: apply takes the first id as the parent.
        put_varint(b, parent);
        put_varint(b, child);
      },
      88);
}

std::optional<WorkflowTaskState> WorkflowAdapter::get(uint64_t id) const {
  return model_.read([&](const WorkflowState& s) -> std::optional<WorkflowTaskState> {
    auto it = s.tasks.find(id);
    if (it == s.tasks.end()) return std::nullopt;
    // Returns a copy, which stays valid after the read ends but does not follow later changes.
    return it->second;
  });
}

bool WorkflowAdapter::is_cancel_requested(uint64_t id) const {
  return model_.read([&](const WorkflowState& s) { return s.cancel_requested.contains(id); });
}

std::vector<uint64_t> WorkflowAdapter::subtree(uint64_t id) const {
  return model_.read([&](const WorkflowState& s) { return s.collect_subtree(id); });
}

WorkflowStatusCounts WorkflowAdapter::status_counts() const {
  return model_.read([](const WorkflowState& s) {
    WorkflowStatusCounts c;
    for (const auto& [id, t] : s.tasks) {
      switch (t.status) {
        case WorkflowStatus::Submitted:
          ++c.submitted;
          break;
        case WorkflowStatus::Running:
          ++c.running;
          break;
        case WorkflowStatus::Waiting:
          ++c.waiting;
          break;
        case WorkflowStatus::Blocked:
          ++c.blocked;
          break;
        case WorkflowStatus::Done:
          ++c.done;
          break;
        default:
          ++c.failed;
      }
    }
    return c;
  });
}

// Appends a submit for each shard, followed by its link if there is a parent. It stops at the
// first error, and the events appended before it stay in the log. Waiting for the returned seq
// covers the whole group; with no shards nothing is appended and 0 is returned.
DaduzoResult<uint64_t> WorkflowAdapter::fan_out(const ShardGroupSpec& group) const {
  uint64_t last = 0;
  for (uint64_t id : group.shards) {
    auto seq = submit(id);
    if (!seq) return seq;
    last = *seq;
    if (group.parent) {
      seq = link(*group.parent, id);
      if (!seq) return seq;
      last = *seq;
    }
  }
  return last;
}

DaduzoResult<JoinResult> WorkflowAdapter::try_join(const ShardGroupSpec& group) const {
  // The decision reads the state as folded so far: a repeat made before the
  // fold has applied this call's reduce submit decides to submit again.
  JoinResult out;
  bool reduce_known = false;
  size_t done = 0;
  // Everything is gathered in one read, so all shards are judged against the same state. The
  // submit follows after the read has returned.
  model_.read([&](const WorkflowState& s) {
    reduce_known = s.tasks.contains(group.reduce);
    for (uint64_t id : group.shards) {
      auto it = s.tasks.find(id);
      // A shard with no task counts as neither done nor failed, so it keeps the join pending.
      if (it == s.tasks.end()) continue;
      if (it->second.status == WorkflowStatus::Failed) out.failed.push_back(id);
      if (it->second.status == WorkflowStatus::Done) ++done;
    }
    return 0;
  });
  // The order of the cases decides: a known reduce task wins over failed shards, and one failed
  // shard wins over those still running. With three of four shards done and the last running the
  // result is Pending; if the last failed it is Failed, with its id in the list.
  if (reduce_known) {
    out.kind = JoinKind::AlreadySubmitted;
    out.failed.clear();
  } else if (!out.failed.empty()) {
    out.kind = JoinKind::Failed;
  } else if (done == group.shards.size()) {
    // Also reached by a group without shards, since 0 equals 0: its reduce task is submitted at
    // once.
    auto seq = submit(group.reduce);
    if (!seq) return fail(std::move(seq.error()));
    out.seq = *seq;
    if (group.parent) {
      seq = link(*group.parent, group.reduce);
      if (!seq) return fail(std::move(seq.error()));
      // The link is the later event, so waiting for this seq covers the submit as well.
      out.seq = *seq;
    }
    out.kind = JoinKind::Submitted;
  } else {
    out.kind = JoinKind::Pending;
  }
  return out;
}

}  // namespace orv::db
