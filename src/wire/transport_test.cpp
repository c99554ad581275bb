#include "wire/transport.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "wire/router_loop.h"

namespace orv::wire {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const SocketAddr kLoopback = SocketAddr::v4({127, 0, 0, 1}, 0);

std::shared_ptr<Transport> bind_local(asio::io_context& io) {
  auto t = Transport::bind(io, kLoopback, 1 << 20, 1 << 20);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return *t;
}

// Runs `task` on `io` until it finishes.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
    io.stop();
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

void run_void(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    io.stop();
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
}

Bytes bytes_of(const SharedBytes& b) { return Bytes(b.data(), b.data() + b.size()); }

struct CaptureTunnel : RelayTunnel {
  std::vector<Bytes> frames;
  bool closed = false;
  bool stall = false;
  asio::awaitable<bool> push(SharedBytes frame) override {
    if (stall) {
      asio::steady_timer t(co_await asio::this_coro::executor, 1h);
      co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (closed) co_return false;
    frames.push_back(bytes_of(frame));
    co_return true;
  }
};

TEST(WireTransport, RelayFrameLayout) {
  Bytes payload = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(bytes_of(relay_frame(258, payload)), (Bytes{0x10, 0x00, 0x00, 0x01, 0x02, 0xAA, 0xBB, 0xCC}));
}

TEST(WireTransport, DeadlineTexts) {
  EXPECT_EQ(format_deadline(5s), "5s");
  EXPECT_EQ(format_deadline(1500ms), "1.5s");
  EXPECT_EQ(format_deadline(500ms), "500ms");
  EXPECT_EQ(format_deadline(1234567891ns), "1.234567891s");
  EXPECT_EQ(format_deadline(1us), "1\xC2\xB5s");
  EXPECT_EQ(format_deadline(1500ns), "1.5\xC2\xB5s");
  EXPECT_EQ(format_deadline(999ns), "999ns");
  EXPECT_EQ(format_deadline(0ns), "0ns");
}

TEST(WireTransport, RelaySendThroughTunnelReportsPayloadLength) {
  asio::io_context io;
  auto t = bind_local(io);
  auto relay = SocketAddr::v4({192, 0, 2, 9}, 7000);
  auto tunnel = std::make_shared<CaptureTunnel>();
  t->relay_tunnels().insert(relay, tunnel);
  auto r = run(io, t->send_to_peer(PeerEndpoint::via_relay(relay, 258), SharedBytes::copy_of(Bytes{1, 2, 3})));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
  ASSERT_EQ(tunnel->frames.size(), 1u);
  EXPECT_EQ(tunnel->frames[0], (Bytes{0x10, 0, 0, 1, 2, 1, 2, 3}));

  tunnel->closed = true;
  auto closed = run(io, t->send_to_peer(PeerEndpoint::via_relay(relay, 258), SharedBytes::copy_of(Bytes{1})));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "relay tunnel closed");
  EXPECT_EQ(closed.error().code, std::make_error_code(std::errc::broken_pipe));
}

TEST(WireTransport, RelaySendWithoutTunnelGoesToTheRelayAddress) {
  asio::io_context io;
  auto t = bind_local(io);
  auto relay = bind_local(io);
  auto ep = PeerEndpoint::via_relay(relay->bound_address(), 5);
  auto sent = run(io, t->send_to_peer(ep, SharedBytes::copy_of(Bytes{9, 8})));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 2u);
  auto got = run(io, relay->recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(bytes_of(got->bytes), (Bytes{0x10, 0, 0, 0, 5, 9, 8}));
  EXPECT_EQ(got->from, t->bound_address());
}

TEST(WireTransport, DeadlineTextNamesEndpointAndSpan) {
  asio::io_context io;
  auto t = bind_local(io);
  t->set_deadline_divisor_for_testing(1000);  // 5 s becomes 5 ms of real waiting
  auto relay = SocketAddr::v4({192, 0, 2, 9}, 7000);
  auto tunnel = std::make_shared<CaptureTunnel>();
  tunnel->stall = true;
  t->relay_tunnels().insert(relay, tunnel);
  auto r = run(io, t->send_routed(PeerEndpoint::via_relay(relay, 5), SharedBytes::copy_of(Bytes{1}), 5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "send to relay:192.0.2.9:7000#5 exceeded the 5s datagram deadline");
}

TEST(WireTransport, SendOrFailDelivers) {
  asio::io_context io;
  auto a = bind_local(io);
  auto b = bind_local(io);
  auto r = run(io, a->send_or_fail(b->bound_address(), SharedBytes::copy_of(Bytes{7}), 5s));
  EXPECT_TRUE(r);
  auto got = run(io, b->recv());
  ASSERT_TRUE(got);
  EXPECT_EQ(bytes_of(got->bytes), Bytes{7});
}

TEST(WireTransport, ReceivedDatagramsOutliveLaterReceives) {
  asio::io_context io;
  auto a = bind_local(io);
  auto b = bind_local(io);
  run(io, a->send_datagram(Bytes{1, 1, 1}, b->bound_address()));
  run(io, a->send_datagram(Bytes{2, 2}, b->bound_address()));
  auto first = run(io, b->recv());
  auto second = run(io, b->recv());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(bytes_of(first->bytes), (Bytes{1, 1, 1}));
  EXPECT_EQ(bytes_of(second->bytes), (Bytes{2, 2}));
}

TEST(WireTransport, BindFailureReportsTheSystemError) {
  asio::io_context io;
  auto a = bind_local(io);
  auto again = Transport::bind(io, a->bound_address(), 1 << 16, 1 << 16);
  ASSERT_FALSE(again);  // no address reuse: the port is taken
  EXPECT_TRUE(again.error() == std::errc::address_in_use) << again.error().message();
}

TEST(WireTransport, ProbeBurstWithZeroWindowSendsFour) {
  asio::io_context io;
  auto a = bind_local(io);
  auto b = bind_local(io);
  std::array<std::chrono::nanoseconds, 3> schedule{0ms, 100ms, 250ms};
  run_void(io, transport_timer_task(a, b->bound_address(), SharedBytes::copy_of(Bytes{0x50}), schedule, 0ms));
  int got = 0;
  for (int i = 0; i < 4; ++i) got += run(io, b->recv()).has_value();
  EXPECT_EQ(got, 4);
  // Nothing more was sent.
  bool more = false;
  run(io, [](std::shared_ptr<Transport> b, bool& more) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    auto r = co_await (b->recv() || t.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    more = r.index() == 0;
    co_return true;
  }(b, more));
  EXPECT_FALSE(more);
}

TEST(WireTransport, QueuedSendWorkerTalliesAndRefundsFailures) {
  asio::io_context io;
  auto a = bind_local(io);
  auto b = bind_local(io);
  auto relay = SocketAddr::v4({192, 0, 2, 1}, 1);
  auto dead = std::make_shared<CaptureTunnel>();
  dead->closed = true;
  a->relay_tunnels().insert(relay, dead);

  auto table = StreamTable::make(1, false);
  table->open_stream(3);
  auto entry = table->get(3);
  auto queue = std::make_shared<SendQueue>(io);
  auto tally = std::make_shared<SendTally>();
  for (uint8_t i = 0; i < 3; ++i)
    queue->push(SendJob{PeerEndpoint::direct(b->bound_address()), SharedBytes::copy_of(Bytes{i}), std::nullopt});
  auto ok = table->try_reserve_credit(3, 1000);
  auto bad = table->try_reserve_credit(3, 500);
  queue->push(SendJob{PeerEndpoint::direct(b->bound_address()), SharedBytes::copy_of(Bytes{9}), std::move(ok.permit)});
  queue->push(SendJob{PeerEndpoint::via_relay(relay, 2), SharedBytes::copy_of(Bytes{1}), std::move(bad.permit)});
  queue->close();
  run_void(io, transport_send_task(queue, a, tally));
  EXPECT_EQ(tally->delivered.load(), 4u);
  EXPECT_EQ(tally->failed.load(), 1u);
  EXPECT_TRUE(tally->finished.load());
  EXPECT_FALSE(queue->busy());
  // The delivered send keeps its credit spent; the failed one got its 500 back.
  EXPECT_EQ(entry->credit.load(), 65536u - 1000u);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(run(io, b->recv()));
}

TEST(WireRouterLoop, PerDestinationOrderAndRelayItems) {
  asio::io_context io;
  auto tx = bind_local(io);
  auto d1 = bind_local(io);
  auto d2 = bind_local(io);
  auto router = *Router::make(4, 1024);
  for (uint32_t i = 0; i < 100; ++i) {
    Bytes p(4);
    for (int k = 0; k < 4; ++k) p[size_t(k)] = uint8_t(i >> (8 * k));
    auto dest = i % 2 ? d2->bound_address() : d1->bound_address();
    std::optional<uint64_t> stream;
    if (i % 3 == 0) stream = 7;
    ASSERT_TRUE(router->enqueue(OutboundItem{PeerEndpoint::direct(dest), SharedBytes::copy_of(p), stream}));
  }
  router->enqueue(OutboundItem{PeerEndpoint::via_relay(SocketAddr::v4({192, 0, 2, 1}, 1), 3),
                               SharedBytes::copy_of(Bytes{1}), std::nullopt});
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto drop_every = std::make_shared<std::atomic<uint64_t>>(0);
  auto drop_counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto unroutable = std::make_shared<std::atomic<uint64_t>>(0);
  asio::co_spawn(io, router_loop(running, router, drop_every, drop_counter, tx, unroutable), asio::detached);

  auto collect = [](std::shared_ptr<Transport> d, size_t n) -> asio::awaitable<std::vector<uint32_t>> {
    std::vector<uint32_t> out;
    while (out.size() < n) {
      auto r = co_await d->recv();
      if (!r) break;
      uint32_t v = 0;
      for (int k = 3; k >= 0; --k) v = v << 8 | r->bytes[size_t(k)];
      out.push_back(v);
    }
    co_return out;
  };
  auto got1 = run(io, collect(d1, 50));
  auto got2 = run(io, collect(d2, 50));
  running->store(false);
  io.restart();
  io.run_for(20ms);
  EXPECT_EQ(got1.size(), 50u);
  EXPECT_EQ(got2.size(), 50u);
  EXPECT_EQ(unroutable->load(), 1u);
  // Each destination gets its packets in the order the router task took them:
  // items of one queue keep their order, so within each queue's share the
  // sequence only grows.
  for (auto* got : {&got1, &got2}) {
    uint32_t last_stream = 0, last_main = 0;
    bool seen_stream = false, seen_main = false;
    for (uint32_t v : *got) {
      if (v % 3 == 0) {
        if (seen_stream) {
          EXPECT_GT(v, last_stream);
        }
        last_stream = v;
        seen_stream = true;
      } else {
        if (seen_main) {
          EXPECT_GT(v, last_main);
        }
        last_main = v;
        seen_main = true;
      }
    }
  }
  EXPECT_EQ(router->pending(), 0u);
}

TEST(WireRouterLoop, DropEveryThirdItem) {
  asio::io_context io;
  auto tx = bind_local(io);
  auto d = bind_local(io);
  auto router = *Router::make(1, 64);
  for (uint8_t i = 1; i <= 9; ++i)
    router->enqueue(OutboundItem{PeerEndpoint::direct(d->bound_address()), SharedBytes::copy_of(Bytes{i}), std::nullopt});
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto drop_every = std::make_shared<std::atomic<uint64_t>>(3);
  auto drop_counter = std::make_shared<std::atomic<uint64_t>>(0);
  auto unroutable = std::make_shared<std::atomic<uint64_t>>(0);
  asio::co_spawn(io, router_loop(running, router, drop_every, drop_counter, tx, unroutable), asio::detached);
  std::vector<uint8_t> got;
  for (int i = 0; i < 6; ++i) got.push_back(run(io, d->recv())->bytes[0]);
  running->store(false);
  io.restart();
  io.run_for(20ms);
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 4, 5, 7, 8}));
  EXPECT_EQ(drop_counter->load(), 9u);
}

}  // namespace
}  // namespace orv::wire
