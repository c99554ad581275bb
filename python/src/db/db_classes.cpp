// The tasks and memories models from Python. Every blocking call (opens,
// waits, a watch's next step) releases the interpreter lock; the folds run
// on the shared database-and-log runtime.
#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/async.h"
#include "core/awaitable.h"
#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/runtime_guard.h"
#include "db/db_family.h"
#include "db/orvdb.h"
#include "redex/error.h"
#include "redex/redex_family.h"

namespace orv::py::db {
namespace {

namespace core = orv::db;
using orv::redex::debug_literal;

// ---- values -----------------------------------------------------------------------

struct TokenValue {
  // No method here changes the token once it is built. That is what lets the hash and the
  // comparison below read it through peek, without a borrow.
  core::WriteToken token;
};
// Declared ahead of its definition because the two need each other: the functions below name the
// class, and the class is built from tables that point to those functions. The same pattern
// returns for the other classes down to the end.
extern const Class<TokenValue> token_class;

// Argument 0 is the origin hash and argument 1 the sequence number. subtype is the class actually
// called, so a Python subclass gets an instance of itself and not of the base.
Ref token_new(PyTypeObject* subtype, Args& a) {
  return token_class.create(subtype, TokenValue{{a.get<uint64_t>(0), a.get<uint64_t>(1)}});
}
Ref token_origin(Shared<TokenValue>& self) { return to_python(self->token.origin_hash); }
Ref token_seq(Shared<TokenValue>& self) { return to_python(self->token.seq); }

PyObject* token_str(PyObject* self) {
  return entry([&] { return to_python(token_class.borrow(self)->token.to_string()); });
}
// The hash is printed in hex without padding: origin 171 and seq 5 give
// WriteToken(origin_hash=0xab, seq=5).
PyObject* token_repr(PyObject* self) {
  return entry([&] {
    auto use = token_class.borrow(self);
    // The longest text has 16 hex digits and 20 decimal digits, 68 characters in all with the
    // fixed words, so 96 bytes hold it and its terminating null.
    char buf[96];
    std::snprintf(buf, sizeof buf, "WriteToken(origin_hash=0x%llx, seq=%llu)",
                  static_cast<unsigned long long>(use->token.origin_hash),
                  static_cast<unsigned long long>(use->token.seq));
    return to_python(buf);
  });
}
// CPython reads -1 from a hash slot as "an exception is set", so a hash that comes out as -1 is
// handed on as -2. Equal tokens still hash alike, since both take the same turn.
Py_hash_t token_hash(PyObject* self) {
  auto h = static_cast<Py_hash_t>(token_class.peek(self)->token.hash());
  return h == -1 ? -2 : h;
}
// Only == and != between two tokens are answered here. For the rest NotImplemented lets Python try
// the other operand, so token == 5 ends up False and token < token raises TypeError.
PyObject* token_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || !token_class.is_instance(a) || !token_class.is_instance(b)) {
    Py_RETURN_NOTIMPLEMENTED;
  }
  bool eq = token_class.peek(a)->token == token_class.peek(b)->token;
  // Covers both operators at once: for equal tokens == compares true with true and gives True, and
  // != compares false with true and gives False.
  return PyBool_FromLong((op == Py_EQ) == eq ? 1 : 0);
}
// The parser is told to apply the text rules of the Python face. Text that does not parse raises
// ValueError with the parser's own reason after the prefix.
Ref token_from_string(Args& a) {
  auto parsed = core::WriteToken::from_string(a.get<std::string>(0), core::WriteToken::TextRules::PythonFace);
  if (!parsed) throw value_error("invalid WriteToken: " + parsed.error());
  return token_class.create(TokenValue{*parsed});
}

const ConstructorDecl<TokenValue> kTokenNew{
    &token_class,
    "WriteToken(origin_hash, seq)\n--\n\n"
    "Addresses a single write on a specific origin's chain. Pair it with a typed adapter's "
    "`wait_for_token(token, deadline_ms=...)` to make sure that adapter's fold has caught up to the write before "
    "reading state.",
    token_new};
const GetterDecl<TokenValue> kTokenOrigin{&token_class, "origin_hash", nullptr, token_origin};
const GetterDecl<TokenValue> kTokenSeq{&token_class, "seq", nullptr, token_seq};
const StaticMethodDecl kTokenFromString{
    "WriteToken", "from_string",
    "from_string(s)\n--\n\nParse a token from its `<16-hex-origin>:<seq>` string form.", token_from_string};
PyMethodDef token_methods[] = {static_method<kTokenFromString>(), kMethodEnd};
PyGetSetDef token_getset[] = {getter<kTokenOrigin>(), getter<kTokenSeq>(), kGetSetEnd};
// Hash and comparison are set together: CPython makes a type unhashable that defines the
// comparison slot without the hash slot, and tokens could then be no dict keys or set members.
PyType_Slot token_slots[] = {constructor<kTokenNew>(),
                             {Py_tp_str, reinterpret_cast<void*>(&token_str)},
                             {Py_tp_repr, reinterpret_cast<void*>(&token_repr)},
                             {Py_tp_hash, reinterpret_cast<void*>(&token_hash)},
                             {Py_tp_richcompare, reinterpret_cast<void*>(&token_richcompare)},
                             {0, nullptr}};
const Class<TokenValue> token_class({.name = "_orv.WriteToken",
                                     .doc = kTokenNew.doc,
                                     .methods = token_methods,
                                     .getset = token_getset,
                                     .slots = token_slots});

// The Python object holds a core::Task record directly, and the getters convert one field at each
// access. There is no setter, so from Python a Task is read-only.
extern const Class<core::Task> task_class;
Ref task_id(Shared<core::Task>& t) { return to_python(t->id); }
Ref task_title(Shared<core::Task>& t) { return to_python(t->title); }
// The status goes out as its text. tasks_filter accepts a status word on the way in, so code that
// compares or filters by status works with words on both sides.
Ref task_status(Shared<core::Task>& t) { return to_python(core::task_status_text(t->status)); }
Ref task_created(Shared<core::Task>& t) { return to_python(t->created_ns); }
Ref task_updated(Shared<core::Task>& t) { return to_python(t->updated_ns); }
// Strings pass through debug_literal, so a title with quotes or line breaks is shown as a literal
// and cannot be taken for the text around it. Numbers are printed in decimal.
PyObject* task_repr(PyObject* self) {
  return entry([&] {
    auto t = task_class.borrow(self);
    return to_python("Task(id=" + std::to_string(t->id) + ", title=" + debug_literal(t->title) +
                     ", status=" + debug_literal(core::task_status_text(t->status)) +
                     ", created_ns=" + std::to_string(t->created_ns) + ", updated_ns=" + std::to_string(t->updated_ns) +
                     ")");
  });
}
const GetterDecl<core::Task> kTaskId{&task_class, "id", "The task id given to create.", task_id};
const GetterDecl<core::Task> kTaskTitle{&task_class, "title", "The current title (set by create, replaced by rename).",
                                        task_title};
const GetterDecl<core::Task> kTaskStatus{&task_class, "status", "\"pending\" or \"completed\".", task_status};
const GetterDecl<core::Task> kTaskCreated{
    &task_class, "created_ns", "Creation time: the `now_ns` of the create event, in nanoseconds.", task_created};
const GetterDecl<core::Task> kTaskUpdated{&task_class, "updated_ns",
                                          "Last change: the `now_ns` of the last create, rename or complete, in "
                                          "nanoseconds.",
                                          task_updated};
PyGetSetDef task_getset[] = {getter<kTaskId>(),      getter<kTaskTitle>(),   getter<kTaskStatus>(),
                             getter<kTaskCreated>(), getter<kTaskUpdated>(), kGetSetEnd};
PyType_Slot task_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&task_repr)}, {0, nullptr}};
const Class<core::Task> task_class(
    {.name = "_orv.Task", .doc = "A materialized task record.", .getset = task_getset, .slots = task_slots});

// Built like the task class above: one core::Memory by value, one getter for each field, no
// setters.
extern const Class<core::Memory> memory_class;
Ref mem_id(Shared<core::Memory>& m) { return to_python(m->id); }
Ref mem_content(Shared<core::Memory>& m) { return to_python(m->content); }
Ref mem_tags(Shared<core::Memory>& m) { return to_python(m->tags); }
Ref mem_source(Shared<core::Memory>& m) { return to_python(m->source); }
Ref mem_created(Shared<core::Memory>& m) { return to_python(m->created_ns); }
Ref mem_updated(Shared<core::Memory>& m) { return to_python(m->updated_ns); }
Ref mem_pinned(Shared<core::Memory>& m) { return to_python(m->pinned); }
PyObject* memory_repr(PyObject* self) {
  return entry([&] {
    auto m = memory_class.borrow(self);
    std::string tags = "[";
    // The separator goes in front of each tag but the first, so no tags give [] and two tags give
    // one comma between them.
    for (size_t i = 0; i < m->tags.size(); ++i) tags += (i ? ", " : "") + debug_literal(m->tags[i]);
    tags += "]";
    return to_python("Memory(id=" + std::to_string(m->id) + ", content=" + debug_literal(m->content) +
                     ", tags=" + tags + ", source=" + debug_literal(m->source) +
                     ", pinned=" + (m->pinned ? "true" : "false") + ", created_ns=" + std::to_string(m->created_ns) +
                     ", updated_ns=" + std::to_string(m->updated_ns) + ")");
  });
}
const GetterDecl<core::Memory> kMemId{&memory_class, "id", "The memory id given to store.", mem_id};
const GetterDecl<core::Memory> kMemContent{&memory_class, "content", "The stored text.", mem_content};
const GetterDecl<core::Memory> kMemTags{&memory_class, "tags",
                                        "The current tags, in stored order; a new list each time.", mem_tags};
const GetterDecl<core::Memory> kMemSource{&memory_class, "source", "The source label given to store.", mem_source};
const GetterDecl<core::Memory> kMemCreated{&memory_class, "created_ns",
                                           "Creation time: the `now_ns` of the store that created the memory, in "
                                           "nanoseconds.",
                                           mem_created};
const GetterDecl<core::Memory> kMemUpdated{&memory_class, "updated_ns",
                                           "Last change: the `now_ns` of the last store, retag, pin or unpin, in "
                                           "nanoseconds.",
                                           mem_updated};
const GetterDecl<core::Memory> kMemPinned{&memory_class, "pinned", "Whether the memory is pinned.", mem_pinned};
// Python looks properties up by name, so the order here is free, but the closing kGetSetEnd entry
// is not: CPython walks the table until it meets it.
PyGetSetDef memory_getset[] = {getter<kMemId>(),      getter<kMemContent>(), getter<kMemTags>(),
                               getter<kMemSource>(),  getter<kMemCreated>(), getter<kMemUpdated>(),
                               getter<kMemPinned>(), kGetSetEnd};
PyType_Slot memory_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&memory_repr)}, {0, nullptr}};
const Class<core::Memory> memory_class(
    {.name = "_orv.Memory", .doc = "A materialized memory record.", .getset = memory_getset, .slots = memory_slots});

// Each record is copied into a Python object of its own, so a list keeps showing the state it was
// made from while the fold moves on. PyList_Append takes its own reference, and the temporary Ref
// gives up the other.
Ref task_list(const std::vector<core::Task>& tasks) {
  Ref list = take(PyList_New(0));
  for (const auto& t : tasks) check(PyList_Append(list.get(), task_class.create(t).get()));
  return list;
}
// The items are handles to memories and not the records themselves, hence the dereference: the
// Python object gets its own copy of the record and does not hold on to the handle.
Ref memory_list(const std::vector<core::MemoryRef>& mems) {
  Ref list = take(PyList_New(0));
  for (const auto& m : mems) check(PyList_Append(list.get(), memory_class.create(*m).get()));
  return list;
}

// ---- filters ------------------------------------------------------------------------

// The faces match status and order words after Python's own lower-casing
// (the full Unicode mapping) and show the lowered word when they refuse it.
std::string lowered(const std::string& word) { return core::unicode_lower(word); }

