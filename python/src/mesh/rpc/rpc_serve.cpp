// Serving mesh RPC from Python: the serve methods with their handler
// adapters (a `def` handler on the runtime's blocking pool, an `async def`
// one on the module's handler loop), ServeHandle, the call observer with its
// RpcCallEvent, and the per-service metrics snapshot.
//
// Every failure of a handler becomes the call's status; nothing a handler or
// an observer does can end the serving or slow a call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async.h"
#include "common/async_oneshot.h"
#include "common/codec.h"
#include "core/convert.h"
#include "core/entry.h"
#include "core/exceptions.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/handler_loop.h"
#include "mesh/mesh_family.h"
#include "mesh/rpc/mesh_rpc.h"
#include "mesh/rpc/rpc_family.h"
#include "mesh/rpc/rpc_stream_objects.h"
#include "rpc/blocking_handler.h"
#include "rpc/call_observer.h"
#include "rpc/org_call.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {

using orv::rpc::HandlerAppError;
using orv::rpc::HandlerError;
using orv::rpc::HandlerOutcome;
using orv::rpc::RpcResponse;

namespace {

// Used by both serve functions when Python passes no timeout (None). An explicit 0 is a different
// request and is handled apart from this default.
constexpr uint64_t kDefaultHandlerTimeoutMs = 60'000;
// A timeout past this is held as this (the monotonic clock counts signed
// nanoseconds); 0 asks for no cap at all.
constexpr std::chrono::seconds kLongestHandlerTimeout{946'080'000};

// ---- the handler binding ----

struct Binding {
  HeldRef handler;  // a Binding is held by shared_ptr (ref.h)
  // The key metrics_of looks up, so handler runs are counted in the same registry that
  // rpc_metrics_snapshot reads.
  std::string service;
  // Weak, so a handler still bound to a service does not keep the host alive. Whoever needs the
  // host locks it for the moment and must cope with getting null, as metrics_of does.
  std::weak_ptr<orv::mesh::MeshRpcHost> host;
  // What the adapters really wait, already clamped by the serve function. It can be shorter than
  // timeout_ms, which keeps the number for the messages.
  std::chrono::nanoseconds timeout{};
  uint64_t timeout_ms = 0;  // as the timeout messages print it
  ServeShape shape = ServeShape::Unary;
  // What request streams block on.
  std::shared_ptr<RuntimeGuard> guard;
  // An org-protected service: the handler's first argument is the verified
  // caller, a handler that raised answers application code 0x8001, and the
  // texts name an org handler.
  bool org = false;
  // A subnet-exported service: a reply that is not bytes, or none in time,
  // answers 0x8001 as a raised exception does.
  bool exported = false;

  // "handler", "streaming handler", ...: how the messages name it.
  std::string label() const {
    // Unary breaks out to the plain "handler" below, so the texts of a one-request, one-reply call
    // carry no shape word: "Python handler raised: ..." against "Python duplex handler raised:
    // ...".
    switch (shape) {
      case ServeShape::Streaming:
        return "streaming handler";
      case ServeShape::ClientStream:
        return "client-streaming handler";
      case ServeShape::Duplex:
        return "duplex handler";
      case ServeShape::Unary:
        break;
    }
    return "handler";
  }
  // Unary and client-streaming handlers answer with bytes; the others'
  // return value is ignored.
  bool wants_bytes() const { return shape == ServeShape::Unary || shape == ServeShape::ClientStream; }

  // The texts of an org handler's failures, for `def` and `async def` alike.
  std::string org_raised() const { return "org " + label() + " raised: "; }
  // Built for all shapes but used just where wants_bytes() holds, since returned() leaves before
  // touching the prefix otherwise. That is why two texts are enough for four shapes.
  std::string org_bytes() const {
    return shape == ServeShape::Unary ? "org handler must return bytes: " : "org client-stream handler must return bytes: ";
  }
  // Prints timeout_ms as the caller asked for it, not the clamped wait.
  std::string org_timeout() const { return "org handler did not respond within " + std::to_string(timeout_ms) + " ms"; }
};

// The handler's arguments, built under the interpreter lock; an Error names
// what could not be built.
using MakeArgs = std::function<Ref()>;

// ---- Python values to results ----

std::vector<uint8_t> handler_bytes(PyObject* value) { return to_byte_vec(value); }

// (code, body) when `exc` is an RpcAppError carrying a usable code and body.
std::optional<HandlerAppError> app_error_from_python(PyObject* exc) {
  // Yields nullopt whenever the exception cannot be turned into a (code, body) status, and
  // raised() then falls back to Internal with the exception's text. RpcAppError(404, b"no") gives
  // code 404 and body "no"; RpcAppError(70000, b"no") gives nullopt. Needs the interpreter lock,
  // and leaves no Python error pending on the paths that fail here.
  if (!PyErr_GivenExceptionMatches(exc, exception_type(Exc::RpcAppError))) return std::nullopt;
  Ref args = Ref::steal(PyObject_GetAttrString(exc, "args"));
  // The subclass may have replaced args, so its presence, type and length are all checked before
  // items are read by index. The clear matters when the attribute lookup itself failed; otherwise
  // it has nothing to do.
  if (!args || !PyTuple_Check(args.get()) || PyTuple_GET_SIZE(args.get()) < 2) {
    PyErr_Clear();
    return std::nullopt;
  }
  // A borrowed reference, like body further down: both stay valid because `args` holds the tuple
  // until the function returns.
  PyObject* code = PyTuple_GET_ITEM(args.get(), 0);
  // Subclasses of int pass too, so True counts as code 1.
  if (!PyLong_Check(code)) return std::nullopt;
  const long v = PyLong_AsLong(code);
  // -1 is both a legal value and the error mark. A real -1 has no error pending and is turned away
  // by the range check below; an int too large for a long, such as 2**80, leaves OverflowError
  // pending, which must be cleared before going on.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Without this check the cast to uint16_t would wrap: 65537 would travel as code 1.
  if (v < 0 || v > 65535) return std::nullopt;
  HandlerAppError out;
  out.code = uint16_t(v);
  PyObject* body = PyTuple_GET_ITEM(args.get(), 1);
  try {
    // A body this conversion refuses is not yet a failure: the catch below swallows the Error and
    // the value gets a second chance as a str.
    out.body = handler_bytes(body);
    // The status carries text: bytes that are not UTF-8 travel with each
    // invalid sequence replaced by U+FFFD, so the caller reads the rest.
    if (!codec::valid_utf8(out.body)) {
      // For example the bytes 61 FF 62 become "a", U+FFFD, "b", which is 61 EF BF BD 62. The
      // result can be longer than the input. `text` is a separate object, so assigning over
      // out.body does not disturb the view being copied from.
      Ref text = take(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(out.body.data()), Py_ssize_t(out.body.size()),
                                           "replace"));
      std::string_view fixed = to_str_view(text.get());
      out.body.assign(fixed.begin(), fixed.end());
    }
    return out;
  } catch (Error&) {
  }
  if (!PyUnicode_Check(body)) return std::nullopt;
  Py_ssize_t n = 0;
  // The buffer belongs to the str object and is copied below while `args` still keeps it alive.
  // Passing the length keeps embedded NUL characters in the body. Null comes back for a str that
  // has no UTF-8 form, such as one with a lone surrogate.
  const char* text = PyUnicode_AsUTF8AndSize(body, &n);
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  out.body.assign(text, text + n);
  return out;
}

// The application code every failure of an org handler answers with.
constexpr uint16_t kOrgHandlerFailed = 0x8001;

// An org handler's arguments that could not be built: the call's Internal
// text as it stands.
struct BuildFailure {
  // A type of its own, not an Error, so the two runners can tell it apart: they return this text
  // unchanged as a HandlerError, without the "raised:" prefix, because the handler was not called.
  std::string text;
};

// The text travels as the body of the application error, byte for byte, so the caller reads the
// same message that a plain handler would put into its Internal status.
HandlerAppError org_failure(const std::string& text) { return HandlerAppError{kOrgHandlerFailed, {text.begin(), text.end()}}; }

