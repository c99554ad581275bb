// OrvMesh.serve_a2a: the free A2A task service run by a Python coroutine
// function, and A2aServeHandle, which keeps its services registered.
//
// Each launched task calls the callback under the interpreter lock on a
// blocking-pool thread and hands the coroutine it returns to the module's
// handler loop; the task then waits, without the lock, for the coroutine's
// outcome or the task's cancel signal, whichever comes first.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "a2a/a2a_family.h"
#include "a2a/service/free_service.h"
#include "a2a/service/service.h"
#include "common/async.h"
#include "common/async_oneshot.h"
#include "core/convert.h"
#include "core/entry.h"
#include "core/error.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/handler_loop.h"
#include "mesh/mesh_family.h"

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
constexpr const char* kCallFailed = "a2a executor: calling the task handler failed: ";
constexpr const char* kRaised = "a2a task handler raised: ";
constexpr const char* kNotStr = "a2a task handler must return a str result ref: ";

using TaskResult = Result<std::string, std::string>;
using Done = OneShot<TaskResult>;

struct DoneCell {
  Done done;
};

const char* const kDoneCapsule = "orv.a2a.executor.done";

void free_done(PyObject* capsule) {
  auto* cell = static_cast<DoneCell*>(PyCapsule_GetPointer(capsule, kDoneCapsule));
  // A loop that drops the future without running the callback ends the wait.
  cell->done.close();
  delete cell;
}

// The concurrent future's done-callback, on the handler loop's thread: the
// outcome is converted there, where the lock is already held.
PyObject* on_task_done(PyObject* capsule, PyObject* future) {
  return entry([&] {
    auto* cell = static_cast<DoneCell*>(PyCapsule_GetPointer(capsule, kDoneCapsule));
    if (cell == nullptr) throw_current();
    TaskResult out = fail(std::string());
    try {
      Ref cancelled = take(PyObject_CallMethod(future, "cancelled", nullptr));
      if (cancelled.get() == Py_True) {
        out = fail(std::string(kRaised) + "RuntimeError: async handler coroutine was cancelled");
      } else if (Ref exc = take(PyObject_CallMethod(future, "exception", nullptr)); exc.get() != Py_None) {
        out = fail(kRaised + exception_text(exc.get()));
      } else {
        Ref value = take(PyObject_CallMethod(future, "result", nullptr));
        try {
          out = from_python<std::string>(value.get());
        } catch (Error& e) {
          out = fail(kNotStr + error_text(e));
        }
      }
    } catch (Error& e) {
      out = fail(kRaised + error_text(e));
    }
    cell->done.set(std::move(out));
    return none();
  });
}

PyMethodDef done_def = {"_orv_a2a_task_done", on_task_done, METH_O, nullptr};

class PythonExecutor final : public core::TaskExecutor {
 public:
  // With `offer_names`, the callback also gets the brief's service and
  // revision as the keyword arguments `service` and `revision`.
  explicit PythonExecutor(std::shared_ptr<const Ref> callback, bool offer_names = false)
      : callback_(std::move(callback)), offer_names_(offer_names) {}

  asio::awaitable<TaskResult> run(core::TaskBrief brief, CancellationToken cancel) override {
    Runtime* rt = Runtime::current();
    Done done;
    auto loop_call = std::make_shared<LoopCall>();
    auto start = [callback = callback_, names = offer_names_, brief = std::move(brief), done,
                  loop_call]() -> std::optional<std::string> {
      return start_coroutine(*callback, names, brief, done, *loop_call);
    };
    // Cancels the coroutine when the task's wait ends without its outcome:
    // the cancel signal, or the runner dropping the run.
    LoopCallGuard guard(rt, loop_call);
    std::optional<std::string> early = co_await spawn_blocking(std::move(start));
    if (early) {
      guard.disarm();
      co_return fail(std::move(*early));
    }

    auto raced = co_await with_cancel(cancel, done.wait());
    // An outcome already there wins over a cancel that came with it.
    std::optional<Done::Outcome> got;
    if (raced) {
      got = std::move(*raced);
    } else {
      got = done.try_take();
    }
    if (!got) co_return fail(std::string("cancelled"));
    guard.disarm();
    if (!*got) co_return fail(std::string(kRaised) + "RuntimeError: async handler dispatcher channel closed before result");
    co_return std::move(**got);
  }

 private:
  // On a blocking-pool thread: calls the callback and hands its coroutine to
  // the handler loop. The failure text when that did not happen.
  static std::optional<std::string> start_coroutine(const Ref& callback, bool names, const core::TaskBrief& brief,
                                                    Done done, LoopCall& call) {
    if (!interpreter_usable()) return std::string(kCallFailed) + "the Python interpreter is finalizing";
    Gil gil;
    try {
      Ref args = take(PyTuple_New(4));
      PyTuple_SET_ITEM(args.get(), 0, to_python(brief.task_id).release());
      PyTuple_SET_ITEM(args.get(), 1, to_python(brief.prompt).release());
      PyTuple_SET_ITEM(args.get(), 2, to_python(brief.context_refs).release());
      PyTuple_SET_ITEM(args.get(), 3, to_python(brief.tags).release());
      Ref kwargs;
      if (names) {
        kwargs = take(PyDict_New());
        Ref service = brief.service ? to_python(*brief.service) : none();
        Ref revision = brief.revision ? to_python(*brief.revision) : none();
        if (PyDict_SetItemString(kwargs.get(), "service", service.get()) != 0 ||
            PyDict_SetItemString(kwargs.get(), "revision", revision.get()) != 0) {
          throw_current();
        }
      }
      Ref coro = take(PyObject_Call(callback.get(), args.get(), kwargs.get()));
      Ref fut = submit_to_handler_loop(coro.get(), call);
      auto held = std::make_unique<DoneCell>(DoneCell{std::move(done)});
      Ref capsule = take(PyCapsule_New(held.get(), kDoneCapsule, free_done));
      held.release();  // owned by the capsule now
      Ref callback_fn = take(PyCFunction_New(&done_def, capsule.get()));
      take(PyObject_CallMethod(fut.get(), "add_done_callback", "O", callback_fn.get()));
      keep_on_handler_loop(call, std::move(fut));
      return std::nullopt;
    } catch (Error& e) {
      return kCallFailed + error_text(e);
    }
  }

