// PaymentProvider: the supply side of paid tools on an embedded mesh node.
// Construction stands up one payment engine behind the quote and pay
// services; publish_paid_tools publishes priced tools whose every call the
// provider's payment gate admits from that engine's store, so a quote paid
// over the wire is the quote the gate redeems, once.
//
// Paid publication fails closed: a tool without a price is refused, never
// published free.
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "core/convert.h"
#include "core/function.h"
#include "core/list_arguments.h"
#include "core/runtime_guard.h"
#include "identity/conversions.h"
#include "mcp/mcp_family.h"
#include "mcp/publish.h"
#include "mesh/mesh_family.h"
#include "mesh/mesh_rpc.h"
#include "payments/asset_registry.h"
#include "payments/destination_policy.h"
#include "payments/facilitator_client.h"
#include "payments/flow/provider_gate.h"
#include "payments/flow/quote_service.h"
#include "payments/http_client.h"
#include "payments/mock_facilitator.h"
#include "payments/payment_engine.h"
#include "payments/url.h"

namespace orv::py::mcp {
namespace {

namespace op = orv::payments;
namespace flow = orv::payments::flow;

constexpr const char* kNodeShutDown = "MeshNode has been shut down";
constexpr const char* kNoBackend =
    "PaymentProvider: no settlement backend configured. Pass facilitator_url=\"https://...\" to settle for real "
    "(build with --features payments-http), or unsafe_dev_mock_facilitator=True to settle against the in-process "
    "mock, which moves no value. There is no default: a provider that publishes priced tools without a real "
    "facilitator serves for free.";
constexpr const char* kBothBackends =
    "PaymentProvider: pass either facilitator_url or unsafe_dev_mock_facilitator=True, not both — the mock settles "
    "nothing, so pairing it with a real facilitator URL is ambiguous about which one you meant";
constexpr const char* kMockWarning =
    "WARNING: PaymentProvider is using the MOCK facilitator. Quotes are signed, billing events are emitted, and tools "
    "are served — but NO VALUE MOVES. Development and conformance only.\n";
constexpr const char* kEmptyPricing =
    "publish_paid_tools requires a non-empty pricing map (tool name -> orv.pricing.terms@1 JSON from "
    "build_pricing_terms); use OrvMesh.publish_tools for free tools";

// The runtime guard is declared first so that it goes last.
struct ProviderValue {
  std::shared_ptr<RuntimeGuard> guard;
  // A copy of the id's bytes, so that the getter can answer without going back to the node.
  std::vector<uint8_t> provider_entity_id;
  std::string registry_version;
  // Held through a deleter that closes before it frees, so letting go of the last reference is
  // what stops the quote and pay services.
  std::shared_ptr<flow::PaymentServices> services;
  std::shared_ptr<const op::PaymentEngine> engine;
  std::shared_ptr<orv::mesh::MeshNode> node;
  std::optional<std::filesystem::path> billing_log_path;
  // Kept after the engine is built because each publication hands it to its gate, which must look
  // at the state of this same engine.
  std::filesystem::path state_path;
  bool require_invocation_binding = true;
};
// Declared ahead because the constructor and the method declarations refer to the class, while its
// definition at the end needs the tables made from them.
extern const Class<ProviderValue> provider_class;

// Closing the handles withdraws both services.
struct ClosingServices {
  void operator()(flow::PaymentServices* s) const {
    // Closing comes first, while the object is still whole; this runs once, when the last shared
    // reference goes.
    s->close();
    delete s;
  }
};

// Trailing slashes are cut before the checks, so a URL ending in "//" loses both and the messages
// show the trimmed form. The endpoint, its parsed form and its host are then checked in turn, and
// each failure becomes a ValueError raised before a client exists.
std::shared_ptr<const op::Facilitator> real_facilitator(std::string url, std::optional<std::string> token) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  const std::string outer = "PaymentProvider facilitator: ";
  if (auto e = op::check_endpoint(url); !e) throw value_error(outer + "facilitator " + e.error());
  auto parsed = op::parse_url(url);
  if (!parsed) throw value_error(outer + "facilitator endpoint `" + url + "`: " + parsed.error());
  if (auto h = op::check_url_host(op::DestinationPolicy::AllowPrivate, *parsed); !h) {
    throw value_error(outer + "facilitator endpoint: " + h.error());
  }
  op::PolicedHttpClient::Options options;
  // The same policy as in the host check above; if the two differed, a host accepted at
  // construction could be refused when the client is used.
  options.policy = op::DestinationPolicy::AllowPrivate;
  auto client = op::PolicedHttpClient::build(std::move(options));
  if (!client) throw value_error(outer + client.error());
  // The URL is moved only here, after the last message that quotes it. Without a token the client
  // is built with no_auth.
  return std::make_shared<op::FacilitatorClient>(std::move(url), std::move(*client),
                                                 token ? op::bearer_auth(std::move(*token)) : op::no_auth());
}

Ref provider_new(PyTypeObject* subtype, Args& a) {
  auto mesh = a.borrow(0, mesh::orv_mesh());
  std::string state_path = a.get<std::string>(1);
  std::optional<std::string> billing_log_path = a.get<std::optional<std::string>>(2);
  std::optional<std::string> facilitator_url = a.get<std::optional<std::string>>(3);
  std::optional<std::string> auth_token = a.get<std::optional<std::string>>(4);
  const bool mock = a.get_or<bool>(5, false);
  const bool require_binding = a.get_or<bool>(6, true);
  // All arguments have been converted by now, so a wrong argument type is reported ahead of a node
  // that has been shut down.
  if (!mesh->node) throw runtime_error(kNodeShutDown);

  ProviderValue v;
  // The guard is shared with the mesh, so the runtime stays up for as long as this provider needs
  // it, even if the Python mesh object goes first.
  v.guard = mesh->guard;
  v.node = mesh::node_keeping_runtime(*mesh);
  auto identity = std::make_shared<const orv::identity::EntityKeypair>(v.node->identity());
  const auto& entity = identity->entity_id();
  v.provider_entity_id.assign(entity.bytes.begin(), entity.bytes.end());

  std::shared_ptr<const op::Facilitator> backend;
  // Exactly one backend must be chosen: neither and both are refused, and there is no silent
  // default. An empty URL string still counts as given and goes on to the endpoint checks.
  if (!facilitator_url && !mock) throw value_error(kNoBackend);
  if (facilitator_url && mock) throw value_error(kBothBackends);
  if (mock) {
    std::fputs(kMockWarning, stderr);
    // Flushed at once so that the warning is out before the provider starts serving.
    std::fflush(stderr);
    backend = std::make_shared<op::MockFacilitator>();
  } else {
    backend = real_facilitator(std::move(*facilitator_url), std::move(auth_token));
  }
  op::EngineConfig config;
  config.identity = identity;
  // The registry follows the backend: the mock gets the builtin one, a real facilitator the
  // production one. Changing one choice without the other would quote assets under a registry that
  // does not belong to the settlement in use.
  config.registry = mock ? op::AssetRegistry::builtin(entity) : op::AssetRegistry::production(entity);
  // This and the billing path below are read before `config` is moved into the engine; afterwards
  // its fields can no longer be relied on.
  v.registry_version = config.registry.version;
  config.facilitator = std::move(backend);
  config.state_path = state_path;
  if (billing_log_path) config.billing_log_path = *billing_log_path;
  v.billing_log_path = config.billing_log_path;
  auto engine = op::PaymentEngine::create(std::move(config));
  if (!engine) throw runtime_error("payment engine: " + engine.error().to_string());
  v.engine = std::move(*engine);
  v.state_path = state_path;
  v.require_invocation_binding = require_binding;

  auto state = std::make_shared<flow::ProviderPaymentState>();
  // The wire services share this very engine, so quotes and payments arriving over the mesh are
  // recorded by the engine the provider holds.
  state->engine = v.engine;
  state->clock = Clock::system();
  auto served = flow::serve_payment_services(orv::mesh::MeshRpc(v.node), state, &v.guard->runtime());
  if (!served) throw runtime_error("serve payments: " + served.error().to_string());
  // The services move to the heap under the closing deleter. From here on, an exception while the
  // Python object is created also closes them, as `v` is unwound.
  v.services = std::shared_ptr<flow::PaymentServices>(new flow::PaymentServices(std::move(*served)), ClosingServices{});
  return provider_class.create(subtype, std::move(v));
}

Ref get_entity_id(Shared<ProviderValue>& self) { return bytes(Bytes(self->provider_entity_id)); }
Ref get_registry_version(Shared<ProviderValue>& self) { return to_python(self->registry_version); }

// ---- publish_paid_tools ----

std::map<std::string, std::string> pricing_argument(Args& a, size_t i) {
  Dict d = a.get<Dict>(i);
  std::map<std::string, std::string> out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  try {
    // PyDict_Next lends its references and requires that the dict is not changed in the loop; key
    // and value are copied into strings straight away.
    while (PyDict_Next(d.obj, &pos, &key, &value)) {
      out[from_python<std::string>(key)] = from_python<std::string>(value);
    }
  } catch (Error& e) {
    // The failure is passed on with the argument's index, so the caller learns that `pricing` held
    // the bad entry.
    a.fail(i, std::move(e));
  }
  return out;
}

// For the names a and b the result is ["a", "b"]; the comma goes before every name but the first.
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += identity::debug_quoted(names[i]);
  }
  return out + "]";
}

