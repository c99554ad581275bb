// The in-memory chain reader, the execute options and cache policy, and the
// two runners. A runner owns a shared executor; AsyncMeshQueryRunner.from_sync
// shares it, so cache and query ids are common to both faces.
//
// The engine evaluates a whole plan without ever waiting, so a synchronous
// execute runs it on the calling thread with the interpreter lock released,
// and an awaitable one runs it as one task on the binding runtime, apart
// from the task that completes the awaitable.
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include <asio/awaitable.hpp>

#include "common/async.h"
#include "common/async_oneshot.h"
#include "core/awaitable.h"
#include "core/binding_runtime.h"
#include "core/gil.h"
#include "core/runtime_guard.h"
#include "query/query_family.h"

namespace orv::py::query {

namespace {

// One value struct serves both Python runner types. They differ in their execute method and in
// whether `runtime` is filled; the executor is shared by pointer so that from_sync can give two
// runners the same one.
struct RunnerValue {
  std::shared_ptr<core::LocalMeshQueryExecutor> executor;
  std::shared_ptr<RuntimeGuard> runtime;  // the query runtime; only the blocking runner has it
};

extern const Class<RunnerValue> runner_class;
extern const Class<RunnerValue> async_runner_class;

// --- InMemoryChainReader ---

Ref reader_new(PyTypeObject* subtype, Args&) {
  // The store sits behind a shared pointer so that a runner can hold it too. A script may drop its
  // reader object after building a runner without taking the store away from it.
  return reader_class.create(subtype, ReaderValue{std::make_shared<core::InMemoryChainReader>()});
}

// All three arguments are converted before the store is touched, so a bad payload or an
// out-of-range number raises without leaving a partial append. The payload is then moved in, which
// saves a second copy.
Ref reader_append(Shared<ReaderValue>& self, Args& a) {
  const uint64_t origin = a.get<uint64_t>(0);
  const uint64_t seq = a.get<uint64_t>(1);
  auto payload = a.get<std::vector<uint8_t>>(2);
  self->store->append(origin, seq, std::move(payload));
  return none();
}

// The optional result maps to None for an unknown chain, so a tip at seq 0 stays distinct from no
// chain at all.
Ref reader_latest(Shared<ReaderValue>& self, Args& a) { return to_python(self->store->latest_seq(a.get<uint64_t>(0))); }

PyObject* reader_repr(PyObject* self) {
  return entry([&] {
    return to_python("InMemoryChainReader(chains=" + std::to_string(reader_class.borrow(self)->store->chain_count()) +
                     ")");
  });
}

constexpr const char* kReaderDoc =
    "InMemoryChainReader()\n--\n\n"
    "The in-process chain reader: an in-memory variant, filled with `.append(origin, seq, payload)` and then\n"
    "handed to `MeshQueryRunner(reader)`. A reader backed by Redex may be added later.";

const ConstructorDecl<ReaderValue> kReaderNew{&reader_class, kReaderDoc, reader_new};
const MethodDecl<ReaderValue> kAppend{&reader_class, "append",
                                      "append($self, origin, seq, payload)\n--\n\nAppend a single event to the "
                                      "in-memory store. `payload`\naccepts any `bytes`-like object.",
                                      reader_append};
const MethodDecl<ReaderValue> kLatestSeq{&reader_class, "latest_seq",
                                         "latest_seq($self, origin)\n--\n\nTip of chain `origin`, or `None` if "
                                         "unknown.",
                                         reader_latest};
PyMethodDef reader_methods[] = {method<kAppend>(), method<kLatestSeq>(), kMethodEnd};
PyType_Slot reader_slots[] = {constructor<kReaderNew>(), {Py_tp_repr, reinterpret_cast<void*>(&reader_repr)},
                              {0, nullptr}};

// --- CachePolicy and ExecuteOptions ---

std::string policy_text(const core::CachePolicy& p) {
  // A permanent policy has no lifetime to show, so this test comes before the seconds are
  // computed.
  if (p.permanent) return "CachePolicy.permanent()";
  // Joins whole seconds and nanoseconds for display only: 1 s and 500000000 ns give 1.5, printed
  // as "1.500". Three decimals hide very short lifetimes, so 1000 ns prints as "0.000" although it
  // is not zero.
  const double secs = static_cast<double>(p.ttl_secs) + static_cast<double>(p.ttl_nanos) / 1e9;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", secs);
  return std::string("CachePolicy.time_bound(") + buf + ")";
}

Ref policy_permanent(Args&) { return cache_policy_class.create(CachePolicyValue{core::CachePolicy::forever()}); }

Ref policy_time_bound(Args& a) {
  double s = a.get_or<double>(0, 5.0);
  // NaN, infinities and negative numbers fall back to the default of 5 seconds and raise nothing.
  // The check has to precede the conversion, which expects an ordinary duration. A finite number
  // too large for 64-bit seconds, such as 1e300, is not caught here and raises OverflowError from
  // seconds_to_span.
  if (std::isnan(s) || std::isinf(s) || s < 0) s = 5.0;
  // Negative zero passes the `s < 0` test, since -0.0 equals 0; the conditional turns it into
  // plain 0.0 before the conversion. Zero is a legal lifetime and is not replaced by the default.
  const auto span = seconds_to_span(s == 0 ? 0.0 : s, "seconds");
  return cache_policy_class.create(CachePolicyValue{core::CachePolicy::time_bound(span.secs, span.nanos)});
}

PyObject* policy_repr(PyObject* self) {
  return entry([&] { return to_python(policy_text(cache_policy_class.borrow(self)->policy)); });
}

const StaticMethodDecl kPermanent{"CachePolicy", "permanent",
                                  "permanent()\n--\n\n`Permanent` \xE2\x80\x94 cache until LRU eviction. Use only for\n"
                                  "queries whose result is immutable under substrate\nsemantics (`At`, closed "
                                  "`Between`).",
                                  policy_permanent};
const StaticMethodDecl kTimeBound{"CachePolicy", "time_bound",
                                  "time_bound(seconds=5.0)\n--\n\n`TimeBound { ttl: seconds }` \xE2\x80\x94 TTL expiry. "
                                  "Defaults to\n5 s when neither this nor `permanent()` is specified;\npass `seconds = "
                                  "0` for an effectively-no-cache mode\n(cache writes succeed but every lookup misses).",
                                  policy_time_bound};
PyMethodDef policy_methods[] = {static_method<kPermanent>(), static_method<kTimeBound>(), kMethodEnd};
PyType_Slot policy_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&policy_repr)}, {0, nullptr}};

