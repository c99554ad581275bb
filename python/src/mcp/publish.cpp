// Publishing a Python program's own tools on the mesh: OrvMesh.publish_tools
// lowers (name, description, schema) entries as the bridge lowers a wrapped
// server's tools, serves them through a wrap session whose invoker calls one
// async Python callback, and returns the LocalPublicationHandle that keeps
// them live.
//
// The callback's coroutine runs on the module's handler loop; the core side
// waits for its outcome without the interpreter lock, and a call the bridge
// abandons cancels the coroutine. Ending the publication abandons the calls
// still running: their services are gone, so no CANCEL of their callers
// would reach them any more.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/async.h"
#include "common/async_cancel.h"
#include "common/async_oneshot.h"
#include "common/json.h"
#include "core/convert.h"
#include "core/entry.h"
#include "core/error.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/handler_loop.h"
#include "core/list_arguments.h"
#include "core/py_class.h"
#include "core/runtime_guard.h"
#include "mcp/mcp_family.h"
#include "mcp/publish.h"
#include "mcp/session.h"
#include "mesh/mesh_family.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mcp {
namespace {

namespace core = orv::mcp;
using Answer = std::variant<core::CallToolResult, core::McpClientError>;

using mesh::kNodeShutDown;
constexpr const char* kWrongReturn = "local tool handler must return a str or a (str, bool) tuple";
const std::string kPublicationEnded{core::kPublicationEnded};

core::CallToolResult text_result(std::string text, bool is_error) {
  core::CallToolResult r;
  json::Value item(json::Object{});
  item.set("type", "text");
  item.set("text", std::move(text));
  r.content.push_back(std::move(item));
  r.is_error = is_error;
  return r;
}

bool is_str(PyObject* o) { return PyUnicode_Check(o); }
std::string str_of(PyObject* o) { return std::string(to_str_view(o)); }

// What the callback returned, under the lock.
Answer converted(PyObject* value) {
  if (PyTuple_Check(value) && PyTuple_GET_SIZE(value) == 2 && is_str(PyTuple_GET_ITEM(value, 0))) {
    PyObject* second = PyTuple_GET_ITEM(value, 1);
    if (PyBool_Check(second)) return text_result(str_of(PyTuple_GET_ITEM(value, 0)), second == Py_True);
    if (PyLong_Check(second)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(second, &overflow);
      PyErr_Clear();
      return text_result(str_of(PyTuple_GET_ITEM(value, 0)), overflow != 0 || v != 0);
    }
  }
  if (is_str(value)) return text_result(str_of(value), false);
  return core::McpClientError::handler(kWrongReturn);
}

using Done = OneShot<Answer>;
struct DoneCell {
  Done done;
  std::string tool;
};
const char* const kDoneCapsule = "orv.mcp.local_tool.done";

void free_done(PyObject* capsule) {
  auto* cell = static_cast<DoneCell*>(PyCapsule_GetPointer(capsule, kDoneCapsule));
  cell->done.close();  // a loop that drops the future without calling back ends the wait
  delete cell;
}

// The concurrent future's done-callback, on the handler loop's thread.
PyObject* on_done(PyObject* capsule, PyObject* future) {
  return entry([&] {
    auto* cell = static_cast<DoneCell*>(PyCapsule_GetPointer(capsule, kDoneCapsule));
    if (cell == nullptr) throw_current();
    const std::string prefix = "local tool `" + cell->tool + "`: handler raised: ";
    Answer out;
    try {
      Ref cancelled = take(PyObject_CallMethod(future, "cancelled", nullptr));
      if (cancelled.get() == Py_True) {
        out = core::McpClientError::handler(prefix + "CancelledError: the call was abandoned");
      } else if (Ref exc = take(PyObject_CallMethod(future, "exception", nullptr)); exc.get() != Py_None) {
        out = core::McpClientError::handler(prefix + exception_text(exc.get()));
      } else {
        Ref value = take(PyObject_CallMethod(future, "result", nullptr));
        out = converted(value.get());
      }
    } catch (Error& e) {
      out = core::McpClientError::handler(prefix + error_text(e));
    }
    cell->done.set(std::move(out));
    return none();
  });
}
PyMethodDef done_def = {"_orv_local_tool_done", on_done, METH_O, nullptr};

// On a pool thread: calls the callback and hands its coroutine to the loop.
// An answer when it ended there.
std::optional<Answer> start_call(const std::shared_ptr<Ref>& callback, const std::string& tool,
                                 const std::string& args_json, Done done, LoopCall& call) {
  const std::string prefix = "local tool `" + tool + "`: invoking the handler failed: ";
  if (!interpreter_usable()) return core::McpClientError::handler(prefix + "RuntimeError: the interpreter is finalizing");
  Gil gil;
  // Given up while this job waited for a pool thread: the callback is not
  // called for a call nobody waits for.
  if (call.abandoned) return core::McpClientError::handler(prefix + "the call was abandoned");
  try {
    Ref name = to_python(tool);
    Ref args = to_python(args_json);
    Ref coro = Ref::steal(PyObject_CallFunctionObjArgs(callback->get(), name.get(), args.get(), nullptr));
    if (!coro) {
      Error e = Error::fetch();
      return core::McpClientError::handler(prefix + error_text(e));
    }
    Ref fut = submit_to_handler_loop(coro.get(), call);
    auto held = std::make_unique<DoneCell>(DoneCell{done, tool});
    Ref capsule = take(PyCapsule_New(held.get(), kDoneCapsule, free_done));
    held.release();  // the capsule owns it now
    Ref cb = take(PyCFunction_New(&done_def, capsule.get()));
    take(PyObject_CallMethod(fut.get(), "add_done_callback", "O", cb.get()));
    keep_on_handler_loop(call, std::move(fut));
    return std::nullopt;
  } catch (Error& e) {
    return core::McpClientError::handler(prefix + error_text(e));
  }
}

// One call: the callback's coroutine on the handler loop, and the wait for
// its outcome. Dropped before the outcome, it cancels the coroutine.
asio::awaitable<Answer> run_call(std::shared_ptr<Ref> callback, std::string tool, json::Value arguments) {
  Runtime* rt = Runtime::current();
  Done done;
  auto loop_call = std::make_shared<LoopCall>();
  std::string args_json = json::to_string(arguments);
  auto start = [cb = std::move(callback), tool, args_json = std::move(args_json), done, loop_call] {
    return start_call(cb, tool, args_json, done, *loop_call);
  };
  // The bridge drops the call when its caller cancels, possibly while the
  // pool thread is still submitting the coroutine.
  LoopCallGuard guard(rt, loop_call);
  std::optional<Answer> early = co_await spawn_blocking(std::move(start));
  if (early) {
    guard.disarm();
    co_return std::move(*early);
  }
  auto got = co_await done.wait();
  guard.disarm();
  if (!got) {
    co_return core::McpClientError::handler("local tool `" + tool +
                                            "`: handler raised: RuntimeError: the handler loop dropped the call");
  }
  co_return std::move(*got);
}

class PythonToolInvoker final : public core::McpToolInvoker {
 public:
  explicit PythonToolInvoker(std::shared_ptr<Ref> callback) : callback_(std::move(callback)) {}

