// What every long-lived C handle carries besides its core object: a counter
// of calls in flight and a closed flag, and the protocol by which calls enter
// and a closing export drains them.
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

#include "capi/status.h"

namespace orv::capi {

// How long a closing export waits for calls in flight before it gives up and
// leaves the core object alive.
inline constexpr std::chrono::seconds kDrainLimit{5};

// The owner process of a handle that any process may use.
inline constexpr uint64_t kAnyProcess = UINT64_MAX;

struct HandleState {
  std::atomic<uint32_t> in_flight{0};
  std::atomic<uint8_t> closed{0};
  // For a handle whose core object waits on threads of the process that made
  // it: that process's generation (process_generation()). A child after
  // fork() is refused instead of waiting on threads it does not have.
  uint64_t owner_process = kAnyProcess;
};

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
  // Enters `state`. Not entered when the closed flag (or `also_closed`, the
  // bus's shutdown-claimed flag) is set; the counter is then restored at once.
  explicit HandleEntry(HandleState& state, const std::atomic<uint8_t>* also_closed = nullptr) noexcept;
  ~HandleEntry();
  HandleEntry(const HandleEntry&) = delete;
  HandleEntry& operator=(const HandleEntry&) = delete;

  explicit operator bool() const noexcept { return entered_; }
  // What an export answers when not entered: closed, or made in another
  // process.
  int32_t refusal() const noexcept { return refusal_or(kClosed); }
  // The same for an export whose closed answer is its own code: a handle of
  // another process still answers kOtherProcess, so the caller can tell the
  // two apart.
  int32_t refusal_or(int32_t closed) const noexcept { return other_process_ ? kOtherProcess : closed; }

 private:
  HandleState& state_;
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

// Which process this is, as a number that changes in a child after fork().
// A handle whose threads live in the parent remembers the number it was made
// under, and refuses calls from a child: its tasks would never run there.
// The first call sets up the counting; call it when making such a handle.
uint64_t process_generation() noexcept;

// True when `state` belongs to another process than the calling one.
inline bool in_other_process(const HandleState& state) noexcept {
  return state.owner_process != kAnyProcess && state.owner_process != process_generation();
}

// A new handle record, kept reachable for the rest of the process.
template <class H>
H* new_record() {
  auto* h = new H();
  keep_record(h);
  return h;
}

// A new handle record owned by the calling process: a child after fork() is
// refused its calls (kOtherProcess) and its free.
template <class H>
H* new_owned_record() {
  auto* h = new_record<H>();
  h->state.owner_process = process_generation();
  return h;
}

// The free of a handle whose record carries `state`: drain the calls in
// flight, then let go of what the handle holds (or keep it, when calls are
// still running). NULL and a second free do nothing; so does a free in a
// child of the owner process, since letting go there could write or wait
// on what the parent still uses.
template <class H, class Release>
void free_handle(H* handle, Release release) {
  if (handle == nullptr) return;
  if (in_other_process(handle->state)) return;
  if (close_handle(handle->state) == CloseOutcome::Drained) release(*handle);
}

}  // namespace orv::capi
