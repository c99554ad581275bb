// PaymentHttpClient and AsyncPaymentHttpClient: GET a resource, paying an
// x402 demand under the caller's spend policy. Each object owns its own
// runtime (two workers); a payment outcome is returned as status JSON,
// never raised.
//
// A fetch task holds a share of its runtime's guard: dropping the client
// while a fetch is under way does not stop the runtime under it, so a
// payment that has started is finished and recorded.
#include <memory>
#include <optional>
#include <string>

#include "common/async.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/function.h"
#include "core/runtime_guard.h"
#include "identity/identity_family.h"
#include "payments/paid_fetch.h"
#include "payments/payments_family.h"
#include "payments/signers.h"

namespace orv::py::payments {
namespace {

namespace op = orv::payments;

// Members are destroyed in reverse order, so a client value lets go of its client before its share
// of the runtime. Both are shared pointers because an async fetch takes its own copies.
struct ClientValue {
  std::shared_ptr<RuntimeGuard> guard;
  std::shared_ptr<op::PaymentHttpClient> client;
};

// Declared ahead of their definitions at the end of the namespace: the constructors below name
// these objects, and the definitions in turn need the method and slot tables.
extern const Class<ClientValue> sync_http_class;
extern const Class<ClientValue> async_http_class;

// Common constructor body of both classes. Arguments are converted first, then the payment
// settings, runtime and client are built; any failure throws, and the locals release what was
// already made.
ClientValue build_client(Args& a) {
  // Required: the spend policy is the only gate an outbound 402 payment
  // passes, so None is refused by the conversion like any other non-str.
  std::string policy_path = a.get<PathText>(0).text;
  std::optional<std::string> profile = a.get<std::optional<std::string>>(1);
  bool mock_auto_allow = a.get_or<bool>(2, false);
  std::optional<std::string> address = a.get<std::optional<std::string>>(3);
  PyObject* signer_obj = a.raw(4);
  std::optional<Shared<identity::IdentityValue>> ident;
  // An omitted argument and an explicit None both leave ident empty. The borrow lasts until the
  // function returns, because the keypair is read through it further down.
  if (a.present(5) && a.raw(5) != Py_None) ident.emplace(a.borrow(5, identity::identity_class()));
  std::optional<std::string> destination = a.get<std::optional<std::string>>(6);

  // PublicOnly holds when the argument is omitted or None. Other text replaces it only if it
  // parses; an unknown value raises ValueError before a runtime exists.
  op::DestinationPolicy dp = op::DestinationPolicy::PublicOnly;
  if (destination) {
    auto parsed = op::parse_destination_policy(*destination);
    if (!parsed) throw value_error(parsed.error());
    dp = *parsed;
  }
  // The path, profile and address are moved out here, so later code must read them from payment
  // and not from the locals.
  PaymentConfig payment =
      payment_config_for_http_client(std::move(policy_path), std::move(profile), mock_auto_allow, std::move(address),
                                     signer_obj);

  orv::RuntimeOptions ro;
  // These limits are per client object: three clients ask for six workers in total.
  ro.worker_threads = 2;
  ro.max_blocking_threads = 512;
  auto guard = RuntimeGuard::create(ro);
  if (!guard) throw runtime_error("http client runtime: " + guard.error().message);
  auto prof = op::parse_payment_profile(payment.profile);
  if (!prof) throw value_error(op::unknown_profile_message(prof.error()));

  op::PaymentHttpClientConfig config;
  config.policy_path = payment.policy_path;
  config.profile = *prof;
  config.unsafe_mock_auto_allow = payment.mock_auto_allow;
  if (ident) config.identity = (*ident)->shared->shared_keypair();
  config.destination = dp;
  // Without a configured signer the map gets no entry. eip155 is the chain namespace for EVM
  // networks. The address and callable are moved out, so payment.evm must not be read afterwards.
  if (payment.evm) {
    config.signers["eip155"] =
        python_signer(op::SignerKind::Evm, std::move(payment.evm->address), std::move(payment.evm->callable));
  }
  auto client = op::PaymentHttpClient::create(std::move(config));
  if (!client) throw runtime_error("http client: " + client.error());
  return ClientValue{std::move(*guard), std::move(*client)};
}

// Builds Python objects, so it must run with the GIL held, after the network work is over.
// PyTuple_Pack takes its own reference to each item, which is why both Refs keep theirs.
Ref outcome_tuple(op::FetchOutcome o) {
  Ref status = to_python(o.status_json());
  // Only these two kinds hand over a body: a denied fetch gives (status, b"") even if o.body held
  // something.
  bool with_body = o.kind == op::FetchOutcome::Kind::Fetched || o.kind == op::FetchOutcome::Kind::Paid;
  Ref body = with_body ? bytes(Bytes(reinterpret_cast<const std::uint8_t*>(o.body.data()), o.body.size())) : bytes(Bytes{});
  return take(PyTuple_Pack(2, status.get(), body.get()));
}

// build_client runs before create, so a bad argument throws before an instance is made. Passing
// subtype on lets a Python subclass get an instance of its own type.
Ref sync_http_new(PyTypeObject* subtype, Args& a) { return sync_http_class.create(subtype, build_client(a)); }
Ref async_http_new(PyTypeObject* subtype, Args& a) { return async_http_class.create(subtype, build_client(a)); }

Ref sync_fetch(Shared<ClientValue>& self, Args& a) {
  std::string url = a.get<std::string>(0);
  std::shared_ptr<op::PaymentHttpClient> client = self->client;
  op::FetchOutcome o = self->guard->block_on(client->fetch_paid(std::move(url)));
  return outcome_tuple(std::move(o));
}

// Parameters are taken by value so that the coroutine frame owns them; references would dangle
// once async_fetch returns.
asio::awaitable<void> run_fetch(std::shared_ptr<RuntimeGuard> guard, std::shared_ptr<op::PaymentHttpClient> client,
                                std::string url, std::shared_ptr<std::optional<op::FetchOutcome>> cell) {
  // The cell is filled only after the fetch completes, so it is either empty or holds a whole
  // outcome.
  cell->emplace(co_await client->fetch_paid(std::move(url)));
  (void)guard;  // keeps the runtime this task runs on alive until it ends
}

// Reads the cell only after the join, since run_fetch writes it on another runtime thread and no
// lock protects it. A failed join and an empty cell each become a RuntimeError.
asio::awaitable<op::FetchOutcome> await_fetch(orv::JoinHandle handle, std::shared_ptr<std::optional<op::FetchOutcome>> cell) {
  auto joined = co_await handle.join();
  if (!joined) throw runtime_error("http fetch task failed: " + joined.error().message);
  if (!*cell) throw runtime_error("http fetch task failed: the task ended without a result");
  co_return std::move(**cell);
}

// Hands the fetch to the client's own runtime, then returns an awaitable that waits for it. Work
// is therefore submitted by the call itself, not by the first await.
Ref async_fetch(Shared<ClientValue>& self, Args& a) {
  std::string url = a.get<std::string>(0);
  auto cell = std::make_shared<std::optional<op::FetchOutcome>>();
  // The cell is copied here and moved on the next line, giving the writer and the reader a share
  // each; the last one to finish frees it.
  orv::JoinHandle handle = self->guard->spawn(run_fetch(self->guard, self->client, std::move(url), cell));
  // The coroutine carries only C++ values; this converter makes the Python tuple at the end.
  return spawn_awaitable(await_fetch(std::move(handle), std::move(cell)),
                         [](op::FetchOutcome o) { return outcome_tuple(std::move(o)); });
}

// Fixed text, so no policy path or signer address shows up in a repr.
PyObject* sync_http_repr(PyObject*) { return PyUnicode_FromString("PaymentHttpClient()"); }
PyObject* async_http_repr(PyObject*) { return PyUnicode_FromString("AsyncPaymentHttpClient()"); }

// The text before the "--" line is the signature CPython shows. Its order must match the indexes
// in build_client: identity is sixth, hence index 5.
const ConstructorDecl<ClientValue> kSyncHttpNew{
    &sync_http_class,
    "PaymentHttpClient(payment_policy_path, payment_profile=None, payment_unsafe_mock_auto_allow=False, "
    "payment_signer_address=None, payment_signer=None, identity=None, destination_policy=None)\n--\n\n"
    "GET a URL, paying if the server demands it (HTTP 402 with an x402 v2 demand); returns the status JSON and the "
    "raw body bytes.\n\nTakes the same payment keyword arguments as CapabilityGateway, except that "
    "payment_policy_path is required: the caller's spend policy is the whole gate for outbound payments. identity "
    "is an optional payer Identity handle; omit it for an ephemeral one.",
    sync_http_new};
const ConstructorDecl<ClientValue> kAsyncHttpNew{
    &async_http_class,
    "AsyncPaymentHttpClient(payment_policy_path, payment_profile=None, payment_unsafe_mock_auto_allow=False, "
    "payment_signer_address=None, payment_signer=None, identity=None, destination_policy=None)\n--\n\n"
    "The awaitable dual of PaymentHttpClient: fetch_paid is a coroutine resolving to the same (status_json, body) "
    "tuple.",
    async_http_new};

const MethodDecl<ClientValue> kSyncFetch{
    &sync_http_class, "fetch_paid",
    "fetch_paid($self, url)\n--\n\n"
    "GET url, paying if the server answers 402. Returns (status_json, body): status is one of fetched, paid, "
    "requires_payment_approval, denied, provider_refused, transport_error; body is the raw response bytes (empty "
    "for the outcomes without one). Never raises for a payment outcome; releases the GIL while in flight.",
    sync_fetch};
const MethodDecl<ClientValue> kAsyncFetch{&async_http_class, "fetch_paid",
                                          "fetch_paid($self, url)\n--\n\nThe awaitable PaymentHttpClient.fetch_paid.",
                                          async_fetch};

// CPython scans up to the end marker and keeps pointers into the table, so it needs static
// storage.
PyMethodDef sync_http_methods[] = {method<kSyncFetch>(), kMethodEnd};
PyMethodDef async_http_methods[] = {method<kAsyncFetch>(), kMethodEnd};
PyType_Slot sync_http_slots[] = {
    constructor<kSyncHttpNew>(), {Py_tp_repr, reinterpret_cast<void*>(&sync_http_repr)}, {0, nullptr}};
PyType_Slot async_http_slots[] = {
    constructor<kAsyncHttpNew>(), {Py_tp_repr, reinterpret_cast<void*>(&async_http_repr)}, {0, nullptr}};

// The doc is taken from the constructor declaration, which must stay above this line: objects in
// one file are initialised in order of definition.
const Class<ClientValue> sync_http_class({.name = "_orv.PaymentHttpClient",
                                          .doc = kSyncHttpNew.doc,
                                          .methods = sync_http_methods,
                                          .slots = sync_http_slots});
const Class<ClientValue> async_http_class({.name = "_orv.AsyncPaymentHttpClient",
                                           .doc = kAsyncHttpNew.doc,
                                           .methods = async_http_methods,
                                           .slots = async_http_slots});

}  // namespace

// Sits outside the unnamed namespace so that module setup in another file can call it.
void register_payment_http_classes(ModuleBuilder& m) {
  m.add_class(sync_http_class.type());
  m.add_class(async_http_class.type());
}

}  // namespace orv::py::payments
