// Shared state behind CancellationSource and its tokens (internal).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "common/async_cancel.h"
#include "common/async_waiter.h"

namespace orv::detail {

struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mu;  // guards waiters
  std::vector<std::shared_ptr<Waiter>> waiters;
};

}  // namespace orv::detail

namespace orv {
struct CancellationTokenAccess {
  static const std::shared_ptr<detail::CancelState>& state(const CancellationToken& t) { return t.state_; }
};
}  // namespace orv
