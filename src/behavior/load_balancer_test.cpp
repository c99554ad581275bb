/*
 * Runs a balancer on a manual clock through registering, selecting and releasing, and checks which
 * member comes out under each strategy. Members are small numbers turned into node ids and origin
 * hashes, so a selection can be mapped back to its member. A quick pick gives its slot back at
 * once and leaves the load as it was; where load, limits or probes matter, the test keeps the
 * selection alive, because a held slot is what the balancer counts. The expected hash ring comes
 * from a Python script, so the C++ hash is not checked against itself.
 */
#include "behavior/load_balancer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "identity/test_python.h"

namespace orv::behavior {
namespace {

// Bytes count up from n * 7 and wrap at 256: node(1) is 7, 8, 9 and so on, node(2) starts at 14.
// The Python script in ConsistentHashRing repeats this formula, so the two must change together.
MemberNodeId node(uint8_t n) {
  MemberNodeId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(n * 7 + i);
  return id;
}

EndpointConfig config(uint8_t n, uint32_t weight = 1, std::optional<std::string> zone = std::nullopt,
                  std::vector<std::string> tags = {}) {
  EndpointConfig s;
  s.node_id = node(n);
  s.weight = weight;
  s.zone = std::move(zone);
  s.tags = std::move(tags);
  return s;
}

// Origin hash of member n is 100 + n.
struct Group {
  // The clock is declared before lb and so is built first; with the members swapped, lb would be
  // handed a pointer not yet constructed.
  explicit Group(LoadBalanceStrategy s, LoadBalancerSettings settings = {})
      : clock(std::make_shared<ManualClock>()), lb(s, settings, clock) {}
  std::shared_ptr<Endpoint> add(uint8_t n, uint32_t weight = 1, std::optional<std::string> zone = std::nullopt,
                                std::vector<std::string> tags = {}) {
    // The node id depends on n alone, so adding the same n again replaces that member instead of
    // adding a second one.
    return lb.register_endpoint(config(n, weight, std::move(zone), std::move(tags)), 100 + n);
  }
  // The member chosen, its slot given back at once; 0 for nothing.
  uint64_t pick(const RouteContext& ctx = {}) {
    // The selection dies when pick returns, which frees its slot. Tests number members from 1,
    // since member 0 would have origin hash 100 and look like no choice at all.
    auto s = lb.select(ctx);
    return s ? s->origin_hash() - 100 : 0;
  }
  std::shared_ptr<ManualClock> clock;
  LoadBalancer lb;
};

// Keys left out stay nullopt rather than empty, so a test can set exactly one of the three and see
// whether it is used for hashing.
RouteContext keyed(std::optional<std::string> routing, std::optional<std::string> session = std::nullopt,
                   std::optional<std::string> request = std::nullopt) {
  RouteContext c;
  c.routing_key = std::move(routing);
  c.session_id = std::move(session);
  c.request_id = std::move(request);
  return c;
}

TEST(BehaviorLoadBalancer, StrategyNames) {
  EXPECT_EQ(*parse_lb_strategy("round-robin"), LoadBalanceStrategy::RoundRobin);
  EXPECT_EQ(*parse_lb_strategy("least-connections"), LoadBalanceStrategy::LeastConnections);
  EXPECT_EQ(*parse_lb_strategy("random"), LoadBalanceStrategy::Random);
  EXPECT_EQ(*parse_lb_strategy("consistent-hash"), LoadBalanceStrategy::ConsistentHash);
  EXPECT_EQ(*parse_lb_strategy("least-load"), LoadBalanceStrategy::LeastLoaded);
  EXPECT_EQ(parse_lb_strategy("least-loadX").error(), "group: invalid-config: unknown lb strategy 'least-loadX'");
  // A strategy that exists in the enum is still refused by name unless it is among the five a
  // group may use.
  EXPECT_FALSE(parse_lb_strategy("weighted-round-robin"));
}

TEST(BehaviorLoadBalancer, RoundRobinMovesPastAFullMember) {
  LoadBalancerSettings settings;
  settings.max_in_flight = 1;
  Group g(LoadBalanceStrategy::RoundRobin, settings);
  g.add(1);
  g.add(2);
  g.add(3);
  EXPECT_EQ(g.pick(), 1u);
  EXPECT_EQ(g.pick(), 2u);
  EXPECT_EQ(g.pick(), 3u);
  EXPECT_EQ(g.pick(), 1u);
  // Member 2 is at its limit: the call still succeeds, elsewhere.
  auto held = g.lb.select({});  // counter 4: member 2
  ASSERT_EQ(held->origin_hash(), 102u);
  // Two full turns of three, so the rotation reaches the held member's position more than once and
  // has to move on each time.
  for (int i = 0; i < 6; ++i) EXPECT_NE(g.pick(), 2u);
  held->release();
  EXPECT_EQ(g.lb.endpoint(node(2))->in_flight(), 0u);
  EXPECT_EQ(g.lb.exhausted(), 0u);
}

TEST(BehaviorLoadBalancer, WeightedRoundRobinGivesTheHeavyMemberHalf) {
  Group g(LoadBalanceStrategy::WeightedRoundRobin);
  g.add(1, 1);
  g.add(2, 1);
  g.add(3, 2);
  std::map<uint64_t, int> count;
  // The weights 1, 1 and 2 add up to 4, so 1000 picks are 250 whole turns and the counts can be
  // exact.
  for (int i = 0; i < 1000; ++i) count[g.pick()]++;
  EXPECT_EQ(count[3], 500);
  EXPECT_EQ(count[1], 250);
  EXPECT_EQ(count[2], 250);
  // Health scales weights: a degraded heavy member is worth the others.
  g.lb.endpoint(node(3))->set_health(EndpointHealth::Degraded);
  count.clear();
  // The heavy member now weighs 2 x 0.5 = 1, the same as the others, so 999 picks split into three
  // times 333.
  for (int i = 0; i < 999; ++i) count[g.pick()]++;
  EXPECT_EQ(count[3], 333);
}

TEST(BehaviorLoadBalancer, ConnectionStrategies) {
  Group lc(LoadBalanceStrategy::LeastConnections);
  lc.add(1);
  lc.add(2);
  lc.add(3);
  auto a = lc.lb.select({});
  auto b = lc.lb.select({});
  EXPECT_EQ(a->origin_hash(), 101u);
  EXPECT_EQ(b->origin_hash(), 102u);
  // Members 1 and 2 hold one slot each, so member 3 is the least used. Its slot returns at once,
  // which leaves 0, 1, 0 after the reset below, and the tie goes to member 1.
  EXPECT_EQ(lc.pick(), 3u);
  a.reset();  // dropping a selection gives its slot back
  EXPECT_EQ(lc.pick(), 1u);

  Group wlc(LoadBalanceStrategy::WeightedLeastConnections);
  wlc.add(1, 1);
  wlc.add(2, 4);
  std::vector<Selection> held;
  // Dereferencing the temporary optional moves the selection into the vector, so its slot stays
  // taken and the next select sees the higher count.
  for (int i = 0; i < 5; ++i) held.push_back(*wlc.lb.select({}));
  // 1/1 vs 4/4 ties go to the earlier member, then 1/1 < 5/4 ... so member 2
  // takes four of the first five.
  EXPECT_EQ(wlc.lb.endpoint(node(1))->in_flight(), 1u);
  EXPECT_EQ(wlc.lb.endpoint(node(2))->in_flight(), 4u);

  Group p2c(LoadBalanceStrategy::PowerOfTwoChoices);
  p2c.add(1);
  p2c.add(2);
  auto busy = p2c.lb.select({});
  const uint64_t busy_member = busy->origin_hash() - 100;
  // With two members both are compared, so the one holding a slot has to lose each time, whatever
  // the random draw.
  for (int i = 0; i < 50; ++i) EXPECT_NE(p2c.pick(), busy_member);
  Group single(LoadBalanceStrategy::PowerOfTwoChoices);
  single.add(9);
  // A lone member has no second candidate to be compared with and must still be chosen.
  EXPECT_EQ(single.pick(), 9u);
}

TEST(BehaviorLoadBalancer, RandomStrategies) {
  Group r(LoadBalanceStrategy::Random);
  r.add(1);
  r.add(2);
  r.add(3);
  std::set<uint64_t> seen;
  // With uniform draws the chance that 300 picks miss a given member is (2/3)^300, about 10^-53,
  // so this does not fail by luck.
  for (int i = 0; i < 300; ++i) seen.insert(r.pick());
  EXPECT_EQ(seen, (std::set<uint64_t>{1, 2, 3}));

  Group zero(LoadBalanceStrategy::WeightedRandom);
  zero.add(1, 0);
  zero.add(2, 0);
  seen.clear();
  for (int i = 0; i < 300; ++i) seen.insert(zero.pick());
  EXPECT_EQ(seen, (std::set<uint64_t>{1, 2}));  // all weights 0: as Random

  Group w(LoadBalanceStrategy::WeightedRandom);
  w.add(1, 0);
  w.add(2, 3);
  int second = 0;
  for (int i = 0; i < 300; ++i) second += w.pick() == 2;
  EXPECT_EQ(second, 300);
}

TEST(BehaviorLoadBalancer, LatencyAndLoad) {
  Group lat(LoadBalanceStrategy::LeastLatency);
  lat.add(1)->set_load(EndpointLoad{0, 0, 0.0, 0, 0});
  // A plain less-than treats the two zeros as equal and would leave the tie to member 1, so the
  // comparison must order them by sign.
  lat.add(2)->set_load(EndpointLoad{0, 0, -0.0, 0, 0});  // -0 sorts below +0
  lat.add(3)->set_load(EndpointLoad{0, 0, 5, 0, 0});
  EXPECT_EQ(lat.pick(), 2u);

  Group load(LoadBalanceStrategy::LeastLoaded);
  load.add(1)->set_load(EndpointLoad{0.5, 0, 0, 0, 0});
  load.add(2)->set_load(EndpointLoad{0, 0, 2000, 0, 20000});  // 0.2 + 0.15
  load.add(3)->set_load(EndpointLoad{0, 0.5, 0, 0, 0});       // 0.1
  EXPECT_EQ(load.pick(), 3u);
  // Latency and backlog are capped in the score: with the three load fields at 1, even 5000 ms and
  // 40000 queued give 1.0 and no more.
  EXPECT_DOUBLE_EQ((EndpointLoad{1, 1, 5000, 1, 40000}.score()), 1.0);
}

TEST(BehaviorLoadBalancer, AdaptiveSwitchesAboveSevenTenths) {
  Group g(LoadBalanceStrategy::Adaptive);
  const EndpointLoad at_limit{1, 1, 0, 0, 10'000};  // exactly 0.7
  // Checked with exact equality because the test stands on the boundary: a sum rounded slightly
  // above 0.7 would already select the other mode.
  ASSERT_EQ(at_limit.score(), 0.7);
  g.add(1)->set_load(at_limit);
  g.add(2)->set_load(at_limit);
  auto a = g.lb.select({});
  const uint64_t held_member = a->origin_hash() - 100;
  // Weighted rotation, not least connections (which would avoid the held
  // member).
  std::set<uint64_t> rotated;
  for (int i = 0; i < 4; ++i) rotated.insert(g.pick());
  EXPECT_TRUE(rotated.contains(held_member));
  EndpointLoad over = at_limit;
  // Any load_c above zero lifts the score past 0.7. The selection a is still held, so least
  // connections now has to avoid its member.
  over.load_c = 0.01;
  g.lb.endpoint(node(1))->set_load(over);
  g.lb.endpoint(node(2))->set_load(over);
  for (int i = 0; i < 4; ++i) EXPECT_NE(g.pick(), held_member);
  // With a key and low load: consistent hashing.
  g.lb.endpoint(node(1))->set_load(EndpointLoad{});
  g.lb.endpoint(node(2))->set_load(EndpointLoad{});
  // The keyed picks repeat even though one member still holds a slot, so neither load nor the
  // rotation counter takes part in the choice.
  const uint64_t first = g.pick(keyed(std::nullopt, "s-1"));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g.pick(keyed(std::nullopt, "s-1")), first);
}

TEST(BehaviorLoadBalancer, ConsistentHashRing) {
  Group g(LoadBalanceStrategy::ConsistentHash);
  for (uint8_t n = 1; n <= 4; ++n) g.add(n);
  for (const char* key : {"alpha", "beta", "gamma"}) {
    const uint64_t m = g.pick(keyed(key));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g.pick(keyed(key)), m);
    EXPECT_EQ(g.pick(keyed(std::nullopt, std::nullopt, key)), g.pick(keyed(std::nullopt, std::nullopt, key)));
  }
  std::set<uint64_t> rotated;
  for (int i = 0; i < 8; ++i) rotated.insert(g.pick());
  EXPECT_GE(rotated.size(), 2u);  // no key: rotation

