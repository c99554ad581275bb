// A shared_ptr that threads load and replace concurrently. Readers take a
// copy under a short lock, writers swap under it and release the old object
// after unlocking. libstdc++ 12's std::atomic<std::shared_ptr> releases its
// internal lock with a relaxed store after a load, which leaves the read of
// the pointer unordered with a following writer on weakly ordered processors
// (and ThreadSanitizer reports it); this one orders both sides.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "common/futex_lock.h"

namespace orv {

template <class T>
class AtomicSharedPtr {
 public:
  AtomicSharedPtr() = default;
  explicit AtomicSharedPtr(std::shared_ptr<T> p) noexcept : ptr_(std::move(p)) {}
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  std::shared_ptr<T> load() const noexcept {
    std::lock_guard g(lock_);
    return ptr_;
  }

  void store(std::shared_ptr<T> p) noexcept {
    {
      std::lock_guard g(lock_);
      ptr_.swap(p);
    }
    // p now holds the old object: its destructor runs outside the lock.
  }

  // Stores `p` only when nothing is held; true when it was stored.
  bool store_if_empty(std::shared_ptr<T> p) noexcept {
    std::lock_guard g(lock_);
    if (ptr_) return false;
    ptr_ = std::move(p);
    return true;
  }

 private:
  mutable FutexLock lock_;
  std::shared_ptr<T> ptr_;
};

}  // namespace orv
