// Serving org-protected services from Python: serve_org,
// serve_org_streaming, serve_org_client_stream and serve_org_duplex, one per
// call shape, serve_subnet_exported for a unary service exported under one
// of the mesh's named subnet exports, and the OrgServeHandle they return. The node's admission gate
// has verified every call before the handler runs; the handler learns its
// caller from the caller dict alone. The adapters live beside the public
// ones (rpc_serve.cpp).
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/convert.h"
#include "core/entry.h"
#include "core/error_envelopes.h"
#include "core/function.h"
#include "mesh/mesh_family.h"
#include "mesh/rpc/rpc_family.h"
#include "org/org_admission.h"

namespace orv::py::mesh {
namespace {

// Checks a Python serve request step by step, hands the handler to serve_org_handler, and wraps
// the resulting registration in a handle object that can be closed. The four org functions are
// thin wrappers that pass their shape to serve_shape, while serve_subnet_exported runs its own
// sequence, because its registration comes from a named export and its late refusals raise a
// different exception. Both paths end in handle_of, which puts the ServeHandle in a mutex-guarded
// cell. Closing, leaving a with-block and asking is_closed all work on that cell, and an empty
// optional there is the whole closed state. The checks run before the service name and
// registration are moved into serve_org_handler, so that their messages can still use them.
constexpr const char* kRegistrationFailed = "org serve registration failed: ";
constexpr const char* kExportedFailed = "subnet-exported serve registration failed: ";

// ---- OrgServeHandle ----

struct OrgHandleCell {
  // Guards `registration`. close_cell and the is_closed getter take it; handle_of fills the cell
  // without it because no one else can reach the cell yet.
  std::mutex mu;
  std::optional<orv::mesh::ServeHandle> registration;  // empty once closed
};
// The cell sits behind a pointer because a std::mutex can be neither copied nor moved, whereas
// this value has to be moved into the Python object when it is created.
struct OrgHandleValue {
  std::shared_ptr<OrgHandleCell> cell;
};
// Declared ahead of its definition because the two refer to each other: the method and getter
// declarations need the class's address, and the class definition needs the tables built from
// them.
extern const Class<OrgHandleValue> org_handle_class;

// Shared by close() and __exit__, so calling either after the other, or twice, is harmless: the
// second call finds the optional empty and does nothing.
void close_cell(OrgHandleCell& c) {
  std::optional<orv::mesh::ServeHandle> taken;
  std::lock_guard<std::mutex> lock(c.mu);
  // std::exchange, not a plain move: a moved-from std::optional still has a value, so is_closed
  // would stay False and a second close would act on a moved-from handle. Here the cell is left
  // truly empty.
  taken = std::exchange(c.registration, std::nullopt);
  if (taken) taken->close();
}

Ref org_handle_close(Shared<OrgHandleValue>& self, Args&) {
  close_cell(*self->cell);
  return none();
}
// Derived from the cell alone: the handle counts as closed exactly when close() or __exit__ has
// emptied the optional.
Ref org_handle_is_closed(Shared<OrgHandleValue>& self) {
  std::lock_guard<std::mutex> lock(self->cell->mu);
  return to_python(!self->cell->registration.has_value());
}
// Returns the same object, so the `as` target of a with-statement shares its cell with the handle
// that __exit__ later closes. The registration is not looked at, so entering an already closed
// handle succeeds and is_closed stays True.
PyObject* org_handle_enter(PyObject* self, PyObject*) {
  return entry([&] {
    auto use = org_handle_class.borrow(self);
    return Ref::borrow(self);
  });
}
// The exception arguments are ignored: the service is unregistered whether or not the block
// raised. Returning a true value here would make Python swallow the exception.
Ref org_handle_exit(Shared<OrgHandleValue>& self, Args&) {
  close_cell(*self->cell);
  return to_python(false);
}

// CPython splits such a docstring at the `--` line: the part before it becomes __text_signature__,
// provided it starts with the method's own name, and the rest becomes __doc__. Renaming a method
// therefore means changing both strings.
const MethodDecl<OrgHandleValue> kOrgHandleClose{
    &org_handle_class, "close",
    "close($self)\n--\n\nUnregister the service. Idempotent. In-flight handlers "
    "run to\ncompletion.",
    org_handle_close};
const MethodDecl<OrgHandleValue> kOrgHandleExit{
    &org_handle_class, "__exit__",
    "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\nUnregister like `close()`; returns False "
    "so an exception raised in the with-block propagates.",
    org_handle_exit};
const GetterDecl<OrgHandleValue> kOrgHandleIsClosed{
    &org_handle_class, "is_closed", "True once the registration was closed by any path.", org_handle_is_closed};
// __enter__ is entered by hand because it must return the Python object itself, while the
// functions behind the declared methods receive just the borrowed value. The table is not const
// and has static storage because CPython keeps pointers into it.
PyMethodDef org_handle_methods[] = {method<kOrgHandleClose>(),
                                    {"__enter__", reinterpret_cast<PyCFunction>(&org_handle_enter), METH_NOARGS,
                                     "__enter__($self)\n--\n\nReturns the handle itself."},
                                    method<kOrgHandleExit>(),
                                    kMethodEnd};
PyGetSetDef handle_getset[] = {getter<kOrgHandleIsClosed>(), kGetSetEnd};
const Class<OrgHandleValue> org_handle_class({.name = "_orv.OrgServeHandle",
                                              .doc = "Handle for a served organization service. `close()` "
                                                     "unregisters.",
                                              .methods = org_handle_methods,
                                              .getset = handle_getset});

// ---- the serve functions ----

// `text` as a quoted literal: double quotes, with backslash escapes for
// quotes, backslashes and characters that do not print.
std::string quoted_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // Taken as unsigned so that bytes from 0x80 up do not turn negative where char is signed; they
    // would then pass the `c < 0x20` test and be escaped as controls.
    const auto c = static_cast<unsigned char>(text[i]);
    // `continue` in these cases moves on to the next byte of the loop, while `break` in the
    // default case falls through to the range checks below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\u{";
      if (c >= 0x10) out += kHex[c >> 4];
      out += kHex[c & 0xf];
      out += "}";
      continue;
    }
    // C1 controls, U+0080..U+009F, are two UTF-8 bytes: 0xC2 then 0x80..0x9F.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0 &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      const auto cp = static_cast<unsigned char>(text[i + 1]);
      out += "\\u{";
      out += kHex[cp >> 4];
      out += kHex[cp & 0xf];
      out += "}";
      // Steps over the second byte, which is already part of the escape; otherwise it would also
      // be copied out alone as broken UTF-8.
      ++i;
      continue;
    }
    // Other bytes pass through unchanged, so the remaining multi-byte UTF-8 characters stay
    // readable in the message.
    out += static_cast<char>(c);
  }
  return out + "\"";
}

