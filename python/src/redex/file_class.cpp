// RedexFile and AsyncRedexFile: handles on one channel. Their writes and
// reads run on the calling thread; the ones that may wait for the disk
// (sync, close), for the channel's lock behind a disk write (tail opening)
// or, on a replicated channel, for the group (a leader's confirmation, its
// replicas catching up) release the interpreter lock meanwhile.
#include <vector>

#include "core/awaitable.h"
#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "redex/redex_family.h"

namespace orv::py::redex {
namespace {

namespace core = orv::redex;

// Both Python classes wrap the same FileObject, which lets one set of functions below serve them
// both. They are declared early because the method declarations take their addresses before the
// tables that define them exist.
extern const Class<FileObject> file_class;
extern const Class<FileObject> async_file_class;

// Converts the whole batch before anything is appended, so a bad item at any position raises with
// the log untouched. The results own their bytes, which lets the caller release the interpreter
// lock without copying again.
std::vector<core::Bytes> payload_list(Args& a, std::size_t i) {
  std::vector<core::Bytes> out;
  PyObject* seq = a.raw(i);
  try {
    // The sequence check sits inside the try block so that its error also gets the note naming the
    // argument, as an item's conversion error does.
    check_sequence(seq);
    for_each_item(seq, [&](PyObject* item) {
      // bytes are copied once; other byte sequences through a list first.
      if (PyBytes_Check(item)) {
        out.push_back(core::Bytes::copy_of(to_bytes(item)));
      } else {
        out.push_back(core::Bytes::copy_of(to_byte_vec(item)));
      }
    });
  } catch (Error& e) {
    e.add_note(processing_note(a.name(i)));
    throw;
  }
  return out;
}

// Takes one of two paths, depending on whether the file has an append gate. Only the gated path
// pays for a copy of the payload, since only there does the interpreter lock go during the append.
Ref append(FileObject& self, Args& a) {
  Bytes payload = a.get<Bytes>(0);
  // Declared outside the branches so that the result outlives the AllowThreads scope. The lock is
  // held again when that scope ends, which must come before redex_error or to_python touches
  // Python objects.
  Result<uint64_t, core::RedexError> seq;
  if (self.file->has_append_gate()) {
    // The gate may hold the append a while: the bytes are copied out of the
    // object (which another thread may change) before the lock goes.
    auto copy = core::Bytes::copy_of(payload);
    AllowThreads released;
    seq = self.file->append(copy.span());
  } else {
    // The interpreter lock stays held here, so the payload can be read in place for the length of
    // the call.
    seq = self.file->append(payload);
  }
  if (!seq) throw redex_error("append: ", seq.error());
  return to_python(*seq);
}

// Follows the same gate rule as append, but the released branch needs no extra copy because
// payload_list already returned owned bytes.
Ref append_batch(FileObject& self, Args& a) {
  auto payloads = payload_list(a, 0);
  Result<std::optional<uint64_t>, core::RedexError> first;
  if (self.file->has_append_gate()) {
    AllowThreads released;
    first = self.file->append_batch(payloads);
  } else {
    first = self.file->append_batch(payloads);
  }
  if (!first) throw redex_error("append_batch: ", first.error());
  // The optional is converted as a whole, so a batch that appended nothing comes back as None and
  // stays distinct from a first sequence number of 0.
  return to_python(*first);
}

// Events are read first and wrapped afterwards, each as a RedexEvent with its own copy of the
// payload.
Ref read_range(FileObject& self, Args& a) {
  uint64_t start = a.get<uint64_t>(0);
  uint64_t end = a.get<uint64_t>(1);
  auto events = self.file->read_range(start, end);
  // The list is sized by the events found and not by end - start. Asking for [5, 10) when 5 and 6
  // are evicted gives a list of three with no gaps, so callers must take the position from each
  // event's seq.
  Ref list = take(PyList_New(static_cast<Py_ssize_t>(events.size())));
  for (size_t i = 0; i < events.size(); ++i) {
    // PyList_SET_ITEM steals the reference, hence release(). If wrapping an event throws midway,
    // the unfilled slots are still null, which CPython accepts when it frees the list.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_redex_event(events[i]).release());
  }
  return list;
}

// A call that may wait for the disk, run with the interpreter lock released.
Ref disk_call(FileObject& self, Result<void, core::RedexError> (core::RedexFile::*op)(), std::string_view prefix) {
  // Kept outside the inner block so that the interpreter lock is back before the error is turned
  // into a Python exception.
  Result<void, core::RedexError> r;
  {
    AllowThreads released;
    // The member pointer picks the operation, so sync and close share the lock handling and differ
    // only in the function and the error prefix they pass.
    r = ((*self.file).*op)();
  }
  if (!r) throw redex_error(prefix, r.error());
  return none();
}

Ref sync(FileObject& self, Args&) { return disk_call(self, &core::RedexFile::sync, "sync: "); }
Ref close(FileObject& self, Args&) { return disk_call(self, &core::RedexFile::close, "close: "); }

// PyDict_SetItemString takes a reference of its own, unlike PyList_SET_ITEM. The caller therefore
// keeps its Ref and must not release() it, and a temporary passed here is freed normally.
void put_item(PyObject* dict, const char* key, const Ref& value) { check(PyDict_SetItemString(dict, key, value.get())); }

// Builds the three lists first and the outer dict last. A channel without a disk part still gets
// all four keys, with empty set_aside and ignored lists, so callers need not test for their
// presence.
Ref stats(FileObject& self, Args&) {
  const core::RedexFile& f = *self.file;
  const auto& losses = f.recovery_losses();
  Ref lost = take(PyList_New(static_cast<Py_ssize_t>(losses.size())));
  for (size_t i = 0; i < losses.size(); ++i) {
    Ref range = take(PyDict_New());
    put_item(range.get(), "first", to_python(losses[i].first));
    put_item(range.get(), "count", to_python(losses[i].count));
    put_item(range.get(), "reason", to_python(core::loss_reason_text(losses[i].reason)));
    PyList_SET_ITEM(lost.get(), static_cast<Py_ssize_t>(i), range.release());
  }
  // Paths are gathered as strings first, which gives the count that PyList_New needs before the
  // slots are filled.
  std::vector<std::string> aside;
  if (f.disk()) {
    for (const auto& path : f.disk()->set_aside()) aside.push_back(path.string());
  }
  Ref set_aside = take(PyList_New(static_cast<Py_ssize_t>(aside.size())));
  for (size_t i = 0; i < aside.size(); ++i) {
    PyList_SET_ITEM(set_aside.get(), static_cast<Py_ssize_t>(i), to_python(aside[i]).release());
  }
  // Gives passed_over an empty vector to refer to when there is no disk part. It is static so that
  // the reference stays valid and nothing is built again on later calls.
  static const std::vector<core::IgnoredRecords> kNone;
  const auto& passed_over = f.disk() ? f.disk()->ignored_at_open() : kNone;
  Ref ignored = take(PyList_New(static_cast<Py_ssize_t>(passed_over.size())));
  for (size_t i = 0; i < passed_over.size(); ++i) {
    Ref range = take(PyDict_New());
    put_item(range.get(), "file", to_python(passed_over[i].file.string()));
    put_item(range.get(), "offset", to_python(passed_over[i].offset));
    put_item(range.get(), "length", to_python(passed_over[i].length));
    put_item(range.get(), "reason", to_python(core::ignored_reason_text(passed_over[i].reason)));
    PyList_SET_ITEM(ignored.get(), static_cast<Py_ssize_t>(i), range.release());
  }
  Ref out = take(PyDict_New());
  put_item(out.get(), "lost_at_open", to_python(f.lost_at_open_count()));
  put_item(out.get(), "lost", lost);
  put_item(out.get(), "set_aside", set_aside);
  put_item(out.get(), "ignored", ignored);
  return out;
}

// Shared by both tail variants so that they agree on the default: without the argument a tail
// starts at sequence 0, that is, with everything still retained.
uint64_t from_seq_arg(Args& a) { return a.get_or<uint64_t>(0, 0); }

// The argument is converted before the interpreter lock is released and the iterator is made after
// it is retaken, so only the opening of the cursor runs without the lock.
Ref tail(FileObject& self, Args& a) {
  uint64_t from = from_seq_arg(a);
  std::shared_ptr<core::TailCursor> cursor;
  {
    AllowThreads released;
    cursor = std::make_shared<core::TailCursor>(self.file->tail(from));
  }
  // The runtime reference goes along with the cursor, so the iterator does not depend on the
  // RedexFile object for it.
  return make_tail_iter(std::move(cursor), self.runtime);
}

// Opens the cursor inside a coroutine and wraps it for Python in a second step, once the coroutine
// has produced it. The conversion of from_seq happens before the spawn, so a bad argument raises
// from the call itself and not from the awaitable.
Ref async_tail(FileObject& self, Args& a) {
  uint64_t from = from_seq_arg(a);
  return spawn_awaitable(
      [](std::shared_ptr<core::RedexFile> file, uint64_t from_seq) -> asio::awaitable<std::shared_ptr<core::TailCursor>> {
        // The file and the sequence number are coroutine parameters, not lambda captures.
        // Parameters are copied into the coroutine frame, while captures would live in the
        // temporary lambda and be gone once it is destroyed. The copied shared_ptr also keeps the
        // file alive if the Python handle is dropped before the open finishes.
        co_return std::make_shared<core::TailCursor>(file->tail(from_seq));
      }(self.file, from),
      [](std::shared_ptr<core::TailCursor> cursor) { return make_async_tail_iter(std::move(cursor)); });
}

// Adapts a function on FileObject& to the signature the method tables expect, which passes a
// Shared<FileObject>&. The function is a template argument, so each one gets its own adapter with
// a distinct address.
template <Ref (*F)(FileObject&, Args&)>
Ref shared(Shared<FileObject>& self, Args& a) {
  return F(*self, a);
}

// Backs len() for both classes. CPython reads a negative length as a raised exception, so n starts
// at -1 and keeps that value if the borrow or the call throws inside entry_int.
Py_ssize_t length(PyObject* self) {
  Py_ssize_t n = -1;
  entry_int([&] {
    // The slot receives only a bare object, so the class to borrow through has to be found here;
    // whatever is not a RedexFile is taken as an AsyncRedexFile, the other type that installs this
    // slot.
    const Class<FileObject>& cls = file_class.is_instance(self) ? file_class : async_file_class;
    auto use = cls.borrow(self);
    n = static_cast<Py_ssize_t>(use->file->len());
    // This 0 only tells entry_int that the body succeeded; the length itself travels through n.
    return 0;
  });
  return n;
}

// RedexFile.
const MethodDecl<FileObject> kAppend{&file_class, "append",
                                     "append($self, payload)\n--\n\n"
                                     "Append one payload. Returns the assigned sequence number.",
                                     shared<append>};
const MethodDecl<FileObject> kAppendBatch{
    &file_class, "append_batch",
    "append_batch($self, payloads)\n--\n\n"
    "Append a batch atomically. Returns the seq of the FIRST event,\n"
    "or `None` if `payloads` was empty (no events appended).\n"
    "Subsequent events are `first + 0, first + 1, ...`.\n\n"
    "The result mirrors the log's optional first sequence number, so \"wrote zero\" and\n"
    "\"wrote one with seq N\" can be told apart.",
    shared<append_batch>};
const MethodDecl<FileObject> kReadRange{&file_class, "read_range",
                                        "read_range($self, start, end)\n--\n\n"
                                        "Read the half-open range `[start, end)` from the in-memory\n"
                                        "index. Only retained entries are returned; evicted seqs are\n"
                                        "silently skipped.",
                                        shared<read_range>};
const MethodDecl<FileObject> kTail{&file_class, "tail",
                                   "tail($self, from_seq=0)\n--\n\n"
                                   "Open a live tail. Returns a sync Python iterator that yields\n"
                                   "events with `seq >= from_seq` (default `0`) \xE2\x80\x94 backfills the\n"
                                   "retained range atomically, then streams live appends. Stop\n"
                                   "early with `iter.close()` or let the iterator run to\n"
                                   "`StopIteration` when the file closes.",
                                   shared<tail>};
// One text serves the stats method of both classes, so it must stay true for each.
constexpr const char* kStatsDoc =
    "stats($self)\n--\n\n"
    "What the channel's open found lost (and reads since, of records the open\n"
    "trusted on its flush mark): a dict with `lost_at_open` (how many\n"
    "events), `lost` (a list of `{\"first\": seq, \"count\": n, \"reason\": text}`,\n"
    "ascending; reason is \"payload checksum mismatch\", \"payload missing: \\\"dat\\\"\n"
    "ends before it\", \"index record corrupt\" or \"index record missing\") and\n"
    "`set_aside` (directories holding generations with records recovery could\n"
    "not use, moved there by compaction and left for you to remove) and\n"
    "`ignored` (stretches of the \"idx\" file the open passed over because\n"
    "nothing in the files shows an event was appended there: a list of\n"
    "`{\"file\": path, \"offset\": n, \"length\": n, \"reason\": text}`; reason is\n"
    "\"zero-filled; nothing shows an event was appended there\" or \"records that\n"
    "fail their check or fall behind the seqs before them; nothing shows an\n"
    "event was appended there\"; the bytes stay in the file). A seq is named\n"
    "lost only where the files show an event held it. Lost seqs are never\n"
    "given to an event again; undoing the damage gives the events back at the\n"
    "next open. Empty for a channel kept in memory.";
const MethodDecl<FileObject> kStats{&file_class, "stats", kStatsDoc, shared<stats>};
const MethodDecl<FileObject> kSync{&file_class, "sync",
                                   "sync($self)\n--\n\n"
                                   "Explicit fsync. Always fsyncs regardless of configured policy;\n"
                                   "no-op on heap-only files.",
                                   shared<sync>};
const MethodDecl<FileObject> kClose{&file_class, "close",
                                    "close($self)\n--\n\n"
                                    "Close the file. Outstanding tail iterators terminate on their\n"
                                    "next `__next__` call with `StopIteration`.",
                                    shared<close>};

// The sentinel entry must stay last, because CPython walks the table until it meets it. A new
// method needs both its declaration above and an entry here.
PyMethodDef file_methods[] = {method<kAppend>(), method<kAppendBatch>(), method<kReadRange>(), method<kTail>(),
                              method<kStats>(),  method<kSync>(),        method<kClose>(),       kMethodEnd};
// No constructor is listed for RedexFile; its handles are made by make_redex_file below.
PyType_Slot file_slots[] = {{Py_sq_length, reinterpret_cast<void*>(&length)}, {0, nullptr}};

const Class<FileObject> file_class(
    {.name = "_orv.RedexFile",
     .doc = "Raw RedEX file handle.\n\n"
            "Cheap to share: every handle on a channel works on the same log. Async equivalent:\n"
            ":class:`AsyncRedexFile` \xE2\x80\x94 same file; `tail()` is awaitable and returns an\n"
            "`AsyncRedexTailIter`.",
     .methods = file_methods,
     .slots = file_slots});

// AsyncRedexFile.
Ref async_new(PyTypeObject* subtype, Args& a) {
  // The borrow is held until the new object is created, so the source handle's fields can be read
  // throughout.
  auto use = a.borrow(0, file_class);
  // Copies the shared_ptr, so both handles work on one log and closing through either closes it
  // for both. The runtime is null because only the synchronous tail uses it, and this class
  // exposes async_tail instead. Passing subtype on lets a Python subclass get an instance of
  // itself.
  return async_file_class.create(subtype, FileObject{use->file, nullptr});
}

const ConstructorDecl<FileObject> kAsyncNew{
    &async_file_class,
    "AsyncRedexFile(file)\n--\n\n"
    "Asynchronous sibling of `RedexFile`: wraps the same file, so appends are visible across both.\n"
    "Pass-through writes and reads stay synchronous (the in-process write path never awaits);\n"
    "`tail` returns an awaitable yielding an `AsyncRedexTailIter`.\n\n"
    "Sync equivalent: :class:`RedexFile`.",
    async_new};

// The part before the "--" line is a signature in CPython's docstring convention, so inspect can
// show the parameters even though no description follows.
const MethodDecl<FileObject> kAsyncAppend{&async_file_class, "append", "append($self, payload)\n--\n\n",
                                          shared<append>};
const MethodDecl<FileObject> kAsyncAppendBatch{&async_file_class, "append_batch",
                                               "append_batch($self, payloads)\n--\n\n", shared<append_batch>};
const MethodDecl<FileObject> kAsyncReadRange{&async_file_class, "read_range", "read_range($self, start, end)\n--\n\n",
                                             shared<read_range>};
// The one method whose function differs from the RedexFile table; the others reuse the same
// functions through the same adapter.
const MethodDecl<FileObject> kAsyncTail{&async_file_class, "tail",
                                        "tail($self, from_seq=0)\n--\n\n"
                                        "Open a live tail. Returns an awaitable resolving to an\n"
                                        "`AsyncRedexTailIter` that yields events with\n"
                                        "`seq >= from_seq` (default `0`) \xE2\x80\x94 backfills the retained\n"
                                        "range, then streams live appends. Stop with\n"
                                        "`iter.close()` / `await iter.aclose()`.",
                                        shared<async_tail>};
const MethodDecl<FileObject> kAsyncStats{&async_file_class, "stats", kStatsDoc, shared<stats>};
// Sync and close are not awaitable here. They hold up the calling thread, and so an event loop
// running on it, until the disk call returns, while other Python threads may run.
const MethodDecl<FileObject> kAsyncSync{&async_file_class, "sync", "sync($self)\n--\n\n", shared<sync>};
const MethodDecl<FileObject> kAsyncClose{&async_file_class, "close", "close($self)\n--\n\n", shared<close>};

PyMethodDef async_methods[] = {method<kAsyncAppend>(), method<kAsyncAppendBatch>(), method<kAsyncReadRange>(),
                               method<kAsyncTail>(),   method<kAsyncStats>(),       method<kAsyncSync>(),
                               method<kAsyncClose>(),  kMethodEnd};
// Unlike file_slots, this table carries a constructor, since Python code creates the async handle
// itself from an existing RedexFile.
PyType_Slot async_slots[] = {constructor<kAsyncNew>(), {Py_sq_length, reinterpret_cast<void*>(&length)}, {0, nullptr}};

// Reuses the constructor's docstring as the class's, so the signature and the description are kept
// in one place.
const Class<FileObject> async_file_class(
    {.name = "_orv.AsyncRedexFile", .doc = kAsyncNew.doc, .methods = async_methods, .slots = async_slots});

}  // namespace

PyTypeObject* redex_file_type() { return file_class.type(); }
PyTypeObject* async_redex_file_type() { return async_file_class.type(); }

// Takes the FileObject by value and moves it in, so the new handle takes over the caller's
// references to the file and the runtime without extra counting.
Ref make_redex_file(FileObject value) { return file_class.create(std::move(value)); }

}  // namespace orv::py::redex
