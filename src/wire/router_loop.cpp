/*
 * Moves packets from the router to the socket and sleeps on a timer when the router is empty. The
 * loop installs a callback in the router that raises a flag and, if the loop is parked, posts a
 * cancel of that timer. After each sleep the loop checks its running flag and queues again, so a
 * wake-up carries no data. Items without a direct address are counted and released.
 */
#include "wire/router_loop.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orv::wire {

namespace {
// A cancelled wait comes back as an error code in a tuple, so a wake-up ends the co_await without
// an exception.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool drop_this(const std::atomic<uint64_t>& every, std::atomic<uint64_t>& counter) {
  // Read once, so a setting changed to 0 meanwhile cannot reach the modulo. With n = 3 and the
  // counter at 0, the third call returns true.
  const uint64_t n = every.load();
  if (n == 0) return false;
  return (counter.fetch_add(1) + 1) % n == 0;
}
}  // namespace

void RouterIdleWait::wake() {
  // Until the task clears the flag, only the first wake-up can post a cancel.
  if (raised_.exchange(true)) return;
  // The timer is the task's: its cancel goes to the task's strand.
  if (parked_.load()) asio::post(executor_, [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> RouterIdleWait::wait(std::chrono::milliseconds most) {
  if (raised_.exchange(false)) co_return;
  timer_.expires_after(most);
  // Parked before the last look: a wake-up raised after it sees the task
  // parked and cancels the wait; one raised before it is seen here.
  parked_.store(true);
  if (!raised_.load()) co_await timer_.async_wait(kAsTuple);
  parked_.store(false);
  // The task looks at its queues next, which covers any wake-up so far.
  raised_.store(false);
}

asio::awaitable<void> router_loop(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<Router> router,
                                  std::shared_ptr<std::atomic<uint64_t>> drop_every,
                                  std::shared_ptr<std::atomic<uint64_t>> drop_counter,
                                  std::shared_ptr<Transport> transport,
                                  std::shared_ptr<std::atomic<uint64_t>> unroutable) {
  auto exec = co_await asio::this_coro::executor;
  auto idle = std::make_shared<RouterIdleWait>(exec);
  router->set_wake([weak = std::weak_ptr<RouterIdleWait>(idle)] {
    if (auto w = weak.lock()) w->wake();
  });

  // Destinations in first-seen order, each with its packets in taken order.
  std::vector<std::pair<PeerEndpoint, std::vector<SharedBytes>>> batch;
  auto put = [&](OutboundItem&& item) {
    for (auto& [dest, packets] : batch) {
      if (dest == item.destination) {
        packets.push_back(std::move(item.bytes));
        return;
      }
    }
    batch.emplace_back(std::move(item.destination), std::vector<SharedBytes>{std::move(item.bytes)});
  };

  while (running->load()) {
    auto item = router->dequeue();
    if (!item) {
      co_await idle->wait(kRouterIdleCheck);
      continue;
    }
    const bool dropped = drop_this(*drop_every, *drop_counter);
    if (router->pending() == 0) {
      if (dropped) continue;
      if (item->destination.is_direct())
        co_await transport->send_datagram(item->bytes, item->destination.direct_addr());
      else
        unroutable->fetch_add(1);
      continue;
    }
    // Emptied entries stay so their vectors are reused. Up to 64 may stay and a round may add 64
    // more, so the list peaks at 128 destinations.
    if (batch.size() > kRouterBatch)
      batch.clear();
    else
      for (auto& [dest, packets] : batch) packets.clear();
    if (!dropped) put(std::move(*item));
    // Starts at 1 for the item already taken; dropped items use up the 64 too.
    for (size_t taken = 1; taken < kRouterBatch && running->load(); ++taken) {
      auto more = router->dequeue();
      if (!more) break;
      if (!drop_this(*drop_every, *drop_counter)) put(std::move(*more));
    }
    for (auto& [dest, packets] : batch) {
      if (packets.empty()) continue;
      if (!dest.is_direct()) {
        unroutable->fetch_add(packets.size());
        packets.clear();
        continue;
      }
      // Packets already taken still go out if running is cleared during the sends.
      for (auto& p : packets) co_await transport->send_datagram(p, dest.direct_addr());
      packets.clear();
    }
  }
  router->set_wake(nullptr);
}

}  // namespace orv::wire