// The outcome of a raised exception: its application status, or Internal
// with `prefix` and the exception's text. An org handler's is always the
// org application error.
HandlerOutcome raised(Error& e, const std::string& prefix, bool org = false) {
  // The order of the tests is the rule here. The org test comes first, so an org handler that
  // raises RpcAppError(5, b"x") still answers 0x8001 with the exception's text, and the code 5 is
  // not looked at. For the others a usable RpcAppError wins over the Internal text. Needs the
  // interpreter lock.
  Ref exc = e.instance();
  if (org) return org_failure(prefix + exception_text(exc.get()));
  if (auto app = app_error_from_python(exc.get())) return std::move(*app);
  return HandlerError{prefix + exception_text(exc.get())};
}

// A value that is not bytes becomes a HandlerError even for an org handler, unlike an exception it
// raises. The change to 0x8001 for exported services happens later, in unary_call.
HandlerOutcome returned(PyObject* value, const Binding& b, const std::string& bytes_prefix) {
  if (!b.wants_bytes()) return RpcResponse{};
  try {
    RpcResponse r;
    r.body = handler_bytes(value);
    return r;
  } catch (Error& e) {
    return HandlerError{bytes_prefix + error_text(e)};
  }
}

// Returned as a HandlerError by the checks made before the interpreter lock is asked for.
constexpr const char* kFinalizing = "the Python interpreter is finalizing";

// An object the handler gets; its failure to build names it.
template <class F>
Ref built(const std::string& prefix, F&& f) {
  // The original exception type is replaced by RuntimeError while its text is kept behind the
  // prefix. This is the variant for plain handlers; org_built does the same job with a
  // BuildFailure.
  try {
    return f();
  } catch (Error& e) {
    throw runtime_error(prefix + error_text(e));
  }
}

// ---- synchronous handlers ----

// On a blocking-pool thread.
HandlerOutcome run_sync_handler(const Binding& b, const MakeArgs& make) {
  // Tested before Gil, not after: a thread that asks for the interpreter lock during finalization
  // may hang or be ended by Python, and the call would then get no status.
  if (!interpreter_usable()) return HandlerError{kFinalizing};
  Gil gil;
  // Declared after the lock holder, so this and `result` are destroyed before the lock is
  // released. Dropping a Python reference without the lock would corrupt reference counts.
  Ref args;
  try {
    // Both catches below answer without the "raised:" prefix, since the handler has not run yet
    // when its arguments fail.
    args = make();
  } catch (Error& e) {
    return HandlerError{error_text(e)};
  } catch (BuildFailure& f) {
    return HandlerError{std::move(f.text)};
  }
  const std::string prefix = b.org ? b.org_raised() : "Python " + b.label() + " raised: ";
  try {
    // Null means the call raised, with the error pending in the interpreter. A handler that is not
    // callable ends up here as well, with Python's TypeError, which is why rpc_serve can accept it
    // unchecked.
    Ref result = Ref::steal(PyObject_Call(b.handler.get(), args.get(), nullptr));
    if (!result) {
      Error e = Error::fetch();
      return raised(e, prefix, b.org);
    }
    return returned(result.get(), b, b.org ? b.org_bytes() : "Python " + b.label() + " must return bytes: ");
  } catch (Error& e) {
    return raised(e, prefix, b.org);
  }
}

// When the host is gone the counts go to a fresh object that no snapshot reads, so callers get a
// usable pointer and need no special case during teardown.
std::shared_ptr<rpc::ServiceMetrics> metrics_of(const Binding& b) {
  if (auto host = b.host.lock()) return host->metrics().get_or_create(b.service);
  return std::make_shared<rpc::ServiceMetrics>();
}

// An org handler's job that ended without a result: refused by the pool,
// unable to take the interpreter, or ended by an exception.
std::string org_job_failed(const std::string& failure) { return "org handler task panicked: " + failure; }

// Sends the handler to the blocking pool, so Python code does not occupy a runtime thread.
// Parameters are taken by value because they must live in the coroutine frame across the co_await;
// references to the serve lambda's arguments could dangle.
asio::awaitable<HandlerOutcome> sync_adapter(std::shared_ptr<const Binding> b, MakeArgs make) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) {
    co_return HandlerError{b->org ? org_job_failed(rpc::kRuntimeShuttingDown) : rpc::kRuntimeShuttingDown};
  }
  rpc::BlockingHandlerLimits limits;
  limits.timeout = b->timeout;
  limits.timeout_message =
      b->org ? b->org_timeout() : "Python " + b->label() + " did not respond within " + std::to_string(b->timeout_ms) + " ms";
  // Set for org handlers alone; others keep the default wording of the blocking runner for a job
  // that ended without a result.
  if (b->org) limits.no_result_message = org_job_failed;
  // The job owns its binding and its argument builder, so it does not depend on this coroutine's
  // frame still being there when the pool gets to it.
  std::function<HandlerOutcome()> job = [b, make = std::move(make)]() -> HandlerOutcome {
    // A finalizing interpreter runs no handler: for an org handler that is
    // a job without a result.
    if (b->org && !interpreter_usable()) return HandlerError{org_job_failed(kFinalizing)};
    return run_sync_handler(*b, make);
  };
  co_return co_await rpc::run_blocking_handler(*rt, std::move(job), limits, metrics_of(*b));
}

// ---- coroutine handlers ----

// The coroutine's outcome, converted where it ends (on the loop's thread,
// which holds the interpreter lock): no further hop to take the lock again.
using Done = OneShot<HandlerOutcome>;
// What the done-callback needs, owned by the Python capsule once start_coroutine has released it.
// Holding the binding keeps the shape, the texts and the handler reference alive until the
// callback object is gone, even if the adapter has already answered.
struct DoneCell {
  // Copies share one slot: async_adapter waits on its own copy while the callback sets the outcome
  // through this one.
  Done done;
  std::shared_ptr<const Binding> binding;
};

// PyCapsule_New and PyCapsule_GetPointer must be given the same name, or the latter returns null.
// The capsule stores the pointer and not a copy, hence a string with static lifetime.
const char* const kDoneCapsule = "orv.rpc.handler.done";

void free_done(PyObject* capsule) {
  // Runs when the last reference to the callback goes, which is also the case after a normal
  // completion; there the outcome was set first and the close follows it.
  auto* cell = static_cast<DoneCell*>(PyCapsule_GetPointer(capsule, kDoneCapsule));
  // A loop that drops the future without running the callback ends the wait.
  cell->done.close();
  delete cell;
}

// The concurrent future's done-callback, on the handler loop's thread.
PyObject* on_coroutine_done(PyObject* capsule, PyObject* future) {
  return entry([&] {
    // The capsule is the callback's `self`, so the cell stays valid for the whole call even if the
    // future lets go of the callback meanwhile.
    auto* cell = static_cast<DoneCell*>(PyCapsule_GetPointer(capsule, kDoneCapsule));
    if (cell == nullptr) throw_current();
    Done* done = &cell->done;
    const Binding& b = *cell->binding;
    const std::string prefix = b.org ? b.org_raised() : "Python async " + b.label() + " raised: ";
    // The unary text leaves out "async", so a wrong return type reads the same for `def` and
    // `async def`. The client-streaming one becomes "Python async client-streaming handler must
    // return bytes: ".
    const std::string bytes_prefix = b.org                         ? b.org_bytes()
                                     : b.shape == ServeShape::Unary ? "Python handler must return bytes: "
                                                                    : "Python async " + b.label() + " must return bytes: ";
    HandlerOutcome out;
    try {
      // Must be asked first: on a cancelled future both exception() and result() raise
      // CancelledError instead of returning, and the call would be reported with that text.
      Ref cancelled = take(PyObject_CallMethod(future, "cancelled", nullptr));
      if (cancelled.get() == Py_True) {
        // Worded like a raised RuntimeError, so the caller sees the same form as for an ordinary
        // exception: "Python async handler raised: RuntimeError: async handler coroutine was
        // cancelled".
        const std::string text = prefix + "RuntimeError: async handler coroutine was cancelled";
        out = b.org ? HandlerOutcome(org_failure(text)) : HandlerOutcome(HandlerError{text});
      } else if (Ref exc = take(PyObject_CallMethod(future, "exception", nullptr)); exc.get() != Py_None) {
        // exception() returns the exception object without raising it, so it is wrapped by hand to
        // go through raised() like an error that was caught.
        Error e = Error::from_instance(std::move(exc));
        out = raised(e, prefix, b.org);
      } else {
        Ref value = take(PyObject_CallMethod(future, "result", nullptr));
        out = returned(value.get(), b, bytes_prefix);
      }
    } catch (Error& e) {
      out = raised(e, prefix, b.org);
    }
    // Reached after a value, an exception, a cancellation, or an Error from the queries
    // themselves, because the catch above also fills `out`. Skipping it would leave the adapter
    // waiting until the capsule is freed.
    done->set(std::move(out));
    return none();
  });
}

