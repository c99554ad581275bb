// A live view of one filter over a model's state: the first item is the
// list at the start, every later item a list that differs from the last one
// handed out. Each wake-up of the adapter's change feed recomputes the list
// once, however many events it covers, so a slow reader sees only the
// newest list. The watch is pulled: the list is recomputed when the reader
// asks and something changed, never in between.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "db/adapter.h"

namespace orv::db {

template <class Item>
class ListWatch {
 public:
  using List = std::vector<Item>;
  using Compute = std::function<List()>;
  using Equal = std::function<bool(const List&, const List&)>;
  enum class Step : uint8_t { Next, TimedOut, End };

  // Subscribes to `hub` now, then computes the first list. With `snapshot`,
  // a first list equal to it is not handed out.
  ListWatch(std::shared_ptr<ChangeHub> hub, Compute compute, Equal equal, std::optional<List> snapshot = {})
      : hub_(std::move(hub)), compute_(std::move(compute)), equal_(std::move(equal)) {
    seen_ = hub_->generation();
    last_ = compute_();
    pending_first_ = !(snapshot && equal_(*snapshot, last_));
  }

  // One call at a time; later callers wait their turn.
  Step next(std::optional<std::chrono::steady_clock::time_point> deadline, List& out) {
    std::lock_guard<std::mutex> turn(turn_);
    if (ended_ || closed_.load(std::memory_order_acquire)) return end();
    if (pending_first_) {
      pending_first_ = false;
      out = last_;
      return Step::Next;
    }
    auto stop = [this] { return closed_.load(std::memory_order_acquire); };
    for (;;) {
      ChangeHub::Look look = hub_->wait(seen_, stop, deadline);
      if (closed_.load(std::memory_order_acquire)) return end();
      if (look.generation != seen_) {
        seen_ = look.generation;
        List now = compute_();
        if (!equal_(now, last_)) {
          last_ = now;
          out = std::move(now);
          return Step::Next;
        }
        continue;
      }
      if (look.ended) return end();
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return Step::TimedOut;
    }
  }

  // Ends the watch from any thread; a reader waiting in next() returns End.
  void close() {
    closed_.store(true, std::memory_order_release);
    hub_->wake_all();
  }
  bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  Step end() {
    ended_ = true;
    return Step::End;
  }

  std::shared_ptr<ChangeHub> hub_;
  Compute compute_;
  Equal equal_;
  std::mutex turn_;
  uint64_t seen_ = 0;
  List last_;
  bool pending_first_ = true;
  bool ended_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace orv::db
