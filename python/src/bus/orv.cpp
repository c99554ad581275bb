// Orv: the in-process sharded event bus. Each object owns a private runtime
// (its bus's tasks run there) and a slot holding the running bus until
// shutdown empties it.
//
// Locking: the slot's bus pointer changes only with both the interpreter lock
// and the slot's reader-writer lock (write side) held. The short members
// (ingest, num_shards, repr) read it under the interpreter lock alone and do
// not let go of that lock while they use the bus; the blocking members
// release the interpreter lock and hold the slot lock (read side) for as long
// as they use the bus. No thread waits for the slot lock while it holds the
// interpreter lock; shutdown takes the slot lock first and then the
// interpreter lock back, which cannot wait on it in a circle.
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "bus/bus.h"
#include "bus/event_bus.h"
#include "bus/noop_adapter.h"
#include "bus/orv_options.h"
#include "bus/records.h"
#include "common/async.h"
#include "common/writer_first_lock.h"
#include "core/convert.h"
#include "core/daemon_calls.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/runtime_guard.h"
#include "p2p/orv_adapter.h"
#include "redis/redis_adapter.h"

namespace orv::py::bus {

PyTypeObject* orv_type();

namespace {

using orv::bus::AdapterResult;
using orv::bus::EventBus;
using orv::bus::RawEvent;

constexpr const char* kShutDown = "EventBus has been shut down";

struct BusSlot {
  // Polls and flushes from many threads hold it shared; a shutdown waiting
  // for it goes before polls that come after.
  orv::WriterFirstLock mu;
  std::shared_ptr<EventBus> bus;  // empty once shut down
  // The bus's counters, kept after shutdown: the final counts (what shutdown
  // dropped included) stay readable.
  std::shared_ptr<const orv::bus::StatsBlock> stats;
};

struct OrvObject;
void shut_down_on_drop(OrvObject& self);

struct OrvObject {
  // Declared first so it goes last: the bus is dropped before its runtime.
  std::shared_ptr<RuntimeGuard> guard;
  std::shared_ptr<BusSlot> slot;

  OrvObject(std::shared_ptr<RuntimeGuard> g, std::shared_ptr<BusSlot> s) : guard(std::move(g)), slot(std::move(s)) {}
  OrvObject(OrvObject&&) noexcept = default;
  // Lets the interpreter end this thread while it waits for the lock, as
  // any blocking member does.
  ~OrvObject() noexcept(false) {
    // A bus inherited through fork() has its tasks on threads that exist
    // only in the parent: dropping it here would wait for them or touch
    // their half-done state, so the child leaves it alone.
    if (guard && slot && guard->inherited_through_fork()) {
      new std::shared_ptr<BusSlot>(std::move(slot));
      return;
    }
    if (guard && slot && slot->bus) shut_down_on_drop(*this);
  }
};

extern const Class<OrvObject> orv_class;

// The slot's bus for a short member that holds the interpreter lock for its
// whole use of it: shutdown empties the slot only with that lock held, so no
// lock of the slot's own is taken (a reader-writer lock pair cost a call as
// much as the rest of its binding). The member must not release the
// interpreter lock, nor run Python code that might, while it uses the bus.
class ReadHold {
 public:
  explicit ReadHold(BusSlot& slot) noexcept : slot_(slot) {}
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

  EventBus& bus() const {
    if (!slot_.bus) [[unlikely]] throw runtime_error(kShutDown);
    return *slot_.bus;
  }

