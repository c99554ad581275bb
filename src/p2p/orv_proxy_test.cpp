// Traffic through a relay that loses, repeats, reorders and corrupts packets.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "p2p/orv_adapter.h"
#include "p2p/test_support.h"

namespace orv::p2p {
namespace {

using namespace testing;

// Per ten data packets: the 4th is lost, the 6th arrives twice, the 8th has
// its tag corrupted, the 9th arrives after the 10th.
LossyProxy::Plan faulty_plan() {
  auto held = std::make_shared<std::vector<uint8_t>>();
  return [held](uint64_t k, std::vector<uint8_t> p) -> std::vector<std::vector<uint8_t>> {
    switch (k % 10) {
      case 3: return {};
      case 5: return {p, p};
      case 7: p.back() ^= 0x01; return {p};
      case 8: *held = std::move(p); return {};
      case 9: return {p, std::move(*held)};
      default: return {p};
    }
  };
}

LossyProxy::Plan clean_plan() {
  return [](uint64_t, std::vector<uint8_t> p) -> std::vector<std::vector<uint8_t>> { return {std::move(p)}; };
}

// The relay also loses heartbeats, and a slow machine (a sanitizer build, a
// loaded CI host) can leave the short test session timeout without traffic:
// these tests are about packets, not expiry, so the session lives longer.
PairConfigs relayed_configs() {
  PairConfigs cfg = pair_configs();
  cfg.initiator.session_timeout = cfg.responder.session_timeout = 5s;
  return cfg;
}

class P2pProxy : public ::testing::TestWithParam<ReliabilityLevel> {};

TEST_P(P2pProxy, TamperedDroppedDuplicatesOnceLossCountedAndTrafficGoesOn) {
  TestRuntime rt;
  PairConfigs cfg = relayed_configs();
  cfg.initiator.reliability = cfg.responder.reliability = GetParam();
  LossyProxy proxy(cfg.responder.bind_addr, faulty_plan());
  cfg.initiator.peer_addr = proxy.addr();
  auto a = make_adapter(cfg.initiator);
  auto b = make_adapter(cfg.responder);
  connect_pair(rt, *a, *b);

  constexpr int kPackets = 200, kPerPacket = 50;
  std::map<std::string, int> expected;
  for (int p = 0; p < kPackets; ++p) {
    std::vector<std::string> evs;
    for (int i = 0; i < kPerPacket; ++i) evs.push_back("p" + std::to_string(p) + "e" + std::to_string(i));
    // Packets the relay loses or corrupts never arrive; all others once.
    if (p % 10 != 3 && p % 10 != 7)
      for (auto& e : evs) expected[e] = 1;
    ASSERT_TRUE(rt.block_on(a->on_batch(batch_of(0, evs))));
    // Keep the kernel's socket buffers from overflowing on a slow machine, so
    // the only losses are the relay's: eight of every ten packets get through.
    if (p % 10 == 9) {
      ASSERT_TRUE(eventually([&] { return b->stats().packets_received == uint64_t(p + 1) / 10 * 8; }));
    }
  }
  ASSERT_EQ(a->stats().packets_sent, uint64_t(kPackets));
  ASSERT_TRUE(eventually([&] { return b->stats().packets_received == 160; }));
  EXPECT_EQ(b->stats().packets_lost, 40u);      // 20 lost + 20 corrupted, all below the highest
  EXPECT_GE(b->stats().packets_rejected, 40u);  // 20 corrupted + 20 repeats

  std::map<std::string, int> got;
  std::optional<std::string> cursor;
  for (auto& e : drain(rt, *b, 0, cursor, 333)) ++got[std::string(e.payload.view())];
  EXPECT_EQ(got, expected);

  // Later traffic still arrives, and nothing old comes back with it.
  proxy.set_plan(clean_plan());
  ASSERT_TRUE(rt.block_on(a->on_batch(batch_of(0, {"later"}))));
  std::vector<std::string> after;
  eventually([&] {
    for (auto& e : drain(rt, *b, 0, cursor)) after.emplace_back(e.payload.view());
    return !after.empty();
  });
  EXPECT_EQ(after, (std::vector<std::string>{"later"}));
  EXPECT_EQ(b->stats().packets_lost, 40u);
  EXPECT_TRUE(rt.block_on(b->is_healthy()));
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

INSTANTIATE_TEST_SUITE_P(Modes, P2pProxy,
                         ::testing::Values(ReliabilityLevel::None, ReliabilityLevel::Light, ReliabilityLevel::Full));

// A pair in the "full" reliability mode whose relay loses the packets the
// plan names; the sender sends "p0".."p399", one event per packet, paced so
// that the socket buffers never overflow and the relay's losses are the only
// ones.
struct LossyReliablePair {
  static constexpr int kPackets = 400;
  TestRuntime rt;
  PairConfigs cfg = relayed_configs();
  std::unique_ptr<LossyProxy> proxy;
  std::shared_ptr<OrvAdapter> a, b;

  explicit LossyReliablePair(std::function<bool(uint64_t)> lost) {
    cfg.initiator.reliability = cfg.responder.reliability = ReliabilityLevel::Full;
    proxy = std::make_unique<LossyProxy>(
        cfg.responder.bind_addr, [lost](uint64_t k, std::vector<uint8_t> p) -> std::vector<std::vector<uint8_t>> {
          if (lost(k)) return {};
          return {std::move(p)};
        });
    cfg.initiator.peer_addr = proxy->addr();
    a = make_adapter(cfg.initiator);
    b = make_adapter(cfg.responder);
    connect_pair(rt, *a, *b);
  }
  ~LossyReliablePair() {
    rt.block_on(a->shutdown());
    rt.block_on(b->shutdown());
  }

  // Sends every packet; `arrived(n)` is how many of the first n get through.
  void send_all(const std::function<uint64_t(uint64_t)>& arrived) {
    for (int p = 0; p < kPackets; ++p) {
      ASSERT_TRUE(rt.block_on(a->on_batch(batch_of(0, {"p" + std::to_string(p)}))));
      if (p % 50 == 49) {
        // Pacing only: a retransmission the loaded sender thought needed
        // arrives as a rejected duplicate, so this waits for at least what
        // got through; the exact counts are checked at the end.
        ASSERT_TRUE(eventually([&] {
          const auto st = b->stats();
          return st.packets_received + st.packets_rejected >= arrived(uint64_t(p) + 1);
        }));
      }
    }
  }
};

TEST(P2pProxyReliable, OneLostPacketDoesNotStallTheStream) {
  // Far more packets than the receive window follow the hole.
  LossyReliablePair t([](uint64_t k) { return k == 0; });
  t.send_all([](uint64_t n) { return n - 1; });
  auto& b = t.b;
  ASSERT_TRUE(eventually([&] { return b->stats().packets_received == t.kPackets - 1; }))
      << "received " << b->stats().packets_received << ", rejected " << b->stats().packets_rejected << ", lost "
      << b->stats().packets_lost;
  EXPECT_EQ(b->stats().packets_lost, 1u);
  std::optional<std::string> cursor;
  auto got = drain(t.rt, *b, 0, cursor, 1000);
  ASSERT_EQ(got.size(), size_t(t.kPackets - 1));
  EXPECT_EQ(std::string(got.front().payload.view()), "p1");
  EXPECT_EQ(std::string(got.back().payload.view()), "p399");
}

TEST(P2pProxyReliable, HeavyLossDoesNotMakeTheReceiverRefuseWhatArrives) {
  // Every other packet is lost: the holes outnumber what the receiver's gap
  // list holds, and nothing here retransmits, so a packet that did arrive
  // and was refused would be gone for good.
  LossyReliablePair t([](uint64_t k) { return k % 2 == 1; });
  t.send_all([](uint64_t n) { return n / 2; });
  auto& b = t.b;
  EXPECT_EQ(b->stats().packets_rejected, 0u);
  EXPECT_EQ(b->stats().packets_received, uint64_t(t.kPackets / 2));
  std::optional<std::string> cursor;
  auto got = drain(t.rt, *b, 0, cursor, 1000);
  ASSERT_EQ(got.size(), size_t(t.kPackets / 2));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(std::string(got[i].payload.view()), "p" + std::to_string(2 * i));
}

}  // namespace
}  // namespace orv::p2p
