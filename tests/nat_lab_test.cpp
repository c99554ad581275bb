// NAT traversal between real node processes behind real address translation:
// each test builds its own lab of network namespaces (tests/nat_lab.h) with
// a coordinator C and a second public node D on the public bridge, and nodes
// A and B each behind a NAT of its own, bound to their private addresses.
// Needs root; without it, or without `ip netns`/`nft`, every test skips and
// says why.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nat_lab_node.h"

namespace orv::testing {
namespace {

using namespace std::chrono_literals;
using Nat = NatLab::Nat;

class NatLabTest : public ::testing::Test {
 protected:
  // Builds the lab with one NAT per entry; false (the test skips) when it
  // cannot be built here.
  bool lab_up(const std::vector<Nat>& nats) {
    lab_.emplace(nats);
    return lab_->ready();
  }
  std::string why_not() const { return lab_->skip_reason(); }

  // `flags`: those of orv_nat_peer ("announce-key", "no-upgrade").
  LabNode& public_node(std::vector<std::string> flags = {}) {
    return add(lab_->public_ns(), NatLab::kPublicIp, std::move(flags));
  }
  LabNode& behind(int nat, std::vector<std::string> flags = {}) {
    return add(lab_->host_ns(nat), NatLab::host_ip(nat), std::move(flags));
  }

  // `connector` opens a session with `acceptor` at its bound address.
  static void link(LabNode& acceptor, LabNode& connector) { ASSERT_EQ(link_nodes(acceptor, connector), ""); }
  void start_all() {
    for (auto& n : nodes_) ASSERT_EQ(n->ask("start"), "started");
  }

  // Sends `word` from `from` to `to` until `to` has it.
  static bool delivered(LabNode& from, LabNode& to, const std::string& word) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      if (from.ask("send " + to.id() + " " + word) == "sent" && has_word(to.ask("recv"), word)) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  void TearDown() override {
    nodes_.clear();  // every process leaves the lab before it goes
    lab_.reset();
    EXPECT_TRUE(NatLab::listed_namespaces_of(::getpid()).empty());
  }

