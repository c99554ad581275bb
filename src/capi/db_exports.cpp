// The database models from C: tasks, memories, the OrvDb bundle, workflows
// and the trigger engine.
//
// Mutators, lists and reads run on the calling thread. Opens, waits with a
// deadline, snapshot-and-watch and watch_next block that thread (the folds
// run on the process-wide database-and-log runtime), so the runtime guard
// runs first: blocking on a runtime thread would stall the folds.
#include <chrono>
#include <cstring>
#include <string>

#include "capi/area_runtime.h"
#include "capi/args.h"
#include "capi/boundary.h"
#include "capi/db_document.h"
#include "capi/db_handle.h"
#include "capi/out.h"
#include "capi/redex_handle.h"
#include "capi/shard_group.h"
#include "capi/status.h"
#include "orv/orv.h"

namespace {

using namespace orv::capi;
namespace db = orv::db;
using Clock = std::chrono::steady_clock;

// The runtime given to each open in these exports. blocking_guard names the same area, so the
// check and the folds agree on which threads are meant.
orv::Runtime& fold_runtime() { return area_task_runtime(Area::Daduzo); }

// Blocking calls: end the process when called on a runtime thread.
void blocking_guard() { ffi_runtime_guard(Area::Daduzo); }

// Zero milliseconds means no deadline, so the waits using this can last without limit; 250 means a
// quarter of a second from now. The steady clock keeps the deadline unmoved by changes to the wall
// clock.
std::optional<Clock::time_point> deadline_after(uint32_t ms) {
  if (ms == 0) return std::nullopt;
  return Clock::now() + std::chrono::milliseconds(ms);
}

// On failure the caller's sequence number is left as it was.
int32_t seq_out(const db::DaduzoResult<uint64_t>& r, uint64_t* out_seq) {
  if (!r) return kModelFailed;
  *out_seq = *r;
  return kOk;
}

int32_t text_out(std::string json, char** out_json, uint64_t* out_len) {
  // The helper wants a size_t and the export hands out a uint64_t, which need not be the same
  // type, so the length goes through a local. On failure both outputs are cleared, leaving no
  // half-set pair.
  size_t len = 0;
  int32_t rc = write_c_string_out(std::move(json), out_json, &len);
  if (rc != kOk) {
    *out_json = nullptr;
    *out_len = 0;
    return rc;
  }
  *out_len = len;
  return kOk;
}

int32_t seq_wait_code(db::SeqWait w) {
  switch (w) {
    case db::SeqWait::Reached:
      return kOk;
    case db::SeqWait::TimedOut:
      return kNotYet;
    case db::SeqWait::Stopped:
      return kFoldStopped;
  }
  // Reached only by a value outside the enumeration; it is reported like a stopped fold.
  return kFoldStopped;
}

// ---- what tasks and memories share ------------------------------------------

template <class Adapter, class H>
int32_t open_model(OrvRedexHandle* redex, uint64_t origin_hash, int32_t persistent, H** out) {
  // Opens a model in the order the exports share: check the pointers, enter the handle, run the
  // thread guard, then do the work. Any nonzero persistent value counts as true.
  if (redex == nullptr || out == nullptr) return kNullArgument;
  // The entry holds the handle in use until the function returns, which is what a concurrent free
  // waits for. A handle that cannot be entered gives its own refusal code.
  HandleEntry entry(redex);
  if (!entry) return entry.refusal();
  blocking_guard();
  auto adapter = Adapter::open(*redex->redex, origin_hash, persistent != 0, fold_runtime());
  if (!adapter) return kModelFailed;
  // The record is made once the adapter exists, so a failed open leaves nothing to free and does
  // not write to the output.
  auto* h = new_owned_record<H>();
  h->adapter.emplace(std::move(*adapter));
  *out = h;
  return kOk;
}

// Returns once the fold has let the channel go (bounded), so a manager over
// the same directory, opened once this one is freed, finds it free.
template <class H>
int32_t close_model(H* adapter) {
  if (adapter == nullptr) return kNullArgument;
  HandleEntry entry(adapter);
  if (!entry) return entry.refusal();
  // The adapter stays inside its record after closing. The handle still has to be passed to its
  // free function, which is where the adapter is dropped.
  return db::close_and_release({&adapter->adapter->core()}) ? kOk : kModelFailed;
}

template <class H>
int32_t wait_seq(H* adapter, uint64_t seq, uint32_t timeout_ms) {
  if (adapter == nullptr) return kNullArgument;
  HandleEntry entry(adapter);
  if (!entry) return entry.refusal();
  blocking_guard();
  // A timeout of 0 here means waiting without a deadline, not a quick look; wait_token below
  // treats 0 the other way.
  return seq_wait_code(adapter->adapter->core().wait_for_seq(seq, deadline_after(timeout_ms)));
}

template <class H>
int32_t wait_token(H* adapter, uint64_t origin_hash, uint64_t seq, uint32_t deadline_ms) {
  if (adapter == nullptr) return kNullArgument;
  HandleEntry entry(adapter);
  if (!entry) return entry.refusal();
  db::FoldCore& core = adapter->adapter->core();
  db::WriteToken token{origin_hash, seq};
  // Handled ahead of the thread guard because this path does not block, so it needs no check of
  // the calling thread.
  if (deadline_ms == 0) {
    // A look that never blocks and takes no place in the wait queue.
    auto look = core.poll_token(token);
    // An unreachable token has its own code; every other refusal of the look is reported as a
    // token from another origin.
    if (!look) return look.error().kind == db::TokenWaitError::Unreachable ? kTokenUnreachable : kForeignToken;
    return seq_wait_code(*look);
  }
  blocking_guard();
  auto r = core.wait_for_token(token, std::chrono::milliseconds(deadline_ms));
  if (r) return kOk;
  // Keeps the causes apart for the host: kNotYet says the deadline passed, kTokenQueueFull that
  // the wait was not taken on, and the rest that this token or this fold will not get there by
  // waiting.
  switch (r.error().kind) {
    case db::TokenWaitError::Timeout:
      return kNotYet;
    case db::TokenWaitError::WrongOrigin:
      return kForeignToken;
    case db::TokenWaitError::Saturated:
      return kTokenQueueFull;
    case db::TokenWaitError::Stopped:
      return kFoldStopped;
    case db::TokenWaitError::Unreachable:
      return kTokenUnreachable;
  }
  return kFoldStopped;
}

// Reads a filter document: -2 for bad UTF-8, -3 for a refused document.
template <class Filter, class Read>
int32_t read_db_filter(const char* text, Filter& out, Read read) {
  // A null filter is allowed and leaves the default one in place. Empty text is not null: it goes
  // on to the reader like any other document.
  if (text == nullptr) return kOk;
  std::string_view t = c_text(text);
  if (!is_utf8(t)) return kNotUtf8;
  auto f = read(t);
  if (!f) return kInvalidArgument;
  out = std::move(*f);
  return kOk;
}

template <class H, class Read, class Json>
int32_t list_model(H* adapter, const char* filter, char** out_json, uint64_t* out_len, Read read, Json json) {
  // Shared by the task and memory lists; the caller supplies the reader for its filter and the
  // writer for its result. The outputs are cleared before anything can fail, so a refusal leaves
  // null and 0.
  if (adapter == nullptr || out_json == nullptr || out_len == nullptr) return kNullArgument;
  *out_json = nullptr;
  *out_len = 0;
  HandleEntry entry(adapter);
  if (!entry) return entry.refusal();
  // The filter type is taken from what the reader returns, the value inside its optional, so a
  // caller cannot pair a reader with the wrong filter.
  typename decltype(read(std::string_view{}))::value_type f;
  if (int32_t rc = read_db_filter(filter, f, read); rc != kOk) return rc;
  return text_out(json(adapter->adapter->list(f)), out_json, out_len);
}

template <class H, class WH, class Read, class Json>
int32_t snapshot_and_watch(H* adapter, const char* filter, char** out_json, uint64_t* out_len, WH** out_watch,
                           Read read, Json json) {
  // Returns the current list and a watch under the same filter. The filter is read before the
  // guard and the watch, so a bad document opens nothing.
  if (adapter == nullptr || out_json == nullptr || out_len == nullptr || out_watch == nullptr) {
    return kNullArgument;
  }
  *out_json = nullptr;
  *out_len = 0;
  HandleEntry entry(adapter);
  if (!entry) return entry.refusal();
  typename decltype(read(std::string_view{}))::value_type f;
  if (int32_t rc = read_db_filter(filter, f, read); rc != kOk) return rc;
  blocking_guard();
  // Both parts come from one call, so the host does not have to match a list with a watch opened
  // at another moment.
  auto [snap, watch] = adapter->adapter->snapshot_and_watch(std::move(f));
  if (int32_t rc = text_out(json(snap), out_json, out_len); rc != kOk) {
    // No handle owns the watch yet, so it is closed here; the host has nothing it could free.
    watch->close();
    return rc;
  }
  // The watch moves into its record last. From here the host owns two things, the text and the
  // watch handle, and releases them separately.
  auto* h = new_owned_record<WH>();
  h->watch = std::move(watch);
  *out_watch = h;
  return kOk;
}

template <class WH, class Json>
int32_t watch_next(WH* watch, uint32_t timeout_ms, char** out_json, uint64_t* out_len, Json json) {
  // Waits for the next list of a watch. Text is handed out on kOk only: after kNotYet or
  // kWatchEnded the outputs stay null and 0, and after kNotYet the host may call again.
  if (watch == nullptr || out_json == nullptr || out_len == nullptr) return kNullArgument;
  *out_json = nullptr;
  *out_len = 0;
  HandleEntry entry(watch);
  if (!entry) return entry.refusal();
  blocking_guard();
  typename std::remove_reference_t<decltype(*watch->watch)>::List list;
  using Step = typename std::remove_reference_t<decltype(*watch->watch)>::Step;
  // As with the other waits built on deadline_after, a timeout of 0 sets no deadline.
  switch (watch->watch->next(deadline_after(timeout_ms), list)) {
    case Step::Next:
      return text_out(json(list), out_json, out_len);
    case Step::TimedOut:
      return kNotYet;
    case Step::End:
      return kWatchEnded;
  }
  return kWatchEnded;
}

template <class WH>
void free_watch(WH* watch) {
  // A reader still blocked in watch_next is waited for, at most the drain
  // limit; after that the watch is left to it for good.
  free_handle(watch, [](WH& h) { h.watch.reset(); });
}

template <class H, class F>
int32_t mutate(H* adapter, uint64_t* out_seq, F f) {
  // For changes that need no text. The callback returns the model's result and seq_out turns it
  // into a status, writing the sequence number on success.
  if (adapter == nullptr || out_seq == nullptr) return kNullArgument;
  HandleEntry entry(adapter);
  if (!entry) return entry.refusal();
  return seq_out(f(*adapter->adapter), out_seq);
}

template <class H, class F>
int32_t mutate_text(H* adapter, const char* text, uint64_t* out_seq, F f) {
  // For changes that carry text. The text is required here, unlike a list's filter, and null is
  // refused before the handle is entered.
  if (adapter == nullptr || text == nullptr || out_seq == nullptr) return kNullArgument;
  HandleEntry entry(adapter);
  if (!entry) return entry.refusal();
  std::string_view t = c_text(text);
  if (!is_utf8(t)) return kNotUtf8;
  // The callback returns a status itself, not a model result as in mutate, because a callback that
  // parses a document may have to refuse before it reaches the model.
  return f(*adapter->adapter, t);
}

}  // namespace

