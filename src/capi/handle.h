// What every long-lived C handle carries besides its core object: a kind
// tag, a counter of calls in flight and a closed flag, and the protocol by
// which calls enter and a closing export drains them.
//
// The tag is the first eight bytes of every handle record, of every kind, so
// an export can read it through any pointer a host passes as a handle and
// refuse one of another kind (as if it were null) before it reads anything
// else. A record gets its tag only from new_record, and every way in
// (HandleEntry, close_handle, free_handle, handle_of_kind) compares it.
//
// Entering increments the counter, fences, then reads the flag; closing sets
// the flag, fences, then reads the counter. Each side writes its variable
// before it reads the other's, so either the caller sees the flag or the
// closer sees the call: no call can run on a released core object. Handle
// records are never freed, so a closed handle stays readable and answers
// "closed" for the rest of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "capi/status.h"

// Every record a constructor export hands out (the C header's opaque types).
struct OrvBusHandle;
struct OrvRedisDedupHandle;
struct ShardGroup;
struct OrvIdentityHandle;
struct OrvRedexHandle;
struct OrvRedexFileHandle;
struct OrvRedexTailHandle;
struct OrvMeshHandle;
struct MeshNodeRef;
struct OrvMeshStreamHandle;
struct OrvMeshStreamInboxHandle;
struct OrvMeshBlobAdapterHandle;
struct OrvFoldQueryClientHandle;
struct OrvRegistryClientHandle;
struct OrvTasksAdapterHandle;
struct OrvMemoriesAdapterHandle;
struct OrvWorkflowAdapterHandle;
struct OrvTasksWatchHandle;
struct OrvMemoriesWatchHandle;
struct OrvDbHandle;
struct OrvTriggerEngineHandle;
struct ChannelRegistryRef;