  asio::awaitable<Answer> call(std::string tool, json::Value arguments) override {
    std::string name = tool;
    auto run = run_call(callback_, std::move(tool), std::move(arguments));
    auto raced = co_await with_cancel(ended_.token(), std::move(run));
    if (!raced) co_return core::McpClientError::handler("local tool `" + name + "`: " + kPublicationEnded);
    co_return std::move(*raced);
  }

  // The publication ended: the calls still running are dropped (their
  // callers hear of it, their coroutines are cancelled) and later ones end
  // at once. Any thread.
  void end() { ended_.cancel(); }

 private:
  // Dropped without the lock, the reference waits for the next holder.
  std::shared_ptr<Ref> callback_;
  CancellationSource ended_;
};

// ---- LocalPublicationHandle ----

struct PublicationValue {
  std::shared_ptr<RuntimeGuard> guard;
  std::optional<core::WrapSession> session;
  std::shared_ptr<PythonToolInvoker> invoker;

  PublicationValue() = default;
  PublicationValue(PublicationValue&&) noexcept = default;
  PublicationValue& operator=(PublicationValue&&) = delete;
  // Destroyed with the handle: the services go first, then the calls they
  // still run.
  ~PublicationValue() {
    session.reset();
    end_calls();
  }
  void end_calls() const {
    if (invoker) invoker->end();
  }
};
extern const Class<PublicationValue> publication_class;

std::vector<std::string> live_list(const PublicationValue& v, bool skipped) {
  if (!v.session || !v.session->is_serving()) return {};
  return skipped ? v.session->skipped_tools() : v.session->tools();
}

Ref handle_withdraw(Exclusive<PublicationValue>& self, Args&) {
  if (!self->session) return none();
  core::WrapSession session = std::move(*self->session);
  self->session.reset();
  Result<Result<void, core::WrapError>, orv::RuntimeError> r;
  {
    AllowThreads released;
    r = orv::block_on(self->guard->runtime(),
                      [](core::WrapSession& s) -> asio::awaitable<Result<void, core::WrapError>> {
                        co_return co_await s.withdraw();
                      }(session));
  }
  self->end_calls();
  if (!r) throw runtime_error("withdraw failed: " + r.error().message);
  if (!*r) throw runtime_error("withdraw failed: " + r->error().message);
  return none();
}

Ref handle_stop(Exclusive<PublicationValue>& self, Args&) {
  if (self->session) {
    self->session->stop();
    self->session.reset();
    self->end_calls();
  }
  return none();
}

Ref handle_tools(Shared<PublicationValue>& self) { return to_python(live_list(*self, false)); }
Ref handle_skipped(Shared<PublicationValue>& self) { return to_python(live_list(*self, true)); }
Ref handle_serving(Shared<PublicationValue>& self) {
  return to_python(self->session.has_value() && self->session->is_serving());
}

PyObject* handle_repr(PyObject* obj) {
  return entry([&] {
    auto self = publication_class.borrow(obj);
    const bool serving = self->session.has_value() && self->session->is_serving();
    return to_python(std::string("LocalPublicationHandle(serving=") + (serving ? "true" : "false") +
                     ", tools=" + std::to_string(live_list(*self, false).size()) + ")");
  });
}

// ---- OrvMesh.publish_tools ----

Ref mesh_publish_tools(Shared<mesh::OrvMeshValue>& self, Args& a) {
  LocalTools t;
  t.tools = extract_tools_argument(a.raw(0));
  t.callback = Ref::borrow(a.get<Object>(1).obj);
  t.version = a.present(2) ? a.get<std::string>(2) : std::string();
  t.owner_origin = a.get<std::optional<uint64_t>>(3);
  t.allow_any_caller = a.present(4) ? a.get<bool>(4) : false;
  if (!self->node) throw runtime_error(kNodeShutDown);
  return publish_local_tools(mesh::node_keeping_runtime(*self), self->guard, std::move(t), {}, nullptr);
}

const MethodDecl<mesh::OrvMeshValue> kPublishTools{
    &mesh::orv_mesh(), "publish_tools",
    "publish_tools($self, tools, callback, version=..., owner_origin=None, allow_any_caller=False)\n--\n\n"
    "Offer this program's own tools to other nodes as bridged tools. `tools` is a sequence of (name, "
    "description or None, input schema JSON text); `callback` is `async (tool_name, args_json) -> str | (str, "
    "bool)`, called once per consumer call. Only `owner_origin` (this node's own origin when None) may call, "
    "unless `allow_any_caller`. Keep the returned handle to keep the tools published.",
    mesh_publish_tools};
PyMethodDef mesh_methods[] = {method<kPublishTools>(), kMethodEnd};

const ExclusiveMethodDecl<PublicationValue> kWithdraw{
    &publication_class, "withdraw",
    "withdraw($self)\n--\n\nStop publishing: re-announce the node's remaining tools so peers stop advertising "
    "these, then unregister their services. A second call does nothing.",
    handle_withdraw};
const ExclusiveMethodDecl<PublicationValue> kStop{
    &publication_class, "stop",
    "stop($self)\n--\n\nUnregister the services at once. Nothing is announced again: peers go on "
    "listing these tools until the node's next announcement. Idempotent.",
    handle_stop};
const GetterDecl<PublicationValue> kTools{
    &publication_class, "tools",
    "The served tool ids (channel-safe; a sanitized id differs from the\noriginal name).", handle_tools};
const GetterDecl<PublicationValue> kSkipped{
    &publication_class, "skipped_tools", "Tool names skipped because they had no usable id (an empty name).",
    handle_skipped};
const GetterDecl<PublicationValue> kServing{&publication_class, "serving", "Whether the publication is still live.",
                                            handle_serving};
PyMethodDef publication_methods[] = {method<kWithdraw>(), method<kStop>(), kMethodEnd};
PyGetSetDef publication_getset[] = {getter<kTools>(), getter<kSkipped>(), getter<kServing>(), kGetSetEnd};
PyType_Slot publication_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&handle_repr)}, {0, nullptr}};