 private:
  BusSlot& slot_;
};

// The runtime to block on, fetched while the interpreter lock is held (an
// emptied guard is an invariant break), and refused on a runtime worker.
orv::Runtime& blocking_runtime(RuntimeGuard& guard) {
  if (orv::Runtime::on_worker_thread()) panic(orv::kBlockOnInsideRuntime);
  return guard.runtime();
}

// Raises what stopped a blocking wait. Needs the interpreter lock.
void raise_wait_failure(const orv::RuntimeError& e) {
  if (e.exception) std::rethrow_exception(e.exception);
  if (e.kind == orv::RuntimeErrorKind::InsideRuntime) panic(e.message);
  throw runtime_error(e.message);
}

template <class T>
T waited(Result<T, orv::RuntimeError> r) {
  if (!r) raise_wait_failure(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The adapter the plan names, built without contacting anything yet; the bus
// starts it.
AdapterResult<std::shared_ptr<orv::bus::Adapter>> adapter_for(BusPlan& plan) {
  using R = AdapterResult<std::shared_ptr<orv::bus::Adapter>>;
  if (auto* redis = std::get_if<orv::redis::RedisAdapterConfig>(&plan.adapter)) {
    auto adapter = orv::redis::RedisAdapter::create(std::move(*redis));
    if (!adapter) return R(fail(std::move(adapter.error())));
    return std::shared_ptr<orv::bus::Adapter>(std::move(*adapter));
  }
  if (auto* transport = std::get_if<TransportOptions>(&plan.adapter)) {
    // Checks the settings the keywords left unchecked ("invalid config: ...").
    auto adapter = orv::p2p::OrvAdapter::create(std::move(*transport));
    if (!adapter) return R(fail(std::move(adapter.error())));
    return std::shared_ptr<orv::bus::Adapter>(std::move(*adapter));
  }
  return std::shared_ptr<orv::bus::Adapter>(std::make_shared<orv::bus::NoopAdapter>());
}

Ref orv_new(PyTypeObject* subtype, Args& a) {
  OrvKeywords kw = convert_orv_keywords(a);
  auto guard = RuntimeGuard::create(orv::RuntimeOptions{});
  if (!guard) throw runtime_error(guard.error().message);
  BusPlan plan = plan_bus(kw);
  auto adapter = adapter_for(plan);
  if (!adapter) throw runtime_error(adapter.error().to_string());
  orv::Runtime& rt = blocking_runtime(**guard);
  Result<AdapterResult<std::shared_ptr<EventBus>>, orv::RuntimeError> created;
  {
    AllowThreads released;
    created = wait_released(rt, EventBus::create_with_adapter(std::move(plan.config), std::move(*adapter)));
  }
  AdapterResult<std::shared_ptr<EventBus>> bus = waited(std::move(created));
  if (!bus) throw runtime_error(bus.error().to_string());
  auto slot = std::make_shared<BusSlot>();
  slot->stats = (*bus)->stats_block();
  slot->bus = std::move(*bus);
  return orv_class.create(subtype, OrvObject{std::move(*guard), std::move(slot)});
}

Ref ingest_one(OrvObject& self, RawEvent event) {
  ReadHold hold(*self.slot);
  auto result = hold.bus().ingest_raw(std::move(event));
  if (!result) throw runtime_error(result.error().to_string());
  return make_ingest_result(*result);
}

PyObject* json_module() {
  static PyObject* json = nullptr;  // kept for the life of the process
  if (json == nullptr) json = take(PyImport_ImportModule("json")).release();
  return json;
}

Ref ingest(Shared<OrvObject>& self, Args& a) {
  Dict event = a.get<Dict>(0);
  Ref text = take(PyObject_CallMethod(json_module(), "dumps", "O", event.obj));
  if (!PyUnicode_Check(text.get())) throw not_instance_error(text.get(), "str");
  std::string_view json = to_str_view(text.get());
  return ingest_one(*self, RawEvent::from_bytes(json));
}

Ref ingest_raw(Shared<OrvObject>& self, Args& a) {
  std::string_view json = a.get<std::string_view>(0);
  return ingest_one(*self, RawEvent::from_bytes(json));
}

Ref ingest_raw_batch(Shared<OrvObject>& self, Args& a) {
  std::vector<RawEvent> events;
  try {
    PyObject* seq = a.raw(0);
    check_sequence(seq);
    events.reserve(length_hint(seq));
    // Each text is copied as it is read: a sequence may hand out items it
    // does not keep.
    for_each_item(seq, [&](PyObject* item) { events.push_back(RawEvent::from_bytes(to_str_view(item))); });
  } catch (Error& e) {
    e.add_note(processing_note(a.name(0)));
    throw;
  }
  ReadHold hold(*self->slot);
  return to_python(hold.bus().ingest_raw_batch(std::move(events)));
}

// The slot's bus under a read hold, for the length of a blocking call that
// runs with the interpreter lock released.
template <class F>
auto with_bus_released(BusSlot& slot, F&& f) {
  std::shared_lock hold(slot.mu);
  return std::forward<F>(f)(slot.bus.get());
}

Ref poll(Shared<OrvObject>& self, Args& a) {
  std::uint64_t limit = a.get<std::uint64_t>(0);
  std::optional<std::string_view> cursor = a.get<std::optional<std::string_view>>(1);
  std::optional<std::string_view> filter = a.get<std::optional<std::string_view>>(2);
  std::optional<std::string_view> ordering = a.get<std::optional<std::string_view>>(3);
  {
    ReadHold hold(*self->slot);
    hold.bus();
  }

  orv::bus::PollRequest request;
  request.limit = limit;
  if (cursor) request.cursor = std::string(*cursor);
  if (filter) {
    auto parsed = orv::bus::Filter::parse(*filter);
    if (!parsed) throw value_error(std::move(parsed.error()));
    request.filter = std::move(*parsed);
  }
  if (ordering) {
    auto parsed = orv::bus::parse_poll_ordering(*ordering);
    if (!parsed) throw value_error(std::move(parsed.error()));
    request.ordering = *parsed;
  }

  struct Outcome {
    bool shut_down = false;
    Result<Result<orv::bus::PollResponse, orv::bus::BusError>, orv::RuntimeError> polled;
    std::vector<EventRecord> events;
  } out;
  std::shared_ptr<RuntimeGuard> guard = self->guard;
  std::shared_ptr<BusSlot> slot = self->slot;
  orv::Runtime& rt = blocking_runtime(*guard);
  {
    AllowThreads released;
    with_bus_released(*slot, [&](EventBus* bus) {
      if (bus == nullptr) {
        out.shut_down = true;
        return;
      }
      // An adapter that reads without waiting is read on this thread.
      if (bus->polls_inline()) {
        out.polled = bus->poll_inline(std::move(request));
        return;
      }
      out.polled = wait_released(rt, bus->poll(std::move(request)));
    });
    if (out.polled && *out.polled) {
      auto& events = (*out.polled)->events;
      out.events.reserve(events.size());
      for (auto& e : events) out.events.push_back(event_record(std::move(e)));
      events.clear();
    }
  }
  if (out.shut_down) throw runtime_error(kShutDown);
  auto response = waited(std::move(out.polled));
  if (!response) throw runtime_error(response.error().to_string());
  return make_poll_response(std::make_shared<const std::vector<EventRecord>>(std::move(out.events)),
                            std::move(response->next_id), response->has_more, std::move(response->failed_shards));
}

Ref flush(Shared<OrvObject>& self, Args&) {
  {
    ReadHold hold(*self->slot);
    hold.bus();
  }
  std::shared_ptr<RuntimeGuard> guard = self->guard;
  std::shared_ptr<BusSlot> slot = self->slot;
  orv::Runtime& rt = blocking_runtime(*guard);
  bool shut_down = false;
  Result<AdapterResult<void>, orv::RuntimeError> flushed;
  {
    AllowThreads released;
    with_bus_released(*slot, [&](EventBus* bus) {
      if (bus == nullptr) {
        shut_down = true;
        return;
      }
      flushed = wait_released(rt, bus->flush());
    });
  }
  if (shut_down) throw runtime_error(kShutDown);
  AdapterResult<void> r = waited(std::move(flushed));
  if (!r) throw runtime_error("flush: " + r.error().to_string());
  return none();
}

Ref stats(Shared<OrvObject>& self, Args&) { return make_stats(self->slot->stats->snapshot()); }

Ref num_shards(Shared<OrvObject>& self, Args&) {
  ReadHold hold(*self->slot);
  return to_python(hold.bus().shard_manager().active_count());
}

// Empties the slot and runs the bus's shutdown; a second call finds the slot
// empty and does nothing.
void shut_down(OrvObject& self) {
  std::shared_ptr<RuntimeGuard> guard = self.guard;
  std::shared_ptr<BusSlot> slot = self.slot;
  orv::Runtime& rt = blocking_runtime(*guard);
  bool had_bus = false;
  Result<AdapterResult<void>, orv::RuntimeError> stopped;
  std::unique_lock hold(slot->mu, std::defer_lock);
  {
    // Waits for the blocking members' uses (and a concurrent shutdown)
    // without the interpreter lock.
    AllowThreads released;
    hold.lock();
  }
  // Emptied with both locks held: the short members read the slot under
  // the interpreter lock alone.
  std::shared_ptr<EventBus> bus = std::move(slot->bus);
  slot->bus.reset();
  if (bus) {
    had_bus = true;
    AllowThreads released;
    // Not cut short by a signal: what the rings still hold is delivered
    // or counted only if the shutdown runs to its end (its waits are
    // bounded). The slot lock stays held, so a second shutdown returns
    // only once this one has ended.
    stopped = orv::block_on(rt, bus->shutdown());
    bus.reset();
    hold.unlock();
  }
  if (!had_bus) return;
  AdapterResult<void> r = waited(std::move(stopped));
  if (!r) throw runtime_error(r.error().to_string());
}

// Issues a ResourceWarning from a deallocation, where no exception may
// escape and one may already be pending: that one is kept, and a warning
// that cannot be issued (warnings turned into errors, the interpreter
// ending) is reported as unraisable.
void warn_from_dealloc(const std::string& text) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (PyErr_WarnEx(PyExc_ResourceWarning, text.c_str(), 1) < 0) PyErr_WriteUnraisable(nullptr);
  PyErr_Restore(type, value, traceback);
}

// An Orv released without shutdown() still delivers what it holds: the same
// shutdown runs here, with its bounded waits, the interpreter lock released.
// Whatever it could not deliver is named in a ResourceWarning, since nobody
// is left to read the counters. Nothing else can reach the object now, so
// the slot is free.
void shut_down_on_drop(OrvObject& self) {
  std::shared_ptr<EventBus> bus = std::move(self.slot->bus);
  self.slot->bus.reset();
  const auto& stats = *self.slot->stats;
  const uint64_t dropped_before = stats.snapshot().events_dropped;
  if (orv::Runtime::on_worker_thread()) {
    // Blocking here would stall the runtime this thread serves.
    const orv::bus::Stats s = stats.snapshot();
    const uint64_t done = stats.events_dispatched.load(std::memory_order_relaxed) + s.events_dropped;
    const uint64_t pending = s.events_ingested > done ? s.events_ingested - done : 0;
    bus.reset();
    if (pending > 0) {
      warn_from_dealloc("Orv released without shutdown() on a runtime thread: " + std::to_string(pending) +
                        " events not yet delivered were discarded; call shutdown() first");
    }
    return;
  }
  // What the shutdown could not deliver is put in words before the lock is
  // taken back: on a daemon thread whose interpreter began to exit meanwhile,
  // the retake ends the thread (a forced unwind), no warning can be issued
  // any more, and the text goes to standard error instead.
  struct NamedIfEnded {
    std::string text;
    bool warned = false;
    ~NamedIfEnded() {
      if (!warned && !text.empty()) stderr_line("ResourceWarning: " + text);
    }
  } lost_text;
  {
    AllowThreads released;
    Result<AdapterResult<void>, orv::RuntimeError> stopped = orv::block_on(self.guard->runtime(), bus->shutdown());
    bus.reset();
    const uint64_t lost = stats.snapshot().events_dropped - dropped_before;
    std::string why;
    if (!stopped) {
      why = stopped.error().message;
    } else if (!*stopped) {
      why = stopped->error().to_string();
    }
    if (lost != 0 || !why.empty()) {
      std::string& text = lost_text.text;
      text = "Orv released without shutdown(): its shutdown ";
      if (why.empty()) {
        text += "dropped " + std::to_string(lost) + " events";
        if (std::string last = stats.last_failure(); !last.empty()) text += " (last failure: " + last + ")";
      } else {
        text += "failed (" + why + "); " + std::to_string(lost) + " events were dropped";
      }
    }
  }
  lost_text.warned = true;
  if (!lost_text.text.empty()) warn_from_dealloc(lost_text.text);
}

Ref shutdown(Shared<OrvObject>& self, Args&) {
  shut_down(*self);
  return none();
}

PyObject* enter(PyObject* self, PyObject*) {
  Py_INCREF(self);
  return self;
}

Ref orv_exit(Shared<OrvObject>& self, Args& a) {
  if (a.present(0) && !PyType_Check(a.raw(0))) a.fail(0, not_instance_error(a.raw(0), "type"));
  shut_down(*self);
  return to_python(false);
}

PyObject* repr(PyObject* self) {
  return entry([&] {
    auto use = orv_class.borrow(self);
    return to_python(use->slot->bus ? "Orv(active)" : "Orv(shutdown)");
  });
}

const ConstructorDecl<OrvObject> kNew{
    &orv_class,
    "Orv(num_shards=None, ring_buffer_capacity=None, backpressure_mode=None, redis_url=None, redis_prefix=None, "
    "redis_pipeline_size=None, redis_pool_size=None, redis_connect_timeout_ms=None, redis_command_timeout_ms=None, "
    "redis_max_stream_len=None, jetstream_url=None, jetstream_prefix=None, jetstream_connect_timeout_ms=None, "
    "jetstream_request_timeout_ms=None, jetstream_max_messages=None, jetstream_max_bytes=None, "
    "jetstream_max_age_ms=None, jetstream_replicas=None, orv_bind_addr=None, orv_peer_addr=None, orv_psk=None, "
    "orv_role=None, orv_peer_public_key=None, orv_secret_key=None, orv_public_key=None, orv_reliability=None, "
    "orv_heartbeat_interval_ms=None, orv_session_timeout_ms=None, orv_batched_io=None, orv_packet_pool_size=None)\n"
    "--\n\n"
    "High-performance event bus for Python.\n\n"
    "Example:\n"
    "    >>> from orv import Orv\n"
    "    >>> bus = Orv(num_shards=4)\n"
    "    >>> bus.ingest_raw('{\"token\": \"hello\"}')\n"
    "    >>> bus.ingest({\"token\": \"world\"})\n"
    "    >>> response = bus.poll(limit=100)\n"
    "    >>> for event in response:\n"
    "    ...     print(event.raw)\n"
    "    >>> bus.shutdown()",
    orv_new};

const MethodDecl<OrvObject> kIngest{
    &orv_class, "ingest",
    "ingest($self, event)\n--\n\n"
    "Ingest a Python dict (convenience method).\n\n"
    "The dict is serialised with json.dumps before ingestion; use ingest_raw for maximum performance.\n\n"
    "Returns:\n    IngestResult with shard_id and timestamp",
    ingest};
const MethodDecl<OrvObject> kIngestRaw{
    &orv_class, "ingest_raw",
    "ingest_raw($self, json)\n--\n\n"
    "Ingest a raw JSON string (fastest path).\n\n"
    "The string is stored directly, without parsing; the recommended method for high-throughput ingestion.\n\n"
    "Returns:\n    IngestResult with shard_id and timestamp",
    ingest_raw};
const MethodDecl<OrvObject> kIngestRawBatch{
    &orv_class, "ingest_raw_batch",
    "ingest_raw_batch($self, events)\n--\n\n"
    "Ingest multiple raw JSON strings in a batch.\n\n"
    "Returns:\n    The number of successfully ingested events",
    ingest_raw_batch};
const MethodDecl<OrvObject> kPoll{
    &orv_class, "poll",
    "poll($self, limit, cursor=None, filter=None, ordering=None)\n--\n\n"
    "Poll events from the bus.\n\n"
    "Args:\n"
    "    limit: Maximum number of events to return\n"
    "    cursor: Optional cursor to resume from\n"
    "    filter: Optional JSON filter expression\n"
    "    ordering: Event ordering: \"none\" (default, fastest) or \"insertion_ts\" (cross-shard ordering)\n\n"
    "Returns:\n    PollResponse with events and pagination cursor",
    poll};
const MethodDecl<OrvObject> kFlush{
    &orv_class, "flush",
    "flush($self)\n--\n\nFlush pending batches to the adapter.\n\n"
    "Returns once every event accepted before the call is stored or counted in events_dropped. Raises "
    "RuntimeError, naming the events still in flight, when a delivery fails meanwhile or stops moving.",
    flush};
const MethodDecl<OrvObject> kStats{&orv_class, "stats", "stats($self)\n--\n\nGet ingestion statistics.", stats};
const MethodDecl<OrvObject> kNumShards{&orv_class, "num_shards",
                                       "num_shards($self)\n--\n\nGet the number of active shards.", num_shards};
const MethodDecl<OrvObject> kShutdown{&orv_class, "shutdown",
                                      "shutdown($self)\n--\n\nGracefully shutdown the event bus.", shutdown};
const MethodDecl<OrvObject> kExit{&orv_class, "__exit__",
                                  "__exit__($self, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n"
                                  "Shut the bus down when a with block ends.",
                                  orv_exit};

PyMethodDef methods[] = {
    method<kIngestRaw>(),
    method<kIngest>(),
    method<kIngestRawBatch>(),
    method<kPoll>(),
    method<kNumShards>(),
    method<kStats>(),
    method<kFlush>(),
    method<kShutdown>(),
    {"__enter__", reinterpret_cast<PyCFunction>(&enter), METH_NOARGS, "__enter__($self)\n--\n\nReturns the bus."},
    method<kExit>(),
    kMethodEnd,
};
PyType_Slot slots[] = {constructor<kNew>(), {Py_tp_repr, reinterpret_cast<void*>(&repr)}, {0, nullptr}};

const Class<OrvObject> orv_class(
    {.name = "_orv.Orv", .doc = kNew.doc, .methods = methods, .slots = slots});

}  // namespace

PyTypeObject* orv_type() { return orv_class.type(); }

}  // namespace orv::py::bus