// Static because a function object made by PyCFunction_New keeps a pointer to its PyMethodDef and
// does not copy it.
PyMethodDef done_def = {"_orv_rpc_handler_done", on_coroutine_done, METH_O, nullptr};

// On a pool thread: calls the handler and hands its coroutine to the loop.
// An outcome when it ended there (the call raised or the submission failed).
std::optional<HandlerOutcome> start_coroutine(const std::shared_ptr<const Binding>& binding, const MakeArgs& make,
                                              Done done, LoopCall& call) {
  // An empty return value means the coroutine is on its way and the outcome will arrive through
  // `done`; anything else is final, and async_adapter does not wait.
  if (!interpreter_usable()) return HandlerError{kFinalizing};
  const Binding& b = *binding;
  Gil gil;
  // For the unary shape this text lacks the word "async", while on_coroutine_done says "Python
  // async handler raised: ". The message thus shows whether the call itself raised or the
  // coroutine did.
  const std::string prefix = b.org                          ? b.org_raised()
                             : b.shape == ServeShape::Unary ? "Python handler raised: "
                                                            : "Python async " + b.label() + " raised: ";
  try {
    Ref args;
    try {
      // Just BuildFailure is caught here. An Error from a plain handler's builder goes to the
      // outer catch and gets the "raised:" prefix, unlike in run_sync_handler, which returns it
      // bare.
      args = make();
    } catch (BuildFailure& f) {
      return HandlerError{std::move(f.text)};
    }
    // Calling an `async def` function creates the coroutine object and runs none of its body; the
    // body runs on the handler loop after the submission below.
    Ref coro = Ref::steal(PyObject_Call(b.handler.get(), args.get(), nullptr));
    if (!coro) {
      Error e = Error::fetch();
      return raised(e, prefix, b.org);
    }
    Ref fut = submit_to_handler_loop(coro.get(), call);
    // Ownership moves in two steps. Until the capsule exists the unique_ptr frees the cell if
    // creation throws; once it exists, free_done does. Releasing earlier would leak the cell on
    // failure, and not releasing would free it twice.
    auto held = std::make_unique<DoneCell>(DoneCell{done, binding});
    Ref capsule = take(PyCapsule_New(held.get(), kDoneCapsule, free_done));
    held.release();  // owned by the capsule now
    // The function object takes its own reference to the capsule and the future will hold the
    // function object, so both local references may end with this scope.
    Ref callback = take(PyCFunction_New(&done_def, capsule.get()));
    // If the coroutine has already finished, the future runs the callback at once inside this
    // call, so an early result is not missed.
    take(PyObject_CallMethod(fut.get(), "add_done_callback", "O", callback.get()));
    keep_on_handler_loop(call, std::move(fut));
    return std::nullopt;
  } catch (Error& e) {
    return raised(e, prefix, b.org);
  }
}

asio::awaitable<HandlerOutcome> async_adapter(std::shared_ptr<const Binding> b, MakeArgs make,
                                              std::shared_ptr<rpc::CallState> state) {
  // Two stages: start_coroutine runs on the pool and either ends the call or submits the
  // coroutine, then this adapter waits for `done`, which races the caller's CANCEL and the
  // timeout. No thread is blocked during the second stage.
  Runtime* rt = Runtime::current();
  Done done;
  auto loop_call = std::make_shared<LoopCall>();
  auto start = [b, make = std::move(make), done, loop_call] { return start_coroutine(b, make, done, *loop_call); };
  // Cancels the coroutine when the adapter goes before its outcome: a
  // timeout, the caller's CANCEL, or the serve loop dropping the call.
  LoopCallGuard guard(rt, loop_call);
  // Done on the pool because start_coroutine waits for the interpreter lock, which a busy Python
  // thread may hold for long. The deadline is applied further down, so time spent in this stage
  // does not count against it.
  std::optional<HandlerOutcome> early = co_await spawn_blocking(std::move(start));
  if (early) {
    guard.disarm();
    co_return std::move(*early);
  }

  auto wait = done.wait();
  auto until_cancelled = with_cancel(state->token(), std::move(wait));
  // The nesting gives two layers of optional: the outer one is empty when the deadline passed, the
  // inner one when the cancel token fired. With both filled, the innermost value is the one-shot's
  // own outcome, which is itself empty if the slot was closed without a result.
  auto raced = co_await with_timeout(std::move(until_cancelled), b->timeout);
  // The caller's CANCEL wins over an outcome that came at the same time; an
  // outcome wins over the deadline.
  if (state->is_cancelled()) co_return HandlerError{"cancelled by caller"};
  std::optional<Done::Outcome> got;
  if (raced && *raced) {
    got = std::move(**raced);
  } else {
    // Looks once more after the race ended without a value, for an outcome that was set just as
    // the deadline fired. Without it a finished handler could be reported as timed out.
    got = done.try_take();
  }
  // The guard is still armed on these returns, so leaving here cancels the coroutine. The org text
  // is a plain HandlerError at this point; for an exported unary service unary_call changes it to
  // 0x8001.
  if (!got) {
    if (b->org) co_return HandlerError{b->org_timeout()};
    co_return HandlerError{"Python async " + b->label() + " did not respond within " + std::to_string(b->timeout_ms) +
                           " ms"};
  }
  // The wait is settled by the future's side, so there is nothing left for the guard to cancel.
  guard.disarm();
  // The slot was closed by free_done without the callback having run, for instance when the loop
  // dropped the future.
  if (!*got) {
    constexpr const char* kClosed = "RuntimeError: async handler dispatcher channel closed before result";
    if (b->org) co_return org_failure(b->org_raised() + kClosed);
    co_return HandlerError{"Python async " + b->label() + " raised: " + kClosed};
  }
  co_return std::move(**got);
}

// ---- the shapes ----

asio::awaitable<HandlerOutcome> adapt(std::shared_ptr<const Binding> b, bool coroutine, MakeArgs make,
                                      std::shared_ptr<rpc::CallState> state) {
  // `state` goes to the coroutine path alone. The wait for a `def` handler is not told of the
  // caller's CANCEL from here; such a handler notices it through its request stream or sink.
  if (coroutine) co_return co_await async_adapter(std::move(b), std::move(make), std::move(state));
  co_return co_await sync_adapter(std::move(b), std::move(make));
}

// A response body is dropped, because a streaming handler's data has gone out through its sink.
// Both error kinds pass through unchanged, so the status is the same as for a unary call.
rpc::StreamOutcome stream_outcome(HandlerOutcome&& out) {
  if (auto* e = std::get_if<HandlerError>(&out)) return std::move(*e);
  if (auto* e = std::get_if<HandlerAppError>(&out)) return std::move(*e);
  return rpc::StreamDone{};
}

// Takes pointers because the elements of an initializer_list are const and could not be released.
// PyTuple_SET_ITEM steals the reference, so the Refs passed in are empty afterwards.
Ref args_tuple(std::initializer_list<Ref*> items) {
  Ref t = take(PyTuple_New(Py_ssize_t(items.size())));
  Py_ssize_t i = 0;
  for (Ref* r : items) PyTuple_SET_ITEM(t.get(), i++, r->release());
  return t;
}

