// Test helper: holds the only worker of a one-worker runtime until released,
// so that no task there runs meanwhile (a service's request loop, say, while
// its requests pile up in its queue).
#pragma once

#include <future>
#include <memory>

#include "support/test_runtime.h"

namespace orv::rpc::testing {

class HeldWorker {
 public:
  // Returns once the worker is held.
  explicit HeldWorker(orv::testing::TestRuntime& rt) {
    auto entered = std::make_shared<std::promise<void>>();
    auto held = entered->get_future();
    done_ = rt.spawn(hold(entered, release_.get_future().share()));
    held.wait();
  }
  ~HeldWorker() { release(); }
  HeldWorker(const HeldWorker&) = delete;
  HeldWorker& operator=(const HeldWorker&) = delete;

  // Idempotent.
  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
    done_.get();
  }

 private:
  static asio::awaitable<void> hold(std::shared_ptr<std::promise<void>> entered, std::shared_future<void> release) {
    entered->set_value();
    release.wait();
    co_return;
  }

  std::promise<void> release_;
  std::future<void> done_;
  bool released_ = false;
};

}  // namespace orv::rpc::testing
