#include "wire/transport.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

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

// ---- Own receive thread ----

std::shared_ptr<Transport> bind_own_thread(asio::io_context& io) {
  auto t = Transport::bind(io, kLoopback, 1 << 20, 1 << 20, TransportOptions{.own_receive_thread = true});
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return *t;
}

// What a receiver saw, in arrival order; the first byte of each datagram.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> firsts;
  std::atomic<uint64_t> calls{0};
  // Set once the receiver was taken away: a call after that is a fault.
  std::atomic<bool> gone{false};
  std::atomic<uint64_t> late_calls{0};

  bool wait_for_count(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return firsts.size() >= n; });
  }
};

// `dwell`: how long each call stays busy, which makes a call in progress
// likely whenever the handing is ended.
Transport::Receiver receiver_into(std::shared_ptr<Seen> seen,
                                  std::chrono::microseconds dwell = std::chrono::microseconds(0)) {
  return [seen, dwell](std::vector<Datagram>& batch) {
    if (seen->gone.load()) seen->late_calls.fetch_add(1);
    seen->calls.fetch_add(1);
    {
      std::lock_guard lock(seen->mu);
      for (const Datagram& d : batch) seen->firsts.push_back(d.bytes.size() ? d.bytes.data()[0] : 0);
      seen->cv.notify_all();
    }
    const auto until = std::chrono::steady_clock::now() + dwell;
    while (std::chrono::steady_clock::now() < until) {
    }
    // A call still running when the handing ended is as much a fault.
    if (seen->gone.load()) seen->late_calls.fetch_add(1);
  };
}

TEST(WireTransport, OwnThreadHandsTheReceiverEveryDatagramInOrderAfterWhatRecvReadAhead) {
  asio::io_context io;
  auto a = bind_local(io);
  auto b = bind_own_thread(io);
  EXPECT_NE(b->bound_address().port(), 0);
  // recv() waits on the thread's wake-up and reads ahead what else waits.
  for (uint8_t i = 0; i < 3; ++i) run(io, a->send_datagram(Bytes{i}, b->bound_address()));
  auto first = run(io, b->recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(bytes_of(first->bytes), Bytes{0});
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(b->set_receiver(receiver_into(seen)));
  for (uint8_t i = 3; i < 200; ++i) run(io, a->send_datagram(Bytes{i}, b->bound_address()));
  ASSERT_TRUE(seen->wait_for_count(199));
  std::vector<uint8_t> expected;
  for (uint8_t i = 1; i < 200; ++i) expected.push_back(i);
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->firsts, expected);
}

// A socket with many datagrams waiting is read in batches larger than one
// receive block: every datagram arrives whole, in order, from its sender,
// and one a receiver keeps is not overwritten by the reads after it, with
// and without coalescing offered.
TEST(WireTransport, OwnThreadReadsLongBacklogsWholeAndKeptDatagramsStayIntact) {
  for (const bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "with offload" : "without offload");
    asio::io_context io;
    auto a = bind_local(io);
    auto t = Transport::bind(io, kLoopback, 1 << 22, 1 << 20,
                             TransportOptions{.udp_offload = offload, .own_receive_thread = true});
    ASSERT_TRUE(t);
    auto b = *t;
    constexpr size_t kCount = 150;
    auto content = [](size_t i) {
      Bytes d(1 + (i * 37) % 1400);
      for (size_t j = 0; j < d.size(); ++j) d[j] = uint8_t(i + j * 7);
      return d;
    };
    // Queued before anything reads, so the reads find a long backlog.
    for (size_t i = 0; i < kCount; ++i) run(io, a->send_datagram(content(i), b->bound_address()));
    struct Got {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<Datagram> kept;
      std::vector<Bytes> copies;
      std::vector<SocketAddr> sources;
      size_t largest_batch = 0;
    };
    auto got = std::make_shared<Got>();
    ASSERT_TRUE(b->set_receiver([got](std::vector<Datagram>& batch) {
      std::lock_guard lock(got->mu);
      got->largest_batch = std::max(got->largest_batch, batch.size());
      for (const Datagram& d : batch) {
        got->kept.push_back(d);
        got->copies.push_back(bytes_of(d.bytes));
        got->sources.push_back(d.from);
      }
      got->cv.notify_all();
    }));
    {
      std::unique_lock lock(got->mu);
      ASSERT_TRUE(got->cv.wait_for(lock, 10s, [&] { return got->copies.size() >= kCount; }));
    }
    ASSERT_TRUE(b->set_receiver(nullptr));
    std::lock_guard lock(got->mu);
    ASSERT_EQ(got->copies.size(), kCount);
    EXPECT_GT(got->largest_batch, size_t{32});
    for (size_t i = 0; i < kCount; ++i) {
      EXPECT_EQ(got->copies[i], content(i)) << i;
      EXPECT_EQ(bytes_of(got->kept[i].bytes), content(i)) << i;
      EXPECT_EQ(got->sources[i], a->bound_address()) << i;
    }
  }
}