// The verified caller of an org-protected call, as its handler gets it:
// the five ids as raw bytes, then whether the caller acts for the
// provider's own org.
Ref caller_dict(const rpc::OrgCaller& c) {
  // PyDict_SetItemString takes its own reference, unlike the tuple macros, so `put` lets its Ref
  // go normally and must not release it.
  Ref d = take(PyDict_New());
  auto put = [&](const char* key, Ref value) { check(PyDict_SetItemString(d.get(), key, value.get())); };
  put("entity", bytes(c.entity));
  put("acting_org", bytes(c.acting_org));
  put("provider_org", bytes(c.provider_org));
  put("provider", bytes(c.provider));
  put("capability", bytes(c.capability));
  // Computed from the two org ids in this same dict, so a handler can compare them itself and get
  // the same answer.
  put("is_same_org", to_python(c.acting_org == c.provider_org));
  return d;
}

// The arguments of an org handler: the caller dict first, then `rest`.
// Anything that fails to build names itself ("failed to build caller: ..").
MakeArgs org_args(std::shared_ptr<const rpc::OrgCaller> caller, std::function<std::vector<Ref>()> rest) {
  // Nothing is built here: the returned closure runs later, on a pool thread under the interpreter
  // lock. An org streaming handler is therefore called as handler(caller, request, sink). If
  // `rest` throws, the caller dict already in `items` is freed by the vector.
  return [caller = std::move(caller), rest = std::move(rest)] {
    std::vector<Ref> items;
    try {
      items.push_back(caller_dict(*caller));
    } catch (Error& e) {
      throw BuildFailure{"failed to build caller: " + error_text(e)};
    }
    for (auto& r : rest()) items.push_back(std::move(r));
    Ref t = take(PyTuple_New(Py_ssize_t(items.size())));
    // Each slot takes over its reference, leaving an empty Ref in the vector, so the vector's
    // destruction does not drop references the tuple now owns.
    for (size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(t.get(), Py_ssize_t(i), items[i].release());
    return t;
  };
}

// An empty `b` means there is no second argument and is left out; it does not become None. This
// lets one- and two-argument handlers share the helper.
std::vector<Ref> refs(Ref a, Ref b = Ref()) {
  std::vector<Ref> out;
  out.push_back(std::move(a));
  if (b) out.push_back(std::move(b));
  return out;
}

// An org handler's argument; its failure to build names it.
template <class F>
Ref org_built(const char* what, F&& f) {
  // Gives texts such as "failed to build request stream: ...". Throwing BuildFailure, where
  // built() throws an Error, is what keeps the "org handler raised:" prefix and code 0x8001 away
  // from a handler that was not called.
  try {
    return f();
  } catch (Error& e) {
    throw BuildFailure{std::string("failed to build ") + what + ": " + error_text(e)};
  }
}

// Copies what the request stream object may be asked for, because ctx is a reference that need not
// outlast the dispatch. The headers sit behind a shared_ptr, so copying the info into the argument
// closure does not copy them again.
RequestInfo request_info(const rpc::HandlerContext& ctx) {
  RequestInfo info;
  info.headers = std::make_shared<const std::vector<rpc::Header>>(ctx.headers);
  info.caller_origin = ctx.caller_origin;
  info.call_id = ctx.call_id;
  info.deadline_ns = ctx.deadline_ns;
  return info;
}

// An org handler identifies its caller by the caller dict alone: its
// request stream tells nothing of the transport.
RequestInfo org_request_info() {
  RequestInfo info;
  // An empty list, not a null pointer, so the headers can be read the same way as for a plain
  // call.
  info.headers = std::make_shared<const std::vector<rpc::Header>>();
  return info;
}

// The answer when an org binding is called without an admitted caller. It goes out before any
// Python object is made, so the handler does not run.
constexpr const char* kNoAdmission = "org handler reached without verified admission";

asio::awaitable<HandlerOutcome> unary_call(std::shared_ptr<const Binding> b, bool coroutine,
                                           std::vector<uint8_t> body, std::shared_ptr<rpc::CallState> state,
                                           std::shared_ptr<const rpc::OrgCaller> caller = nullptr) {
  if (b->org && !caller) co_return org_failure(kNoAdmission);
  // MakeArgs is a std::function and may be copied on its way to the pool; behind a shared_ptr the
  // body is one buffer for all the copies.
  auto held = std::make_shared<const std::vector<uint8_t>>(std::move(body));
  MakeArgs make;
  if (b->org) {
    make = org_args(std::move(caller), [held] { return refs(bytes(*held)); });
  } else {
    make = [held] {
      Ref req = bytes(*held);
      return args_tuple({&req});
    };
  }
  // Read now because `b` is moved away in the next statement; going through it afterwards would
  // dereference a null pointer.
  const bool exported = b->exported;
  HandlerOutcome out = co_await adapt(std::move(b), coroutine, std::move(make), std::move(state));
  // Rewrites every HandlerError, which covers a reply that is not bytes, a timeout and a
  // cancellation alike. Replies and application errors pass as they are, and so do all outcomes of
  // a service that is not exported.
  if (auto* failed = std::get_if<HandlerError>(&out); failed && exported) co_return org_failure(failed->message);
  co_return out;
}

asio::awaitable<rpc::StreamOutcome> streaming_call(std::shared_ptr<const Binding> b, bool coroutine,
                                                   std::vector<uint8_t> body, rpc::ResponseSink sink,
                                                   std::shared_ptr<rpc::CallState> state,
                                                   std::shared_ptr<const rpc::OrgCaller> caller = nullptr) {
  if (b->org && !caller) co_return org_failure(kNoAdmission);
  auto held = std::make_shared<const std::vector<uint8_t>>(std::move(body));
  // Shared between this frame and the Python sink object, which the handler may still hold after
  // the call has returned.
  auto shared_sink = std::make_shared<rpc::ResponseSink>(std::move(sink));
  // A Python handler's sink takes no chunk once its call is cancelled.
  shared_sink->watch(state);
  MakeArgs make;
  if (b->org) {
    make = org_args(std::move(caller), [held, shared_sink] {
      Ref req = bytes(*held);
      Ref out = org_built("response sink", [&] { return make_response_sink(shared_sink); });
      return refs(std::move(req), std::move(out));
    });
  } else {
    // A plain streaming handler is called as handler(request, sink). If the sink cannot be built,
    // `req` is freed as the exception leaves the closure.
    make = [held, shared_sink] {
      Ref req = bytes(*held);
      Ref out = built("failed to build response sink: ", [&] { return make_response_sink(shared_sink); });
      return args_tuple({&req, &out});
    };
  }
  // The handler's return value has no meaning here; stream_outcome turns it into the end of the
  // stream or into the error status.
  co_return stream_outcome(co_await adapt(std::move(b), coroutine, std::move(make), std::move(state)));
}

asio::awaitable<HandlerOutcome> client_stream_call(std::shared_ptr<const Binding> b, bool coroutine,
                                                   RequestInfo info, rpc::RequestStream requests,
                                                   std::shared_ptr<rpc::CallState> state,
                                                   std::shared_ptr<const rpc::OrgCaller> caller = nullptr) {
  if (b->org && !caller) co_return org_failure(kNoAdmission);
  // The slot is shared by the Python stream object and this frame, which lets the code below end
  // the stream even if the handler has stored it somewhere.
  auto slot = std::make_shared<RequestSlot>(std::move(requests), state);
  // Copied out before `b` is moved into adapt, and captured by the closure, since the stream
  // blocks on this runtime.
  auto guard = b->guard;
  MakeArgs make;
  if (b->org) {
    make = org_args(std::move(caller), [slot, guard, info] {
      return refs(org_built("request stream", [&] { return make_request_stream(slot, guard, info); }));
    });
  } else {
    make = [slot, guard, info] {
      Ref in = built("failed to build request stream: ", [&] { return make_request_stream(slot, guard, info); });
      return args_tuple({&in});
    };
  }
  HandlerOutcome out = co_await adapt(std::move(b), coroutine, std::move(make), std::move(state));
  // The call is over: a handler that kept its stream reads its end.
  slot->end();
  co_return out;
}

asio::awaitable<rpc::StreamOutcome> duplex_call(std::shared_ptr<const Binding> b, bool coroutine, RequestInfo info,
                                                rpc::RequestStream requests, rpc::ResponseSink sink,
                                                std::shared_ptr<rpc::CallState> state,
                                                std::shared_ptr<const rpc::OrgCaller> caller = nullptr) {
  // Duplex joins the two other streaming shapes: handler(requests, sink), or handler(caller,
  // requests, sink) for an org service, with the slot and the sink shared with Python as there.
  if (b->org && !caller) co_return org_failure(kNoAdmission);
  auto slot = std::make_shared<RequestSlot>(std::move(requests), state);
  auto shared_sink = std::make_shared<rpc::ResponseSink>(std::move(sink));
  // A Python handler's sink takes no chunk once its call is cancelled.
  shared_sink->watch(state);
  auto guard = b->guard;
  MakeArgs make;
  if (b->org) {
    make = org_args(std::move(caller), [slot, guard, info, shared_sink] {
      Ref in = org_built("request stream", [&] { return make_request_stream(slot, guard, info); });
      Ref out = org_built("response sink", [&] { return make_response_sink(shared_sink); });
      return refs(std::move(in), std::move(out));
    });
  } else {
    make = [slot, guard, info, shared_sink] {
      Ref in = built("failed to build request stream: ", [&] { return make_request_stream(slot, guard, info); });
      Ref out = built("failed to build response sink: ", [&] { return make_response_sink(shared_sink); });
      return args_tuple({&in, &out});
    };
  }
  HandlerOutcome out = co_await adapt(std::move(b), coroutine, std::move(make), std::move(state));
  // Ends the request side before the outcome is handed back, so by the time the caller's status is
  // decided a kept stream reads its end.
  slot->end();
  co_return stream_outcome(std::move(out));
}

}  // namespace