Ref publish_paid_tools(Shared<ProviderValue>& self, Args& a) {
  LocalTools t;
  t.tools = extract_tools_argument(a.raw(0));
  t.callback = Ref::borrow(a.get<Object>(1).obj);
  std::map<std::string, std::string> pricing = pricing_argument(a, 2);
  // An empty version stands for "not given"; publish_local_tools replaces it with "0".
  t.version = a.present(3) ? a.get<std::string>(3) : std::string();
  t.owner_origin = a.get<std::optional<uint64_t>>(4);
  t.allow_any_caller = a.present(5) ? a.get<bool>(5) : false;
  // Tested on its own because an empty tool list would pass the per-tool check below with nothing
  // unpriced.
  if (pricing.empty()) throw value_error(kEmptyPricing);
  // All unpriced names are gathered before refusing, so the caller can correct them in one go.
  // With tools a and b but a price for a alone, the message lists ["b"] and neither tool is
  // published.
  std::vector<std::string> unpriced;
  for (const auto& tool : t.tools) {
    if (!pricing.contains(tool.name)) unpriced.push_back(tool.name);
  }
  if (!unpriced.empty()) {
    throw value_error("publish_paid_tools: " + quoted_names(unpriced) +
                      " have no pricing entry (would publish free) — every tool needs a orv.pricing.terms@1 entry "
                      "keyed by its name, or use OrvMesh.publish_tools for free tools");
  }
  // Each publication gets its own gate. It is given the path of the engine's state, not the engine
  // object, so the path must be the one the engine was created with.
  flow::ProviderGateConfig gate;
  gate.engine_state_path = self->state_path;
  gate.require_invocation_binding = self->require_invocation_binding;
  // The resulting handle shares the runtime guard but not the quote and pay services. If the
  // provider is dropped while the handle lives, those services close although the tools remain
  // published, and callers can no longer buy quotes there.
  return publish_local_tools(self->node, self->guard, std::move(t), std::move(pricing),
                             std::make_shared<flow::ProviderPaymentGate>(std::move(gate)));
}

