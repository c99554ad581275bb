// The tool view of a mesh node for Python: list_tools (one JSON text) and
// watch_tools (an AsyncToolWatchIter yielding one JSON text per change) on
// OrvMesh and AsyncOrvMesh.
//
// The iterator's waits queue on one lock around the watch; close() raises a
// sticky signal that ends the wait in progress, and the watch is dropped by
// the first wait that sees the close or the end of the changes. A change
// whose awaitable was cancelled after it left the watch goes back to the
// front, for the next wait.
#include <atomic>
#include <deque>
#include <optional>
#include <string>

#include "common/async.h"
#include "common/async_cancel.h"
#include "common/async_semaphore.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/function.h"
#include "core/handoff.h"
#include "behavior/capability_filter.h"
#include "mesh/mesh_family.h"
#include "mesh/discovery/tools.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::py::mesh {
namespace {

using orv::mesh::MeshNode;
using orv::mesh::ToolWatch;

struct WatchState {
  explicit WatchState(ToolWatch w) : watch(std::move(w)) {}
  // The last reference gone (the iterator released, closed or not): the
  // watch task ends at its next wait and lets go of the node.
  ~WatchState() {
    if (watch) watch->close();
  }
  std::atomic<bool> closed{false};
  CancellationSource close_signal;
  Semaphore slot_lock{1};
  std::optional<ToolWatch> watch;  // guarded by slot_lock; emptied for good
  std::deque<std::string> given_back;  // guarded by slot_lock; before the watch's changes

