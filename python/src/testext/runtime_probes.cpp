// Blocking calls, runtime guards and the awaitable bridge. The work here is
// plain asio: timers, and a gate that tests open when they are ready, so no
// test depends on how long anything takes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/awaitable.h"
#include "core/binding_runtime.h"
#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/py_class.h"
#include "core/runtime_guard.h"
#include "testext/probes.h"

namespace orv::py::testext {
namespace {

// Coroutine work is driven from Python in three ways: as awaitables, as blocking calls on the
// shared binding runtime, and on a runtime owned by an OwnRuntime object. The work consists of
// timers, forced failures and waits on this flag, which open_gate and close_gate set and the
// waiters poll. Counters record how the waits went, so a test can wait for a state instead of a
// time. They are never reset, so a test must compare against values it read earlier.
std::atomic<bool> g_gate{false};
std::atomic<std::int64_t> g_waiting{0};    // gate waits started
std::atomic<std::int64_t> g_passed{0};     // gate waits that saw the gate open
std::atomic<std::int64_t> g_cancelled{0};  // gate waits cancelled before that

// The timer runs on the awaiting coroutine's executor and blocks no thread. A cancelled wait
// surfaces as std::system_error, which wait_gate relies on.
asio::awaitable<void> sleep_ms(std::uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

// The start is counted before the gate is looked at, so a wait that finds the gate open adds one
// to started and one to passed without sleeping.
asio::awaitable<void> wait_gate() {
  g_waiting.fetch_add(1);
  try {
    while (!g_gate.load()) co_await sleep_ms(1);
  } catch (const std::system_error&) {
    g_cancelled.fetch_add(1);
    // Rethrown so that the awaiting side still sees the cancellation; swallowing it would also
    // count the wait as passed.
    throw;
  }
  g_passed.fetch_add(1);
}

// Turns a missing runtime into a Python RuntimeError before anything dereferences the pointer.
orv::Runtime& bridge_runtime() {
  orv::Runtime* rt = binding_runtime();
  if (rt == nullptr) throw runtime_error(kBridgeNotInitialized);
  return *rt;
}

Exc runtime_exception_named(Args& a, std::size_t i) {
  std::optional<Exc> type = exception_by_name(a.get<std::string_view>(i));
  if (!type) a.fail(i, value_error("no such exception type"));
  return *type;
}

// Awaitables.

Ref async_sleep(PyObject*, Args& a) {
  // The value travels inside the conversion and is only touched under the
  // lock on the loop's thread.
  return spawn_awaitable(sleep_ms(a.get<std::uint64_t>(0)), [v = Ref::borrow(a.raw(1))]() mutable { return std::move(v); });
}

// The result type is only nominal, as this always ends by throwing. The message is taken by value
// because the coroutine can outlive the call that started it.
asio::awaitable<std::uint64_t> sleep_then_fail(std::uint64_t ms, Exc type, std::string message) {
  co_await sleep_ms(ms);
  throw error(type, std::move(message));
}

// Arguments are converted before the spawn, so a bad exception name raises from async_fail itself
// and not from the awaitable. The conversion lambda is there for the types; no value ever reaches
// it.
Ref async_fail(PyObject*, Args& a) {
  return spawn_awaitable(sleep_then_fail(a.get<std::uint64_t>(0), runtime_exception_named(a, 1), a.get<std::string>(2)),
                         [](std::uint64_t n) { return to_python(n); });
}

// Awaits once first, so the panic comes from inside a started coroutine.
asio::awaitable<void> broken(std::string message) {
  co_await sleep_ms(0);
  panic(std::move(message));
}

Ref async_panic(PyObject*, Args& a) {
  return spawn_awaitable(broken(a.get<std::string>(0)), [] { return none(); });
}

Ref async_bad_conversion(PyObject*, Args&) {
  // The coroutine succeeds and the conversion of its result fails. The lambda must spell out Ref,
  // since a body that only throws would deduce void.
  return spawn_awaitable(sleep_ms(0), []() -> Ref { throw value_error("cannot convert the result"); });
}

Ref async_wait_gate(PyObject*, Args&) {
  return spawn_awaitable(wait_gate(), [] { return none(); });
}

// Waiters check the flag about once a millisecond, so they go on shortly after this returns, not
// before.
Ref open_gate(PyObject*, Args&) {
  g_gate.store(true);
  return none();
}

// Affects later checks only; waits that already saw the gate open are not pulled back.
Ref close_gate(PyObject*, Args&) {
  g_gate.store(false);
  return none();
}

// (started, passed, cancelled) gate waits so far.
Ref gate_counts(PyObject*, Args&) {
  // The three loads are separate, so the numbers may come from slightly different moments while
  // waits are running.
  Ref t = take(PyTuple_New(3));
  PyTuple_SET_ITEM(t.get(), 0, to_python(g_waiting.load()).release());
  PyTuple_SET_ITEM(t.get(), 1, to_python(g_passed.load()).release());
  PyTuple_SET_ITEM(t.get(), 2, to_python(g_cancelled.load()).release());
  return t;
}

// Blocking calls on the binding runtime.

Ref blocking_sleep(PyObject*, Args& a) {
  block_on_runtime(bridge_runtime(), sleep_ms(a.get<std::uint64_t>(0)));
  return none();
}

Ref blocking_wait_gate(PyObject*, Args&) {
  block_on_runtime(bridge_runtime(), wait_gate());
  return none();
}

Ref blocking_fail(PyObject*, Args& a) {
  std::uint64_t n =
      block_on_runtime(bridge_runtime(), sleep_then_fail(0, runtime_exception_named(a, 0), a.get<std::string>(1)));
  return to_python(n);
}

// Runs on the runtime and tries to block on that same runtime. Writing through the pointer is
// valid because the outer block_on_runtime keeps the caller's string alive until this ends. If no
// Panic is thrown the string stays empty, which tells the test that the nested call was let
// through.
asio::awaitable<void> nested_block_on(std::string* refusal) {
  try {
    block_on_runtime_void(*binding_runtime(), sleep_ms(0));
  } catch (const Panic& p) {
    *refusal = p.what();
  }
  co_return;
}

// Blocking from a runtime worker is refused before anything runs.
Ref block_on_from_worker(PyObject*, Args&) {
  std::string refusal;
  block_on_runtime(bridge_runtime(), nested_block_on(&refusal));
  return to_python(refusal);
}

// An object with a runtime of its own.

struct OwnRuntime {
  std::shared_ptr<RuntimeGuard> guard;
};

extern const Class<OwnRuntime> own_runtime_class;

Ref own_new(PyTypeObject* subtype, Args& a) {
  orv::RuntimeOptions options;
  // OwnRuntime() without an argument passes 0 worker threads to the options.
  options.worker_threads = a.get_or<std::uint32_t>(0, 0);
  auto guard = RuntimeGuard::create(options);
  if (!guard) throw runtime_error("runtime: " + guard.error().message);
  return own_runtime_class.create(subtype, OwnRuntime{std::move(*guard)});
}

Ref own_wait_gate(Shared<OwnRuntime>& self, Args&) {
  // The local copy keeps the guard alive for the whole blocking call, whatever happens to the
  // object's own reference.
  std::shared_ptr<RuntimeGuard> guard = self->guard;
  guard->block_on(wait_gate());
  return none();
}

Ref own_sleep(Shared<OwnRuntime>& self, Args& a) {
  std::shared_ptr<RuntimeGuard> guard = self->guard;
  guard->block_on(sleep_ms(a.get<std::uint64_t>(0)));
  return none();
}

// A blocking-pool job that waits for the gate: it keeps the runtime busy
// until the gate opens.
Ref own_hold_until_gate(Shared<OwnRuntime>& self, Args&) {
  // The job sleeps on a pool thread and has no cancellation path, so it ends only once the gate
  // opens. It shares the started and passed counters with wait_gate. The result tells whether the
  // job was accepted.
  bool posted = self->guard->post_blocking([] {
    g_waiting.fetch_add(1);
    while (!g_gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_passed.fetch_add(1);
  });
  return to_python(posted);
}

const ConstructorDecl<OwnRuntime> kOwnNew{&own_runtime_class, "OwnRuntime(workers=None)\n--\n\nOwns a runtime.",
                                          own_new};
const MethodDecl<OwnRuntime> kOwnSleep{&own_runtime_class, "sleep", "sleep($self, ms)\n--\n\nBlocks for ms.",
                                       own_sleep};
const MethodDecl<OwnRuntime> kOwnHold{&own_runtime_class, "hold_until_gate",
                                      "hold_until_gate($self)\n--\n\nKeeps a blocking job running until the gate opens.",
                                      own_hold_until_gate};
const MethodDecl<OwnRuntime> kOwnWaitGate{&own_runtime_class, "wait_gate",
                                          "wait_gate($self)\n--\n\nBlocks until the gate opens.", own_wait_gate};
PyMethodDef own_methods[] = {method<kOwnSleep>(), method<kOwnHold>(), method<kOwnWaitGate>(), kMethodEnd};
PyType_Slot own_slots[] = {constructor<kOwnNew>(), {0, nullptr}};
// Defined after its tables and kOwnNew, whose doc text it reads.
const Class<OwnRuntime> own_runtime_class({.name = "_orv_testext.OwnRuntime",
                                           .doc = kOwnNew.doc,
                                           .methods = own_methods,
                                           .slots = own_slots});

// The last guard reference released on a plain thread (no interpreter lock,
// no runtime) waits for the runtime's threads: a blocking job that runs for
// `ms` has finished when the release returns.
Ref release_on_plain_thread(PyObject*, Args& a) {
  std::uint64_t ms = a.get<std::uint64_t>(0);
  auto guard = RuntimeGuard::create(orv::RuntimeOptions{});
  if (!guard) throw runtime_error("runtime: " + guard.error().message);
  // Both flags are shared with the job, so they stay valid whichever side finishes first.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::atomic<bool>>(false);
  (*guard)->post_blocking([ms, finished, started] {
    started->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    finished->store(true);
  });
  {
    // The lock is given up while waiting, and the loop makes sure the job is running before the
    // guard is dropped. Without that wait, the release could come before the job had begun.
    AllowThreads released;
    while (!started->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Moving the reference into the thread makes its reset() the release under test, and join()
    // returns only after that has finished.
    std::thread([g = std::move(*guard)]() mutable { g.reset(); }).join();
  }
  // With ms = 50 the flag is set about 50 ms after the start, so False would mean the release came
  // back while the job was still sleeping.
  return to_python(finished->load());
}

const FunctionDecl kAsyncSleep{"async_sleep", "async_sleep(ms, value)\n--\n\n", async_sleep};
const FunctionDecl kAsyncFail{"async_fail", "async_fail(ms, name, message)\n--\n\n", async_fail};
const FunctionDecl kAsyncPanic{"async_panic", "async_panic(message)\n--\n\n", async_panic};
const FunctionDecl kAsyncBadConversion{"async_bad_conversion", "async_bad_conversion()\n--\n\n", async_bad_conversion};
const FunctionDecl kAsyncWaitGate{"async_wait_gate", "async_wait_gate()\n--\n\n", async_wait_gate};
const FunctionDecl kOpenGate{"open_gate", "open_gate()\n--\n\n", open_gate};
const FunctionDecl kCloseGate{"close_gate", "close_gate()\n--\n\n", close_gate};
const FunctionDecl kGateCounts{"gate_counts", "gate_counts()\n--\n\n", gate_counts};
const FunctionDecl kBlockingSleep{"blocking_sleep", "blocking_sleep(ms)\n--\n\n", blocking_sleep};
const FunctionDecl kBlockingWaitGate{"blocking_wait_gate", "blocking_wait_gate()\n--\n\n", blocking_wait_gate};
const FunctionDecl kBlockingFail{"blocking_fail", "blocking_fail(name, message)\n--\n\n", blocking_fail};
const FunctionDecl kFromWorker{"block_on_from_worker", "block_on_from_worker()\n--\n\n", block_on_from_worker};
const FunctionDecl kReleasePlain{"release_on_plain_thread", "release_on_plain_thread(ms)\n--\n\n",
                                 release_on_plain_thread};

// Needs no end entry, unlike own_methods, because it is walked by its array length.
PyMethodDef runtime_functions[] = {
    function<kAsyncSleep>(),         function<kAsyncFail>(),     function<kAsyncPanic>(),
    function<kAsyncBadConversion>(), function<kAsyncWaitGate>(), function<kOpenGate>(),
    function<kCloseGate>(),          function<kGateCounts>(),    function<kBlockingSleep>(),
    function<kBlockingWaitGate>(),   function<kBlockingFail>(),  function<kFromWorker>(),
    function<kReleasePlain>(),
};

}  // namespace

void add_runtime_probes(ModuleBuilder& m) {
  m.add_class(own_runtime_class);
  for (PyMethodDef& def : runtime_functions) m.add_function(def);
}

}  // namespace orv::py::testext
