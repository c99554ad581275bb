#include "wire/packet_builder.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/le.h"
#include "wire/packet_pool.h"
#include "wire/peer_session.h"
#include "wire/test_keys.h"

namespace orv::wire {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::mirrored_keys;

PeerEndpoint ep() { return PeerEndpoint::direct(*SocketAddr::parse("127.0.0.1:7000")); }

struct WirePacketBuilder : ::testing::Test {
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  testing::KeyPair keys = mirrored_keys(0x0102030405060708ULL);
  std::shared_ptr<MeshPeerSession> sender = MeshPeerSession::make(keys.a, ep(), 4, false);
  std::shared_ptr<MeshPeerSession> fresh_receiver() { return MeshPeerSession::make(keys.b, ep(), 1, false); }
};

TEST_F(WirePacketBuilder, SealedPacketOpensAndCarriesEvents) {
  auto b = sender->pool().acquire();
  std::vector<Bytes> events = {{1, 2, 3}, {}, Bytes(100, 9)};
  auto pkt = b.build_subprotocol(5, 6, events, FLAG_RELIABLE, 0x0A00);
  ASSERT_EQ(pkt.size(), kHeaderLen + (4 + 3) + 4 + (4 + 100) + kTagLen);
  auto parsed = parse_packet(pkt, ep());
  ASSERT_TRUE(parsed);
  const auto& h = parsed->header;
  EXPECT_EQ(h.flags, FLAG_RELIABLE);
  EXPECT_EQ(h.subprotocol, 0x0A00);
  EXPECT_EQ(h.stream_id, 5u);
  EXPECT_EQ(h.sequence, 6u);
  EXPECT_EQ(h.event_count, 3);
  EXPECT_EQ(h.payload_len, 115);
  EXPECT_EQ(h.nonce_counter, 0u);  // first packet of the session
  EXPECT_EQ(h.nonce_prefix, nonce_prefix_of(keys.a.session_id));
  auto rx = fresh_receiver();
  auto plain = rx->open_data_packet(*parsed);
  ASSERT_TRUE(plain);
  auto ev = split_events(*plain, h.event_count);
  ASSERT_TRUE(ev);
  ASSERT_EQ(ev->size(), 3u);
  EXPECT_EQ(Bytes((*ev)[0].data(), (*ev)[0].data() + 3), events[0]);
  EXPECT_TRUE((*ev)[1].empty());
  EXPECT_EQ((*ev)[2].size(), 100u);
  // The same packet again is a replay.
  EXPECT_FALSE(rx->open_data_packet(*parsed));
}

TEST_F(WirePacketBuilder, TamperMatrixOnlyUnauthenticatedBytesMayChange) {
  auto b = sender->pool().acquire();
  std::vector<Bytes> events = {Bytes(40, 0x33)};
  auto pkt = b.build(9, 1, events, 0);
  for (size_t i = 0; i < pkt.size(); ++i) {
    Bytes bytes(pkt.data(), pkt.data() + pkt.size());
    bytes[i] ^= 0x01;
    auto rx = fresh_receiver();
    auto parsed = parse_packet(SharedBytes::copy_of(bytes), ep());
    bool opened = parsed && rx->open_data_packet(*parsed).has_value();
    // Byte 6 is never authenticated; 12..15 is the nonce prefix, which the
    // receiver takes from its own session instead.
    bool may_change = i == 6 || (i >= 12 && i < 16);
    EXPECT_EQ(opened, may_change) << "byte " << i;
  }
}

TEST_F(WirePacketBuilder, MaxEventsFillTheBuffer) {
  auto b = sender->pool().acquire();
  std::vector<Bytes> events(MAX_EVENTS_PER_PACKET);
  auto pkt = b.build(1, 0, events, 0);
  EXPECT_EQ(pkt.size(), 8192u);
  auto parsed = parse_packet(pkt, ep());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.payload_len, 8108);
  EXPECT_TRUE(fresh_receiver()->open_data_packet(*parsed));
}