// The largest packet fills a receive slot exactly; a longer datagram is cut
// to that size rather than read past its slot.
TEST(WireTransport, OwnThreadReceivesTheLargestPacketWhole) {
  for (const bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "with offload" : "without offload");
    asio::io_context io;
    auto a = bind_local(io);
    auto t = Transport::bind(io, kLoopback, 1 << 22, 1 << 20,
                             TransportOptions{.udp_offload = offload, .own_receive_thread = true});
    ASSERT_TRUE(t);
    auto b = *t;
    const std::vector<size_t> sizes = {kMaxPacketLen - 1, kMaxPacketLen, kMaxPacketLen + 1};
    auto content = [](size_t n, size_t i) {
      Bytes d(n);
      for (size_t j = 0; j < n; ++j) d[j] = uint8_t(i * 31 + j * 13 + (j >> 8));
      return d;
    };
    struct Got {
      std::mutex mu;
      std::condition_variable cv;
      std::vector<Bytes> copies;
    };
    auto got = std::make_shared<Got>();
    ASSERT_TRUE(b->set_receiver([got](std::vector<Datagram>& batch) {
      std::lock_guard lock(got->mu);
      for (const Datagram& d : batch) got->copies.push_back(bytes_of(d.bytes));
      got->cv.notify_all();
    }));
    for (size_t i = 0; i < sizes.size(); ++i) run(io, a->send_datagram(content(sizes[i], i), b->bound_address()));
    {
      std::unique_lock lock(got->mu);
      ASSERT_TRUE(got->cv.wait_for(lock, 10s, [&] { return got->copies.size() >= sizes.size(); }));
    }
    ASSERT_TRUE(b->set_receiver(nullptr));
    std::lock_guard lock(got->mu);
    ASSERT_EQ(got->copies.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
      Bytes want = content(sizes[i], i);
      if (want.size() > kMaxPacketLen) want.resize(kMaxPacketLen);
      EXPECT_EQ(got->copies[i], want) << sizes[i];
    }
  }
}

TEST(WireTransport, OwnThreadReceiveWaitEndsAtItsDeadlineAndTheNextOneStillWakes) {
  asio::io_context io;
  auto a = bind_local(io);
  auto b = bind_own_thread(io);
  // What a receive wait that did not reach its deadline got.
  auto timed = [](std::shared_ptr<Transport> b)
      -> asio::awaitable<std::optional<Result<Datagram, std::error_code>>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto r = co_await (b->recv() || t.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
  };
  // Nothing was sent yet, so the wait ends at its deadline, or with a stray
  // datagram that another process on this loopback sent to a port it used
  // before; never with an error.
  auto first = run(io, timed(b));
  if (first) {
    ASSERT_TRUE(*first) << first->error().message();
    EXPECT_NE((*first)->from, a->bound_address());
  }
  run(io, a->send_datagram(Bytes{5}, b->bound_address()));
  for (;;) {
    auto got = run(io, b->recv());
    ASSERT_TRUE(got);
    if (got->from != a->bound_address()) continue;  // a stray
    EXPECT_EQ(bytes_of(got->bytes), Bytes{5});
    break;
  }
}

TEST(WireTransport, OwnThreadSendsMeetingAFullSocketWaitForRoom) {
  asio::io_context io;
  auto a = bind_local(io);
  auto b = bind_own_thread(io);
  std::vector<SharedBytes> packets;
  for (uint8_t i = 0; i < 5; ++i) packets.push_back(SharedBytes::copy_of(Bytes{i, i}));
  // Each stop reads as a full socket: the send waits for the receive
  // thread to see room, twice, and then goes on where it stopped.
  b->stop_next_send_for_testing(1);
  b->stop_next_send_for_testing(2);
  const BatchSent sent = run(io, b->send_batch(packets, a->bound_address()));
  EXPECT_EQ(sent.sent, 5u);
  EXPECT_FALSE(sent.error);
  for (uint8_t i = 0; i < 5; ++i) {
    auto got = run(io, a->recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(bytes_of(got->bytes), (Bytes{i, i}));
  }
  // A datagram and a reply from a plain thread go out as well.
  EXPECT_TRUE(run(io, b->send_datagram(Bytes{9}, a->bound_address())));
  EXPECT_TRUE(b->send_datagram_within(Bytes{10}, a->bound_address(), 100ms));
  for (uint8_t v : {9, 10}) {
    auto got = run(io, a->recv());
    ASSERT_TRUE(got);
    EXPECT_EQ(bytes_of(got->bytes), Bytes{v});
  }
}

TEST(WireTransport, OwnThreadStoppedEndsEveryWait) {
  asio::io_context io;
  auto a = bind_local(io);
  auto b = bind_own_thread(io);
  b->stop_receive_thread();
  auto got = run(io, b->recv());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), asio::error::operation_aborted);
  std::vector<SharedBytes> packets{SharedBytes::copy_of(Bytes{1}), SharedBytes::copy_of(Bytes{2})};
  b->stop_next_send_for_testing(1);
  const BatchSent sent = run(io, b->send_batch(packets, a->bound_address()));
  EXPECT_EQ(sent.sent, 1u);
  EXPECT_EQ(sent.error, asio::error::operation_aborted);
  b->stop_receive_thread();  // a second stop changes nothing
}

