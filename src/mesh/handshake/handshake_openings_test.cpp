// The openings a node keeps for its direct connects: one per peer address,
// shared by connects with the same key and pair of node ids, replaced for
// another, dropped after a minute unused or when 256 newer ones crowd it out;
// and the copies each connect reads with answer independently. Then the
// answers an accept keeps: one per peer, found only for the very message 1
// from the same address, dropped after a minute unused or when 256 newer
// ones crowd it out.
#include <gtest/gtest.h>

#include "common/random.h"
#include "mesh/handshake/handshake_answers.h"
#include "mesh/handshake/handshake_openings.h"
#include "mesh/session/wire_forms.h"
#include "wire/packet_header.h"

namespace orv::mesh {
namespace {

using Opening = HandshakeOpenings::Opening;
constexpr uint64_t kSecond = 1'000'000'000;

struct Keys {
  SecretKey32 psk;
  wire::StaticKeypair responder = wire::generate_static_keypair();
  Keys() { random::fill(psk.span()); }
};

Opening made(const Keys& k, const HandshakeOpenings::Prologue& prologue) {
  auto hs = wire::NoiseHandshake::build_initiator(k.psk.span(), k.responder.public_key, prologue);
  auto message1 = hs->write_message({});
  return Opening{std::move(*hs), handshake_datagram(*message1)};
}

wire::PeerEndpoint endpoint(uint16_t port) { return wire::PeerEndpoint::direct(SocketAddr::v4({127, 0, 0, 1}, port)); }

TEST(HandshakeOpenings, SharedPerPeerKeyAndPairingUntilIdle) {
  Keys k;
  const Keys other;
  const auto pairing = handshake_prologue(1, 2);
  const auto another_pairing = handshake_prologue(1, 3);
  HandshakeOpenings t;
  const auto peer = endpoint(9000);
  EXPECT_FALSE(t.find(peer, k.responder.public_key, pairing, 0));
  const Opening first = t.keep(peer, k.responder.public_key, pairing, made(k, pairing), 0);
  auto again = t.find(peer, k.responder.public_key, pairing, 30 * kSecond);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->datagram, first.datagram);
  // A connect that built its own meanwhile speaks with the one kept first.
  EXPECT_EQ(t.keep(peer, k.responder.public_key, pairing, made(k, pairing), 31 * kSecond).datagram, first.datagram);
  // Another address is another peer.
  EXPECT_FALSE(t.find(endpoint(9001), k.responder.public_key, pairing, 31 * kSecond));
  // Another key or pairing at the address replaces it.
  EXPECT_FALSE(t.find(peer, other.responder.public_key, pairing, 32 * kSecond));
  EXPECT_FALSE(t.find(peer, k.responder.public_key, pairing, 32 * kSecond));
  const Opening second = t.keep(peer, k.responder.public_key, another_pairing, made(k, another_pairing), 40 * kSecond);
  EXPECT_FALSE(second.datagram == first.datagram);
  EXPECT_EQ(t.size(), 1u);
  // Each use keeps it a minute longer; a minute without one drops it.
  EXPECT_TRUE(t.find(peer, k.responder.public_key, another_pairing, 40 * kSecond + 59 * kSecond));
  EXPECT_TRUE(t.find(peer, k.responder.public_key, another_pairing, 40 * kSecond + 118 * kSecond));
  EXPECT_FALSE(t.find(peer, k.responder.public_key, another_pairing, 40 * kSecond + 178 * kSecond));
  EXPECT_EQ(t.size(), 0u);
}

TEST(HandshakeOpenings, AtTheLimitTheLeastRecentlyUsedGoes) {
  Keys k;
  const auto pairing = handshake_prologue(1, 2);
  HandshakeOpenings t;
  for (uint16_t i = 0; i < HandshakeOpenings::kLimit; ++i)
    t.keep(endpoint(10000 + i), k.responder.public_key, pairing, made(k, pairing), i + 1);
  ASSERT_TRUE(t.find(endpoint(10000), k.responder.public_key, pairing, 1000));
  t.keep(endpoint(20000), k.responder.public_key, pairing, made(k, pairing), 1001);
  EXPECT_EQ(t.size(), HandshakeOpenings::kLimit);
  EXPECT_TRUE(t.find(endpoint(10000), k.responder.public_key, pairing, 1002));
  EXPECT_FALSE(t.find(endpoint(10001), k.responder.public_key, pairing, 1002));
  EXPECT_TRUE(t.find(endpoint(10002), k.responder.public_key, pairing, 1002));
  EXPECT_TRUE(t.find(endpoint(20000), k.responder.public_key, pairing, 1002));
}

// Two answers to one message 1 (the peer's accept answering two copies of
// it) give two sessions with keys of their own, each matching its answerer.
TEST(HandshakeOpenings, CopiesReadTheirOwnAnswers) {
  Keys k;
  const auto pairing = handshake_prologue(1, 2);
  HandshakeOpenings t;
  const auto peer = endpoint(9000);
  const Opening kept = t.keep(peer, k.responder.public_key, pairing, made(k, pairing), 0);
  const auto message1 = kept.datagram.span().subspan(wire::kHeaderLen);
  std::vector<wire::SessionKeys> responders, initiators;
  for (int answer = 0; answer < 2; ++answer) {
    auto responder = wire::NoiseHandshake::build_responder(k.psk.span(), k.responder.private_key.span(), pairing);
    ASSERT_TRUE(responder && responder->read_message(message1));
    auto message2 = responder->write_message({});
    ASSERT_TRUE(message2);
    auto copy = t.find(peer, k.responder.public_key, pairing, 1);
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->state.read_message(*message2));
    initiators.push_back(*copy->state.finish());
    responders.push_back(*responder->finish());
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(initiators[i].session_id, responders[i].session_id);
    EXPECT_EQ(initiators[i].send_key.array(), responders[i].receive_key.array());
  }
  EXPECT_NE(initiators[0].session_id, initiators[1].session_id);
  EXPECT_NE(initiators[0].send_key.array(), initiators[1].send_key.array());
}


