// The re-announce tick between a real node and two raw peers over UDP on
// loopback: the peers answer the node's reflex probes with addresses of the
// test's choosing, so its public address can move between announcements,
// and each peer sees, in send order, whether a sweep ran before the
// announcement.
#include <gtest/gtest.h>

#include <thread>

#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace testing;
using behavior::CapabilityAnnouncement;

SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

bool has_tag(const CapabilityAnnouncement& a, std::string_view tag) {
  for (const auto& t : a.capabilities.tags())
    if (t.render() == tag) return true;
  return false;
}

TEST(AnnounceReclassify, OnlyAMovedAddressCallsForASweep) {
  CapabilityAnnouncement announced;
  auto with = [&](std::optional<SocketAddr> reflex) {
    announced.reflex_addr = std::move(reflex);
    return &announced;
  };
  const auto v4 = addr("203.0.113.7:40000");
  const auto v6 = addr("[2001:db8::7]:40000");
  const auto v6_scoped = addr("[2001:db8::7%2]:40000");
  struct Case {
    const char* name;
    bool override_active;
    bool announced_before;
    std::optional<SocketAddr> in_announcement, current;
    bool sweep;
  } cases[] = {
      {"same v4", false, true, v4, v4, false},
      {"same v6", false, true, v6, v6, false},
      {"other port", false, true, v4, addr("203.0.113.7:40001"), true},
      {"other v4 address", false, true, v4, addr("203.0.113.8:40000"), true},
      {"v4 announced, v6 now", false, true, v4, v6, true},
      {"v6 announced, v4 now", false, true, v6, v4, true},
      {"v6 with another scope id", false, true, v6, v6_scoped, true},
      {"none announced, one known now", false, true, std::nullopt, v4, true},
      {"no address known", false, true, v4, std::nullopt, false},
      {"never announced", false, false, std::nullopt, v4, false},
      {"override", true, true, v4, v6, false},
      {"override, none announced", true, true, std::nullopt, v4, false},
  };
  for (const auto& c : cases) {
    const CapabilityAnnouncement* last = c.announced_before ? with(c.in_announcement) : nullptr;
    EXPECT_EQ(AnnouncementService::needs_reclassification(c.override_active, last, c.current), c.sweep) << c.name;
  }
}

TEST(AnnounceLoop, EndsOnShutdownOrWithTheNodeWithoutAnExtraPass) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  const uint64_t initial = node->discovery().announcements().version();
  auto run = [&](std::weak_ptr<MeshNode> weak, Duration period, std::shared_ptr<std::atomic<bool>> flag,
                 const CancellationSource& stop, bool cancel) {
    std::thread t([&] {
      rt.block_on(AnnouncementService::reannounce_loop(weak, period, std::chrono::seconds(1), flag, stop.token()));
    });
    if (cancel) stop.cancel();
    t.join();
  };
  // Waiting on a long period or on none at all, the notification ends it.
  for (Duration period : {kNever, Duration(std::chrono::hours(1))}) {
    CancellationSource stop;
    run(node, period, std::make_shared<std::atomic<bool>>(false), stop, true);
  }
  // A flag already set ends it before its first wait.
  {
    CancellationSource stop;
    run(node, Duration(0), std::make_shared<std::atomic<bool>>(true), stop, false);
  }
  EXPECT_EQ(node->discovery().announcements().version(), initial);
  // A dropped node ends it at the first tick.
  std::weak_ptr<MeshNode> weak = node;
  node.reset();
  CancellationSource stop;
  run(weak, Duration(0), std::make_shared<std::atomic<bool>>(false), stop, false);
}

// A node with two raw peers; its re-announce loop is off, the test runs the
// ticks itself. Nothing else announces: the trigger loop is off too.
class AnnounceReclassifyNodes : public ::testing::Test {
 protected:
  static constexpr auto kTtl = std::chrono::seconds(300);

  void make(Duration probe_timeout) {
    MeshConfig c = test_config(psk);
    c.reannounce_interval = kNever;
    c.liveness_debounce = kNever;
    c.announce_min_interval = Duration(0);
    c.traversal.reflex_probe_timeout = probe_timeout;
    c.traversal.nat_sweep_timeout = std::chrono::seconds(60);
    node = build(rt, c);
    accept_test_peer(rt, node, p1, psk);
    accept_test_peer(rt, node, p2, psk);
    node->start(rt.runtime());
  }
  void TearDown() override {
    if (node) rt.block_on(node->shutdown());
  }

  // Runs `task` on the runtime while the test plays the peers; joined at
  // the end of the scope.
  class Running {
   public:
    Running(TestRuntime& rt, asio::awaitable<void> task)
        : thread_([&rt, t = std::move(task)]() mutable { rt.block_on(std::move(t)); }) {}
    ~Running() { thread_.join(); }

   private:
    std::thread thread_;
  };
  Running tick() { return Running(rt, AnnouncementService::reannounce_pass(node, kTtl)); }
  Running sweep() { return Running(rt, node->traversal().reclassify_nat()); }

