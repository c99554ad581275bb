// An item on its way from core work to an awaitable's caller (see
// awaitable.h). The cancel of a future reaches the work only on the loop's
// next turn, so work that took something may have finished by then and its
// outcome is dropped unconverted: unless the conversion claims the item,
// the handoff gives it back when dropped. It may carry the wait's turn,
// given up only after the item was claimed or given back, so the next wait
// cannot take later items first.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "common/async_semaphore.h"

namespace orv::py {

template <class T>
class Handoff {
 public:
  using GiveBack = std::move_only_function<void(T)>;

  // Nothing to hand over (an end, a closed source).
  Handoff() = default;
  Handoff(T item, GiveBack give_back, std::optional<orv::SemaphorePermit> turn = std::nullopt)
      : turn_(std::move(turn)), give_back_(std::move(give_back)), item_(std::move(item)) {}
  Handoff(Handoff&& o) noexcept
      : turn_(std::move(o.turn_)), give_back_(std::move(o.give_back_)), item_(std::exchange(o.item_, std::nullopt)) {}
  Handoff& operator=(Handoff&&) = delete;
  ~Handoff() {
    if (item_ && give_back_) give_back_(std::move(*item_));
  }

  bool empty() const { return !item_; }
  const T& peek() const { return *item_; }
  T claim() {
    T out = std::move(*item_);
    item_.reset();
    return out;
  }

 private:
  std::optional<orv::SemaphorePermit> turn_;  // declared first: given up last
  GiveBack give_back_;
  std::optional<T> item_;  // empty once claimed or moved from
};

}  // namespace orv::py