Ref options_new(PyTypeObject* subtype, Args& a) {
  core::ExecuteOptions o;
  o.bypass_cache = a.get_or<bool>(0, false);
  // Without a policy argument the engine's own default in `o` stays in place. With one, the policy
  // is copied into the options, so the CachePolicy object need not outlive this call.
  if (a.present(1)) o.cache_policy = a.borrow(1, cache_policy_class)->policy;
  return options_class.create(subtype, OptionsValue{o});
}

Ref options_bypass(Shared<OptionsValue>& self) { return to_python(self->options.bypass_cache); }

// Nests the policy's own text, so options built with the defaults read
// "ExecuteOptions(bypass_cache=false, cache_policy=CachePolicy.time_bound(5.000))".
PyObject* options_repr(PyObject* self) {
  return entry([&] {
    const auto& o = options_class.borrow(self)->options;
    return to_python(std::string("ExecuteOptions(bypass_cache=") + (o.bypass_cache ? "true" : "false") +
                     ", cache_policy=" + policy_text(o.cache_policy) + ")");
  });
}

constexpr const char* kOptionsDoc =
    "ExecuteOptions(bypass_cache=False, cache_policy=None)\n--\n\n"
    "Per-execute options. `bypass_cache=False` and a time-bound policy of 5 seconds are the defaults; callers\n"
    "override them per query.";
const ConstructorDecl<OptionsValue> kOptionsNew{&options_class, kOptionsDoc, options_new};
const GetterDecl<OptionsValue> kBypass{&options_class, "bypass_cache", nullptr, options_bypass};
PyGetSetDef options_getset[] = {getter<kBypass>(), kGetSetEnd};
PyType_Slot options_slots[] = {constructor<kOptionsNew>(), {Py_tp_repr, reinterpret_cast<void*>(&options_repr)},
                               {0, nullptr}};

// --- runners ---

struct ExecutorArgs {
  std::shared_ptr<core::InMemoryChainReader> store;
  bool enable_cache;
};

