// Test helpers: the test runtime under the name the Redis tests use, with
// run() for a coroutine the test waits on, and a stopped server killed.
#pragma once

#include <csignal>
#include <utility>

#include "support/redis_server.h"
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

// Kills a server stopped with pause() while it is still stopped, so it never
// runs to answer what it holds (RedisServer::kill() would let it run first).
inline void kill_while_stopped(orv::testing::RedisServer& server) {
  if (server.running()) ::kill(server.pid(), SIGKILL);
  server.kill();  // reaps it
}

}  // namespace orv::redis::testing
