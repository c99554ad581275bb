// A bounded multi-producer queue between threads, with the three ways in the
// DazaDE runtime needs: a non-blocking try, a send that waits for room (with
// an optional bound), and close. Guarded by one mutex; waiters use condition
// variables and never hold the mutex while the caller works.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace orv::dazade {

enum class QueueRefusal { Full, Closed, TimedOut };

template <class T>
class BoundedQueue {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Moves from `v` only when accepted.
  std::optional<QueueRefusal> try_send(T& v) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return QueueRefusal::Closed;
      if (items_.size() >= capacity_) return QueueRefusal::Full;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return std::nullopt;
  }

  // Waits for room, until `deadline` when given. Never reports Full.
  std::optional<QueueRefusal> send(T& v, std::optional<Deadline> deadline = std::nullopt) {
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return closed_ || items_.size() < capacity_; };
      if (deadline) {
        if (!not_full_.wait_until(lock, *deadline, ready)) return QueueRefusal::TimedOut;
      } else {
        not_full_.wait(lock, ready);
      }
      if (closed_) return QueueRefusal::Closed;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return std::nullopt;
  }

  // The next item, waiting until `deadline`. Empty result: timed out, or
  // closed and drained (closed() tells which).
  std::optional<T> receive_until(Deadline deadline) {
    std::unique_lock lock(mu_);
    not_empty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    return pop_locked(lock);
  }
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return pop_locked(lock);
  }
  std::optional<T> try_receive() {
    std::unique_lock lock(mu_);
    return pop_locked(lock);
  }

  // Refuses further sends and wakes every waiter; buffered items stay for
  // the receiver unless `drop_buffered`.
  void close(bool drop_buffered = false) {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      if (drop_buffered) dropped.swap(items_);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool closed_and_empty() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t capacity() const noexcept { return capacity_; }

 private:
  std::optional<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace orv::dazade
