// A short-hold lock: one atomic word, a short spin, then a futex wait. Holders
// keep it for one push or one chunk copy, so a waiter usually gets it while
// spinning instead of paying for a sleep and a wake-up.
#pragma once

#include <atomic>
#include <cstdint>

namespace orv {

// A spin-wait hint; the x86 builtin does not exist on other processors.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield" ::: "memory");
#endif
}

class FutexLock {
 public:
  void lock() noexcept {
    uint32_t expected = kFree;
    if (state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) return;
    lock_slow();
  }
  bool try_lock() noexcept {
    uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr uint32_t kFree = 0, kLocked = 1, kContended = 2;

  void lock_slow() noexcept {
    for (int i = 0; i < 200; ++i) {
      if (state_.load(std::memory_order_relaxed) == kFree) {
        uint32_t expected = kFree;
        if (state_.compare_exchange_weak(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed))
          return;
      }
      cpu_relax();
    }
    // Mark the lock contended so the holder wakes a sleeper on unlock.
    while (state_.exchange(kContended, std::memory_order_acquire) != kFree) state_.wait(kContended, std::memory_order_relaxed);
  }

  std::atomic<uint32_t> state_{kFree};
};

}  // namespace orv