  void close() {
    closed.store(true, std::memory_order_release);
    close_signal.cancel();
  }
  // Under slot_lock: the watch goes, and with it its task.
  void drop() {
    if (watch) watch->close();
    watch.reset();
    given_back.clear();
  }
};

// A change on its way to the caller; one dropped unclaimed goes back to
// the front, and the watch's lock is held until then.
using Change = Handoff<std::string>;

Change hand_over_change(std::shared_ptr<WatchState> s, std::string text, SemaphorePermit permit) {
  return Change(
      std::move(text), [s](std::string t) { s->given_back.push_front(std::move(t)); }, std::move(permit));
}

struct IterValue {
  std::shared_ptr<WatchState> state;
};

extern const Class<IterValue> iter_class;

asio::awaitable<Change> next_change(std::shared_ptr<WatchState> s) {
  if (s->closed.load(std::memory_order_acquire)) co_return Change();
  auto permit = co_await s->slot_lock.acquire();
  if (!permit || !s->watch) co_return Change();
  if (s->closed.load(std::memory_order_acquire)) {
    s->drop();
    co_return Change();
  }
  if (!s->given_back.empty()) {
    std::string text = std::move(s->given_back.front());
    s->given_back.pop_front();
    co_return hand_over_change(s, std::move(text), std::move(*permit));
  }
  // The close signal is sticky: a close() at any moment from here on ends
  // the wait, and wins over a change ready at the same time.
  auto got = co_await with_cancel(s->close_signal.token(), s->watch->next());
  if (!got || !*got || s->closed.load(std::memory_order_acquire)) {
    s->drop();
    co_return Change();
  }
  co_return hand_over_change(s, (**got).to_json(), std::move(*permit));
}

Ref stop_or_text(Change handoff) {
  if (handoff.empty()) {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw_current();
  }
  return to_python(handoff.claim());
}

PyObject* tool_watch_self_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* tool_watch_next(PyObject* self) {
  return entry([&] {
    std::shared_ptr<WatchState> state = iter_class.borrow(self)->state;
    return spawn_awaitable(next_change(std::move(state)), stop_or_text);
  });
}

Ref iter_close(Shared<IterValue>& self, Args&) {
  self->state->close();
  return none();
}

Ref iter_aclose(Shared<IterValue>& self, Args&) {
  // Closed now, whether or not the awaitable is ever awaited.
  self->state->close();
  return spawn_awaitable([]() -> asio::awaitable<void> { co_return; }(), [] { return none(); });
}

const MethodDecl<IterValue> kToolWatchClose{&iter_class, "close",
                                            "close($self)\n--\n\n"
                                            "Stop the iterator. Idempotent. Subsequent `__anext__` calls\n"
                                            "raise `StopAsyncIteration`.",
                                            iter_close};
const MethodDecl<IterValue> kAclose{&iter_class, "aclose",
                                    "aclose($self)\n--\n\n"
                                    "Async alias for :meth:`close` so users can write\n"
                                    "``await iter.aclose()``.",
                                    iter_aclose};

PyMethodDef iter_methods[] = {method<kToolWatchClose>(), method<kAclose>(), kMethodEnd};
PyType_Slot iter_slots[] = {{Py_am_aiter, reinterpret_cast<void*>(&tool_watch_self_iter)},
                            {Py_am_anext, reinterpret_cast<void*>(&tool_watch_next)},
                            {0, nullptr}};

const Class<IterValue> iter_class({.name = "_orv.AsyncToolWatchIter",
                                   .doc = "Async iterator (`async for change in iter:`) over the live\n"
                                          "`watch_tools` stream. Each yield is a JSON-encoded `ToolListChange`.",
                                   .methods = iter_methods,
                                   .slots = iter_slots});

const std::shared_ptr<MeshNode>& alive(const std::shared_ptr<MeshNode>& node) {
  if (!node) throw runtime_error(kNodeShutDown);
  return node;
}

Ref list_tools_of(const std::shared_ptr<MeshNode>& node) {
  auto tools = orv::mesh::list_tools(alive(node)->islands().folds().capability, std::nullopt);
  if (!tools) throw value_error("list_tools serialize failed: " + tools.error());
  return to_python(orv::mesh::tools_json(*tools));
}

Ref watch_tools_of(RuntimeGuard& guard, const std::shared_ptr<MeshNode>& node, Args& a) {
  const auto interval = a.get<std::optional<uint64_t>>(0);
  auto watch = orv::mesh::start_tools_watch(guard.runtime(), alive(node), interval);
  return iter_class.create(IterValue{std::make_shared<WatchState>(std::move(watch))});
}

// The tag texts this node indexed for `node_id`, sorted; None without an
// entry. For tests comparing what the faces announce.
Ref indexed_tags_of(const std::shared_ptr<MeshNode>& node, Args& a) {
  auto set = behavior::node_tag_set(alive(node)->islands().folds().capability, a.get<uint64_t>(0));
  if (!set) return none();
  std::vector<std::string> texts;
  for (auto t : set->sorted_texts()) texts.emplace_back(t);
  return to_python(texts);
}

Ref mesh_list_tools(Shared<OrvMeshValue>& self, Args&) { return list_tools_of(self->node); }
Ref mesh_indexed_tags(Shared<OrvMeshValue>& self, Args& a) { return indexed_tags_of(self->node, a); }
Ref mesh_watch_tools(Shared<OrvMeshValue>& self, Args& a) { return watch_tools_of(*self->guard, self->node, a); }
Ref async_list_tools(Shared<AsyncMeshValue>& self, Args&) { return list_tools_of(self->node); }
Ref async_watch_tools(Shared<AsyncMeshValue>& self, Args& a) { return watch_tools_of(*self->guard, self->node, a); }

constexpr const char* kListDoc =
    "list_tools($self)\n--\n\n"
    "Every tool published on the mesh as this node knows it, one per (tool_id, version) with its node "
    "count, as a compact JSON array.";
constexpr const char* kWatchDoc =
    "watch_tools($self, interval_ms=None)\n--\n\n"
    "An AsyncToolWatchIter yielding one JSON text per change of the tool listing. A positive interval_ms "
    "re-compares at least that often besides every fold change; None and 0 mean no interval.";

const MethodDecl<OrvMeshValue> kListTools{&orv_mesh(), "list_tools", kListDoc, mesh_list_tools};
const MethodDecl<OrvMeshValue> kWatchTools{&orv_mesh(), "watch_tools", kWatchDoc, mesh_watch_tools};
const MethodDecl<AsyncMeshValue> kAsyncListTools{&async_orv_mesh(), "list_tools", kListDoc, async_list_tools};
const MethodDecl<AsyncMeshValue> kAsyncWatchTools{&async_orv_mesh(), "watch_tools", kWatchDoc, async_watch_tools};

const MethodDecl<OrvMeshValue> kIndexedTags{&orv_mesh(), "_test_indexed_tags",
                                            "_test_indexed_tags($self, node_id)\n--\n\n"
                                            "The sorted tag texts indexed for `node_id`, or None.",
                                            mesh_indexed_tags};

PyMethodDef mesh_tool_methods[] = {method<kListTools>(), method<kWatchTools>(), method<kIndexedTags>(), kMethodEnd};
PyMethodDef async_mesh_tool_methods[] = {method<kAsyncListTools>(), method<kAsyncWatchTools>(), kMethodEnd};

}  // namespace

void register_tool_classes(ModuleBuilder& m) {
  add_methods(orv_mesh().type(), mesh_tool_methods);
  add_methods(async_orv_mesh().type(), async_mesh_tool_methods);
  m.add_class(iter_class);
}

}  // namespace orv::py::mesh
