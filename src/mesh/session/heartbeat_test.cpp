// The heartbeat tick: what each peer receives and in which order, the
// bounded fan-out that keeps one stalled send from holding up the others,
// and the route and stamp ages it enforces (on a manual clock).
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/async.h"
#include "mesh/session/heartbeat_fanout.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr uint64_t kHeartbeatSec = 1'000'000'000ULL;

TEST(HeartbeatFanOut, AStalledSendCostsOneBoundAndEveryOtherPeerIsServedInOrder) {
  TestRuntime rt;
  auto clock = std::make_shared<ManualClock>();
  std::mutex mu;
  std::map<size_t, std::vector<size_t>> seen;  // target -> sends in the order they finished
  constexpr size_t kTargets = 40, kStalled = 7;
  auto send = [&](size_t i, size_t k) -> asio::awaitable<bool> {
    if (i == kStalled && k == 0) co_await sleep_for(1h);  // never drains
    std::lock_guard lock(mu);
    seen[i].push_back(k);
    co_return i % 5 != 0 || k == 0;  // some pingwave sends fail: they are counted, nothing more
  };
  FanOutLimits limits;
  limits.concurrency = 4;
  limits.send_bound = 100ms;
  limits.start_window = 1h;
  auto stats = rt.block_on(fan_out_sends(kTargets, 2, send, limits, clock));
  EXPECT_EQ(stats.timed_out, 1u);
  EXPECT_EQ(stats.skipped, 0u);
  EXPECT_EQ(stats.failed, kTargets / 5);
  EXPECT_EQ(stats.sent, 2 * kTargets - 1 - kTargets / 5);
  for (size_t i = 0; i < kTargets; ++i) {
    const std::vector<size_t> want = i == kStalled ? std::vector<size_t>{1} : std::vector<size_t>{0, 1};
    EXPECT_EQ(seen[i], want) << i;  // the heartbeat first, then the pingwave, even after a stall
  }
}

TEST(HeartbeatFanOut, TargetsNotStartedWithinTheWindowWaitForTheNextTick) {
  TestRuntime rt;
  auto clock = std::make_shared<ManualClock>();
  std::vector<size_t> served;
  auto send = [&](size_t i, size_t k) -> asio::awaitable<bool> {
    if (k == 1) {
      served.push_back(i);
      clock->advance_ns(kHeartbeatSec);  // each target takes a second of the window
    }
    co_return true;
  };
  FanOutLimits limits;
  limits.concurrency = 1;
  limits.start_window = std::chrono::seconds(3);
  auto stats = rt.block_on(fan_out_sends(10, 2, send, limits, clock));
  // Started at 0, 1, 2 and 3 s; 4 s is past the window.
  EXPECT_EQ(served, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(stats.skipped, 6u);
  EXPECT_EQ(stats.sent, 8u);
}

TEST(HeartbeatFanOut, LimitsForAPeriodEndTheSendPhaseWithinIt) {
  struct Case {
    std::chrono::nanoseconds period, bound, window;
  };
  const Case cases[] = {
      {5s, 1s, 2500ms},      // the default period: the bound is capped at a second
      {400ms, 100ms, 200ms},  // a quarter and a half
      {200ms, 50ms, 100ms},
      {40ms, 50ms, 50ms},  // short periods keep a 50 ms bound and window
      {0ns, 50ms, 50ms},
  };
  for (const auto& c : cases) {
    const auto l = FanOutLimits::for_period(c.period);
    EXPECT_EQ(l.send_bound, c.bound) << c.period.count();
    EXPECT_EQ(l.start_window, c.window) << c.period.count();
    // The last target starts within the window and its two sends are bounded.
    if (c.period >= 200ms) {
      EXPECT_LE(l.start_window + 2 * l.send_bound, c.period);
    }
  }
}

class HeartbeatTick : public ::testing::Test {
 protected:
  void SetUp() override {
    MeshConfig config = test_config(psk);
    config.clock = clock;
    config.heartbeat_interval = 1h;  // the test runs every tick itself
    config.pingwave_spacing = kNever;  // only the ticks send pingwaves, not the new sessions
    node = build(rt, std::move(config));
  }
  void TearDown() override { rt.block_on(node->shutdown()); }
  void tick() { rt.block_on(node->heartbeat_tick_for_testing()); }

  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000 * kHeartbeatSec);
  std::shared_ptr<MeshNode> node;
};

TEST_F(HeartbeatTick, EachPeerGetsOneHeartbeatThenOnePingwavePerTick) {
  TestPeer a, b;
  accept_test_peer(rt, node, a, psk);
  accept_test_peer(rt, node, b, psk);
  // What a peer receives: 'H' for a heartbeat of its session, the pingwave's
  // sequence for a pingwave of this node.
  auto drain = [&](TestPeer& p, size_t want) {
    std::vector<std::string> got;
    std::vector<uint64_t> sequences;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < want && std::chrono::steady_clock::now() < end) {
      auto d = p.socket().recv(50ms);
      if (!d) continue;
      const auto& bytes = d->first;
      if (bytes.size() == kPingwaveLen) {
        EXPECT_EQ(le::u64(bytes.data()), node->node_id());
        EXPECT_EQ(bytes[40], 15);
        EXPECT_EQ(bytes[41], 0);
        EXPECT_EQ(bytes[63], 0);
        sequences.push_back(le::u64(bytes.data() + 32));
        got.push_back("P");
        continue;
      }
      auto parsed = wire::parse_packet(wire::SharedBytes::copy_of(std::span<const uint8_t>(bytes)), PeerEndpoint{});
      if (parsed && parsed->header.is_heartbeat() && parsed->header.session_id == p.session_id()) got.push_back("H");
    }
    return std::make_pair(got, sequences);
  };
  tick();
  tick();
  for (TestPeer* p : {&a, &b}) {
    auto [got, sequences] = drain(*p, 4);
    EXPECT_EQ(got, (std::vector<std::string>{"H", "P", "H", "P"}));
    ASSERT_EQ(sequences.size(), 2u);
    EXPECT_LT(sequences[0], sequences[1]);
  }
  EXPECT_EQ(node->counters().heartbeats_sent.load(), 4u);
  EXPECT_EQ(node->counters().heartbeat_sends_timed_out.load(), 0u);
}

TEST_F(HeartbeatTick, RoutesLiveThreeSessionTimeoutsAndStampsUnderFortySeconds) {
  const uint64_t limit = to_ns(saturating_mul(node->config().session_timeout, 3));
  const auto hop = PeerEndpoint::direct(*SocketAddr::parse("127.0.0.1:9"));
  node->sessions().routes().add_route(0x51, hop);
  node->sessions().peer_stamps().put(0x61, 1, clock->monotonic_ns());
  clock->advance_ns(39'900'000'000ULL);
  node->sessions().peer_stamps().put(0x62, 2, clock->monotonic_ns() + kHeartbeatSec);  // from the future: fresh
  tick();
  EXPECT_TRUE(node->sessions().peer_stamps().get(0x61));
  clock->advance_ns(100'000'000ULL);  // 40.0 s
  tick();
  EXPECT_FALSE(node->sessions().peer_stamps().get(0x61));
  EXPECT_TRUE(node->sessions().peer_stamps().get(0x62));

  // The route was refreshed 40 s ago; exactly the limit keeps it.
  clock->advance_ns(limit - 40 * kHeartbeatSec);
  tick();
  EXPECT_TRUE(node->sessions().routes().entry(0x51));
  clock->advance_ns(1);
  tick();
  EXPECT_FALSE(node->sessions().routes().entry(0x51));
}

}  // namespace
}  // namespace orv::mesh
