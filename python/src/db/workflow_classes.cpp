// The workflow model and the trigger engine from Python.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/runtime_guard.h"
#include "db/db_family.h"
#include "db/trigger.h"
#include "db/workflow.h"
#include "redex/error.h"
#include "redex/redex_family.h"

namespace orv::py::db {
namespace {

namespace core = orv::db;
using orv::redex::debug_literal;

struct WorkflowObject {
  core::WorkflowAdapter adapter;
  std::shared_ptr<RuntimeGuard> runtime;
};
extern const Class<WorkflowObject> workflow_class;
extern const Class<core::WorkflowTaskState> task_state_class;
extern const Class<core::WorkflowStatusCounts> counts_class;
extern const Class<core::JoinResult> join_class;
extern const Class<core::ShardGroupSpec> group_class;

Error failed(std::string_view what, const core::DaduzoError& e) {
  return error(Exc::DaduzoError, std::string(what) + " failed: " + e.to_string());
}

// The manager is borrowed first, so a wrong `redex` is reported before the
// other arguments are looked at; `open` converts the rest, then blocks.
template <class Open>
Ref open_with(Args& a, const char* what, Open open) {
  auto manager = redex::manager_of(a.raw(0), a.name(0));
  core::DaduzoResult<core::WorkflowAdapter> opened = fail(core::DaduzoError::closed());
  open(manager, opened);
  if (!opened) throw failed(what, opened.error());
  return workflow_class.create(WorkflowObject{std::move(*opened), manager.runtime});
}

Ref wf_open(Args& a) {
  return open_with(a, "WorkflowAdapter open", [&](redex::ManagerUse& m, auto& out) {
    uint64_t origin = a.get<uint64_t>(1);
    bool persistent = a.get_or<bool>(2, false);
    AllowThreads released;
    out = core::WorkflowAdapter::open(*m.redex, origin, persistent, m.runtime->runtime());
  });
}

Ref wf_open_from_snapshot(Args& a) {
  return open_with(a, "WorkflowAdapter open_from_snapshot", [&](redex::ManagerUse& m, auto& out) {
    uint64_t origin = a.get<uint64_t>(1);
    if (!PyBytes_Check(a.raw(2))) a.fail(2, not_instance_error(a.raw(2), "bytes"));
    auto state = a.get<std::vector<uint8_t>>(2);
    auto last = a.get<std::optional<uint64_t>>(3);
    bool persistent = a.get_or<bool>(4, false);
    AllowThreads released;
    out = core::WorkflowAdapter::open_from_snapshot(*m.redex, origin, state, last, persistent, m.runtime->runtime());
  });
}

Ref seq_or_raise(const char* what, core::DaduzoResult<uint64_t> r) {
  if (!r) throw failed(what, r.error());
  return to_python(*r);
}

#define ORV_WF_ONE_ID(fn, what, call) \
  Ref fn(Shared<WorkflowObject>& s, Args& a) { \
    uint64_t id = a.get<uint64_t>(0);            \
    return seq_or_raise(what, call);             \
  }
ORV_WF_ONE_ID(wf_submit, "submit", s->adapter.submit(id))
ORV_WF_ONE_ID(wf_start, "start", s->adapter.transition(id, core::WorkflowStatus::Running))
ORV_WF_ONE_ID(wf_wait, "wait", s->adapter.transition(id, core::WorkflowStatus::Waiting))
ORV_WF_ONE_ID(wf_block, "block", s->adapter.transition(id, core::WorkflowStatus::Blocked))
ORV_WF_ONE_ID(wf_complete, "complete", s->adapter.transition(id, core::WorkflowStatus::Done))
ORV_WF_ONE_ID(wf_fail, "fail", s->adapter.transition(id, core::WorkflowStatus::Failed))
ORV_WF_ONE_ID(wf_advance, "advance", s->adapter.advance(id))
ORV_WF_ONE_ID(wf_retry, "retry", s->adapter.retry(id))
ORV_WF_ONE_ID(wf_delete, "delete", s->adapter.remove(id))
ORV_WF_ONE_ID(wf_cancel, "request_cancel", s->adapter.request_cancel(id))
#undef ORV_WF_ONE_ID

Ref wf_transition(Shared<WorkflowObject>& s, Args& a) {
  uint64_t id = a.get<uint64_t>(0);
  auto text = a.get<std::string>(1);
  auto status = core::parse_workflow_status(text);
  if (!status) throw error(Exc::DaduzoError, "unknown task status " + debug_literal(text));
  return seq_or_raise("transition", s->adapter.transition(id, *status));
}

Ref wf_link(Shared<WorkflowObject>& s, Args& a) {
  uint64_t parent = a.get<uint64_t>(0);
  uint64_t child = a.get<uint64_t>(1);
  return seq_or_raise("link", s->adapter.link(parent, child));
}

Ref wf_get(Shared<WorkflowObject>& s, Args& a) {
  auto t = s->adapter.get(a.get<uint64_t>(0));
  if (!t) return none();
  return task_state_class.create(*t);
}
Ref wf_is_cancel_requested(Shared<WorkflowObject>& s, Args& a) {
  return to_python(s->adapter.is_cancel_requested(a.get<uint64_t>(0)));
}
Ref wf_subtree(Shared<WorkflowObject>& s, Args& a) { return to_python(s->adapter.subtree(a.get<uint64_t>(0))); }
Ref wf_status_counts(Shared<WorkflowObject>& s, Args&) { return counts_class.create(s->adapter.status_counts()); }
Ref wf_snapshot(Shared<WorkflowObject>& s, Args&) {
  auto snap = s->adapter.snapshot();
  if (!snap) throw failed("snapshot", snap.error());
  return take(Py_BuildValue("(NN)", bytes(snap->bytes).release(), to_python(snap->last_seq).release()));
}
Ref wf_wait_for_seq(Shared<WorkflowObject>& s, Args& a) {
  uint64_t seq = a.get<uint64_t>(0);
  core::FoldCore* fold = &s->adapter.core();
  uint64_t folded = core::kNone;
  core::SeqWait w = core::SeqWait::TimedOut;
  wait_looking_for_signals([&](std::chrono::steady_clock::time_point until) {
    w = fold->wait_for_seq(seq, until, &folded);
    return w != core::SeqWait::TimedOut;
  });
  if (w == core::SeqWait::Stopped) {
    throw error(Exc::DaduzoError, "wait_for_seq: fold task stopped; folded_through=" + core::option_text(folded));
  }
  return none();
}
Ref wf_fan_out(Shared<WorkflowObject>& s, Args& a) {
  auto group = *a.borrow(0, group_class);
  return seq_or_raise("fan_out", s->adapter.fan_out(group));
}
Ref wf_try_join(Shared<WorkflowObject>& s, Args& a) {
  auto group = *a.borrow(0, group_class);
  // Like the other transitions it keeps the interpreter lock: the decision
  // reads the state as folded so far and waits for nothing, so Python
  // threads enter it one at a time.
  core::DaduzoResult<core::JoinResult> r = s->adapter.try_join(group);
  if (!r) throw failed("try_join", r.error());
  return join_class.create(std::move(*r));
}

const StaticMethodDecl kWfOpen{"WorkflowAdapter", "open",
                               "open(redex, origin_hash, persistent=False)\n--\n\n"
                               "Open the workflow adapter against a Redex manager.",
                               wf_open};
const StaticMethodDecl kWfOpenSnap{"WorkflowAdapter", "open_from_snapshot",
                                   "open_from_snapshot(redex, origin_hash, state_bytes, last_seq=None, "
                                   "persistent=False)\n--\n\nOpen from a snapshot, skipping replay up through "
                                   "`last_seq`.",
                                   wf_open_from_snapshot};
#define ORV_WF_METHOD(k, name, sig, doc, fn) \
  const MethodDecl<WorkflowObject> k{&workflow_class, name, sig "\n--\n\n" doc, fn};
ORV_WF_METHOD(kSubmit, "submit", "submit($self, id)", "Submit a new task — enters at step 0, `submitted`.", wf_submit)
ORV_WF_METHOD(kTransition, "transition", "transition($self, id, status)",
              "Set a task's status. A terminal task is never moved.", wf_transition)
ORV_WF_METHOD(kStart, "start", "start($self, id)", "Mark the task `running`.", wf_start)
ORV_WF_METHOD(kWait, "wait", "wait($self, id)", "Park the task `waiting`.", wf_wait)
ORV_WF_METHOD(kBlock, "block", "block($self, id)", "Park the task `blocked`.", wf_block)
ORV_WF_METHOD(kComplete, "complete", "complete($self, id)", "Mark the task `done` (terminal success).", wf_complete)
ORV_WF_METHOD(kFail, "fail", "fail($self, id)", "Mark the task `failed` (terminal failure).", wf_fail)
ORV_WF_METHOD(kAdvance, "advance", "advance($self, id)", "Advance the step cursor (bumps step, resets attempts).",
              wf_advance)
ORV_WF_METHOD(kRetry, "retry", "retry($self, id)", "Retry the current step. Never resurrects a `done` task.", wf_retry)
ORV_WF_METHOD(kDelete, "delete", "delete($self, id)", "Delete a task, reclaiming its whole linked subtree.", wf_delete)
ORV_WF_METHOD(kLink, "link", "link($self, parent, child)", "Record a parent->child lineage edge (idempotent).",
              wf_link)
ORV_WF_METHOD(kCancel, "request_cancel", "request_cancel($self, id)",
              "Request cancellation — a worker-observed signal.", wf_cancel)
ORV_WF_METHOD(kGet, "get", "get($self, id)", "Current state for `id`, or `None` if unknown.", wf_get)
ORV_WF_METHOD(kIsCancel, "is_cancel_requested", "is_cancel_requested($self, id)",
              "Has cancellation been requested for `id`?", wf_is_cancel_requested)
ORV_WF_METHOD(kSubtree, "subtree", "subtree($self, id)", "`id` plus all transitive descendants — the delete subtree.", wf_subtree)
ORV_WF_METHOD(kCounts, "status_counts", "status_counts($self)", "Roll-up of task counts per status.", wf_status_counts)
ORV_WF_METHOD(kSnapshot, "snapshot", "snapshot($self)", "Capture a state snapshot. Returns `(state_bytes, last_seq)`.",
              wf_snapshot)
ORV_WF_METHOD(kWaitSeq, "wait_for_seq", "wait_for_seq($self, seq)",
              "Block until every event up through `seq` has folded. Releases\nthe GIL for the wait.", wf_wait_for_seq)
ORV_WF_METHOD(kFanOut, "fan_out", "fan_out($self, group)", "Fan out: submit every shard task. Returns the last append seq.",
              wf_fan_out)
ORV_WF_METHOD(kTryJoin, "try_join", "try_join($self, group)",
              "Try to join: submit the reduce once every shard is done, surface\nfailed shards, or report pending. Idempotent.", wf_try_join)
#undef ORV_WF_METHOD
PyMethodDef workflow_methods[] = {
    static_method<kWfOpen>(), static_method<kWfOpenSnap>(), method<kSubmit>(),  method<kTransition>(),
    method<kStart>(),         method<kWait>(),              method<kBlock>(),   method<kComplete>(),
    method<kFail>(),          method<kAdvance>(),           method<kRetry>(),   method<kDelete>(),
    method<kLink>(),          method<kCancel>(),            method<kGet>(),     method<kIsCancel>(),
    method<kSubtree>(),       method<kCounts>(),            method<kSnapshot>(), method<kWaitSeq>(),
    method<kFanOut>(),        method<kTryJoin>(),           kMethodEnd};
const Class<WorkflowObject> workflow_class(
    {.name = "_orv.WorkflowAdapter",
     .doc = "Typed task-lifecycle adapter — a single-writer RedEX chain folded\ninto per-task `{ step, status, attempts }`.",
     .methods = workflow_methods});

Ref ts_step(Shared<core::WorkflowTaskState>& t) { return to_python(t->step); }
Ref ts_status(Shared<core::WorkflowTaskState>& t) { return to_python(core::workflow_status_text(t->status)); }
Ref ts_attempts(Shared<core::WorkflowTaskState>& t) { return to_python(t->attempts); }
const GetterDecl<core::WorkflowTaskState> kTsStep{&task_state_class, "step",
                                                  "The step cursor: 0 at submit, one more per advance.", ts_step};
const GetterDecl<core::WorkflowTaskState> kTsStatus{&task_state_class, "status",
                                                    "`submitted` / `running` / `waiting` / `blocked` / `done` / `failed`.",
                                                    ts_status};
const GetterDecl<core::WorkflowTaskState> kTsAttempts{&task_state_class, "attempts",
                                                      "Attempts at the current step: one more per retry, 0 again on "
                                                      "advance.",
                                                      ts_attempts};
PyGetSetDef ts_getset[] = {getter<kTsStep>(), getter<kTsStatus>(), getter<kTsAttempts>(), kGetSetEnd};
const Class<core::WorkflowTaskState> task_state_class({.name = "_orv.WorkflowTaskState",
                                                       .doc = "Materialized lifecycle state of one workflow task.",
                                                       .getset = ts_getset});

#define ORV_COUNT(k, field)                                                                \
  Ref count_##field(Shared<core::WorkflowStatusCounts>& c) { return to_python(c->field); } \
  const GetterDecl<core::WorkflowStatusCounts> k{&counts_class, #field,                    \
                                                 "Number of tasks whose status is `" #field "`.", count_##field};
ORV_COUNT(kCSubmitted, submitted)
ORV_COUNT(kCRunning, running)
ORV_COUNT(kCWaiting, waiting)
ORV_COUNT(kCBlocked, blocked)
ORV_COUNT(kCDone, done)
ORV_COUNT(kCFailed, failed)
#undef ORV_COUNT
PyGetSetDef counts_getset[] = {getter<kCSubmitted>(), getter<kCRunning>(), getter<kCWaiting>(), getter<kCBlocked>(),
                               getter<kCDone>(),      getter<kCFailed>(),  kGetSetEnd};
const Class<core::WorkflowStatusCounts> counts_class({.name = "_orv.WorkflowStatusCounts",
                                                      .doc = "Roll-up of workflow task counts per status.",
                                                      .getset = counts_getset});

Ref join_kind(Shared<core::JoinResult>& j) { return to_python(core::join_kind_text(j->kind)); }
Ref join_seq(Shared<core::JoinResult>& j) {
  return j->kind == core::JoinKind::Submitted ? to_python(j->seq) : none();
}
Ref join_failed(Shared<core::JoinResult>& j) {
  return j->kind == core::JoinKind::Failed ? to_python(j->failed) : none();
}
const GetterDecl<core::JoinResult> kJKind{
    &join_class, "kind", "\"submitted\", \"already_submitted\", \"pending\" or \"failed\".", join_kind};
const GetterDecl<core::JoinResult> kJSeq{
    &join_class, "seq", "The seq of the reduce append when `kind` is \"submitted\", else None.", join_seq};
const GetterDecl<core::JoinResult> kJFailed{
    &join_class, "failed",
    "The failed shard ids when `kind` is \"failed\", else None; a new list each "
    "time.",
    join_failed};
PyGetSetDef join_getset[] = {getter<kJKind>(), getter<kJSeq>(), getter<kJFailed>(), kGetSetEnd};
const Class<core::JoinResult> join_class(
    {.name = "_orv.JoinResult",
     .doc = "Result of a `try_join`: `kind` is `submitted` (reduce appended at\n`seq`), `already_submitted`, "
            "`pending`, or `failed` (with `failed`\nshard ids).",
     .getset = join_getset});

Ref group_new(PyTypeObject* subtype, Args& a) {
  // Braced initialisation converts `shards` before `reduce`.
  return group_class.create(subtype, core::ShardGroupSpec{a.get<std::vector<uint64_t>>(0), a.get<uint64_t>(1), {}});
}
const ConstructorDecl<core::ShardGroupSpec> kGroupNew{
    &group_class, "ShardGroup(shards, reduce)\n--\n\nA map-reduce shard group: the shard task ids + the reduce task id.",
    group_new};
PyType_Slot group_slots[] = {constructor<kGroupNew>(), {0, nullptr}};
const Class<core::ShardGroupSpec> group_class(
    {.name = "_orv.ShardGroup", .doc = kGroupNew.doc, .slots = group_slots});

// ---- triggers -----------------------------------------------------------------------

struct EngineObject {
  std::shared_ptr<core::TriggerEngine> engine;
};
extern const Class<EngineObject> engine_class;
extern const Class<core::TriggerAction> action_class;

core::TriggerAction action_of(Args& a, size_t kind_at) {
  auto kind = a.get<std::string>(kind_at);
  uint64_t id = a.get<uint64_t>(kind_at + 1);
  if (kind == "submit") return {core::TriggerActionKind::Submit, id};
  if (kind == "start") return {core::TriggerActionKind::Start, id};
  throw error(Exc::DaduzoError, "unknown action kind " + debug_literal(kind));
}

Ref engine_new(PyTypeObject* subtype, Args& a) {
  auto wf = a.borrow(0, workflow_class);
  return engine_class.create(subtype, EngineObject{std::make_shared<core::TriggerEngine>(wf->adapter)});
}
Ref arm_after_task(Shared<EngineObject>& e, Args& a) {
  uint64_t task = a.get<uint64_t>(0);
  e->engine->arm_after_task(task, action_of(a, 1));
  return none();
}
Ref arm_after_terminal(Shared<EngineObject>& e, Args& a) {
  uint64_t task = a.get<uint64_t>(0);
  e->engine->arm_after_terminal(task, action_of(a, 1));
  return none();
}
Ref arm_at_tick(Shared<EngineObject>& e, Args& a) {
  uint64_t tick = a.get<uint64_t>(0);
  e->engine->arm_at_tick(tick, action_of(a, 1));
  return none();
}
Ref arm_if_result(Shared<EngineObject>& e, Args& a) {
  uint64_t task = a.get<uint64_t>(0);
  auto key = a.get<std::string>(1), value = a.get<std::string>(2);
  e->engine->arm_if_result(task, std::move(key), std::move(value), action_of(a, 3));
  return none();
}
Ref record_result(Shared<EngineObject>& e, Args& a) {
  uint64_t task = a.get<uint64_t>(0);
  auto key = a.get<std::string>(1);
  auto value = a.get<std::string>(2);
  e->engine->record_result(task, std::move(key), std::move(value));
  return none();
}
Ref actions(const std::vector<core::TriggerAction>& fired) {
  Ref list = take(PyList_New(0));
  for (const auto& x : fired) check(PyList_Append(list.get(), action_class.create(x).get()));
  return list;
}
Ref on_task_change(Shared<EngineObject>& e, Args& a) {
  uint64_t task = a.get<uint64_t>(0);
  (void)a.get_or<uint64_t>(1, 0);
  return actions(e->engine->on_task_change(task));
}
Ref on_tick(Shared<EngineObject>& e, Args& a) { return actions(e->engine->on_tick(a.get<uint64_t>(0))); }
Ref armed_count(Shared<EngineObject>& e, Args&) { return to_python(static_cast<uint64_t>(e->engine->armed_count())); }

const ConstructorDecl<EngineObject> kEngineNew{
    &engine_class,
    "TriggerEngine(wf)\n--\n\nThe pure trigger engine, bound to a `WorkflowAdapter` (it reads the\nadapter's state "
    "internally). `arm_*` a dependency, then drive it with\n`on_task_change` — it returns the fired actions for the "
    "caller to\napply (it starts no tasks itself).",
    engine_new};
#define ORV_TR_METHOD(k, name, sig, doc, fn) const MethodDecl<EngineObject> k{&engine_class, name, sig "\n--\n\n" doc, fn};
ORV_TR_METHOD(kArmAfterTask, "arm_after_task", "arm_after_task($self, task, action_kind, action_id)",
              "Arm `AfterTask(task)` -> action (fires when `task` is done).", arm_after_task)
ORV_TR_METHOD(kArmIfResult, "arm_if_result", "arm_if_result($self, task, key, value, action_kind, action_id)",
              "Arm `IfResult(task, key, value)` -> action: fires when `task` is\ndone AND its recorded result `key` "
              "equals `value` (record it\nfirst via `record_result`).",
              arm_if_result)
ORV_TR_METHOD(kRecord, "record_result", "record_result($self, task, key, value)",
              "Record `task`'s result `key = value` for `IfResult` evaluation.", record_result)
ORV_TR_METHOD(kArmTerminal, "arm_after_terminal", "arm_after_terminal($self, task, action_kind, action_id)",
              "Arm `AfterTerminal(task)` -> action (fires on done OR failed).", arm_after_terminal)
ORV_TR_METHOD(kArmTick, "arm_at_tick", "arm_at_tick($self, tick, action_kind, action_id)",
              "Arm `AtTick(tick)` -> action (fires once the clock reaches `tick`).", arm_at_tick)
ORV_TR_METHOD(kOnChange, "on_task_change", "on_task_change($self, task, tick=0)",
              "`task` changed: evaluate the triggers waiting on it against the\nbound adapter's current state; return "
              "the fired actions.",
              on_task_change)
ORV_TR_METHOD(kOnTick, "on_tick", "on_tick($self, now)",
              "The clock advanced to `now`: fire + disarm every `AtTick` trigger\nwhose deadline has passed. Returns "
              "the fired actions.",
              on_tick)
ORV_TR_METHOD(kArmed, "armed_count", "armed_count($self)", "Total armed (not-yet-fired) triggers.", armed_count)
#undef ORV_TR_METHOD
PyMethodDef engine_methods[] = {method<kArmAfterTask>(), method<kArmIfResult>(), method<kRecord>(),
                                method<kArmTerminal>(),  method<kArmTick>(),     method<kOnChange>(),
                                method<kOnTick>(),       method<kArmed>(),       kMethodEnd};
PyType_Slot engine_slots[] = {constructor<kEngineNew>(), {0, nullptr}};
const Class<EngineObject> engine_class(
    {.name = "_orv.TriggerEngine", .doc = kEngineNew.doc, .methods = engine_methods, .slots = engine_slots});

Ref action_kind(Shared<core::TriggerAction>& x) {
  return to_python(x->kind == core::TriggerActionKind::Submit ? "submit" : "start");
}
Ref action_id(Shared<core::TriggerAction>& x) { return to_python(x->id); }
const GetterDecl<core::TriggerAction> kAKind{&action_class, "kind", "\"submit\" or \"start\".", action_kind};
const GetterDecl<core::TriggerAction> kAId{&action_class, "id", "The task the action is for.", action_id};
PyGetSetDef action_getset[] = {getter<kAKind>(), getter<kAId>(), kGetSetEnd};
const Class<core::TriggerAction> action_class(
    {.name = "_orv.TriggerAction",
     .doc = "A fired trigger's action: `kind` is `submit` or `start`, `id` the task.",
     .getset = action_getset});

}  // namespace

void register_workflow_classes(ModuleBuilder& m) {
  for (PyTypeObject* t : {workflow_class.type(), task_state_class.type(), counts_class.type(), join_class.type(),
                          group_class.type(), engine_class.type(), action_class.type()}) {
    m.add_class(t);
  }
}

}  // namespace orv::py::db