// `memories`: the memories filter names only the refused word.
std::optional<core::ListOrder> parse_order(const std::optional<std::string>& word, bool memories) {
  // No word means no order was asked for, and it stays unset for the model to decide. An empty
  // string is a word like the others and goes on to the parser.
  if (!word) return std::nullopt;
  // Lower-casing comes first, so "ID_ASC" is accepted as id_asc, and a refused "Newest" is shown
  // as "newest" in the message.
  const std::string low = lowered(*word);
  auto order = core::parse_order(low);
  if (!order) {
    if (memories) throw value_error("invalid order_by " + debug_literal(low));
    throw value_error("invalid order_by " + debug_literal(low) +
                      " (expected one of id_asc|id_desc|created_asc|created_desc|updated_asc|updated_desc)");
  }
  return order;
}

// status, title_contains, created_after_ns, created_before_ns,
// updated_after_ns, updated_before_ns, order_by, limit. Every keyword is
// converted before the status, then the order, is judged.
core::TasksFilter tasks_filter(Args& a) {
  // The numbers passed to get are positions in the keyword list of ORV_TASKS_FILTER_ARGS: 0 is
  // status and 7 is limit. A keyword that is added, dropped or moved there has to change here as
  // well.
  core::TasksFilter f;
  // Kept as a local until all keywords are converted. With a bad status and a limit of the wrong
  // type, the caller hears about the limit.
  auto status = a.get<std::optional<std::string>>(0);
  auto title = a.get<std::optional<std::string>>(1);
  f.created_after_ns = a.get<std::optional<uint64_t>>(2);
  f.created_before_ns = a.get<std::optional<uint64_t>>(3);
  f.updated_after_ns = a.get<std::optional<uint64_t>>(4);
  f.updated_before_ns = a.get<std::optional<uint64_t>>(5);
  auto order = a.get<std::optional<std::string>>(6);
  f.limit = a.get<std::optional<uint32_t>>(7);
  if (status) {
    const std::string low = lowered(*status);
    // The parser leaves the field empty for an unknown word. Without the check after it, a
    // misspelt status would look like no status filter at all and list every task.
    f.status = core::parse_task_status(low);
    if (!f.status) throw value_error("invalid status " + debug_literal(low) + " (expected 'pending' or 'completed')");
  }
  if (title) f.title_contains.emplace(*title);
  f.order_by = parse_order(order, false);
  return f;
}

// Positions follow ORV_MEMORIES_FILTER_ARGS, from 0 for source to 11 for limit. As in the tasks
// filter, all conversions come before the order word is judged, and true selects the shorter
// refusal.
core::MemoriesFilter memories_filter(Args& a) {
  core::MemoriesFilter f;
  f.source = a.get<std::optional<std::string>>(0);
  auto content = a.get<std::optional<std::string>>(1);
  f.tag = a.get<std::optional<std::string>>(2);
  // None stays an unset option, while an empty Python list becomes a set option holding an empty
  // vector, so the model can tell the two apart. The same goes for all_tags.
  f.any_tag = a.get<std::optional<std::vector<std::string>>>(3);
  f.all_tags = a.get<std::optional<std::vector<std::string>>>(4);
  f.pinned = a.get<std::optional<bool>>(5);
  f.created_after_ns = a.get<std::optional<uint64_t>>(6);
  f.created_before_ns = a.get<std::optional<uint64_t>>(7);
  f.updated_after_ns = a.get<std::optional<uint64_t>>(8);
  f.updated_before_ns = a.get<std::optional<uint64_t>>(9);
  auto order = a.get<std::optional<std::string>>(10);
  f.limit = a.get<std::optional<uint32_t>>(11);
  if (content) f.content_contains.emplace(*content);
  f.order_by = parse_order(order, true);
  return f;
}

// Text for the signature line of the docstrings, spliced into the list and watch methods of both
// faces so that they cannot drift apart. The leading star marks the arguments as keyword-only.
#define ORV_TASKS_FILTER_ARGS                                                                              \
  "*, status=None, title_contains=None, created_after_ns=None, created_before_ns=None, updated_after_ns=None, " \
  "updated_before_ns=None, order_by=None, limit=None"
#define ORV_MEMORIES_FILTER_ARGS                                                                            \
  "*, source=None, content_contains=None, tag=None, any_tag=None, all_tags=None, pinned=None, "               \
  "created_after_ns=None, created_before_ns=None, updated_after_ns=None, updated_before_ns=None, order_by=None, " \
  "limit=None"

Error daduzo_error(const core::DaduzoError& e) { return error(Exc::DaduzoError, e.to_string()); }

// kNone is a marker for "nothing folded yet" and no position, so it must not be printed as a
// number. Position 7 reads Some(7), the marker reads None.
std::string watermark_text(uint64_t seq) {
  return seq == core::kNone ? "None" : "Some(" + std::to_string(seq) + ")";
}

// A wait_for_seq whose fold stopped first, alike for both faces.
Error fold_stopped_error(uint64_t folded) {
  return error(Exc::DaduzoError, "wait_for_seq: fold task stopped; folded_through=" + watermark_text(folded));
}

// Turns a core result into a plain value or a thrown DaduzoError. The if constexpr keeps the last
// line out of the void case, where there is no value to move.
template <class T>
T unwrap(core::DaduzoResult<T> r) {
  if (!r) throw daduzo_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// ---- watch iterators ---------------------------------------------------------------

template <class Item>
struct WatchIter {
  // Shared and not owned alone, because a running wait takes its own share and must be able to
  // finish after the Python iterator is gone.
  std::shared_ptr<core::ListWatch<Item>> watch;
  // A share of the fold's closer (a FoldCloser): the fold runs while a
  // watch on it is held, the adapter object it came from gone or not.
  std::shared_ptr<void> keeps_fold;  // last, as in the adapters
};
extern const Class<WatchIter<core::Task>> task_iter_class;
extern const Class<WatchIter<core::MemoryRef>> memory_iter_class;

// An iterator returns itself from iter(), and the slot has to hand out a new reference, hence the
// increment. The asynchronous iterators use it for __aiter__ too.
PyObject* self_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// One body for both models: Item is what the watch yields, C the Python class that holds it, and
// Convert the function that makes the Python list from a batch.
template <class Item, const Class<WatchIter<Item>>& C, Ref (*Convert)(const std::vector<Item>&)>
PyObject* iter_next(PyObject* self) {
  return entry([&]() -> Ref {
    // The borrow ends with this statement and only the shared pointer stays. The object is
    // therefore free during the wait, and close() from another thread can reach it and end the
    // wait.
    auto watch = C.borrow(self)->watch;
    std::vector<Item> list;
    using Step = typename core::ListWatch<Item>::Step;
    Step step = Step::End;
    wait_looking_for_signals([&](std::chrono::steady_clock::time_point until) {
      // A slice that ran out returns false and the wait starts another one; a new batch or the end
      // of the watch returns true. list is only read after a step of Next.
      step = watch->next(until, list);
      return step != Step::TimedOut;
    });
    if (step != Step::Next) {
      PyErr_SetNone(PyExc_StopIteration);
      // Carries the StopIteration just set out through entry as a C++ exception, so that the
      // conversion below is not reached.
      throw_current();
    }
    return Convert(list);
  });
}

// Works under shared access, since only the watch behind the pointer changes. The pointer itself
// stays set, so a later __next__ still finds a watch to ask and gets its end from it.
template <class Item>
Ref iter_close(Shared<WatchIter<Item>>& self, Args&) {
  self->watch->close();
  return none();
}

// The declaration ties the function to its class, name and docstring; method<> turns it into a
// table entry at compile time.
const MethodDecl<WatchIter<core::Task>> kTaskIterClose{&task_iter_class, "close",
                                                        "close($self)\n--\n\n"
                                                        "Terminate the iterator. Subsequent `__next__` raises\n"
                                                        "`StopIteration`. Idempotent.",
                                                        iter_close<core::Task>};
PyMethodDef task_iter_methods[] = {method<kTaskIterClose>(), kMethodEnd};
PyType_Slot task_iter_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&self_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iter_next<core::Task, task_iter_class, task_list>)},
    {0, nullptr}};
const Class<WatchIter<core::Task>> task_iter_class({.name = "_orv.TaskWatchIter",
                                                    .doc = "Sync Python iterator over a live task filter. `__next__` blocks\n"
                                                           "on the underlying stream and raises `StopIteration` when the\n"
                                                           "iterator is closed or the stream ends.\n\n"
                                                           "Async equivalent: :class:`AsyncTaskWatchIter` \xE2\x80\x94 PEP 525 async\n"
                                                           "iterator with the same yield shape.",
                                                    .methods = task_iter_methods,
                                                    .slots = task_iter_slots});

const MethodDecl<WatchIter<core::MemoryRef>> kMemoryIterClose{
    &memory_iter_class, "close", "close($self)\n--\n\n", iter_close<core::MemoryRef>};
PyMethodDef memory_iter_methods[] = {method<kMemoryIterClose>(), kMethodEnd};
PyType_Slot memory_iter_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(&self_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(&iter_next<core::MemoryRef, memory_iter_class, memory_list>)},
    {0, nullptr}};
// Same shape as the task iterator, with batches of memories; only the item type and the convert
// function differ.
const Class<WatchIter<core::MemoryRef>> memory_iter_class({.name = "_orv.MemoryWatchIter",
                                                           .doc = "Sync Python iterator over a live memory filter.\n\n"
                                                                  "Async equivalent: :class:`AsyncMemoryWatchIter` \xE2\x80\x94 PEP 525 async\n"
                                                                  "iterator with the same yield shape.",
                                                           .methods = memory_iter_methods,
                                                           .slots = memory_iter_slots});

// ---- adapters ------------------------------------------------------------------------

// Whether this thread runs an asyncio event loop now. Asked from a drop, so
// an exception being raised meanwhile is set aside and nothing is imported:
// with asyncio not loaded, no loop runs.
bool event_loop_runs_here() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  bool running = false;
  if (PyObject* name = PyUnicode_FromString("asyncio.events")) {
    if (PyObject* events = PyImport_GetModule(name)) {
      // Returns the loop running in this very thread, or None. A module, name or call that fails
      // leaves running false, so the answer is then "no loop".
      if (PyObject* loop = PyObject_CallMethod(events, "_get_running_loop", nullptr)) {
        running = loop != Py_None;
        Py_DECREF(loop);
      }
      Py_DECREF(events);
    }
    Py_DECREF(name);
  }
  // Removes an error left by a failed call above before the one set aside is put back; the
  // caller's exception comes through the question unchanged.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return running;
}

// Whether a drop on this thread may wait for a fold to let its channel go.
// Not once the interpreter exits (a release applied then must not hold the
// exit up), not on a runtime thread (the fold may need it to end), not on a
// thread that runs an event loop (its every task would stall), and only with
// the interpreter lock held through the binding, which the wait lets go.
bool drop_may_wait() {
  // Has to come first: the loop question at the end calls into Python, which is only allowed with
  // the interpreter lock held and before the exit has begun.
  if (!gil_held() || detail::g_exiting.load(std::memory_order_relaxed)) return false;
  if (orv::Runtime::inside_any_runtime()) return false;
  return !event_loop_runs_here();
}