// Common to both runner constructors, so they accept the same arguments in the same positions.
// Only the pointer to the store is copied: the executor is given the very store that the reader
// object appends to.
ExecutorArgs executor_args(Args& a) {
  auto store = a.borrow(0, reader_class)->store;
  const bool enable_cache = a.get_or<bool>(1, false);
  return {std::move(store), enable_cache};
}

std::shared_ptr<core::LocalMeshQueryExecutor> new_executor(ExecutorArgs args) {
  return std::make_shared<core::LocalMeshQueryExecutor>(std::move(args.store), args.enable_cache);
}

// The process's query runtime, made by the first runner built and kept for
// the rest of the process. A failure to make it leaves the slot empty, so
// the next construction tries again.
std::shared_ptr<RuntimeGuard> query_runtime() {
  // Covers the test and the assignment together; otherwise two threads building their first
  // runners at once could each make a runtime.
  static std::mutex mu;
  // A plain pointer has no destructor, so process exit does not tear the runtime down through this
  // slot at a point where other static objects may already be gone.
  static std::shared_ptr<RuntimeGuard>* slot = nullptr;  // never released
  std::lock_guard<std::mutex> lock(mu);
  if (slot == nullptr) {
    auto made = RuntimeGuard::create(orv::RuntimeOptions{});
    if (!made) throw refusal("query runtime cannot be constructed: " + made.error().message);
    // Assigned only after creation succeeded, so the slot holds either null or a finished runtime.
    slot = new std::shared_ptr<RuntimeGuard>(std::move(*made));
  }
  // The copy is made while the lock is still held, and each blocking runner keeps its own
  // reference.
  return *slot;
}

// Gives the engine's defaults when no options were passed and a copy otherwise, so execution does
// not depend on the Python options object staying around.
core::ExecuteOptions options_arg(Args& a, size_t i) {
  if (!a.present(i)) return {};
  return a.borrow(i, options_class)->options;
}

// Shared by the blocking and the awaitable execute. It touches no Python object, and must stay
// that way: runner_execute calls it with the interpreter lock released and evaluate calls it on a
// runtime thread.
core::QueryResult<core::Rows> run_to_rows(core::LocalMeshQueryExecutor& ex, const core::MeshQuery& q,
                                          const core::ExecuteOptions& o) {
  auto handle = ex.execute(q, o);
  // The query can fail here, before there is a row stream, or later while the stream is drained.
  // Both failures leave as the same error type, so callers check only once.
  if (!handle) return fail(std::move(handle.error()));
  core::Rows rows;
  // The hint only sizes the first allocation. The loop runs until the stream ends, so a wrong hint
  // costs a regrowth or some memory but not a row.
  rows.reserve(handle->rows.size_hint());
  // Two layers are unwrapped: an empty outer value ends the stream, while a filled one holds
  // either a row or an error.
  while (auto next = handle->rows.next()) {
    // An error in mid-stream drops the rows gathered so far. After nine good rows and a failing
    // tenth the caller gets the error and not a list of nine.
    if (!*next) return fail(std::move(next->error()));
    rows.push_back(std::move(**next));
  }
  return rows;
}

Ref runner_new(PyTypeObject* subtype, Args& a) {
  ExecutorArgs args = executor_args(a);
  // Fetched after the arguments were read, so a call with a wrong reader raises without starting
  // the process-wide runtime, and before the executor is built.
  auto runtime = query_runtime();
  return runner_class.create(subtype, RunnerValue{new_executor(std::move(args)), std::move(runtime)});
}
Ref async_runner_new(PyTypeObject* subtype, Args& a) {
  // No query runtime is stored, since async_execute runs its work on the binding runtime.
  return async_runner_class.create(subtype, RunnerValue{new_executor(executor_args(a)), nullptr});
}