const Class<PublicationValue> publication_class(
    {.name = "orv._orv.LocalPublicationHandle",
     .doc = "A live publication of a node's own local tools (from\n`OrvMesh.publish_tools`). Hold it to keep the "
            "tools announced + served;\n[`withdraw`](Self::withdraw) reverses it (re-announcing the remainder), "
            "and\ndropping it (or [`stop`](Self::stop)) unregisters the services.",
     .methods = publication_methods,
     .getset = publication_getset,
     .slots = publication_slots});

}  // namespace

Ref publish_local_tools(std::shared_ptr<orv::mesh::MeshNode> node, std::shared_ptr<RuntimeGuard> guard,
                        LocalTools tools, std::map<std::string, std::string> pricing,
                        std::shared_ptr<core::McpPaymentGate> gate) {
  std::vector<core::McpTool> entries;
  entries.reserve(tools.tools.size());
  for (auto& t : tools.tools) {
    auto schema = json::parse(t.input_schema);
    if (!schema) {
      throw value_error("tool `" + t.name + "`: input_schema is not valid JSON: " + schema.error().to_string());
    }
    core::McpTool e;
    e.name = std::move(t.name);
    e.description = std::move(t.description);
    e.input_schema = std::move(*schema);
    entries.push_back(std::move(e));
  }
  core::LoweringContext ctx;
  ctx.server_version = tools.version.empty() ? "0" : tools.version;
  ctx.credential_status = core::CredentialStatus::None;
  ctx.substitutable = false;

  core::WrapConfig config;
  auto invoker = std::make_shared<PythonToolInvoker>(std::make_shared<HeldRef>(std::move(tools.callback)));
  config.invoker = invoker;
  if (tools.allow_any_caller) {
    config.scope.open = true;
  } else {
    config.scope.origins = {tools.owner_origin ? *tools.owner_origin : node->identity().origin_hash()};
  }
  config.pricing = std::move(pricing);
  config.payment_admission = std::move(gate);

  Runtime* rt = &guard->runtime();
  std::optional<Result<Result<core::WrapSession, core::WrapError>, orv::RuntimeError>> r;
  {
    AllowThreads released;
    r.emplace(orv::block_on(*rt, core::WrapSession::serve(std::move(node), std::move(entries), std::move(ctx),
                                                          std::move(config), rt)));
  }
  if (!*r) throw runtime_error("publish_tools failed: " + r->error().message);
  if (!**r) throw runtime_error("publish_tools failed: " + (*r)->error().message);
  PublicationValue v;
  v.guard = std::move(guard);
  v.session.emplace(std::move(***r));
  v.invoker = std::move(invoker);
  return publication_class.create(std::move(v));
}

void register_publication(ModuleBuilder& m) {
  m.add_class(publication_class);
  mesh::add_methods(mesh::orv_mesh().type(), mesh_methods);
}

}  // namespace orv::py::mcp
