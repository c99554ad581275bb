// Shared and exclusive use of an object of the module.
//
// Every instance carries a signed counter: 0 free, n > 0 n shared uses, -1
// one exclusive use. A call holds its use for its whole duration, also while
// it waits with the interpreter lock released, and a conflicting request
// fails at once instead of waiting: RuntimeError "Already mutably borrowed"
// for a shared request, "Already borrowed" for an exclusive one. The counter
// changes only through atomic operations, since holders may end their use
// on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace orv::py {

inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";

class BorrowFlag {
 public:
  bool try_shared() noexcept {
    std::intptr_t cur = count_.load(std::memory_order_relaxed);
    do {
      if (cur < 0) return false;
    } while (!count_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void release_shared() noexcept { count_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept {
    std::intptr_t expected = 0;
    return count_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { count_.store(0, std::memory_order_release); }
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
