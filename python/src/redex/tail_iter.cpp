// RedexTailIter and AsyncRedexTailIter: iterators over a live tail, sharing
// one cursor per iterator (redex/tail_cursor.h) between the object and every
// next call in flight. The synchronous next blocks its thread on the daduzo
// runtime with the interpreter lock released, so close() from another
// thread wakes it; the asynchronous next runs on the binding runtime, and
// cancelling it (a timeout, a cancelled task) closes the iterator.
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/function.h"
#include "redex/redex_family.h"

namespace orv::py::redex {
namespace {

namespace core = orv::redex;
using Step = core::TailCursor::Step;
using TailOutcome = core::TailCursor::Outcome;

struct SyncIter {
  std::shared_ptr<core::TailCursor> cursor;
  std::shared_ptr<RuntimeGuard> runtime;
};
struct AsyncIter {
  std::shared_ptr<core::TailCursor> cursor;
};

extern const Class<SyncIter> sync_class;
extern const Class<AsyncIter> async_class;

// The Python result of one step; `stop` is StopIteration or StopAsyncIteration.
Ref step_result(Step step, PyObject* stop) {
  switch (step.outcome) {
    case TailOutcome::Event:
      return make_redex_event(*step.event);
    case TailOutcome::Failed:
      throw redex_error("tail: ", step.error);
    case TailOutcome::End:
    case TailOutcome::TimedOut:
      break;
  }
  PyErr_SetNone(stop);
  throw_current();
}

PyObject* self_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* sync_next(PyObject* self) {
  return entry([&]() -> Ref {
    std::shared_ptr<core::TailCursor> cursor;
    std::shared_ptr<RuntimeGuard> runtime;
    {
      auto use = sync_class.borrow(self);
      cursor = use->cursor;
      runtime = use->runtime;
    }
    Step step = runtime->block_on(cursor->next());
    return step_result(std::move(step), PyExc_StopIteration);
  });
}

PyObject* async_next(PyObject* self) {
  return entry([&] {
    std::shared_ptr<core::TailCursor> cursor = async_class.borrow(self)->cursor;
    // The step holds its own reference: the iterator may go before it ends.
    // A cancelled step (a timeout, a cancelled task) closes the iterator
    // before the canceller goes on, so it cannot take an event meanwhile.
    return spawn_awaitable(
        [](std::shared_ptr<core::TailCursor> c) -> asio::awaitable<Step> { co_return co_await c->next(); }(cursor),
        [](Step step) { return step_result(std::move(step), PyExc_StopAsyncIteration); },
        [cursor] { cursor->close(); });
  });
}

Ref sync_close(Shared<SyncIter>& self, Args&) {
  self->cursor->close();
  return none();
}

Ref async_close(Shared<AsyncIter>& self, Args&) {
  self->cursor->close();
  return none();
}

Ref async_aclose(Shared<AsyncIter>& self, Args&) {
  // Closed now, whether or not the awaitable is ever awaited.
  self->cursor->close();
  return spawn_awaitable([]() -> asio::awaitable<void> { co_return; }(), [] { return none(); });
}

const MethodDecl<SyncIter> kSyncClose{&sync_class, "close",
                                      "close($self)\n--\n\n"
                                      "Terminate the iterator. Idempotent; subsequent `__next__`\n"
                                      "raises `StopIteration`.",
                                      sync_close};
const MethodDecl<AsyncIter> kAsyncTailClose{&async_class, "close", "close($self)\n--\n\n", async_close};
const MethodDecl<AsyncIter> kAsyncAclose{&async_class, "aclose", "aclose($self)\n--\n\n", async_aclose};

PyMethodDef sync_methods[] = {method<kSyncClose>(), kMethodEnd};
PyMethodDef async_tail_methods[] = {method<kAsyncTailClose>(), method<kAsyncAclose>(), kMethodEnd};
PyType_Slot sync_slots[] = {{Py_tp_iter, reinterpret_cast<void*>(&self_iter)},
                            {Py_tp_iternext, reinterpret_cast<void*>(&sync_next)},
                            {0, nullptr}};
PyType_Slot async_tail_slots[] = {{Py_am_aiter, reinterpret_cast<void*>(&self_iter)},
                                  {Py_am_anext, reinterpret_cast<void*>(&async_next)},
                                  {0, nullptr}};

const Class<SyncIter> sync_class({.name = "_orv.RedexTailIter",
                                  .doc = "Sync Python iterator over a live `RedexFile.tail()`.\n\n"
                                         "Async equivalent: :class:`AsyncRedexTailIter` \xE2\x80\x94 PEP 525 async\n"
                                         "iterator with the same yield shape.",
                                  .methods = sync_methods,
                                  .slots = sync_slots});

const Class<AsyncIter> async_class({.name = "_orv.AsyncRedexTailIter",
                                    .doc = "Asynchronous sibling of `RedexTailIter`: a PEP 525 async iterator for\n"
                                           "`async for ev in await file.tail(seq):`. It ends with\n"
                                           "`StopAsyncIteration`; transport errors raise `RedexError`.\n\n"
                                           "Sync equivalent: :class:`RedexTailIter`.",
                                    .methods = async_tail_methods,
                                    .slots = async_tail_slots});

}  // namespace

PyTypeObject* tail_iter_type() { return sync_class.type(); }
PyTypeObject* async_tail_iter_type() { return async_class.type(); }

Ref make_tail_iter(std::shared_ptr<core::TailCursor> cursor, std::shared_ptr<RuntimeGuard> runtime) {
  return sync_class.create(SyncIter{std::move(cursor), std::move(runtime)});
}

Ref make_async_tail_iter(std::shared_ptr<core::TailCursor> cursor) {
  return async_class.create(AsyncIter{std::move(cursor)});
}

}  // namespace orv::py::redex