// Shared by every Python object over one model; the last one to go stops
// the model's fold, which would otherwise run on the shared runtime for the
// life of the process. Where its thread may wait, that last drop also waits
// (bounded) until the fold has let its channel go, as close() does, so the
// directory opens again at once once the object is gone; elsewhere the fold
// stops and lets go a moment later.
class FoldCloser {
 public:
  // An empty closer shares nothing and its use count is 0, so its destructor returns at once. The
  // same holds for one that was moved from, although its raw pointer may still be set.
  FoldCloser() = default;
  // A shared_ptr made from a null pointer and a deleter still counts its owners and runs the
  // deleter when the last one goes. closes_ is thus a pure counter whose end calls close() on the
  // fold.
  explicit FoldCloser(const std::shared_ptr<core::FoldCore>& fold)
      : fold_(fold.get()), closes_(nullptr, [fold](void*) { fold->close(); }) {}
  FoldCloser(const FoldCloser&) = default;
  FoldCloser(FoldCloser&&) noexcept = default;
  // Assigning lets the old share go without the bounded wait, which only the destructor does.
  // open_orvdb assigns to closers that are still empty, so there is no old share in that case.
  FoldCloser& operator=(const FoldCloser&) = default;
  FoldCloser& operator=(FoldCloser&&) noexcept = default;
  // Every copy lives in a binding object, so the count is read and changed
  // only under the interpreter lock. Not noexcept: a daemon thread that
  // comes back from the wait while the interpreter finalizes is ended by the
  // interpreter (gil.h), and that unwind must pass.
  ~FoldCloser() noexcept(false) {
    // (The deleter holds the fold; the stored pointer is null.)
    if (closes_.use_count() != 1 || !drop_may_wait()) return;
    // Without this the waiting thread would keep the interpreter lock for the whole wait and stop
    // the other Python threads. It is taken back at the end of the body, before closes_ is
    // destroyed and its deleter runs.
    AllowThreads released;
    (void)core::close_and_release({fold_});
  }

 private:
  core::FoldCore* fold_ = nullptr;  // kept alive by the deleter of `closes_`
  std::shared_ptr<void> closes_;
};

FoldCloser fold_closer(const std::shared_ptr<core::FoldCore>& fold) { return FoldCloser(fold); }

template <class A>
struct AdapterObject {
  // Members are destroyed in reverse order: the closer first, then the runtime guard, and this
  // adapter last. Moving a member changes what is still alive while the closer waits.
  A adapter;
  // Shared with the Redex object or OrvDb the adapter came from and with its asynchronous twin, so
  // each of these holds the runtime by itself.
  std::shared_ptr<RuntimeGuard> runtime;
  FoldCloser closer;  // last, so its drop waits before the rest goes
};
using TasksObject = AdapterObject<core::TasksAdapter>;
using MemoriesObject = AdapterObject<core::MemoriesAdapter>;
extern const Class<TasksObject> tasks_class;
extern const Class<MemoriesObject> memories_class;

// open(redex, origin_hash, persistent=False) and
// open_from_snapshot(redex, origin_hash, state_bytes, last_seq=None, persistent=False).
// The Python class an adapter's failures name.
template <class A>
constexpr const char* adapter_class_name() {
  // Only two adapter types are instantiated here, so whatever is not TasksAdapter is named
  // MemoriesAdapter. A third one would need its own branch.
  return std::is_same_v<A, core::TasksAdapter> ? "TasksAdapter" : "MemoriesAdapter";
}

// An open or restore that failed, under the method that asked for it.
template <class A>
Error open_failure(bool from_snapshot, const core::DaduzoError& e) {
  // A failed restore of tasks reads "TasksAdapter open_from_snapshot failed: " and then the core's
  // text; a failed plain open has " open failed: " in its place.
  return error(Exc::DaduzoError, std::string(adapter_class_name<A>()) +
                                     (from_snapshot ? " open_from_snapshot failed: " : " open failed: ") + e.to_string());
}

// Builds all four factories, open and open_from_snapshot for both models. The arguments are read
// while the interpreter lock is held, the open itself runs without it, and the Python object is
// made with the lock held again.
template <class A, const Class<AdapterObject<A>>& C, bool FromSnapshot>
Ref open_adapter(Args& a) {
  auto manager = redex::manager_of(a.raw(0), a.name(0));
  uint64_t origin = a.get<uint64_t>(1);
  std::vector<uint8_t> state;
  std::optional<uint64_t> last_seq;
  // Only the restoring form has these two arguments, and they come before persistent. That is why
  // persistent stands at position 4 there and at position 2 in the plain form.
  if constexpr (FromSnapshot) {
    // Only what snapshot() hands out: bytes, not any buffer.
    Bytes given = a.get<Bytes>(2);
    // Copied into a vector, so the restore, which runs without the interpreter lock, works on
    // memory of its own.
    state.assign(given.begin(), given.end());
    last_seq = a.get<std::optional<uint64_t>>(3);
  }
  bool persistent = a.get_or<bool>(FromSnapshot ? 4 : 2, false);
  // Declared outside the block so that the result outlives it. The closed error is just a starting
  // value; one of the two open calls replaces it.
  core::DaduzoResult<A> opened = fail(core::DaduzoError::closed());
  {
    AllowThreads released;
    orv::Runtime& rt = manager.runtime->runtime();
    opened = FromSnapshot ? A::open_from_snapshot(*manager.redex, origin, state, last_seq, persistent, rt)
                          : A::open(*manager.redex, origin, persistent, rt);
  }
  if (!opened) throw open_failure<A>(FromSnapshot, opened.error());
  A adapter = std::move(*opened);
  // Must come before the adapter is moved in the next line, because it asks that adapter for its
  // fold. From here on the fold is stopped even if the Python object cannot be made.
  auto closer = fold_closer(adapter.model().core_ptr());
  return C.create(AdapterObject<A>{std::move(adapter), manager.runtime, std::move(closer)});
}

// A mutator's sequence number, or its failure under the method's name.
Ref seq_result(const char* method, core::DaduzoResult<uint64_t> r) {
  // The method name opens the message, as in "rename failed: ...". On success the number is the
  // position of the event, which wait_for_seq takes as its argument.
  if (!r) throw error(Exc::DaduzoError, std::string(method) + " failed: " + r.error().to_string());
  return to_python(*r);
}

template <class A>
Ref snapshot_of(Shared<AdapterObject<A>>& self, Args&) {
  auto snap = unwrap(self->adapter.snapshot());
  // Format N hands both references over to the tuple, hence the two release() calls; with O they
  // would be counted twice and leak.
  return take(Py_BuildValue("(NN)", bytes(snap.bytes).release(), to_python(snap.last_seq).release()));
}

template <class A>
Ref wait_for_seq(Shared<AdapterObject<A>>& self, Args& a) {
  uint64_t seq = a.get<uint64_t>(0);
  // A plain pointer will do: self holds the adapter until this function returns, and the wait
  // never leaves the function's frame. The token wait hands its fold to another thread and needs a
  // share.
  core::FoldCore* core_ = &self->adapter.core();
  uint64_t folded = core::kNone;
  core::SeqWait w = core::SeqWait::TimedOut;
  // There is no deadline for the caller. Slices that time out are repeated until the event is
  // folded or the fold stops, and between them a signal such as Ctrl-C can raise.
  wait_looking_for_signals([&](std::chrono::steady_clock::time_point until) {
    w = core_->wait_for_seq(seq, until, &folded);
    // TimedOut here only means the end of a slice, never a failure, so it does not get out of the
    // loop.
    return w != core::SeqWait::TimedOut;
  });
  if (w == core::SeqWait::Stopped) throw fold_stopped_error(folded);
  return none();
}

using TokenOutcome = Result<void, core::ReadYourWritesError>;

// A deadline of 0 is a look that never blocks and takes no place in the
// wait queue, decided at the call.
TokenOutcome poll_token(core::FoldCore& fold, const core::WriteToken& token) {
  auto look = fold.poll_token(token);
  if (!look) {
    // The look stands for the wait, and a wait with a token of another
    // origin is counted.
    if (look.error().kind == core::TokenWaitError::WrongOrigin) fold.count_wrong_origin();
    return fail(look.error());
  }
  // TimedOut from a single look means "not applied yet" and is reported as a timeout, like a wait
  // whose time ran out. Stopped leaves the switch and adds how far the fold had got.
  switch (*look) {
    case core::SeqWait::Reached:
      return {};
    case core::SeqWait::TimedOut:
      return fail(core::ReadYourWritesError{core::TokenWaitError::Timeout, 0, 0, core::kNone});
    case core::SeqWait::Stopped:
      break;
  }
  return fail(core::ReadYourWritesError{core::TokenWaitError::Stopped, 0, 0, fold.applied_through()});
}

std::chrono::milliseconds token_deadline(uint64_t ms) {
  // The cap is the largest number of milliseconds that still fits a signed 64-bit count of
  // nanoseconds, 9223372036854. A larger request is cut down to it, so the conversion cannot
  // overflow.
  return std::chrono::milliseconds(std::min<uint64_t>(ms, INT64_MAX / 1000000));
}

// Declared here because the wait below needs it; the definition follows further down, beside the
// asynchronous helpers that share the pool.
orv::Runtime& wait_runtime();

// The token wait keeps one place in the bounded wait queue for its whole
// length, so it is not cut in slices: it runs on the wait pool while the
// calling thread looks for signals, and a raising handler makes it give up.
TokenOutcome wait_for_token_looking_for_signals(std::shared_ptr<core::FoldCore> fold, const core::WriteToken& token,
                                                std::chrono::milliseconds deadline) {
  // What the calling thread and the job on the pool have in common. mu guards outcome, and cv
  // tells of its arrival. abandoned is atomic because the fold's wait reads it without taking mu.
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<TokenOutcome> outcome;
    std::atomic<bool> abandoned{false};
  };
  // Owned by both sides: when the calling thread is unwound early, the job may still be running
  // and has to find the state alive.
  auto shared = std::make_shared<Wait>();
  // Captures everything by value, the fold as a shared pointer, so nothing in the job refers to
  // the caller's stack or to the Python object.
  bool posted = wait_runtime().post_blocking([fold, token, deadline, shared] {
    TokenOutcome r = fold->wait_for_token(token, deadline, &shared->abandoned);
    // The outcome is set under the lock that the waiting side holds while it checks. Otherwise it
    // could arrive between that check and the sleep, and the wake-up would be lost.
    std::lock_guard lock(shared->mu);
    shared->outcome.emplace(std::move(r));
    shared->cv.notify_all();
  });
  // Thrown before the wait starts: with no job posted, outcome would never be set and the loop
  // below would never end.
  if (!posted) throw runtime_error("wait_for_token: the wait pool refused the wait");
  auto finished = [&](std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(shared->mu);
    // Returns whether the outcome is there by the end of the slice. The predicate also covers a
    // wake-up without cause and an outcome that came before the wait began.
    return shared->cv.wait_until(lock, until, [&] { return shared->outcome.has_value(); });
  };
  auto abandon = [&] {
    // The flag goes up before the waiters are woken. The other way round, a woken wait could still
    // read false, go back to sleep and hold its place until the deadline.
    shared->abandoned.store(true, std::memory_order_release);
    fold->wake_waiters();
  };
  try {
    // Ends normally only once an outcome exists. A signal handler that raises leaves it by
    // exception and lands in one of the two handlers below.
    wait_looking_for_signals(finished);
  } catch (abi::__forced_unwind&) {
    // The interpreter ends this thread (it finalizes) and the lock is not
    // held: give the wait up and let the unwind go on; the job owns what it
    // uses.
    abandon();
    throw;
  } catch (...) {
    // Giving up is not enough here: the job is also waited for, so that its place in the wait
    // queue is free again before the Python exception reaches the caller, who may want to wait
    // anew at once.
    abandon();
    // The interpreter lock is let go for this second wait too, as it lasts until the pool thread
    // has noticed the flag.
    AllowThreads released;
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->outcome.has_value(); });
    throw;
  }
  std::lock_guard lock(shared->mu);
  return std::move(*shared->outcome);
}

// Shared by the blocking and the asynchronous wait, so both faces report the same failure in the
// same words.
void raise_token_failure(const TokenOutcome& r) {
  if (!r) throw error(Exc::DaduzoError, "wait_for_token: " + r.error().to_string());
}

template <class A>
Ref wait_for_token(Shared<AdapterObject<A>>& self, Args& a) {
  // Copies the token, so the borrow of the Python object ends here and does not last through the
  // wait.
  auto token = a.borrow(0, token_class)->token;
  // One second unless told otherwise. 0 is set apart below, since it means a look and not a very
  // short wait.
  uint64_t deadline_ms = a.get_or<uint64_t>(1, 1000);
  core::FoldCore* fold = &self->adapter.core();
  TokenOutcome r;
  if (deadline_ms == 0) {
    r = poll_token(*fold, token);
  } else {
    // Passes a share of the fold and not the plain pointer above, because the posted job can
    // outlive this call when the thread is unwound.
    r = wait_for_token_looking_for_signals(self->adapter.model().core_ptr(), token, token_deadline(deadline_ms));
  }
  raise_token_failure(r);
  return none();
}