// ---- tasks ---------------------------------------------------------------------

extern "C" ORV_API int32_t orv_tasks_adapter_open(OrvRedexHandle* redex, uint64_t origin_hash, int32_t persistent,
                                                  OrvTasksAdapterHandle** out) {
  // The handle type is deduced from the output pointer, so naming the adapter type is enough to
  // pick the model.
  return ffi_boundary("orv_tasks_adapter_open",
                      [&] { return open_model<db::TasksAdapter>(redex, origin_hash, persistent, out); });
}

extern "C" ORV_API int32_t orv_tasks_adapter_close(OrvTasksAdapterHandle* adapter) {
  // Closing and freeing are two steps: this one waits for the channel to be let go, and the handle
  // remains to be freed.
  return ffi_boundary("orv_tasks_adapter_close", [&] { return close_model(adapter); });
}

extern "C" ORV_API void orv_tasks_adapter_free(OrvTasksAdapterHandle* adapter) {
  // The function given to free_handle drops the adapter held in the record.
  ffi_boundary("orv_tasks_adapter_free",
               [&] { free_handle(adapter, [](OrvTasksAdapterHandle& h) { h.adapter.reset(); }); });
}

extern "C" ORV_API int32_t orv_tasks_create(OrvTasksAdapterHandle* adapter, uint64_t id, const char* title,
                                            uint64_t now_ns, uint64_t* out_seq) {
  return ffi_boundary("orv_tasks_create", [&] {
    // The view points into the caller's string and is used within this call. The sequence number
    // handed back is what orv_tasks_wait_for_seq takes to learn when the fold has reached this
    // change.
    return mutate_text(adapter, title, out_seq, [&](const db::TasksAdapter& a, std::string_view t) {
      return seq_out(a.create(id, t, now_ns), out_seq);
    });
  });
}