TEST(WireTransport, DefaultModeHasNoReceiver) {
  asio::io_context io;
  auto a = bind_local(io);
  auto r = a->set_receiver([](std::vector<Datagram>&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::operation_not_supported);
  a->stop_receive_thread();
  EXPECT_TRUE(run(io, a->send_datagram(Bytes{1}, a->bound_address())));
  EXPECT_TRUE(run(io, a->recv()));
}

// However the handing ends while datagrams keep arriving, it ends at once:
// no call of the receiver runs after it, and its state is let go.
TEST(WireTransport, OwnThreadEndsHandingAtOnceWhileDatagramsArrive) {
  enum class End { Unset, Stop, Drop };
  for (End end : {End::Unset, End::Stop, End::Drop}) {
    SCOPED_TRACE(int(end));
    asio::io_context io;
    auto b = bind_own_thread(io);
    const SocketAddr to = b->bound_address();
    auto seen = std::make_shared<Seen>();
    std::weak_ptr<Seen> watch = seen;
    ASSERT_TRUE(b->set_receiver(receiver_into(seen, 200us)));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> blasted{0};
    std::thread blaster([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_storage ss{};
      const socklen_t len = to.to_sockaddr(ss);
      const uint8_t byte = 1;
      while (!stop.load()) {
        if (::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&ss), len) == 1) blasted.fetch_add(1);
      }
      ::close(fd);
    });
    ASSERT_TRUE(seen->wait_for_count(200));
    switch (end) {
      case End::Unset:
        ASSERT_TRUE(b->set_receiver(nullptr));
        break;
      case End::Stop:
        b->stop_receive_thread();
        break;
      case End::Drop:
        b.reset();
        break;
    }
    seen->gone = true;
    const uint64_t calls = seen->calls.load();
    // Datagrams go on arriving (or being refused) for a while after.
    const uint64_t mark = blasted.load();
    while (blasted.load() < mark + 2000) std::this_thread::yield();
    stop = true;
    blaster.join();
    EXPECT_EQ(seen->late_calls.load(), 0u);
    EXPECT_EQ(seen->calls.load(), calls);
    if (end == End::Unset) {
      // The old receiver went with the call that took it away.
      seen.reset();
      EXPECT_TRUE(watch.expired());
    }
    if (end == End::Drop) {
      seen.reset();
      EXPECT_TRUE(watch.expired());
    }
  }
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

// The router task's idle wait ends on a wake-up raised before it starts, and
// on one raised from another thread while it waits; a wake-up it has seen
// does not end the next wait. The waits are long enough that a wake-up lost
// on the way would show as a wait still running.
TEST(WireRouterLoop, AWakeUpEndsTheIdleWaitWhenItComesBeforeOrDuringIt) {
  using Clock = std::chrono::steady_clock;
  asio::io_context io;
  auto idle = std::make_shared<RouterIdleWait>(io.get_executor());

  // Runs a wait of ten minutes until it ends or `within` has passed.
  auto ends_within = [&](std::chrono::milliseconds within, const std::function<void()>& meanwhile) {
    bool ended = false;
    asio::co_spawn(io, idle->wait(std::chrono::minutes(10)), [&](std::exception_ptr) { ended = true; });
    io.restart();
    std::thread side(meanwhile);
    const auto deadline = Clock::now() + within;
    while (!ended && Clock::now() < deadline) io.run_for(std::chrono::milliseconds(10));
    side.join();
    return ended;
  };

  idle->wake();
  EXPECT_TRUE(ends_within(std::chrono::seconds(10), [] {})) << "a wake-up raised before the wait was lost";

  // Seen once, it is gone: this wait lasts its whole time.
  const auto t0 = Clock::now();
  run_void(io, idle->wait(std::chrono::milliseconds(30)));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(30));

  for (int round = 0; round < 50; ++round) {
    // From another thread, now or while the task waits: both end the wait.
    const bool ended = ends_within(std::chrono::seconds(10), [&] {
      if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      idle->wake();
    });
    ASSERT_TRUE(ended) << "round " << round << ": a wake-up from another thread was lost";
  }
}

}  // namespace
}  // namespace orv::wire