#define ORV_TOKEN_WAIT_TAIL                                                                                   \
  "Blocks until the fold has applied the write `token` names, for at most `deadline_ms` (0 looks once " \
  "without waiting). Raises DaduzoError when the deadline passes first."
// Returns once the fold has let the channel go (or the bound ran out), the
// interpreter lock let go meanwhile, so that once this object and the others
// over the model are dropped, the directory opens again at once.
template <class A>
Ref close_adapter(Shared<AdapterObject<A>>& self, Args&) {
  bool released = false;
  {
    AllowThreads threads;
    // Tells whether the fold let its channel go in time. Asking a fold that has already done so is
    // no failure, which keeps a second close quiet.
    released = core::close_and_release({&self->adapter.core()});
  }
  if (!released) {
    // Raised after the lock is back, since making the exception needs it. The bound is printed
    // from the constant, so the message follows it when it changes.
    throw error(Exc::DaduzoError, "close: the fold did not let its channel go within " +
                                      std::to_string(core::kReleaseBound.count()) + " ms (it still stops)");
  }
  return none();
}
template <class A>
Ref is_running(Shared<AdapterObject<A>>& self, Args&) {
  return to_python(self->adapter.core().is_running());
}
template <class A>
Ref count_of(Shared<AdapterObject<A>>& self, Args&) {
  return to_python(self->adapter.count());
}

// The blocking pool the waits of the asynchronous twins (further down) run
// on: one of their own, not the binding runtime's, and without a practical
// bound. A wait lasts as long as its caller likes, and a pool filled with
// waits would queue, behind them, the waits and completions that end them.
// Never released: it lives until the process ends, like the binding runtime.
orv::Runtime& wait_runtime() {
  // The initializer of a local static runs once, even when several threads arrive together. If it
  // throws, the variable counts as not initialized and the next call tries again.
  static orv::Runtime* rt = [] {
    orv::RuntimeOptions o;
    o.thread_name = "orv-db-wait";
    o.worker_threads = 1;
    // 1 shifted by 16 is 65536 threads at most. Each pending wait holds one thread of the pool
    // while it lasts.
    o.max_blocking_threads = size_t{1} << 16;
    auto built = orv::Runtime::create(o);
    if (!built) throw runtime_error("database wait runtime: " + built.error().message);
    // release() gives up ownership, so no destructor joins the pool's threads at process exit,
    // where a wait might still be blocked.
    return built->release();
  }();
  return *rt;
}

// Runs `job` off the event loop; `abandon` releases it when the caller goes.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> off_loop(orv::Runtime* rt, F job, std::function<void()> abandon) {
  // Both a failure of the job and a cancellation of the coroutine arrive as exceptions here.
  // abandon then ends a wait that is still running, and the exception goes on unchanged.
  try {
    co_return co_await orv::spawn_blocking(*rt, std::move(job));
  } catch (...) {
    abandon();
    throw;
  }
}

// Joins three parts: job blocks on the wait pool, convert makes the Python result, and abandon
// ends the job early. abandon goes both to the coroutine and to the awaitable around it, so it has
// to bear being called more than once.
template <class F, class C>
Ref awaitable_wait(F job, C convert, std::function<void()> abandon) {
  return spawn_awaitable(off_loop(&wait_runtime(), std::move(job), abandon), std::move(convert), abandon);
}

// Makes a fold wait give up.
std::function<void()> abandon_wait(std::shared_ptr<core::FoldCore> fold, std::shared_ptr<std::atomic<bool>> flag) {
  // The two steps keep their order for the same reason as in the blocking wait: the flag must be
  // visible by the time a woken wait looks at it. The function owns its shares and may run after
  // the adapter object is gone.
  return [fold = std::move(fold), flag = std::move(flag)] {
    flag->store(true, std::memory_order_release);
    fold->wake_waiters();
  };
}

// The awaitable token wait resolves to an empty tuple, unlike the blocking one, which returns
// None.
Ref empty_tuple() { return take(PyTuple_New(0)); }

extern const Class<WatchIter<core::Task>> async_task_iter_class;
extern const Class<WatchIter<core::MemoryRef>> async_memory_iter_class;

// What the list and watch methods of the two models share.
struct TasksFamily {
  using Adapter = core::TasksAdapter;
  using Item = core::Task;
  // The members of this struct and of the next carry the same names, so each list and watch
  // template below is written once and takes the model as its parameter F.
  static core::TasksFilter filter(Args& a) { return tasks_filter(a); }
  static Ref records(const std::vector<Item>& list) { return task_list(list); }
  // Both iterator classes hold the same WatchIter<Item> value. The blocking and the awaitable
  // watch differ only in the class that wraps it.
  static const Class<WatchIter<Item>>& sync_iter() { return task_iter_class; }
  static const Class<WatchIter<Item>>& async_iter() { return async_task_iter_class; }
};
// The memories side of the same set. Item is a handle to a memory here and not the record, and
// memory_list follows it when the batch becomes Python objects.
struct MemoriesFamily {
  using Adapter = core::MemoriesAdapter;
  using Item = core::MemoryRef;
  static core::MemoriesFilter filter(Args& a) { return memories_filter(a); }
  static Ref records(const std::vector<Item>& list) { return memory_list(list); }
  static const Class<WatchIter<Item>>& sync_iter() { return memory_iter_class; }
  static const Class<WatchIter<Item>>& async_iter() { return async_memory_iter_class; }
};
// The value behind the Python adapter object of model F, the same type for the synchronous and the
// asynchronous class.
template <class F>
using ObjectOf = AdapterObject<typename F::Adapter>;
template <class F>
using WatchOf = std::shared_ptr<core::ListWatch<typename F::Item>>;
// The first list and the watch that continues from it, taken in a single core call so that no
// change can fall between them.
template <class F>
using SnapshotAndWatch = std::pair<std::vector<typename F::Item>, WatchOf<F>>;

// Three steps with the interpreter lock held, let go and held again: read the filter from Python
// objects, run the query, build the list. The query runs on C++ data only.
template <class F>
Ref list_of(Shared<ObjectOf<F>>& s, Args& a) {
  auto f = F::filter(a);
  std::vector<typename F::Item> list;
  {
    AllowThreads released;
    list = s->adapter.list(f);
  }
  return F::records(list);
}
// Taken with the interpreter lock held, like every copy of a closer.
template <class F>
std::shared_ptr<void> fold_share(Shared<ObjectOf<F>>& s) {
  // Held as shared_ptr<void> because WatchIter is defined before FoldCloser; the right destructor
  // still runs. The copy inside counts as one more owner of the fold, so dropping the adapter
  // object while an iterator lives does not stop it.
  return std::make_shared<FoldCloser>(s->closer);
}
// The class decides whether the watch is stepped with for or with async for. Both arguments are
// moved in, so the iterator ends up with its own share of the watch and of the fold.
template <class F>
Ref iter_of(WatchOf<F> watch, std::shared_ptr<void> keeps_fold, const Class<WatchIter<typename F::Item>>& cls) {
  return cls.create(WatchIter<typename F::Item>{std::move(watch), std::move(keeps_fold)});
}
template <class F>
Ref pair_of(SnapshotAndWatch<F> p, std::shared_ptr<void> keeps_fold, const Class<WatchIter<typename F::Item>>& cls) {
  Ref it = iter_of<F>(std::move(p.second), std::move(keeps_fold), cls);
  // Builds the tuple (list, iterator). Format N takes over both references.
  return take(Py_BuildValue("(NN)", F::records(p.first).release(), it.release()));
}
// Opening a watch computes its first list: without the interpreter lock.
template <class F>
Ref watch_of(Shared<ObjectOf<F>>& s, Args& a) {
  // Read before the lock is let go, since the arguments are Python objects. A bad filter raises
  // here, before a watch exists.
  auto f = F::filter(a);
  WatchOf<F> w;
  {
    AllowThreads released;
    w = s->adapter.watch(std::move(f));
  }
  // The fold share is taken after the block, with the interpreter lock held again, and lives in
  // the iterator from then on.
  return iter_of<F>(std::move(w), fold_share<F>(s), F::sync_iter());
}
template <class F>
Ref snapshot_and_watch_of(Shared<ObjectOf<F>>& s, Args& a) {
  // Same path as watch_of, except that the core returns the first list together with the watch,
  // and the caller gets both as a tuple.
  auto f = F::filter(a);
  SnapshotAndWatch<F> p;
  {
    AllowThreads released;
    p = s->adapter.snapshot_and_watch(std::move(f));
  }
  return pair_of<F>(std::move(p), fold_share<F>(s), F::sync_iter());
}
template <class F>
Ref async_watch_of(Shared<ObjectOf<F>>& s, Args& a) {
  // The filter is read while the lambda is made, at the call itself, so a bad keyword raises at
  // once and not at the await. The job owns copies of the adapter and the filter and touches no
  // Python object.
  auto job = [adapter = s->adapter, f = F::filter(a)] { return adapter.watch(f); };
  // The fold share is taken now, so the fold lives on even if the adapter object is dropped before
  // the await. The empty abandon fits a job that has neither a flag nor a waiter to wake.
  return awaitable_wait(
      std::move(job),
      [keeps = fold_share<F>(s)](WatchOf<F> w) mutable {
        return iter_of<F>(std::move(w), std::move(keeps), F::async_iter());
      },
      [] {});
}
template <class F>
Ref async_snapshot_and_watch_of(Shared<ObjectOf<F>>& s, Args& a) {
  // As in async_watch_of, but the awaitable resolves to the (list, iterator) tuple, with the
  // asynchronous iterator class.
  auto job = [adapter = s->adapter, f = F::filter(a)] { return adapter.snapshot_and_watch(f); };
  return awaitable_wait(
      std::move(job),
      [keeps = fold_share<F>(s)](SnapshotAndWatch<F> p) mutable {
        return pair_of<F>(std::move(p), std::move(keeps), F::async_iter());
      },
      [] {});
}

// Arguments are read into locals one statement at a time: the first one
// that fails conversion is the one named, in signature order.
Ref tasks_create(Shared<TasksObject>& s, Args& a) {
  uint64_t id = a.get<uint64_t>(0);
  std::string title = a.get<std::string>(1);
  uint64_t now = a.get<uint64_t>(2);
  // The number tells where the event stands in the log and does not say that the fold has applied
  // it. A caller who wants to read the new state waits for that number first.
  return seq_result("create", s->adapter.create(id, title, now));
}
// Like the other mutators it takes the adapter object and not a certain Python class, so the
// synchronous and the asynchronous table both point to it.
Ref tasks_rename(Shared<TasksObject>& s, Args& a) {
  uint64_t id = a.get<uint64_t>(0);
  std::string title = a.get<std::string>(1);
  uint64_t now = a.get<uint64_t>(2);
  return seq_result("rename", s->adapter.rename(id, title, now));
}
Ref tasks_complete(Shared<TasksObject>& s, Args& a) {
  uint64_t id = a.get<uint64_t>(0);
  uint64_t now = a.get<uint64_t>(1);
  return seq_result("complete", s->adapter.complete(id, now));
}
// The core method is called remove because delete is a C++ keyword; the Python name, also used in
// the failure text, is delete.
Ref tasks_delete(Shared<TasksObject>& s, Args& a) { return seq_result("delete", s->adapter.remove(a.get<uint64_t>(0))); }
// Positions are id, content, tags, source and now_ns. tags must convert to a list of strings as a
// whole: one wrong element refuses the call before anything is stored.
Ref mem_store(Shared<MemoriesObject>& s, Args& a) {
  uint64_t id = a.get<uint64_t>(0);
  std::string content = a.get<std::string>(1);
  auto tags = a.get<std::vector<std::string>>(2);
  std::string source = a.get<std::string>(3);
  uint64_t now = a.get<uint64_t>(4);
  return seq_result("store", s->adapter.store(id, content, tags, source, now));
}
// Takes a whole list of tags, not single ones to add or to take away.
Ref mem_retag(Shared<MemoriesObject>& s, Args& a) {
  uint64_t id = a.get<uint64_t>(0);
  auto tags = a.get<std::vector<std::string>>(1);
  uint64_t now = a.get<uint64_t>(2);
  return seq_result("retag", s->adapter.retag(id, tags, now));
}
// The time comes from the caller, as in the other mutators that take one; no clock is read here.
Ref mem_pin(Shared<MemoriesObject>& s, Args& a) {
  uint64_t id = a.get<uint64_t>(0);
  uint64_t now = a.get<uint64_t>(1);
  return seq_result("pin", s->adapter.pin(id, now));
}
Ref mem_unpin(Shared<MemoriesObject>& s, Args& a) {
  uint64_t id = a.get<uint64_t>(0);
  uint64_t now = a.get<uint64_t>(1);
  return seq_result("unpin", s->adapter.unpin(id, now));
}
// Takes no time argument, unlike the other memory mutators.
Ref mem_delete(Shared<MemoriesObject>& s, Args& a) { return seq_result("delete", s->adapter.remove(a.get<uint64_t>(0))); }
// CPython splits such a docstring at the line of two dashes: what stands before it becomes the
// signature shown by help() and inspect, the rest the documentation. The marker must stay exactly
// as it is, or the signature turns into plain text.
const StaticMethodDecl kTasksOpen{"TasksAdapter", "open",
                                  "open(redex, origin_hash, persistent=False)\n--\n\n"
                                  "Open the tasks adapter against a Redex manager.\n\n"
                                  "With `persistent=True` the channel file writes to disk under the Redex's configured "
                                  "`persistent_dir` and replays from disk on reopen; this requires the Redex to have "
                                  "been constructed with `persistent_dir`.",
                                  open_adapter<core::TasksAdapter, tasks_class, false>};