TEST_F(WirePacketBuilder, TooManyEventsStopTheProcess) {
  std::vector<Bytes> events(MAX_EVENTS_PER_PACKET + 1);
  EXPECT_DEATH(
      {
        auto b = sender->pool().acquire();
        b.build(1, 0, events, 0);
      },
      "PacketBuilder::build called with 2028 events; MAX_EVENTS_PER_PACKET is 2027\\. The batching layer must split "
      "before calling build\\(\\)\\.");
  EXPECT_DEATH(
      {
        auto b = sender->pool().acquire();
        b.build_subprotocol(1, 0, events, 0, 7);
      },
      "PacketBuilder::build_subprotocol called with 2028 events; MAX_EVENTS_PER_PACKET is 2027");
}

TEST_F(WirePacketBuilder, UseAfterReleaseStopsTheProcess) {
  EXPECT_DEATH(
      {
        auto b = sender->pool().acquire();
        b.release();
        b.build_heartbeat();
      },
      "BUG: PooledBuilder used after drop");
}

TEST_F(WirePacketBuilder, ZeroCapacityPoolStopsTheProcess) {
  EXPECT_DEATH(PacketPool::make(0, testing::random_key(), 1, std::make_shared<std::atomic<uint64_t>>(0)),
               "capacity must be non-zero");
}

TEST_F(WirePacketBuilder, FragmentOptionIsOneShot) {
  auto b = sender->pool().acquire();
  std::vector<Bytes> events = {Bytes(10, 1)};
  b.get().set_fragment(0x1234, 0x5678, kFragmentMore);
  auto first = parse_packet(b.build(1, 0, events, 0), ep());
  auto second = parse_packet(b.build(1, 1, events, 0), ep());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->header.fragment_message_id, 0x1234);
  EXPECT_EQ(first->header.fragment_offset, 0x5678);
  EXPECT_EQ(first->header.fragment_mark, kFragmentMore);
  EXPECT_EQ(second->header.fragment_message_id, 0);
  EXPECT_EQ(second->header.fragment_offset, 0);
  EXPECT_EQ(second->header.fragment_mark, 0);
  auto rx = fresh_receiver();
  EXPECT_TRUE(rx->open_data_packet(*first));  // the fragment fields are authenticated and intact
}

TEST_F(WirePacketBuilder, HeartbeatLayoutAndVerification) {
  auto hb = sender->pool().build_heartbeat();
  ASSERT_EQ(hb.size(), 84u);
  auto p = parse_packet(hb, ep());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.flags, FLAG_HEARTBEAT);
  EXPECT_EQ(p->header.stream_id, 0u);
  EXPECT_EQ(p->header.event_count, 0);
  EXPECT_EQ(p->header.session_id, keys.a.session_id);
  auto rx = fresh_receiver();
  rx->last_received.store(1);
  EXPECT_TRUE(rx->verify_heartbeat(*p));
  EXPECT_GT(rx->last_received.load(), 1u);
  rx->last_received.store(1);
  EXPECT_FALSE(rx->verify_heartbeat(*p));  // replay
  EXPECT_EQ(rx->last_received.load(), 1u);

  Bytes b6(hb.data(), hb.data() + hb.size());
  b6[6] ^= 0xFF;
  EXPECT_TRUE(fresh_receiver()->verify_heartbeat(*parse_packet(SharedBytes::copy_of(b6), ep())));
  Bytes sid(hb.data(), hb.data() + hb.size());
  sid[25] ^= 1;
  EXPECT_FALSE(fresh_receiver()->verify_heartbeat(*parse_packet(SharedBytes::copy_of(sid), ep())));
  Bytes longer(hb.data(), hb.data() + hb.size());
  longer.push_back(0);
  EXPECT_FALSE(fresh_receiver()->verify_heartbeat(*parse_packet(SharedBytes::copy_of(longer), ep())));
}

TEST_F(WirePacketBuilder, HandshakePacketLayout) {
  PacketBuilder b(SecretKey32{});
  Bytes msg = {1, 2, 3, 4, 5};
  auto pkt = b.write_handshake(msg);
  ASSERT_EQ(pkt.size(), 73u);
  EXPECT_EQ(pkt[0], 0x52);
  EXPECT_EQ(pkt[1], 0x4F);
  EXPECT_EQ(pkt[2], 1);
  EXPECT_EQ(pkt[3], FLAG_HANDSHAKE);
  for (size_t i = 4; i < 64; ++i) EXPECT_EQ(pkt[i], 0) << i;
  EXPECT_EQ(le::u16(pkt.data() + 64), 5);
  EXPECT_EQ(le::u16(pkt.data() + 66), 0);
  EXPECT_EQ(Bytes(pkt.data() + 68, pkt.data() + 73), msg);
}