// The argument order in this signature has to match the indexes read in provider_new, where the
// mesh is 0 and the binding flag 6.
const ConstructorDecl<ProviderValue> kNew{
    &provider_class,
    "PaymentProvider(mesh, state_path, billing_log_path=None, facilitator_url=None, facilitator_auth_token=None, "
    "unsafe_dev_mock_facilitator=False, require_invocation_binding=True)\n--\n\n"
    "A paid-capability provider over an embedded `OrvMesh` node — the supply\nside. Construction stands up one "
    "`PaymentEngine` behind the quote/pay\nwire; :meth:`publish_paid_tools` publishes priced tools gated by that\n"
    "same engine, so a quote paid over the wire is the quote the gate\nredeems. Hold the provider to keep the wire "
    "served.",
    provider_new};

const MethodDecl<ProviderValue> kPublishPaid{
    &provider_class, "publish_paid_tools",
    "publish_paid_tools($self, tools, callback, pricing, version=..., owner_origin=None, allow_any_caller=False)\n"
    "--\n\n"
    "Publish priced tools, gated by this provider's payment engine. As `OrvMesh.publish_tools`, but `pricing` maps "
    "every tool name to its orv.pricing.terms@1 JSON, and every call must present a paid quote, redeemed once. "
    "Returns a LocalPublicationHandle.",
    publish_paid_tools};

const GetterDecl<ProviderValue> kEntityId{
    &provider_class, "provider_entity_id",
    "The node's 32-byte mesh entity id — the provider identity these tools\nprice + quote under.", get_entity_id};
const GetterDecl<ProviderValue> kRegistryVersion{
    &provider_class, "registry_version",
    "The asset registry revision this provider issues quotes under — \"orv-production-1\" behind a real "
    "facilitator, \"orv-default-1\" behind the mock (which additionally carries the valueless mock asset).\n\n"
    "Call `build_pricing_terms` with `production_registry=True` exactly when this reads \"orv-production-1\". The "
    "getter makes the settlement backend observable: a provider configured with a facilitator URL can be shown "
    "never to have fallen back to the mock.",
    get_registry_version};

// CPython walks these tables until it meets an empty entry, so the end markers must stay last.
PyMethodDef provider_methods[] = {method<kPublishPaid>(), kMethodEnd};
PyGetSetDef provider_getset[] = {getter<kEntityId>(), getter<kRegistryVersion>(), kGetSetEnd};
PyType_Slot provider_slots[] = {constructor<kNew>(), {0, nullptr}};

// Defined after kNew because it copies the docstring from it: objects in one source file are
// initialized in the order they are written, so kNew is ready by then.
const Class<ProviderValue> provider_class({.name = "_orv.PaymentProvider",
                                           .doc = kNew.doc,
                                           .methods = provider_methods,
                                           .getset = provider_getset,
                                           .slots = provider_slots});

}  // namespace

void register_payment_provider(ModuleBuilder& m) { m.add_class(provider_class.type()); }

}  // namespace orv::py::mcp
