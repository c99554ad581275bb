// Runs of one session's packets inside one received batch: the datagrams
// are queued in the node's socket before it starts, so its first read takes
// them all at once, and each must come out exactly as it would one packet
// at a time: a session replaced in the middle, a bad packet among good ones,
// two sessions taking turns, a handshake between packets of a run.
#include <gtest/gtest.h>

#include <map>

#include "mesh/test_support.h"
#include "wire/packet_header.h"

namespace orv::mesh {
namespace {

using namespace testing;

class ReceiveRun : public ::testing::Test, protected OneNode {
 protected:
  void SetUp() override {
    config = test_config(psk);
    config.num_shards = 1;
    config.recv_buffer_size = 4u << 20;
    // A routed message 1 from a new address replaces a session heard from
    // at all since it was made.
    config.address_change_idle_limit = Duration(1);
    node = build(rt, config);
    to = loopback(node);
  }
  void TearDown() override { shut_down(); }

  void start() { ASSERT_EQ(node->start(rt.runtime()), StartOutcome::Started); }
  static std::vector<uint8_t> data(TestPeer& p, uint64_t stream, std::string_view text, uint64_t seq,
                                   uint8_t flags = 0) {
    return p.packet(kStreamData, stream, seq, {bytes_of(text)}, flags);
  }
  uint64_t heard(const TestPeer& p) const {
    auto e = node->sessions().liveness().lookup(p.node_id());
    return e ? e->heard_count : 0;
  }
  // How often `p` was heard since `from`, once it reached `want` (the
  // receive thread stamps a run's later packets when the run ends, after
  // their events went to the shard) or the wait gave up.
  uint64_t heard_since(const TestPeer& p, uint64_t from, uint64_t want) const {
    eventually([&] { return heard(p) - from >= want; }, 5000ms);
    return heard(p) - from;
  }
  // Every event text in the shard once `done` holds for the counters and
  // `want` events came out (a packet is counted opened before its events
  // reach the shard), with anything more that is there by then.
  std::vector<std::string> events_once(const std::function<bool(const MeshCounters&)>& done, size_t want) {
    EXPECT_TRUE(eventually([&] { return done(node->counters()); }, 5000ms))
        << node->counters().packets_opened.load() << " opened, " << node->counters().packets_refused.load()
        << " refused";
    std::vector<std::string> got;
    auto drain = [&] {
      for (;;) {
        auto page = node->receive().poll_shard(0, 4096);
        for (auto& e : page.events) got.emplace_back(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
        if (page.events.empty()) break;
      }
    };
    eventually([&] { drain(); return got.size() >= want; }, 5000ms);
    drain();
    return got;
  }

};

// A session replaced by a handshake in the middle of a batch: the packets
// of the old session after it find no session, as they would one at a
// time, although the old one was looked up for the packet before.
TEST_F(ReceiveRun, PacketsAfterTheirSessionWasReplacedAreRefused) {
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  const uint64_t old_session = peer.session_id();
  auto forged = data(peer, 1, "forged", 0);
  forged[70] ^= 1;
  peer.socket().send_to(forged, to);  // finds the old session, then fails its tag
  TestPeer again(peer.node_id());
  again.socket().send_to(again.routed_handshake(*node, psk), to);
  for (int i = 0; i < 8; ++i) peer.socket().send_to(data(peer, 1, "old " + std::to_string(i), uint64_t(i)), to);
  start();
  ASSERT_TRUE(again.finish_routed());
  ASSERT_NE(again.session_id(), old_session);
  EXPECT_EQ(node->sessions().session_id_of(peer.node_id()), again.session_id());
  // The new session works; nothing of the old one after the swap got in.
  again.socket().send_to(data(again, 1, "new", 0), to);
  auto got = events_once([](const MeshCounters& c) { return c.packets_opened.load() >= 1; }, 1);
  EXPECT_EQ(got, (std::vector<std::string>{"new"}));
  EXPECT_EQ(node->counters().packets_opened.load(), 1u);
  EXPECT_EQ(node->counters().packets_refused.load(), 1u);
}

// A bad packet among a run's good ones is dropped and counted alone; the
// run's packets are delivered in order and each is heard.
TEST_F(ReceiveRun, ABadPacketInsideARunAffectsOnlyItself) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> spoil;  // from a copy of the packet before it
  };
  const std::vector<Case> cases = {
      {"replayed", [](std::vector<uint8_t> p) { return p; }},
      {"forged tag", [](std::vector<uint8_t> p) { p.back() ^= 1; return p; }},
      {"forged header", [](std::vector<uint8_t> p) { p[20] ^= 1; return p; }},
      {"cut short", [](std::vector<uint8_t> p) { p.pop_back(); return p; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    TestPeer peer;
    accept_test_peer(rt, node, peer, psk);
    const uint64_t heard0 = heard(peer);
    std::vector<std::string> sent;
    for (int i = 0; i < 12; ++i) {
      sent.push_back("e" + std::to_string(i));
      auto p = data(peer, 4, sent.back(), uint64_t(i));
      peer.socket().send_to(p, to);
      if (i == 5) peer.socket().send_to(c.spoil(p), to);
    }
    start();
    auto got = events_once([&](const MeshCounters& m) { return m.packets_opened.load() + m.packets_refused.load() >= 13; },
                           sent.size());
    EXPECT_EQ(got, sent);
    EXPECT_EQ(node->counters().packets_opened.load(), 12u);
    EXPECT_EQ(node->counters().packets_refused.load(), 1u);
    EXPECT_EQ(heard_since(peer, heard0, 12), 12u);
  }
}

// Two sessions' packets taking turns, on the same reliable stream id: each
// goes to its own session's stream, in its order (a packet put on the other
// session's stream would be refused there as a duplicate), and each peer is
// heard for its own.
TEST_F(ReceiveRun, TwoSessionsInterleavedInOneBatch) {
  TestPeer a, b;
  accept_test_peer(rt, node, a, psk);
  accept_test_peer(rt, node, b, psk);
  const uint64_t heard_a = heard(a), heard_b = heard(b);
  std::vector<std::string> want_a, want_b;
  // a a b a b b a ...: runs of one and of two, with a replay of b's in one.
  uint64_t sa = 0, sb = 0;
  std::vector<uint8_t> last_b;
  for (int i = 0; i < 30; ++i) {
    const bool to_a = (i % 5) == 0 || (i % 5) == 1 || (i % 5) == 3;
    if (to_a) {
      want_a.push_back("a" + std::to_string(sa));
      a.socket().send_to(data(a, 9, want_a.back(), sa++, wire::FLAG_RELIABLE), to);
    } else {
      want_b.push_back("b" + std::to_string(sb));
      last_b = data(b, 9, want_b.back(), sb++, wire::FLAG_RELIABLE);
      b.socket().send_to(last_b, to);
      if (i == 12) b.socket().send_to(last_b, to);
    }
  }
  start();
  const size_t total = want_a.size() + want_b.size();
  auto got = events_once(
      [&](const MeshCounters& m) { return m.packets_opened.load() + m.packets_refused.load() >= total + 1; }, total);
  std::vector<std::string> got_a, got_b;
  for (auto& e : got) (e[0] == 'a' ? got_a : got_b).push_back(e);
  EXPECT_EQ(got_a, want_a);
  EXPECT_EQ(got_b, want_b);
  EXPECT_EQ(node->counters().packets_refused.load(), 1u);
  EXPECT_EQ(node->counters().stream_gate_rejects.load(), 0u);
  EXPECT_EQ(heard_since(a, heard_a, want_a.size()), want_a.size());
  EXPECT_EQ(heard_since(b, heard_b, want_b.size()), want_b.size());
}

// Another peer's handshake between packets of a run ends the run: the
// packets on both sides of it are delivered and heard, and the new peer's
// session stands.
TEST_F(ReceiveRun, AHandshakeInsideARun) {
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  const uint64_t heard0 = heard(peer);
  TestPeer newcomer;
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back("r" + std::to_string(i));
    peer.socket().send_to(data(peer, 2, sent.back(), uint64_t(i)), to);
    if (i == 4) newcomer.socket().send_to(newcomer.routed_handshake(*node, psk), to);
  }
  start();
  ASSERT_TRUE(newcomer.finish_routed());
  auto got = events_once([&](const MeshCounters& m) { return m.packets_opened.load() >= sent.size(); }, sent.size());
  EXPECT_EQ(got, sent);
  EXPECT_EQ(heard_since(peer, heard0, sent.size()), sent.size());
  EXPECT_EQ(node->sessions().session_id_of(newcomer.node_id()), newcomer.session_id());
  newcomer.socket().send_to(data(newcomer, 2, "hello", 0), to);
  EXPECT_EQ(events_once([&](const MeshCounters& m) { return m.packets_opened.load() > sent.size(); }, 1),
            (std::vector<std::string>{"hello"}));
}

}  // namespace
}  // namespace orv::mesh
