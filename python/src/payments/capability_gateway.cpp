// CapabilityGateway and AsyncCapabilityGateway: a consent-gated capability
// gateway over an OrvMesh node. Both convert and check their arguments here
// and hand the work to the gateway core, whose answers are JSON texts; the
// blocking class waits with the interpreter lock released, the awaitable one
// runs each operation as a task on the mesh node's own runtime. Only the
// blocking class buys A2A tasks.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "a2a/task_id.h"
#include "common/async.h"
#include "common/async_cancel.h"
#include "common/clock.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/error.h"
#include "core/function.h"
#include "core/runtime_guard.h"
#include "identity/identity_family.h"
#include "mesh/mesh_family.h"
#include "org/org_family.h"
#include "payments/flow/capability_gateway.h"
#include "payments/payments_family.h"
#include "payments/signers.h"
#include "payments/spend_policy.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace orv::py::payments {
namespace {

namespace op = orv::payments;
namespace flow = orv::payments::flow;

// Raised by require_paid_a2a, not by the constructor: a gateway may be built without payment
// settings and still search and describe capabilities.
constexpr const char* kNeedsPolicy =
    "paid A2A needs payment_policy_path= at construction (the shared spend-policy store every outbound payment is "
    "reserved against)";
constexpr const char* kNeedsPurchasePath =
    "paid A2A needs a2a_purchase_path= at construction (the durable purchase store: one attempt per (caller, provider, "
    "task id), which is what makes a lost pay reply recoverable instead of a second charge)";

// A gateway holds shares of the runtime guard and the core, not of the Python mesh object.
// Operations take their own copies, so work in flight does not depend on this value staying alive.
struct GatewayValue {
  std::shared_ptr<RuntimeGuard> guard;  // the mesh's: the work runs on the node's own runtime
  std::shared_ptr<flow::CapabilityGatewayCore> core;
};

// Declared ahead because the constructors and repr functions use the class objects, whose
// definitions at the end need the tables built from those same functions.
extern const Class<GatewayValue> sync_class;
extern const Class<GatewayValue> async_class;

// ---- construction ----

std::optional<std::string> path_arg(Args& a, std::size_t i) {
  // None comes out as nullopt and anything else as its text, so later code tests presence on the
  // optional and not by looking for an empty string.
  auto path = a.get<std::optional<PathText>>(i);
  if (!path) return std::nullopt;
  return std::move(path->text);
}

// Constructor body of both classes. Positions follow the signature: 0 mesh, 1 pin path, 2 and 3
// delegation, 4 to 6 policy path, profile and mock flag, then address and signer pairs at 7 and 8,
// 9 and 10, 11 and 12, and the purchase path at 13. An argument inserted in the middle shifts
// every later index here and must be matched in GATEWAY_KWARGS.
GatewayValue build_gateway(Args& a, bool with_purchases) {
  // Every argument is converted in signature order before any is judged.
  Shared<mesh::OrvMeshValue> mesh = a.borrow(0, mesh::orv_mesh());
  std::optional<std::string> pin_path = path_arg(a, 1);
  std::optional<Shared<identity::IdentityValue>> leaf;
  // Kept as a borrow in this frame, so the identity object is still there when a pointer to its
  // keypair is passed to delegation() below.
  if (a.present(2) && a.raw(2) != Py_None) leaf.emplace(a.borrow(2, identity::identity_class()));
  std::optional<std::vector<uint8_t>> chain = a.get<std::optional<std::vector<uint8_t>>>(3);
  std::optional<std::string> policy_path = path_arg(a, 4);
  std::optional<std::string> profile = a.get<std::optional<std::string>>(5);
  const bool mock = a.get_or<bool>(6, false);
  std::optional<std::string> evm_address = a.get<std::optional<std::string>>(7);
  std::optional<std::string> svm_address = a.get<std::optional<std::string>>(9);
  std::optional<std::string> xrpl_address = a.get<std::optional<std::string>>(11);
  std::optional<std::string> purchase_path;
  // Position 13 exists only in the blocking class's signature. The async constructor passes false,
  // so the index is not read there and purchase_path stays unset.
  if (with_purchases) purchase_path = path_arg(a, 13);
  // Leaf and chain go in together even if only one was given; a null keypair pointer stands for no
  // leaf. Judging the combination is left to delegation(), whose refusal becomes a ValueError.
  auto delegation =
      flow::CapabilityGatewayCore::delegation(leaf ? &(*leaf)->keypair() : nullptr, std::move(chain));
  if (!delegation) throw value_error(delegation.error());
  // The signers are examined after the delegation check, so when both are wrong the delegation
  // error is the one raised.
  std::optional<Ref> evm = payment_signer_from_python(a.raw(8));
  std::optional<Ref> svm = payment_signer_from_python(a.raw(10));
  std::optional<Ref> xrpl = payment_signer_from_python(a.raw(12));
  // Each address travels with the signer of its own network. An empty result leaves
  // settings.payments unset below, and the core is then created without payment settings.
  auto payment = payment_signers_from_kwargs(std::move(policy_path), std::move(profile), mock, std::move(evm_address),
                                             std::move(evm), std::move(svm_address), std::move(svm),
                                             std::move(xrpl_address), std::move(xrpl));
  // Tested after the arguments, so a bad argument is reported even when the mesh is already shut
  // down, and before any gateway core is created.
  if (!mesh->node) throw runtime_error(mesh::kNodeShutDown);

  flow::GatewaySettings settings;
  if (pin_path) settings.pin_store_path = *pin_path;
  settings.delegation = std::move(*delegation);
  if (purchase_path) settings.purchase_path = *purchase_path;
  if (payment) {
    flow::GatewayPayments p;
    p.policy_path = payment->policy_path;
    p.profile = payment->profile;
    p.unsafe_mock_auto_allow = payment->mock_auto_allow;
    if (payment->evm) {
      // Every signer that was given gets its own entry, so one gateway can hold up to three. The
      // key and the kind must agree: eip155 with Evm, solana with Svm, xrpl with Xrpl. Address and
      // callable are moved out, so payment must not be read for them afterwards.
      p.signers["eip155"] =
          python_signer(op::SignerKind::Evm, std::move(payment->evm->address), std::move(payment->evm->callable));
    }
    if (payment->svm) {
      p.signers["solana"] =
          python_signer(op::SignerKind::Svm, std::move(payment->svm->address), std::move(payment->svm->callable));
    }
    if (payment->xrpl) {
      p.signers["xrpl"] =
          python_signer(op::SignerKind::Xrpl, std::move(payment->xrpl->address), std::move(payment->xrpl->callable));
    }
    settings.payments = std::move(p);
  }
  // The core receives its own shared pointer to the node and so does not rely on the Python mesh
  // object. create() can still refuse the settings, and its text is then raised as ValueError.
  auto core = flow::CapabilityGatewayCore::create(mesh::node_keeping_runtime(*mesh), std::move(settings));
  if (!core) throw value_error(core.error());
  return GatewayValue{mesh->guard, std::move(*core)};
}

// subtype is passed on to create() so that constructing a Python subclass yields an instance of
// that subclass.
Ref sync_new(PyTypeObject* subtype, Args& a) { return sync_class.create(subtype, build_gateway(a, true)); }
Ref async_new(PyTypeObject* subtype, Args& a) { return async_class.create(subtype, build_gateway(a, false)); }

// The class name is the literal passed in, so a subclass shows its base class's name. Without a
// store the text reads CapabilityGateway(pin_store=None); a real path goes through quoted_literal,
// which keeps a file called None distinct from no file.
std::string repr_of(const char* cls, const GatewayValue& v) {
  const auto& path = v.core->pin_store_path();
  return std::string(cls) + "(pin_store=" + (path ? op::quoted_literal(path->string()) : std::string("None")) + ")";
}
PyObject* sync_repr(PyObject* obj) {
  return entry([&] { return to_python(repr_of("CapabilityGateway", *sync_class.borrow(obj))); });
}
PyObject* async_repr(PyObject* obj) {
  return entry([&] { return to_python(repr_of("AsyncCapabilityGateway", *async_class.borrow(obj))); });
}

Ref pin_store_path(Shared<GatewayValue>& self) {
  const auto& path = self->core->pin_store_path();
  if (!path) return none();
  const std::string s = path->string();
  // File names may hold bytes that are not UTF-8. With "replace" each undecodable part becomes
  // U+FFFD instead of raising, so for such a path the returned text is fit for display but no
  // longer names the file.
  return take(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// ---- the two frames ----

[[noreturn]] void raise_verb_error(const flow::GatewayVerbError& e) {
  // The core decides the kind: with the flag set the refusal reaches Python as ValueError,
  // otherwise as RuntimeError. The blocking and awaited verbs both end here, so the two classes
  // raise alike.
  if (e.value_error) throw value_error(e.text);
  throw runtime_error(e.text);
}

// The awaitable frame: the operation runs on the mesh node's runtime; the
// future resolves to its text, or raises its refusal. Cancelling the future
// stops it there.
Ref awaitable_text(const std::shared_ptr<RuntimeGuard>& guard, asio::awaitable<flow::GatewayAnswer> work) {
  // A shared box for the answer, since the spawned coroutine returns void. It stays empty if the
  // work was stopped before it finished, which is different from a refusal stored inside it.
  auto cell = std::make_shared<std::optional<flow::GatewayAnswer>>();
  CancellationSource stop;
  // Neither coroutine lambda captures anything; all state comes in as parameters. Parameters are
  // kept in the coroutine frame, whereas captures would stay in the lambda object, which is gone
  // once this function returns while the task still runs.
  auto run = [](asio::awaitable<flow::GatewayAnswer> w, std::shared_ptr<std::optional<flow::GatewayAnswer>> out,
                std::shared_ptr<RuntimeGuard> g, CancellationToken token) -> asio::awaitable<void> {
    // The result is empty when the token fired before the work was done. Nothing is stored then,
    // and the joining coroutine below reports the cancellation.
    auto done = co_await with_cancel(token, std::move(w));
    if (done) out->emplace(std::move(*done));
    (void)g;  // the runtime stays up until the task is over
  };
  // The operation is spawned here, on the mesh's runtime, so it does not wait for Python to await
  // the future. The second coroutine merely joins it and unpacks the box.
  orv::JoinHandle handle = guard->spawn(run(std::move(work), cell, guard, stop.token()));
  auto await = [](orv::JoinHandle h,
                  std::shared_ptr<std::optional<flow::GatewayAnswer>> out) -> asio::awaitable<std::string> {
    // The box is read only after the join, so it needs no lock. Three failures are told apart in
    // order: the task itself failed, the box is empty because the task was cancelled, or the
    // operation answered with a refusal. Only past all three is the triple dereference valid,
    // through the shared pointer, the optional and the result.
    auto joined = co_await h.join();
    if (!joined) throw runtime_error("gateway task failed: " + joined.error().message);
    if (!*out) throw runtime_error("gateway task failed: the task was cancelled");
    if (!**out) raise_verb_error((**out).error());
    co_return std::move(***out);
  };
  // stop is captured by value because this frame is gone by the time a future can be cancelled.
  // Cancelling fires the token given to with_cancel, so the work itself is stopped and not just
  // the wait for it.
  return spawn_awaitable(await(std::move(handle), cell), [](std::string s) { return to_python(s); },
                         [stop] { stop.cancel(); });
}

// The operator's verbs answer with a text and are never refused.
asio::awaitable<flow::GatewayAnswer> answered(asio::awaitable<std::string> work) {
  // The co_return turns the string into a successful GatewayAnswer, the one answer type
  // awaitable_text accepts.
  co_return co_await std::move(work);
}

// The overload decides whether a verb can raise: a plain string is returned to Python as it is,
// while a GatewayAnswer raises if it holds a refusal. Error texts of failed pre-checks come
// through here and so reach the caller as return values.
Ref text(std::string s) { return to_python(s); }
Ref text(flow::GatewayAnswer answer) {
  if (!answer) raise_verb_error(answer.error());
  return to_python(*answer);
}

// Keeps `owner` alive for as long as `work` runs: an awaitable task may
// outlive the Python object that started it.
template <class T>
asio::awaitable<T> holding(std::shared_ptr<const void> owner, asio::awaitable<T> work) {
  // owner is a parameter, so it stays in the coroutine frame throughout the wait. A shared_ptr to
  // const void accepts an owner of any type and still destroys it as its real type. The reset lets
  // go of it as soon as the work is done, before the answer is passed on.
  T out = co_await std::move(work);
  owner.reset();
  co_return out;
}

// ---- search, describe, invoke ----

Ref sync_search(Shared<GatewayValue>& self, Args& a) {
  std::string query = a.get<std::string>(0);
  // A local reference holds the core during block_on, which waits with the interpreter lock
  // released, so other Python threads run in the meantime.
  auto core = self->core;
  return text(self->guard->block_on(core->search(std::move(query))));
}
Ref async_search(Shared<GatewayValue>& self, Args& a) {
  std::string query = a.get<std::string>(0);
  // The coroutine made by search() goes on after this method has returned, so holding() is given
  // its own reference to the core.
  return awaitable_text(self->guard, holding(self->core, self->core->search(std::move(query))));
}

// A failed pre-check answers with a future that is already complete:
// nothing runs on the mesh.
Ref ready_text(std::string s) { return ready_awaitable(to_python(s)); }

Ref sync_describe(Shared<GatewayValue>& self, Args& a) {
  // Parsing happens on the calling thread before the mesh is involved. A malformed id is not an
  // exception: its error text is returned as the verb's answer.
  auto id = flow::CapabilityGatewayCore::parse_capability(a.get<std::string>(0));
  if (!id) return text(id.error());
  auto core = self->core;
  return text(self->guard->block_on(core->describe(std::move(*id))));
}
Ref async_describe(Shared<GatewayValue>& self, Args& a) {
  auto id = flow::CapabilityGatewayCore::parse_capability(a.get<std::string>(0));
  // The refusal is still wrapped in an awaitable, so the caller's await works the same way whether
  // or not the id parsed.
  if (!id) return ready_text(id.error());
  return awaitable_text(self->guard, holding(self->core, self->core->describe(std::move(*id))));
}

// Either id is set and arguments holds the parsed value, or id is empty and refused holds the text
// to return. Callers test id alone, so it must be filled in only after both parses have succeeded.
struct InvokeInputs {
  std::optional<sdk::CapabilityId> id;
  json::Value arguments;
  std::string refused;
};
InvokeInputs invoke_inputs(Args& a) {
  const std::string cap_id = a.get<std::string>(0);
  // Omitted arguments count as an empty JSON object. Both texts are converted before either is
  // parsed, so a wrong Python type raises, while a malformed id or malformed JSON ends up in
  // refused. If both are malformed, the text about the id is the one returned.
  const std::string arguments = a.present(1) ? a.get<std::string>(1) : std::string("{}");
  InvokeInputs in;
  auto id = flow::CapabilityGatewayCore::parse_capability(cap_id);
  if (!id) {
    in.refused = id.error();
    return in;
  }
  auto args = flow::CapabilityGatewayCore::parse_arguments(arguments);
  if (!args) {
    in.refused = args.error();
    return in;
  }
  in.id = std::move(*id);
  in.arguments = std::move(*args);
  return in;
}

Ref sync_invoke(Shared<GatewayValue>& self, Args& a) {
  InvokeInputs in = invoke_inputs(a);
  if (!in.id) return text(in.refused);
  auto core = self->core;
  return text(self->guard->block_on(core->invoke(std::move(*in.id), std::move(in.arguments))));
}
Ref async_invoke(Shared<GatewayValue>& self, Args& a) {
  InvokeInputs in = invoke_inputs(a);
  if (!in.id) return ready_text(in.refused);
  return awaitable_text(self->guard, holding(self->core, self->core->invoke(std::move(*in.id), std::move(in.arguments))));
}

// ---- the operator's payment controls ----

Ref sync_approve(Shared<GatewayValue>& self, Args& a) {
  std::string q = a.get<std::string>(0);
  // The operator's verbs call the payments functions with the core's operator context and do not
  // pass through require_paid_a2a. Their answer is a plain string, so the overload of text()
  // chosen here cannot raise a refusal.
  return text(self->guard->block_on(op::approve_payment(self->core->operator_context(), std::move(q))));
}
Ref async_approve(Shared<GatewayValue>& self, Args& a) {
  std::string q = a.get<std::string>(0);
  return awaitable_text(self->guard, answered(op::approve_payment(self->core->operator_context(), std::move(q))));
}
Ref sync_reject(Shared<GatewayValue>& self, Args& a) {
  std::string q = a.get<std::string>(0);
  return text(self->guard->block_on(op::reject_payment(self->core->operator_context(), std::move(q))));
}
Ref async_reject(Shared<GatewayValue>& self, Args& a) {
  std::string q = a.get<std::string>(0);
  return awaitable_text(self->guard, answered(op::reject_payment(self->core->operator_context(), std::move(q))));
}
Ref sync_pending(Shared<GatewayValue>& self, Args&) {
  return text(self->guard->block_on(op::pending_payments(self->core->operator_context())));
}
Ref async_pending(Shared<GatewayValue>& self, Args&) {
  return awaitable_text(self->guard, answered(op::pending_payments(self->core->operator_context())));
}
Ref sync_spent(Shared<GatewayValue>& self, Args& a) {
  std::string network = a.get<std::string>(0);
  std::string asset = a.get<std::string>(1);
  return text(self->guard->block_on(
      op::spent_today(self->core->operator_context(), std::move(network), std::move(asset), orv::unix_now_ns())));
}
Ref async_spent(Shared<GatewayValue>& self, Args& a) {
  std::string network = a.get<std::string>(0);
  std::string asset = a.get<std::string>(1);
  // The clock is read when the method is called, not when the task runs. A call made at 23:59:59
  // UTC whose task starts at 00:00:01 still passes the earlier instant, and so asks about the
  // earlier day.
  return awaitable_text(self->guard, answered(op::spent_today(self->core->operator_context(), std::move(network),
                                                              std::move(asset), orv::unix_now_ns())));
}

// ---- paid A2A (blocking class only) ----

void require_paid_a2a(const GatewayValue& v) {
  // With both settings missing, the policy is the one named, so a caller who adds settings one at
  // a time meets the two messages in this order.
  if (!v.core->has_payment_gate()) throw value_error(kNeedsPolicy);
  if (!v.core->has_purchases()) throw value_error(kNeedsPurchasePath);
}

flow::PreparedTask prepared_argument(Args& a, std::size_t i) {
  // The parser's own reason is appended to the hint, so the ValueError tells both what was
  // expected and where the document failed.
  auto p = flow::parse_prepared_task(a.get<std::string>(i));
  if (!p) {
    throw value_error(
        "prepared_json is not a PreparedTask document (pass the `prepared` field of prepare_task's result "
        "verbatim): " +
        p.error());
  }
  return std::move(*p);
}

Ref sync_prepare_task(Shared<GatewayValue>& self, Args& a) {
  const uint64_t target = a.get<uint64_t>(0);
  std::string service = a.get<std::string>(1);
  std::string prompt = a.get<std::string>(2);
  auto context_refs = a.get_or<std::vector<std::string>>(3, {});
  auto tags = a.get_or<std::vector<std::string>>(4, {});
  auto task_id = a.get<std::optional<std::string>>(5);
  require_paid_a2a(*self);
  // None and an empty string are kept apart: None asks for a random id, while an empty string is
  // refused instead of being replaced silently. The check follows require_paid_a2a, so a gateway
  // without the paid settings reports that first.
  if (task_id && task_id->empty()) throw value_error("task_id must be a non-empty string (pass None for a random id)");
  orv::a2a::TaskBrief brief;
  // The id is chosen here, before the request goes out, so the brief handed to the core always
  // carries one.
  brief.task_id = task_id ? std::move(*task_id) : orv::a2a::new_a2a_task_id();
  brief.prompt = std::move(prompt);
  brief.context_refs = std::move(context_refs);
  brief.tags = std::move(tags);
  auto core = self->core;
  return text(self->guard->block_on(core->prepare_task(target, std::move(service), std::move(brief))));
}

Ref sync_purchase_task(Shared<GatewayValue>& self, Args& a) {
  (void)a.get<std::string>(0);
  // The discarded conversion above fixes the order of errors: a wrong type is reported first, then
  // a missing gateway setting, and only then a document that does not parse. On an unconfigured
  // gateway a malformed string therefore raises the error about the setting.
  require_paid_a2a(*self);
  flow::PreparedTask prepared = prepared_argument(a, 0);
  auto core = self->core;
  return text(self->guard->block_on(core->purchase_task(std::move(prepared))));
}

Ref sync_submit_task(Shared<GatewayValue>& self, Args& a) {
  (void)a.get<std::string>(0);
  require_paid_a2a(*self);
  // The same order of checks as in purchase_task. The parsed document is moved into the core call,
  // so each call works from what the caller passed in and nothing is remembered in the Python
  // object between the steps.
  flow::PreparedTask prepared = prepared_argument(a, 0);
  auto core = self->core;
  return text(self->guard->block_on(core->submit_task(std::move(prepared))));
}

Ref sync_attempts(Shared<GatewayValue>& self, Args&) {
  // Listing attempts spends nothing, yet it passes the same gate as the verbs that pay, so it
  // needs both the policy path and the purchase path.
  require_paid_a2a(*self);
  auto core = self->core;
  auto rows = self->guard->block_on(core->a2a_attempts());
  if (!rows) raise_verb_error(rows.error());
  return text(std::move(*rows));
}

Ref sync_resolve_attempt(Shared<GatewayValue>& self, Args& a) {
  std::string task_id = a.get<std::string>(0);
  std::string outcome_json = a.get<std::string>(1);
  // Both selectors are optional and reach the core as nullopt when absent; this layer does not
  // choose among attempts that share a task id.
  auto provider_node = a.get<std::optional<uint64_t>>(2);
  auto generation_json = a.get<std::optional<std::string>>(3);
  require_paid_a2a(*self);
  // Both JSON texts are parsed before the core is called, so a malformed outcome or generation
  // raises ValueError with no attempt touched. When both are malformed, the outcome is reported.
  auto resolution = flow::parse_outcome_json(outcome_json);
  if (!resolution) throw value_error(resolution.error());
  std::optional<flow::AttemptGeneration> generation;
  if (generation_json) {
    auto g = flow::parse_generation_json(*generation_json);
    if (!g) throw value_error(g.error());
    generation = std::move(*g);
  }
  auto core = self->core;
  auto r = self->guard->block_on(
      core->a2a_resolve_attempt(std::move(task_id), std::move(*resolution), provider_node, std::move(generation)));
  // A refusal is raised instead of returned as text, so a plain None means that the core accepted
  // the resolution.
  if (!r) raise_verb_error(r.error());
  return none();
}

Ref sync_set_org_caller(Shared<GatewayValue>& self, Args& a) {
  std::shared_ptr<orv::sdk::OrgClient> caller;
  // An omitted argument and None both leave the pointer null, which clears the installed caller.
  // For a closed client bound_org_client raises ValueError before the next statement runs, so
  // whatever was installed earlier stays in place.
  if (a.present(0) && a.raw(0) != Py_None) caller = org::bound_org_client(a, 0);
  // The core now shares ownership of the client's bound state, so closing the OrgClient in Python
  // does not take the identity away from this gateway. Passing None, or another client, replaces
  // the reference. No paid setting is required here, so the caller may be installed on any
  // blocking gateway.
  self->core->set_org_caller(std::move(caller));
  return none();
}

// ---- declarations ----

#define GATEWAY_KWARGS                                                                                          \
  "pin_store_path=None, delegation_leaf=None, delegation_chain=None, payment_policy_path=None, "                \
  "payment_profile=None, payment_unsafe_mock_auto_allow=False, payment_signer_address=None, payment_signer=None, " \
  "payment_signer_svm_address=None, payment_signer_svm=None, payment_signer_xrpl_address=None, "                \
  "payment_signer_xrpl=None"

// The signature is joined from adjacent string literals, with the shared keyword list in the
// middle. The names must keep the order of the indexes in build_gateway: mesh is 0, pin_store_path
// 1, payment_signer_xrpl 12 and a2a_purchase_path 13. The last is appended for this class alone.
const ConstructorDecl<GatewayValue> kSyncNew{
    &sync_class,
    "CapabilityGateway(mesh, " GATEWAY_KWARGS ", a2a_purchase_path=None)\n--\n\n"
    "A live, consent-gated capability gateway over an embedded `OrvMesh` node.\n\nConstruct it with "
    "`CapabilityGateway(mesh, pin_store_path=...)`, where `mesh` is a started `OrvMesh`. `pin_store_path` should "
    "be the machine-shared pin store (the file of \"orv mcp pin\") so that approvals are honoured in both "
    "directions; omitting it keeps consent in memory, where every gated capability always requires approval "
    "because nothing can grant it. The methods release the interpreter lock while the mesh call is in flight, so "
    "asyncio code can await them through `asyncio.to_thread`, or use `AsyncCapabilityGateway`.",
    sync_new};
// Uses the same keyword list without a2a_purchase_path, in step with async_new, which tells
// build_gateway not to read that position.
const ConstructorDecl<GatewayValue> kAsyncNew{
    &async_class,
    "AsyncCapabilityGateway(mesh, " GATEWAY_KWARGS ")\n--\n\n"
    "The awaitable dual of `CapabilityGateway`: the same `search` / `describe` / `invoke` as coroutines. Each "
    "awaits the gateway operation on the mesh's own runtime (spawned there so that socket I/O stays on the right "
    "reactor) and resolves to the same structured JSON string.",
    async_new};
#undef GATEWAY_KWARGS

// name, sig and doc must be string literals, because they are pasted together by adjacency around
// the signature marker. The macro ends in a semicolon itself, so its uses carry none.
#define SYNC_METHOD(decl, name, sig, doc, fn) const MethodDecl<GatewayValue> decl{&sync_class, name, sig "\n--\n\n" doc, fn};
// The doc is generated from the name and refers to the blocking method, so an async verb must have
// a blocking counterpart under the same name.
#define ASYNC_METHOD(decl, name, sig, fn) \
  const MethodDecl<GatewayValue> decl{&async_class, name, sig "\n--\n\nAwaitable :meth:`CapabilityGateway." name "`.", fn};

SYNC_METHOD(kSearch, "search", "search($self, query)",
            "Bridged capabilities matching `query` (case-insensitive; empty lists all) as JSON, each with whether "
            "it requires local approval.",
            sync_search)
SYNC_METHOD(kDescribe, "describe", "describe($self, cap_id)",
            "The full descriptor of one capability (`provider/capability`) as JSON.", sync_describe)
SYNC_METHOD(kInvoke, "invoke", "invoke($self, cap_id, arguments_json=\"{}\")",
            "Invoke a capability behind the consent gate and, when it is priced, the payment gate; every outcome is "
            "a JSON document whose `status` names it.",
            sync_invoke)
SYNC_METHOD(kApprove, "approve_payment", "approve_payment($self, quote_id)",
            "Approve a payment held for approval; the next payment of the quote goes through.", sync_approve)
SYNC_METHOD(kReject, "reject_payment", "reject_payment($self, quote_id)", "Reject (remove) a held payment.",
            sync_reject)
SYNC_METHOD(kPending, "pending_payments", "pending_payments($self)", "The quote ids held for approval.", sync_pending)
SYNC_METHOD(kSpent, "spent_today", "spent_today($self, network, asset)",
            "Today's reserved spend (UTC day) on `network` in `asset`.", sync_spent)
SYNC_METHOD(kPrepare, "prepare_task",
            "prepare_task($self, target_node_id, service, prompt, context_refs=..., tags=..., task_id=None)",
            "Step 1 of buying an A2A task: the provider validates the brief and reserves capacity, and its quote for "
            "exactly that reservation is stored. No money moves. Keep the task id to resume the purchase.",
            sync_prepare_task)
SYNC_METHOD(kPurchase, "purchase_task", "purchase_task($self, prepared_json)",
            "Step 2: pay the stored quote under the spend policy, or report what became of an earlier payment of it. "
            "`unknown` is a lost reply: calling again re-sends the stored payment instead of buying twice.",
            sync_purchase_task)
SYNC_METHOD(kSubmit, "submit_task", "submit_task($self, prepared_json)",
            "Step 3: submit the stored brief with the stored payment proof. `retry` keeps the purchase good; never "
            "buy again.",
            sync_submit_task)
SYNC_METHOD(kAttempts, "a2a_attempts", "a2a_attempts($self)",
            "This gateway's purchase attempts as a JSON array: live ones, then retained superseded incarnations. "
            "The financially unresolved ones stay listed until a2a_resolve_attempt closes them.",
            sync_attempts)
SYNC_METHOD(kResolve, "a2a_resolve_attempt",
            "a2a_resolve_attempt($self, task_id, outcome_json, provider_node=None, generation=None)",
            "Close an attempt the automatic path cannot: resolution paid or not_paid for an unknown attempt, closed "
            "for one refused after exposure or unexecutable. Returns None; every refusal raises.",
            sync_resolve_attempt)
SYNC_METHOD(kSetOrg, "set_a2a_org_caller", "set_a2a_org_caller($self, org_client=None)",
            "Install (or with None clear) the organization identity the paid A2A verbs present to a protected "
            "provider. A provider serving its catalog under principal \"same_org\" or \"granted\" registers all five "
            "A2A services as protected, so an ordinary session-peer call is never admitted; the paid lifecycle is "
            "composed (prepare, purchase and submit each reach the provider through this gateway's mesh), which is "
            "why the identity is installed once rather than passed to every verb. It applies to prepare_task, "
            "purchase_task and submit_task from the next call on; a call to a target that is not an authorized "
            "provider of the service in this caller's own organization view fails rather than silently "
            "downgrading to an unprotected call.",
            sync_set_org_caller)

ASYNC_METHOD(kASearch, "search", "search($self, query)", async_search)
ASYNC_METHOD(kADescribe, "describe", "describe($self, cap_id)", async_describe)
ASYNC_METHOD(kAInvoke, "invoke", "invoke($self, cap_id, arguments_json=\"{}\")", async_invoke)
ASYNC_METHOD(kAApprove, "approve_payment", "approve_payment($self, quote_id)", async_approve)
ASYNC_METHOD(kAReject, "reject_payment", "reject_payment($self, quote_id)", async_reject)
ASYNC_METHOD(kAPending, "pending_payments", "pending_payments($self)", async_pending)
ASYNC_METHOD(kASpent, "spent_today", "spent_today($self, network, asset)", async_spent)
#undef SYNC_METHOD
#undef ASYNC_METHOD

const GetterDecl<GatewayValue> kSyncPinPath{&sync_class, "pin_store_path",
                                            "The pin store path, or None (consent kept in memory).", pin_store_path};
// The getter function is shared, but each declaration is tied to one class object, so every class
// needs its own.
const GetterDecl<GatewayValue> kAsyncPinPath{&async_class, "pin_store_path",
                                             "The pin store path, or None (consent kept in memory).", pin_store_path};

// A declaration alone does not reach Python: a new verb must also be listed here, before
// kMethodEnd, where CPython stops reading.
PyMethodDef sync_methods[] = {method<kSearch>(),   method<kDescribe>(), method<kInvoke>(),    method<kApprove>(),
                              method<kReject>(),   method<kPending>(),  method<kSpent>(),     method<kPrepare>(),
                              method<kPurchase>(), method<kSubmit>(),   method<kAttempts>(),  method<kResolve>(),
                              method<kSetOrg>(),   kMethodEnd};
// Holds the seven verbs with an awaitable form. The paid task verbs and set_a2a_org_caller are
// absent, in line with a constructor that takes no purchase path.
PyMethodDef async_methods[] = {method<kASearch>(), method<kADescribe>(), method<kAInvoke>(), method<kAApprove>(),
                               method<kAReject>(), method<kAPending>(),  method<kASpent>(),  kMethodEnd};
PyGetSetDef sync_getset[] = {getter<kSyncPinPath>(), kGetSetEnd};
PyGetSetDef async_getset[] = {getter<kAsyncPinPath>(), kGetSetEnd};
// CPython reads the slots until the entry with id 0, so that one must stay last. The repr function
// is cast because a slot stores a plain void pointer.
PyType_Slot sync_slots[] = {constructor<kSyncNew>(), {Py_tp_repr, reinterpret_cast<void*>(&sync_repr)}, {0, nullptr}};
PyType_Slot async_slots[] = {constructor<kAsyncNew>(), {Py_tp_repr, reinterpret_cast<void*>(&async_repr)}, {0, nullptr}};

// The class doc is taken from the constructor declaration, so the two share one text, and kSyncNew
// has to be defined above this point.
const Class<GatewayValue> sync_class({.name = "_orv.CapabilityGateway", .doc = kSyncNew.doc, .methods = sync_methods,
                                      .getset = sync_getset, .slots = sync_slots});
const Class<GatewayValue> async_class({.name = "_orv.AsyncCapabilityGateway", .doc = kAsyncNew.doc,
                                       .methods = async_methods, .getset = async_getset, .slots = async_slots});

}  // namespace

// Makes both classes part of the module. Nothing else outside the anonymous namespace refers to
// them, so a class left out here could not be reached from Python.
void register_gateway_classes(ModuleBuilder& m) {
  m.add_class(sync_class.type());
  m.add_class(async_class.type());
}

}  // namespace orv::py::payments
