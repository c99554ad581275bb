/*
 * Runs handlers that block, return or throw through run_blocking_handler on a small test runtime
 * and checks the reply the caller gets. The first test holds handlers on a shared future past
 * their time-out, then releases them and watches the stuck-thread count rise and fall. The second
 * sets `no_result_message` and checks which outcomes it rewrites.
 */
#include "rpc/blocking_handler.h"

#include <gtest/gtest.h>

#include <future>

#include "support/test_runtime.h"

namespace orv::rpc {
namespace {

using namespace std::chrono_literals;

TEST(RpcBlockingHandler, TimedOutThreadsAreCountedAndLaterCallsStillRun) {
  testing::TestRuntime rt{2};
  auto metrics = std::make_shared<ServiceMetrics>();
  BlockingHandlerLimits limits;
  limits.timeout = 50ms;
  limits.timeout_message = "Python handler did not respond within 50 ms";
  // Declared after `rt`, so it is destroyed first: if an assertion leaves the test early, the
  // abandoned promise still wakes the waiting handlers.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The coroutine keeps a reference to `limits`, so `limits` may change only between calls, once
  // block_on has returned.
  auto stuck = [&] {
    return run_blocking_handler(
        rt.runtime(),
        [released]() -> HandlerOutcome {
          released.wait();
          return RpcResponse::make(status::kOk, "late");
        },
        limits, metrics);
  };
  for (int i = 0; i < 20; ++i) {
    HandlerOutcome out = rt.block_on(stuck());
    ASSERT_TRUE(std::holds_alternative<HandlerError>(out));
    EXPECT_EQ(std::get<HandlerError>(out).message, "Python handler did not respond within 50 ms");
  }
  // Exact, not approximate: each call raises the count before it returns its time-out, and no
  // handler can finish until the promise is set.
  EXPECT_EQ(metrics->stuck_handler_threads.load(), 20);
  // The held threads take nothing from a call that comes after them.
  limits.timeout = 20s;
  // The long time-out keeps a slow machine from turning this call into another time-out.
  HandlerOutcome ok = rt.block_on(run_blocking_handler(
      rt.runtime(), [] { return HandlerOutcome{RpcResponse::make(status::kOk, "fine")}; }, limits, metrics));
  ASSERT_TRUE(std::holds_alternative<RpcResponse>(ok));
  EXPECT_EQ(std::get<RpcResponse>(ok).status, status::kOk);

  release.set_value();
  // Each released handler lowers the count on its own thread with nobody awaiting it, so the test
  // polls, for about 10 s at least (2000 × 5 ms), before giving up.
  for (int i = 0; i < 2000 && metrics->stuck_handler_threads.load() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(metrics->stuck_handler_threads.load(), 0);
  // `no_result_message` is unset here, so the handler's exception reaches the caller unchanged.
  EXPECT_THROW(rt.block_on(run_blocking_handler(
                   rt.runtime(), []() -> HandlerOutcome { throw std::runtime_error("boom"); }, limits, metrics)),
               std::runtime_error);
}

// With a reply for a job that ended without a result, a handler that throws
// is answered with it, carrying the failure's description; whatever the
// handler returns is unchanged.
TEST(RpcBlockingHandler, AJobWithoutAResultIsAnsweredWhenAReplyIsGiven) {
  testing::TestRuntime rt{2};
  auto metrics = std::make_shared<ServiceMetrics>();
  BlockingHandlerLimits limits;
  limits.no_result_message = [](const std::string& failure) { return "task panicked: " + failure; };
  struct Case {
    const char* name;
    std::function<HandlerOutcome()> handler;
    std::string error;  // empty: the handler's own reply
  };
  // Only the two throwing handlers get the "task panicked: " prefix. A HandlerError that is
  // returned counts as a result, so "mine" comes back as it is.
  const Case cases[] = {
      {"std exception", []() -> HandlerOutcome { throw std::runtime_error("boom"); }, "task panicked: boom"},
      {"other exception", []() -> HandlerOutcome { throw 7; }, "task panicked: unknown exception"},
      {"own error", [] { return HandlerOutcome{HandlerError{"mine"}}; }, "mine"},
      {"reply", [] { return HandlerOutcome{RpcResponse::make(status::kOk, "fine")}; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandlerOutcome out = rt.block_on(run_blocking_handler(rt.runtime(), c.handler, limits, metrics));
    if (c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<RpcResponse>(out));
      EXPECT_EQ(std::get<RpcResponse>(out).status, status::kOk);
    } else {
      ASSERT_TRUE(std::holds_alternative<HandlerError>(out));
      EXPECT_EQ(std::get<HandlerError>(out).message, c.error);
    }
  }
}

}  // namespace
}  // namespace orv::rpc