// state_bytes and last_seq belong together, as snapshot() returned them. last_seq may be left out
// or None and is then handed to the core as unset.
const StaticMethodDecl kTasksOpenSnap{"TasksAdapter", "open_from_snapshot",
                                      "open_from_snapshot(redex, origin_hash, state_bytes, last_seq=None, "
                                      "persistent=False)\n--\n\n"
    "Open from a snapshot captured via `snapshot()`.",
                                      open_adapter<core::TasksAdapter, tasks_class, true>};
// $self marks the bound first argument, which Python leaves out of the shown signature. The static
// factories above have no such argument.
const MethodDecl<TasksObject> kTCreate{&tasks_class, "create", "create($self, id, title, now_ns)\n--\n\n"
    "Create a new task. Returns the RedEX sequence.", tasks_create};
const MethodDecl<TasksObject> kTRename{&tasks_class, "rename", "rename($self, id, new_title, now_ns)\n--\n\n"
    "Rename an existing task. No-op at fold time if `id` is unknown.",
                                       tasks_rename};
const MethodDecl<TasksObject> kTComplete{&tasks_class, "complete", "complete($self, id, now_ns)\n--\n\n"
    "Mark a task completed.",
                                         tasks_complete};
const MethodDecl<TasksObject> kTDelete{&tasks_class, "delete", "delete($self, id)\n--\n\n"
    "Delete a task.", tasks_delete};
// The macro is joined to the text around it by the compiler, since neighbouring string literals
// become one.
const MethodDecl<TasksObject> kTList{&tasks_class, "list_tasks", "list_tasks($self, " ORV_TASKS_FILTER_ARGS ")\n--\n\n"
    "Snapshot query. All filter args are keyword-only.",
                                     list_of<TasksFamily>};
const MethodDecl<TasksObject> kTWatch{&tasks_class, "watch_tasks",
                                      "watch_tasks($self, " ORV_TASKS_FILTER_ARGS ")\n--\n\n"
    "Open a reactive watcher. Returns a Python iterator \xE2\x80\x94 use with\n"
    "`for tasks in adapter.watch_tasks(status='pending'):`. Cancel\n"
    "iteration early with `iter.close()`.", watch_of<TasksFamily>};
const MethodDecl<TasksObject> kTSnapWatch{&tasks_class, "snapshot_and_watch_tasks",
                                          "snapshot_and_watch_tasks($self, " ORV_TASKS_FILTER_ARGS ")\n--\n\n"
    "Atomic \"paint what's here now, then react to changes\" primitive.\n\n"
    "Returns `(snapshot, iter)` in one call; the iterator drops only\n"
    "leading emissions equal to `snapshot`, so a mutation racing\n"
    "construction is forwarded through instead of being silently\n"
    "dropped. Prefer this to `list_tasks` + `watch_tasks` called\n"
    "separately \xE2\x80\x94 those race each other.\n\n"
    "Python usage:\n\n"
    "    snapshot, it = adapter.snapshot_and_watch_tasks(status='pending')\n"
    "    render(snapshot)\n"
    "    for batch in it:\n"
    "        render(batch)",
                                          snapshot_and_watch_of<TasksFamily>};
const MethodDecl<TasksObject> kTCount{&tasks_class, "count", "count($self)\n--\n\n"
    "Total task count (ignores filters).", count_of<core::TasksAdapter>};
const MethodDecl<TasksObject> kTSnapshot{&tasks_class, "snapshot", "snapshot($self)\n--\n\n"
    "Capture a state snapshot. Returns `(state_bytes, last_seq)`.\n"
    "Persist both together; restore via `open_from_snapshot`.",
                                         snapshot_of<core::TasksAdapter>};
// Unlike the token wait it takes a bare number and no deadline, so the caller waits until the
// event is folded, the fold stops or a signal raises.
const MethodDecl<TasksObject> kTWaitSeq{&tasks_class, "wait_for_seq", "wait_for_seq($self, seq)\n--\n\n"
    "Block until every event up through `seq` has been folded.\n\n"
    "Raises `DaduzoError` when the fold task stops first (close, Stop-policy halt, retention-evicted tail lag).",
                                        wait_for_seq<core::TasksAdapter>};
const MethodDecl<TasksObject> kTWaitToken{&tasks_class, "wait_for_token",
                                          "wait_for_token($self, token, deadline_ms=1000)\n--\n\n"
    "Read-your-writes wait.\n\n" ORV_TOKEN_WAIT_TAIL,
                                          wait_for_token<core::TasksAdapter>};
const MethodDecl<TasksObject> kTClose{&tasks_class, "close", "close($self)\n--\n\nClose the adapter. Idempotent.",
                                      close_adapter<core::TasksAdapter>};
const MethodDecl<TasksObject> kTRunning{&tasks_class, "is_running", "is_running($self)\n--\n\n"
    "True if the fold task is currently running.",
                                        is_running<core::TasksAdapter>};
// A declaration above has no effect in Python until it is listed here. The table ends with
// kMethodEnd, which CPython needs to find the end.
PyMethodDef tasks_methods[] = {static_method<kTasksOpen>(), static_method<kTasksOpenSnap>(),
                               method<kTCreate>(),          method<kTRename>(),
                               method<kTComplete>(),        method<kTDelete>(),
                               method<kTList>(),            method<kTWatch>(),
                               method<kTSnapWatch>(),       method<kTCount>(),
                               method<kTSnapshot>(),        method<kTWaitSeq>(),
                               method<kTWaitToken>(),       method<kTClose>(),
                               method<kTRunning>(),         kMethodEnd};
// No constructor slot is set, so instances come from the two static factories, from C++ or through
// the tasks property of an OrvDb.
const Class<TasksObject> tasks_class(
    {.name = "_orv.TasksAdapter",
     .doc = "Typed tasks adapter handle.\n\n"
            "Async equivalent: :class:`AsyncTasksAdapter` \xE2\x80\x94 same inner\n"
            "adapter; awaitable `wait_for_seq` / `wait_for_token` /\n"
            "`watch_tasks` / `snapshot_and_watch_tasks`.",
     .methods = tasks_methods});

// Same template as the tasks factories with the memories types put in, so arguments, order and
// lock handling are alike; only the class name in the failures differs.
const StaticMethodDecl kMemOpen{"MemoriesAdapter", "open",
                                "open(redex, origin_hash, persistent=False)\n--\n\n"
                                "Open the memories adapter against a Redex manager. See\n"
                                "`TasksAdapter.open` for `persistent` semantics.",
                                open_adapter<core::MemoriesAdapter, memories_class, false>};
const StaticMethodDecl kMemOpenSnap{"MemoriesAdapter", "open_from_snapshot",
                                    "open_from_snapshot(redex, origin_hash, state_bytes, last_seq=None, "
                                    "persistent=False)\n--\n\n"
    "Open from a snapshot captured via `snapshot()`.",
                                    open_adapter<core::MemoriesAdapter, memories_class, true>};
const MethodDecl<MemoriesObject> kMStore{&memories_class, "store",
                                         "store($self, id, content, tags, source, now_ns)\n--\n\n", mem_store};
// Nothing follows the marker, so Python shows a signature and an empty documentation text.
const MethodDecl<MemoriesObject> kMRetag{&memories_class, "retag", "retag($self, id, tags, now_ns)\n--\n\n", mem_retag};
const MethodDecl<MemoriesObject> kMPin{&memories_class, "pin", "pin($self, id, now_ns)\n--\n\n", mem_pin};
const MethodDecl<MemoriesObject> kMUnpin{&memories_class, "unpin", "unpin($self, id, now_ns)\n--\n\n", mem_unpin};
const MethodDecl<MemoriesObject> kMDelete{&memories_class, "delete", "delete($self, id)\n--\n\n", mem_delete};
const MethodDecl<MemoriesObject> kMList{&memories_class, "list_memories",
                                        "list_memories($self, " ORV_MEMORIES_FILTER_ARGS ")\n--\n\n"
    "The memories of the fold's current state that match the filter keywords, as a list of Memory.", list_of<MemoriesFamily>};
const MethodDecl<MemoriesObject> kMWatch{&memories_class, "watch_memories",
                                         "watch_memories($self, " ORV_MEMORIES_FILTER_ARGS ")\n--\n\n",
                                         watch_of<MemoriesFamily>};
const MethodDecl<MemoriesObject> kMSnapWatch{
    &memories_class, "snapshot_and_watch_memories",
    "snapshot_and_watch_memories($self, " ORV_MEMORIES_FILTER_ARGS ")\n--\n\n"
    "Atomic snapshot + watch. Mirrors\n"
    "`TasksAdapter.snapshot_and_watch_tasks`.", snapshot_and_watch_of<MemoriesFamily>};
const MethodDecl<MemoriesObject> kMCount{&memories_class, "count", "count($self)\n--\n\n",
                                         count_of<core::MemoriesAdapter>};
const MethodDecl<MemoriesObject> kMSnapshot{&memories_class, "snapshot", "snapshot($self)\n--\n\n"
    "Capture a state snapshot for restore via `open_from_snapshot`.",
                                            snapshot_of<core::MemoriesAdapter>};
const MethodDecl<MemoriesObject> kMWaitSeq{&memories_class, "wait_for_seq", "wait_for_seq($self, seq)\n--\n\n"
    "Blocks until the fold has applied event `seq`, the interpreter lock let go meanwhile; returns None.",
                                           wait_for_seq<core::MemoriesAdapter>};
// Tokens are the same type for both models. A token of another origin than this adapter's is
// refused by the core as a wrong origin, and adapter_wrong_origin_waits gives the count.
const MethodDecl<MemoriesObject> kMWaitToken{&memories_class, "wait_for_token",
                                             "wait_for_token($self, token, deadline_ms=1000)\n--\n\n"
    "Read-your-writes wait.\n\n" ORV_TOKEN_WAIT_TAIL,
                                             wait_for_token<core::MemoriesAdapter>};
const MethodDecl<MemoriesObject> kMClose{&memories_class, "close", "close($self)\n--\n\n",
                                         close_adapter<core::MemoriesAdapter>};
const MethodDecl<MemoriesObject> kMRunning{&memories_class, "is_running", "is_running($self)\n--\n\n",
                                           is_running<core::MemoriesAdapter>};