extern "C" ORV_API int32_t orv_tasks_rename(OrvTasksAdapterHandle* adapter, uint64_t id, const char* new_title,
                                            uint64_t now_ns, uint64_t* out_seq) {
  return ffi_boundary("orv_tasks_rename", [&] {
    return mutate_text(adapter, new_title, out_seq, [&](const db::TasksAdapter& a, std::string_view t) {
      return seq_out(a.rename(id, t, now_ns), out_seq);
    });
  });
}

extern "C" ORV_API int32_t orv_tasks_complete(OrvTasksAdapterHandle* adapter, uint64_t id, uint64_t now_ns,
                                              uint64_t* out_seq) {
  return ffi_boundary("orv_tasks_complete", [&] {
    // Runs through mutate: there is no text to check, so the refusals before the model are a null
    // pointer and the handle's own.
    return mutate(adapter, out_seq, [&](const db::TasksAdapter& a) { return a.complete(id, now_ns); });
  });
}

extern "C" ORV_API int32_t orv_tasks_delete(OrvTasksAdapterHandle* adapter, uint64_t id, uint64_t* out_seq) {
  return ffi_boundary("orv_tasks_delete",
                      [&] { return mutate(adapter, out_seq, [&](const db::TasksAdapter& a) { return a.remove(id); }); });
}

extern "C" ORV_API int32_t orv_tasks_list(OrvTasksAdapterHandle* adapter, const char* filter, char** out_json,
                                          uint64_t* out_len) {
  // Runs on the calling thread without the guard, since listing does not wait for the folds.
  return ffi_boundary("orv_tasks_list",
                      [&] { return list_model(adapter, filter, out_json, out_len, read_tasks_filter, db::tasks_json); });
}

extern "C" ORV_API int32_t orv_tasks_snapshot_and_watch(OrvTasksAdapterHandle* adapter, const char* filter,
                                                        char** out_json, uint64_t* out_len,
                                                        OrvTasksWatchHandle** out_watch) {
  // The same writer serves the first list and those from orv_tasks_watch_next, so a host can parse
  // both with one routine.
  return ffi_boundary("orv_tasks_snapshot_and_watch", [&] {
    return snapshot_and_watch(adapter, filter, out_json, out_len, out_watch, read_tasks_filter, db::tasks_json);
  });
}

extern "C" ORV_API int32_t orv_tasks_watch_next(OrvTasksWatchHandle* watch, uint32_t timeout_ms, char** out_json,
                                                uint64_t* out_len) {
  // What arrives is a list rendered like the first one, not a description of what changed.
  return ffi_boundary("orv_tasks_watch_next",
                      [&] { return watch_next(watch, timeout_ms, out_json, out_len, db::tasks_json); });
}

extern "C" ORV_API void orv_tasks_watch_free(OrvTasksWatchHandle* watch) {
  ffi_boundary("orv_tasks_watch_free", [&] { free_watch(watch); });
}

extern "C" ORV_API int32_t orv_tasks_wait_for_seq(OrvTasksAdapterHandle* adapter, uint64_t seq, uint32_t timeout_ms) {
  // Pass the sequence number a change returned. A timeout of 0 waits without a deadline.
  return ffi_boundary("orv_tasks_wait_for_seq", [&] { return wait_seq(adapter, seq, timeout_ms); });
}

extern "C" ORV_API int32_t orv_tasks_wait_for_token(OrvTasksAdapterHandle* adapter, uint64_t origin_hash,
                                                    uint64_t seq, uint32_t deadline_ms) {
  // Takes the origin along with the sequence number, so a token written under another origin is
  // refused and not waited for. A deadline of 0 is a look that returns at once.
  return ffi_boundary("orv_tasks_wait_for_token",
                      [&] { return wait_token(adapter, origin_hash, seq, deadline_ms); });
}

// ---- memories ------------------------------------------------------------------

extern "C" ORV_API int32_t orv_memories_adapter_open(OrvRedexHandle* redex, uint64_t origin_hash, int32_t persistent,
                                                     OrvMemoriesAdapterHandle** out) {
  // Differs from opening tasks in the adapter type alone; the checks and their order are the same.
  return ffi_boundary("orv_memories_adapter_open",
                      [&] { return open_model<db::MemoriesAdapter>(redex, origin_hash, persistent, out); });
}

extern "C" ORV_API int32_t orv_memories_adapter_close(OrvMemoriesAdapterHandle* adapter) {
  return ffi_boundary("orv_memories_adapter_close", [&] { return close_model(adapter); });
}

extern "C" ORV_API void orv_memories_adapter_free(OrvMemoriesAdapterHandle* adapter) {
  ffi_boundary("orv_memories_adapter_free",
               [&] { free_handle(adapter, [](OrvMemoriesAdapterHandle& h) { h.adapter.reset(); }); });
}

extern "C" ORV_API int32_t orv_memories_store(OrvMemoriesAdapterHandle* adapter, const char* input,
                                              uint64_t* out_seq) {
  return ffi_boundary("orv_memories_store", [&] {
    // The checks run from the outside in: pointers, handle, UTF-8, then the document. An
    // unreadable document is kInvalidArgument, while a change the model turns down is
    // kModelFailed.
    return mutate_text(adapter, input, out_seq, [&](const db::MemoriesAdapter& a, std::string_view t) {
      auto doc = read_memory_store(t);
      if (!doc) return kInvalidArgument;
      return seq_out(a.store(doc->id, doc->content, doc->tags, doc->source, doc->now_ns), out_seq);
    });
  });
}

