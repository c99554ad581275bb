// Two buses joined by the point-to-point adapter, in one process and in two.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <set>

#include "bus/event_bus.h"
#include "p2p/orv_adapter.h"
#include "p2p/test_support.h"

namespace orv::p2p {
namespace {

using namespace testing;
using bus::EventBus;

bus::EventBusConfig bus_config(const OrvAdapterConfig& adapter, uint16_t shards) {
  auto b = bus::EventBusConfig::set_adapter(bus::EventBusConfigBuilder{}.num_shards(shards).ring_buffer_capacity(1 << 17),
                                            orv_adapter_config(adapter));
  auto c = bus::EventBusConfig::resolve_defaults(b);
  if (!c) throw std::runtime_error(c.error());
  return *c;
}

std::shared_ptr<EventBus> create(TestRuntime& rt, const bus::EventBusConfig& c) {
  auto r = rt.block_on(EventBus::create(c));
  if (!r) throw std::runtime_error(r.error().to_string());
  return *r;
}

// The responder's bus is created on a helper thread: its construction waits
// for the initiator's handshake.
std::pair<std::shared_ptr<EventBus>, std::shared_ptr<EventBus>> connect_buses(TestRuntime& rt, const PairConfigs& cfg,
                                                                            uint16_t initiator_shards,
                                                                            uint16_t responder_shards) {
  std::shared_ptr<EventBus> responder;
  std::string error;
  std::thread t([&] {
    try {
      responder = create(rt, bus_config(cfg.responder, responder_shards));
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  std::this_thread::sleep_for(50ms);  // let the responder bind before the first message 1
  auto initiator = create(rt, bus_config(cfg.initiator, initiator_shards));
  t.join();
  if (!responder) throw std::runtime_error("responder: " + error);
  return {initiator, responder};
}

// Polls `bus` through cursors until `want` events came or nothing more comes.
std::vector<std::string> poll_all(TestRuntime& rt, EventBus& bus, size_t want, size_t limit,
                                  std::optional<std::string>& cursor) {
  std::vector<std::string> got;
  eventually(
      [&] {
        for (;;) {
          bus::PollRequest req;
          req.limit = limit;
          req.cursor = cursor;
          auto page = rt.block_on(bus.poll(std::move(req)));
          if (!page) throw std::runtime_error(page.error().to_string());
          for (auto& e : page->events) got.emplace_back(e.payload.view());
          cursor = page->next_id;
          if (!page->has_more) break;
        }
        return got.size() >= want;
      },
      30000ms);
  return got;
}

TEST(P2pBus, HundredThousandEventsArrivePolledExactlyOnce) {
  TestRuntime rt;
  PairConfigs cfg = pair_configs();
  cfg.initiator.heartbeat_interval = cfg.responder.heartbeat_interval = 100ms;
  cfg.initiator.session_timeout = cfg.responder.session_timeout = 5s;
  auto [a, b] = connect_buses(rt, cfg, 4, 1);
  constexpr int kEvents = 100'000, kChunk = 2000;
  for (int base = 0; base < kEvents; base += kChunk) {
    for (int i = base; i < base + kChunk; ++i)
      ASSERT_TRUE(a->ingest_raw(bus::RawEvent::from_bytes("{\"n\":" + std::to_string(i) + "}")));
    ASSERT_TRUE(rt.block_on(a->flush()));
  }
  ASSERT_TRUE(rt.block_on(a->shutdown()));
  auto* adapter_a = dynamic_cast<OrvAdapter*>(a->adapter().get());
  ASSERT_NE(adapter_a, nullptr);
  EXPECT_EQ(adapter_a->stats().events_sent, uint64_t(kEvents));

  // A page smaller than what each poll reads: the merge cuts pages.
  std::optional<std::string> cursor;
  auto got = poll_all(rt, *b, kEvents, 777, cursor);
  ASSERT_EQ(got.size(), size_t(kEvents));
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), size_t(kEvents));
  EXPECT_TRUE(unique.count("{\"n\":0}") && unique.count("{\"n\":99999}"));
  auto* adapter_b = dynamic_cast<OrvAdapter*>(b->adapter().get());
  EXPECT_EQ(adapter_b->stats().packets_lost, 0u);
  // Nothing is offered twice once consumed.
  bus::PollRequest again;
  again.cursor = cursor;
  auto page = rt.block_on(b->poll(std::move(again)));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->events.empty());
  EXPECT_FALSE(page->has_more);
  ASSERT_TRUE(rt.block_on(b->shutdown()));
}

TEST(P2pBus, InlinePollsAndRuntimePollsShareOneCursor) {
  TestRuntime rt;
  PairConfigs cfg = pair_configs();
  cfg.initiator.session_timeout = cfg.responder.session_timeout = 5s;
  // Four sending shards into three receiving ones: the merge has work to do.
  auto [a, b] = connect_buses(rt, cfg, 4, 3);
  ASSERT_TRUE(b->polls_inline());
  constexpr int kEvents = 5000;
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(a->ingest_raw(bus::RawEvent::from_bytes("e" + std::to_string(i))));
  ASSERT_TRUE(rt.block_on(a->flush()));
  auto* adapter_b = dynamic_cast<OrvAdapter*>(b->adapter().get());
  ASSERT_TRUE(eventually([&] { return adapter_b->stats().events_received == uint64_t(kEvents); }));
  std::multiset<std::string> got;
  std::optional<std::string> cursor;
  bool more = true;
  for (int page = 0; more; ++page) {
    ASSERT_LT(page, 1000);
    bus::PollRequest req;
    req.limit = 97;
    req.cursor = cursor;
    auto r = page % 2 == 0 ? b->poll_inline(std::move(req)) : rt.block_on(b->poll(std::move(req)));
    ASSERT_TRUE(r) << r.error().to_string();
    for (auto& e : r->events) got.emplace(e.payload.view());
    cursor = r->next_id;
    more = r->has_more;
  }
  EXPECT_EQ(got.size(), size_t(kEvents));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), size_t(kEvents));
  bus::PollRequest again;
  again.cursor = cursor;
  auto last = b->poll_inline(std::move(again));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->events.empty());
  // A bad cursor is refused the same way on both paths.
  bus::PollRequest bad;
  bad.cursor = "not a cursor";
  bus::PollRequest bad2 = bad;
  auto e1 = b->poll_inline(std::move(bad));
  auto e2 = rt.block_on(b->poll(std::move(bad2)));
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e1.error().to_string(), e2.error().to_string());
  ASSERT_TRUE(rt.block_on(a->shutdown()));
  ASSERT_TRUE(rt.block_on(b->shutdown()));
}