PyMethodDef memories_methods[] = {static_method<kMemOpen>(), static_method<kMemOpenSnap>(),
                                  method<kMStore>(),         method<kMRetag>(),
                                  method<kMPin>(),           method<kMUnpin>(),
                                  method<kMDelete>(),        method<kMList>(),
                                  method<kMWatch>(),         method<kMSnapWatch>(),
                                  method<kMCount>(),         method<kMSnapshot>(),
                                  method<kMWaitSeq>(),       method<kMWaitToken>(),
                                  method<kMClose>(),         method<kMRunning>(),
                                  kMethodEnd};
// Made the same way as the tasks class: no constructor slot, objects come from the factories or
// from the memories property of an OrvDb.
const Class<MemoriesObject> memories_class({.name = "_orv.MemoriesAdapter",
                                            .doc = "Typed memories adapter handle.\n\n"
                                                   "Async equivalent: :class:`AsyncMemoriesAdapter` \xE2\x80\x94 same inner\n"
                                                   "adapter; awaitable `wait_for_seq` / `wait_for_token` /\n"
                                                   "`watch_memories` / `snapshot_and_watch_memories`.",
                                            .methods = memories_methods});

// ---- asynchronous twins ------------------------------------------------------------
//
// They share the core adapter (and the fold's closer) of the synchronous
// object they are built from. Only the waits are awaitable; each runs its
// blocking wait on the binding runtime's blocking pool, and a cancelled or
// abandoned awaitable wakes that wait so that it gives back its thread and
// its place in the token-wait queue.

template <class Item, const Class<WatchIter<Item>>& C, Ref (*Convert)(const std::vector<Item>&)>
PyObject* iter_anext(PyObject* self) {
  // Starts one wait for the next batch and returns its awaitable at once. Item, C and Convert have
  // the same roles as in iter_next, but the wait runs on the pool in one piece and needs no
  // slices.
  return entry([&] {
    std::shared_ptr<core::ListWatch<Item>> watch = C.borrow(self)->watch;
    // An unset result means the watch has ended. An empty vector is something else, a real batch
    // that says nothing matches now, and it must reach the caller.
    auto job = [watch]() -> std::optional<std::vector<Item>> {
      std::vector<Item> list;
      // Without a deadline the step ends only with a batch or with the end of the watch. Closing
      // the watch is therefore the way to get the pool thread back.
      if (watch->next(std::nullopt, list) != core::ListWatch<Item>::Step::Next) return std::nullopt;
      return list;
    };
    // A cancelled next closes the iterator, before the canceller goes on.
    return awaitable_wait(
        std::move(job),
        [](std::optional<std::vector<Item>> list) -> Ref {
          if (!list) {
            PyErr_SetNone(PyExc_StopAsyncIteration);
            // The asynchronous protocol ends a loop with StopAsyncIteration, where the blocking
            // iterator sets StopIteration.
            throw_current();
          }
          return Convert(*list);
        },
        [watch] { watch->close(); });
  });
}

template <class Item>
Ref iter_aclose(Shared<WatchIter<Item>>& self, Args&) {
  // Closed now, whether or not the awaitable is ever awaited.
  self->watch->close();
  // The work is done already, so the awaitable runs an empty coroutine and resolves to None. It
  // exists so that await iter.aclose() can be written.
  return spawn_awaitable([]() -> asio::awaitable<void> { co_return; }(), [] { return none(); });
}

const MethodDecl<WatchIter<core::Task>> kATaskIterClose{&async_task_iter_class, "close", "close($self)\n--\n\n",
                                                         iter_close<core::Task>};
const MethodDecl<WatchIter<core::Task>> kATaskIterAclose{&async_task_iter_class, "aclose", "aclose($self)\n--\n\n",
                                                          iter_aclose<core::Task>};
PyMethodDef async_task_iter_methods[] = {method<kATaskIterClose>(), method<kATaskIterAclose>(), kMethodEnd};
// The asynchronous protocol has slots of its own. With no tp_iternext set, a plain for loop over
// this object is refused by Python.
PyType_Slot async_task_iter_slots[] = {
    {Py_am_aiter, reinterpret_cast<void*>(&self_iter)},
    {Py_am_anext, reinterpret_cast<void*>(&iter_anext<core::Task, async_task_iter_class, task_list>)},
    {0, nullptr}};
const Class<WatchIter<core::Task>> async_task_iter_class(
    {.name = "_orv.AsyncTaskWatchIter",
     .doc = "Async sibling of [`PyTaskWatchIter`]. PEP 525 async iterator\n"
            "(``async for batch in iter:``).\n\nSync equivalent: :class:`TaskWatchIter`.",
     .methods = async_task_iter_methods,
     .slots = async_task_iter_slots});

const MethodDecl<WatchIter<core::MemoryRef>> kAMemoryIterClose{
    &async_memory_iter_class, "close",
    "close($self)\n--\n\nStop the iterator. Idempotent. Subsequent `__anext__` calls\nraise `StopAsyncIteration`.",
    iter_close<core::MemoryRef>};
const MethodDecl<WatchIter<core::MemoryRef>> kAMemoryIterAclose{
    &async_memory_iter_class, "aclose",
    "aclose($self)\n--\n\nAsync alias for :meth:`close` so users can write\n``await iter.aclose()``.",
    iter_aclose<core::MemoryRef>};
PyMethodDef async_memory_iter_methods[] = {method<kAMemoryIterClose>(), method<kAMemoryIterAclose>(), kMethodEnd};
PyType_Slot async_memory_iter_slots[] = {
    {Py_am_aiter, reinterpret_cast<void*>(&self_iter)},
    {Py_am_anext, reinterpret_cast<void*>(&iter_anext<core::MemoryRef, async_memory_iter_class, memory_list>)},
    {0, nullptr}};
// Holds the same value type as MemoryWatchIter but is a separate Python type, so one is no
// instance of the other.
const Class<WatchIter<core::MemoryRef>> async_memory_iter_class(
    {.name = "_orv.AsyncMemoryWatchIter",
     .doc = "Async sibling of [`PyMemoryWatchIter`]. PEP 525 async iterator\n"
            "(``async for batch in iter:``). Each yield is a batch of\n"
            "`Memory` objects matching the watch's filters.\n\nSync equivalent: :class:`MemoryWatchIter`.",
     .methods = async_memory_iter_methods,
     .slots = async_memory_iter_slots});

extern const Class<TasksObject> async_tasks_class;
extern const Class<MemoriesObject> async_memories_class;

// Sync is the class the argument must belong to and Async the class that is made. Both hold the
// same AdapterObject, so the new object is a memberwise copy of the old one.
template <class A, const Class<AdapterObject<A>>& Sync, const Class<AdapterObject<A>>& Async>
Ref async_adapter_new(PyTypeObject* subtype, Args& a) {
  auto source = a.borrow(0, Sync);
  // The copied closer is one more owner: the fold runs on while either object lives. It is still a
  // single fold, so close() on one of them stops it for the other as well.
  return Async.create(subtype, AdapterObject<A>{source->adapter, source->runtime, source->closer});
}

// Checks first whether there is anything to wait for, and only otherwise takes a pool thread. The
// blocking twin asks the fold in slices; this one waits in one piece and is ended through the
// flag.
template <class A>
Ref async_wait_for_seq(Shared<AdapterObject<A>>& self, Args& a) {
  uint64_t seq = a.get<uint64_t>(0);
  auto fold = self->adapter.model().core_ptr();
  uint64_t folded_now = fold->folded_through();
  // With a fold that starts at 10 and has folded through 12, seq 4 and seq 12 are answered at once
  // and seq 13 waits. kNone is ruled out before the comparison because it is a marker and no
  // position.
  if (seq < fold->start_seq() || (folded_now != core::kNone && folded_now >= seq)) {
    // Already there: nothing to wait for off the loop.
    return spawn_awaitable([]() -> asio::awaitable<void> { co_return; }(), [] { return none(); });
  }
  // Shared by the job, which reads the flag, and the abandon function, which sets it; either can
  // be the last to let go.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto job = [fold, seq, abandoned] {
    uint64_t folded = core::kNone;
    // No deadline is given, so three things end this wait: the event is folded, the fold stops, or
    // the flag goes up and the waiters are woken.
    core::SeqWait w = fold->wait_for_seq(seq, std::nullopt, &folded, abandoned.get());
    return std::make_pair(w, folded);
  };
  return awaitable_wait(
      std::move(job),
      [](std::pair<core::SeqWait, uint64_t> r) -> Ref {
        // Raises when the result is delivered, with the position the fold had reached at the end
        // of the wait.
        if (r.first == core::SeqWait::Stopped) throw fold_stopped_error(r.second);
        return none();
      },
      abandon_wait(fold, abandoned));
}

template <class A>
Ref async_wait_for_token(Shared<AdapterObject<A>>& self, Args& a) {
  auto token = a.borrow(0, token_class)->token;
  uint64_t deadline_ms = a.get_or<uint64_t>(1, 1000);
  auto fold = self->adapter.model().core_ptr();
  // Used by both ways below, so a decided outcome and a waited one are delivered alike. It raises
  // at delivery, which means that even with a deadline of 0 a failure shows at the await and not
  // at the call.
  auto deliver = [](TokenOutcome r) {
    raise_token_failure(r);
    return empty_tuple();
  };
  if (deadline_ms == 0) {
    // Decided now; the awaitable only hands the outcome over.
    TokenOutcome decided = poll_token(*fold, token);
    // The outcome goes in as a parameter and not as a capture. Parameters are kept in the
    // coroutine's frame, while captures live in the lambda, a temporary that is gone before the
    // coroutine has finished.
    return spawn_awaitable([](TokenOutcome r) -> asio::awaitable<TokenOutcome> { co_return r; }(std::move(decided)),
                           deliver);
  }
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // The deadline is capped once when the lambda is made. The job holds the token by value and a
  // share of the fold, so it needs neither the Python token nor the adapter object.
  auto job = [fold, token, deadline = token_deadline(deadline_ms), abandoned] {
    return fold->wait_for_token(token, deadline, abandoned.get());
  };
  // Cancelling the await raises the flag and wakes the fold's waiters, so the place in the queue
  // is not held until the deadline.
  return awaitable_wait(std::move(job), deliver, abandon_wait(fold, abandoned));
}

// The constructor takes the synchronous adapter as its one argument. The asynchronous class has no
// open of its own, so a model is always opened through the synchronous one first.
const ConstructorDecl<TasksObject> kATasksNew{
    &async_tasks_class,
    "AsyncTasksAdapter(tasks)\n--\n\n"
    "Async sibling of [`PyTasksAdapter`]. Construct from a sync\n"
    "[`PyTasksAdapter`]; the underlying `TasksAdapter` is shared.\n\n"
    "Sync equivalent: :class:`TasksAdapter`.",
    async_adapter_new<core::TasksAdapter, tasks_class, async_tasks_class>};
// The very function the synchronous class uses: it works on the adapter object, which is the same
// type for both, and returns its tuple directly and not an awaitable.
const MethodDecl<TasksObject> kATSnapshot{&async_tasks_class, "snapshot",
                                          "snapshot($self)\n--\n\nCapture a state snapshot. Sync.",
                                          snapshot_of<core::TasksAdapter>};
// The mutators return the sequence number itself, not an awaitable. A typical use is create()
// followed by await wait_for_seq() with that number.
const MethodDecl<TasksObject> kATCreate{&async_tasks_class, "create", "create($self, id, title, now_ns)\n--\n\n",
                                        tasks_create};
const MethodDecl<TasksObject> kATRename{&async_tasks_class, "rename", "rename($self, id, new_title, now_ns)\n--\n\n",
                                        tasks_rename};
const MethodDecl<TasksObject> kATComplete{&async_tasks_class, "complete", "complete($self, id, now_ns)\n--\n\n",
                                          tasks_complete};
const MethodDecl<TasksObject> kATDelete{&async_tasks_class, "delete", "delete($self, id)\n--\n\n", tasks_delete};
const MethodDecl<TasksObject> kATWaitSeq{&async_tasks_class, "wait_for_seq",
                                         "wait_for_seq($self, seq)\n--\n\n"
                                         "Await the fold task to consume up to `seq`. Returns an\n"
                                         "awaitable resolving to ``None`` on success.",
                                         async_wait_for_seq<core::TasksAdapter>};