 private:
  LabNode& add(const std::string& ns, const std::string& ip, std::vector<std::string> flags) {
    nodes_.push_back(std::make_unique<LabNode>(ORV_NAT_PEER, ns, ip, std::move(flags)));
    return *nodes_.back();
  }
  std::optional<NatLab> lab_;
  std::vector<std::unique_ptr<LabNode>> nodes_;
};

// C and D public, A and B behind NATs 1 and 2, each end with a session to
// both public nodes, and D with one to C.
struct Cast {
  LabNode *c, *d, *a, *b;
};

class NatLabTraversal : public NatLabTest {
 protected:
  Cast cast() {
    Cast k{&public_node(), &public_node(), &behind(1), &behind(2)};
    link(*k.c, *k.d);
    for (LabNode* end : {k.a, k.b}) {
      link(*k.c, *end);
      link(*k.d, *end);
    }
    start_all();
    return k;
  }
};

TEST_F(NatLabTraversal, ClassifiesConeSymmetricAndOpen) {
  if (!lab_up({Nat::Cone, Nat::Symmetric})) GTEST_SKIP() << why_not();
  Cast k = cast();
  if (HasFatalFailure()) return;

  // Both public peers see A at its NAT's outside address with the port it
  // bound (a port-preserving NAT).
  const std::string a_reflex = NatLab::nat_outside_ip(1) + ":" + std::to_string(k.a->port());
  EXPECT_EQ(k.a->ask("classify"), "nat cone " + a_reflex);
  EXPECT_EQ(k.a->ask("c_nat"), "nat cone " + a_reflex);
  // B's NAT gives each destination a port of its own.
  const std::string b = k.b->ask("classify");
  EXPECT_EQ(b.rfind("nat symmetric " + NatLab::nat_outside_ip(2) + ":", 0), 0u) << b;
  EXPECT_EQ(k.b->ask("c_nat"), b);
  EXPECT_EQ(k.c->ask("classify"), "nat open " + k.c->addr());
  EXPECT_EQ(k.c->ask("c_nat"), "nat open " + k.c->addr());

  // Peers learn A's class and address from its announcement.
  ASSERT_EQ(k.a->ask("announce"), "announced");
  EXPECT_EQ(ask_until(*k.c, "peer_nat " + k.a->id(), [&](const std::string& s) { return s != "nat unknown -"; }),
            "nat cone " + a_reflex);
  EXPECT_EQ(k.c->ask("c_peer_nat " + k.a->id()), "nat cone");

  // An operator's address wins over the sweep until cleared.
  EXPECT_EQ(k.a->ask("override 203.0.113.7:40000"), "nat open 203.0.113.7:40000");
  EXPECT_EQ(k.a->ask("classify"), "nat open 203.0.113.7:40000");
  EXPECT_EQ(k.a->ask("c_nat"), "nat open 203.0.113.7:40000");
  EXPECT_EQ(k.a->ask("clear"), "nat unknown -");
  EXPECT_EQ(k.a->ask("c_nat"), "nat unknown -");
}

TEST_F(NatLabTraversal, ConeToConePunchesThroughAndOutlivesTheCoordinator) {
  if (!lab_up({Nat::Cone, Nat::Cone})) GTEST_SKIP() << why_not();
  Cast k = cast();
  if (HasFatalFailure()) return;
  const std::string b_reflex = NatLab::nat_outside_ip(2) + ":" + std::to_string(k.b->port());
  ASSERT_EQ(k.a->ask("classify").rfind("nat cone ", 0), 0u);
  ASSERT_EQ(k.b->ask("classify"), "nat cone " + b_reflex);
  ASSERT_EQ(k.a->ask("announce"), "announced");
  ASSERT_EQ(k.b->ask("announce"), "announced");
  // The coordinator introduces B at the address B announced.
  ASSERT_EQ(ask_until(*k.c, "peer_nat " + k.b->id(), [&](const std::string& s) { return s != "nat unknown -"; }),
            "nat cone " + b_reflex);

  ASSERT_EQ(k.a->ask("direct " + k.b->peer() + " " + k.c->id()), "connected");
  const std::string s = k.a->ask("stats");
  EXPECT_EQ(stat(s, "attempted"), 1u) << s;
  EXPECT_EQ(stat(s, "succeeded"), 1u) << s;
  EXPECT_EQ(stat(s, "failed"), 0u) << s;
  EXPECT_EQ(stat(s, "relay_fallbacks"), 0u) << s;
  EXPECT_EQ(k.a->ask("c_stats"), s);
  // The session runs straight through both NATs.
  EXPECT_EQ(k.a->ask("path " + k.b->id()), "path " + b_reflex);

  k.c->kill();
  EXPECT_TRUE(delivered(*k.a, *k.b, "over"));
  EXPECT_TRUE(delivered(*k.b, *k.a, "back"));
}

TEST_F(NatLabTraversal, SymmetricPeerIsReachedByTheRoutedHandshake) {
  if (!lab_up({Nat::Cone, Nat::Symmetric})) GTEST_SKIP() << why_not();
  // C is the only node between A and B: each classifies itself against C
  // and a public helper of its own (D for A, E for B), and the helpers know
  // nobody else, so no other relay can carry A's traffic to B.
  LabNode &c = public_node(), &d = public_node(), &e = public_node(), &a = behind(1), &b = behind(2);
  link(c, a);
  link(d, a);
  link(c, b);
  link(e, b);
  start_all();
  if (HasFatalFailure()) return;
  Cast k{&c, &d, &a, &b};
  ASSERT_EQ(k.a->ask("classify").rfind("nat cone ", 0), 0u);
  ASSERT_EQ(k.b->ask("classify").rfind("nat symmetric ", 0), 0u);
  ASSERT_EQ(k.a->ask("announce"), "announced");
  ASSERT_EQ(k.b->ask("announce"), "announced");
  ASSERT_NE(ask_until(*k.c, "peer_nat " + k.b->id(), [&](const std::string& s) { return s != "nat unknown -"; }),
            "nat unknown -");

  // The punch is introduced but no probe crosses B's NAT: after the punch
  // window the handshake goes through C.
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_EQ(k.a->ask("direct " + k.b->peer() + " " + k.c->id()), "connected");
  // Reported, not asserted: about the punch window plus one handshake.
  RecordProperty("fallback_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::steady_clock::now() - begun)
                                                   .count()));
  const std::string s = k.a->ask("stats");
  EXPECT_EQ(stat(s, "attempted"), 1u) << s;
  EXPECT_EQ(stat(s, "succeeded"), 0u) << s;
  EXPECT_EQ(stat(s, "failed"), 1u) << s;
  EXPECT_EQ(stat(s, "punch_timeouts"), 1u) << s;
  EXPECT_EQ(stat(s, "relay_fallbacks"), 1u) << s;
  EXPECT_EQ(k.a->ask("c_stats"), s);
  EXPECT_EQ(k.a->ask("path " + k.b->id()), "path " + k.c->addr());
  ASSERT_TRUE(delivered(*k.a, *k.b, "first"));