  // Ring points are FNV-1a 64 of "[b0, b1, ..., b31]-i", computed
  // independently.
  std::string script = "def f(s):\n h = 0xcbf29ce484222325\n for b in s.encode():\n  h = ((h ^ b) * 0x100000001b3) % 2**64\n return h\n";
  script += "for n in (1, 2, 3, 4):\n ident = [(n * 7 + i) % 256 for i in range(32)]\n";
  script += " print(' '.join(str(f(str(ident) + '-' + str(i))) for i in range(150)))\n";
  // The script prints one line per member, in the order 1 to 4, with its 150 points separated by
  // spaces; the loop below relies on that order.
  std::istringstream out(identity::testing::run_python(script));
  std::map<uint64_t, MemberNodeId> expected;
  for (uint8_t n = 1; n <= 4; ++n) {
    std::string line;
    std::getline(out, line);
    std::istringstream points(line);
    uint64_t p;
    while (points >> p) expected.emplace(p, node(n));
  }
  auto ring = g.lb.ring_points();
  // Four members with 150 virtual nodes each. The size is checked on the vector, since the map
  // below would silently merge equal points.
  ASSERT_EQ(ring.size(), 600u);
  const std::map<uint64_t, MemberNodeId> got(ring.begin(), ring.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);

  // Registering a node again leaves exactly its new points.
  LoadBalancerSettings fewer;
  fewer.virtual_nodes = 3;
  Group h(LoadBalanceStrategy::ConsistentHash, fewer);
  h.add(1);
  h.add(2);
  h.add(1, 5);
  // Two members with three points each. Had the second registration of member 1 kept the old
  // points, there would be 9.
  EXPECT_EQ(h.lb.ring_points().size(), 6u);
  h.lb.remove_endpoint(node(2));
  EXPECT_EQ(h.lb.ring_points().size(), 3u);
  EXPECT_EQ(h.pick(keyed("k")), 1u);
}

TEST(BehaviorLoadBalancer, EligibilityAndZones) {
  Group g(LoadBalanceStrategy::RoundRobin);
  g.add(1, 1, "eu", {"gpu"});
  g.add(2, 1, "us", {"gpu", "big"});
  RouteContext eu;
  eu.zone = "eu";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g.pick(eu), 1u);
  RouteContext big;
  big.required_tags = {"big"};
  EXPECT_EQ(g.pick(big), 2u);
  RouteContext asia;
  asia.zone = "asia";
  // No member is in this zone, so cross-zone fallback, on by default, opens the choice to both.
  EXPECT_NE(g.pick(asia), 0u);
  LoadBalancerSettings strict;
  strict.cross_zone_fallback = false;
  Group s(LoadBalanceStrategy::RoundRobin, strict);
  s.add(1, 1, "eu");
  EXPECT_EQ(s.pick(asia), 0u);
  EXPECT_EQ(s.pick(eu), 1u);
  EXPECT_EQ(s.pick(), 1u);  // no zone asked: everyone is general