TEST(HandshakeAnswers, FoundOnlyForTheSameMessageFromTheSameAddressUntilIdle) {
  const auto message = wire::SharedBytes::copy_of(std::vector<uint8_t>(48, 7));
  const auto datagram = wire::SharedBytes::copy_of(std::vector<uint8_t>(116, 9));
  const SocketAddr from = SocketAddr::v4({127, 0, 0, 1}, 9000);
  HandshakeAnswers t;
  EXPECT_FALSE(t.find(5, message.span(), from, 0));
  t.keep(5, {from, message, datagram, 77}, 0);
  auto again = t.find(5, message.span(), from, 30 * kSecond);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->datagram, datagram);
  EXPECT_EQ(again->session_id, 77u);
  std::vector<uint8_t> changed(48, 7);
  changed[47] ^= 1;
  struct Miss {
    const char* name;
    uint64_t peer;
    std::vector<uint8_t> message;
    SocketAddr from;
  };
  for (const Miss& m : {Miss{"another peer", 6, std::vector<uint8_t>(48, 7), from},
                        Miss{"another message", 5, changed, from},
                        Miss{"a shorter message", 5, std::vector<uint8_t>(47, 7), from},
                        Miss{"another address", 5, std::vector<uint8_t>(48, 7),
                             SocketAddr::v4({127, 0, 0, 1}, 9001)}}) {
    SCOPED_TRACE(m.name);
    EXPECT_FALSE(t.find(m.peer, m.message, m.from, 31 * kSecond));
  }
  // Each use keeps it a minute longer; a minute without one drops it.
  EXPECT_TRUE(t.find(5, message.span(), from, 89 * kSecond));
  EXPECT_FALSE(t.find(5, message.span(), from, 149 * kSecond));
  EXPECT_EQ(t.size(), 0u);
}

TEST(HandshakeAnswers, OnePerPeerAndAtTheLimitTheLeastRecentlyUsedGoes) {
  const auto message = wire::SharedBytes::copy_of(std::vector<uint8_t>(48, 7));
  const auto newer = wire::SharedBytes::copy_of(std::vector<uint8_t>(48, 8));
  const SocketAddr from = SocketAddr::v4({127, 0, 0, 1}, 9000);
  HandshakeAnswers t;
  for (uint64_t peer = 0; peer < HandshakeAnswers::kLimit; ++peer)
    t.keep(peer, {from, message, message, peer}, peer + 1);
  ASSERT_TRUE(t.find(0, message.span(), from, 1000));
  t.keep(1000, {from, message, message, 1000}, 1001);
  EXPECT_EQ(t.size(), HandshakeAnswers::kLimit);
  EXPECT_TRUE(t.find(0, message.span(), from, 1002));
  EXPECT_FALSE(t.find(1, message.span(), from, 1002));
  EXPECT_TRUE(t.find(1000, message.span(), from, 1002));
  // A newer answer to the same peer is kept beside the earlier one: a copy
  // of either message 1 may still come.
  t.keep(0, {from, newer, newer, 1}, 1003);
  EXPECT_TRUE(t.find(0, message.span(), from, 1004));
  EXPECT_TRUE(t.find(0, newer.span(), from, 1004));
  EXPECT_EQ(t.size(), HandshakeAnswers::kLimit);
}

TEST(HandshakeAnswers, EightPerPeerAndTheOldestGoesFirst) {
  const SocketAddr from = SocketAddr::v4({127, 0, 0, 1}, 9000);
  auto message = [](uint8_t n) { return wire::SharedBytes::copy_of(std::vector<uint8_t>(48, n)); };
  HandshakeAnswers t;
  for (uint8_t n = 0; n <= HandshakeAnswers::kPerPeer; ++n) t.keep(5, {from, message(n), message(n), n}, n);
  EXPECT_FALSE(t.find(5, message(0).span(), from, 100));
  for (uint8_t n = 1; n <= HandshakeAnswers::kPerPeer; ++n) {
    auto found = t.find(5, message(n).span(), from, 100);
    ASSERT_TRUE(found) << int(n);
    EXPECT_EQ(found->session_id, n);
  }
  EXPECT_EQ(t.size(), 1u);
}

}  // namespace
}  // namespace orv::mesh
