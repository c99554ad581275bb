// The node's plain tables: routes, liveness, the handshake budget, pending
// handshakes and the inbound shard queues, driven by a manual clock.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "mesh/handshake/handshake_budget.h"
#include "mesh/session/peer_liveness.h"
#include "mesh/handshake/pending_handshakes.h"
#include "mesh/session/route_table.h"
#include "mesh/receive/shard_queues.h"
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

TEST(HandshakeBudget, OneSenderFortyDatagrams) {
  auto clock = std::make_shared<ManualClock>();
  HandshakePacingBudget b(clock);
  const auto src = *SocketAddr::parse("127.0.0.2:4000");
  int ordinary = 0, burst = 0, refused = 0;
  for (int i = 0; i < 40; ++i) {
    switch (b.admit(src)) {
      case Admission::Ordinary: ++ordinary; break;
      case Admission::Burst: ++burst; break;
      case Admission::Refused: ++refused; break;
    }
    clock->advance_ns(20'000'000);  // 40 in 0.8 s
  }
  EXPECT_EQ(ordinary, 5);
  EXPECT_EQ(burst, 32);
  EXPECT_EQ(refused, 3);
}

TEST(HandshakeBudget, ThreeHundredSendersAndTheNewSourceReserve) {
  auto clock = std::make_shared<ManualClock>();
  HandshakePacingBudget b(clock);
  auto src = [](int i) { return SocketAddr::v4({127, 0, uint8_t(1 + i / 250), uint8_t(i % 250)}, 9000); };
  int admitted = 0;
  for (int i = 0; i < 300; ++i) admitted += b.allow(src(i));
  EXPECT_EQ(admitted, 256);
  // Next window: the same 300 keep flooding; they may use 224, and the last
  // 32 admissions stay open to a source the table does not know.
  clock->advance_ns(1'100'000'000);
  admitted = 0;
  for (int round = 0; round < 20; ++round)
    for (int i = 0; i < 300; ++i) admitted += b.allow(src(i));
  EXPECT_EQ(admitted, 224);
  EXPECT_TRUE(b.allow(*SocketAddr::parse("127.0.0.99:1")));
  // An idle source loses its entry after two windows and counts as new again.
  clock->advance_ns(2'100'000'000);
  EXPECT_TRUE(b.allow(src(0)));
}

TEST(HandshakeBudget, SweepsForgetIdleSourcesAndEmptyAFullTable) {
  auto clock = std::make_shared<ManualClock>();
  HandshakePacingBudget b(clock);
  const auto a = *SocketAddr::parse("127.0.0.2:1");
  const auto c = *SocketAddr::parse("127.0.0.3:1");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.admit(a), Admission::Ordinary);
  EXPECT_EQ(b.admit(c), Admission::Ordinary);
  // Idle for 1.5 s: `a` keeps its entry with its count reset, so five
  // ordinary admissions again; `c`, idle for 2.5 s at the next sweep, is
  // forgotten.
  clock->advance_ns(1'500'000'000);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.admit(a), Admission::Ordinary);
  EXPECT_EQ(b.admit(a), Admission::Burst);
  EXPECT_EQ(b.tracked(), 2u);
  clock->advance_ns(1'000'000'000);
  (void)b.admit(a);
  EXPECT_EQ(b.tracked(), 1u);
  // 4096 sources in one window fill the table; the next question sweeps,
  // every entry is younger than two windows, and the table is emptied.
  clock->advance_ns(1'100'000'000);
  for (int i = 0; i < 4096; ++i) (void)b.admit(SocketAddr::v4({127, 1, uint8_t(i / 250), uint8_t(i % 250)}, 9000));
  EXPECT_EQ(b.tracked(), 4096u);
  (void)b.admit(c);
  EXPECT_EQ(b.tracked(), 1u);
}

TEST(PendingHandshakes, EightNewestDisplacementAndRelease) {
  PendingHandshakes table;
  auto a = table.register_inbox(ep(1));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(table.deliver(ep(1), wire::SharedBytes::copy_of(std::to_string(i))));
  std::vector<std::string> seen;
  bool closed = false;
  while (auto m = a->try_take(closed)) seen.emplace_back(reinterpret_cast<const char*>(m->data()), m->size());
  EXPECT_EQ(seen, (std::vector<std::string>{"2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_FALSE(table.deliver(ep(2), wire::SharedBytes::copy_of("x")));
  // A second registration displaces the first; the first's release leaves it.
  auto b = table.register_inbox(ep(1));
  EXPECT_TRUE(a->closed());
  table.release(ep(1), a);
  EXPECT_TRUE(table.deliver(ep(1), wire::SharedBytes::copy_of("y")));
  table.release(ep(1), b);
  EXPECT_FALSE(table.deliver(ep(1), wire::SharedBytes::copy_of("z")));
  EXPECT_EQ(table.size(), 0u);
}

TEST(ShardQueues, TakesOldestFirstAndBounds) {
  InboundShardQueues q(4, 6, 1000);
  std::vector<wire::SharedBytes> five;
  for (int i = 0; i < 5; ++i) five.push_back(wire::SharedBytes::copy_of("e" + std::to_string(i)));
  EXPECT_EQ(q.push(2, five, 42), 0u);
  auto none = q.take(2, 0);
  EXPECT_TRUE(none.events.empty());
  EXPECT_FALSE(none.next_id);
  EXPECT_TRUE(none.has_more);
  auto first = q.take(2, 3);
  ASSERT_EQ(first.events.size(), 3u);
  EXPECT_EQ(first.events[0].id(), "0:0");
  EXPECT_EQ(first.events[2].id(), "0:2");
  EXPECT_EQ(first.next_id, "0:2");
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(first.events[0].shard_id, 2);
  EXPECT_EQ(first.events[0].insertion_ts, 42u);
  auto second = q.take(2, 3);
  EXPECT_EQ(second.events.size(), 2u);
  EXPECT_FALSE(second.has_more);
  EXPECT_TRUE(q.take(2, 3).events.empty());
  EXPECT_TRUE(q.take(9, 3).events.empty());
  // Six events fit; the seventh and eighth are dropped and counted.
  std::vector<wire::SharedBytes> eight(8, wire::SharedBytes::copy_of("x"));
  EXPECT_EQ(q.push(1, eight, 0), 2u);
  EXPECT_EQ(q.dropped(), 2u);
  // Bytes bound: 1000 bytes per queue.
  std::vector<wire::SharedBytes> big{wire::SharedBytes::copy_of(std::string(600, 'a')),
                                     wire::SharedBytes::copy_of(std::string(600, 'b'))};
  EXPECT_EQ(q.push(3, big, 0), 1u);
}

TEST(ShardQueues, EventsGivenBackComeFirstInTheirOrderUnderTheirIds) {
  InboundShardQueues q(2, 4, 1000);
  auto bytes = [](std::initializer_list<const char*> texts) {
    std::vector<wire::SharedBytes> out;
    for (const char* t : texts) out.push_back(wire::SharedBytes::copy_of(t));
    return out;
  };
  auto texts = [](const ShardPage& page) {
    std::vector<std::string> out;
    for (const auto& e : page.events) {
      out.push_back(e.id() + "=" + std::string(reinterpret_cast<const char*>(e.payload.data()), e.payload.size()));
    }
    return out;
  };
  q.push(0, bytes({"a", "b", "c"}), 7);
  q.push(1, bytes({"x"}), 8);
  // One sweep over both shards, then later events arrive behind it.
  std::vector<ShardEvent> swept = q.take(0, 2).events;
  for (auto& e : q.take(1, 1).events) swept.push_back(std::move(e));
  q.push(0, bytes({"d", "e"}), 9);
  EXPECT_EQ(q.queued(0), 3u);
  q.give_back(std::move(swept));
  // Back within the bounds' reach, never refused by them: five in a queue of four.
  EXPECT_EQ(q.queued(0), 5u);
  EXPECT_EQ(q.dropped(), 0u);
  auto zero = q.take(0, 10);
  EXPECT_EQ(texts(zero), (std::vector<std::string>{"0:0=a", "0:1=b", "0:2=c", "1:0=d", "1:1=e"}));
  ASSERT_EQ(zero.events.size(), 5u);
  EXPECT_EQ(zero.events[0].insertion_ts, 7u);
  EXPECT_EQ(zero.events[3].insertion_ts, 9u);
  auto one = q.take(1, 10);
  EXPECT_EQ(texts(one), (std::vector<std::string>{"0:0=x"}));
  ASSERT_EQ(one.events.size(), 1u);
  EXPECT_EQ(one.events[0].shard_id, 1);
  EXPECT_EQ(q.push(0, bytes({"f"}), 0), 0u) << "the bytes given back were taken out again";
}

TEST(ShardQueues, ConcurrentTakesAreDisjoint) {
  InboundShardQueues q(1, 100'000, 1ull << 30);
  std::vector<wire::SharedBytes> batch(10, wire::SharedBytes::copy_of("e"));
  for (int i = 0; i < 2000; ++i) q.push(0, batch, 0);
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (;;) {
        auto page = q.take(0, 7);
        if (page.events.empty()) return;
        for (auto& e : page.events) got[t].push_back(e.id());
      }
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  size_t n = 0;
  for (auto& g : got) {
    n += g.size();
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(n, 20'000u);
  EXPECT_EQ(all.size(), 20'000u);
}

}  // namespace
}  // namespace orv::mesh