// inspect.iscoroutinefunction(handler); any failure counts as false.
bool is_coroutine_function(PyObject* handler) {
  // Each step runs only if the one before gave an object, so one PyErr_Clear at the end covers a
  // failure at any of them. An instance whose __call__ is async also counts as false and is then
  // run like a `def` handler. Needs the interpreter lock.
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  Ref test = inspect ? Ref::steal(PyObject_GetAttrString(inspect.get(), "iscoroutinefunction")) : Ref();
  Ref answer = test ? Ref::steal(PyObject_CallOneArg(test.get(), handler)) : Ref();
  const bool yes = answer && PyBool_Check(answer.get()) && answer.get() == Py_True;
  PyErr_Clear();
  return yes;
}

namespace {

// ---- ServeHandle ----

struct HandleCell {
  // Guards the registration, since close(), is_closed() and __exit__ can be called from different
  // Python threads.
  std::mutex mu;
  orv::mesh::ServeHandle registration;
};
struct ServeHandleValue {
  std::shared_ptr<HandleCell> cell;
};
// Declared ahead of its definition because the method declarations take its address, while the
// definition in turn needs the method table. The other classes below do the same.
extern const Class<ServeHandleValue> serve_handle_class;

// Shared by close() and __exit__, so a with-block whose body already called close() comes through
// here twice.
void withdraw(HandleCell& c) {
  std::lock_guard<std::mutex> lock(c.mu);
  c.registration.close();
}

Ref handle_close(Shared<ServeHandleValue>& self, Args&) {
  withdraw(*self->cell);
  return none();
}
Ref handle_is_closed(Shared<ServeHandleValue>& self, Args&) {
  std::lock_guard<std::mutex> lock(self->cell->mu);
  // Asks the registration itself; there is no separate flag that could disagree with it.
  return to_python(!self->cell->registration.is_open());
}
// Works on the raw object because `as h:` must bind this very handle and not a new wrapper.
// Ref::borrow supplies the reference that the return value gives away.
PyObject* handle_enter(PyObject* self, PyObject*) {
  return entry([&] {
    auto use = serve_handle_class.borrow(self);
    return Ref::borrow(self);
  });
}
Ref handle_exit(Shared<ServeHandleValue>& self, Args&) {
  withdraw(*self->cell);
  return to_python(false);
}

// ---- observer ----

// Every observer this module installed, for the process-wide count of
// dropped events: what retired observers dropped, plus the live ones'.
struct ObserverBook {
  // Keeps one rule: an observer's drops are counted in exactly one place, through `live` while it
  // exists and in retired_dropped afterwards. Moving a count from one to the other happens under
  // this one mutex.
  std::mutex mu;
  uint64_t retired_dropped = 0;
  // Raw pointers are enough because the deleter in tracked_observer removes an entry before it
  // frees the observer.
  std::vector<const rpc::QueuedCallObserver*> live;
};
ObserverBook& observer_book() {
  static auto* book = new ObserverBook;  // outlives every observer
  return *book;
}

uint64_t observer_dropped_total() {
  ObserverBook& book = observer_book();
  // Held for the whole sum, so no observer can be freed or retired halfway. With 5 drops retired
  // and live observers at 2 and 0, the total is 7.
  std::lock_guard<std::mutex> lock(book.mu);
  uint64_t n = book.retired_dropped;
  for (const auto* o : book.live) n += o->dropped();
  return n;
}

struct EventValue {
  rpc::RpcCallEvent event;
};
extern const Class<EventValue> event_class;

void deliver_event(const Ref& observer, const rpc::RpcCallEvent& e) {
  // The event is discarded when Python is going down. As in the handler paths, this is tested
  // before the lock is taken.
  if (!interpreter_usable()) return;
  Gil gil;
  try {
    // The event is copied into the Python object, so an observer may keep it after this call, for
    // example in a queue.
    Ref event = event_class.create(EventValue{e});
    Ref ignored = Ref::steal(PyObject_CallOneArg(observer.get(), event.get()));
  } catch (Error&) {
  }
  // An exception raised by the observer shows up as a null result with the error pending, not as a
  // C++ Error. Clearing it here keeps it from surfacing in whatever Python call this thread makes
  // next.
  PyErr_Clear();
}

// Returns an ordinary shared_ptr whose deleter does the bookkeeping, so whoever holds the observer
// last retires it correctly without knowing about the book.
std::shared_ptr<rpc::QueuedCallObserver> tracked_observer(Runtime& rt, rpc::QueuedCallObserver::Callback callback) {
  auto* made = new rpc::QueuedCallObserver(rt, std::move(callback));
  ObserverBook& book = observer_book();
  {
    std::lock_guard<std::mutex> lock(book.mu);
    book.live.push_back(made);
  }
  return std::shared_ptr<rpc::QueuedCallObserver>(made, [](rpc::QueuedCallObserver* o) {
    {
      ObserverBook& b = observer_book();
      std::lock_guard<std::mutex> lock(b.mu);
      // Adding the count and erasing the entry share one lock, so a concurrent total sees the
      // observer as live or as retired, not as both or neither. find() succeeds because the entry
      // was added before the pointer was handed out and is erased nowhere else.
      b.retired_dropped += o->dropped();
      b.live.erase(std::find(b.live.begin(), b.live.end(), o));
    }
    // After the inner block, so the book's mutex is free while the observer's destructor runs and
    // other threads can still read the total.
    delete o;
  });
}

#define ORV_EVENT_GETTER(field) \
  Ref event_##field(Shared<EventValue>& self) { return to_python(self->event.field); }
ORV_EVENT_GETTER(caller)
ORV_EVENT_GETTER(callee)
ORV_EVENT_GETTER(method)
ORV_EVENT_GETTER(latency_ms)
ORV_EVENT_GETTER(request_bytes)
ORV_EVENT_GETTER(response_bytes)
ORV_EVENT_GETTER(ts_unix_ms)
#undef ORV_EVENT_GETTER
Ref event_status_kind(Shared<EventValue>& self) { return to_python(rpc::status_kind_name(self->event.status)); }
Ref event_status_message(Shared<EventValue>& self) {
  // None for the other statuses even if the event carries a text, so Python code can test
  // status_kind first and rely on a str for "error".
  if (self->event.status != rpc::CallStatusKind::Error) return none();
  return to_python(self->event.status_message);
}
Ref event_direction(Shared<EventValue>& self) { return to_python(self->event.outbound ? "outbound" : "inbound"); }
PyObject* event_repr(PyObject* self) {
  return entry([&] {
    auto v = event_class.borrow(self);
    // Gives, for example, RpcCallEvent(method=echo, status_kind=ok, latency_ms=3). The method name
    // is not quoted.
    return to_python("RpcCallEvent(method=" + v->event.method + ", status_kind=" +
                     std::string(rpc::status_kind_name(v->event.status)) +
                     ", latency_ms=" + std::to_string(v->event.latency_ms) + ")");
  });
}

// ---- metrics ----

struct MetricsRow {
  // A plain copy of one service's atomic counters. Python reads this copy, so the values of a
  // snapshot do not change while calls go on.
  std::string service;
  uint64_t calls_total, errors_no_route, errors_timeout, errors_server, errors_transport;
  int64_t in_flight;
  // The sum and count together give the mean: 6'000'000 ns over 3 calls is 2 ms. The count is 0
  // until a call has completed, so divide with care.
  uint64_t latency_sum_ns, latency_count;
  std::array<uint64_t, rpc::kLatencyBuckets> latency_buckets;
  uint64_t handler_invocations_total, handler_panics_total;
  int64_t handler_in_flight;
  uint64_t handler_duration_sum_ns, handler_duration_count;
  std::array<uint64_t, rpc::kLatencyBuckets> handler_duration_buckets;
  uint64_t streaming_chunks_emitted_total = 0, streaming_chunks_dropped_total = 0;
  uint64_t capability_denied_total;
};
struct SnapshotValue {
  // Holds finished Python objects, so reading `services` twice gives new lists of the same
  // ServiceMetrics elements.
  std::vector<Ref> services;
  uint64_t observer_dropped_total = 0;
};
extern const Class<MetricsRow> metrics_class;
extern const Class<SnapshotValue> snapshot_class;

// Prometheus form: each bucket counts everything up to its bound.
std::array<uint64_t, rpc::kLatencyBuckets> cumulative(const std::array<rpc::ServiceMetrics::Counter, rpc::kLatencyBuckets>& b) {
  // Counts of 2, 0, 3 become 2, 2, 5. The buckets are loaded one after another while calls may be
  // recording, so the last value can differ slightly from the count field next to it.
  std::array<uint64_t, rpc::kLatencyBuckets> out{};
  uint64_t sum = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const uint64_t v = b[i].load(std::memory_order_relaxed);
    // Holds at the maximum instead of wrapping, so the series cannot fall from one bucket to the
    // next, which readers of a cumulative histogram rely on. The test subtracts first because sum
    // + v could itself overflow.
    sum = v > UINT64_MAX - sum ? UINT64_MAX : sum + v;
    out[i] = sum;
  }
  return out;
}