  struct Sent {
    uint16_t subprotocol = 0;
    std::vector<wire::SharedBytes> events;
  };
  // The next reflex probe or announcement the node sent `peer`, in send
  // order; other traffic is passed over.
  static std::optional<Sent> next_sent(TestPeer& peer) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      auto got = peer.socket().recv(20ms);
      if (!got) continue;
      auto opened = peer.open(got->first);
      if (!opened) continue;
      const uint16_t sp = opened->first.subprotocol;
      if (sp == kReflexProbe || sp == kAnnouncement) return Sent{sp, std::move(opened->second)};
    }
    return std::nullopt;
  }
  // The node's next message to `peer` is a reflex probe; it is answered
  // with `seen` as the node's address.
  ::testing::AssertionResult answer_probe(TestPeer& peer, const SocketAddr& seen) {
    auto m = next_sent(peer);
    if (!m) return ::testing::AssertionFailure() << "nothing sent";
    if (m->subprotocol != kReflexProbe) return ::testing::AssertionFailure() << "not a probe first";
    peer.socket().send_to(peer.packet(kReflexProbe, kReflexProbe, ++sequence, {wire_addr_bytes(seen)}),
                          loopback(node));
    return ::testing::AssertionSuccess();
  }
  // An explicit sweep in which both peers see the node at `seen`.
  ::testing::AssertionResult swept_to(const SocketAddr& seen) {
    {
      auto s = sweep();
      for (TestPeer* p : {&p1, &p2})
        if (auto answered = answer_probe(*p, seen); !answered) return answered;
    }
    if (node->traversal().reflex_addr() != seen)
      return ::testing::AssertionFailure() << "the sweep did not take the address";
    return ::testing::AssertionSuccess();
  }
  // The node's next message to `peer` is an announcement (no probe before
  // it).
  std::optional<CapabilityAnnouncement> announcement(TestPeer& peer) {
    auto m = next_sent(peer);
    EXPECT_TRUE(m) << "nothing sent";
    if (!m) return std::nullopt;
    EXPECT_EQ(m->subprotocol, kAnnouncement) << "a probe came before the announcement";
    if (m->subprotocol != kAnnouncement || m->events.empty()) return std::nullopt;
    const auto bytes = m->events[0].span();
    auto a = CapabilityAnnouncement::parse(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(a);
    if (!a) return std::nullopt;
    return *a;
  }

  TestRuntime rt;
  SecretKey32 psk = random_psk();
  TestPeer p1, p2;
  std::shared_ptr<MeshNode> node;
  uint64_t sequence = 0;
};

TEST_F(AnnounceReclassifyNodes, AMovedAddressIsSweptOnceBeforeTheAnnouncement) {
  make(std::chrono::seconds(30));
  const auto x = addr("203.0.113.7:40000");
  ASSERT_TRUE(swept_to(x));
  ASSERT_EQ(node->traversal().nat_type(), NatClass::Cone);

  // Never announced before: no sweep, the known pair goes out.
  {
    auto t = tick();
  }
  for (TestPeer* p : {&p1, &p2}) {
    auto a = announcement(*p);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->reflex_addr, x);
    EXPECT_TRUE(has_tag(*a, "nat:cone"));
    EXPECT_EQ(a->ttl_secs, 300u);
  }

  // The address moves after the announcement.
  const auto y = addr("198.51.100.9:5000");
  ASSERT_TRUE(swept_to(y));

  // The tick sweeps first, once per peer; the peers now see different
  // ports, so the announcement carries a fresh class.
  {
    auto t = tick();
    ASSERT_TRUE(answer_probe(p1, addr("198.51.100.9:5001")));
    ASSERT_TRUE(answer_probe(p2, addr("198.51.100.9:5002")));
  }
  EXPECT_EQ(node->traversal().nat_type(), NatClass::Symmetric);
  const auto now = node->traversal().reflex_addr();
  ASSERT_TRUE(now && now != y);
  for (TestPeer* p : {&p1, &p2}) {
    auto a = announcement(*p);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->reflex_addr, now);
    EXPECT_TRUE(has_tag(*a, "nat:symmetric"));
    EXPECT_FALSE(has_tag(*a, "nat:cone"));
  }

  // Unchanged since: the next tick only announces.
  const uint64_t version = node->discovery().announcements().version();
  {
    auto t = tick();
  }
  for (TestPeer* p : {&p1, &p2}) {
    auto a = announcement(*p);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->reflex_addr, now);
    EXPECT_EQ(a->version, version + 1);
  }
}

TEST_F(AnnounceReclassifyNodes, AnOverriddenAddressIsNeverSwept) {
  make(std::chrono::seconds(30));
  const auto x = addr("203.0.113.7:40000"), y = addr("[2001:db8::7]:40000");
  node->traversal().set_reflex_override(x);
  {
    auto t = tick();
  }
  // Moved since the announcement, but by the operator: no sweep.
  node->traversal().set_reflex_override(y);
  {
    auto t = tick();
  }
  for (TestPeer* p : {&p1, &p2}) {
    auto first = announcement(*p), second = announcement(*p);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->reflex_addr, x);
    EXPECT_EQ(second->reflex_addr, y);
    EXPECT_TRUE(has_tag(*second, "nat:open"));
  }
  EXPECT_EQ(node->traversal().reflex_addr(), y);
}

TEST_F(AnnounceReclassifyNodes, ASweepThatLearnsNothingStillAnnounces) {
  make(std::chrono::seconds(3));  // the silent peers cost this once
  {
    auto t = tick();  // no address yet: no sweep
  }
  for (TestPeer* p : {&p1, &p2}) {
    auto a = announcement(*p);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->reflex_addr);
  }
  const auto x = addr("203.0.113.7:40000");
  ASSERT_TRUE(swept_to(x));

  // The last announcement carried no address: the tick sweeps, the peers
  // stay silent until their probes time out, and the announcement still
  // goes out with what the node knew.
  {
    auto t = tick();
    for (TestPeer* p : {&p1, &p2}) {
      auto m = next_sent(*p);
      ASSERT_TRUE(m && m->subprotocol == kReflexProbe);
    }
  }
  for (TestPeer* p : {&p1, &p2}) {
    auto a = announcement(*p);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->reflex_addr, x);
    EXPECT_TRUE(has_tag(*a, "nat:cone"));
  }
}

}  // namespace
}  // namespace orv::mesh
