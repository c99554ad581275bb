#include "capi/handle.h"

#include <mutex>
#include <thread>
#include <vector>

namespace orv::capi {
namespace {

template <class Done>
bool wait_until(Done done, std::chrono::nanoseconds limit, bool yield_first) noexcept {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (yield_first) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool closed_now(const HandleState& state, const std::atomic<uint8_t>* also_closed) noexcept {
  return state.closed.load(std::memory_order_seq_cst) != 0 ||
         (also_closed != nullptr && also_closed->load(std::memory_order_seq_cst) != 0);
}

}  // namespace

HandleEntry::HandleEntry(HandleState& state, const std::atomic<uint8_t>* also_closed) noexcept
    : state_(state), entered_(false) {
  // The flag is never cleared, so a call that already sees it set may leave
  // without touching the counter. Callers that keep calling a closed handle
  // in a loop would otherwise keep the counter from ever reading zero and
  // starve a closer that samples it.
  if (closed_now(state_, also_closed)) return;
  entered_ = true;
  state_.in_flight.fetch_add(1, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (closed_now(state_, also_closed)) {
    state_.in_flight.fetch_sub(1, std::memory_order_seq_cst);
    entered_ = false;
  }
}

HandleEntry::~HandleEntry() {
  if (entered_) state_.in_flight.fetch_sub(1, std::memory_order_seq_cst);
}

CloseOutcome close_handle(HandleState& state, std::chrono::nanoseconds limit) noexcept {
  uint8_t expected = 0;
  if (!state.closed.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
    return CloseOutcome::AlreadyClosed;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  bool drained =
      wait_until([&] { return state.in_flight.load(std::memory_order_seq_cst) == 0; }, limit, false);
  return drained ? CloseOutcome::Drained : CloseOutcome::TimedOut;
}

bool mark_closed_and_drain(HandleState& state, std::chrono::nanoseconds limit) noexcept {
  state.closed.store(1, std::memory_order_release);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return wait_until([&] { return state.in_flight.load(std::memory_order_seq_cst) == 0; }, limit, true);
}

void keep_record(const void* record) {
  static std::mutex mu;
  // Never destroyed: handles outlive static destruction.
  static auto* records = new std::vector<const void*>;
  std::lock_guard lock(mu);
  records->push_back(record);
}

bool wait_for_flag(const std::atomic<uint8_t>& flag, std::chrono::nanoseconds limit) noexcept {
  return wait_until([&] { return flag.load(std::memory_order_acquire) != 0; }, limit, true);
}

}  // namespace orv::capi