Ref runner_execute(Shared<RunnerValue>& self, Args& a) {
  // Query and options are copied out of their Python objects while the interpreter lock is held,
  // because those objects must not be read once it is released.
  core::MeshQuery q = a.borrow(0, query_class)->q;
  const core::ExecuteOptions o = options_arg(a, 1);
  // A reference of its own keeps the executor alive through the unlocked run, independently of the
  // runner's field.
  auto executor = self->executor;
  // The engine never waits: blocking on the query runtime drives the query
  // on the calling thread. A thread that runs a runtime's tasks is refused,
  // as every blocking call there is.
  if (orv::Runtime::on_worker_thread()) panic(orv::kBlockOnInsideRuntime);
  // Declared outside the inner scope so that the result outlives the lock release.
  core::QueryResult<core::Rows> out;
  {
    // Other Python threads can run while this is alive. The scope ends before the result is
    // examined, since raising the error and building the list both need the lock again.
    AllowThreads released;
    out = run_to_rows(*executor, q, o);
  }
  if (!out) throw zazu_error(out.error());
  return rows_to_list(*out);
}

Ref async_from_sync(Args& a) {
  // Copies only the executor pointer, so a result cached through one runner is available to the
  // other, and either may be dropped first. The new runner starts without a query runtime, like
  // one made by the constructor.
  return async_runner_class.create(RunnerValue{a.borrow(0, runner_class)->executor, nullptr});
}

// The last step of an awaitable execute, handed to spawn_awaitable as its converter. It creates
// Python objects and so needs the interpreter lock, which is why this work is not done in
// await_rows or evaluate.
Ref rows_result(core::QueryResult<core::Rows> out) {
  if (!out) throw zazu_error(out.error());
  return rows_to_list(*out);
}

// The evaluation's result on its way to the awaitable. The one-shot closes
// when the evaluation goes without handing a result over (it failed, or the
// runtime dropped it at shutdown), so the awaitable never waits for nothing.
struct Handover {
  // await_rows gets a copy of this one-shot and not the Handover itself. If the waiting side held
  // the Handover, it would keep alive the very object whose destructor is meant to wake it.
  OneShot<core::QueryResult<core::Rows>> done;
  ~Handover() { done.close(); }
};

// The parameters are taken by value so that they live in the coroutine's frame. The caller has
// returned to Python by the time this runs, and references to its locals would dangle.
asio::awaitable<void> evaluate(std::shared_ptr<core::LocalMeshQueryExecutor> ex, core::MeshQuery query,
                               core::ExecuteOptions options, std::shared_ptr<Handover> out) {
  // If the evaluation throws, `set` is not reached; the frame then releases the last Handover,
  // whose destructor closes the one-shot. An engine error is no such case: it is an ordinary
  // result and is passed on through `set`.
  out->done.set(run_to_rows(*ex, query, options));
  // Needed although it returns nothing: without a co_return or co_await in its body this function
  // would not be a coroutine.
  co_return;
}

asio::awaitable<core::QueryResult<core::Rows>> await_rows(OneShot<core::QueryResult<core::Rows>> done) {
  auto got = co_await done.wait();
  // Empty only when the one-shot was closed without a result. Query errors arrive inside `got` and
  // are raised by rows_result with their kind, so this message points to a lost evaluation and not
  // to a bad query.
  if (!got) throw std::runtime_error("the query's evaluation ended without a result");
  co_return std::move(*got);
}

Ref async_execute(Shared<RunnerValue>& self, Args& a) {
  core::MeshQuery q = a.borrow(0, query_class)->q;
  const core::ExecuteOptions o = options_arg(a, 1);
  // Moved into the evaluation below, which leaves the coroutine as sole owner, so its end is what
  // closes the one-shot. If spawn_awaitable throws first, this local is destroyed and no
  // evaluation has been started.
  auto handover = std::make_shared<Handover>();
  // The awaitable first: without a running loop the call raises and runs
  // nothing.
  Ref future = spawn_awaitable(await_rows(handover->done), &rows_result);
  // The evaluation never waits, so a cancel could not stop it midway; it
  // runs apart from the awaitable, and a call cancelled before it started
  // still reads and fills the cache like any other.
  orv::spawn(*binding_runtime(), evaluate(self->executor, std::move(q), o, std::move(handover)));
  // Returned without waiting for the evaluation, which may still be queued, running or already
  // done; the one-shot carries the result in each case.
  return future;
}

constexpr const char* kRunnerDoc =
    "MeshQueryRunner(reader, enable_cache=False)\n--\n\n"
    "Owns a local query executor and a runtime. Exposes `.execute(query, options) -> list[ResultRow]`,\n"
    "drained synchronously. `AsyncMeshQueryRunner` is the asynchronous equivalent: it shares the executor and\n"
    "has an awaitable `execute`.";
