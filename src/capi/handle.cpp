#include "capi/handle.h"

#include <pthread.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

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

std::atomic<uint64_t> g_forks{0};

void count_fork_in_child() noexcept { g_forks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

HandleEntry::HandleEntry(HandleState* state, const std::atomic<uint8_t>* also_closed) noexcept
    : state_(state),
      other_process_(state != nullptr && in_other_process(*state)),
      entered_(state != nullptr && !other_process_ && enter_handle(state->in_flight, state->closed, also_closed)) {}

HandleEntry::~HandleEntry() {
  if (entered_) state_->in_flight.fetch_sub(1, std::memory_order_seq_cst);
}

void misplaced_tag(const char* kind_hint) noexcept {
  orv::bug(std::string("handle record's kind tag is not its first member: ") + kind_hint);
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

uint64_t process_generation() noexcept {
  static const bool counting = ::pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
  (void)counting;
  return g_forks.load(std::memory_order_relaxed);
}

bool wait_for_flag(const std::atomic<uint8_t>& flag, std::chrono::nanoseconds limit) noexcept {
  return wait_until([&] { return flag.load(std::memory_order_acquire) != 0; }, limit, true);
}

}  // namespace orv::capi
