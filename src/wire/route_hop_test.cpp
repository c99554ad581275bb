/*
 * Drives the hop envelope code through two sessions with mirrored keys: a wraps and b verifies.
 * The fixture is built anew for each test, but within a test b's window remembers each accepted
 * counter, so the order of the verify calls matters.
 */
#include "wire/route_hop.h"

#include <gtest/gtest.h>

#include "wire/test_keys.h"

namespace orv::wire {
namespace {

using Bytes = std::vector<uint8_t>;

PeerEndpoint hop_ep() { return PeerEndpoint::direct(*SocketAddr::parse("127.0.0.1:7000")); }

Bytes routed(size_t payload_len) {
  Bytes r(kRouteHeaderLen + payload_len, 0);
  r[0] = 'R';
  r[1] = 'T';
  r[2] = 1;
  r[3] = 2;
  // The high nibble is set on purpose: the parsed nibble4 must come out as 3, with the 0xF masked
  // off.
  r[4] = 0xF3;
  r[5] = 4;
  r[6] = 5;  // u32 at 6 = 5
  r[10] = 0x42;  // destination = 0x42
  for (size_t i = 0; i < payload_len; ++i) r[kRouteHeaderLen + i] = uint8_t(i);
  return r;
}

struct WireRouteHop : ::testing::Test {
  testing::KeyPair keys = testing::mirrored_keys(0xAABBCCDD11223344ULL);
  std::shared_ptr<MeshPeerSession> a = MeshPeerSession::make(keys.a, hop_ep(), 1, false);
  std::shared_ptr<MeshPeerSession> b = MeshPeerSession::make(keys.b, hop_ep(), 1, false);

  // Sets the send counter before wrapping, so a test can send counters out of order or use one
  // twice.
  Bytes envelope_with_counter(uint64_t c, size_t payload_len = 3) {
    a->hop_send_counter.store(c);
    return wrap_route_hop(*a, routed(payload_len));
  }
  std::variant<VerifiedHop, HopRefusal> verify(const Bytes& d) { return verify_route_hop_tag(*b, d); }
  static bool accepted(const std::variant<VerifiedHop, HopRefusal>& v) { return std::holds_alternative<VerifiedHop>(v); }
  // std::get throws if the envelope was accepted, so a test that expects a refusal fails instead
  // of passing unnoticed.
  static HopRefusal refusal(const std::variant<VerifiedHop, HopRefusal>& v) { return std::get<HopRefusal>(v); }
};

TEST_F(WireRouteHop, EmptyPayloadEnvelopeVerifies) {
  auto env = envelope_with_counter(0, 0);
  ASSERT_EQ(env.size(), 52u);
  auto v = verify(env);
  ASSERT_TRUE(accepted(v));
  auto& hop = std::get<VerifiedHop>(v);
  EXPECT_TRUE(hop.payload.empty());
  EXPECT_EQ(hop.session_id, keys.a.session_id);
  EXPECT_EQ(hop.route.byte2, 1);
  EXPECT_EQ(hop.route.nibble4, 3);
  EXPECT_EQ(hop.route.word6, 5u);
  EXPECT_EQ(hop.route.destination, 0x42u);
  // 51 bytes, one less than the smallest envelope, so the size check refuses it before the tag is
  // looked at.
  Bytes short_one(env.begin(), env.end() - 1);
  EXPECT_EQ(refusal(verify(short_one)), HopRefusal::NotEnvelope);
}

TEST_F(WireRouteHop, TooShortRoutedDatagramIsNotWrapped) {
  for (size_t n : {size_t{0}, size_t{1}, kRouteHeaderLen - 1}) {
    Bytes r = routed(0);
    r.resize(n);
    EXPECT_TRUE(wrap_route_hop(*a, r).empty()) << n;
  }
  // Refused datagrams use up no counter, so the sequence has no gaps from them.
  EXPECT_EQ(a->hop_send_counter.load(), 0u);
  EXPECT_EQ(wrap_route_hop(*a, routed(0)).size(), kHopEnvelopeOverhead);
}

TEST_F(WireRouteHop, RefusalsInOrder) {
  auto env = envelope_with_counter(1);
  Bytes bad_magic = env;
  bad_magic[0] = 'X';
  EXPECT_EQ(refusal(verify(bad_magic)), HopRefusal::NotEnvelope);
  Bytes not_routed = env;
  not_routed[18] = 'X';
  EXPECT_EQ(refusal(verify(not_routed)), HopRefusal::NotRouted);
  // One flipped bit in each byte the tag must cover, or in the tag itself. Bytes 0, 1, 18 and 19
  // are left out because the marker checks refuse them earlier. None of these failures reaches the
  // window, so counter 1 is still fresh below.
  for (size_t i = 2; i < env.size(); ++i) {
    if (i == 18 || i == 19) continue;
    Bytes t = env;
    t[i] ^= 0x01;
    EXPECT_EQ(refusal(verify(t)), HopRefusal::BadTag) << i;
  }
  // Holding the lock stands in for another thread inside the window. The busy refusal records
  // nothing, which is why the same envelope is accepted once the lock is cleared.
  b->hop_window.lock.test_and_set();
  EXPECT_EQ(refusal(verify(env)), HopRefusal::Busy);
  b->hop_window.lock.clear();
  EXPECT_TRUE(accepted(verify(env)));
  EXPECT_EQ(refusal(verify(env)), HopRefusal::Replayed);
}

TEST_F(WireRouteHop, HopReplayWindow) {
  EXPECT_TRUE(accepted(verify(envelope_with_counter(10))));
  EXPECT_TRUE(accepted(verify(envelope_with_counter(9))));
  EXPECT_FALSE(accepted(verify(envelope_with_counter(10))));
  // A jump of 190 is beyond the 128-bit window, so the bitmap is cleared and neither 10 nor 9 is
  // remembered.
  EXPECT_TRUE(accepted(verify(envelope_with_counter(200))));
  EXPECT_TRUE(accepted(verify(envelope_with_counter(72))));   // 128 below
  EXPECT_FALSE(accepted(verify(envelope_with_counter(72))));
  EXPECT_FALSE(accepted(verify(envelope_with_counter(71))));  // 129 below
  // A jump of exactly 128 keeps only the old highest, at bit 127.
  EXPECT_TRUE(accepted(verify(envelope_with_counter(328))));
  EXPECT_FALSE(accepted(verify(envelope_with_counter(200))));
  // 201 is 127 below 328, so it falls on bit 126, which the jump left clear.
  EXPECT_TRUE(accepted(verify(envelope_with_counter(201))));
}

TEST_F(WireRouteHop, FirstEnvelopeAcceptedWhateverItsCounter) {
  // A fresh window has no highest counter to compare with, so it starts from the one it is given.
  EXPECT_TRUE(accepted(verify(envelope_with_counter(123456789))));
}

TEST_F(WireRouteHop, TagIsKeyedBlake2sPrefix) {
  Bytes hdr = routed(0);
  // Only the counter differs between the two calls, so differing tags show that it is part of the
  // hashed input.
  auto t1 = compute_route_hop_tag(keys.a.route_hop_send_key, 1, 2, std::span<const uint8_t, 18>(hdr.data(), 18), {});
  auto t2 = compute_route_hop_tag(keys.a.route_hop_send_key, 1, 3, std::span<const uint8_t, 18>(hdr.data(), 18), {});
  EXPECT_NE(t1, t2);
}

}  // namespace
}  // namespace orv::wire