constexpr const char* kAsyncRunnerDoc =
    "AsyncMeshQueryRunner(reader, enable_cache=False)\n--\n\n"
    "The asynchronous sibling of the synchronous runner, with the same constructor arguments. `execute`\n"
    "returns an awaitable yielding the row list; `MeshQueryRunner` is the synchronous equivalent.";

const ConstructorDecl<RunnerValue> kRunnerNew{&runner_class, kRunnerDoc, runner_new};
const MethodDecl<RunnerValue> kExecute{&runner_class, "execute",
                                       "execute($self, query, options=None)\n--\n\nExecute the query synchronously "
                                       "and return the full row list. Cache options ride on `options`; without "
                                       "options the defaults apply (a time-bound policy of 5 seconds, "
                                       "`bypass_cache=False`).",
                                       runner_execute};
PyMethodDef runner_methods[] = {method<kExecute>(), kMethodEnd};
// Unlike the reader and the options, the runners register no repr slot, so Python's default text
// is shown for them.
PyType_Slot runner_slots[] = {constructor<kRunnerNew>(), {0, nullptr}};

const ConstructorDecl<RunnerValue> kAsyncRunnerNew{&async_runner_class, kAsyncRunnerDoc, async_runner_new};
const StaticMethodDecl kFromSync{"AsyncMeshQueryRunner", "from_sync",
                                 "from_sync(runner)\n--\n\nBuild from an existing synchronous `MeshQueryRunner`, "
                                 "sharing the executor, so that cache state and next-id counter are common to both.",
                                 async_from_sync};
const MethodDecl<RunnerValue> kAsyncExecute{&async_runner_class, "execute",
                                            "execute($self, query, options=None)\n--\n\nExecute `query` "
                                            "asynchronously. Returns an awaitable\nresolving to the full row list.",
                                            async_execute};
PyMethodDef async_runner_methods[] = {static_method<kFromSync>(), method<kAsyncExecute>(), kMethodEnd};
PyType_Slot async_runner_slots[] = {constructor<kAsyncRunnerNew>(), {0, nullptr}};

const Class<RunnerValue> runner_class(
    {.name = "orv._orv.MeshQueryRunner", .doc = kRunnerDoc, .methods = runner_methods, .slots = runner_slots});
const Class<RunnerValue> async_runner_class({.name = "orv._orv.AsyncMeshQueryRunner",
                                             .doc = kAsyncRunnerDoc,
                                             .methods = async_runner_methods,
                                             .slots = async_runner_slots});

}  // namespace

// These three are defined outside the unnamed namespace because the header declares them, while
// the two runner classes stay local and are reached through runner_type and async_runner_type.
const Class<ReaderValue> reader_class(
    {.name = "orv._orv.InMemoryChainReader", .doc = kReaderDoc, .methods = reader_methods, .slots = reader_slots});
const Class<CachePolicyValue> cache_policy_class(
    {.name = "orv._orv.CachePolicy",
     .doc = "Cache policy passed through `ExecuteOptions.cache_policy`.\n`Permanent` is the explicit opt-in for "
            "queries over closed\nsubstrate ranges (e.g. `At(chain, seq)` \xE2\x80\x94 the answer is\nimmutable). "
            "`TimeBound(ttl_secs)` is the default (5 s,\nmirroring the join watermark).",
     .methods = policy_methods,
     .slots = policy_slots});
const Class<OptionsValue> options_class(
    {.name = "orv._orv.ExecuteOptions", .doc = kOptionsDoc, .getset = options_getset, .slots = options_slots});

PyTypeObject* runner_type() { return runner_class.type(); }
PyTypeObject* async_runner_type() { return async_runner_class.type(); }

// Adds the whole query family in one place. Types without a constructor slot, such as ResultRow,
// are listed as well, so that scripts can name them in isinstance checks. A new class of the
// family has to be entered here to be added with the others.
void register_query_classes(ModuleBuilder& m) {
  for (PyTypeObject* t : {query_type(), result_row_type(), options_class.type(), cache_policy_class.type(),
                          reader_class.type(), runner_type(), async_runner_type(), aggregate_result_type(),
                          group_key_type(), joined_row_type(), window_boundary_type(), lineage_entry_class.type(),
                          predicate_class.type(), builder_type()}) {
    m.add_class(t);
  }
}

}  // namespace orv::py::query
