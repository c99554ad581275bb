// A fixed row of flags, each set once by whichever thread finished that
// piece of work, and a thread that sleeps until the one it needs is set.
//
// The sleep is a mutex and condition variable, not the atomic's own wait:
// a receive thread waiting that way for a packet a helper had already
// decrypted once slept on through the notify, and its node stopped
// receiving. Setting a flag nobody sleeps on costs one uncontended lock.
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/futex_lock.h"

namespace orv {

class DoneFlags {
 public:
  explicit DoneFlags(size_t count) : done_(count) {}
  DoneFlags(const DoneFlags&) = delete;
  DoneFlags& operator=(const DoneFlags&) = delete;

  bool is_set(size_t k) const noexcept { return done_[k].load(std::memory_order_acquire) != 0; }

  // What the setter did before this is seen by whoever then finds the flag set.
  void set(size_t k) {
    done_[k].store(1, std::memory_order_release);
    bool wake = false;
    {
      // Taken after the store: a sleeper either found the flag set when it
      // looked under the lock, or is asleep by now and sleepers_ says so.
      std::lock_guard lock(mu_);
      wake = sleepers_ > 0;
    }
    if (wake) cv_.notify_all();
  }

  // Sleeps until flag k is set; returns at once when it is. A helper is
  // usually a few moments from done: a short spin first saves the sleep.
  void wait(size_t k) {
    for (int i = 0; i < kSpins; ++i) {
      if (is_set(k)) return;
      cpu_relax();
    }
    std::unique_lock lock(mu_);
    ++sleepers_;
    cv_.wait(lock, [&] { return is_set(k); });
    --sleepers_;
  }

 private:
  static constexpr int kSpins = 200;
  std::vector<std::atomic<uint32_t>> done_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t sleepers_ = 0;  // under mu_
};

}  // namespace orv
