// The session registry's plain tables: routes and liveness, driven by a
// manual clock.
#include <gtest/gtest.h>

#include "mesh/session/peer_liveness.h"
#include "mesh/session/route_table.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace std::chrono_literals;
constexpr uint64_t kSec = 1'000'000'000;

PeerEndpoint ep(uint16_t port, uint8_t last = 1) { return PeerEndpoint::direct(SocketAddr::v4({127, 0, 0, last}, port)); }

TEST(RouteTable, SlotsSequencesAndLifetime) {
  auto clock = std::make_shared<ManualClock>();
  RouteTable t(90 * kSec, clock);
  const uint64_t s0 = t.add_route(7, ep(1));
  EXPECT_EQ(t.best(7)->next_hop, ep(1));
  EXPECT_EQ(t.reachable(), 1u);
  // Unchanged but for the set-time: the sequence stays.
  EXPECT_EQ(t.add_route(7, ep(1)), s0);
  // The neighbour slot wins a tie of metrics.
  const uint64_t s1 = t.set_neighbour_route(7, ep(2), 7);
  EXPECT_NE(s1, s0);
  EXPECT_EQ(t.best(7)->next_hop, ep(2));
  // A slot exactly at the lifetime is usable; a moment later it is not.
  clock->advance_ns(90 * kSec);
  EXPECT_TRUE(t.best(7));
  clock->advance_ns(1);
  EXPECT_FALSE(t.best(7));
  EXPECT_EQ(t.expire(90 * kSec), 1u);
  EXPECT_EQ(t.reachable(), 0u);
  EXPECT_EQ(t.size(), 0u);
}

TEST(RouteTable, ExpiryKeepsAnEntryWithOneFreshSlot) {
  auto clock = std::make_shared<ManualClock>();
  RouteTable t(100 * kSec, clock);
  t.add_route(1, ep(1));
  clock->advance_ns(50 * kSec);
  const uint64_t before = t.set_neighbour_route(1, ep(2), 1);
  clock->advance_ns(60 * kSec);
  EXPECT_EQ(t.expire(100 * kSec), 0u);
  auto e = t.entry(1);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->explicit_route);
  EXPECT_TRUE(e->neighbour_route);
  EXPECT_NE(e->sequence, before);
  EXPECT_EQ(t.reachable(), 1u);
}

TEST(RouteTable, WithdrawOnlyRoutesInUseThroughThePeer) {
  auto clock = std::make_shared<ManualClock>();
  RouteTable t(100 * kSec, clock);
  t.set_neighbour_route(8, ep(5), 5);  // through the peer, but stale by the time it fails
  clock->advance_ns(101 * kSec);
  t.add_route(8, ep(9));               // the usable route goes elsewhere
  t.set_neighbour_route(5, ep(5), 5);  // the failed peer itself
  t.set_neighbour_route(6, ep(5), 5);  // reached only through it
  t.add_route(9, ep(9));               // elsewhere
  EXPECT_TRUE(t.withdraw_peer(5, ep(5)));
  EXPECT_FALSE(t.entry(5));
  EXPECT_FALSE(t.entry(6));
  ASSERT_TRUE(t.entry(8));
  EXPECT_TRUE(t.entry(8)->neighbour_route);  // the unusable slot is left in place
  EXPECT_EQ(t.best(8)->next_hop, ep(9));
  EXPECT_TRUE(t.entry(9));
  EXPECT_EQ(t.reachable(), 2u);
  EXPECT_EQ(t.withdrawals(), 1u);
  EXPECT_TRUE(t.restore_peer(5, ep(5), true));
  EXPECT_FALSE(t.restore_peer(5, ep(5), true));
  EXPECT_EQ(t.best(5)->via, 5u);
}

