// Test helper: nine calls whose large replies are wanted at the same moment.
// Each waits until all nine have arrived; the last to arrive waits further,
// until the other eight replies hold every one of the node's sender permits,
// so that its own reply finds none free however slowly the machine runs.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>

#include "common/async.h"
#include "rpc/fragment_sender.h"
#include "rpc/server.h"

namespace orv::rpc::testing {

struct NineLargeReplies {
  std::atomic<int> arrived{0};
  // Set by the handler once the ninth's reply has left it.
  std::atomic<bool> ninth_answered{false};

  // Returns when this call may answer: true for the ninth (or when cancelled).
  asio::awaitable<bool> wait_turn(HandlerContext& ctx, const FragmentSenderPool& pool) {
    const bool ninth = arrived.fetch_add(1) + 1 == 9;
    while (arrived.load() < 9 && !ctx.state->is_cancelled()) co_await sleep_for(std::chrono::milliseconds(2));
    if (!ninth) co_return false;
    while (pool.permits().available() > 0 && !ctx.state->is_cancelled())
      co_await sleep_for(std::chrono::milliseconds(2));
    co_return true;
  }
};

}  // namespace orv::rpc::testing