extern "C" ORV_API int32_t orv_memories_retag(OrvMemoriesAdapterHandle* adapter, const char* input,
                                              uint64_t* out_seq) {
  return ffi_boundary("orv_memories_retag", [&] {
    return mutate_text(adapter, input, out_seq, [&](const db::MemoriesAdapter& a, std::string_view t) {
      auto doc = read_memory_retag(t);
      // The tag list is a required member, so leaving it out is refused here and cannot be taken
      // for a wish to clear the tags.
      if (!doc) return kInvalidArgument;
      return seq_out(a.retag(doc->id, doc->tags, doc->now_ns), out_seq);
    });
  });
}

extern "C" ORV_API int32_t orv_memories_pin(OrvMemoriesAdapterHandle* adapter, uint64_t id, uint64_t now_ns,
                                            uint64_t* out_seq) {
  return ffi_boundary("orv_memories_pin", [&] {
    // The time comes from the caller; no clock is read here.
    return mutate(adapter, out_seq, [&](const db::MemoriesAdapter& a) { return a.pin(id, now_ns); });
  });
}

extern "C" ORV_API int32_t orv_memories_unpin(OrvMemoriesAdapterHandle* adapter, uint64_t id, uint64_t now_ns,
                                              uint64_t* out_seq) {
  return ffi_boundary("orv_memories_unpin", [&] {
    return mutate(adapter, out_seq, [&](const db::MemoriesAdapter& a) { return a.unpin(id, now_ns); });
  });
}

extern "C" ORV_API int32_t orv_memories_delete(OrvMemoriesAdapterHandle* adapter, uint64_t id, uint64_t* out_seq) {
  return ffi_boundary("orv_memories_delete", [&] {
    return mutate(adapter, out_seq, [&](const db::MemoriesAdapter& a) { return a.remove(id); });
  });
}

extern "C" ORV_API int32_t orv_memories_list(OrvMemoriesAdapterHandle* adapter, const char* filter, char** out_json,
                                             uint64_t* out_len) {
  return ffi_boundary("orv_memories_list", [&] {
    // A null filter lists under the default filter; a memory filter with an unknown order word is
    // refused as kInvalidArgument.
    return list_model(adapter, filter, out_json, out_len, read_memories_filter, db::memories_json);
  });
}

extern "C" ORV_API int32_t orv_memories_snapshot_and_watch(OrvMemoriesAdapterHandle* adapter, const char* filter,
                                                           char** out_json, uint64_t* out_len,
                                                           OrvMemoriesWatchHandle** out_watch) {
  return ffi_boundary("orv_memories_snapshot_and_watch", [&] {
    // On success the host holds both the text and the watch, and the watch goes back through
    // orv_memories_watch_free.
    return snapshot_and_watch(adapter, filter, out_json, out_len, out_watch, read_memories_filter,
                              db::memories_json);
  });
}

extern "C" ORV_API int32_t orv_memories_watch_next(OrvMemoriesWatchHandle* watch, uint32_t timeout_ms,
                                                   char** out_json, uint64_t* out_len) {
  return ffi_boundary("orv_memories_watch_next",
                      [&] { return watch_next(watch, timeout_ms, out_json, out_len, db::memories_json); });
}

extern "C" ORV_API void orv_memories_watch_free(OrvMemoriesWatchHandle* watch) {
  // May wait for a reader that is still inside orv_memories_watch_next, so it is not always
  // immediate.
  ffi_boundary("orv_memories_watch_free", [&] { free_watch(watch); });
}

extern "C" ORV_API int32_t orv_memories_wait_for_seq(OrvMemoriesAdapterHandle* adapter, uint64_t seq,
                                                     uint32_t timeout_ms) {
  return ffi_boundary("orv_memories_wait_for_seq", [&] { return wait_seq(adapter, seq, timeout_ms); });
}

extern "C" ORV_API int32_t orv_memories_wait_for_token(OrvMemoriesAdapterHandle* adapter, uint64_t origin_hash,
                                                       uint64_t seq, uint32_t deadline_ms) {
  // Shares wait_token with the tasks, including the special meaning of a deadline of 0.
  return ffi_boundary("orv_memories_wait_for_token",
                      [&] { return wait_token(adapter, origin_hash, seq, deadline_ms); });
}

// ---- OrvDb -----------------------------------------------------------------------

namespace {

// Lengths from 2^63 up are refused. A host that passes a negative signed length lands there: -1
// arrives as 2^64 - 1.
constexpr uint64_t kMaxSnapshotLen = uint64_t{1} << 63;

int32_t open_orvdb(OrvRedexHandle* redex, const char* config, const uint8_t* snapshot, uint64_t snapshot_len,
                   bool from_snapshot, OrvDbHandle** out) {
  // Serves both ways of opening the bundle. The arguments are judged first, the manager's handle
  // is entered after that, and the record is made last, so an early refusal has nothing to undo.
  if (!handle_of_kind(redex) || out == nullptr) return kNullArgument;
  *out = nullptr;
  // A null snapshot is accepted with length 0 and refused with any other length.
  if (from_snapshot && snapshot == nullptr && snapshot_len != 0) return kNullArgument;
  if (config == nullptr) return kNullArgument;
  std::string_view text = c_text(config);
  if (!is_utf8(text)) return kNotUtf8;
  auto options = read_orvdb_config(text);
  if (!options) return kInvalidArgument;
  std::optional<db::OrvDbBundle> bundle;
  if (from_snapshot) {
    if (snapshot_len >= kMaxSnapshotLen) return kInvalidArgument;
    // A snapshot of length 0 leaves the bundle empty, so the call goes on as a plain open.
    if (snapshot_len != 0) {
      auto decoded = db::OrvDbBundle::decode({snapshot, static_cast<size_t>(snapshot_len)});
      // A snapshot that cannot be decoded is kOrvDbFailed, while a bad configuration above is
      // kInvalidArgument, so the host can tell which input was at fault.
      if (!decoded) return kOrvDbFailed;
      bundle = std::move(*decoded);
    }
  }
  HandleEntry entry(redex);
  if (!entry) return entry.refusal();
  blocking_guard();
  // A null bundle pointer stands for starting without a snapshot.
  auto opened = db::OrvDb::open_from_bundle(*redex->redex, bundle ? &*bundle : nullptr, *options, fold_runtime());
  if (!opened) return kOrvDbFailed;
  auto* h = new_owned_record<OrvDbHandle>();
  // The record takes its own hold on the manager and lets go of it after the database, in
  // orv_orvdb_free.
  h->redex = redex->redex;
  h->db.emplace(std::move(*opened));
  *out = h;
  return kOk;
}

}  // namespace