// Declared early because serve_shape uses it before its definition.
Ref handle_of(orv::mesh::ServeHandle served);

// Matches exactly and by case: "same_org" and "SameOrg" are accepted, "SAME_ORG" is not. An empty
// result is not an error here; serve_shape turns it into a ValueError quoting the text.
std::optional<orv::org::OrgAccess> parse_org_access(std::string_view access) {
  if (access == "same_org" || access == "SameOrg") return orv::org::OrgAccess::SameOrg;
  if (access == "granted" || access == "Granted") return orv::org::OrgAccess::Granted;
  return std::nullopt;
}

// The order of the checks decides which error a caller sees when several apply: a handler that is
// not callable raises TypeError even on a node that is shut down, and a wrong `access` is reported
// only while the node is up. `name` is used just for the TypeError of the streaming shapes.
Ref serve_shape(Args& a, ServeShape shape, const char* name) {
  // The indices follow the Python signature: mesh 0, service 1, access 2, handler 3,
  // handler_timeout_ms 4. Reordering the parameters in the docstring's signature means changing
  // them here too.
  auto mesh = a.borrow(0, orv_mesh());
  std::string service(a.get<std::string_view>(1));
  const std::string access(a.get<std::string_view>(2));
  Object handler = a.get<Object>(3);
  const auto timeout_ms = a.get<std::optional<uint64_t>>(4);

  if (!PyCallable_Check(handler.obj)) {
    if (shape == ServeShape::Unary) {
      throw type_error("serve_org handler must be callable: handler(caller: dict, request: bytes) -> bytes");
    }
    throw type_error(std::string(name) + " handler must be callable");
  }
  // A unary handler is always called as a plain function.
  const bool coroutine = shape != ServeShape::Unary && is_coroutine_function(handler.obj);
  // Must come before the node is used: the authority check below dereferences it.
  if (!mesh->node) throw runtime_error(kNodeShutDown);
  const auto mode = parse_org_access(access);
  if (!mode) throw value_error("access must be 'same_org' or 'granted', got " + quoted_literal(access));

  const MeshRpcValue value{mesh->guard, node_keeping_runtime(*mesh)};
  // Tested ahead of the registration so that the refusal can name the service and say what to do.
  // For a service `billing` the text reads "org serve registration failed: protected service
  // `billing` requires an installed node authority; adopt one before serving".
  if (!value.node->org().org_slots().owner_state.load()) {
    throw runtime_error(std::string(kRegistrationFailed) + "protected service `" + service +
                        "` requires an installed node authority; adopt one before serving");
  }
  // Every call's admission is the node's; the service adds no policy of
  // its own.
  orv::org::ServiceRegistration registration{*mode, std::nullopt, nullptr};
  auto served = serve_org_handler(value, std::move(service), std::move(registration), handler.obj, timeout_ms, shape,
                                  coroutine);
  // Whatever the serving layer refuses surfaces as a RuntimeError with the same prefix as the
  // authority check, so both kinds of failure read alike.
  if (!served) throw runtime_error(kRegistrationFailed + served.error().message);
  return handle_of(std::move(*served));
}