TEST_F(WirePacketBuilder, PacketsNeededForBatch) {
  auto n = [](std::vector<size_t> lens, bool frag) {
    std::vector<Bytes> ev;
    for (auto l : lens) ev.emplace_back(l);
    return packets_needed_for_batch(ev, frag);
  };
  EXPECT_EQ(n({8104, 1}, true), 2u);
  EXPECT_EQ(n({8105}, true), 2u);
  EXPECT_EQ(n({16208}, true), 2u);
  EXPECT_EQ(n({}, true), 0u);
  EXPECT_EQ(n({8105}, false), 1u);
  EXPECT_EQ(n({10, 9000, 10}, true), 4u);
  EXPECT_EQ(n(std::vector<size_t>(2027, 0), false), 1u);
  EXPECT_EQ(n(std::vector<size_t>(2028, 0), false), 2u);
}

TEST_F(WirePacketBuilder, EightThreadsShareOnePoolWithDistinctCounters) {
  auto rx = fresh_receiver();
  constexpr int kThreads = 8, kEach = 10'000;
  std::vector<std::vector<SharedBytes>> out(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Bytes ev = {uint8_t(t)};
      std::vector<Bytes> events = {ev};
      for (int i = 0; i < kEach; ++i) {
        auto b = sender->pool().acquire();
        out[size_t(t)].push_back(b.build(uint64_t(t), uint64_t(i), events, 0));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> counters;
  size_t opened = 0;
  for (auto& v : out) {
    for (auto& pkt : v) {
      auto p = parse_packet(pkt, ep());
      ASSERT_TRUE(p);
      counters.insert(p->header.nonce_counter);
      // Opened without the replay window: packets of eight threads arrive
      // further apart than any window allows.
      auto plain = decrypt_payload(rx->receive_cipher(), rx->nonce_prefix(), p->header.nonce_counter,
                                   p->header.associated_data(), p->payload);
      opened += plain.has_value() && plain->size() == 5 && (*plain)[4] == p->header.stream_id;
    }
  }
  EXPECT_EQ(counters.size(), size_t(kThreads * kEach));
  EXPECT_EQ(*counters.rbegin(), uint64_t(kThreads * kEach - 1));
  EXPECT_EQ(opened, size_t(kThreads * kEach));
}

TEST_F(WirePacketBuilder, CapacityOnePoolServesManyAcquirers) {
  // A new pool holds `capacity` ready builders.
  EXPECT_EQ(PacketPool::make(5, testing::random_key(), 78, std::make_shared<std::atomic<uint64_t>>(0))->idle_in_queue(),
            5u);
  auto pool = PacketPool::make(1, testing::random_key(), 77, std::make_shared<std::atomic<uint64_t>>(0));
  EXPECT_EQ(pool->idle_in_queue(), 1u);
  std::vector<PooledBuilder> held;
  for (int i = 0; i < 20; ++i) held.push_back(pool->acquire());
  EXPECT_EQ(PacketPool::thread_cached(pool->id()), 0u);
  held.clear();  // 16 stay in this thread's cache, one goes back to the queue, the rest are freed
  EXPECT_EQ(PacketPool::thread_cached(pool->id()), 16u);
  EXPECT_EQ(pool->idle_in_queue(), 1u);
}

TEST_F(WirePacketBuilder, DecryptPayloadErrors) {
  auto rx = fresh_receiver();
  AssociatedData ad{};
  auto small = decrypt_payload(rx->receive_cipher(), 0, 0, ad, SharedBytes::copy_of(Bytes(15, 0)));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message, "decryption error: buffer too small");
  auto bad = decrypt_payload(rx->receive_cipher(), 0, 0, ad, SharedBytes::copy_of(Bytes(20, 0)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "decryption error: decryption failed");
}

TEST_F(WirePacketBuilder, BadTagNeverMovesTheReplayWindow) {
  auto rx = fresh_receiver();
  std::vector<Bytes> events = {Bytes(8, 2)};
  auto b = sender->pool().acquire();
  sender->pool().counter()->store(5000);
  auto far = b.build(1, 0, events, 0);
  sender->pool().counter()->store(10);
  auto genuine = b.build(1, 1, events, 0);
  Bytes forged(far.data(), far.data() + far.size());
  forged.back() ^= 0x80;  // tag
  EXPECT_FALSE(rx->open_data_packet(*parse_packet(SharedBytes::copy_of(forged), ep())));
  Bytes forged_same(genuine.data(), genuine.data() + genuine.size());
  forged_same[kHeaderLen] ^= 1;  // ciphertext, same counter as the genuine packet
  EXPECT_FALSE(rx->open_data_packet(*parse_packet(SharedBytes::copy_of(forged_same), ep())));
  // Had either moved the window, counter 10 would now be too old or a duplicate.
  EXPECT_TRUE(rx->open_data_packet(*parse_packet(genuine, ep())));
  std::lock_guard lock(rx->replay_lock());
  EXPECT_EQ(rx->replay_window().next(), 11u);
}

TEST_F(WirePacketBuilder, LengthMismatchIsDropped) {
  auto b = sender->pool().acquire();
  std::vector<Bytes> events = {Bytes(10, 1)};
  auto pkt = b.build(1, 0, events, 0);
  Bytes cut(pkt.data(), pkt.data() + pkt.size() - 1);
  auto p = parse_packet(SharedBytes::copy_of(cut), ep());
  ASSERT_TRUE(p);
  EXPECT_FALSE(fresh_receiver()->open_data_packet(*p));
}

TEST(WireSession, StreamIdsAndStamps) {
  auto keys = mirrored_keys(5);
  auto s = MeshPeerSession::make(keys.a, PeerEndpoint::via_relay(*SocketAddr::parse("192.0.2.9:7000"), 5), 2, true);
  s->register_stream_id(3);
  s->register_stream_id(3);
  s->register_stream_id(4);
  EXPECT_EQ(s->stream_ids(), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(s->endpoint().to_string(), "relay:192.0.2.9:7000#5");
  EXPECT_GT(s->last_activity.load(), 0u);
  EXPECT_TRUE(s->active.load());
  EXPECT_EQ(s->streams().open_stream(1)->reliable.load(), 1);
}

TEST(WireSession, FirstIncomingCounterMayBeAnything) {
  auto keys = mirrored_keys(11);
  auto tx = MeshPeerSession::make(keys.a, ep(), 1, false);
  auto rx = MeshPeerSession::make(keys.b, ep(), 1, false);
  tx->pool().counter()->store(~uint64_t{0} - 1);
  auto hb = parse_packet(tx->pool().build_heartbeat(), ep());
  EXPECT_TRUE(rx->verify_heartbeat(*hb));
}

}  // namespace
}  // namespace orv::wire

#include "wire/peer_stream_packet.h"

namespace orv::wire {
namespace {

struct OneDirectory : SessionDirectory {
  std::optional<PeerRoute> route;
  std::optional<PeerRoute> session_for_peer(uint64_t peer) override {
    return peer == 1 ? route : std::nullopt;
  }
};

TEST(WirePeerStreamPacket, SealsOneEventOnTheNextSequence) {
  auto keys = mirrored_keys(99);
  auto tx = MeshPeerSession::make(keys.a, ep(), 2, false);
  auto rx = MeshPeerSession::make(keys.b, ep(), 1, false);
  OneDirectory dir;
  EXPECT_FALSE(build_peer_stream_packet(dir, 1, 5, 0x0A00, SharedBytes::copy_of(Bytes{1})));
  dir.route = PeerRoute{ep(), tx};
  auto first = build_peer_stream_packet(dir, 1, 5, 0x0A00, SharedBytes::copy_of(Bytes{1, 2}));
  auto second = build_peer_stream_packet(dir, 1, 5, 0x0A00, SharedBytes::copy_of(Bytes{3}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sequence, 0u);
  EXPECT_EQ(second->sequence, 1u);
  EXPECT_EQ(first->endpoint, ep());
  EXPECT_FALSE(build_peer_stream_packet(dir, 2, 5, 0x0A00, SharedBytes::copy_of(Bytes{1})));
  auto p = parse_packet(first->packet, ep());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.subprotocol, 0x0A00);
  EXPECT_EQ(p->header.stream_id, 5u);
  auto plain = rx->open_data_packet(*p);
  ASSERT_TRUE(plain);
  auto events = split_events(*plain, p->header.event_count);
  ASSERT_TRUE(events && events->size() == 1);
  EXPECT_EQ((*events)[0].size(), 2u);
}

}  // namespace
}  // namespace orv::wire
