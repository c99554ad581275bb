// Test helper: nine calls whose large replies are wanted at the same moment.
// Each waits until all nine have arrived; the last to arrive waits further,
// until the other eight replies hold every one of the node's sender permits,
// so that its own reply finds none free however slowly the machine runs.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/async.h"
#include "rpc/fragment_sender.h"
#include "rpc/server.h"

namespace orv::rpc::testing {

struct NineLargeReplies {
  std::atomic<int> arrived{0};
  // Set by the handler once the ninth's reply has left it.
  std::atomic<bool> ninth_answered{false};

  // Returns when this call may answer (at once when it is cancelled): true
  // for the ninth.
  asio::awaitable<bool> wait_turn(HandlerContext& ctx, const FragmentSenderPool& pool) {
    const bool ninth = arrived.fetch_add(1) + 1 == 9;
    while (arrived.load() < 9 && !ctx.state->is_cancelled()) co_await sleep_for(std::chrono::milliseconds(2));
    if (!ninth) co_return false;
    while (pool.permits().available() > 0 && !ctx.state->is_cancelled())
      co_await sleep_for(std::chrono::milliseconds(2));
    co_return true;
  }

  // From a plain thread: whether the ninth has answered within `limit`.
  // Nine handlers, eight 1 MiB bodies and the start of eight transfers may
  // take a while on a machine running many tests at once.
  bool wait_answered(std::chrono::seconds limit = std::chrono::seconds(60)) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!ninth_answered.load() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ninth_answered.load();
  }
};

}  // namespace orv::rpc::testing