TEST(PeerLiveness, SuspectFailedRecoveredWithEpochs) {
  auto clock = std::make_shared<ManualClock>();
  PeerLivenessTable t(30 * kSec, 3, 2, clock);
  std::vector<PeerLivenessEvent> failures, recoveries;
  t.set_callbacks([&](const auto& e) { failures.push_back(*e); }, [&](const auto& e) { recoveries.push_back(*e); });
  t.record_heard(1, ep(1), 77);
  clock->advance_ns(57 * kSec);  // 1.9 intervals
  t.pass();
  EXPECT_EQ(t.lookup(1)->state, LivenessState::Alive);
  clock->advance_ns(18 * kSec);  // 2.5
  t.pass();
  EXPECT_EQ(t.lookup(1)->state, LivenessState::Suspect);
  clock->advance_ns(15 * kSec);  // 3.0
  t.pass();
  t.pass();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].session_id, 77u);
  EXPECT_EQ(failures[0].kind, 0);
  const uint64_t failed_epoch = failures[0].liveness_epoch;
  EXPECT_TRUE(t.is_current_epoch(1, failed_epoch));
  // Heard again with session id 0: the recorded id stays and travels along.
  t.record_heard(1, ep(2), 0);
  t.record_heard(1, ep(2), 0);
  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_EQ(recoveries[0].session_id, 77u);
  EXPECT_EQ(recoveries[0].endpoint, ep(2));
  EXPECT_NE(recoveries[0].liveness_epoch, failed_epoch);
  EXPECT_FALSE(t.is_current_epoch(1, failed_epoch));
  EXPECT_EQ(t.failures(), 1u);
  EXPECT_EQ(t.recoveries(), 1u);
  EXPECT_EQ(t.new_peers(), 1u);
}

// Only a move into failed and a return from it are reported: a suspect peer
// heard again is alive with no callback, and a silence of exactly one
// interval counts nothing.
TEST(PeerLiveness, SuspectHeardAgainIsAliveWithoutACallback) {
  auto clock = std::make_shared<ManualClock>();
  PeerLivenessTable t(30 * kSec, 3, 2, clock);
  int calls = 0;
  t.set_callbacks([&](const auto&) { ++calls; }, [&](const auto&) { ++calls; });
  t.record_heard(1, ep(1), 7);
  clock->advance_ns(30 * kSec);
  t.pass();
  EXPECT_EQ(t.lookup(1)->missed, 0u);
  clock->advance_ns(40 * kSec);
  t.pass();
  ASSERT_EQ(t.lookup(1)->state, LivenessState::Suspect);
  EXPECT_EQ(t.lookup(1)->missed, 2u);
  t.record_heard(1, ep(3), 0);
  const auto e = t.lookup(1);
  EXPECT_EQ(e->state, LivenessState::Alive);
  EXPECT_EQ(e->missed, 0u);
  EXPECT_EQ(e->heard_count, 2u);
  EXPECT_EQ(e->session_id, 7u);
  EXPECT_EQ(e->endpoint, ep(3));
  EXPECT_EQ(e->liveness_epoch, 0u);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(t.recoveries(), 0u);
}

// A clock that may also be set back.
class SettableClock final : public Clock {
 public:
  uint64_t monotonic_ns() const noexcept override { return mono.load(); }
  uint64_t wall_ns() const noexcept override { return 0; }
  std::atomic<uint64_t> mono{100 * kSec};
};

TEST(PeerLiveness, HeardInTheFutureCountsAsNow) {
  auto clock = std::make_shared<SettableClock>();
  PeerLivenessTable t(kSec, 3, 2, clock);
  t.record_heard(1, ep(1), 1);
  clock->mono = 10 * kSec;  // the last hearing now lies ahead of the clock
  EXPECT_TRUE(t.pass().empty());
  EXPECT_EQ(t.lookup(1)->state, LivenessState::Alive);
  EXPECT_EQ(t.lookup(1)->missed, 0u);
}

// A reading taken earlier (once for a receive batch) is what the hearing is
// stamped with, and a failed peer heard with it recovers as with a fresh one.
TEST(PeerLiveness, HeardWithAGivenReading) {
  auto clock = std::make_shared<ManualClock>();
  PeerLivenessTable t(kSec, 3, 2, clock);
  std::vector<PeerLivenessEvent> recoveries;
  t.set_callbacks([](const auto&) {}, [&](const auto& e) { recoveries.push_back(*e); });
  const uint64_t batch_start = clock->monotonic_ns();
  clock->advance_ns(kSec / 2);
  t.record_heard(1, ep(1), 5, batch_start);
  EXPECT_EQ(t.lookup(1)->last_heard, batch_start);
  clock->advance_ns(4 * kSec);
  t.pass();
  ASSERT_EQ(t.lookup(1)->state, LivenessState::Failed);
  t.record_heard(1, ep(1), 0, clock->monotonic_ns());
  EXPECT_EQ(t.lookup(1)->state, LivenessState::Alive);
  EXPECT_EQ(t.lookup(1)->last_heard, clock->monotonic_ns());
  EXPECT_EQ(recoveries.size(), 1u);
}

}  // namespace
}  // namespace orv::mesh