  // Everything runs through C: nothing arrives while it is stopped.
  k.c->signal(SIGSTOP);
  const auto stop_deadline = std::chrono::steady_clock::now() + 60s;
  while (!k.c->stopped() && std::chrono::steady_clock::now() < stop_deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(k.c->stopped());
  EXPECT_EQ(k.a->ask("send " + k.b->id() + " held"), "sent");
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(has_word(k.b->ask("recv"), "held")) << k.a->ask("path " + k.b->id());
  k.c->signal(SIGCONT);
  EXPECT_TRUE(delivered(*k.a, *k.b, "resumed"));
}

TEST_F(NatLabTraversal, AutomaticChoiceTakesTheRelayCapablePeer) {
  if (!lab_up({Nat::Cone, Nat::Symmetric})) GTEST_SKIP() << why_not();
  // A reaches both public nodes, B only D, which offers to relay: A's one
  // good coordinator for B. C, a direct peer too, holds no session with B
  // and hears of B only through A, so A's route to B runs through D alone.
  // (Were C linked to D, A's route to B would run through whichever of C
  // and D first passed on B's newest pingwave, and the node that carries
  // A's route is the coordinator of choice, before any relay-capable one.)
  LabNode &c = public_node(), &d = public_node(), &a = behind(1), &b = behind(2);
  link(c, a);
  link(d, a);
  link(d, b);
  start_all();
  if (HasFatalFailure()) return;
  // A is behind a cone; B, with one peer, cannot classify itself and has no
  // address to announce: A asks for a punch, D refuses to introduce B, and
  // the handshake goes through D.
  ASSERT_EQ(a.ask("classify").rfind("nat cone ", 0), 0u);
  ASSERT_EQ(d.ask("announce relay-capable"), "announced");
  ASSERT_EQ(ask_until(a, "has_tag " + d.id() + " relay-capable", [](const std::string& s) { return s == "yes"; }),
            "yes");
  ASSERT_EQ(ask_until(a, "route " + b.id(), [&](const std::string& s) { return s == "route " + d.addr(); }),
            "route " + d.addr());

  ASSERT_EQ(a.ask("auto " + b.peer()), "connected");
  EXPECT_EQ(a.ask("path " + b.id()), "path " + d.addr());
  const std::string s = a.ask("stats");
  EXPECT_EQ(stat(s, "punch_rejections"), 1u) << s;
  EXPECT_EQ(stat(s, "relay_fallbacks"), 1u) << s;
  EXPECT_TRUE(delivered(a, b, "relayed"));
}

TEST_F(NatLabTraversal, AutomaticChoiceWithNoCoordinatorFailsAndCounts) {
  if (!lab_up({Nat::Cone, Nat::Symmetric})) GTEST_SKIP() << why_not();
  // A is public and holds one session, with B behind the symmetric NAT; B
  // also reaches C and D, to learn its class. An open node and a symmetric
  // one must punch, and A has nobody to ask but B itself.
  LabNode &c = public_node(), &d = public_node(), &a = public_node(), &b = behind(2);
  link(c, b);
  link(d, b);
  link(a, b);
  start_all();
  if (HasFatalFailure()) return;
  ASSERT_EQ(b.ask("classify").rfind("nat symmetric ", 0), 0u);
  ASSERT_EQ(b.ask("announce"), "announced");
  ASSERT_EQ(a.ask("override 203.0.113.7:40000"), "nat open 203.0.113.7:40000");
  ASSERT_EQ(ask_until(a, "peer_nat " + b.id(), [&](const std::string& s) { return s != "nat unknown -"; })
                .rfind("nat symmetric ", 0),
            0u);

  EXPECT_EQ(a.ask("auto " + b.peer()), "error traversal: rendezvous-no-relay (-133)");
  const std::string s = a.ask("stats");
  EXPECT_EQ(stat(s, "rendezvous_no_relay"), 1u) << s;
  EXPECT_EQ(a.ask("c_stats"), s);
  EXPECT_EQ(stat(s, "attempted"), 0u) << s;
  EXPECT_EQ(stat(s, "relay_fallbacks"), 0u) << s;
  // The session A had stays as it was.
  EXPECT_EQ(a.ask("path " + b.id()).rfind("path " + NatLab::nat_outside_ip(2) + ":", 0), 0u);
  EXPECT_TRUE(delivered(a, b, "still"));
}

// A public, B behind a cone, both announcing their keys, each with sessions
// to C and D, and A's session with B routed through C. B starts the move to
// the direct path whichever id is lower: A's message 1 would reach B's NAT
// as a new flow and be dropped, while B can always dial out to A.
struct UpgradeCast {
  LabNode *c, *a, *b;
  std::string b_reflex;
};

class NatLabUpgrade : public NatLabTest {
 protected:
  // B's stats once it counts the upgrade a success (or a minute on): A may
  // take the direct path a moment before B has counted it.
  static std::string upgrade_stats_once_done(LabNode& b) {
    return ask_until(b, "stats", [](const std::string& s) { return stat(s, "upgrades_succeeded") >= 1; });
  }