MetricsRow row_of(std::string name, const rpc::ServiceMetrics& m) {
  // Relaxed loads give each counter a valid value but no common instant: calls_total and the error
  // counters of one row may be a few calls apart.
  auto get = [](const auto& c) { return c.load(std::memory_order_relaxed); };
  // The braces zero all fields, so a field added to the struct but forgotten below reads as 0 and
  // not as garbage.
  MetricsRow r{};
  r.service = std::move(name);
  r.calls_total = get(m.calls_total);
  r.errors_no_route = get(m.errors_no_route);
  r.errors_timeout = get(m.errors_timeout);
  r.errors_server = get(m.errors_server);
  r.errors_transport = get(m.errors_transport);
  r.in_flight = get(m.in_flight);
  r.latency_sum_ns = get(m.latency_sum_ns);
  r.latency_count = get(m.latency_count);
  r.latency_buckets = cumulative(m.latency_buckets);
  r.handler_invocations_total = get(m.handler_invocations_total);
  r.handler_panics_total = get(m.handler_panics_total);
  r.handler_in_flight = get(m.handler_in_flight);
  r.handler_duration_sum_ns = get(m.handler_duration_sum_ns);
  r.handler_duration_count = get(m.handler_duration_count);
  r.handler_duration_buckets = cumulative(m.handler_duration_buckets);
  r.capability_denied_total = get(m.capability_denied_total);
  r.streaming_chunks_emitted_total = get(m.streaming_chunks_emitted_total);
  r.streaming_chunks_dropped_total = get(m.streaming_chunks_dropped_total);
  return r;
}

Ref bucket_list(const std::array<uint64_t, rpc::kLatencyBuckets>& b) {
  return to_python(std::vector<uint64_t>(b.begin(), b.end()));
}

#define ORV_METRIC_GETTER(field) \
  Ref metric_##field(Shared<MetricsRow>& self) { return to_python(self->field); }
ORV_METRIC_GETTER(service)
ORV_METRIC_GETTER(calls_total)
ORV_METRIC_GETTER(errors_no_route)
ORV_METRIC_GETTER(errors_timeout)
ORV_METRIC_GETTER(errors_server)
ORV_METRIC_GETTER(errors_transport)
ORV_METRIC_GETTER(in_flight)
ORV_METRIC_GETTER(latency_sum_ns)
ORV_METRIC_GETTER(latency_count)
ORV_METRIC_GETTER(handler_invocations_total)
ORV_METRIC_GETTER(handler_panics_total)
ORV_METRIC_GETTER(handler_in_flight)
ORV_METRIC_GETTER(handler_duration_sum_ns)
ORV_METRIC_GETTER(handler_duration_count)
ORV_METRIC_GETTER(streaming_chunks_emitted_total)
ORV_METRIC_GETTER(streaming_chunks_dropped_total)
ORV_METRIC_GETTER(capability_denied_total)
#undef ORV_METRIC_GETTER
Ref metric_latency_buckets(Shared<MetricsRow>& self) { return bucket_list(self->latency_buckets); }
Ref metric_handler_duration_buckets(Shared<MetricsRow>& self) { return bucket_list(self->handler_duration_buckets); }

Ref snapshot_services(Shared<SnapshotValue>& self) {
  // A new list each time, so Python code that sorts or empties it does not alter the snapshot.
  // clone() makes the reference that PyList_SET_ITEM steals; without it the snapshot's own
  // references would be given away.
  Ref list = take(PyList_New(Py_ssize_t(self->services.size())));
  for (size_t i = 0; i < self->services.size(); ++i) {
    PyList_SET_ITEM(list.get(), Py_ssize_t(i), self->services[i].clone().release());
  }
  return list;
}
Ref snapshot_dropped(Shared<SnapshotValue>& self) { return to_python(self->observer_dropped_total); }

// ---- declarations ----

const MethodDecl<ServeHandleValue> kClose{
    &serve_handle_class, "close",
    "close($self)\n--\n\nUnregister the service; idempotent, repeated calls do nothing. Handlers already running "
    "finish; no new request is dispatched.",
    handle_close};
const MethodDecl<ServeHandleValue> kIsClosed{&serve_handle_class, "is_closed",
                                             "is_closed($self)\n--\n\n`True` once `close()` has been called.",
                                             handle_is_closed};
const MethodDecl<ServeHandleValue> kExit{
    &serve_handle_class, "__exit__",
    "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\nUnregister via `close()` whether or not the "
    "with-block raised; returns False so an exception in flight propagates.",
    handle_exit};
// Python walks a method table until its end mark, so kMethodEnd must stay last. __enter__ is
// entered by hand because handle_enter already has the C signature.
PyMethodDef handle_methods[] = {
    method<kClose>(),
    method<kIsClosed>(),
    {"__enter__", reinterpret_cast<PyCFunction>(&handle_enter), METH_NOARGS,
     "__enter__($self)\n--\n\nContext-manager protocol — returns self for `as h:`."},
    method<kExit>(),
    kMethodEnd};
const Class<ServeHandleValue> serve_handle_class(
    {.name = "_orv.ServeHandle",
     .methods = handle_methods});