// The initiator's bus after its responder went away without a word and
// ten events were sent (and flushed) into the gap. Waits until the
// initiator has probed twice: it had then heard nothing for two heartbeat
// intervals before each probe, so a heartbeat the responder sent before it
// went is not read after the events and taken for a sign that they arrived.
// (One probe was not enough on a loaded machine: a starved receive task
// could still read that heartbeat after it.)
void send_into_the_gap(TestRuntime& rt, PairConfigs& cfg, std::shared_ptr<EventBus>& a, OrvAdapter*& adapter) {
  cfg = pair_configs();
  cfg.initiator.session_timeout = cfg.responder.session_timeout = 30s;
  cfg.initiator.handshake_timeout = 300ms;
  auto [initiator, b] = connect_buses(rt, cfg, 1, 1);
  a = initiator;
  adapter = dynamic_cast<OrvAdapter*>(a->adapter().get());
  const uint64_t attempts = adapter->stats().handshake_attempts;
  ASSERT_TRUE(rt.block_on(b->shutdown()));
  b.reset();
  ASSERT_TRUE(eventually([&] { return adapter->stats().handshake_attempts > attempts + 1; }, 10'000ms));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(a->ingest_raw(bus::RawEvent::from_bytes("void " + std::to_string(i))));
  ASSERT_TRUE(rt.block_on(a->flush()));
}

TEST(P2pBus, EventsSentToAPeerThatWentAwayCountAsDropped) {
  TestRuntime rt;
  PairConfigs cfg;
  std::shared_ptr<EventBus> a;
  OrvAdapter* adapter_a = nullptr;
  ASSERT_NO_FATAL_FAILURE(send_into_the_gap(rt, cfg, a, adapter_a));
  EXPECT_EQ(a->stats().events_dropped, 0u);
  // A responder comes back at the address: the initiator's probe finds it,
  // and the events sent into the gap are counted where the bus reports.
  auto b2 = create(rt, bus_config(cfg.responder, 1));
  ASSERT_TRUE(eventually([&] { return adapter_a->stats().sessions_established == 2; }, 5000ms));
  EXPECT_GE(a->stats().events_dropped, 10u);
  EXPECT_EQ(a->stats().events_dropped, adapter_a->stats().events_unconfirmed);
  ASSERT_TRUE(a->ingest_raw(bus::RawEvent::from_bytes("after")));
  ASSERT_TRUE(rt.block_on(a->flush()));
  std::optional<std::string> cursor;
  EXPECT_EQ(poll_all(rt, *b2, 1, 10, cursor), (std::vector<std::string>{"after"}));
  ASSERT_TRUE(rt.block_on(a->shutdown()));
  ASSERT_TRUE(rt.block_on(b2->shutdown()));
}

// A host that shuts down before the session would have expired gives the
// session up too: what it sent since the peer's last word is counted.
TEST(P2pBus, EventsSentToAPeerThatWentAwayCountAsDroppedAtShutdown) {
  TestRuntime rt;
  PairConfigs cfg;
  std::shared_ptr<EventBus> a;
  OrvAdapter* adapter_a = nullptr;
  ASSERT_NO_FATAL_FAILURE(send_into_the_gap(rt, cfg, a, adapter_a));
  ASSERT_TRUE(rt.block_on(a->shutdown()));
  EXPECT_GE(a->stats().events_dropped, 10u);
  EXPECT_EQ(a->stats().events_dropped, adapter_a->stats().events_unconfirmed);
}

// A peer heard within its heartbeat spacing is alive: what it received
// before this side shut down is not counted lost, whenever its last
// heartbeat happened to come.
TEST(P2pBus, AShutdownBesideALivePeerCountsNothingLost) {
  TestRuntime rt;
  PairConfigs cfg = pair_configs();
  for (auto* c : {&cfg.initiator, &cfg.responder}) {
    c->heartbeat_interval = 5s;
    c->session_timeout = 30s;
  }
  auto [a, b] = connect_buses(rt, cfg, 1, 1);
  constexpr size_t kSent = 300;
  for (size_t i = 0; i < kSent; ++i) ASSERT_TRUE(a->ingest_raw(bus::RawEvent::from_bytes("e" + std::to_string(i))));
  ASSERT_TRUE(rt.block_on(a->flush()));
  std::optional<std::string> cursor;
  ASSERT_EQ(poll_all(rt, *b, kSent, 400, cursor).size(), kSent);
  ASSERT_TRUE(rt.block_on(a->shutdown()));
  EXPECT_EQ(a->stats().events_dropped, 0u);
  ASSERT_TRUE(rt.block_on(b->shutdown()));
}

// Events from the peer that do not fit the receive queue will never be
// polled: the receiving bus counts them as dropped, beside what it polls.
TEST(P2pBus, EventsPastTheReceiveQueueCountAsDroppedWhereTheReceiverLooks) {
  TestRuntime rt;
  PairConfigs cfg = pair_configs();
  cfg.responder.receive_queue_capacity = 1000;
  auto [a, b] = connect_buses(rt, cfg, 1, 1);
  constexpr size_t kSent = 5000;
  for (size_t i = 0; i < kSent; ++i) ASSERT_TRUE(a->ingest_raw(bus::RawEvent::from_bytes("e" + std::to_string(i))));
  ASSERT_TRUE(rt.block_on(a->flush()));
  auto* adapter_b = dynamic_cast<OrvAdapter*>(b->adapter().get());
  ASSERT_TRUE(eventually([&] { return adapter_b->stats().events_received + adapter_b->stats().events_queue_dropped == kSent; }));
  EXPECT_EQ(adapter_b->stats().events_queue_dropped, kSent - 1000);
  EXPECT_EQ(b->stats().events_dropped, kSent - 1000);
  std::optional<std::string> cursor;
  EXPECT_EQ(poll_all(rt, *b, 1000, 400, cursor).size(), 1000u);
  EXPECT_EQ(b->stats().events_dropped, kSent - 1000);
  EXPECT_EQ(a->stats().events_dropped, 0u);
  ASSERT_TRUE(rt.block_on(a->shutdown()));
  ASSERT_TRUE(rt.block_on(b->shutdown()));
}

TEST(P2pBus, InvalidAdapterSettingsFailBusConstruction) {
  TestRuntime rt;
  auto cfg = pair_configs().initiator;
  cfg.heartbeat_interval = 9ms;
  auto r = rt.block_on(EventBus::create(bus_config(cfg, 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "fatal error: invalid config: heartbeat_interval 9ms is below the 10ms minimum");
}

// Reads one byte from `fd` within `wait`.
std::optional<char> read_byte(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, int(wait.count())) <= 0) return std::nullopt;
  char c;
  if (::read(fd, &c, 1) != 1) return std::nullopt;
  return c;
}

TEST(P2pBus, TwoProcessesStayHealthyUntilOneIsKilled) {
  PairConfigs cfg = pair_configs();
  // A timeout a stalled, loaded machine cannot outlast by accident: an expiry
  // mid-stream would re-handshake and strand what was sent on the old session.
  for (auto* c : {&cfg.initiator, &cfg.responder}) {
    c->heartbeat_interval = 50ms;
    c->session_timeout = 1s;
  }
  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  // Forked before any runtime thread exists.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(to_parent[0]);
    int code = 0;
    try {
      TestRuntime rt;
      auto bus = create(rt, bus_config(cfg.responder, 1));
      if (!eventually([&] { return rt.block_on(bus->adapter()->is_healthy()); })) code = 2;
      for (int i = 0; i < 1000 && code == 0; ++i)
        if (!bus->ingest_raw(bus::RawEvent::from_bytes("child-" + std::to_string(i)))) code = 3;
      if (code == 0 && !rt.block_on(bus->flush())) code = 4;
      const char ok = code == 0 ? 'H' : 'X';
      (void)!::write(to_parent[1], &ok, 1);
      for (;;) std::this_thread::sleep_for(1s);  // until killed
    } catch (...) {
      code = 5;
    }
    ::_exit(code);
  }
  ::close(to_parent[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } reap{child};
  TestRuntime rt;
  auto bus = create(rt, bus_config(cfg.initiator, 1));
  EXPECT_TRUE(rt.block_on(bus->adapter()->is_healthy()));
  ASSERT_EQ(read_byte(to_parent[0], 10000ms), 'H');
  // Events cross between the processes.
  std::optional<std::string> cursor;
  auto got = poll_all(rt, *bus, 1000, 100, cursor);
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1000u);
  // Heartbeats keep the session alive past several timeouts.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(rt.block_on(bus->adapter()->is_healthy()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  reap.pid = 0;
  EXPECT_TRUE(eventually([&] { return !rt.block_on(bus->adapter()->is_healthy()); }, 10000ms));
  ::close(to_parent[0]);
  ASSERT_TRUE(rt.block_on(bus->shutdown()));
}

}  // namespace
}  // namespace orv::p2p