extern "C" ORV_API int32_t orv_orvdb_open(OrvRedexHandle* redex, const char* config, OrvDbHandle** out) {
  // With the flag false the snapshot arguments are not looked at.
  return ffi_boundary("orv_orvdb_open", [&] { return open_orvdb(redex, config, nullptr, 0, false, out); });
}

extern "C" ORV_API int32_t orv_orvdb_open_from_snapshot(OrvRedexHandle* redex, const char* config,
                                                        const uint8_t* snapshot, uint64_t snapshot_len,
                                                        OrvDbHandle** out) {
  // The flag, not the pointer, says that a snapshot is meant, which is how a null pointer with a
  // nonzero length can be refused.
  return ffi_boundary("orv_orvdb_open_from_snapshot",
                      [&] { return open_orvdb(redex, config, snapshot, snapshot_len, true, out); });
}

extern "C" ORV_API int32_t orv_orvdb_snapshot(OrvDbHandle* db, uint8_t** out_ptr, uint64_t* out_len) {
  return ffi_boundary("orv_orvdb_snapshot", [&]() -> int32_t {
    if (db == nullptr || out_ptr == nullptr || out_len == nullptr) return kNullArgument;
    *out_ptr = nullptr;
    *out_len = 0;
    HandleEntry entry(db);
    if (!entry) return entry.refusal();
    auto bytes = db->db->snapshot();
    if (!bytes) return kOrvDbFailed;
    // The bytes are copied into a malloc block that the host owns, since the vector ends with this
    // call. It goes back through orv_orvdb_free_bundle, which matches it with free.
    auto* buf = static_cast<uint8_t*>(checked_malloc(bytes->size()));
    std::memcpy(buf, bytes->data(), bytes->size());
    *out_ptr = buf;
    *out_len = bytes->size();
    return kOk;
  });
}

extern "C" ORV_API void orv_orvdb_free_bundle(uint8_t* data, uint64_t len) {
  if (data == nullptr || len == 0) return;
  std::free(data);
}

