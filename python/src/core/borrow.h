// Shared and exclusive use of an object of the module.
//
// Every instance carries a signed counter: 0 free, n > 0 n shared uses, -1
// one exclusive use. A call holds its use for its whole duration, also while
// it waits with the interpreter lock released, and a conflicting request
// fails at once instead of waiting: RuntimeError "Already mutably borrowed"
// for a shared request, "Already borrowed" for an exclusive one.
//
// Uses are taken by calls from the interpreter and end when those calls
// return, on the calling thread with the interpreter lock held again, so the
// lock orders every change and the counter moves with plain loads and stores
// (of an atomic, so that a reader without the lock sees whole values) rather
// than locked read-modify-writes, which would cost a call more than the rest
// of its bookkeeping. The one use that ends without the lock is that of a
// daemon thread the interpreter ends while it waits to retake the lock during
// finalization; it ends with an atomic decrement.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "core/gil.h"

namespace orv::py {

inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";

// All but release_*() need the interpreter lock.
class BorrowFlag {
 public:
  bool try_shared() noexcept {
    std::intptr_t cur = count_.load(std::memory_order_relaxed);
    if (cur < 0) return false;
    count_.store(cur + 1, std::memory_order_relaxed);
    return true;
  }
  void release_shared() noexcept {
    if (gil_held()) [[likely]] {
      count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    } else {
      count_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  bool try_exclusive() noexcept {
    if (count_.load(std::memory_order_relaxed) != 0) return false;
    count_.store(-1, std::memory_order_relaxed);
    return true;
  }
  // Shared requests meanwhile only read the counter, so a store is enough
  // with or without the lock.
  void release_exclusive() noexcept { count_.store(0, std::memory_order_relaxed); }
  std::intptr_t value() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::intptr_t> count_{0};
};

// A use of an instance's value, ended when the holder goes away. Holders do
// not own a reference to the Python object: the call that took them keeps its
// arguments alive for its duration.
template <class T, bool kExclusive>
class Use {
 public:
  Use() noexcept = default;
  Use(T* value, BorrowFlag* flag) noexcept : value_(value), flag_(flag) {}
  ~Use() { reset(); }
  Use(Use&& o) noexcept : value_(std::exchange(o.value_, nullptr)), flag_(std::exchange(o.flag_, nullptr)) {}
  Use& operator=(Use&& o) noexcept {
    if (this != &o) {
      reset();
      value_ = std::exchange(o.value_, nullptr);
      flag_ = std::exchange(o.flag_, nullptr);
    }
    return *this;
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  T* get() const noexcept { return value_; }
  T* operator->() const noexcept { return value_; }
  T& operator*() const noexcept { return *value_; }
  explicit operator bool() const noexcept { return value_ != nullptr; }

  void reset() noexcept {
    if (BorrowFlag* f = std::exchange(flag_, nullptr)) {
      if constexpr (kExclusive) {
        f->release_exclusive();
      } else {
        f->release_shared();
      }
    }
    value_ = nullptr;
  }

 private:
  T* value_ = nullptr;
  BorrowFlag* flag_ = nullptr;
};

template <class T>
using Shared = Use<T, false>;
template <class T>
using Exclusive = Use<T, true>;

}  // namespace orv::py
