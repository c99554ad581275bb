#include "wire/router_loop.h"

#include <chrono>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orv::wire {

namespace {
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

bool drop_this(const std::atomic<uint64_t>& every, std::atomic<uint64_t>& counter) {
  const uint64_t n = every.load();
  if (n == 0) return false;
  return (counter.fetch_add(1) + 1) % n == 0;
}
}  // namespace

asio::awaitable<void> router_loop(std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<Router> router,
                                  std::shared_ptr<std::atomic<uint64_t>> drop_every,
                                  std::shared_ptr<std::atomic<uint64_t>> drop_counter,
                                  std::shared_ptr<Transport> transport,
                                  std::shared_ptr<std::atomic<uint64_t>> unroutable) {
  using namespace asio::experimental::awaitable_operators;
  auto exec = co_await asio::this_coro::executor;
  auto wake = std::make_shared<WakeChannel>(exec, 1);
  router->set_wake([wake] { wake->try_send(asio::error_code{}, true); });
  asio::steady_timer idle(exec);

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
      idle.expires_after(kRouterIdleCheck);
      co_await (wake->async_receive(kAsTuple) || idle.async_wait(kAsTuple));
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
    if (batch.size() > kRouterBatch)
      batch.clear();
    else
      for (auto& [dest, packets] : batch) packets.clear();
    if (!dropped) put(std::move(*item));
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
      for (auto& p : packets) co_await transport->send_datagram(p, dest.direct_addr());
      packets.clear();
    }
  }
  router->set_wake(nullptr);
}

}  // namespace orv::wire
