// CapabilityGateway and AsyncCapabilityGateway: a model-facing program's
// consent-gated view of the tools other nodes bridge onto the mesh. search
// and describe list and describe them, marking each with whether it still
// needs the operator's approval; invoke checks the arguments against the
// declared schema, the machine-shared pin store and, for a priced tool, the
// caller's payment flow before the call leaves the node.
//
// Every answer is one compact JSON text with sorted keys; an outcome of the
// work is never raised. The blocking class waits on the mesh's runtime
// without the interpreter lock; the awaitable one runs each operation as a
// task on that runtime (where the node's sockets live) and cancels it when
// its asyncio future is cancelled.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/async.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/random.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/function.h"
#include "core/runtime_guard.h"
#include "identity/delegation_chain.h"
#include "identity/conversions.h"
#include "identity/identity_family.h"
#include "mcp/gateway.h"
#include "mcp/gateway_operations.h"
#include "mcp/mcp_family.h"
#include "mesh/mesh_family.h"
#include "payments/asset_registry.h"
#include "payments/flow/pay_client.h"
#include "payments/flow/payment_flow.h"
#include "payments/signers.h"
#include "payments/spend_policy.h"
#include "sdk/capability_id.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mcp {
namespace {

namespace core = orv::mcp;
namespace op = orv::payments;
namespace flow = orv::payments::flow;
using orv::sdk::CapabilityId;

constexpr const char* kNodeShutDown = "MeshNode has been shut down";

// ---- the state every method reads ----

struct GatewayState {
  // The profile name from the payment configuration, or "production" when payments are not
  // configured.
  std::string payment_profile;
  // Empty when no path was given. It is copied into each operation's snapshot and also read by the
  // getter and the repr.
  std::optional<std::string> pin_store_path;
  // Set only when payments are configured.
  std::optional<std::string> payment_policy_path;
  std::shared_ptr<core::MeshGateway> mesh_gateway;
  // Created empty for each gateway, so two gateways don't share the consent held in this object.
  // Snapshots share it by pointer.
  std::shared_ptr<const ConsentSets> consent;
  // Taken from the mesh object; the operations of both classes run on this runtime.
  std::shared_ptr<RuntimeGuard> runtime;
  std::shared_ptr<orv::mesh::MeshNode> node;
  // Null when payments are not configured, and handed only to invoke operations.
  std::shared_ptr<const flow::McpPaymentGate> payment_gate;
};

// Declared early because the constructors below create instances of these classes, while their
// definitions need the method and slot tables further down.
extern const Class<GatewayState> sync_class;
extern const Class<GatewayState> async_class;

// Copies the path and the shared pointers so that an operation owns what it uses. An awaitable
// operation continues after the Python method has returned, when the borrow of the gateway object
// is already over. Search and describe pass false and so carry no payment gate.
Snapshot snapshot_of(const GatewayState& s, bool with_payment) {
  return Snapshot{s.mesh_gateway, s.consent, s.pin_store_path, with_payment ? s.payment_gate : nullptr};
}

// ---- the two frames ----

Ref text_result(std::string s) { return to_python(s); }

// The blocking frame: the operation on the mesh's runtime, the lock
// released until it completes.
Ref block_on_mesh(const std::shared_ptr<RuntimeGuard>& guard, asio::awaitable<std::string> work) {
  // `guard` refers to a field of the gateway's state; this own reference keeps the runtime alive
  // for the whole wait whatever happens to that field.
  std::shared_ptr<RuntimeGuard> held = guard;
  std::string out = held->block_on(std::move(work));
  // The Python string is built only after block_on has returned, because creating it needs the
  // interpreter lock.
  return text_result(std::move(out));
}

// Cancels the gateway task when the awaiting side goes away first.
struct CancelOnExit {
  CancellationSource source;
  // True from the start, so leaving the awaiting coroutine early, by an exception or by
  // destruction of its suspended frame, cancels the task. await_on_mesh clears it once the task
  // has been joined.
  bool armed = true;
  ~CancelOnExit() {
    if (armed) source.cancel();
  }
};

// Takes the token and the output pointer by value, which puts them in the coroutine's own frame:
// the task may still be running when the side that started it is gone. On cancellation nothing is
// written to `out`, and that emptiness is how await_on_mesh recognises it.
asio::awaitable<void> gateway_task(asio::awaitable<std::string> work, CancellationToken token,
                                   std::shared_ptr<std::optional<std::string>> out) {
  auto r = co_await with_cancel(token, std::move(work));
  if (r) out->emplace(std::move(*r));
}

// On the binding runtime: starts the operation as a task on the mesh's
// runtime and waits for it there.
asio::awaitable<std::string> await_on_mesh(std::shared_ptr<RuntimeGuard> guard, asio::awaitable<std::string> work) {
  // Shared with the task instead of living in this frame, since the task could otherwise write its
  // result into a frame that has been destroyed.
  auto out = std::make_shared<std::optional<std::string>>();
  // Declared before the spawn, so there is no point after the task starts at which an early exit
  // would leave it uncancelled.
  CancelOnExit cancel;
  JoinHandle handle = guard->spawn(gateway_task(std::move(work), cancel.source.token(), out));
  auto joined = co_await handle.join();
  // The task has ended by now, so the throws below must not trigger a cancellation.
  cancel.armed = false;
  // Two failures are told apart in this order: the join reports an error when the task itself
  // failed; a clean join with no text means that with_cancel stopped the work.
  if (!joined) throw runtime_error("gateway task failed: " + joined.error().message);
  if (!*out) throw runtime_error("gateway task failed: the task was cancelled");
  co_return std::move(**out);
}

// The guard is copied into the coroutine's frame, which keeps the runtime alive until the wait
// ends. The coroutine yields a plain std::string, and text_result turns it into a Python object as
// a separate last step.
Ref spawn_on_mesh(const std::shared_ptr<RuntimeGuard>& guard, asio::awaitable<std::string> work) {
  return spawn_awaitable(await_on_mesh(guard, std::move(work)), &text_result);
}

// A future of the running loop, already complete with `text`: nothing runs
// on the mesh. Without a running loop, asyncio's RuntimeError.
Ref ready_awaitable(std::string text) {
  Ref asyncio = take(PyImport_ImportModule("asyncio"));
  // This call raises when no loop is running, and the future has to come from the loop that will
  // await it.
  Ref loop = take(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  Ref future = take(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  Ref value = text_result(std::move(text));
  // The None returned by set_result is taken and dropped at once so that its reference is not
  // leaked.
  take(PyObject_CallMethod(future.get(), "set_result", "O", value.get()));
  return future;
}

// ---- methods ----

Ref search_common(Shared<GatewayState>& self, Args& a, bool awaitable) {
  std::string query = a.get<std::string>(0);
  // The query has been copied and the snapshot is taken before a frame is chosen, so the work
  // depends on neither the arguments nor the gateway object.
  auto work = search_op(snapshot_of(*self, false), std::move(query));
  return awaitable ? spawn_on_mesh(self->runtime, std::move(work)) : block_on_mesh(self->runtime, std::move(work));
}

// An id that doesn't parse is answered here without touching the mesh. The awaitable class must
// still return something that can be awaited, so the same error document is wrapped in a completed
// future.
Ref describe_common(Shared<GatewayState>& self, Args& a, bool awaitable) {
  std::string text = a.get<std::string>(0);
  auto id = CapabilityId::parse(text);
  if (!id) {
    std::string doc = capability_id_error_json(id.error());
    return awaitable ? ready_awaitable(std::move(doc)) : text_result(std::move(doc));
  }
  auto work = describe_op(snapshot_of(*self, false), std::move(*id));
  return awaitable ? spawn_on_mesh(self->runtime, std::move(work)) : block_on_mesh(self->runtime, std::move(work));
}

// Decides locally whatever it can, the id first and then the arguments, and starts work on the
// mesh only if both parse. The result is a status document even for bad input, so callers look at
// the JSON and not for an exception.
Ref invoke_common(Shared<GatewayState>& self, Args& a, bool awaitable) {
  std::string text = a.get<std::string>(0);
  // Leaving the argument out is the same as passing an empty JSON object.
  std::string arguments = a.present(1) ? a.get<std::string>(1) : std::string("{}");
  std::optional<std::string> decided;
  auto id = CapabilityId::parse(text);
  // Only a starting value so that the variable outlives the branch below. It is replaced whenever
  // the id is valid, and is not used when the id is bad.
  Result<json::Value, std::string> args = json::Value();
  // With a bad id the arguments are not parsed at all, so a call with both wrong reports only the
  // id.
  if (!id) {
    decided = capability_id_error_json(id.error());
  } else {
    args = parse_arguments_object(arguments);
    if (!args) decided = status_doc("invalid_arguments", "error", std::move(args.error()));
  }
  // Past this line both `id` and `args` are known to hold values, which the dereferences below
  // rely on.
  if (decided) return awaitable ? ready_awaitable(std::move(*decided)) : text_result(std::move(*decided));
  // The only operation whose snapshot includes the payment gate; that pointer is still null if
  // payments were not configured.
  auto work = invoke_op(snapshot_of(*self, true), std::move(*id), std::move(*args));
  return awaitable ? spawn_on_mesh(self->runtime, std::move(work)) : block_on_mesh(self->runtime, std::move(work));
}

// The six adapters give each class's method table a function of the expected signature; the flag
// alone selects between blocking and returning an awaitable.
Ref sync_search(Shared<GatewayState>& s, Args& a) { return search_common(s, a, false); }
Ref async_search(Shared<GatewayState>& s, Args& a) { return search_common(s, a, true); }
Ref sync_describe(Shared<GatewayState>& s, Args& a) { return describe_common(s, a, false); }
Ref async_describe(Shared<GatewayState>& s, Args& a) { return describe_common(s, a, true); }
Ref sync_invoke(Shared<GatewayState>& s, Args& a) { return invoke_common(s, a, false); }
Ref async_invoke(Shared<GatewayState>& s, Args& a) { return invoke_common(s, a, true); }

Ref get_pin_store_path(Shared<GatewayState>& self) { return to_python(self->pin_store_path); }

// The interpreter calls this slot directly with a bare object pointer, so the body borrows the
// state itself and runs inside entry. The class is reached through a function called at run time,
// which lets one template serve both classes.
template <const Class<GatewayState>& (*Cls)()>
PyObject* gateway_repr(PyObject* obj) {
  return entry([&] {
    auto self = Cls().borrow(obj);
    std::string name(Cls().name());
    // A missing path prints as a bare None while a given path is quoted, so a file that is itself
    // named None can be told apart.
    return to_python(name + "(pin_store=" + (self->pin_store_path ? identity::debug_quoted(*self->pin_store_path) : "None") + ")");
  });
}

// ---- construction ----

// The nonce counter's start: 64 random bits. A random source that fails
// would make the nonces predictable, so the process stops instead.
uint64_t first_delegation_nonce() {
  return orv::random::u64("FATAL: gateway delegation nonce getrandom failure ({}); aborting to avoid a predictable nonce");
}

// Both values absent means no delegation and is not an error. With both given, the chain must
// decode, its last link must name the leaf's entity, and the leaf must hold its secret key. The
// nonce is left for construct to fill in.
std::optional<core::GatewayDelegation> check_delegation_pair(std::optional<Shared<identity::IdentityValue>> leaf,
                                                             std::optional<std::vector<uint8_t>> chain) {
  if (!leaf && !chain) return std::nullopt;
  // The line above has already handled both being absent, so this is true when exactly one is
  // given.
  if (!leaf || !chain) throw value_error("delegation_leaf and delegation_chain must be provided together");
  auto decoded = orv::identity::DelegationChain::from_bytes(*chain);
  if (!decoded) throw value_error("delegation_chain is not a valid chain: InvalidFormat");
  const auto& keypair = (*leaf)->keypair();
  // The last link names the entity the rights were finally delegated to, and that has to be the
  // one whose key the gateway signs with.
  if (decoded->links().back().subject != keypair.entity_id()) {
    throw value_error("delegation_chain's leaf does not match delegation_leaf's entity id");
  }
  auto secret = keypair.try_secret_bytes();
  if (!secret) {
    throw value_error("delegation_leaf must hold its secret key: a public-only identity cannot sign delegation headers");
  }
  core::GatewayDelegation d;
  // The chain is kept in its encoded form; the decoded copy serves only the checks above, so the
  // bytes may be moved out now.
  d.chain = std::move(*chain);
  // Builds a keypair of the gateway's own from the seed, so the gateway holds no reference to the
  // Python identity object after construction.
  d.leaf = std::make_shared<const orv::identity::EntityKeypair>(orv::identity::EntityKeypair::from_seed(*secret));
  return d;
}

// Payments act under the node's own identity, not the delegation leaf. One copy of that identity
// serves the flow, the pay client and the asset registry, and the flow and the client read the
// same clock. The config is taken by value because its addresses and callables are moved out.
std::shared_ptr<const flow::McpPaymentGate> build_payment_gate(const std::shared_ptr<orv::mesh::MeshNode>& node,
                                                               payments::PaymentConfig config,
                                                               op::PaymentProfile profile) {
  auto identity = std::make_shared<const orv::identity::EntityKeypair>(node->identity());
  auto f = std::make_shared<flow::PaymentFlow>();
  f->identity = identity;
  f->clock = Clock::system();
  f->pay_client = std::make_shared<flow::PayClient>(node, identity, f->clock);
  f->policy = std::make_shared<const op::SpendPolicy>(config.policy_path, profile, config.mock_auto_allow,
                                                      op::AssetRegistry::builtin(identity->entity_id()));
  // Each signer is optional and independent. A chain family without one simply gets no entry in
  // the map; "eip155" is the CAIP-2 namespace for EVM chains.
  if (config.evm) {
    f->signers["eip155"] = payments::python_signer(op::SignerKind::Evm, std::move(config.evm->address),
                                                   std::move(config.evm->callable));
  }
  if (config.svm) {
    f->signers["solana"] = payments::python_signer(op::SignerKind::Svm, std::move(config.svm->address),
                                                   std::move(config.svm->callable));
  }
  if (config.xrpl) {
    f->signers["xrpl"] = payments::python_signer(op::SignerKind::Xrpl, std::move(config.xrpl->address),
                                                 std::move(config.xrpl->callable));
  }
  return std::make_shared<const flow::McpPaymentGate>(std::move(f));
}

// Both classes: the parameters in signature order, `a2a_purchase_path`
// only on the blocking one.
GatewayState construct(Args& a, bool blocking) {
  // The numbers are positions in the Python signatures declared below, from mesh at 0 to
  // payment_signer_xrpl at 12. Moving a parameter there means changing its number here.
  auto mesh = a.borrow(0, mesh::orv_mesh());
  std::optional<std::string> pin_store_path = a.get<std::optional<std::string>>(1);
  std::optional<Shared<identity::IdentityValue>> leaf;
  if (a.present(2)) leaf.emplace(a.borrow(2, identity::identity_class()));
  std::optional<std::vector<uint8_t>> chain = a.get<std::optional<std::vector<uint8_t>>>(3);
  std::optional<std::string> policy_path = a.get<std::optional<std::string>>(4);
  std::optional<std::string> profile = a.get<std::optional<std::string>>(5);
  const bool mock_auto_allow = a.get_or<bool>(6, false);
  std::optional<std::string> evm_address = a.get<std::optional<std::string>>(7);
  // Signer callables are fetched as raw pointers here and turned into owned references, or
  // nothing, by payment_signer_from_python below.
  PyObject* evm = a.raw(8);
  std::optional<std::string> svm_address = a.get<std::optional<std::string>>(9);
  PyObject* svm = a.raw(10);
  std::optional<std::string> xrpl_address = a.get<std::optional<std::string>>(11);
  PyObject* xrpl = a.raw(12);
  std::optional<std::string> purchase_path;
  // Position 13 exists only in the blocking signature, so it must not be read for the awaitable
  // class.
  if (blocking) purchase_path = a.get<std::optional<std::string>>(13);

  // The arguments are checked before the node is, so a wrong delegation pair is reported as such
  // even when the mesh has been shut down.
  std::optional<core::GatewayDelegation> delegation = check_delegation_pair(std::move(leaf), std::move(chain));
  std::optional<Ref> evm_callable = payments::payment_signer_from_python(evm);
  std::optional<Ref> svm_callable = payments::payment_signer_from_python(svm);
  std::optional<Ref> xrpl_callable = payments::payment_signer_from_python(xrpl);
  // An empty result means that payments are not configured, and the later steps branch on that.
  std::optional<payments::PaymentConfig> payment = payments::payment_signers_from_kwargs(
      std::move(policy_path), std::move(profile), mock_auto_allow, std::move(evm_address), std::move(evm_callable),
      std::move(svm_address), std::move(svm_callable), std::move(xrpl_address), std::move(xrpl_callable));

  // Has to come before the lines below, which use the node and the mesh's guard.
  if (!mesh->node) throw runtime_error(kNodeShutDown);
  GatewayState s;
  s.node = mesh::node_keeping_runtime(*mesh);
  s.runtime = mesh->guard;
  s.pin_store_path = std::move(pin_store_path);
  core::GatewayOptions options;
  if (delegation) {
    // A starting nonce is drawn only when there is a delegation to sign, so a gateway without one
    // doesn't depend on the random source.
    delegation->first_nonce = first_delegation_nonce();
    options.delegation = std::move(delegation);
  }
  auto gateway = core::MeshGateway::create(s.node, std::move(options));
  if (!gateway) throw value_error(gateway.error());
  s.mesh_gateway = std::move(*gateway);

  if (!payment) {
    s.payment_profile = "production";
    // Only the blocking class can get here with a path, since the variable stays empty for the
    // awaitable one.
    if (purchase_path) {
      throw value_error(
          "a2a_purchase_path requires payment_policy_path (the shared spend-policy store every outbound payment is "
          "reserved against) — a purchase store with no spend policy would record payments nothing ever authorized");
    }
  } else {
    // The path and the profile name are copied out first because `payment` is moved into
    // build_payment_gate a few lines down.
    s.payment_policy_path = payment->policy_path;
    s.payment_profile = payment->profile;
    auto parsed = op::parse_payment_profile(payment->profile);
    // An unknown profile name stops construction, so no gate is ever built with a profile that
    // didn't parse.
    if (!parsed) throw value_error(op::unknown_profile_message(payment->profile));
    s.payment_gate = build_payment_gate(s.node, std::move(*payment), *parsed);
  }
  s.consent = std::make_shared<const ConsentSets>();
  return s;
}

Ref sync_new(PyTypeObject* subtype, Args& a) { return sync_class.create(subtype, construct(a, true)); }
Ref async_new(PyTypeObject* subtype, Args& a) { return async_class.create(subtype, construct(a, false)); }

// Functions that gateway_repr takes as template arguments; they are called only when a repr is
// requested, after the classes have been constructed.
const Class<GatewayState>& sync_cls() { return sync_class; }
const Class<GatewayState>& async_cls() { return async_class; }

// ---- declarations ----

const ConstructorDecl<GatewayState> kSyncNew{
    &sync_class,
    "CapabilityGateway(mesh, pin_store_path=None, delegation_leaf=None, delegation_chain=None, "
    "payment_policy_path=None, payment_profile=None, payment_unsafe_mock_auto_allow=False, "
    "payment_signer_address=None, payment_signer=None, payment_signer_svm_address=None, payment_signer_svm=None, "
    "payment_signer_xrpl_address=None, payment_signer_xrpl=None, a2a_purchase_path=None)\n--\n\n"
    "A live, consent-gated capability gateway over an embedded `OrvMesh` node.\n\n"
    "Construct it with `CapabilityGateway(mesh, pin_store_path=...)` where `mesh` is a started `OrvMesh`. "
    "`pin_store_path` should be the machine-shared pin store (the file of `orv mcp pin`) so that approvals are "
    "honoured in both directions; omitting it keeps consent in memory, where every gated capability always "
    "requires approval because nothing can grant it. The methods release the interpreter lock while the mesh "
    "call is in flight, so asyncio code can await them through `asyncio.to_thread`, or use "
    "`AsyncCapabilityGateway`.",
    sync_new};
// Ends at position 12, which is why construct is told not to read a purchase path for this class.
const ConstructorDecl<GatewayState> kAsyncNew{
    &async_class,
    "AsyncCapabilityGateway(mesh, pin_store_path=None, delegation_leaf=None, delegation_chain=None, "
    "payment_policy_path=None, payment_profile=None, payment_unsafe_mock_auto_allow=False, "
    "payment_signer_address=None, payment_signer=None, payment_signer_svm_address=None, payment_signer_svm=None, "
    "payment_signer_xrpl_address=None, payment_signer_xrpl=None)\n--\n\n"
    "The awaitable dual of `CapabilityGateway`: the same `search` / `describe` / `invoke` as coroutines. Each "
    "awaits the gateway operation on the mesh's own runtime (spawned there so that socket I/O stays on the right "
    "reactor) and resolves to the same structured JSON string.",
    async_new};

const MethodDecl<GatewayState> kSyncSearch{
    &sync_class, "search",
    "search($self, query)\n--\n\nThe bridged capabilities on the mesh whose name or description contains `query` "
    "(Unicode case ignored; an empty query lists all), as JSON: {\"capabilities\": [...], \"status\": \"ok\"}, "
    "each row marked with `requires_approval`.",
    sync_search};
const MethodDecl<GatewayState> kSyncDescribe{
    &sync_class, "describe",
    "describe($self, cap_id)\n--\n\nThe full descriptor of the capability `provider/capability` as JSON, with "
    "`requires_approval`; an error document (`not_found`, `transport_error`, ...) when it cannot be described.",
    sync_describe};
const MethodDecl<GatewayState> kSyncInvoke{
    &sync_class, "invoke",
    "invoke($self, cap_id, arguments_json=\"{}\")\n--\n\nInvoke the capability `provider/capability` with a JSON "
    "object of arguments, behind the schema check, the consent gate (the pin store) and, for a priced capability, "
    "the payment flow. Returns one JSON document whose `status` names the outcome (`ok`, `validation_error`, "
    "`requires_approval`, `requires_payment_approval`, `not_found`, `denied`, ...); never raises for an outcome.",
    sync_invoke};
// The awaitable methods need declarations of their own because a declaration is tied to one class,
// even though both classes share the method bodies.
const MethodDecl<GatewayState> kAsyncSearch{
    &async_class, "search", "search($self, query)\n--\n\nAwaitable :meth:`CapabilityGateway.search`.", async_search};
const MethodDecl<GatewayState> kAsyncDescribe{
    &async_class, "describe", "describe($self, cap_id)\n--\n\nAwaitable :meth:`CapabilityGateway.describe`.",
    async_describe};
const MethodDecl<GatewayState> kAsyncInvoke{
    &async_class, "invoke",
    "invoke($self, cap_id, arguments_json=\"{}\")\n--\n\nAwaitable :meth:`CapabilityGateway.invoke`.", async_invoke};

const GetterDecl<GatewayState> kSyncPinPath{&sync_class, "pin_store_path",
                                            "The pin store path given at construction, or None.", get_pin_store_path};
const GetterDecl<GatewayState> kAsyncPinPath{&async_class, "pin_store_path",
                                             "The pin store path given at construction, or None.", get_pin_store_path};

// Methods and getters each have a table per class, closed by an end entry that Python stops at;
// additions go before it.
PyMethodDef sync_methods[] = {method<kSyncSearch>(), method<kSyncDescribe>(), method<kSyncInvoke>(), kMethodEnd};
PyMethodDef async_methods[] = {method<kAsyncSearch>(), method<kAsyncDescribe>(), method<kAsyncInvoke>(), kMethodEnd};
PyGetSetDef sync_getset[] = {getter<kSyncPinPath>(), kGetSetEnd};
PyGetSetDef async_getset[] = {getter<kAsyncPinPath>(), kGetSetEnd};
// The repr is given as a raw slot, whose function field is a void pointer, hence the cast. The
// zero entry ends the list.
PyType_Slot sync_slots[] = {constructor<kSyncNew>(), {Py_tp_repr, reinterpret_cast<void*>(&gateway_repr<&sync_cls>)},
                            {0, nullptr}};
PyType_Slot async_slots[] = {constructor<kAsyncNew>(),
                             {Py_tp_repr, reinterpret_cast<void*>(&gateway_repr<&async_cls>)},
                             {0, nullptr}};

// Both definitions stay below the constructor declarations and tables because they read the doc
// text from them while being constructed.
const Class<GatewayState> sync_class({.name = "_orv.CapabilityGateway",
                                      .doc = kSyncNew.doc,
                                      .methods = sync_methods,
                                      .getset = sync_getset,
                                      .slots = sync_slots});
const Class<GatewayState> async_class({.name = "_orv.AsyncCapabilityGateway",
                                       .doc = kAsyncNew.doc,
                                       .methods = async_methods,
                                       .getset = async_getset,
                                       .slots = async_slots});

}  // namespace

void register_gateway_classes(ModuleBuilder& m) {
  m.add_class(sync_class.type());
  m.add_class(async_class.type());
}

}  // namespace orv::py::mcp
