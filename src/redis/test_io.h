// Test helper: the test runtime under the name the Redis tests use, with
// run() for a coroutine the test waits on.
#pragma once

#include <utility>

#include "support/test_runtime.h"

namespace orv::redis::testing {

class IoThreads : public orv::testing::TestRuntime {
 public:
  explicit IoThreads(size_t threads = 2) : TestRuntime(threads, "redis-test") {}

  template <class T>
  T run(asio::awaitable<T> task) {
    return block_on(std::move(task));
  }
};

}  // namespace orv::redis::testing