  g.lb.mark_failed(node(1));
  g.lb.endpoint(node(2))->set_health(EndpointHealth::Suspect);
  // Member 1 is unhealthy and member 2 suspect, so neither is eligible although a suspect member
  // keeps a nonzero weight factor.
  EXPECT_EQ(g.pick(), 0u);
  EXPECT_EQ(g.lb.exhausted(), 0u);  // nothing eligible: no attempts spent
  g.lb.endpoint(node(2))->set_health(EndpointHealth::Degraded);
  EXPECT_EQ(g.pick(), 2u);
  g.lb.remove_endpoint(node(2));
  EXPECT_EQ(g.pick(), 0u);

  EndpointConfig off = config(5);
  off.enabled = false;
  Group d(LoadBalanceStrategy::RoundRobin);
  d.lb.register_endpoint(off, 105);
  EXPECT_EQ(d.pick(), 0u);
}

TEST(BehaviorLoadBalancer, BreakerAndProbe) {
  LoadBalancerSettings settings;
  settings.breaker_recovery_ms = 1000;
  Group g(LoadBalanceStrategy::RoundRobin, settings);
  auto ep = g.add(1);
  ep->open_breaker(g.clock->monotonic_ns());
  EXPECT_EQ(g.pick(), 0u);
  // One nanosecond short of the 1000 ms recovery time. The next step reaches it exactly, and that
  // is enough for a probe.
  g.clock->advance_ns(999'999'999);
  EXPECT_EQ(g.pick(), 0u);
  g.clock->advance_ns(1);
  auto probe = g.lb.select({});
  ASSERT_TRUE(probe);
  EXPECT_TRUE(ep->probe_in_flight());
  EXPECT_FALSE(g.lb.select({}));  // one probe at a time
  // Dropping the selection returns its slot but does not end the probe; its outcome has to come
  // through the breaker.
  probe.reset();
  EXPECT_FALSE(g.lb.select({}));  // still outstanding until the recovery time passes
  g.clock->advance_ns(1'000'000'000);
  EXPECT_TRUE(g.lb.select({}));
  ep->close_breaker();
  EXPECT_EQ(g.pick(), 1u);
  // The second pick shows that normal service is back, as a probe would have let just one call
  // through.
  EXPECT_EQ(g.pick(), 1u);

  // A recovery time too long to count in nanoseconds keeps the breaker
  // shut instead of wrapping to a short one.
  LoadBalancerSettings forever;
  // This is about 1.8e22 ns, beyond the 1.8e19 that 64 bits can hold.
  forever.breaker_recovery_ms = UINT64_MAX / 1000;
  Group f(LoadBalanceStrategy::RoundRobin, forever);
  f.add(1)->open_breaker(f.clock->monotonic_ns());
  f.clock->advance_ns(uint64_t{1} << 62);
  EXPECT_EQ(f.pick(), 0u);
}

TEST(BehaviorLoadBalancer, ThirtyTwoThreadsGetOneProbe) {
  for (int round = 0; round < 20; ++round) {
    LoadBalancerSettings settings;
    settings.breaker_recovery_ms = 10;
    Group g(LoadBalanceStrategy::LeastConnections, settings);
    auto ep = g.add(1);
    ep->open_breaker(g.clock->monotonic_ns());
    g.clock->advance_ns(10'000'000);
    std::atomic<int> won{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element without a lock. The
    // selections outlive the join, which keeps the winner's slot visible to the in_flight check.
    std::vector<std::optional<Selection>> kept(32);
    for (int t = 0; t < 32; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        kept[t] = g.lb.select({});
        if (kept[t]) won.fetch_add(1);
      });
    }
    go = true;
    // Joined before the assertion, because ASSERT_EQ returns on failure and destroying a joinable
    // std::thread terminates the process.
    for (auto& t : threads) t.join();
    ASSERT_EQ(won.load(), 1) << "round " << round;
    // Also shows that the 31 losers left no slot taken behind them.
    EXPECT_EQ(ep->in_flight(), 1u);
  }
}