// Pastes the name into event_##field, so the attribute in Python, the getter function and this
// declaration must be spelled alike. A new attribute needs all three, and its entry in
// event_getset, to be visible.
#define ORV_EVENT_DECL(field, doc) const GetterDecl<EventValue> kEvent_##field{&event_class, #field, doc, event_##field};
ORV_EVENT_DECL(caller, "Node id of the calling node.")
ORV_EVENT_DECL(callee, "Node id of the responding node.")
ORV_EVENT_DECL(method, "The service called.")
ORV_EVENT_DECL(latency_ms, "Elapsed time of the call in milliseconds.")
ORV_EVENT_DECL(status_kind, "\"ok\", \"error\", \"timeout\" or \"canceled\"; match on it before reading status_message.")
ORV_EVENT_DECL(status_message, "The error's message when status_kind is \"error\", else None.")
ORV_EVENT_DECL(request_bytes, "Size of the request body (0 when not available).")
ORV_EVENT_DECL(response_bytes, "Size of the response body (0 when not available).")
ORV_EVENT_DECL(direction, "\"outbound\"; only outbound events are emitted.")
ORV_EVENT_DECL(ts_unix_ms, "Unix milliseconds when the event fired.")
#undef ORV_EVENT_DECL
PyMethodDef event_methods[] = {kMethodEnd};
PyGetSetDef event_getset[] = {getter<kEvent_caller>(),         getter<kEvent_callee>(),
                              getter<kEvent_method>(),         getter<kEvent_latency_ms>(),
                              getter<kEvent_status_kind>(),    getter<kEvent_status_message>(),
                              getter<kEvent_request_bytes>(),  getter<kEvent_response_bytes>(),
                              getter<kEvent_direction>(),      getter<kEvent_ts_unix_ms>(),
                              kGetSetEnd};
// The zero entry ends the slot list, as kMethodEnd and kGetSetEnd do for their tables.
PyType_Slot event_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&event_repr)}, {0, nullptr}};
const Class<EventValue> event_class({.name = "_orv.RpcCallEvent",
                                     .doc = "A single observed RPC call boundary, surfaced to the observer installed "
                                            "through MeshRpc.set_observer. All attributes are plain ints and strs.",
                                     .methods = event_methods,
                                     .getset = event_getset,
                                     .slots = event_slots});

// A new counter touches five places: the MetricsRow field, its load in row_of, the getter, this
// declaration and the entry in metrics_getset.
#define ORV_METRIC_DECL(field, doc) \
  const GetterDecl<MetricsRow> kMetric_##field{&metrics_class, #field, doc, metric_##field};
ORV_METRIC_DECL(service, "Service name.")
ORV_METRIC_DECL(calls_total, "Outbound calls to the service that completed with an outcome.")
ORV_METRIC_DECL(errors_no_route, "Calls that failed because no route to the target existed.")
ORV_METRIC_DECL(errors_timeout, "Calls that failed on their deadline.")
ORV_METRIC_DECL(errors_server, "Calls that the server answered with an error.")
ORV_METRIC_DECL(errors_transport, "Calls that failed for any other reason.")
ORV_METRIC_DECL(in_flight, "Outbound calls in flight.")
ORV_METRIC_DECL(latency_sum_ns, "Sum of the completed calls' latencies in nanoseconds.")
ORV_METRIC_DECL(latency_count, "Number of latencies recorded.")
ORV_METRIC_DECL(latency_buckets, "Cumulative caller-side latency histogram (12 buckets, the last +Inf).")
ORV_METRIC_DECL(handler_invocations_total, "Handler runs started by this node for the service.")
ORV_METRIC_DECL(handler_panics_total, "Handler runs that crashed instead of returning a result.")
ORV_METRIC_DECL(handler_in_flight, "Handler runs in progress.")
ORV_METRIC_DECL(handler_duration_sum_ns, "Sum of handler run durations in nanoseconds.")
ORV_METRIC_DECL(handler_duration_count, "Number of handler durations recorded.")
ORV_METRIC_DECL(handler_duration_buckets, "Cumulative handler-duration histogram (12 buckets, the last +Inf).")
ORV_METRIC_DECL(streaming_chunks_emitted_total, "Response chunks published by response pumps.")
ORV_METRIC_DECL(streaming_chunks_dropped_total, "Response chunks dropped on a full or closed response queue.")
ORV_METRIC_DECL(capability_denied_total, "Requests refused by the server's capability gate.")
#undef ORV_METRIC_DECL
PyMethodDef metrics_methods[] = {kMethodEnd};
PyGetSetDef metrics_getset[] = {getter<kMetric_service>(),
                                getter<kMetric_calls_total>(),
                                getter<kMetric_errors_no_route>(),
                                getter<kMetric_errors_timeout>(),
                                getter<kMetric_errors_server>(),
                                getter<kMetric_errors_transport>(),
                                getter<kMetric_in_flight>(),
                                getter<kMetric_latency_sum_ns>(),
                                getter<kMetric_latency_count>(),
                                getter<kMetric_latency_buckets>(),
                                getter<kMetric_handler_invocations_total>(),
                                getter<kMetric_handler_panics_total>(),
                                getter<kMetric_handler_in_flight>(),
                                getter<kMetric_handler_duration_sum_ns>(),
                                getter<kMetric_handler_duration_count>(),
                                getter<kMetric_handler_duration_buckets>(),
                                getter<kMetric_streaming_chunks_emitted_total>(),
                                getter<kMetric_streaming_chunks_dropped_total>(),
                                getter<kMetric_capability_denied_total>(),
                                kGetSetEnd};
const Class<MetricsRow> metrics_class({.name = "_orv.ServiceMetrics",
                                       .doc = "The caller-side and server-side counters of one service at a point in "
                                              "time; an element of RpcMetricsSnapshot.services.",
                                       .methods = metrics_methods,
                                       .getset = metrics_getset});

const GetterDecl<SnapshotValue> kSnapshotServices{&snapshot_class, "services",
                                                  "One ServiceMetrics per service, by service name.",
                                                  snapshot_services};
const GetterDecl<SnapshotValue> kSnapshotDropped{
    &snapshot_class, "observer_dropped_total",
    "Observer events dropped in this process because an observer's queue was full or its task had ended. A "
    "climbing value means the observer cannot keep up: push events into a queue.Queue drained by a dedicated "
    "thread.",
    snapshot_dropped};
PyMethodDef snapshot_methods[] = {kMethodEnd};
PyGetSetDef snapshot_getset[] = {getter<kSnapshotServices>(), getter<kSnapshotDropped>(), kGetSetEnd};
const Class<SnapshotValue> snapshot_class({.name = "_orv.RpcMetricsSnapshot",
                                           .doc = "Snapshot of the per-service OrvRPC metrics registry, returned by "
                                                  "MeshRpc.metrics_snapshot.",
                                           .methods = snapshot_methods,
                                           .getset = snapshot_getset});

}  // namespace