const MethodDecl<TasksObject> kATWaitToken{&async_tasks_class, "wait_for_token",
                                           "wait_for_token($self, token, deadline_ms=1000)\n--\n\n"
                                           "Read-your-writes wait. `deadline_ms == 0` is non-blocking.",
                                           async_wait_for_token<core::TasksAdapter>};
const MethodDecl<TasksObject> kATClose{&async_tasks_class, "close", "close($self)\n--\n\n",
                                       close_adapter<core::TasksAdapter>};
const MethodDecl<TasksObject> kATRunning{&async_tasks_class, "is_running", "is_running($self)\n--\n\n",
                                         is_running<core::TasksAdapter>};
const MethodDecl<TasksObject> kATCount{&async_tasks_class, "count", "count($self)\n--\n\n",
                                       count_of<core::TasksAdapter>};
const MethodDecl<TasksObject> kATList{&async_tasks_class, "list_tasks",
                                      "list_tasks($self, " ORV_TASKS_FILTER_ARGS ")\n--\n\n"
                                      "In-memory query over the fold's current state. Sync.",
                                      list_of<TasksFamily>};
// Arguments are checked at the call, while the watch opens on the pool; the awaited value is the
// iterator and not yet a batch.
const MethodDecl<TasksObject> kATWatch{&async_tasks_class, "watch_tasks",
                                       "watch_tasks($self, " ORV_TASKS_FILTER_ARGS ")\n--\n\n"
                                       "Returns an awaitable resolving to an `AsyncTaskWatchIter`.",
                                       async_watch_of<TasksFamily>};
const MethodDecl<TasksObject> kATSnapWatch{&async_tasks_class, "snapshot_and_watch_tasks",
                                           "snapshot_and_watch_tasks($self, " ORV_TASKS_FILTER_ARGS ")\n--\n\n"
                                           "Atomic snapshot + watch. Returns an awaitable resolving to\n"
                                           "``(snapshot_list, AsyncTaskWatchIter)``.",
                                           async_snapshot_and_watch_of<TasksFamily>};
// Mixes shared functions with four of its own: the two waits and the two watch methods return
// awaitables, the rest is the synchronous code.
PyMethodDef async_tasks_methods[] = {method<kATSnapshot>(), method<kATCreate>(),   method<kATRename>(),
                                     method<kATComplete>(), method<kATDelete>(),   method<kATWaitSeq>(),
                                     method<kATWaitToken>(), method<kATClose>(),   method<kATRunning>(),
                                     method<kATCount>(),    method<kATList>(),     method<kATWatch>(),
                                     method<kATSnapWatch>(), kMethodEnd};
// Unlike the synchronous adapters this class has a constructor slot and can be called from Python.
PyType_Slot async_tasks_slots[] = {constructor<kATasksNew>(), {0, nullptr}};
const Class<TasksObject> async_tasks_class({.name = "_orv.AsyncTasksAdapter",
                                            .doc = kATasksNew.doc,
                                            .methods = async_tasks_methods,
                                            .slots = async_tasks_slots});

// Accepts a MemoriesAdapter, for example the one from the memories property of an OrvDb, and
// shares its adapter, runtime and fold closer.
const ConstructorDecl<MemoriesObject> kAMemoriesNew{
    &async_memories_class,
    "AsyncMemoriesAdapter(memories)\n--\n\n"
    "Async sibling of [`PyMemoriesAdapter`]. Construct from a sync\n"
    "[`PyMemoriesAdapter`]; the underlying `MemoriesAdapter` is\nshared.\n\n"
    "Sync equivalent: :class:`MemoriesAdapter`.",
    async_adapter_new<core::MemoriesAdapter, memories_class, async_memories_class>};
const MethodDecl<MemoriesObject> kAMSnapshot{&async_memories_class, "snapshot",
                                             "snapshot($self)\n--\n\n"
                                             "Capture a state snapshot for restore via\n"
                                             "`MemoriesAdapter.open_from_snapshot`. Sync \xE2\x80\x94 captures from\n"
                                             "the in-memory state, no awaiting.",
                                             snapshot_of<core::MemoriesAdapter>};
const MethodDecl<MemoriesObject> kAMStore{&async_memories_class, "store",
                                          "store($self, id, content, tags, source, now_ns)\n--\n\n", mem_store};
const MethodDecl<MemoriesObject> kAMRetag{&async_memories_class, "retag", "retag($self, id, tags, now_ns)\n--\n\n",
                                          mem_retag};
const MethodDecl<MemoriesObject> kAMPin{&async_memories_class, "pin", "pin($self, id, now_ns)\n--\n\n", mem_pin};
const MethodDecl<MemoriesObject> kAMUnpin{&async_memories_class, "unpin", "unpin($self, id, now_ns)\n--\n\n",
                                          mem_unpin};
const MethodDecl<MemoriesObject> kAMDelete{&async_memories_class, "delete", "delete($self, id)\n--\n\n", mem_delete};
// The template the tasks class uses too. It needs nothing of the model but its fold, which is why
// one body serves both.
const MethodDecl<MemoriesObject> kAMWaitSeq{&async_memories_class, "wait_for_seq",
                                            "wait_for_seq($self, seq)\n--\n\n"
                                            "Await the fold task to consume up to `seq`. Returns an\n"
                                            "awaitable resolving to ``None`` on success.",
                                            async_wait_for_seq<core::MemoriesAdapter>};
const MethodDecl<MemoriesObject> kAMWaitToken{&async_memories_class, "wait_for_token",
                                              "wait_for_token($self, token, deadline_ms=1000)\n--\n\n"
                                              "Read-your-writes wait. `deadline_ms == 0` is a non-blocking\n"
                                              "poll (raises immediately if the token isn't ready).",
                                              async_wait_for_token<core::MemoriesAdapter>};
const MethodDecl<MemoriesObject> kAMClose{&async_memories_class, "close", "close($self)\n--\n\n",
                                          close_adapter<core::MemoriesAdapter>};
const MethodDecl<MemoriesObject> kAMRunning{&async_memories_class, "is_running", "is_running($self)\n--\n\n",
                                            is_running<core::MemoriesAdapter>};
const MethodDecl<MemoriesObject> kAMCount{&async_memories_class, "count", "count($self)\n--\n\n",
                                          count_of<core::MemoriesAdapter>};
const MethodDecl<MemoriesObject> kAMList{&async_memories_class, "list_memories",
                                         "list_memories($self, " ORV_MEMORIES_FILTER_ARGS ")\n--\n\n"
                                         "In-memory query over the fold's current state. Sync \xE2\x80\x94 no\n"
                                         "awaiting needed.",
                                         list_of<MemoriesFamily>};
// For memories each batch is built by memory_list, so the loop variable is a list of Memory
// objects.
const MethodDecl<MemoriesObject> kAMWatch{&async_memories_class, "watch_memories",
                                          "watch_memories($self, " ORV_MEMORIES_FILTER_ARGS ")\n--\n\n"
                                          "Returns an awaitable resolving to an `AsyncMemoryWatchIter`\n"
                                          "over the live fold stream. Use ``async for`` on the\n"
                                          "returned iterator.",
                                          async_watch_of<MemoriesFamily>};
const MethodDecl<MemoriesObject> kAMSnapWatch{&async_memories_class, "snapshot_and_watch_memories",
                                              "snapshot_and_watch_memories($self, " ORV_MEMORIES_FILTER_ARGS
                                              ")\n--\n\n"
                                              "Atomic snapshot + watch. Returns an awaitable resolving to\n"
                                              "``(snapshot_list, AsyncMemoryWatchIter)``.",
                                              async_snapshot_and_watch_of<MemoriesFamily>};
#undef ORV_TASKS_FILTER_ARGS
#undef ORV_MEMORIES_FILTER_ARGS
#undef ORV_TOKEN_WAIT_TAIL
// The same split as in the tasks table: waits and watches are awaitable, the rest returns its
// result directly.
PyMethodDef async_memories_methods[] = {
    method<kAMSnapshot>(), method<kAMStore>(),   method<kAMRetag>(),   method<kAMPin>(),
    method<kAMUnpin>(),    method<kAMDelete>(),  method<kAMWaitSeq>(), method<kAMWaitToken>(),
    method<kAMClose>(),    method<kAMRunning>(), method<kAMCount>(),   method<kAMList>(),
    method<kAMWatch>(),    method<kAMSnapWatch>(), kMethodEnd};
PyType_Slot async_memories_slots[] = {constructor<kAMemoriesNew>(), {0, nullptr}};
const Class<MemoriesObject> async_memories_class({.name = "_orv.AsyncMemoriesAdapter",
                                                  .doc = kAMemoriesNew.doc,
                                                  .methods = async_memories_methods,
                                                  .slots = async_memories_slots});

// ---- OrvDb ------------------------------------------------------------------------------

// Each enabled model is opened (or restored) on its own, as the adapters'
// own factories do, so that a failure names the model and the step that
// failed with the adapters' own exception.
struct OrvDbObject {
  // One manager for both models, made in open_orvdb and handed to no one else as an object.
  // orvdb_close relies on this when it closes the channel files directly.
  std::shared_ptr<orv::redex::Redex> redex;
  // Also given to each adapter object that the two properties hand out, so such an adapter does
  // not depend on this object for its runtime.
  std::shared_ptr<RuntimeGuard> runtime;
  // Unset when the model was not asked for at the open. close() does not clear it, so the property
  // still hands out an adapter afterwards, with a fold that has stopped.
  std::optional<core::TasksAdapter> tasks;
  std::optional<core::MemoriesAdapter> memories;
  FoldCloser tasks_closer, memories_closer;  // last, so their drops wait before the rest goes
};
extern const Class<OrvDbObject> orvdb_class;

// One model of the bundle: restored from its entry when the bundle has one,
// opened afresh otherwise.
template <class A>
core::DaduzoResult<A> open_model(orv::redex::Redex& manager, const std::optional<core::ModelSnapshot>& entry,
                                 uint64_t origin, bool persistent, orv::Runtime& rt) {
  // Decided for each model alone, so a bundle taken with tasks only can be opened with both: tasks
  // are restored and memories start afresh.
  if (entry) return A::open_from_snapshot(manager, origin, entry->bytes, entry->last_seq, persistent, rt);
  return A::open(manager, origin, persistent, rt);
}

// Keyword arguments from `at` on: origin_hash, persistent_dir, persistent,
// with_tasks, with_memories.
struct OrvDbOptions {
  uint64_t origin;
  std::optional<std::string> dir;
  bool persistent, with_tasks, with_memories;
};
// open has no positional argument in front and starts at 0; open_from_snapshot has the bundle at 0
// and starts at 1, so with_memories is read from position 4 or 5.
OrvDbOptions orvdb_options(Args& a, size_t at) {
  OrvDbOptions o{};
  o.origin = a.get<uint64_t>(at);
  o.dir = a.get<std::optional<std::string>>(at + 1);
  // The three switches are off unless given. An open with none of them is valid and gives an
  // object whose tasks and memories are both None.
  o.persistent = a.get_or<bool>(at + 2, false);
  o.with_tasks = a.get_or<bool>(at + 3, false);
  o.with_memories = a.get_or<bool>(at + 4, false);
  return o;
}

