// AsyncDeckClient, AsyncSnapshotStream and AsyncStatusSummaryStream: the
// asyncio face of the deck over the same core client as DeckClient.
#include <deque>
#include <mutex>
#include <string>

#include "common/async.h"
#include "common/async_semaphore.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/error_envelopes.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/handoff.h"
#include "core/loop_locals.h"
#include "dazade/dazade_family.h"

namespace orv::py::dazade {
namespace {

namespace core = orv::dazade;

// The DazaDE runtime a standalone client owns; emptied by close() or by the
// client's destruction, never refilled.
struct RuntimeSlot {
  std::mutex mu;
  std::shared_ptr<core::DazaDeRuntime> rt;
  // Empties the slot under its mutex, so of two callers racing here, such as close() and the
  // destructor, one gets the runtime and the other gets null.
  std::shared_ptr<core::DazaDeRuntime> take() {
    std::lock_guard lock(mu);
    return std::exchange(rt, nullptr);
  }
};

// The slot exists even when the client owns no runtime; a null rt inside it is what makes close()
// and the destructor do nothing. Holding it through a shared pointer also keeps the value movable,
// which a mutex member would not allow.
struct AsyncDeckValue {
  CoreClient core;
  std::shared_ptr<RuntimeSlot> slot = std::make_shared<RuntimeSlot>();
  AsyncDeckValue(CoreClient c, std::shared_ptr<core::DazaDeRuntime> rt) : core(std::move(c)) { slot->rt = std::move(rt); }
  AsyncDeckValue(AsyncDeckValue&&) = default;
  // Not noexcept: a daemon thread that comes back from the released wait
  // while the interpreter finalizes is ended in the retake (gil.h), and that
  // unwind must pass.
  ~AsyncDeckValue() noexcept(false) {
    // A moved-from value has lost its slot pointer to the new one, so the temporaries passed to
    // create() do not shut the runtime down.
    if (!slot) return;
    auto rt = slot->take();
    // Null when close() has already taken the runtime, or when the client was built over an
    // existing one and owns none.
    if (!rt) return;
    // Bounded (2 s + 2 s); the loop may be waiting to hand something to
    // Python, so the lock is let go meanwhile.
    if (gil_held() && interpreter_usable()) {
      AllowThreads released;
      (void)rt->shutdown();
    } else {
      (void)rt->shutdown();
    }
  }
};

using Item = core::DeckStream::Item;

// One permit, granted in arrival order, guards the stream; an empty stream
// is the closed state. A blocking next() whose waiter was cancelled still
// runs to its end: its item waits in `ready` for the next waiter, and
// `running` keeps two next() calls apart. An item whose future was cancelled
// after it left the stream goes back to the front of `ready`, so a cancelled
// wait never loses an item.
struct StreamCell {
  orv::Semaphore lock{1};
  std::shared_ptr<core::DeckStream> stream;
  std::mutex running;
  std::mutex ready_mu;  // never held across a wait
  // The optional tells two states apart: an empty deque means nothing has been fetched yet, while
  // a nullopt entry means that next() reported the end of the stream.
  std::deque<std::optional<Item>> ready;
};

// An item on its way to a future; one dropped unconverted goes back to the
// front of `ready`. It carries the stream's permit, so the next waiter
// starts only once the item has been handed over or put back: a waiter that
// started earlier would block in next() while the item waited in `ready`.
using ItemHandoff = Handoff<Item>;

ItemHandoff hand_over_item(std::shared_ptr<StreamCell> cell, Item item, orv::SemaphorePermit permit) {
  // The callback holds the cell by shared pointer, so an item can still be put back after the
  // Python iterator is gone. The front is the right end: if item 4 comes back, it must be seen
  // before any item fetched after it.
  auto back = [cell](Item i) {
    std::lock_guard lock(cell->ready_mu);
    cell->ready.emplace_front(std::move(i));
  };
  return ItemHandoff(std::move(item), std::move(back), std::move(permit));
}

struct AsyncStreamValue {
  std::shared_ptr<StreamCell> cell;
};

// Declared ahead because the functions below name these objects, while their definitions need the
// method tables built from those same functions.
extern const Class<AsyncDeckValue> async_deck_cls;
extern const Class<AsyncStreamValue> async_snapshot_cls;
extern const Class<AsyncStreamValue> async_summary_cls;

// ---- AsyncDeckClient

Ref async_deck_new(PyTypeObject* subtype, Args& a) {
  // The null runtime marks a client that shares the core of the one it was given: closing it
  // leaves that client's runtime running.
  return async_deck_cls.create(subtype, AsyncDeckValue{deck_core(a.raw(0)), nullptr});
}

Ref async_deck_from_seed(Args& a) {
  StandaloneDeck d = standalone_deck(a);
  // Here the runtime moves into the slot, so this client has to stop it, through close() or at the
  // latest in its destructor.
  return async_deck_cls.create(AsyncDeckValue{std::move(d.core), std::move(d.dazade)});
}

Ref async_deck_identity(Shared<AsyncDeckValue>& self, Args&) { return make_operator_identity(self->core->identity()); }
Ref async_deck_status(Shared<AsyncDeckValue>& self, Args&) { return to_python(self->core->status()->to_json()); }
Ref async_deck_summary(Shared<AsyncDeckValue>& self, Args&) { return summary_dict(self->core->status_summary()); }
Ref async_deck_admin(Shared<AsyncDeckValue>& self) { return make_async_admin_commands(self->core); }
Ref async_deck_ice(Shared<AsyncDeckValue>& self) { return make_async_ice_commands(self->core); }

// Each call makes a cell of its own, with its own permit, queue and stream, so two iterators of
// one client do not take items from each other.
Ref new_cell(const Class<AsyncStreamValue>& cls, std::shared_ptr<core::DeckStream> stream) {
  auto cell = std::make_shared<StreamCell>();
  cell->stream = std::move(stream);
  return cls.create(AsyncStreamValue{std::move(cell)});
}

Ref async_deck_snapshots(Shared<AsyncDeckValue>& self, Args&) {
  return new_cell(async_snapshot_cls,
                  std::make_shared<core::DeckStream>(self->core, core::DeckStream::Kind::Snapshot,
                                                     self->core->config().snapshot_poll_interval_ms));
}
Ref async_deck_summary_stream(Shared<AsyncDeckValue>& self, Args&) {
  return new_cell(async_summary_cls,
                  std::make_shared<core::DeckStream>(self->core, core::DeckStream::Kind::Summary,
                                                     self->core->config().snapshot_poll_interval_ms));
}

Ref async_deck_close(Shared<AsyncDeckValue>& self, Args&) {
  // The caller's loop first: without one the call fails and the runtime
  // stays in the slot for a later close() or the client's destruction.
  (void)current_loop_locals();
  // Taken before the awaitable is made, so a second close() finds the slot empty and resolves to
  // None without another shutdown.
  auto rt = self->slot->take();
  // The runtime is passed as a parameter, not captured: a coroutine keeps its parameters in its
  // frame, whereas captures would die with the temporary lambda at the end of this statement.
  return spawn_awaitable(
      [](std::shared_ptr<core::DazaDeRuntime> r) -> asio::awaitable<std::optional<core::DazaDeError>> {
        if (!r) co_return std::nullopt;
        // shutdown() blocks, so it runs as a blocking job instead of holding up the thread that
        // drives this coroutine.
        auto job = [r] { return r->shutdown(); };
        auto out = co_await orv::spawn_blocking(std::move(job));
        if (!out) co_return out.error();
        co_return std::nullopt;
      }(std::move(rt)),
      [](std::optional<core::DazaDeError> e) -> Ref {
        // The coroutine builds no Python objects. It hands the core error over as a plain value,
        // and this second callable turns it into the exception.
        if (e) throw deck_sdk_error("shutdown_failed", "runtime shutdown failed: " + e->message);
        return none();
      });
}

PyObject* async_deck_repr(PyObject* self) {
  return entry([&] {
    return to_python("AsyncDeckClient(operator_id=" + hex_id(async_deck_cls.borrow(self)->core->operator_id()) + ")");
  });
}

// The first line of each docstring below is read as the parameter list, so changing a name or a
// default there changes which calls are accepted. The index in a.raw(0) follows the same list:
// slot 0 is client.
const ConstructorDecl<AsyncDeckValue> kAsyncDeckNew{
    &async_deck_cls,
    "AsyncDeckClient(client)\n--\n\nThe awaitable sibling of DeckClient over the same core client: whatever one "
    "commits or reads the other sees. Only close() returns an awaitable; the streams are iterated with async for.",
    async_deck_new};
const StaticMethodDecl kAsyncDeckFromSeed{
    "AsyncDeckClient", "from_seed",
    "from_seed(operator_seed, dazade_config=None, deck_config=None, operator_registry=None)\n--\n\nBuilds a "
    "standalone async client owning its own supervisor; mirrors DeckClient(...).",
    async_deck_from_seed};
const MethodDecl<AsyncDeckValue> kAsyncDeckIdentity{&async_deck_cls, "identity", "identity($self)\n--\n\n"
    "The operator identity bound to this client.",
                                                    async_deck_identity};
const MethodDecl<AsyncDeckValue> kAsyncDeckStatus{
    &async_deck_cls, "status",
    "status($self)\n--\n\nOne-shot synchronous read of the latest DazaDeSnapshot as a JSON string.", async_deck_status};
const MethodDecl<AsyncDeckValue> kAsyncDeckSummary{
    &async_deck_cls, "status_summary",
    "status_summary($self)\n--\n\nOne-shot synchronous read of the rolled-up StatusSummary.", async_deck_summary};
const MethodDecl<AsyncDeckValue> kAsyncDeckSnapshots{
    &async_deck_cls, "snapshots", "snapshots($self)\n--\n\nAn AsyncSnapshotStream ready for async for.",
    async_deck_snapshots};
const MethodDecl<AsyncDeckValue> kAsyncDeckSummaryStream{
    &async_deck_cls, "status_summary_stream", "status_summary_stream($self)\n--\n\nThe live StatusSummary async stream.",
    async_deck_summary_stream};
const MethodDecl<AsyncDeckValue> kAsyncDeckClose{
    &async_deck_cls, "close",
    "close($self)\n--\n\nTears down the private supervisor runtime if the client owns one (built by from_seed) and "
    "returns an awaitable; a no-op for clients built on an existing DeckClient, whose sync sibling owns the "
    "runtime.",
    async_deck_close};
const GetterDecl<AsyncDeckValue> kAsyncDeckAdmin{&async_deck_cls, "admin", "The awaitable admin commands.",
                                                 async_deck_admin};
const GetterDecl<AsyncDeckValue> kAsyncDeckIce{&async_deck_cls, "ice", "The awaitable break-glass surface.",
                                               async_deck_ice};
// The interpreter keeps pointers into the method and getset tables and finds their length by the
// closing entry, so they need static storage and the terminator must stay last.
PyMethodDef async_deck_methods[] = {static_method<kAsyncDeckFromSeed>(), method<kAsyncDeckIdentity>(),
                                    method<kAsyncDeckStatus>(),           method<kAsyncDeckSummary>(),
                                    method<kAsyncDeckSnapshots>(),        method<kAsyncDeckSummaryStream>(),
                                    method<kAsyncDeckClose>(),            kMethodEnd};
PyGetSetDef async_deck_getset[] = {getter<kAsyncDeckAdmin>(), getter<kAsyncDeckIce>(), kGetSetEnd};
PyType_Slot async_deck_slots[] = {constructor<kAsyncDeckNew>(),
                                  {Py_tp_repr, reinterpret_cast<void*>(&async_deck_repr)},
                                  {0, nullptr}};
// Reads the doc out of kAsyncDeckNew while it is being initialized, so that declaration has to
// stay above. The declarations themselves take only the address of this object, which is valid
// earlier.
const Class<AsyncDeckValue> async_deck_cls({.name = "orv._orv.AsyncDeckClient",
                                            .doc = kAsyncDeckNew.doc,
                                            .methods = async_deck_methods,
                                            .getset = async_deck_getset,
                                            .slots = async_deck_slots});

// ---- async streams

template <const Class<AsyncStreamValue>& C>
PyObject* anext(PyObject* self) {
  return entry([&] {
    // Copies the shared pointer, so the task keeps the cell alive even if Python drops the
    // iterator while the wait is still going on.
    auto cell = C.borrow(self)->cell;
    return spawn_awaitable(
        [](std::shared_ptr<StreamCell> c) -> asio::awaitable<ItemHandoff> {
          auto permit = co_await c->lock.acquire();
          // The stream is looked at only once the permit is held, since an earlier holder may have
          // reached the end or closed it meanwhile. An empty handoff stands for the end of the
          // iteration.
          if (!permit || !c->stream) co_return ItemHandoff();
          // The job can outlive a cancelled coroutine, whose permit is then free for a close. Its
          // own pointer s keeps the stream alive through next() even when the cell's pointer is
          // reset in that time.
          auto job = [c, s = c->stream] {
            // Must be taken before ready is checked. Say a wait was cancelled while its job was
            // fetching item 7: the next job stops here until 7 has been queued, then finds it and
            // returns without calling next(), so 7 is delivered before 8.
            std::lock_guard one_at_a_time(c->running);
            {
              std::lock_guard lock(c->ready_mu);
              if (!c->ready.empty()) return;
            }
            // Called with ready_mu free, because next() may block for long and the put-back
            // callback needs that mutex.
            std::optional<Item> item = s->next();
            std::lock_guard lock(c->ready_mu);
            c->ready.push_back(std::move(item));
          };
          co_await orv::spawn_blocking(std::move(job));
          std::optional<Item> item;
          {
            std::lock_guard lock(c->ready_mu);
            // The job has returned with at least one entry in the queue, its own or a leftover,
            // and entries are popped only under the permit, so front() has something to give.
            item = std::move(c->ready.front());
            c->ready.pop_front();
          }
          if (!item) {
            // Later calls find the null stream at the check above and end at once, without
            // starting another job.
            c->stream.reset();  // the loop has ended: closed for good
            co_return ItemHandoff();
          }
          // The permit leaves with the item. On the other paths it is released when the coroutine
          // ends, as there is no item that could come back.
          co_return hand_over_item(c, std::move(*item), std::move(*permit));
        }(std::move(cell)),
        [](ItemHandoff handoff) -> Ref {
          // The end is raised as a Python exception: it is set first, then throw_current carries
          // it out of the callable like any other error.
          if (handoff.empty()) {
            PyErr_SetNone(PyExc_StopAsyncIteration);
            throw_current();
          }
          Item item = handoff.claim();
          // An item is either a snapshot, given out as JSON text, or a summary, given out as a
          // dict. A further alternative in the variant would make std::get throw.
          if (auto* s = std::get_if<std::shared_ptr<const core::DazaDeSnapshot>>(&item)) {
            return to_python((*s)->to_json());
          }
          return summary_dict(std::get<core::StatusSummary>(item));
        });
  });
}

PyObject* aiter_self(PyObject* self) {
  // The am_aiter slot has to return a new reference; without the increment the caller's release
  // would drop one it does not own.
  Py_INCREF(self);
  return self;
}

Ref stream_close(Shared<AsyncStreamValue>& self, Args&) {
  // Never waits: while another operation holds the permit the stream stays open.
  if (auto permit = self->cell->lock.try_acquire()) self->cell->stream.reset();
  return none();
}

Ref stream_aclose(Shared<AsyncStreamValue>& self, Args&) {
  return spawn_awaitable(
      [](std::shared_ptr<StreamCell> c) -> asio::awaitable<void> {
        // Unlike stream_close this waits its turn, so an item on its way to a future is handed
        // over or put back before the stream goes.
        auto permit = co_await c->lock.acquire();
        c->stream.reset();
      }(self->cell),
      [] { return none(); });
}

template <const Class<AsyncStreamValue>& C, core::DeckStream::Kind K>
Ref stream_from_sync(Args& a) {
  return C.create(AsyncStreamValue{[&] {
    auto cell = std::make_shared<StreamCell>();
    // The cell begins with a free permit and an empty queue, and K asks for the kind of stream
    // that belongs to the class C.
    cell->stream = take_sync_stream(a.raw(0), K);
    return cell;
  }()});
}

// Defines one stream class with its declarations and tables. The class object is itself a template
// argument of anext and stream_from_sync, so each class gets its own slot functions while the cell
// logic stays shared.
#define ORV_ASYNC_STREAM(var, pyname, kind, class_doc)                                                  \
  const StaticMethodDecl var##_from_sync{                                                                           \
      pyname + 5, "from_sync",                                                                                      \
      "from_sync(stream)\n--\n\nConsumes the sync stream and takes ownership of its inner stream; the sync "       \
      "stream becomes closed.",                                                                                     \
      stream_from_sync<var, core::DeckStream::Kind::kind>};                                                         \
  const MethodDecl<AsyncStreamValue> var##_close{&var, "close",                                                     \
                                                 "close($self)\n--\n\nStops the iterator; idempotent.", stream_close}; \
  const MethodDecl<AsyncStreamValue> var##_aclose{&var, "aclose", "aclose($self)\n--\n\n" \
    "Awaitable form of close(), for `contextlib.aclosing`; resolves to None.", stream_aclose};         \
  PyMethodDef var##_methods[] = {static_method<var##_from_sync>(), method<var##_close>(), method<var##_aclose>(),    \
                                 kMethodEnd};                                                                       \
  PyType_Slot var##_slots[] = {{Py_am_aiter, reinterpret_cast<void*>(&aiter_self)},                                 \
                               {Py_am_anext, reinterpret_cast<void*>(&anext<var>)},                                 \
                               {0, nullptr}};                                                                       \
  const Class<AsyncStreamValue> var({.name = pyname, .doc = class_doc, .methods = var##_methods, .slots = var##_slots});

// The kind given here must match what the class yields: it is the kind that from_sync asks for,
// while anext goes by the item it receives.
ORV_ASYNC_STREAM(async_snapshot_cls, "orv._orv.AsyncSnapshotStream", Snapshot,
                 "The asynchronous sibling of SnapshotStream: a PEP 525 asynchronous iterator whose async for yields "
                 "JSON strings; the end of the stream raises StopAsyncIteration.\n\nSync equivalent: "
                 ":class:`SnapshotStream`.")
ORV_ASYNC_STREAM(async_summary_cls, "orv._orv.AsyncStatusSummaryStream", Summary,
                 "The asynchronous sibling of StatusSummaryStream: a PEP 525 asynchronous iterator yielding the same "
                 "dict shape as StatusSummaryStream.__next__; the end of the stream raises StopAsyncIteration.\n\n"
                 "Sync equivalent: :class:`StatusSummaryStream`.")

#undef ORV_ASYNC_STREAM

}  // namespace

void register_async_deck_classes(ModuleBuilder& m) {
  // The stream classes are added as well as the client, since their static from_sync is reached
  // through the class itself.
  m.add_class(async_deck_cls);
  m.add_class(async_snapshot_cls);
  m.add_class(async_summary_cls);
}

}  // namespace orv::py::dazade