extern "C" ORV_API int32_t orv_orvdb_tasks(OrvDbHandle* db, OrvTasksAdapterHandle** out) {
  return ffi_boundary("orv_orvdb_tasks", [&]() -> int32_t {
    if (db == nullptr || out == nullptr) return kNullArgument;
    *out = nullptr;
    HandleEntry entry(db);
    if (!entry) return entry.refusal();
    // A database that holds no task model gives kOrvDbFailed, and the output stays null.
    if (!db->db->tasks()) return kOrvDbFailed;
    // Each call makes a new record around the database's adapter, so each handle received has to
    // be freed with orv_tasks_adapter_free, apart from the database's own handle.
    auto* h = new_owned_record<OrvTasksAdapterHandle>();
    h->adapter = db->db->tasks();
    *out = h;
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_orvdb_memories(OrvDbHandle* db, OrvMemoriesAdapterHandle** out) {
  return ffi_boundary("orv_orvdb_memories", [&]() -> int32_t {
    if (db == nullptr || out == nullptr) return kNullArgument;
    *out = nullptr;
    HandleEntry entry(db);
    if (!entry) return entry.refusal();
    // The same rule as for tasks: without a memory model there is no handle to give.
    if (!db->db->memories()) return kOrvDbFailed;
    auto* h = new_owned_record<OrvMemoriesAdapterHandle>();
    h->adapter = db->db->memories();
    *out = h;
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_orvdb_close(OrvDbHandle* db) {
  return ffi_boundary("orv_orvdb_close", [&]() -> int32_t {
    if (db == nullptr) return kNullArgument;
    HandleEntry entry(db);
    if (!entry) return entry.refusal();
    // Closes the database but keeps the record, which still has to go through orv_orvdb_free.
    return db->db->close() ? kOk : kOrvDbFailed;
  });
}

extern "C" ORV_API void orv_orvdb_free(OrvDbHandle* db) {
  ffi_boundary("orv_orvdb_free", [&] {
    free_handle(db, [](OrvDbHandle& h) {
      // The database goes before the manager it was opened on; the other order could drop the
      // manager while the database still uses it.
      h.db.reset();
      h.redex.reset();
    });
  });
}

// ---- workflows ---------------------------------------------------------------------

extern "C" ORV_API int32_t orv_workflow_adapter_open(OrvRedexHandle* redex, uint64_t origin_hash, int32_t persistent,
                                                     OrvWorkflowAdapterHandle** out) {
  return ffi_boundary("orv_workflow_adapter_open",
                      [&] { return open_model<db::WorkflowAdapter>(redex, origin_hash, persistent, out); });
}

extern "C" ORV_API int32_t orv_workflow_open_from_snapshot(OrvRedexHandle* redex, uint64_t origin_hash,
                                                           int32_t persistent, const uint8_t* state,
                                                           uint64_t state_len, uint64_t last_seq,
                                                           int32_t has_last_seq, OrvWorkflowAdapterHandle** out) {
  return ffi_boundary("orv_workflow_open_from_snapshot", [&]() -> int32_t {
    // Restores a workflow from the state bytes and the last sequence number that
    // orv_workflow_snapshot handed out. The output is written on success only.
    if (redex == nullptr || out == nullptr) return kNullArgument;
    if (state == nullptr && state_len != 0) return kNullArgument;
    if (state_len >= kMaxSnapshotLen) return kInvalidArgument;
    std::vector<uint8_t> bytes;
    // The state is copied before the open, so the adapter is given memory of this call and not the
    // host's buffer. Length 0 leaves it empty, and a null pointer is then never read.
    if (state_len != 0) bytes.assign(state, state + state_len);
    HandleEntry entry(redex);
    if (!entry) return entry.refusal();
    blocking_guard();
    std::optional<uint64_t> last;
    // The flag tells "the last sequence number was 0" from "there was none"; without it 0 would
    // have to mean both.
    if (has_last_seq != 0) last = last_seq;
    auto adapter =
        db::WorkflowAdapter::open_from_snapshot(*redex->redex, origin_hash, bytes, last, persistent != 0, fold_runtime());
    if (!adapter) return kModelFailed;
    auto* h = new_owned_record<OrvWorkflowAdapterHandle>();
    h->adapter.emplace(std::move(*adapter));
    *out = h;
    return kOk;
  });
}

extern "C" ORV_API void orv_workflow_adapter_free(OrvWorkflowAdapterHandle* adapter) {
  ffi_boundary("orv_workflow_adapter_free",
               [&] { free_handle(adapter, [](OrvWorkflowAdapterHandle& h) { h.adapter.reset(); }); });
}

extern "C" ORV_API int32_t orv_workflow_wait_for_seq(OrvWorkflowAdapterHandle* adapter, uint64_t seq,
                                                     uint32_t timeout_ms) {
  // A workflow change returns the same kind of sequence number as tasks and memories do, and the
  // wait follows the same rule for a timeout of 0.
  return ffi_boundary("orv_workflow_wait_for_seq", [&] { return wait_seq(adapter, seq, timeout_ms); });
}

// Defines one export per workflow change. The name is pasted into the symbol and into the boundary
// label, and the call is written in terms of a, the adapter, and id: the entry for start becomes
// orv_workflow_start.
#define ORV_WORKFLOW_MUTATOR(name, call)                                                                    \
  extern "C" ORV_API int32_t orv_workflow_##name(OrvWorkflowAdapterHandle* adapter, uint64_t id,           \
                                                 uint64_t* out_seq) {                                       \
    return ffi_boundary("orv_workflow_" #name,                                                              \
                        [&] { return mutate(adapter, out_seq, [&](const db::WorkflowAdapter& a) { return call; }); }); \
  }

// Five of these go through transition and differ in the target status; the others call a method of
// their own. The word delete works as a name because it is only ever pasted into a longer one.
ORV_WORKFLOW_MUTATOR(submit, a.submit(id))
ORV_WORKFLOW_MUTATOR(start, a.transition(id, db::WorkflowStatus::Running))
ORV_WORKFLOW_MUTATOR(wait, a.transition(id, db::WorkflowStatus::Waiting))
ORV_WORKFLOW_MUTATOR(block, a.transition(id, db::WorkflowStatus::Blocked))
ORV_WORKFLOW_MUTATOR(complete, a.transition(id, db::WorkflowStatus::Done))
ORV_WORKFLOW_MUTATOR(fail, a.transition(id, db::WorkflowStatus::Failed))
ORV_WORKFLOW_MUTATOR(advance, a.advance(id))
ORV_WORKFLOW_MUTATOR(retry, a.retry(id))
ORV_WORKFLOW_MUTATOR(delete, a.remove(id))
ORV_WORKFLOW_MUTATOR(request_cancel, a.request_cancel(id))
#undef ORV_WORKFLOW_MUTATOR

extern "C" ORV_API int32_t orv_workflow_link(OrvWorkflowAdapterHandle* adapter, uint64_t parent, uint64_t child,
                                             uint64_t* out_seq) {
  return ffi_boundary("orv_workflow_link", [&] {
    // The parent comes first and the child second; both are plain numbers, so the compiler would
    // not notice them swapped.
    return mutate(adapter, out_seq, [&](const db::WorkflowAdapter& a) { return a.link(parent, child); });
  });
}

namespace {
// Filled by position, in the order shard ids, reduce task, parent task.
db::ShardGroupSpec group_spec(const ShardGroup& g) { return {g.shard_task_ids, g.reduce_task_id, g.parent_task_id}; }
}  // namespace

extern "C" ORV_API int32_t orv_workflow_fan_out(OrvWorkflowAdapterHandle* adapter, const ShardGroup* group,
                                                uint64_t* out_seq) {
  return ffi_boundary("orv_workflow_fan_out", [&]() -> int32_t {
    // The group is checked before the adapter is entered, and a group that fails the kind check is
    // reported as a null argument.
    if (!handle_of_kind(group)) return kNullArgument;
    return mutate(adapter, out_seq, [&](const db::WorkflowAdapter& a) { return a.fan_out(group_spec(*group)); });
  });
}

extern "C" ORV_API int32_t orv_workflow_try_join(OrvWorkflowAdapterHandle* adapter, const ShardGroup* group,
                                                 int32_t* out_kind, uint64_t* out_seq, uint64_t* failed,
                                                 uint64_t failed_cap, uint64_t* out_failed_count) {
  return ffi_boundary("orv_workflow_try_join", [&]() -> int32_t {
    // Tries to join a shard group. Every output but the failed list is required, and when the
    // model itself fails none of them is written.
    if (adapter == nullptr || !handle_of_kind(group) || out_kind == nullptr || out_seq == nullptr ||
        out_failed_count == nullptr) {
      return kNullArgument;
    }
    HandleEntry entry(adapter);
    if (!entry) return entry.refusal();
    auto r = adapter->adapter->try_join(group_spec(*group));
    if (!r) return kModelFailed;
    *out_seq = 0;
    *out_failed_count = 0;
    *out_kind = static_cast<int32_t>(r->kind);
    // The sequence number means something for the Submitted kind only and is 0 for the others.
    if (r->kind == db::JoinKind::Submitted) *out_seq = r->seq;
    if (r->kind == db::JoinKind::Failed) {
      *out_failed_count = r->failed.size();
      if (failed != nullptr) {
        // The count is the full number of failed shards, while at most failed_cap ids are copied.
        // With 5 failures and room for 3, three ids are written and the count says 5. A null list
        // asks for the count alone.
        size_t n = static_cast<size_t>(std::min<uint64_t>(failed_cap, r->failed.size()));
        std::copy_n(r->failed.begin(), n, failed);
      }
    }
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_workflow_get(OrvWorkflowAdapterHandle* adapter, uint64_t id, int32_t* out_found,
                                            uint32_t* out_step, uint32_t* out_status, uint32_t* out_attempts) {
  return ffi_boundary("orv_workflow_get", [&]() -> int32_t {
    if (adapter == nullptr || out_found == nullptr || out_step == nullptr || out_status == nullptr ||
        out_attempts == nullptr) {
      return kNullArgument;
    }
    HandleEntry entry(adapter);
    if (!entry) return entry.refusal();
    auto t = adapter->adapter->get(id);
    *out_found = t ? 1 : 0;
    // An id that is not found is still kOk: out_found is 0, and the step, status and attempts keep
    // whatever the caller had in them.
    if (t) {
      *out_step = t->step;
      *out_status = static_cast<uint32_t>(t->status);
      *out_attempts = t->attempts;
    }
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_workflow_is_cancel_requested(OrvWorkflowAdapterHandle* adapter, uint64_t id,
                                                            int32_t* out) {
  return ffi_boundary("orv_workflow_is_cancel_requested", [&]() -> int32_t {
    if (adapter == nullptr || out == nullptr) return kNullArgument;
    HandleEntry entry(adapter);
    if (!entry) return entry.refusal();
    *out = adapter->adapter->is_cancel_requested(id) ? 1 : 0;
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_workflow_status_counts(OrvWorkflowAdapterHandle* adapter, uint64_t* out) {
  return ffi_boundary("orv_workflow_status_counts", [&]() -> int32_t {
    // The array must have room for six 64-bit counts, as no capacity is passed.
    if (adapter == nullptr || out == nullptr) return kNullArgument;
    HandleEntry entry(adapter);
    if (!entry) return entry.refusal();
    auto c = adapter->adapter->status_counts();
    // The order of this array is what the host reads: submitted, running, waiting, blocked, done,
    // failed.
    uint64_t v[6] = {c.submitted, c.running, c.waiting, c.blocked, c.done, c.failed};
    std::memcpy(out, v, sizeof v);
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_workflow_subtree(OrvWorkflowAdapterHandle* adapter, uint64_t id, uint64_t* ids,
                                                uint64_t ids_cap, uint64_t* out_count) {
  return ffi_boundary("orv_workflow_subtree", [&]() -> int32_t {
    if (adapter == nullptr || out_count == nullptr) return kNullArgument;
    HandleEntry entry(adapter);
    if (!entry) return entry.refusal();
    auto list = adapter->adapter->subtree(id);
    *out_count = list.size();
    // The count is the whole size even when fewer ids fit: for 7 ids and a capacity of 4, four are
    // written and the count is 7. A first call with a null array learns the size, but the tree may
    // have grown by the second, so the count must be compared again.
    if (ids != nullptr) std::copy_n(list.begin(), std::min<uint64_t>(ids_cap, list.size()), ids);
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_workflow_snapshot(OrvWorkflowAdapterHandle* adapter, uint8_t* buf, uint64_t buf_cap,
                                                 uint64_t* out_len, uint64_t* out_last_seq,
                                                 int32_t* out_has_last_seq) {
  return ffi_boundary("orv_workflow_snapshot", [&]() -> int32_t {
    // Writes the state into the host's buffer. With a null buffer it reports the size, so a host
    // can ask first and allocate after.
    if (adapter == nullptr || out_len == nullptr || out_last_seq == nullptr || out_has_last_seq == nullptr) {
      return kNullArgument;
    }
    HandleEntry entry(adapter);
    if (!entry) return entry.refusal();
    auto snap = adapter->adapter->snapshot();
    if (!snap) return kModelFailed;
    *out_len = snap->bytes.size();
    // When out_len exceeds buf_cap the buffer holds just the front part of the state, which is not
    // a usable snapshot. Each call takes a new one, so the size can differ from that of an earlier
    // call.
    if (buf != nullptr) std::copy_n(snap->bytes.begin(), std::min<uint64_t>(buf_cap, snap->bytes.size()), buf);
    *out_has_last_seq = snap->last_seq ? 1 : 0;
    *out_last_seq = snap->last_seq.value_or(0);
    return kOk;
  });
}

// ---- trigger engine -----------------------------------------------------------------

namespace {

int32_t arm(OrvTriggerEngineHandle* engine, uint32_t action_kind,
            const std::function<void(db::TriggerEngine&, db::TriggerAction)>& f) {
  // The common part of the four arm exports: it checks the engine and the action kind, then lets
  // the callback arm its own condition.
  if (engine == nullptr) return kNullArgument;
  HandleEntry entry(engine);
  if (!entry) return entry.refusal();
  // The kinds 0 and 1 are accepted; others are refused before the cast, so no value outside that
  // range reaches the engine.
  if (action_kind > 1) return kModelFailed;
  // The id is 0 here as a placeholder; each callback sets the real one on its own copy before
  // arming.
  f(*engine->engine, db::TriggerAction{static_cast<db::TriggerActionKind>(action_kind), 0});
  return kOk;
}

// Every fired action is counted; the first `capacity` are written when
// there is somewhere to write them. The others were disarmed all the same:
// the count tells the host how many it did not receive.
int32_t write_actions(const std::vector<db::TriggerAction>& actions, uint32_t* out_kinds, uint64_t* out_ids,
                      size_t capacity, size_t* out_count) {
  // Kinds and ids go together by index, so if either array is missing neither is written. With 3
  // actions and a capacity of 2, two pairs are written and the count is 3.
  if (out_kinds != nullptr && out_ids != nullptr) {
    for (size_t i = 0; i < actions.size() && i < capacity; ++i) {
      out_kinds[i] = static_cast<uint32_t>(actions[i].kind);
      out_ids[i] = actions[i].id;
    }
  }
  *out_count = actions.size();
  return kOk;
}

template <class F>
int32_t fire(OrvTriggerEngineHandle* engine, uint32_t* out_kinds, uint64_t* out_ids, size_t capacity,
             size_t* out_count, F f) {
  // The count is required and the two arrays are not, because the count is the host's only sign
  // that actions did not fit.
  if (engine == nullptr || out_count == nullptr) return kNullArgument;
  HandleEntry entry(engine);
  if (!entry) return entry.refusal();
  // The triggers have already fired when the arrays are filled, so the same call cannot be
  // repeated with a larger capacity to get the rest.
  return write_actions(f(*engine->engine), out_kinds, out_ids, capacity, out_count);
}

}  // namespace

extern "C" ORV_API int32_t orv_trigger_engine_new(OrvWorkflowAdapterHandle* adapter,
                                                  OrvTriggerEngineHandle** out_engine) {
  return ffi_boundary("orv_trigger_engine_new", [&]() -> int32_t {
    if (adapter == nullptr || out_engine == nullptr) return kNullArgument;
    HandleEntry entry(adapter);
    if (!entry) return entry.refusal();
    auto* h = new_owned_record<OrvTriggerEngineHandle>();
    // Built over the workflow adapter of the handle, which is entered for the length of this call
    // so that it cannot be freed midway.
    h->engine = std::make_unique<db::TriggerEngine>(*adapter->adapter);
    *out_engine = h;
    return kOk;
  });
}

extern "C" ORV_API void orv_trigger_engine_free(OrvTriggerEngineHandle* engine) {
  ffi_boundary("orv_trigger_engine_free",
               [&] { free_handle(engine, [](OrvTriggerEngineHandle& h) { h.engine.reset(); }); });
}

extern "C" ORV_API int32_t orv_trigger_arm_after_task(OrvTriggerEngineHandle* engine, uint64_t task,
                                                      uint32_t action_kind, uint64_t action_id) {
  return ffi_boundary("orv_trigger_arm_after_task", [&] {
    return arm(engine, action_kind, [&](db::TriggerEngine& e, db::TriggerAction a) {
      // Completes the action with the caller's id; arm had left it 0.
      a.id = action_id;
      e.arm_after_task(task, a);
    });
  });
}

extern "C" ORV_API int32_t orv_trigger_arm_after_terminal(OrvTriggerEngineHandle* engine, uint64_t task,
                                                          uint32_t action_kind, uint64_t action_id) {
  return ffi_boundary("orv_trigger_arm_after_terminal", [&] {
    return arm(engine, action_kind, [&](db::TriggerEngine& e, db::TriggerAction a) {
      a.id = action_id;
      // Differs from arming after a task in the engine method alone: here the condition is that
      // the task reaches a terminal state.
      e.arm_after_terminal(task, a);
    });
  });
}

extern "C" ORV_API int32_t orv_trigger_arm_at_tick(OrvTriggerEngineHandle* engine, uint64_t tick,
                                                   uint32_t action_kind, uint64_t action_id) {
  return ffi_boundary("orv_trigger_arm_at_tick", [&] {
    return arm(engine, action_kind, [&](db::TriggerEngine& e, db::TriggerAction a) {
      a.id = action_id;
      // The tick is a number of the host's own, measured against what it later passes to
      // orv_trigger_on_tick.
      e.arm_at_tick(tick, a);
    });
  });
}

extern "C" ORV_API int32_t orv_trigger_arm_if_result(OrvTriggerEngineHandle* engine, uint64_t task, const char* key,
                                                     const char* value, uint32_t action_kind, uint64_t action_id) {
  return ffi_boundary("orv_trigger_arm_if_result", [&]() -> int32_t {
    // The condition is read before the engine is looked at.
    if (key == nullptr || value == nullptr) return kNullArgument;
    std::string_view k = c_text(key), v = c_text(value);
    // Because this comes before arm, a null engine with a key that is not UTF-8 gives kNotUtf8,
    // not kNullArgument.
    if (!is_utf8(k) || !is_utf8(v)) return kNotUtf8;
    return arm(engine, action_kind, [&](db::TriggerEngine& e, db::TriggerAction a) {
      a.id = action_id;
      // The key and value are copied into strings, since the views point into the host's memory,
      // which need not outlast this call while the trigger does.
      e.arm_if_result(task, std::string(k), std::string(v), a);
    });
  });
}

extern "C" ORV_API int32_t orv_trigger_record_result(OrvTriggerEngineHandle* engine, uint64_t task, const char* key,
                                                     const char* value) {
  return ffi_boundary("orv_trigger_record_result", [&]() -> int32_t {
    // Here the engine is checked for null along with the texts, unlike in
    // orv_trigger_arm_if_result. The handle itself is still entered after the UTF-8 check.
    if (engine == nullptr || key == nullptr || value == nullptr) return kNullArgument;
    std::string_view k = c_text(key), v = c_text(value);
    if (!is_utf8(k) || !is_utf8(v)) return kNotUtf8;
    HandleEntry entry(engine);
    if (!entry) return entry.refusal();
    // Returns no actions to the host; fired ones are handed out by the two calls that end in
    // fire().
    engine->engine->record_result(task, std::string(k), std::string(v));
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_trigger_armed_count(OrvTriggerEngineHandle* engine, size_t* out_count) {
  return ffi_boundary("orv_trigger_armed_count", [&]() -> int32_t {
    if (engine == nullptr || out_count == nullptr) return kNullArgument;
    HandleEntry entry(engine);
    if (!entry) return entry.refusal();
    *out_count = engine->engine->armed_count();
    return kOk;
  });
}

extern "C" ORV_API int32_t orv_trigger_on_task_change(OrvTriggerEngineHandle* engine, uint64_t task, uint64_t,
                                                      uint32_t* out_kinds, uint64_t* out_ids, size_t capacity,
                                                      size_t* out_count) {
  return ffi_boundary("orv_trigger_on_task_change", [&] {
    // The host reports the change itself by calling this, and gets back the actions that it set
    // off.
    return fire(engine, out_kinds, out_ids, capacity, out_count,
                [&](db::TriggerEngine& e) { return e.on_task_change(task); });
  });
}

extern "C" ORV_API int32_t orv_trigger_on_tick(OrvTriggerEngineHandle* engine, uint64_t now, uint32_t* out_kinds,
                                               uint64_t* out_ids, size_t capacity, size_t* out_count) {
  return ffi_boundary("orv_trigger_on_tick", [&] {
    // The current tick is whatever the host passes in; no clock is read, so time moves for the
    // triggers only when this is called.
    return fire(engine, out_kinds, out_ids, capacity, out_count,
                [&](db::TriggerEngine& e) { return e.on_tick(now); });
  });
}