// Gives every registration a fresh cell of its own, so closing one handle leaves the others
// registered.
Ref handle_of(orv::mesh::ServeHandle served) {
  auto cell = std::make_shared<OrgHandleCell>();
  cell->registration.emplace(std::move(served));
  return org_handle_class.create(OrgHandleValue{std::move(cell)});
}

// Every refusal after the handler and the node are checked is a subnet
// provisioning failure: a "subnet:<kind>" token in the text becomes the
// exception's kind.
[[noreturn]] void exported_failure(const std::string& text) { throw subnet_provision_error(kExportedFailed + text); }

// Same argument positions as serve_shape, but index 2 is an export name instead of an access mode:
// the access comes with the export. Failures of the handler and node checks stay TypeError and
// RuntimeError; from the export lookup on, refusals go through exported_failure.
Ref serve_subnet_exported(PyObject*, Args& a) {
  auto mesh = a.borrow(0, orv_mesh());
  std::string service(a.get<std::string_view>(1));
  const std::string export_name(a.get<std::string_view>(2));
  const auto timeout_ms = a.get<std::optional<uint64_t>>(4);
  Object handler = a.get<Object>(3);
  if (!PyCallable_Check(handler.obj)) {
    throw type_error(
        "serve_subnet_exported handler must be callable: handler(caller: dict, request: bytes) -> bytes");
  }
  if (!mesh->node) throw runtime_error(kNodeShutDown);
  const MeshRpcValue value{mesh->guard, node_keeping_runtime(*mesh)};
  // The exports this mesh was built with, by name.
  auto it = mesh->exports->find(export_name);
  // Looked up before the authority check, so an unknown name is reported as such even on a node
  // without an authority. exported_failure does not return, which is what makes using `it->second`
  // below valid.
  if (it == mesh->exports->end()) exported_failure(orv::mesh::unknown_export_error(export_name).message);
  if (!value.node->org().org_slots().owner_state.load()) {
    exported_failure(rpc::ServeError::node_authority_required(service).message);
  }
  // The registration must carry an export binding, since the check below dereferences it.
  orv::org::ServiceRegistration registration = orv::mesh::subnet_export_registration(it->second);
  const orv::mesh::MeshRpc rpc(value.node);
  // Has to run before the next call, which moves both `service` and `registration` away.
  if (auto gate = rpc.check_subnet_export(service, *registration.export_binding); !gate) {
    exported_failure(gate.error().message);
  }
  // The last two arguments are `coroutine` = false, as for any unary handler, and `exported` =
  // true, which selects the exported form of failure answers.
  auto served = serve_org_handler(value, std::move(service), std::move(registration), handler.obj, timeout_ms,
                                  ServeShape::Unary, false, true);
  if (!served) exported_failure(served.error().message);
  return handle_of(std::move(*served));
}

Ref serve_org(PyObject*, Args& a) { return serve_shape(a, ServeShape::Unary, "serve_org"); }
Ref serve_org_streaming(PyObject*, Args& a) { return serve_shape(a, ServeShape::Streaming, "serve_org_streaming"); }
Ref serve_org_client_stream(PyObject*, Args& a) {
  return serve_shape(a, ServeShape::ClientStream, "serve_org_client_stream");
}
Ref serve_org_duplex(PyObject*, Args& a) { return serve_shape(a, ServeShape::Duplex, "serve_org_duplex"); }

// A macro rather than a constant, because the compiler joins only adjacent string literals, and
// these texts are pasted into the middle of the docstrings below. An edit here changes the help of
// all four serve_org functions.
#define ORV_ORG_COMMON                                                                                             \
  "`access` is \"same_org\" or \"granted\": it selects who may call the service and how it is announced, both "  \
  "only inside an encrypted audience. `caller` carries the five verified ids (entity, acting_org, provider_org, " \
  "provider, capability; 32 raw bytes each) plus `is_same_org`, none of it claimed by the caller. A handler that " \
  "raises answers the caller with an application error (0x8001), never an admission denial; a handler that is "   \
  "not callable is refused here, not per request. `handler_timeout_ms` bounds how long the provider waits (None: " \
  "60000; 0: effectively infinite); it does not interrupt the handler: a hung `def` handler keeps its "           \
  "blocking-pool thread until it returns, as with the mesh RPC handlers."