TEST(BehaviorLoadBalancer, SlotsComeBack) {
  LoadBalancerSettings settings;
  settings.max_in_flight = 10'000;
  Group g(LoadBalanceStrategy::LeastConnections, settings);
  g.add(1);
  g.add(2);
  // The two members have 20,000 slots between them, so if slots leaked, picks would start to fail
  // before the loop ends.
  for (int i = 0; i < 30'000; ++i) ASSERT_NE(g.pick(), 0u) << i;
  EXPECT_EQ(g.lb.endpoint(node(1))->in_flight(), 0u);
  EXPECT_EQ(g.lb.endpoint(node(1))->selected() + g.lb.endpoint(node(2))->selected(), 30'000u);
  EXPECT_EQ(g.lb.selections(), 30'000u);
  // Moving a selection keeps one slot; assigning over one releases it.
  auto a = g.lb.select({});
  auto b = g.lb.select({});
  Selection moved = std::move(*a);
  // Gives back the slot taken from a and keeps the one from b. The emptied a and b own nothing, so
  // their destructors release nothing further.
  moved = std::move(*b);
  EXPECT_EQ(g.lb.endpoint(node(1))->in_flight() + g.lb.endpoint(node(2))->in_flight(), 1u);
}

}  // namespace
}  // namespace orv::behavior