// bundle is null for a plain open. The order is runtime, manager, tasks, memories, and the closers
// only once both opens have succeeded; the memories step has to clean up after the tasks step if
// it fails.
Ref open_orvdb(const OrvDbOptions& o, const core::OrvDbBundle* bundle) {
  const uint64_t origin = o.origin;
  const auto& dir = o.dir;
  const bool persistent = o.persistent;
  const bool with_tasks = o.with_tasks;
  const bool with_memories = o.with_memories;
  auto runtime = redex::create_daduzo_runtime();
  orv::redex::RedexOptions ro;
  if (dir) ro.persistent_dir = *dir;
  orv::Runtime* rt = &runtime->runtime();
  // Lets the manager use the same runtime that the folds are opened on, and not one of its own.
  ro.runtime = [rt]() -> orv::Runtime& { return *rt; };
  auto manager = std::make_shared<orv::redex::Redex>(std::move(ro));
  // A named empty entry, so that the references below can bind either to the bundle's entry or to
  // this one.
  const std::optional<core::ModelSnapshot> none_entry;
  std::optional<core::TasksAdapter> tasks;
  std::optional<core::MemoriesAdapter> memories;
  if (with_tasks) {
    const auto& entry = bundle ? bundle->tasks : none_entry;
    core::DaduzoResult<core::TasksAdapter> t = fail(core::DaduzoError::closed());
    {
      AllowThreads released;
      t = open_model<core::TasksAdapter>(*manager, entry, origin, persistent, *rt);
    }
    // The wording follows what was really done: a model missing from the bundle was opened
    // plainly, so its failure reads "open failed" even inside open_from_snapshot.
    if (!t) throw open_failure<core::TasksAdapter>(entry.has_value(), t.error());
    tasks = std::move(*t);
  }
  if (with_memories) {
    const auto& entry = bundle ? bundle->memories : none_entry;
    core::DaduzoResult<core::MemoriesAdapter> m = fail(core::DaduzoError::closed());
    {
      AllowThreads released;
      m = open_model<core::MemoriesAdapter>(*manager, entry, origin, persistent, *rt);
      // No fold of this open may outlive its failure: waited for until it
      // has let its channel go, so that a retry finds the directory free.
      if (!m && tasks) (void)core::close_and_release({&tasks->core()});
    }
    // By now a tasks fold that was already running has been closed in the block above, so the
    // exception leaves no half-open bundle behind.
    if (!m) throw open_failure<core::MemoriesAdapter>(entry.has_value(), m.error());
    memories = std::move(*m);
  }
  // Made before the adapters are moved into the object, since each one asks its adapter for the
  // fold. A model that was not enabled leaves its closer empty, which does nothing when dropped.
  FoldCloser tasks_closer, memories_closer;
  if (tasks) tasks_closer = fold_closer(tasks->model().core_ptr());
  if (memories) memories_closer = fold_closer(memories->model().core_ptr());
  return orvdb_class.create(OrvDbObject{std::move(manager), std::move(runtime), std::move(tasks), std::move(memories),
                                        std::move(tasks_closer), std::move(memories_closer)});
}

Ref orvdb_open(Args& a) { return open_orvdb(orvdb_options(a, 0), nullptr); }

// Every argument is converted before the bundle is decoded.
Ref orvdb_open_from_snapshot(Args& a) {
  // Only what snapshot() hands out: bytes, not any buffer.
  Bytes given = a.get<Bytes>(0);
  // Read before the decoding, so a wrong argument type is reported even when the bundle is damaged
  // as well.
  const OrvDbOptions options = orvdb_options(a, 1);
  auto bundle = core::OrvDbBundle::decode(given);
  if (!bundle) throw error(Exc::OrvDbError, "decode bundle: " + bundle.error().text);
  // Only a pointer is passed on; the decoded bundle lives in this frame until the open has
  // returned.
  return open_orvdb(options, &*bundle);
}

// Each access makes a new Python object over the same adapter, so db.tasks is db.tasks is False
// while both see one state. The copied closer makes it an owner of the fold, which lives on if the
// OrvDb is dropped first.
Ref orvdb_tasks(Shared<OrvDbObject>& self) {
  if (!self->tasks) return none();
  return tasks_class.create(TasksObject{*self->tasks, self->runtime, self->tasks_closer});
}
// As with tasks: None when the model is off, otherwise a fresh object that shares the adapter, the
// runtime and the closer.
Ref orvdb_memories(Shared<OrvDbObject>& self) {
  if (!self->memories) return none();
  return memories_class.create(MemoriesObject{*self->memories, self->runtime, self->memories_closer});
}
// Tasks first, then memories, each under its own locks; encoding the
// bundle cannot fail.
Ref orvdb_snapshot(Shared<OrvDbObject>& self, Args&) {
  // Entries of models that are off stay unset, and open_model opens such a model afresh. The two
  // parts are not one instant: a write between the two steps can show in the memories part while a
  // task write of the same moment is absent.
  core::OrvDbBundle b;
  if (self->tasks) {
    auto s = self->tasks->snapshot();
    // A failure of one model fails the whole snapshot, so the caller never gets a bundle that
    // silently lacks an enabled model.
    if (!s) throw error(Exc::DaduzoError, "snapshot tasks: " + s.error().to_string());
    b.tasks = std::move(*s);
  }
  if (self->memories) {
    auto s = self->memories->snapshot();
    if (!s) throw error(Exc::DaduzoError, "snapshot memories: " + s.error().to_string());
    b.memories = std::move(*s);
  }
  return bytes(b.encode());
}
// The manager is this object's own, so the channels go with the close: their
// directory locks are free when close returns and the same directory opens
// again at once, even while this object (or an adapter taken from it) lives.
// (A fold still finishing a catch-up after the bounded wait lets go of
// nothing that matters then: its channel is closed under it.)
Ref orvdb_close(Shared<OrvDbObject>& self, Args&) {
  // Keeps the first failure until the end. Throwing inside the loop would leave the second channel
  // open and its directory locked.
  std::optional<orv::redex::RedexError> flush_failed;
  {
    AllowThreads threads;
    // Null stands for a model that is not enabled, and the loop below skips it.
    core::FoldCore* tasks_fold = self->tasks ? &self->tasks->core() : nullptr;
    core::FoldCore* memories_fold = self->memories ? &self->memories->core() : nullptr;
    (void)core::close_and_release({tasks_fold, memories_fold});
    // Runs after the folds were asked to stop and waited for, so a file is normally closed when
    // its fold no longer uses it.
    for (const core::FoldCore* fold : {tasks_fold, memories_fold}) {
      if (!fold) continue;
      // If both files fail, the tasks error is the one reported, as tasks come first in the list;
      // the memories file is closed all the same.
      if (auto r = fold->file()->close(); !r && !flush_failed) flush_failed = std::move(r.error());
    }
  }
  // Raised outside the block because exceptions for Python are made with the interpreter lock
  // held. Both channels have been through their close by then.
  if (flush_failed) throw error(Exc::OrvDbError, "close: " + flush_failed->to_string());
  return none();
}

// The option names stand in the order in which orvdb_options reads them, so the two have to change
// together.
#define ORV_ORVDB_OPTIONS "origin_hash, persistent_dir=None, persistent=False, with_tasks=False, with_memories=False"
const StaticMethodDecl kDbOpen{"OrvDb", "open", "open(*, " ORV_ORVDB_OPTIONS ")\n--\n\n"
                               "Open an OrvDB with the requested models; each enabled model starts its own DaduZO fold task.",
                               orvdb_open};
const StaticMethodDecl kDbOpenSnap{"OrvDb", "open_from_snapshot",
                                   "open_from_snapshot(bundle, *, " ORV_ORVDB_OPTIONS ")\n--\n\n"
                                   "Open an OrvDB and restore each enabled model's state from `bundle`; a model whose bundle entry is "
                                   "`None` is opened from scratch (as `open` would).",
                                   orvdb_open_from_snapshot};
#undef ORV_ORVDB_OPTIONS
const MethodDecl<OrvDbObject> kDbSnapshot{&orvdb_class, "snapshot", "snapshot($self)\n--\n\n"
    "Snapshot every enabled model into one opaque blob. The caller persists the bytes and restores them "
    "through `open_from_snapshot`.", orvdb_snapshot};
const MethodDecl<OrvDbObject> kDbClose{&orvdb_class, "close", "close($self)\n--\n\n"
    "Close every enabled adapter. Idempotent.", orvdb_close};
const GetterDecl<OrvDbObject> kDbTasks{&orvdb_class, "tasks", "The tasks adapter, or `None` if tasks weren't enabled.",
                                       orvdb_tasks};
const GetterDecl<OrvDbObject> kDbMemories{&orvdb_class, "memories",
                                          "The memories adapter, or `None` if memories weren't enabled.",
                                          orvdb_memories};
PyMethodDef orvdb_methods[] = {static_method<kDbOpen>(), static_method<kDbOpenSnap>(), method<kDbSnapshot>(),
                               method<kDbClose>(), kMethodEnd};
// Properties and not methods, so Python code writes db.tasks without a call.
PyGetSetDef orvdb_getset[] = {getter<kDbTasks>(), getter<kDbMemories>(), kGetSetEnd};
// Tells which models were enabled at the open, as in OrvDb(tasks=true, memories=false). It does
// not tell whether their folds still run, and close() does not change it.
PyObject* orvdb_repr(PyObject* self) {
  return entry([&] {
    auto db = orvdb_class.borrow(self);
    return to_python(std::string("OrvDb(tasks=") + (db->tasks ? "true" : "false") +
                     ", memories=" + (db->memories ? "true" : "false") + ")");
  });
}
PyType_Slot orvdb_slots[] = {{Py_tp_repr, reinterpret_cast<void*>(&orvdb_repr)}, {0, nullptr}};
// There is no constructor slot, so an OrvDb comes from one of its two static factories.
const Class<OrvDbObject> orvdb_class({.name = "_orv.OrvDb",
                                      .doc = "Unified OrvDB handle bundling `TasksAdapter` + `MemoriesAdapter`.\n\n"
                                             "Construct through `OrvDb.open` / `OrvDb.open_from_snapshot`; reach the "
                                             "per-model adapters through the `tasks` / `memories` properties. For raw "
                                             "event or stream access, drop down to the adapters (or RedEX directly).",
                                      .methods = orvdb_methods,
                                      .getset = orvdb_getset,
                                      .slots = orvdb_slots});

}  // namespace

// The entry point that puts all classes of the tasks and memories models into the module. A class
// left out of this list still works when C++ hands out an object of it, but Python cannot import
// it by name.
void register_db_classes(ModuleBuilder& m) {
  for (PyTypeObject* t : {token_class.type(), task_class.type(), memory_class.type(), tasks_class.type(),
                          memories_class.type(), task_iter_class.type(), memory_iter_class.type(), async_tasks_class.type(),
                          async_memories_class.type(), async_task_iter_class.type(), async_memory_iter_class.type(),
                          orvdb_class.type()}) {
    m.add_class(t);
  }
}

// Accepts each of the four adapter classes. A twin made from an adapter shares its fold, so both
// report the same count. peek reads without a borrow, and an object of another type raises
// TypeError.
uint64_t adapter_wrong_origin_waits(PyObject* adapter) {
  if (tasks_class.is_instance(adapter)) return tasks_class.peek(adapter)->adapter.core().wrong_origin_waits();
  if (async_tasks_class.is_instance(adapter)) return async_tasks_class.peek(adapter)->adapter.core().wrong_origin_waits();
  if (memories_class.is_instance(adapter)) return memories_class.peek(adapter)->adapter.core().wrong_origin_waits();
  if (async_memories_class.is_instance(adapter)) {
    return async_memories_class.peek(adapter)->adapter.core().wrong_origin_waits();
  }
  throw type_error("expected a tasks or memories adapter");
}

// At most one of the four tests finds a match, and the pointer stays null for an object of another
// class, which then raises TypeError as above.
std::array<uint64_t, 5> adapter_token_wait_counters(PyObject* adapter) {
  const core::FoldCore* fold = nullptr;
  if (tasks_class.is_instance(adapter)) fold = &tasks_class.peek(adapter)->adapter.core();
  if (async_tasks_class.is_instance(adapter)) fold = &async_tasks_class.peek(adapter)->adapter.core();
  if (memories_class.is_instance(adapter)) fold = &memories_class.peek(adapter)->adapter.core();
  if (async_memories_class.is_instance(adapter)) fold = &async_memories_class.peek(adapter)->adapter.core();
  if (fold == nullptr) throw type_error("expected a tasks or memories adapter");
  auto c = fold->token_wait_counters();
  // The position in the array is the only label a caller has: wrong origin, saturated, started,
  // timed out and then the waited time in nanoseconds. A change of order here changes the meaning
  // for whoever reads it.
  return {c.wrong_origin, c.saturated, c.started, c.timed_out, c.wait_ns};
}

}  // namespace orv::py::db
