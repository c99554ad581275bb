// Test helpers: the test runtime under the name the Redis tests use, with
// run() for a coroutine the test waits on, and a server put to sleep.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "redis/redis_client.h"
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

// Puts the server to sleep for `seconds` (DEBUG SLEEP) from a thread of its
// own, and returns once a PING on another link goes unanswered: a fixed
// pause can end before a loaded machine has started the sleep. The thread
// is joined wherever the case ends, an assertion's exit too.
inline std::jthread put_to_sleep(IoThreads& io, orv::testing::RedisServer& server, const char* seconds) {
  std::jthread slow([&server, seconds] { server.cli({"DEBUG", "SLEEP", seconds}); });
  auto client = orv::redis::Client::open(server.url());
  EXPECT_TRUE(client);
  if (!client) return slow;
  auto probe = io.run(client->connect());
  EXPECT_TRUE(probe);
  if (!probe) return slow;
  for (int i = 0; i < 200; ++i) {
    auto pong = io.run((*probe)->command(orv::redis::Command("PING"), std::chrono::milliseconds(50)));
    if (!pong && pong.error().kind == orv::redis::RedisErrorKind::Timeout) return slow;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the server never went to sleep";
  return slow;
}

}  // namespace orv::redis::testing