  std::shared_ptr<const Ref> callback_;
  bool offer_names_ = false;
};

// ---- A2aServeHandle ----

struct ServeValue {
  // Declared first so that it goes last: the registrations release on the
  // node's runtime.
  std::shared_ptr<orv::mesh::MeshNode> node;
  std::vector<orv::mesh::ServeHandle> handles;  // task, status, cancel
  std::optional<core::A2aServeHandle> configured;  // the five services of a configured serving
};

extern const Class<ServeValue> serve_cls;

void stop_serving(ServeValue& v) {
  // The most recent registration goes first.
  while (!v.handles.empty()) v.handles.pop_back();
  if (v.configured) v.configured->stop();
}

bool is_serving(const ServeValue& v) { return !v.handles.empty() || (v.configured && v.configured->is_open()); }
uint64_t service_count(const ServeValue& v) {
  if (v.configured) return v.configured->is_open() ? 5 : 0;
  return v.handles.size();
}

Ref handle_stop(Shared<ServeValue>& self, Args&) {
  stop_serving(*self);
  return none();
}

Ref handle_serving(Shared<ServeValue>& self) { return to_python(is_serving(*self)); }
Ref handle_services(Shared<ServeValue>& self) { return to_python(service_count(*self)); }

PyObject* handle_repr(PyObject* self) {
  return entry([&] {
    auto use = serve_cls.borrow(self);
    return to_python(std::string("A2aServeHandle(serving=") + (is_serving(*use) ? "true" : "false") +
                     ", services=" + std::to_string(service_count(*use)) + ")");
  });
}

const MethodDecl<ServeValue> kStop{&serve_cls, "stop",
                                   "stop($self)\n--\n\nUnregisters every service of this handle; does nothing on a "
                                   "stopped handle. Tasks already running are not cancelled.",
                                   handle_stop};
const GetterDecl<ServeValue> kServing{&serve_cls, "serving", "Whether the services are still registered.",
                                      handle_serving};
const GetterDecl<ServeValue> kServices{&serve_cls, "services",
                                       "The number of registered services: 3 for serve_a2a, 5 for serve_a2a_configured, "
                                       "0 once stopped.",
                                       handle_services};
PyMethodDef serve_methods[] = {method<kStop>(), kMethodEnd};
PyGetSetDef serve_getset[] = {getter<kServing>(), getter<kServices>(), kGetSetEnd};
PyType_Slot serve_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&handle_repr)}, {0, nullptr}};

const Class<ServeValue> serve_cls({.name = "_orv.A2aServeHandle",
                                   .doc = "Keeps the A2A services of a node registered until stop() is called or the "
                                          "handle is dropped.",
                                   .methods = serve_methods,
                                   .getset = serve_getset,
                                   .slots = serve_slots});

// ---- serve_a2a ----

Ref mesh_serve_a2a(Shared<OrvMeshValue>& self, Args& a) {
  Object callback = a.get<Object>(0);
  if (!self->node) throw runtime_error(kNodeShutDown);
  auto node = py::mesh::node_keeping_runtime(*self);
  auto executor = std::make_shared<PythonExecutor>(std::make_shared<const HeldRef>(Ref::borrow(callback.obj)));
  auto served = core::serve_free_a2a(node, std::make_shared<core::A2aTaskTable>(), std::move(executor),
                               &self->guard->runtime());
  if (!served) throw runtime_error("serve_a2a failed: " + served.error().message);
  return serve_cls.create(ServeValue{std::move(node), std::move(*served), std::nullopt});
}

const MethodDecl<OrvMeshValue> kServeA2a{
    &py::mesh::orv_mesh(), "serve_a2a",
    "serve_a2a($self, callback)\n--\n\nServes \"orv.a2a.task\", \"orv.a2a.status\" and \"orv.a2a.cancel\" for "
    "nothing: every admitted task awaits `callback(task_id, prompt, context_refs, tags)`, a coroutine function "
    "whose str result is the task's result reference. Returns an A2aServeHandle.",
    mesh_serve_a2a};

PyMethodDef serving_methods[] = {method<kServeA2a>(), kMethodEnd};

}  // namespace

std::shared_ptr<core::TaskExecutor> python_task_executor(Object callback, bool offer_names) {
  return std::make_shared<PythonExecutor>(std::make_shared<const HeldRef>(Ref::borrow(callback.obj)), offer_names);
}

Ref a2a_serve_handle(std::shared_ptr<orv::mesh::MeshNode> node, core::A2aServeHandle serving) {
  ServeValue v;
  v.node = std::move(node);
  v.configured.emplace(std::move(serving));
  return serve_cls.create(std::move(v));
}

void register_a2a_serving(ModuleBuilder& m) {
  py::mesh::add_methods(py::mesh::orv_mesh().type(), serving_methods);
  m.add_class(serve_cls);
}

}  // namespace orv::py::a2a
