// SnapshotStream, StatusSummaryStream, AuditStream, LogStream and
// FailureStream: blocking iterators over a deck stream. __next__ waits with
// the interpreter lock released; the iterator ends once the DazaDE loop has
// ended and nothing is left.
#include <cctype>
#include <optional>
#include <string>

#include "core/convert.h"
#include "core/error_envelopes.h"
#include "core/function.h"
#include "core/gil.h"
#include "core/list_arguments.h"
#include "core/runtime_guard.h"
#include "dazade/dazade_family.h"

namespace orv::py::dazade {
namespace {

namespace core = orv::dazade;

// Turns a deck stream into a Python iterator. make_stream picks one of five Python classes by the
// stream's kind, all of them over the same StreamValue; iternext then pulls items in time slices,
// and convert gives each its Python form, such as a JSON string for a snapshot or a dict for a log
// record. Closing a stream, or handing it over through take_sync_stream, empties the shared
// pointer, and from then on __next__ raises stream_closed. Waiting and closing both need exclusive
// access to the value, so they never overlap.
struct StreamValue {
  std::shared_ptr<core::DeckStream> stream;  // empty once closed
};

Ref opt_u64(const std::optional<uint64_t>& v) { return v ? to_python(*v) : none(); }

// PyDict_SetItemString takes its own reference, so each temporary Ref may drop its own at the end
// of the statement. A record without a daemon or a node still carries both keys, with None as the
// value.
Ref log_dict(const core::LogRecord& r) {
  Ref d = take(PyDict_New());
  check(PyDict_SetItemString(d.get(), "seq", to_python(r.seq).get()));
  check(PyDict_SetItemString(d.get(), "ts_ms", to_python(r.ts_ms).get()));
  // The status document writes "Warn"; the face hands out the lower-case word.
  std::string level(core::log_level_name(r.level));
  // std::tolower is undefined for negative char values, hence the step through unsigned char for
  // each byte.
  for (char& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  check(PyDict_SetItemString(d.get(), "level", to_python(level).get()));
  check(PyDict_SetItemString(d.get(), "daemon_id", opt_u64(r.daemon_id).get()));
  check(PyDict_SetItemString(d.get(), "node_id", opt_u64(r.node_id).get()));
  check(PyDict_SetItemString(d.get(), "message", to_python(r.message).get()));
  return d;
}

Ref failure_dict(const core::FailureRecord& r) {
  Ref d = take(PyDict_New());
  check(PyDict_SetItemString(d.get(), "seq", to_python(r.seq).get()));
  check(PyDict_SetItemString(d.get(), "source", to_python(r.source).get()));
  check(PyDict_SetItemString(d.get(), "reason", to_python(r.reason).get()));
  check(PyDict_SetItemString(d.get(), "recorded_at_ms", to_python(r.recorded_at_ms).get()));
  return d;
}

// Tries the alternatives one by one. The last line takes what is left to be a FailureRecord; a new
// alternative without a branch above it would make std::get throw there.
Ref convert(core::DeckStream::Item& item) {
  if (auto* s = std::get_if<std::shared_ptr<const core::DazaDeSnapshot>>(&item)) return to_python((*s)->to_json());
  if (auto* s = std::get_if<core::StatusSummary>(&item)) return summary_dict(*s);
  if (auto* r = std::get_if<core::AdminAuditRecord>(&item)) return to_python(r->to_json());
  if (auto* r = std::get_if<core::LogRecord>(&item)) return log_dict(*r);
  return failure_dict(std::get<core::FailureRecord>(item));
}

// A type slot holds a plain function pointer, which can carry no state, so the class and the word
// for the message are template parameters: kLogWhat gives "log stream was closed".
template <const Class<StreamValue>& C, const char* What>
PyObject* iternext(PyObject* self) {
  return entry([&]() -> Ref {
    // Kept until the item is converted, so nothing can reset the stream pointer while the wait
    // below uses it.
    auto use = C.borrow_mut(self);
    if (!use->stream) throw deck_sdk_error("stream_closed", std::string(What) + " stream was closed");
    // In slices, looking for signals between them: a summary or a log
    // stream may wait for its next item as long as the loop runs.
    std::optional<core::DeckStream::Item> item;
    wait_looking_for_signals([&](std::chrono::steady_clock::time_point until) {
      bool timed_out = false;
      // An empty item alone is ambiguous: with timed_out set the slice ran out and the wait goes
      // on, without it the stream has ended.
      item = use->stream->next(until, &timed_out);
      return !timed_out;
    });
    if (!item) {
      PyErr_SetNone(PyExc_StopIteration);
      return Ref();
    }
    return convert(*item);
  });
}

// The stream itself, under shared access: a stream inside another thread's
// __next__ refuses, as every other use of it does.
template <const Class<StreamValue>& C>
PyObject* iter_self(PyObject* self) {
  return entry([&]() -> Ref {
    auto use = C.borrow(self);
    return Ref::borrow(self);
  });
}

// Resetting an empty pointer does nothing, so a second close passes quietly.
Ref close_stream(Exclusive<StreamValue>& self, Args&) {
  self->stream.reset();
  return none();
}

extern const Class<StreamValue> snapshot_cls, summary_cls, audit_stream_cls, log_cls, failure_cls;

// Named arrays, because a string literal cannot be a template argument while a constexpr array of
// static storage can.
constexpr char kSnapshotWhat[] = "snapshot";
constexpr char kSummaryWhat[] = "status summary";
constexpr char kAuditWhat[] = "audit";
constexpr char kLogWhat[] = "log";
constexpr char kFailureWhat[] = "failure";

constexpr char kCloseDoc[] = "close($self)\n--\n\nStops the stream; idempotent.";
constexpr char kBareCloseDoc[] = "close($self)\n--\n\n";

// Defines the close method, the two tables and the class for one stream kind. The tables must
// stand before the class that points to them, and they name the class in turn, which is why it is
// declared extern above.
#define ORV_STREAM_CLASS(var, pyname, what, class_doc, close_doc)                                                     \
  const ExclusiveMethodDecl<StreamValue> var##_close{&var, "close", close_doc, close_stream};                  \
  PyMethodDef var##_methods[] = {method<var##_close>(), kMethodEnd};                                           \
  PyType_Slot var##_slots[] = {{Py_tp_iter, reinterpret_cast<void*>(&iter_self<var>)},                         \
                               {Py_tp_iternext, reinterpret_cast<void*>(&iternext<var, what>)},                \
                               {0, nullptr}};                                                                  \
  const Class<StreamValue> var({.name = pyname, .doc = class_doc, .methods = var##_methods, .slots = var##_slots});

ORV_STREAM_CLASS(snapshot_cls, "orv._orv.SnapshotStream", kSnapshotWhat,
                 "Live DazaDeSnapshot stream as a blocking iterator of JSON strings.", kCloseDoc)
ORV_STREAM_CLASS(summary_cls, "orv._orv.StatusSummaryStream", kSummaryWhat, nullptr, kCloseDoc)
ORV_STREAM_CLASS(audit_stream_cls, "orv._orv.AuditStream", kAuditWhat, nullptr, kBareCloseDoc)
ORV_STREAM_CLASS(log_cls, "orv._orv.LogStream", kLogWhat,
                 "Live log stream as a blocking iterator of the records that match its filter. It polls the "
                 "log ring, which keeps the latest 2048 lines: lines pushed out between two polls are never "
                 "delivered, and show as a jump in seq.",
                 kCloseDoc)
ORV_STREAM_CLASS(failure_cls, "orv._orv.FailureStream", kFailureWhat, nullptr, kCloseDoc)

#undef ORV_STREAM_CLASS

}  // namespace

// A null pointer or None gives the default filter. Otherwise the known keys are looked up one by
// one, and a key that is not named here is passed over without an error.
core::LogFilter log_filter_from_dict(PyObject* dict) {
  core::LogFilter f;
  if (dict == nullptr || dict == Py_None) return f;
  (void)from_python<Dict>(dict);
  // A key present with None is a value of the wrong type, not an absent key.
  auto u64 = [](PyObject* v, const char* key) {
    try {
      return from_python<uint64_t>(v);
    } catch (Error& e) {
      throw deck_sdk_error("invalid_filter", std::string(key) + " must be int: " + error_text(e));
    }
  };
  if (PyObject* v = dict_lookup(dict, "min_level")) {
    std::string text;
    try {
      text = std::string(from_python<std::string_view>(v));
    } catch (Error& e) {
      throw deck_sdk_error("invalid_filter", "min_level must be a string: " + error_text(e));
    }
    // A string that names no level is refused as invalid_log_level, while a value that is no
    // string was refused above as invalid_filter.
    auto level = log_level_of(text);
    if (!level) throw deck_sdk_error("invalid_log_level", log_level_refusal(text));
    f.min_level = *level;
  }
  if (PyObject* v = dict_lookup(dict, "daemon_id")) f.daemon_id = u64(v, "daemon_id");
  if (PyObject* v = dict_lookup(dict, "node_id")) f.node_id = u64(v, "node_id");
  if (PyObject* v = dict_lookup(dict, "since_seq")) f.since_seq = u64(v, "since_seq");
  return f;
}

Ref make_stream(core::DeckStream stream) {
  // The starting value counts only for a kind that the switch does not name.
  const Class<StreamValue>* cls = &snapshot_cls;
  switch (stream.kind()) {
    case core::DeckStream::Kind::Snapshot: cls = &snapshot_cls; break;
    case core::DeckStream::Kind::Summary: cls = &summary_cls; break;
    case core::DeckStream::Kind::Audit:
      cls = &audit_stream_cls;
      break;
    case core::DeckStream::Kind::Log: cls = &log_cls; break;
    case core::DeckStream::Kind::Failure: cls = &failure_cls; break;
  }
  return cls->create(StreamValue{std::make_shared<core::DeckStream>(std::move(stream))});
}

// Moves the stream out of its Python object, which then counts as closed: a later __next__ or a
// second take raises stream_closed. Each kind but Snapshot is looked up under the summary class.
std::shared_ptr<core::DeckStream> take_sync_stream(PyObject* stream, core::DeckStream::Kind kind) {
  const bool snapshot = kind == core::DeckStream::Kind::Snapshot;
  const Class<StreamValue>& cls = snapshot ? snapshot_cls : summary_cls;
  auto use = with_argument_note("stream", [&] { return cls.borrow_mut(stream ? stream : Py_None); });
  auto taken = std::exchange(use->stream, nullptr);
  if (!taken) throw deck_sdk_error("stream_closed", std::string(snapshot ? kSnapshotWhat : kSummaryWhat) + " stream was closed");
  return taken;
}

void register_stream_classes(ModuleBuilder& m) {
  m.add_class(audit_stream_cls);
  m.add_class(snapshot_cls);
  m.add_class(summary_cls);
  m.add_class(log_cls);
  m.add_class(failure_cls);
}

}  // namespace orv::py::dazade