// Builds the binding, picks the coroutine or the blocking path once for the life of the service,
// and registers a closure that turns each request into one of the call coroutines. The service
// name is copied into the binding first, since the registration then takes it by move.
Ref rpc_serve(MeshRpcValue& self, Args& a, bool coroutines, ServeShape shape) {
  std::string service = a.get<std::string>(0);
  Object handler = a.get<Object>(1);
  const uint64_t ms = a.get<std::optional<uint64_t>>(2).value_or(kDefaultHandlerTimeoutMs);
  // The handler is not looked at here: one that cannot be called fails each
  // call in its adapter.

  auto b = std::make_shared<Binding>();
  b->handler = Ref::borrow(handler.obj);
  b->service = service;
  b->host = self.node->rpc().rpc_host();
  // For 0 the printed value is the largest multiple of 1000 that fits, 18446744073709551000,
  // although the real wait is the cap below.
  b->timeout_ms = ms == 0 ? UINT64_MAX / 1000 * 1000 : ms;
  const auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestHandlerTimeout);
  // The cap is 946'080'000'000 ms. A timeout of 5000 passes unchanged, while 2'000'000'000'000
  // waits the cap and still prints as asked. Clamping comes first because converting a huge count
  // to nanoseconds would overflow.
  b->timeout = std::chrono::milliseconds(ms == 0 ? cap.count() : std::min<uint64_t>(ms, uint64_t(cap.count())));
  b->shape = shape;
  b->guard = self.guard;

  // Const from here on: calls running at the same time share this one binding without a lock, so
  // nothing in it may change after registration.
  std::shared_ptr<const Binding> binding = std::move(b);
  const bool coroutine = coroutines && is_coroutine_function(handler.obj);
  const orv::mesh::MeshRpc rpc(self.node);
  Runtime* rt = &self.guard->runtime();
  Result<orv::mesh::ServeHandle, rpc::ServeError> served;
  switch (shape) {
    case ServeShape::Unary:
      served = rpc.serve(
          std::move(service),
          [binding, coroutine](rpc::HandlerContext& ctx) {
            // The lambda is not a coroutine itself. It passes everything by value into one, so
            // neither the captures nor ctx have to outlive this expression. The body is moved out
            // of ctx, the state is shared.
            return unary_call(binding, coroutine, std::move(ctx.body), ctx.state);
          },
          rt);
      break;
    case ServeShape::Streaming:
      served = rpc.serve_streaming(
          std::move(service),
          [binding, coroutine](rpc::HandlerContext& ctx, rpc::ResponseSink& sink) {
            return streaming_call(binding, coroutine, std::move(ctx.body), sink, ctx.state);
          },
          rt);
      break;
    case ServeShape::ClientStream:
      served = rpc.serve_client_stream(
          std::move(service),
          [binding, coroutine](rpc::HandlerContext& ctx, rpc::RequestStream& requests) {
            // request_info copies its fields here, while ctx is certainly alive, and not inside
            // the coroutine.
            return client_stream_call(binding, coroutine, request_info(ctx), requests, ctx.state);
          },
          rt);
      break;
    case ServeShape::Duplex:
      served = rpc.serve_duplex(
          std::move(service),
          [binding, coroutine](rpc::HandlerContext& ctx, rpc::RequestStream& requests, rpc::ResponseSink& sink) {
            return duplex_call(binding, coroutine, request_info(ctx), requests, sink, ctx.state);
          },
          rt);
      break;
  }
  // Registration errors surface in Python as RpcError from the serve call; no handle is created in
  // that case.
  if (!served) throw error(Exc::RpcError, "serve failed: " + served.error().message);
  auto cell = std::make_shared<HandleCell>();
  cell->registration = std::move(*served);
  return serve_handle_class.create(ServeHandleValue{std::move(cell)});
}

Result<orv::mesh::ServeHandle, rpc::ServeError> serve_org_handler(const MeshRpcValue& mesh, std::string service,
                                                                  orv::org::ServiceRegistration registration,
                                                                  PyObject* handler, std::optional<uint64_t> timeout_ms,
                                                                  ServeShape shape, bool coroutine, bool exported) {
  // None waits 60 s; 0 waits 2^32 - 1 s, as good as forever.
  constexpr uint64_t kForeverSecs = 4'294'967'295ULL;
  // Differs from rpc_serve in that it hands back the Result for the caller to report, and sets
  // `org`, which switches the texts, the error code and the caller argument in all the code above.
  auto b = std::make_shared<Binding>();
  b->handler = Ref::borrow(handler);
  b->service = service;
  b->host = mesh.node->rpc().rpc_host();
  const uint64_t ms = timeout_ms.value_or(kDefaultHandlerTimeoutMs);
  // Zero waits 4'294'967'295 s and prints 4294967295000 ms. That many seconds still fits into
  // signed 64-bit nanoseconds, at about 4.29e18 of 9.22e18.
  if (ms == 0) {
    b->timeout = std::chrono::seconds(kForeverSecs);
    b->timeout_ms = kForeverSecs * 1000;
  } else {
    // Clamped for the same reason, while the message keeps the number as given.
    b->timeout = std::chrono::milliseconds(std::min<uint64_t>(ms, kForeverSecs * 1000));
    b->timeout_ms = ms;
  }
  b->shape = shape;
  b->guard = mesh.guard;
  b->org = true;
  b->exported = exported;
  std::shared_ptr<const Binding> binding = std::move(b);
  const orv::mesh::MeshRpc rpc(mesh.node);
  Runtime* rt = &mesh.guard->runtime();
  switch (shape) {
    case ServeShape::Unary:
      return rpc.serve_org(
          std::move(service), std::move(registration),
          [binding](rpc::HandlerContext& ctx) {
            // Passes false whatever `coroutine` says: an org unary handler is run as a `def`
            // handler on the blocking pool. The flag matters for the three streaming shapes.
            return unary_call(binding, false, std::move(ctx.body), ctx.state, ctx.org_caller);
          },
          rt);
    case ServeShape::Streaming:
      return rpc.serve_org_streaming(
          std::move(service), std::move(registration),
          [binding, coroutine](rpc::HandlerContext& ctx, rpc::ResponseSink& sink) {
            return streaming_call(binding, coroutine, std::move(ctx.body), sink, ctx.state, ctx.org_caller);
          },
          rt);
    case ServeShape::ClientStream:
      return rpc.serve_org_client_stream(
          std::move(service), std::move(registration),
          [binding, coroutine](rpc::HandlerContext& ctx, rpc::RequestStream& requests) {
            // Uses org_request_info, so the stream carries no headers, origin or call id; the
            // caller dict is the handler's source of identity.
            return client_stream_call(binding, coroutine, org_request_info(), requests, ctx.state, ctx.org_caller);
          },
          rt);
    case ServeShape::Duplex:
      // Leaves the switch for the return below, so the function ends in a return on all paths.
      break;
  }
  return rpc.serve_org_duplex(
      std::move(service), std::move(registration),
      [binding, coroutine](rpc::HandlerContext& ctx, rpc::RequestStream& requests, rpc::ResponseSink& sink) {
        return duplex_call(binding, coroutine, org_request_info(), requests, sink, ctx.state, ctx.org_caller);
      },
      rt);
}

Ref rpc_set_observer(MeshRpcValue& self, Args& a) {
  auto observer = a.get<std::optional<Object>>(0);
  auto host = self.node->rpc().rpc_host();
  if (!observer) {
    // Clears the host's observer. The drops of the one that was installed stay in the process-wide
    // total, because its deleter adds them to the book.
    host->set_observer(nullptr);
    return none();
  }
  // Checked at installation because deliver_event discards errors: an object that cannot be called
  // would otherwise fail silently on each event.
  if (!PyCallable_Check(observer->obj)) throw type_error("observer must be a callable or None");
  // Behind a shared_ptr so that copies of the callback share one Python reference and copying them
  // does not touch its count, which would need the interpreter lock.
  auto callable = std::make_shared<HeldRef>(Ref::borrow(observer->obj));
  auto installed = tracked_observer(self.guard->runtime(),
                                    [callable](const rpc::RpcCallEvent& e) { deliver_event(*callable, e); });
  host->set_observer(std::move(installed));
  return none();
}

Ref rpc_metrics_snapshot(MeshRpcValue& self) {
  auto entries = self.node->rpc().rpc_host()->metrics().entries();
  std::vector<MetricsRow> rows;
  rows.reserve(entries.size());
  for (auto& [name, m] : entries) rows.push_back(row_of(name, *m));
  // Gives a stable order from one snapshot to the next. The comparison is by bytes, so "Zeta"
  // comes before "alpha".
  std::stable_sort(rows.begin(), rows.end(), [](const MetricsRow& x, const MetricsRow& y) { return x.service < y.service; });
  SnapshotValue snap;
  snap.services.reserve(rows.size());
  for (auto& r : rows) snap.services.push_back(metrics_class.create(std::move(r)));
  // Counts all observers installed in this process, also those set on other meshes, while the rows
  // above belong to this node's host.
  snap.observer_dropped_total = observer_dropped_total();
  return snapshot_class.create(std::move(snap));
}

void register_serve_classes(ModuleBuilder& m) {
  m.add_class(serve_handle_class);
  m.add_class(event_class);
  m.add_class(metrics_class);
  m.add_class(snapshot_class);
}

}  // namespace orv::py::mesh
