// OrgClient and AsyncOrgClient: a verified credential set bound to a live
// mesh node, and the protected calls made through it.
//
// The bound state sits in a slot that close() empties; every call loads its
// own reference first, so a close racing a call never cuts that call short,
// and the state (with its audience installs and node reference) goes when
// its last holder lets go. Blocking calls release the interpreter lock for
// planning and the network; awaited ones run on the binding runtime and
// fire their cancel token when the awaiting task is cancelled.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/awaitable.h"
#include "core/convert.h"
#include "core/exceptions.h"
#include "core/function.h"
#include "mesh/mesh_family.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/rpc/rpc_family.h"
#include "org/org_classes.h"
#include "org/org_family.h"
#include "sdk/org_calls.h"
#include "sdk/org_client.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::org {
namespace {

using orv::mesh::ClientStreamCall;
using orv::mesh::DuplexCall;
using orv::mesh::MeshNode;
using orv::mesh::MeshRpc;
using orv::mesh::RpcStream;
using orv::sdk::OrgError;

using mesh::kNodeShutDown;
// Used with two exception types: load_open() throws it as OrgCredentialsError for the calls and
// getters, while bound_org_client() throws it as ValueError when a closed client is passed as an
// argument.
constexpr const char* kClosed = "org:credentials:closed: this OrgClient has been closed";
constexpr const char* kAlreadyConsumed =
    "org:credentials:already_consumed: these OrgCredentials were already bound; construct a new set to bind again";

// What a bind made: the core client and the node it calls through.
struct Bound {
  // Bound is shared as const once it is built, so calls on several threads read these two pointers
  // without a lock. What changes over a client's life is the slot's pointer to the whole Bound.
  std::shared_ptr<orv::sdk::OrgClient> client;
  std::shared_ptr<MeshNode> node;
};

// Holds the one thing about a client that changes: whether it still has its Bound. The pointer
// goes from set to null and is never set again, so a caller that got null need not ask twice. The
// lock covers only the copy or swap of the pointer, never a call made through it.
class ClientSlot {
 public:
  explicit ClientSlot(std::shared_ptr<const Bound> b) : bound_(std::move(b)) {}
  std::shared_ptr<const Bound> load() const {
    // Copying a shared_ptr while another thread exchanges it is a data race, so even this read
    // takes the lock. The copy raises the use count, so a later empty() cannot free the state
    // under the reader.
    std::lock_guard<std::mutex> lock(mu_);
    return bound_;
  }
  std::shared_ptr<const Bound> load_open() const {
    auto b = load();
    // The test is on the local copy, not on the slot. A close() that lands between the load and
    // the return therefore changes nothing for this caller, who still gets a live state.
    if (!b) throw error(Exc::OrgCredentialsError, kClosed);
    return b;
  }
  // The previous state is released by the caller, outside the lock.
  std::shared_ptr<const Bound> empty() {
    std::lock_guard<std::mutex> lock(mu_);
    // Handing the old pointer out, instead of assigning null here, keeps the destruction of Bound
    // out of the locked region; otherwise a load() on another thread could wait for the client and
    // node to be released. A second call returns null.
    return std::exchange(bound_, nullptr);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Bound> bound_;
};

// Both classes: the mesh's runtime guard, the node, and the slot.
struct ClientValue {
  // Shared, and copied into each blocking call and each stream handle's context, so the guard
  // outlives this object for as long as one of them is in use.
  std::shared_ptr<RuntimeGuard> guard;
  // The same node as in Bound, kept outside the slot so that open_async can build its cancel
  // callback after the Bound reference has been moved into the opening coroutine.
  std::shared_ptr<MeshNode> node;
  std::shared_ptr<ClientSlot> slot;
};

// Declared ahead because bind and the method declarations refer to the class objects, while the
// class objects are built from tables made of those declarations. A namespace-scope const needs
// extern to be declared without an initializer.
extern const Class<ClientValue> client_cls;
extern const Class<ClientValue> async_client_cls;

// ---- the core work, on a runtime ----

asio::awaitable<Result<std::vector<uint8_t>, OrgError>> unary(std::shared_ptr<const Bound> b, std::string service,
                                                             std::vector<uint8_t> body) {
  // The arguments are taken by value so that they live in the coroutine frame: an asio awaitable
  // starts only when it is awaited, and the caller's locals may be gone by then. Holding b there
  // keeps *b->client valid across every suspension, even if close() empties the slot meanwhile. No
  // deadline or token is passed on, so cancel(token) cannot name this call.
  const MeshRpc rpc(b->node);
  co_return co_await orv::sdk::org_call(*b->client, rpc, std::move(service), std::move(body));
}

asio::awaitable<Result<std::vector<uint8_t>, OrgError>> unary_exported(std::shared_ptr<const Bound> b,
                                                                      std::string service,
                                                                      std::vector<uint8_t> body) {
  // Ownership is the same as in unary and only the core function differs, so a change to how the
  // state is held during a call belongs in both.
  const MeshRpc rpc(b->node);
  co_return co_await orv::sdk::org_call_exported(*b->client, rpc, std::move(service), std::move(body));
}

asio::awaitable<Result<RpcStream, OrgError>> open_streaming(std::shared_ptr<const Bound> b, std::string service,
                                                            std::vector<uint8_t> body, uint64_t deadline_ms,
                                                            uint64_t token) {
  // The token goes in with the opening itself, so a cancel from another thread can name the call
  // before there is a stream to close. This frame's reference to b ends with the opening;
  // open_sync or open_async then wraps the stream with the guard, node and token it needs
  // afterwards.
  const MeshRpc rpc(b->node);
  co_return co_await orv::sdk::org_call_streaming(*b->client, rpc, std::move(service), std::move(body), deadline_ms,
                                                  token);
}

asio::awaitable<Result<ClientStreamCall, OrgError>> open_client_stream(std::shared_ptr<const Bound> b,
                                                                       std::string service, uint64_t deadline_ms,
                                                                       uint64_t token) {
  // No request body exists yet: items are pushed later through the returned call object, so the
  // opening needs just the service, deadline and token.
  const MeshRpc rpc(b->node);
  co_return co_await orv::sdk::org_call_client_stream(*b->client, rpc, std::move(service), deadline_ms, token);
}

asio::awaitable<Result<DuplexCall, OrgError>> open_duplex(std::shared_ptr<const Bound> b, std::string service,
                                                          uint64_t deadline_ms, uint64_t token) {
  const MeshRpc rpc(b->node);
  co_return co_await orv::sdk::org_call_duplex(*b->client, rpc, std::move(service), deadline_ms, token);
}

// ---- bind ----

Ref bind_impl(Args& a, const Class<ClientValue>& cls) {
  // The order decides what a failure costs. Both borrows and the node check come before take(), so
  // a wrong argument or a shut-down mesh leaves the credentials usable. From take() on the set is
  // spent: if OrgClient::bind refuses it, it is not put back, and a retry with the same object
  // raises the already_consumed error.
  Shared<mesh::OrvMeshValue> mesh = a.borrow(0, mesh::orv_mesh());
  Shared<CredentialsValue> creds = a.borrow(1, org_credentials_class());
  std::shared_ptr<MeshNode> node = mesh::node_keeping_runtime(*mesh);
  if (!node) throw runtime_error(kNodeShutDown);
  std::optional<orv::sdk::OrgCredentials> set = creds->take();
  if (!set) throw error(Exc::OrgCredentialsError, kAlreadyConsumed);
  auto bound = orv::sdk::OrgClient::bind(node, std::move(*set));
  if (!bound) throw org_error_exception(bound.error());
  // node is copied here and moved on the next line. Moving it here would leave ClientValue::node
  // null, and the async cancel callback works through that pointer.
  auto state = std::make_shared<const Bound>(Bound{std::move(*bound), node});
  return cls.create(ClientValue{mesh->guard, std::move(node), std::make_shared<ClientSlot>(std::move(state))});
}

// Both classes store the same ClientValue. They differ in the class object that create() is called
// on, and so in the methods Python sees.
Ref bind_sync(Args& a) { return bind_impl(a, client_cls); }
Ref bind_async(Args& a) { return bind_impl(a, async_client_cls); }

// ---- shared members ----

Ref caller(Shared<ClientValue>& self) {
  // A closed client raises here instead of reporting its former identity. The local b keeps the
  // node alive while its id is read, even if another thread closes the client.
  auto b = self->slot->load_open();
  return bytes(b->node->identity().entity_id().bytes);
}
Ref acting_org(Shared<ClientValue>& self) {
  auto b = self->slot->load_open();
  return bytes(b->client->acting_org().bytes);
}
// Uses load() and not load_open(), since a closed client has to answer True here rather than
// raise.
Ref is_closed(Shared<ClientValue>& self) { return to_python(self->slot->load() == nullptr); }
Ref close(Shared<ClientValue>& self, Args&) {
  // Only the slot's reference is dropped. A call still running on another thread, or a pointer
  // obtained through bound_org_client(), keeps the Bound until it is done. A second close gets
  // null and has nothing to release, which makes the method idempotent.
  std::shared_ptr<const Bound> old = self->slot->empty();
  old.reset();
  return none();
}
Ref exit_(Shared<ClientValue>& self, Args& a) {
  // The exception arguments are not looked at. Returning False tells Python to let an exception
  // from the with body propagate once the client is closed.
  close(self, a);
  return to_python(false);
}
PyObject* enter_self(PyObject* self, PyObject*) {
  // A method must return a reference its caller owns, so self needs one more count; without it the
  // with statement would release a reference that belongs to someone else. The slot is not tested:
  // entering a closed client succeeds, and the first call on it raises.
  Py_INCREF(self);
  return self;
}

// ---- OrgClient ----

Ref call(Shared<ClientValue>& self, Args& a) {
  std::string service = a.get<std::string>(0);
  Bytes request = a.get<Bytes>(1);
  auto b = self->slot->load_open();
  // The request is copied into an owned vector because the coroutine runs while the interpreter
  // lock is released and must not depend on memory of a Python object.
  std::vector<uint8_t> body(request.begin(), request.end());
  std::shared_ptr<RuntimeGuard> guard = self->guard;
  // b is moved in, so the coroutine holds this call's reference to the state and gives it up when
  // the call ends. If close() ran in the meantime, that is the moment the state can go.
  auto r = guard->block_on(unary(std::move(b), std::move(service), std::move(body)));
  if (!r) throw org_error_exception(r.error());
  return bytes(*r);
}

Ref call_exported(Shared<ClientValue>& self, Args& a) {
  std::string service = a.get<std::string>(0);
  Bytes request = a.get<Bytes>(1);
  auto b = self->slot->load_open();
  std::vector<uint8_t> body(request.begin(), request.end());
  std::shared_ptr<RuntimeGuard> guard = self->guard;
  auto r = guard->block_on(unary_exported(std::move(b), std::move(service), std::move(body)));
  if (!r) throw org_error_exception(r.error());
  return bytes(*r);
}

Ref reserve_cancel_token(Shared<ClientValue>& self, Args&) {
  // Called for its check alone: the state is discarded, and a closed client raises instead of
  // handing out a token. The draw takes neither client nor node, so nothing is recorded here; the
  // token gains a meaning when it is passed to one of the streaming calls.
  self->slot->load_open();
  return to_python(mesh::draw_cancel_token());
}

Ref cancel(Shared<ClientValue>& self, Args& a) {
  const uint64_t token = a.get<uint64_t>(0);
  // Cancelling needs an open client: after close() this raises, even if a stream opened earlier is
  // still alive. Such a stream is then ended through its own handle.
  auto b = self->slot->load_open();
  mesh::cancel_call_token(*b->node, token);
  return none();
}

// Shared frame of the three blocking opens. Open is one of the open_* coroutines, created but not
// yet started, and Make is the factory for the matching Python handle, so the callers differ only
// in these two and in their arguments.
template <class Open, class Make>
Ref open_sync(Shared<ClientValue>& self, std::shared_ptr<const Bound> b, uint64_t token, Open open, Make make) {
  std::shared_ptr<RuntimeGuard> guard = self->guard;
  std::shared_ptr<MeshNode> node = b->node;
  b.reset();  // the open holds its own reference
  auto r = guard->block_on(std::move(open));
  if (!r) throw org_error_exception(r.error());
  // The handle's context carries the guard and node, which it needs for later operations, but not
  // the Bound. The last field tells the two frames apart: true for blocking handles made here,
  // false in open_async. token is 0 when the caller reserved none.
  return make(std::move(*r), mesh::OrgCallContext{guard, std::move(node), token, true});
}

Ref call_streaming(Shared<ClientValue>& self, Args& a) {
  std::string service = a.get<std::string>(0);
  Bytes request = a.get<Bytes>(1);
  // Positions follow the text signature. The request takes position 1 here, so deadline and token
  // sit at 2 and 3; in the two calls without a request they sit at 1 and 2. An omitted value
  // becomes 0.
  const uint64_t deadline_ms = a.get_or<uint64_t>(2, 0);
  const uint64_t token = a.get_or<uint64_t>(3, 0);
  auto b = self->slot->load_open();
  std::vector<uint8_t> body(request.begin(), request.end());
  // b is copied into both arguments, not moved into one of them. The order in which function
  // arguments are evaluated is not fixed, so a move into one could leave the other with a null
  // pointer.
  return open_sync(self, b, token, open_streaming(b, std::move(service), std::move(body), deadline_ms, token),
                   &mesh::org_stream_object);
}

Ref call_client_stream(Shared<ClientValue>& self, Args& a) {
  std::string service = a.get<std::string>(0);
  const uint64_t deadline_ms = a.get_or<uint64_t>(1, 0);
  const uint64_t token = a.get_or<uint64_t>(2, 0);
  auto b = self->slot->load_open();
  return open_sync(self, b, token, open_client_stream(b, std::move(service), deadline_ms, token),
                   &mesh::org_client_stream_object);
}

Ref call_duplex(Shared<ClientValue>& self, Args& a) {
  std::string service = a.get<std::string>(0);
  const uint64_t deadline_ms = a.get_or<uint64_t>(1, 0);
  const uint64_t token = a.get_or<uint64_t>(2, 0);
  auto b = self->slot->load_open();
  return open_sync(self, b, token, open_duplex(b, std::move(service), deadline_ms, token), &mesh::org_duplex_object);
}

// ---- AsyncOrgClient ----

// The open runs on the binding runtime; a cancelled future fires the
// call's token, which tears the opening call down, and the handle an open
// finishing just then is dropped (which retires the call).
template <class H, class Make>
Ref open_async(Shared<ClientValue>& self, uint64_t token, asio::awaitable<Result<H, OrgError>> open, Make make) {
  // Both lambdas below may run after this method has returned, when the Python client may already
  // be gone, so they capture their own references and never self. The node comes from ClientValue
  // because the caller has already moved its Bound reference into the opening.
  std::shared_ptr<MeshNode> node = self->node;
  std::shared_ptr<RuntimeGuard> guard = self->guard;
  // Runs once the open has finished and turns its result into what the await yields: the Python
  // handle, or the mapped org exception for a refusal.
  auto conv = [node, guard, token, make](Result<H, OrgError> r) -> Ref {
    if (!r) throw org_error_exception(r.error());
    return make(std::move(*r), mesh::OrgCallContext{guard, node, token, false});
  };
  // Cancellation finds the call by its token on this node. The callers must therefore give
  // open_async the same token they gave the opening coroutine; with a different one the cancel
  // would miss the call.
  return spawn_awaitable(std::move(open), std::move(conv), [node, token] { mesh::cancel_call_token(*node, token); });
}

Ref async_call_streaming(Shared<ClientValue>& self, Args& a) {
  std::string service = a.get<std::string>(0);
  Bytes request = a.get<Bytes>(1);
  const uint64_t deadline_ms = a.get_or<uint64_t>(2, 0);
  auto b = self->slot->load_open();
  std::vector<uint8_t> body(request.begin(), request.end());
  // Drawn after load_open(), so a closed client raises before a token is taken, and before the
  // opening is built, because the same value goes into the opening and into the cancel callback.
  const uint64_t token = mesh::draw_cancel_token();
  return open_async(self, token, open_streaming(std::move(b), std::move(service), std::move(body), deadline_ms, token),
                    &mesh::org_stream_object);
}

Ref async_call_client_stream(Shared<ClientValue>& self, Args& a) {
  std::string service = a.get<std::string>(0);
  const uint64_t deadline_ms = a.get_or<uint64_t>(1, 0);
  auto b = self->slot->load_open();
  const uint64_t token = mesh::draw_cancel_token();
  return open_async(self, token, open_client_stream(std::move(b), std::move(service), deadline_ms, token),
                    &mesh::org_client_stream_object);
}

Ref async_call_duplex(Shared<ClientValue>& self, Args& a) {
  std::string service = a.get<std::string>(0);
  const uint64_t deadline_ms = a.get_or<uint64_t>(1, 0);
  auto b = self->slot->load_open();
  const uint64_t token = mesh::draw_cancel_token();
  return open_async(self, token, open_duplex(std::move(b), std::move(service), deadline_ms, token),
                    &mesh::org_duplex_object);
}

// ---- declarations ----

constexpr const char* kBindDoc =
    "bind(mesh, credentials)\n--\n\n"
    "Bind credentials to a mesh. Consumes `credentials`.\n\n"
    "Binding enforces the identity relation: the node's identity was explicitly configured (an org membership names "
    "a\ndurable entity, so a generated ephemeral keypair is refused), a node\nauthority is installed, its owner org "
    "is the membership's org, and the\nmembership vouches for this node's entity.";
// CPython takes the part before the double dash as the signature and shows only the rest as the
// doc. For that the text must begin with the method's own name, and the line with the dashes must
// be followed by a blank one; otherwise the whole string appears as documentation.
constexpr const char* kAsyncBindDoc =
    "bind(mesh, credentials)\n--\n\n"
    "Bind credentials to a mesh. Consumes `credentials` (same\nprivate-discovery identity relation as "
    "[`OrgClient.bind`]).";
constexpr const char* kCallerDoc = "The entity this client calls as, as 32 raw bytes.";
constexpr const char* kActingOrgDoc = "The organization this client acts for, as 32 raw bytes.";
constexpr const char* kIsClosedDoc = "Whether `close` has been called.";
constexpr const char* kCloseDoc =
    "close($self)\n--\n\nRelease the client: drops its audience lease and node reference.\nIdempotent. Call before "
    "`mesh.shutdown()`.";
// Nothing follows the marker, so the method gets a signature but no doc text.
constexpr const char* kExitDoc = "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n";
constexpr const char* kEnterDoc = "__enter__($self)\n--\n\n";

// client_cls is given no constructor slot, so this static method is how Python code obtains an
// OrgClient.
const StaticMethodDecl kBind{"OrgClient", "bind", kBindDoc, bind_sync};
// Only the address of client_cls is stored, so it does not matter that the object itself is
// initialized further down.
const MethodDecl<ClientValue> kCall{
    &client_cls, "call",
    "call($self, service, request)\n--\n\n"
    "Call a protected service \u2014 bytes in, bytes out.\n\n"
    "Discovers providers privately, selects one authorized, directly connected provider and issues ONE "
    "exact-target call to it. Never retries: a signed proof is bound to one call id. Releases the GIL for the "
    "duration of the call.",
    call};
const MethodDecl<ClientValue> kCallExported{
    &client_cls, "call_exported",
    "call_exported($self, service, request)\n--\n\n"
    "Call a subnet-exported service \u2014 bytes in, bytes out (see the design note on subnet authorization). "
    "Releases the GIL for the call.\n\n"
    "Discovers providers on the PUBLIC plane through the verified ownership projection, derives the "
    "same-org/granted relation from the VERIFIED owner, mints the same canonical proof as `call` and sends exactly "
    "once, never a retry. Named `call_exported`, not `call_subnet`: the caller names a service, not a subnet.",
    call_exported};
const MethodDecl<ClientValue> kCallStreaming{
    &client_cls, "call_streaming",
    "call_streaming($self, service, request, deadline_ms=0, cancel_token=0)\n--\n\n"
    "Open a protected server-streaming call and return an `RpcStream`; iterate it for the response chunks.\n\n"
    "The provider is pinned for the whole call (one plan, one signed opening) and the call is never retried. "
    "Dropping the stream or calling `close()` sends CANCEL. Midstream failures raise in the `org:` vocabulary "
    "(`OrgError` family). `deadline_ms == 0` is the default lifetime of 300 s, never \"none\". Reserve a token with "
    "`reserve_cancel_token()` before the call to cancel it with `cancel(token)`.",
    call_streaming};
const MethodDecl<ClientValue> kCallClientStream{
    &client_cls, "call_client_stream",
    "call_client_stream($self, service, deadline_ms=0, cancel_token=0)\n--\n\n"
    "Open a protected client-streaming call and return a `ClientStreamCall`.\n\n"
    "`send(bytes)` pushes items; the signed opening rides the FIRST one. `finish()` half-closes the upload and "
    "awaits the terminal response; `close()` fires CANCEL. The provider is pinned for the whole call and the call "
    "is never retried; failures raise in the `org:` vocabulary. `deadline_ms == 0` is the default lifetime of "
    "300 s. Reserve a token with `reserve_cancel_token()` before the call to cancel it with `cancel(token)`.",
    call_client_stream};
const MethodDecl<ClientValue> kCallDuplex{
    &client_cls, "call_duplex",
    "call_duplex($self, service, deadline_ms=0, cancel_token=0)\n--\n\n"
    "Open a protected duplex call and return a `DuplexCall`.\n\n"
    "`send(bytes)` pushes request items (the signed opening rides the first), `finish_sending()` half-closes the "
    "upload, iterating the handle yields response chunks, and `into_split()` gives a `DuplexSink` + `DuplexStream`. "
    "`close()` fires CANCEL. The provider is pinned for the whole call and the call is never retried; failures "
    "raise in the `org:` vocabulary. `deadline_ms == 0` is the default lifetime of 300 s. Reserve a token with "
    "`reserve_cancel_token()` before the call to cancel it with `cancel(token)`.",
    call_duplex};
const MethodDecl<ClientValue> kReserve{
    &client_cls, "reserve_cancel_token",
    "reserve_cancel_token($self)\n--\n\n"
    "A new cancel token (1 or greater). Reserve it before the call that uses it: a cancel racing the call's opening "
    "is still delivered, and `cancel` may be fired from any thread.",
    reserve_cancel_token};
const MethodDecl<ClientValue> kCancel{
    &client_cls, "cancel",
    "cancel($self, token)\n--\n\n"
    "Cancel the one in-flight call bound to `token`. Idempotent; a no-op for 0 or for a token no call reserved. "
    "It never\nlaunches a second attempt \u2014 a signed proof is never resent.",
    cancel};
// The getters, close and __exit__ use functions shared with the async class. Each is still
// declared once per class, because a declaration points at one class object.
const GetterDecl<ClientValue> kActingOrg{&client_cls, "acting_org", kActingOrgDoc, acting_org};
const GetterDecl<ClientValue> kCaller{&client_cls, "caller", kCallerDoc, caller};
const MethodDecl<ClientValue> kClose{&client_cls, "close", kCloseDoc, close};
const GetterDecl<ClientValue> kIsClosed{&client_cls, "is_closed", kIsClosedDoc, is_closed};
const MethodDecl<ClientValue> kExit{&client_cls, "__exit__", kExitDoc, exit_};

// CPython reads the table up to its end marker, so kMethodEnd must stay last; an entry after it
// would not be found. __enter__ is written out by hand because enter_self works on the raw Python
// object rather than on a borrowed ClientValue.
PyMethodDef client_methods[] = {static_method<kBind>(),
                                method<kCall>(),
                                method<kCallExported>(),
                                method<kCallStreaming>(),
                                method<kCallClientStream>(),
                                method<kCallDuplex>(),
                                method<kReserve>(),
                                method<kCancel>(),
                                method<kClose>(),
                                {"__enter__", reinterpret_cast<PyCFunction>(&enter_self), METH_NOARGS, kEnterDoc},
                                method<kExit>(),
                                kMethodEnd};
PyGetSetDef client_getset[] = {getter<kActingOrg>(), getter<kCaller>(), getter<kIsClosed>(), kGetSetEnd};

const Class<ClientValue> client_cls(
    {.name = "_orv.OrgClient",
     .doc = "A credential set bound to a live mesh \u2014 the caller half of the facade.\n\nClose it when done, or use "
            "it as a context manager. See the module docs on\nteardown order.",
     .methods = client_methods,
     .getset = client_getset});

const StaticMethodDecl kAsyncBind{"AsyncOrgClient", "bind", kAsyncBindDoc, bind_async};
const MethodDecl<ClientValue> kAsyncCallStreaming{
    &async_client_cls, "call_streaming",
    "call_streaming($self, service, request, deadline_ms=0)\n--\n\n"
    "Open a protected streaming-response call; await it to get an `AsyncRpcStream` and consume it with "
    "`async for chunk in stream:`.\n\n"
    "`task.cancel()` on the awaiting task fires the cancel token mid-open or mid-stream; the per-stream cancel "
    "watcher tears the call down locally at once (the response side ends while the handle lives), and the wire "
    "cancel that retires the provider-side call rides the handle's `close()`, `aclose()` or release (releasing "
    "emits exactly one cancel). Midstream errors arrive through the `org:` vocabulary (`OrgError` family). "
    "`deadline_ms == 0` is the facade's 300 s default, never \"none\".",
    async_call_streaming};
const MethodDecl<ClientValue> kAsyncCallClientStream{
    &async_client_cls, "call_client_stream",
    "call_client_stream($self, service, deadline_ms=0)\n--\n\n"
    "Open a protected client-streaming call; await it to get an `AsyncClientStreamCall`. `await call.send(body)` "
    "pushes items (the signed opening rides the first one), `await call.finish()` half-closes and awaits the "
    "terminal response. The provider is pinned at the verb; same cancellation, deadline and error semantics as "
    "`call_streaming`.",
    async_call_client_stream};
const MethodDecl<ClientValue> kAsyncCallDuplex{
    &async_client_cls, "call_duplex",
    "call_duplex($self, service, deadline_ms=0)\n--\n\n"
    "Open a protected duplex call; await it to get an `AsyncDuplexCall`. `await call.send(body)` pushes request "
    "items, `await call.finish_sending()` half-closes the upload, `async for` consumes response chunks, and "
    "`into_split()` peels independent `AsyncDuplexSink` and `AsyncDuplexStream` halves; same cancellation, deadline "
    "and error semantics as `call_streaming`.",
    async_call_duplex};
const GetterDecl<ClientValue> kAsyncActingOrg{&async_client_cls, "acting_org", kActingOrgDoc, acting_org};
const GetterDecl<ClientValue> kAsyncCaller{&async_client_cls, "caller", kCallerDoc, caller};
const MethodDecl<ClientValue> kAsyncClose{&async_client_cls, "close", kCloseDoc, close};
const GetterDecl<ClientValue> kAsyncIsClosed{&async_client_cls, "is_closed", kIsClosedDoc, is_closed};
const MethodDecl<ClientValue> kAsyncExit{&async_client_cls, "__exit__", kExitDoc, exit_};

// There is no cancel or reserve_cancel_token here, since each awaited open draws its own token and
// the task's cancellation fires it. The unary calls exist on the blocking class only. __enter__
// and __exit__ are the plain forms, so this class is used with "with", not "async with".
PyMethodDef async_client_methods[] = {
    static_method<kAsyncBind>(),
    method<kAsyncCallStreaming>(),
    method<kAsyncCallClientStream>(),
    method<kAsyncCallDuplex>(),
    method<kAsyncClose>(),
    {"__enter__", reinterpret_cast<PyCFunction>(&enter_self), METH_NOARGS, kEnterDoc},
    method<kAsyncExit>(),
    kMethodEnd};
PyGetSetDef async_client_getset[] = {getter<kAsyncActingOrg>(), getter<kAsyncCaller>(), getter<kAsyncIsClosed>(),
                                     kGetSetEnd};

const Class<ClientValue> async_client_cls(
    {.name = "_orv.AsyncOrgClient",
     .doc = "The async caller half of the facade: the async forms of `OrgClient`'s streaming verbs, returning "
            "awaitables that resolve to the existing `Async*` handle classes.\n\n"
            "Everything about the sync `OrgClient` carries over unchanged: one plan per call with the provider "
            "pinned, no retry, a finite default lifetime when `deadline_ms == 0`, midstream errors through the "
            "`org:` vocabulary. The construction await and every later await on the returned handle (`__anext__`, "
            "`send`, `finish`, ...) run through the task-cancel bridge, so `task.cancel()` or `asyncio.wait_for` "
            "expiry fires the cancel token; the per-stream cancel watcher then tears the call down locally at once "
            "(the response side ends while the handle is still alive), and the wire cancel which retires the "
            "provider-side call rides the handle's `close()` or release (one cancel per handle). Cancellation is "
            "never a handler-side event (see the handler-release contract of the `serve_org_*` functions). The "
            "verbs take no `cancel_token` parameter because the bridge mints and owns the token: task cancellation "
            "is the one cancellation story. The lifecycle matches `OrgClient`, with the teardown order "
            "`client.close()` -> `serve_handle.close()` -> `mesh.shutdown()`.",
     .methods = async_client_methods,
     .getset = async_client_getset});

}  // namespace

// The result points at the core client but shares ownership of the whole Bound, through
// shared_ptr's aliasing constructor, so the node stays alive with it. Whoever holds it can go on
// using the client after close() has emptied the slot, and the bound state is released only when
// that holder lets go too.
std::shared_ptr<orv::sdk::OrgClient> bound_org_client(Args& a, std::size_t i) {
  // The argument is checked against client_cls, not async_client_cls, although both classes store
  // the same value type.
  Shared<ClientValue> c = a.borrow(i, client_cls);
  std::shared_ptr<const Bound> b = c->slot->load();
  // load() is used instead of load_open() so that a closed client surfaces as ValueError, the
  // usual kind for an unusable argument, and not as the OrgCredentialsError its own methods raise.
  if (!b) throw value_error(kClosed);
  // The core client, owning the whole bound state with it.
  return std::shared_ptr<orv::sdk::OrgClient>(b, b->client.get());
}

void register_org_classes(ModuleBuilder& m) {
  m.add_class(org_credentials_class());
  m.add_class(client_cls);
  m.add_class(async_client_cls);
}

}  // namespace orv::py::org