// Pasted into serve_org_streaming's docstring alone; the client-stream and duplex docstrings refer
// to that function for it, so the text has to stay there.
#define ORV_ORG_STREAMS                                                                                             \
  "\n\nA protected call runs under a per-call retire supervisor. On retirement (the caller's cancel, close or "   \
  "drop of its handle, the call deadline, revocation, session replacement, `close()` of the serve handle during " \
  "the call, or node shutdown) the handler's future is dropped without a final poll: the handler sees "          \
  "cancellation only through the request input ending and its sink no longer delivering, never as an event. A "  \
  "`def` handler runs on to wherever it gets, its return value discarded and its effects kept; an `async def` "   \
  "handler may see asyncio.CancelledError at an await, or may never be resumed, and must not rely on either."    \
  "\n\nThe RequestStreamRecv an org handler receives carries the chunks and the retire signal only: its "         \
  "caller_origin, call_id and deadline_ns are 0 and its headers empty; attribution comes from `caller`."
#define ORV_ORG_TAIL "\n\nRequires an installed node authority."

const FunctionDecl kServeOrg{
    "serve_org",
    "serve_org(mesh, service, access, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve an org-protected unary service: `handler(caller: dict, request: bytes) -> bytes`, called as a plain "
    "function on a blocking thread. " ORV_ORG_COMMON ORV_ORG_TAIL,
    serve_org};
const FunctionDecl kServeOrgStreaming{
    "serve_org_streaming",
    "serve_org_streaming(mesh, service, access, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve an org-protected server-streaming service: `handler(caller: dict, request: bytes, sink: "
    "ResponseSinkSend) -> None`, a `def` or an `async def`. " ORV_ORG_COMMON ORV_ORG_STREAMS ORV_ORG_TAIL,
    serve_org_streaming};
const FunctionDecl kServeOrgClientStream{
    "serve_org_client_stream",
    "serve_org_client_stream(mesh, service, access, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve an org-protected client-streaming service: `handler(caller: dict, stream: RequestStreamRecv) -> bytes`, "
    "a `def` or an `async def`. " ORV_ORG_COMMON
    "\n\nRetirement and the stream's diagnostics are as for serve_org_streaming." ORV_ORG_TAIL,
    serve_org_client_stream};
const FunctionDecl kServeOrgDuplex{
    "serve_org_duplex",
    "serve_org_duplex(mesh, service, access, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve an org-protected duplex service: `handler(caller: dict, stream: RequestStreamRecv, sink: "
    "ResponseSinkSend) -> None`, a `def` or an `async def`. " ORV_ORG_COMMON
    "\n\nRetirement and the stream's diagnostics are as for serve_org_streaming." ORV_ORG_TAIL,
    serve_org_duplex};
#undef ORV_ORG_COMMON
#undef ORV_ORG_STREAMS
#undef ORV_ORG_TAIL

const FunctionDecl kServeSubnetExported{
    "serve_subnet_exported",
    "serve_subnet_exported(mesh, service, export_name, handler, handler_timeout_ms=None)\n--\n\n"
    "Serve an org-protected unary service exported to other subnets under the mesh's subnet export "
    "`export_name` (the `subnet_exports` it was built with): `handler(caller: dict, request: bytes) -> bytes`, "
    "called as for serve_org. Callers from outside this node's subnet prove org authority under the export's "
    "access and never join the subnet; the service is announced publicly. The node must hold gateway "
    "credentials and boundaries covering the export (install_subnet_gateway_credentials, "
    "declare_subnet_boundaries), checked again at every request. Registration failures raise "
    "SubnetProvisionError \"subnet-exported serve registration failed: ...\", with `kind` when the failure "
    "names one (an unknown export: \"unknown_export_name\").\n\nRequires an installed node authority.",
    serve_subnet_exported};

// These definitions need static storage because CPython function objects keep a pointer to their
// PyMethodDef for as long as they live.
PyMethodDef serve_org_def = function<kServeOrg>();
PyMethodDef serve_subnet_exported_def = function<kServeSubnetExported>();
PyMethodDef serve_org_streaming_def = function<kServeOrgStreaming>();
PyMethodDef serve_org_client_stream_def = function<kServeOrgClientStream>();
PyMethodDef serve_org_duplex_def = function<kServeOrgDuplex>();

}  // namespace

// Also adds the handle class that serve_subnet_exported returns; register_subnet_exported_serve
// adds its function and no class.
void register_org_serve(ModuleBuilder& m) {
  m.add_class(org_handle_class);
  m.add_function(serve_org_def);
  m.add_function(serve_org_streaming_def);
  m.add_function(serve_org_client_stream_def);
  m.add_function(serve_org_duplex_def);
}

void register_subnet_exported_serve(ModuleBuilder& m) { m.add_function(serve_subnet_exported_def); }

}  // namespace orv::py::mesh