  // `public_lower`: A gets the lower node id (B is started again until the
  // order is the one asked for). `a_classifies`: A learns and announces that
  // it is public before the routed connect; else the test does it later.
  UpgradeCast cast(const std::vector<std::string>& flags, bool public_lower, bool a_classifies = true) {
    LabNode &c = public_node(), &d = public_node();
    LabNode* pa = &public_node(flags);
    LabNode* b = &behind(1, flags);
    auto wrong = [&] { return (pa->node_id() < b->node_id()) != public_lower; };
    // Both ends are drawn again: with A's id near one end of the range,
    // fresh B's alone could take many tries to land on the side asked for.
    for (int tries = 0; wrong() && tries < 64; ++tries) {
      pa = &public_node(flags);
      b = &behind(1, flags);
    }
    LabNode& a = *pa;
    UpgradeCast k{&c, &a, b, NatLab::nat_outside_ip(1) + ":" + std::to_string(b->port())};
    EXPECT_FALSE(wrong()) << a.node_id() << " " << b->node_id();
    for (LabNode* end : {&a, b}) {
      link(c, *end);
      link(d, *end);
    }
    link(c, d);
    start_all();
    if (HasFailure()) return k;
    EXPECT_EQ(b->ask("classify"), "nat cone " + k.b_reflex);
    EXPECT_EQ(b->ask("announce"), "announced");
    if (a_classifies) a_goes_public(k);
    EXPECT_EQ(ask_until(a, "peer_nat " + b->id(), [&](const std::string& s) { return s != "nat unknown -"; }),
              "nat cone " + k.b_reflex);
    EXPECT_EQ(a.ask("via " + c.addr() + " " + b->target().substr(b->addr().size() + 1)), "connected");
    EXPECT_EQ(a.ask("path " + b->id()), "path " + c.addr());
    return k;
  }
  void a_goes_public(const UpgradeCast& k) {
    EXPECT_EQ(k.a->ask("classify"), "nat open " + k.a->addr());
    EXPECT_EQ(k.a->ask("announce"), "announced");
    EXPECT_EQ(ask_until(*k.b, "peer_nat " + k.a->id(), [&](const std::string& s) { return s != "nat unknown -"; }),
              "nat open " + k.a->addr());
  }
  void moves_to_the_direct_path(bool public_lower) {
    if (!lab_up({Nat::Cone})) GTEST_SKIP() << why_not();
    UpgradeCast k = cast({"announce-key"}, public_lower);
    if (HasFailure()) return;
    LabNode &a = *k.a, &b = *k.b;
    // The background loop moves the session: B reaches A straight away, and
    // A answers at B's public address.
    EXPECT_EQ(ask_until(b, "path " + a.id(), [&](const std::string& s) { return s == "path " + a.addr(); }),
              "path " + a.addr());
    EXPECT_EQ(ask_until(a, "path " + b.id(), [&](const std::string& s) { return s == "path " + k.b_reflex; }),
              "path " + k.b_reflex);
    const std::string s = upgrade_stats_once_done(b);
    EXPECT_EQ(stat(s, "upgrades_attempted"), 1u) << s;
    EXPECT_EQ(stat(s, "upgrades_succeeded"), 1u) << s;
    EXPECT_EQ(stat(a.ask("stats"), "upgrades_attempted"), 0u);

    k.c->kill();
    EXPECT_TRUE(delivered(a, b, "straight"));
    EXPECT_TRUE(delivered(b, a, "back"));
  }
};

TEST_F(NatLabUpgrade, RoutedSessionMovesToTheDirectPathWhenThePublicNodeHasTheLowerId) {
  moves_to_the_direct_path(true);
}

TEST_F(NatLabUpgrade, RoutedSessionMovesToTheDirectPathWhenThePublicNodeHasTheHigherId) {
  moves_to_the_direct_path(false);
}

TEST_F(NatLabUpgrade, BusyApplicationStreamHoldsTheRoutedPath) {
  if (!lab_up({Nat::Cone})) GTEST_SKIP() << why_not();
  // Until A knows it is public neither side starts: A, the lower id, finds
  // the pair not worth a try from an unknown class, and B is not the
  // starter. So B's stream is open before B's loop first looks at A.
  UpgradeCast k = cast({"announce-key"}, true, false);
  if (HasFailure()) return;
  LabNode &a = *k.a, &b = *k.b;
  ASSERT_EQ(b.ask("open " + a.id() + " 81"), "opened");
  a_goes_public(k);
  if (HasFailure()) return;
  EXPECT_GE(stat(ask_until(b, "stats", [](const std::string& s) { return stat(s, "upgrades_deferred_busy") >= 2; }),
                 "upgrades_deferred_busy"),
            2u);
  EXPECT_EQ(a.ask("path " + b.id()), "path " + k.c->addr());
  EXPECT_EQ(b.ask("path " + a.id()), "path " + k.c->addr());
  EXPECT_EQ(stat(b.ask("stats"), "upgrades_attempted"), 0u);
  // Once the stream is closed the session moves.
  ASSERT_EQ(b.ask("close"), "closed");
  EXPECT_EQ(ask_until(a, "path " + b.id(), [&](const std::string& s) { return s == "path " + k.b_reflex; }),
            "path " + k.b_reflex);
  const std::string s = upgrade_stats_once_done(b);
  EXPECT_EQ(stat(s, "upgrades_attempted"), 1u) << s;
  EXPECT_EQ(stat(s, "upgrades_succeeded"), 1u) << s;
}

TEST_F(NatLabUpgrade, SwitchedOffTheSessionStaysRouted) {
  if (!lab_up({Nat::Cone})) GTEST_SKIP() << why_not();
  UpgradeCast k = cast({"announce-key", "no-upgrade"}, true);
  if (HasFailure()) return;
  // Several passes of the once-a-second loop would have run by now.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(k.a->ask("path " + k.b->id()), "path " + k.c->addr());
  for (LabNode* n : {k.a, k.b}) {
    const std::string s = n->ask("stats");
    EXPECT_EQ(stat(s, "upgrades_attempted"), 0u) << s;
    EXPECT_EQ(stat(s, "upgrades_succeeded"), 0u) << s;
    EXPECT_EQ(stat(s, "upgrades_deferred_busy"), 0u) << s;
  }
  EXPECT_TRUE(delivered(*k.a, *k.b, "routed"));
}

}  // namespace
}  // namespace orv::testing