namespace orv::capi {

// How long a closing export waits for calls in flight before it gives up and
// leaves the core object alive.
inline constexpr std::chrono::seconds kDrainLimit{5};

// The owner process of a handle that any process may use.
inline constexpr uint64_t kAnyProcess = UINT64_MAX;

enum class HandleKind : uint8_t {
  Bus = 1,
  RedisDedup,
  ShardGroup,
  Identity,
  Redex,
  RedexFile,
  RedexTail,
  Mesh,
  MeshNodeRef,
  MeshStream,
  MeshStreamInbox,
  MeshBlobAdapter,
  FoldQueryClient,
  RegistryClient,
  TasksAdapter,
  MemoriesAdapter,
  WorkflowAdapter,
  TasksWatch,
  MemoriesWatch,
  OrvDb,
  TriggerEngine,
  ChannelRegistryRef,
};

// The kind of each record type; a record type without one does not compile.
template <class H>
inline constexpr HandleKind kHandleKind = H::kKindMissing;
template <> inline constexpr HandleKind kHandleKind<OrvBusHandle> = HandleKind::Bus;
template <> inline constexpr HandleKind kHandleKind<OrvRedisDedupHandle> = HandleKind::RedisDedup;
template <> inline constexpr HandleKind kHandleKind<ShardGroup> = HandleKind::ShardGroup;
template <> inline constexpr HandleKind kHandleKind<OrvIdentityHandle> = HandleKind::Identity;
template <> inline constexpr HandleKind kHandleKind<OrvRedexHandle> = HandleKind::Redex;
template <> inline constexpr HandleKind kHandleKind<OrvRedexFileHandle> = HandleKind::RedexFile;
template <> inline constexpr HandleKind kHandleKind<OrvRedexTailHandle> = HandleKind::RedexTail;
template <> inline constexpr HandleKind kHandleKind<OrvMeshHandle> = HandleKind::Mesh;
template <> inline constexpr HandleKind kHandleKind<MeshNodeRef> = HandleKind::MeshNodeRef;
template <> inline constexpr HandleKind kHandleKind<OrvMeshStreamHandle> = HandleKind::MeshStream;
template <> inline constexpr HandleKind kHandleKind<OrvMeshStreamInboxHandle> = HandleKind::MeshStreamInbox;
template <> inline constexpr HandleKind kHandleKind<OrvMeshBlobAdapterHandle> = HandleKind::MeshBlobAdapter;
template <> inline constexpr HandleKind kHandleKind<OrvFoldQueryClientHandle> = HandleKind::FoldQueryClient;
template <> inline constexpr HandleKind kHandleKind<OrvRegistryClientHandle> = HandleKind::RegistryClient;
template <> inline constexpr HandleKind kHandleKind<OrvTasksAdapterHandle> = HandleKind::TasksAdapter;
template <> inline constexpr HandleKind kHandleKind<OrvMemoriesAdapterHandle> = HandleKind::MemoriesAdapter;
template <> inline constexpr HandleKind kHandleKind<OrvWorkflowAdapterHandle> = HandleKind::WorkflowAdapter;
template <> inline constexpr HandleKind kHandleKind<OrvTasksWatchHandle> = HandleKind::TasksWatch;
template <> inline constexpr HandleKind kHandleKind<OrvMemoriesWatchHandle> = HandleKind::MemoriesWatch;
template <> inline constexpr HandleKind kHandleKind<OrvDbHandle> = HandleKind::OrvDb;
template <> inline constexpr HandleKind kHandleKind<OrvTriggerEngineHandle> = HandleKind::TriggerEngine;
template <> inline constexpr HandleKind kHandleKind<ChannelRegistryRef> = HandleKind::ChannelRegistryRef;

// The tag of a live record of `kind`: a fixed high part, so that a pointer to
// something that is no handle at all is unlikely to pass either.
constexpr uint64_t handle_tag_value(HandleKind kind) noexcept {
  return 0x4f52'5648'414e'4400ULL | static_cast<uint8_t>(kind);
}

// The first member of every handle record. Zero until new_record sets it.
struct HandleTag {
  uint64_t value = 0;
};

struct HandleState {
  HandleTag tag;
  std::atomic<uint32_t> in_flight{0};
  std::atomic<uint8_t> closed{0};
  // For a handle whose core object waits on threads of the process that made
  // it: that process's generation (process_generation()). A child after
  // fork() is refused instead of waiting on threads it does not have.
  uint64_t owner_process = kAnyProcess;
};

// The tag member of a record: its handle state's, or a plain record's own.
template <class H>
HandleTag& tag_member(H& h) noexcept {
  if constexpr (requires { h.state.tag; }) {
    return h.state.tag;
  } else {
    return h.tag;
  }
}

// True when `handle` is a record of H's kind. Reads only the first eight
// bytes behind the pointer, as bytes, whatever record they belong to; null
// is not of any kind.
template <class H>
bool handle_of_kind(const H* handle) noexcept {
  if (handle == nullptr) return false;
  uint64_t tag = 0;
  std::memcpy(&tag, static_cast<const void*>(handle), sizeof tag);
  return tag == handle_tag_value(kHandleKind<H>);
}

// The entering protocol on any counter and flag types (tests drive it with a
// flag that changes between looks). True when entered, with the counter
// incremented; otherwise the counter is as it was.
template <class Counter, class Flag>
bool enter_handle(Counter& in_flight, const Flag& closed, const Flag* also_closed) noexcept {
  auto closed_now = [&] {
    return closed.load(std::memory_order_seq_cst) != 0 ||
           (also_closed != nullptr && also_closed->load(std::memory_order_seq_cst) != 0);
  };
  // The flag is never cleared, so a call that already sees it set may leave
  // without touching the counter. Callers that keep calling a closed handle
  // in a loop would otherwise keep the counter from ever reading zero and
  // starve a closer that samples it.
  if (closed_now()) return false;
  in_flight.fetch_add(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // A close that began after the first look has already sampled the counter
  // (perhaps at zero) and may be releasing the core object.
  if (closed_now()) {
    in_flight.fetch_sub(1, std::memory_order_seq_cst);
    return false;
  }
  return true;
}

// One call counted in flight on a handle. Leaving happens in the destructor,
// so every way out of an export leaves, including an exception unwinding to
// the export's boundary.
class [[nodiscard]] HandleEntry {
 public:
  // Enters the record `handle` (not null: the export has checked). Not
  // entered when the record is of another kind, when the closed flag (or
  // `also_closed`, the bus's shutdown-claimed flag) is set, or in a child of
  // the owner process; the counter is then as it was.
  template <class H>
  explicit HandleEntry(H* handle, const std::atomic<uint8_t>* also_closed = nullptr) noexcept
      : HandleEntry(handle_of_kind(handle) ? &handle->state : nullptr, also_closed) {}
  // Enters a bare handle state (the protocol's own tests).
  static HandleEntry of_state(HandleState& state, const std::atomic<uint8_t>* also_closed = nullptr) noexcept {
    return HandleEntry(&state, also_closed);
  }
  ~HandleEntry();
  HandleEntry(const HandleEntry&) = delete;
  HandleEntry& operator=(const HandleEntry&) = delete;

  explicit operator bool() const noexcept { return entered_; }
  // What an export answers when not entered: -1 for a record of another
  // kind (as for a null handle), closed, or made in another process.
  int32_t refusal() const noexcept { return refusal_or(kClosed); }
  // The same for an export whose closed answer is its own code: a handle of
  // another process still answers kOtherProcess, so the caller can tell the
  // two apart.
  // `wrong_kind` is the export's answer for a null handle, when not -1.
  int32_t refusal_or(int32_t closed, int32_t wrong_kind = kNullArgument) const noexcept {
    if (state_ == nullptr) return wrong_kind;
    return other_process_ ? kOtherProcess : closed;
  }
  // True when the record was of another kind.
  bool wrong_kind() const noexcept { return state_ == nullptr; }

 private:
  HandleEntry(HandleState* state, const std::atomic<uint8_t>* also_closed) noexcept;

  HandleState* state_;
  bool other_process_;
  bool entered_;
};

enum class CloseOutcome : uint8_t {
  AlreadyClosed,  // another free set the flag first; nothing was done
  Drained,        // no call in flight: the core object may be released
  TimedOut,       // calls still in flight after the limit: keep the core object
};

// The `_free` protocol: sets the closed flag from 0 to 1 (a second free sees
// it set and returns at once), then waits for the calls in flight, looking
// about once a millisecond, for at most `limit`.
CloseOutcome close_handle(HandleState& state, std::chrono::nanoseconds limit = kDrainLimit) noexcept;

// The bus's form: stores the flag (a later shutdown retries the wait), then
// yields and sleeps a millisecond between looks. True when no call is left.
bool mark_closed_and_drain(HandleState& state, std::chrono::nanoseconds limit = kDrainLimit) noexcept;

// Waits until `flag` reads non-zero (acquire), yielding and sleeping a
// millisecond between looks, for at most `limit`. True when it was set.
bool wait_for_flag(const std::atomic<uint8_t>& flag, std::chrono::nanoseconds limit = kDrainLimit) noexcept;

// Handle records are never freed; this keeps every one reachable from a
// process-wide list, so that leak checkers see them as kept, not lost.
void keep_record(const void* record);

// Ends the process: a record type whose tag is not its first member.
[[noreturn]] void misplaced_tag(const char* kind_hint) noexcept;

// Which process this is, as a number that changes in a child after fork().
// A handle whose threads live in the parent remembers the number it was made
// under, and refuses calls from a child: its tasks would never run there.
// The first call sets up the counting; call it when making such a handle.
uint64_t process_generation() noexcept;

// True when `state` belongs to another process than the calling one.
inline bool in_other_process(const HandleState& state) noexcept {
  return state.owner_process != kAnyProcess && state.owner_process != process_generation();
}

// The same for a record, checked for its kind first: false for null and for
// a record of another kind (whose entry then refuses it).
template <class H>
bool in_other_process(const H* handle) noexcept {
  return handle_of_kind(handle) && in_other_process(handle->state);
}

// What an export answers for `handle` after its entry was refused and left:
// `wrong` (by default -1, as for a null handle) for a record of another
// kind, kOtherProcess for one made in another process, else `closed`.
template <class H>
int32_t refusal_for(const H* handle, int32_t closed, int32_t wrong = kNullArgument) noexcept {
  if (!handle_of_kind(handle)) return wrong;
  return in_other_process(handle->state) ? kOtherProcess : closed;
}

// A new plain record of H's kind, tagged; its free export deletes it (after
// untag_record). new_record and this are the only ways a record gets its tag.
template <class H, class... Args>
H* new_plain_record(Args&&... args) {
  auto* h = new H(std::forward<Args>(args)...);
  HandleTag& tag = tag_member(*h);
  if (static_cast<void*>(&tag) != static_cast<void*>(h)) misplaced_tag(__PRETTY_FUNCTION__);
  tag.value = handle_tag_value(kHandleKind<H>);
  return h;
}

// Clears the tag of a plain record about to be deleted, so that a stale
// pointer passed again is less likely to pass as one.
template <class H>
void untag_record(H& h) noexcept {
  tag_member(h).value = 0;
}

// A plain record an export consumes whatever it answers (a node reference):
// deleted when the export returns, unless it is of another kind or was made
// in another process, which are left untouched (as the record's own free
// leaves them).
template <class H>
class ConsumedRecord {
 public:
  explicit ConsumedRecord(H* record) noexcept : record_(record) {}
  ~ConsumedRecord() {
    if (!record_ || !handle_of_kind(record_) || in_other_process(record_->state)) return;
    untag_record(*record_);
    delete record_;
  }
  ConsumedRecord(const ConsumedRecord&) = delete;
  ConsumedRecord& operator=(const ConsumedRecord&) = delete;

  // Null, or a record of another kind: the export answers as for null.
  bool missing() const noexcept { return !handle_of_kind(record_); }
  // kOtherProcess for a record made in another process, which this process
  // may neither build on nor let go of; kOk otherwise.
  int32_t use_refusal() const noexcept {
    return !missing() && in_other_process(record_->state) ? kOtherProcess : kOk;
  }
  H* operator->() const noexcept { return record_; }

 private:
  H* record_;
};

// A new handle record of H's kind, tagged, kept reachable for the rest of the
// process.
template <class H, class... Args>
H* new_record(Args&&... args) {
  H* h = new_plain_record<H>(std::forward<Args>(args)...);
  keep_record(h);
  return h;
}

// A new handle record owned by the calling process: a child after fork() is
// refused its calls (kOtherProcess) and its free.
template <class H, class... Args>
H* new_owned_record(Args&&... args) {
  auto* h = new_record<H>(std::forward<Args>(args)...);
  h->state.owner_process = process_generation();
  return h;
}

// close_handle on a record of H's kind; a record of another kind (or null)
// is left alone and reported as already closed.
template <class H>
CloseOutcome close_record(H* handle, std::chrono::nanoseconds limit = kDrainLimit) noexcept {
  if (!handle_of_kind(handle)) return CloseOutcome::AlreadyClosed;
  return close_handle(handle->state, limit);
}

// The free of a handle whose record carries `state`: drain the calls in
// flight, then let go of what the handle holds (or keep it, when calls are
// still running). NULL, a record of another kind and a second free do
// nothing; so does a free in a child of the owner process, since letting go
// there could write or wait on what the parent still uses.
template <class H, class Release>
void free_handle(H* handle, Release release) {
  if (!handle_of_kind(handle)) return;
  if (in_other_process(handle->state)) return;
  if (close_handle(handle->state) == CloseOutcome::Drained) release(*handle);
}

}  // namespace orv::capi
