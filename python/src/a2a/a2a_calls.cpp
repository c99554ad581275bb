// The caller's A2A verbs on OrvMesh: submit_task, submit_task_paid,
// describe_a2a, task_status and cancel_task, and the org identity they
// present (set_a2a_org_caller, a2a_org_caller). Each verb builds its own
// A2aClient over the node, signing with the identity installed when it
// started, releases the interpreter lock for the whole exchange and maps
// the client's outcome to Python.
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "a2a/a2a_family.h"
#include "a2a/brief.h"
#include "a2a/service/client.h"
#include "a2a/task_id.h"
#include "common/json_record.h"
#include "core/convert.h"
#include "core/error.h"
#include "core/error_envelopes.h"
#include "core/function.h"
#include "mesh/mesh_family.h"
#include "org/org_family.h"
#include "payments/flow/purchase_attempt.h"
#include "sdk/org_client.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orv::py::a2a {

namespace core = orv::a2a;
using py::mesh::OrvMeshValue;

namespace {

using mesh::kNodeShutDown;

template <class T>
using ClientResult = Result<T, core::A2aClientError>;

// The identity installed now; the call keeps it whatever happens to the
// slot meanwhile.
std::shared_ptr<sdk::OrgClient> org_caller_snapshot(const OrvMeshValue& mesh) {
  std::lock_guard lock(mesh.a2a_org_caller->mu);
  return mesh.a2a_org_caller->client;
}

// Runs one client operation with the lock released, through a client of
// its own signing as the identity installed when it began.
template <class T, class F>
ClientResult<T> run_client(Shared<OrvMeshValue>& self, F&& operation) {
  core::A2aClient client(self->node);
  client.set_org_caller(org_caller_snapshot(*self));
  return self->guard->block_on(operation(client));
}

void require_node(Shared<OrvMeshValue>& self) {
  if (!self->node) throw runtime_error(kNodeShutDown);
}

std::string accepted_id(const core::TaskAck& ack) {
  if (!ack.accepted) throw runtime_error("executor rejected the task: " + ack.reason.value_or("no reason given"));
  return ack.task_id;
}

Ref mesh_submit_task(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t target = a.get<uint64_t>(0);
  std::string prompt = a.get<std::string>(1);
  auto context_refs = a.get_or<std::vector<std::string>>(2, {});
  auto tags = a.get_or<std::vector<std::string>>(3, {});
  auto task_id = a.get<std::optional<std::string>>(4);
  auto service = a.get<std::optional<std::string>>(5);
  auto revision = a.get<std::optional<std::string>>(6);
  require_node(self);
  core::TaskBrief brief;
  brief.task_id = core::new_a2a_task_id();
  if (task_id) {
    if (task_id->empty()) throw value_error("task_id must be a non-empty string (pass None for a random id)");
    brief.task_id = std::move(*task_id);
  }
  if (service.has_value() != revision.has_value()) {
    throw value_error(
        "service and revision must be given together \xE2\x80\x94 a catalog-driven provider resolves a brief by the "
        "pair, so one without the other can never match an offer");
  }
  brief.prompt = std::move(prompt);
  brief.context_refs = std::move(context_refs);
  brief.tags = std::move(tags);
  brief.service = std::move(service);
  brief.revision = std::move(revision);
  auto ack = run_client<core::TaskAck>(self, [&](const core::A2aClient& c) { return c.submit_task(target, brief); });
  if (!ack) throw runtime_error("submit_task: " + ack.error().message);
  return to_python(accepted_id(*ack));
}

Ref mesh_submit_task_paid(Shared<OrvMeshValue>& self, Args& a) {
  const std::string prepared_json = a.get<std::string>(0);
  const std::string proof_json = a.get<std::string>(1);
  require_node(self);
  auto prepared = json::read<payments::flow::PreparedTask>(prepared_json);
  if (!prepared) {
    throw value_error(
        "prepared_json is not a PreparedTask document (pass the `prepared` field of prepare_task's result "
        "verbatim): " +
        prepared.error().to_string());
  }
  auto proof = json::read<payments::flow::TaskPaymentProof>(proof_json);
  if (!proof) {
    throw value_error(
        "proof_json is not a TaskPaymentProof document (pass the `proof` field of purchase_task's result "
        "verbatim): " +
        proof.error().to_string());
  }
  const core::TaskPaymentProof presented{std::move(proof->quote_id), std::move(proof->binding_sig)};
  const uint64_t target = prepared->provider_node;
  auto ack = run_client<core::TaskAck>(
      self, [&](const core::A2aClient& c) { return c.submit_paid_task(target, prepared->brief, presented); });
  if (ack) return to_python(accepted_id(*ack));
  const core::A2aClientError& e = ack.error();
  switch (e.kind) {
    case core::A2aClientErrorKind::PaymentRefused: {
      std::optional<std::string> schematic;
      if (e.failure) schematic = e.failure->to_json();
      throw payment_refused(e.text, schematic);
    }
    case core::A2aClientErrorKind::BriefTooLarge:
    case core::A2aClientErrorKind::ProofNotPresentable: throw value_error("submit_task_paid: " + e.message);
    default: throw runtime_error("submit_task_paid: " + e.message);
  }
}

Ref mesh_describe_a2a(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t target = a.get<uint64_t>(0);
  require_node(self);
  auto offers = run_client<std::vector<core::A2aOffer>>(self, [&](const core::A2aClient& c) { return c.catalog(target); });
  if (!offers) throw runtime_error("describe_a2a: " + offers.error().message);
  std::string out = "[";
  for (size_t i = 0; i < offers->size(); ++i) {
    if (i > 0) out += ',';
    out += core::to_json((*offers)[i]);
  }
  out += ']';
  return to_python(out);
}

Ref mesh_task_status(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t target = a.get<uint64_t>(0);
  const std::string task_id = a.get<std::string>(1);
  require_node(self);
  auto record = run_client<std::optional<core::TaskRecord>>(
      self, [&](const core::A2aClient& c) { return c.status(target, task_id); });
  if (!record) throw runtime_error("task_status: " + record.error().message);
  if (!*record) return none();
  std::string text;
  (*record)->to_status_json(text);
  return to_python(text);
}

Ref mesh_cancel_task(Shared<OrvMeshValue>& self, Args& a) {
  const uint64_t target = a.get<uint64_t>(0);
  const std::string task_id = a.get<std::string>(1);
  require_node(self);
  auto cancelled = run_client<bool>(self, [&](const core::A2aClient& c) { return c.cancel(target, task_id); });
  if (!cancelled) throw runtime_error("cancel_task: " + cancelled.error().message);
  return to_python(*cancelled);
}

Ref mesh_set_a2a_org_caller(Shared<OrvMeshValue>& self, Args& a) {
  std::shared_ptr<sdk::OrgClient> client;
  if (a.present(0)) client = py::org::bound_org_client(a, 0);
  py::mesh::A2aOrgCallerSlot& slot = *self->a2a_org_caller;
  {
    std::lock_guard lock(slot.mu);
    if (client) {
      slot.acting_org = client->acting_org().bytes;
      slot.caller = client->credentials().membership.member.bytes;
    }
    std::swap(slot.client, client);
  }
  // The state replaced goes here, outside the slot's lock.
  client.reset();
  return none();
}

Ref mesh_a2a_org_caller(Shared<OrvMeshValue>& self, Args&) {
  py::mesh::A2aOrgCallerSlot& slot = *self->a2a_org_caller;
  std::array<uint8_t, 32> acting_org{}, caller{};
  {
    std::lock_guard lock(slot.mu);
    if (!slot.client) return none();
    acting_org = slot.acting_org;
    caller = slot.caller;
  }
  Ref pair = take(PyTuple_New(2));
  PyTuple_SET_ITEM(pair.get(), 0, bytes(acting_org).release());
  PyTuple_SET_ITEM(pair.get(), 1, bytes(caller).release());
  return pair;
}

const MethodDecl<OrvMeshValue> kSetA2aOrgCaller{
    &py::mesh::orv_mesh(), "set_a2a_org_caller",
    "set_a2a_org_caller($self, org_client=None)\n--\n\nInstalls the organization identity every A2A verb of this "
    "mesh presents from its next call on (describe_a2a, submit_task, submit_task_paid, task_status, cancel_task), "
    "or clears it with None. A provider serving its catalog under \"same_org\" or \"granted\" admits no ordinary "
    "session-peer call; with an identity installed, a call to a node that identity's organization does not "
    "authorize for the service fails and sends nothing, never going out unprotected. The installed state stays in "
    "use after the client is closed: install None before shutdown().",
    mesh_set_a2a_org_caller};
const MethodDecl<OrvMeshValue> kA2aOrgCaller{
    &py::mesh::orv_mesh(), "a2a_org_caller",
    "a2a_org_caller($self)\n--\n\nThe installed A2A organization identity as (acting_org, caller), two 32-byte "
    "ids, or None when none is installed.",
    mesh_a2a_org_caller};

const MethodDecl<OrvMeshValue> kSubmitTask{
    &py::mesh::orv_mesh(), "submit_task",
    "submit_task($self, target_node_id, prompt, context_refs=[], tags=[], *, task_id=None, service=None, "
    "revision=None)\n--\n\nHands one unpaid task to the A2A executor on `target_node_id` and returns the task id it "
    "acknowledged. A retained `task_id` makes a re-submission converge on the first; `service` and `revision` name "
    "a catalog entry and go together.",
    mesh_submit_task};
const MethodDecl<OrvMeshValue> kSubmitTaskPaid{
    &py::mesh::orv_mesh(), "submit_task_paid",
    "submit_task_paid($self, prepared_json, proof_json)\n--\n\nSubmits a prepared, paid task to the provider node "
    "its prepared document names, presenting the payment proof, and returns the acknowledged task id. A refusal on "
    "payment or admission grounds raises PaymentRefused carrying the provider's failure document.",
    mesh_submit_task_paid};
const MethodDecl<OrvMeshValue> kDescribeA2a{
    &py::mesh::orv_mesh(), "describe_a2a",
    "describe_a2a($self, target_node_id)\n--\n\nThe provider's A2A catalog as a JSON array of offers, in catalog "
    "order.",
    mesh_describe_a2a};
const MethodDecl<OrvMeshValue> kTaskStatus{
    &py::mesh::orv_mesh(), "task_status",
    "task_status($self, target_node_id, task_id)\n--\n\nThe executor's record of the task as JSON, or None when it "
    "holds none.",
    mesh_task_status};
const MethodDecl<OrvMeshValue> kCancelTask{
    &py::mesh::orv_mesh(), "cancel_task",
    "cancel_task($self, target_node_id, task_id)\n--\n\nAsks the executor to cancel the task: True when it was in "
    "flight and is now cancelled, False otherwise.",
    mesh_cancel_task};

PyMethodDef call_methods[] = {method<kSubmitTask>(),       method<kSubmitTaskPaid>(), method<kDescribeA2a>(),
                              method<kTaskStatus>(),       method<kCancelTask>(),     method<kSetA2aOrgCaller>(),
                              method<kA2aOrgCaller>(),     kMethodEnd};

}  // namespace

void register_a2a_calls(ModuleBuilder&) { py::mesh::add_methods(py::mesh::orv_mesh().type(), call_methods); }

}  // namespace orv::py::a2a
