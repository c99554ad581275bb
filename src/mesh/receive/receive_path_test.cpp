// The receive path of a started node, driven by a raw test peer that holds
// the real session keys: triage, authentication of every header byte the
// AEAD covers, replay and length checks, heartbeats, routed packets, shard
// delivery, and traffic through a proxy that loses, repeats and tampers.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "mesh/channel/channel_ops.h"
#include "mesh/stream/stream_inbox.h"
#include "mesh/stream/transfer_stream.h"
#include "mesh/test_support.h"
#include "wire/packet_header.h"
#include "wire/replay_window.h"

namespace orv::mesh {
namespace {

using namespace testing;

class ReceivePath : public ::testing::Test, protected OneNode {
 protected:
  void SetUp() override {
    config = test_config(psk);
    config.num_shards = 4;
    node = build(rt, config);
    accept_test_peer(rt, node, peer, psk);
    ASSERT_EQ(node->start(rt.runtime()), StartOutcome::Started);
    to = loopback(node);
  }
  void TearDown() override { shut_down(); }

  // One data packet on stream `stream` whose single event is `text`.
  std::vector<uint8_t> data(uint64_t stream, std::string_view text, uint64_t seq = 0) {
    return peer.packet(kStreamData, stream, seq, {bytes_of(text)});
  }
  // Every event text taken from `shard` until `probe` shows up.
  std::vector<std::string> drain_until(uint16_t shard, std::string_view probe) {
    std::vector<std::string> got;
    EXPECT_TRUE(eventually([&] {
      for (auto& e : node->receive().poll_shard(shard, 1000).events)
        got.emplace_back(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
      return std::find(got.begin(), got.end(), probe) != got.end();
    })) << "probe " << probe << " never arrived";
    return got;
  }

  TestPeer peer;
};

TEST_F(ReceivePath, DataReachesTheShardOfItsStream) {
  peer.socket().send_to(peer.packet(kStreamData, 6, 0, {bytes_of("a"), bytes_of("bb"), bytes_of("ccc"),
                                                       bytes_of("d"), bytes_of("e")}),
                        to);
  ASSERT_TRUE(eventually([&] { return node->receive().shard_queues().queued(2) == 5; }));
  auto first = node->receive().poll_shard(2, 3);
  ASSERT_EQ(first.events.size(), 3u);
  EXPECT_EQ(first.events[0].payload, wire::SharedBytes::copy_of("a"));
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(node->receive().poll_shard(2, 3).events.size(), 2u);
  EXPECT_TRUE(node->receive().poll_shard(2, 3).events.empty());
  EXPECT_TRUE(node->sessions().liveness().lookup(peer.node_id()));
}

TEST_F(ReceivePath, EveryAuthenticatedHeaderByteCounts) {
  int probe = 0;
  // Bytes covered by the additional data, and the counter.
  std::vector<size_t> covered;
  for (size_t i = 0; i < 68; ++i)
    if (i != 6 && (i < 12 || i >= 16)) covered.push_back(i);
  for (size_t i : covered) {
    auto p = data(9, "tampered");
    p[i] ^= 0x01;
    peer.socket().send_to(p, to);
    const std::string mark = "probe" + std::to_string(probe++);
    peer.socket().send_to(data(9, mark), to);
    auto got = drain_until(1, mark);
    EXPECT_EQ(std::count(got.begin(), got.end(), "tampered"), 0) << "byte " << i;
  }
  for (uint16_t shard = 0; shard < 4; ++shard) EXPECT_TRUE(node->receive().poll_shard(shard, 1000).events.empty());
  // Byte 6 and the header's copy of the nonce prefix are not authenticated.
  for (size_t i : {6, 12, 13, 14, 15}) {
    auto p = data(9, "byte" + std::to_string(i));
    p[i] ^= 0x5A;
    peer.socket().send_to(p, to);
    drain_until(1, "byte" + std::to_string(i));
  }
}

TEST_F(ReceivePath, ReplaysAndWrongLengthsAreDropped) {
  auto p = data(5, "once");
  peer.socket().send_to(p, to);
  peer.socket().send_to(p, to);
  auto shorter = data(5, "short");
  shorter.pop_back();
  peer.socket().send_to(shorter, to);
  auto longer = data(5, "long");
  longer.push_back(0);
  peer.socket().send_to(longer, to);
  peer.socket().send_to(data(5, "end"), to);
  auto got = drain_until(1, "end");
  EXPECT_EQ(got, (std::vector<std::string>{"once", "end"}));
  EXPECT_GE(node->counters().packets_refused.load(), 3u);
}

TEST_F(ReceivePath, TriageByLengthAndLeadingBytes) {
  UdpSocket next_hop;
  const uint64_t elsewhere = 0xABCDEF;
  node->sessions().add_route(elsewhere, next_hop.addr());
  auto routed = [&](size_t total, uint8_t ttl, uint8_t hops, uint8_t flags) {
    std::vector<uint8_t> d(total, 0x33);
    RouteHeader h{ttl, hops, flags, 0, 1, elsewhere};
    h.write(d.data());
    return d;
  };
  for (auto junk : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x52}, std::vector<uint8_t>(100, 0x77)})
    peer.socket().send_to(junk, to);
  peer.socket().send_to(routed(85, 5, 0, 0), to);   // one byte short of a routed packet
  peer.socket().send_to(routed(86, 0, 0, 0), to);   // ttl 0 is not forwarded
  peer.socket().send_to(routed(86, 1, 255, 0xF3), to);
  auto fwd = next_hop.recv(3000ms);
  ASSERT_TRUE(fwd);
  ASSERT_EQ(fwd->first.size(), 86u);
  EXPECT_EQ(fwd->first[2], 0);     // ttl 1 -> 0
  EXPECT_EQ(fwd->first[3], 255);   // hops saturate
  EXPECT_EQ(fwd->first[4], 0x03);  // only the low four flag bits survive
  EXPECT_FALSE(next_hop.recv(200ms));
  EXPECT_EQ(node->counters().forwarded.load(), 1u);
  EXPECT_EQ(node->counters().packets_opened.load(), 0u);
}

// Nothing from a cut-off address is looked at, and nothing is forwarded to
// one; once let through again, both work.
TEST_F(ReceivePath, ACutOffAddressIsNeitherHeardNorForwardedTo) {
  UdpSocket next_hop;
  const uint64_t elsewhere = 0xABCDEF;
  node->sessions().add_route(elsewhere, next_hop.addr());
  auto routed = [&] {
    std::vector<uint8_t> d(86, 0x33);
    RouteHeader{4, 0, 0, 0, 1, elsewhere}.write(d.data());
    return d;
  };
  const PeerEndpoint from = PeerEndpoint::direct(peer.addr());
  const PeerEndpoint hop = PeerEndpoint::direct(next_hop.addr());
  struct Case {
    const char* name;
    PeerEndpoint blocked;
    bool heard;
    bool forwarded;
  };
  const Case cases[] = {
      {"source cut off", from, false, false},
      {"next hop cut off", hop, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    node->sessions().block_endpoint(c.blocked);
    const std::string text = "held" + std::to_string(n++);
    peer.socket().send_to(data(4, text), to);
    peer.socket().send_to(routed(), to);
    EXPECT_EQ(next_hop.recv(300ms).has_value(), c.forwarded);
    std::vector<std::string> got;
    for (auto& e : node->receive().poll_shard(0, 1000).events)
      got.emplace_back(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
    EXPECT_EQ(std::count(got.begin(), got.end(), text), c.heard ? 1 : 0);
    node->sessions().unblock_endpoint(c.blocked);
  }
  EXPECT_EQ(node->counters().forwarded.load(), 0u);
  peer.socket().send_to(data(4, "free"), to);
  drain_until(0, "free");
  peer.socket().send_to(routed(), to);
  EXPECT_TRUE(next_hop.recv(3000ms));
}

TEST_F(ReceivePath, HeartbeatsCountButAreNeverDispatched) {
  peer.socket().send_to(peer.heartbeat(), to);
  ASSERT_TRUE(eventually([&] { return node->counters().heartbeats_received.load() == 1; }));
  auto hb = peer.heartbeat();
  hb[70] ^= 1;  // a forged tag
  peer.socket().send_to(hb, to);
  peer.socket().send_to(data(0, "after"), to);
  drain_until(0, "after");
  EXPECT_EQ(node->counters().heartbeats_received.load(), 1u);
  EXPECT_EQ(node->counters().packets_opened.load(), 1u);
}

TEST_F(ReceivePath, RoutedPacketForThisNodeIsOpened) {
  auto inner = data(3, "routed");
  RouteHeader h;
  h.source = uint32_t(peer.node_id());
  h.destination = node->node_id();
  peer.socket().send_to(route_wrapped(h, inner), to);
  drain_until(3, "routed");
}

// A peer behind a NAT that rebinds its port keeps its session: the session id
// finds it, the packet is dispatched and the peer is recorded at the new address.
TEST_F(ReceivePath, ASessionPacketFromANewAddressIsOpenedAndTheAddressRecorded) {
  peer.socket().send_to(data(1, "old"), to);
  drain_until(1, "old");
  ASSERT_EQ(node->sessions().liveness().lookup(peer.node_id())->endpoint, PeerEndpoint::direct(peer.addr()));
  UdpSocket moved;
  moved.send_to(data(1, "moved"), to);
  drain_until(1, "moved");
  EXPECT_EQ(node->sessions().liveness().lookup(peer.node_id())->endpoint, PeerEndpoint::direct(moved.addr()));
}

// A peer reached through a relay sends its heartbeats routed: they count
// as hearing it, so one that went quiet past its failure is back once its
// heartbeats come again, without waiting for data neither side may send.
TEST_F(ReceivePath, ARoutedHeartbeatIsHeardAndBringsAFailedPeerBack) {
  rt.block_on(node->shutdown());
  config.session_timeout = 300ms;
  config.heartbeat_interval = 30ms;
  node = build(rt, config);
  TestPeer routed;
  accept_test_peer(rt, node, routed, psk);
  ASSERT_EQ(node->start(rt.runtime()), StartOutcome::Started);
  const auto beat = [&](bool forged) {
    RouteHeader h;
    h.source = uint32_t(routed.node_id());
    h.destination = node->node_id();
    auto hb = routed.heartbeat();
    if (forged) hb[70] ^= 1;
    routed.socket().send_to(route_wrapped(h, hb), loopback(node));
  };
  auto& liveness = node->sessions().liveness();
  const auto state_is = [&](LivenessState s) {
    auto e = liveness.lookup(routed.node_id());
    return e && e->state == s;
  };
  ASSERT_TRUE(eventually([&] { return state_is(LivenessState::Failed); }, 5000ms));
  beat(true);  // a forged one is not heard
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(node->counters().heartbeats_received.load(), 0u);
  EXPECT_TRUE(state_is(LivenessState::Failed));
  beat(false);
  EXPECT_TRUE(eventually([&] { return liveness.recoveries() == 1 && state_is(LivenessState::Alive); }, 3000ms));
  EXPECT_EQ(node->counters().heartbeats_received.load(), 1u);
  EXPECT_EQ(node->counters().packets_opened.load(), 0u);  // heard, never dispatched
}

TEST_F(ReceivePath, ShardOverflowIsCounted) {
  rt.block_on(node->shutdown());
  config.shard_queue_events = 4;
  node = build(rt, config);
  TestPeer other;
  accept_test_peer(rt, node, other, psk);
  node->start(rt.runtime());
  std::vector<std::vector<uint8_t>> six(6, bytes_of("x"));
  other.socket().send_to(other.packet(kStreamData, 0, 0, six), loopback(node));
  ASSERT_TRUE(eventually([&] { return node->receive().shard_queues().dropped() == 2; }));
  EXPECT_EQ(node->receive().shard_queues().queued(0), 4u);
}

// The credit acknowledgements the node sends the peer within `wait`: stream
// id to the consumed total of the latest record for it.
std::map<uint64_t, uint64_t> credit_records(TestPeer& peer, std::chrono::milliseconds wait) {
  std::map<uint64_t, uint64_t> out;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    auto got = peer.socket().recv(20ms);
    if (!got) continue;
    auto opened = peer.open(got->first);
    if (!opened || opened->first.subprotocol != kStreamCreditAck) continue;
    for (const auto& e : opened->second)
      if (e.size() == 24) out[le::u64(e.data())] = le::u64(e.data() + 8);
  }
  return out;
}

// Packets of the ids the stream gate covers are counted on their stream and
// acknowledged, whether or not the node has a branch for them; without a
// stream id, and for the ids the gate does not cover, nothing is owed.
TEST_F(ReceivePath, TheStreamGateAcknowledgesWhatItCounts) {
  struct Case {
    const char* name;
    uint16_t subprotocol;
    uint64_t stream;
    std::vector<uint8_t> event;
    bool acknowledged;
  };
  const std::vector<uint8_t> challenge_request = {0, 1, 0, 0, 0, 0, 0, 0, 0};
  const Case cases[] = {
      {"an id without a branch, on a stream", 0x0900, 0x0900, bytes_of("abc"), true},
      {"an id without a branch, no stream id", 0x0900, kAllOnesStream, bytes_of("abc"), false},
      {"a reflex request, on a stream", 0x0D00, 0x0D00, {}, true},
      {"replication, nothing installed", 0x0E00, 0x0E00, bytes_of("abc"), true},
      {"an identity message, never gated", 0x0A01, 0x0A01, challenge_request, false},
      {"an unknown id, never gated", 0x3300, 0x3300, bytes_of("abc"), false},
  };
  uint64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.socket().send_to(peer.packet(c.subprotocol, c.stream, seq++, {c.event}), to);
    auto records = credit_records(peer, 600ms);
    if (c.acknowledged) {
      ASSERT_TRUE(records.contains(c.stream));
      EXPECT_EQ(records[c.stream], 4 + c.event.size() + kCreditOverhead);
    } else {
      EXPECT_FALSE(records.contains(c.stream));
    }
  }
}

// A full reorder buffer refuses every early packet, one that fills a hole
// below the highest held packet too; once the stream has moved on, the same
// packet sent again is taken and everything comes out in order.
TEST_F(ReceivePath, AFullReorderBufferRefusesEveryEarlyPacket) {
  constexpr uint64_t kStream = 6;  // shard 2
  auto send = [&](uint64_t seq, char fill, size_t len) {
    peer.socket().send_to(
        peer.packet(kStreamData, kStream, seq, {std::vector<uint8_t>(len, uint8_t(fill))}, wire::FLAG_RELIABLE), to);
    std::this_thread::sleep_for(2ms);  // within the node's socket buffer
  };
  // Each packet carries one event: held events are held packets.
  auto held = [&] {
    auto st = node->streams().stream_stats(peer.node_id(), kStream);
    return st ? size_t(st->inbound_pending) : size_t{0};
  };
  send(0, '0', 1);
  // 2, 3, 4 and 6 to 10: eight packets of 8,088 charged bytes, 64,704 held.
  size_t sent_early = 0;
  for (uint64_t seq : {2, 3, 4, 6, 7, 8, 9, 10}) {
    send(seq, char('0' + seq), 8000);
    ++sent_early;
    ASSERT_TRUE(eventually([&] { return held() == sent_early; })) << seq;
  }
  const uint64_t rejects = node->counters().stream_gate_rejects.load();
  // 5 fills a hole below 10, but 1,088 more bytes pass the 65,536 cap.
  send(5, '5', 1000);
  ASSERT_TRUE(eventually([&] { return node->counters().stream_gate_rejects.load() == rejects + 1; }));
  EXPECT_EQ(held(), 8u);
  // 1 releases 2 to 4; 5 sent again is taken now and releases the rest.
  send(1, '1', 1);
  ASSERT_TRUE(eventually([&] { return held() == 5; }));
  send(5, '5', 1000);
  std::string order;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : node->receive().poll_shard(2, 1000).events) order += char(e.payload.data()[0]);
    return order.size() >= 11;
  })) << order;
  EXPECT_EQ(order, std::string("0123456789:"));
  EXPECT_EQ(node->counters().stream_gate_rejects.load(), rejects + 1);
}

// On a node whose streams are reliable by default, a control packet that
// follows a lost one is handled at once: nothing ever sends the lost one
// again, so holding the later ones back for it would stop that id's traffic
// from the peer for good.
TEST(ReceivePathGate, AControlPacketAfterALostOneIsHandledOnAReliableStream) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto config = test_config(psk);
  config.default_stream_reliable = true;
  auto node = build(rt, config);
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  node->start(rt.runtime());
  // Sequence 0 of the reflex stream never arrives; 1 and 2 do.
  for (uint64_t seq : {1, 2}) peer.socket().send_to(peer.packet(0x0D00, 0x0D00, seq, {{}}), loopback(node));
  int answers = 0;
  while (answers < 2) {
    auto answer = peer.next_message(0x0D00, 5000ms);
    ASSERT_TRUE(answer) << answers;
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ((*answer)[0].size(), 19u);
    ++answers;
  }
  rt.block_on(node->shutdown());
}

// A peer that starts a reliable stream where this side's end is already
// fire-and-forget (opened here first, or made by the peer's earlier
// unreliable packets) still gets its retransmissions taken once: left
// fire-and-forget, the end would hand the same event to the host again.
TEST_F(ReceivePath, AReliableStartOnAFireAndForgetEndDeliversARetransmissionOnce) {
  struct Case {
    const char* name;
    uint64_t stream;
    bool opened_here;  // else the peer's unreliable packet 0 made the end
  };
  const Case cases[] = {{"opened here", 5, true}, {"made by the peer", 9, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t start = 0;
    if (c.opened_here) {
      ASSERT_TRUE(node->streams().open_stream(peer.node_id(), c.stream, {}));
    } else {
      peer.socket().send_to(data(c.stream, "plain", 0), to);
      ASSERT_EQ(drain_until(1, "plain").size(), 1u);
      start = 1;
    }
    auto send_start = [&] {
      peer.socket().send_to(peer.packet(kStreamData, c.stream, start, {bytes_of("once")},
                                        wire::FLAG_RELIABLE | wire::FLAG_STREAM_START),
                            to);
    };
    send_start();
    send_start();  // its retransmission, sealed afresh
    peer.socket().send_to(data(c.stream + 100, std::string("probe ") + c.name), to);
    auto got = drain_until(1, std::string("probe ") + c.name);
    EXPECT_EQ(std::count(got.begin(), got.end(), "once"), 1) << got.size();
  }
}

// A proxy between the peer and the node that drops, repeats and flips bits.
TEST_F(ReceivePath, LossyTamperingProxy) {
  UdpSocket proxy;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<std::string> intact;  // events the proxy passed unchanged at least once
  std::thread relay([&] {
    uint64_t k = 0;
    while (!stop) {
      auto got = proxy.recv(20ms);
      if (!got) continue;
      auto bytes = got->first;
      const uint64_t r = (k++ * 0x9E3779B97F4A7C15ULL) >> 58;  // 0..63, spread evenly
      if (r < 12) continue;  // lost
      char event[9];
      std::snprintf(event, sizeof event, "ev%06d", int(le::u64(bytes.data() + 40)));
      if (r < 24) {
        bytes[68 + (r % 8)] ^= 0x20;  // tampered ciphertext
      } else {
        std::lock_guard l(mu);
        intact.insert(event);
      }
      proxy.send_to(bytes, to);
      if (r >= 56) proxy.send_to(bytes, to);  // repeated
    }
  });
  std::vector<std::string> sent;
  for (int i = 0; i < 400; ++i) {
    char ev[9];
    std::snprintf(ev, sizeof ev, "ev%06d", i);
    sent.emplace_back(ev);
    peer.socket().send_to(data(2, ev, uint64_t(i)), proxy.addr());
    if (i % 50 == 49) std::this_thread::sleep_for(5ms);
  }
  std::multiset<std::string> delivered;
  std::set<std::string> expected;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : node->receive().poll_shard(2, 1000).events)
      delivered.emplace(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
    std::lock_guard l(mu);
    expected = intact;
    return delivered.size() >= expected.size() && !expected.empty();
  }));
  stop = true;
  relay.join();
  for (const auto& d : delivered) {
    EXPECT_EQ(delivered.count(d), 1u) << d << " delivered twice";
    EXPECT_TRUE(expected.contains(d)) << d << " was tampered with yet delivered";
  }
  EXPECT_EQ(delivered.size(), expected.size());
  EXPECT_GT(node->counters().packets_refused.load(), 0u);
}

// Datagrams that wait in the socket before the node reads are taken in
// batches large enough to be decrypted on several threads; what is accepted
// is still decided packet by packet in arrival order. The newest packet
// comes first, so only the 1023 before it remain inside the replay window;
// forged copies sent ahead of their packets and repeats after them change
// nothing.
TEST(ReceivePathBatch, LargeBatchesAreAcceptedInArrivalOrder) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto c = test_config(psk);
  c.num_shards = 1;
  c.recv_buffer_size = 8u << 20;
  c.session_timeout = std::chrono::seconds(30);
  c.shard_queue_events = 1 << 16;
  c.shard_queue_bytes = size_t(1) << 28;
  auto node = build(rt, c);
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  const auto to = loopback(node);
  constexpr size_t kPackets = 1200;
  auto text = [](size_t i) {
    std::string t = "event " + std::to_string(i) + " ";
    t.resize(1000, char('a' + i % 26));
    return t;
  };
  std::vector<std::vector<uint8_t>> packets;
  for (size_t i = 0; i < kPackets; ++i) packets.push_back(peer.packet(kStreamData, 1000 + i, 0, {bytes_of(text(i))}));
  const uint64_t newest = wire::PacketHeader::read(packets.back().data()).nonce_counter;
  size_t sent = 0;
  auto send = [&](const std::vector<uint8_t>& p) {
    peer.socket().send_to(p, to);
    ++sent;
  };
  send(packets.back());
  std::set<std::string> expected{text(kPackets - 1)};
  size_t refused = 0;
  for (size_t i = 0; i + 1 < kPackets; ++i) {
    if (i % 50 == 0) {
      auto forged = packets[i];
      forged[70] ^= 1;
      send(forged);
      ++refused;
    }
    send(packets[i]);
    if (newest - wire::PacketHeader::read(packets[i].data()).nonce_counter < wire::ReplayWindow::kSize) {
      expected.insert(text(i));
    } else {
      ++refused;
    }
    if (i % 25 == 0) {
      send(packets[i]);
      ++refused;
    }
  }
  ASSERT_EQ(expected.size(), wire::ReplayWindow::kSize);
  ASSERT_EQ(node->start(rt.runtime()), StartOutcome::Started);
  auto& counters = node->counters();
  ASSERT_TRUE(eventually([&] { return counters.packets_opened.load() + counters.packets_refused.load() >= sent; },
                         5000ms))
      << counters.packets_opened.load() << " opened, " << counters.packets_refused.load() << " refused of " << sent;
  EXPECT_EQ(counters.packets_opened.load(), expected.size());
  EXPECT_EQ(counters.packets_refused.load(), refused);
  std::multiset<std::string> got;
  for (;;) {
    auto page = node->receive().poll_shard(0, 4096);
    for (auto& e : page.events) got.emplace(reinterpret_cast<const char*>(e.payload.data()), e.payload.size());
    if (page.events.empty()) break;
  }
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end()));
  rt.block_on(node->shutdown());
}

// A peer gone silent: packets that carry its session id but are not
// authentic do not keep it alive, and do not stop its re-handshake.
TEST(ReceivePathLiveness, SpoofedSessionIdsNeitherKeepAliveNorBlockRehandshake) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto c = test_config(psk);
  c.session_timeout = 300ms;
  c.heartbeat_interval = 50ms;
  auto node = build(rt, c);
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  node->start(rt.runtime());
  const auto to = loopback(node);
  UdpSocket spoofer;
  std::atomic<bool> stop{false};
  std::thread spoof([&] {
    std::vector<uint8_t> forged = peer.packet(kStreamData, 1, 0, {bytes_of("x")});
    while (!stop) {
      forged[70] ^= 1;  // never authentic
      spoofer.send_to(forged, to);
      peer.socket().send_to(forged, to);  // even from the peer's own address
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(eventually([&] { return node->sessions().liveness().failures() == 1; }, 5000ms));
  // The peer comes back through a routed handshake while the spoofing goes on.
  TestPeer again(peer.node_id());
  again.socket().send_to(again.routed_handshake(*node, psk), to);
  EXPECT_TRUE(again.finish_routed());
  stop = true;
  spoof.join();
  EXPECT_EQ(node->sessions().session_id_of(peer.node_id()), again.session_id());
  rt.block_on(node->shutdown());
}

// A node with one service registration and an inbox, and what the
// registration's handler was handed.
class ReceivePathRegistrations : public ReceivePath {
 protected:
  static constexpr uint64_t kRegistration = 0x5eed'0000'0000'abcd;
  static constexpr uint16_t kKey = 0xabcd;
  static constexpr uint64_t kInboxStream = 77;
  static constexpr uint64_t kOrigin = 0x0123'4567'89ab'cdef;

  struct Handed {
    uint64_t registration, sender, session, origin;
    std::string event;
  };

  void SetUp() override {
    ReceivePath::SetUp();
    auto added = node->channels().service_registrations().add(
        kRegistration, std::make_shared<const ChannelHandler>([this](const ChannelDelivery& d) {
          std::lock_guard lock(mu);
          for (const auto& e : d.events)
            handed.push_back({d.registration_id, d.peer_node_id, d.session_id, d.origin_hash, text(e)});
        }));
    ASSERT_TRUE(added.added);
    owner = added.owner;
    inbox = node->streams().open_stream_inbox(kInboxStream, 64);
    ASSERT_TRUE(inbox);
  }

  static std::string text(const wire::SharedBytes& e) { return std::string(e.span().begin(), e.span().end()); }
  // An RPC-like frame: `kind`, filler, and `addressed` at 24..31 when it fits.
  static std::vector<uint8_t> frame(size_t len, uint8_t kind, uint64_t addressed) {
    std::vector<uint8_t> e(len, 'f');
    e[0] = kind;
    if (len >= 32) le::put64(e.data() + 24, addressed);
    return e;
  }
  bool handed_event(std::string_view event) {
    return eventually([&] {
      std::lock_guard lock(mu);
      return std::any_of(handed.begin(), handed.end(), [&](const Handed& h) { return h.event == event; });
    });
  }
  std::vector<Handed> handed_now() {
    std::lock_guard lock(mu);
    return handed;
  }
  std::vector<std::string> shard_texts() {
    std::vector<std::string> got;
    for (uint16_t shard = 0; shard < 4; ++shard)
      for (auto& e : node->receive().poll_shard(shard, 1000).events) got.push_back(text(e.payload));
    return got;
  }

  std::mutex mu;
  std::vector<Handed> handed;
  uint64_t owner = 0;
  std::unique_ptr<StreamInbox> inbox;
};

// The channel key in the header picks the registration, whatever the
// stream; it comes before inboxes, transfer streams and shard queues.
TEST_F(ReceivePathRegistrations, TheHeadersChannelKeyPicksTheRegistration) {
  struct Case {
    const char* what;
    uint16_t key;
    uint64_t stream;
    std::vector<uint8_t> event;
    bool reaches;
  };
  const std::vector<Case> cases = {
      {"plain event on a stream with an inbox", kKey, kInboxStream, bytes_of("plain"), true},
      {"addressed to the registration", kKey, 90, frame(32, 0x10, kRegistration), true},
      {"addressed to another id", kKey, 91, frame(32, 0x14, kRegistration ^ 0x10000), false},
      {"a frame kind of 28 bytes", kKey, 92, frame(28, 0x11, 0), false},
      {"23 bytes starting 0x10", kKey, 93, frame(23, 0x10, 0), true},
      {"a transfer stream", kKey, transfer_stream_id(5), bytes_of("transfer"), true},
      {"the channel's stream without its key", 0, publish_stream_id(kRegistration), bytes_of("unkeyed"), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    peer.socket().send_to(peer.channel_packet(c.key, kOrigin, c.stream, 0, {c.event}), to);
    // The next packet of the same stream reaches the registration: the
    // case's packet was handled before it.
    const std::string probe = "probe" + std::to_string(i);
    peer.socket().send_to(peer.channel_packet(kKey, kOrigin, c.stream, 1, {bytes_of(probe)}), to);
    ASSERT_TRUE(handed_event(probe)) << c.what;
    const std::string event(c.event.begin(), c.event.end());
    auto now = handed_now();
    EXPECT_EQ(std::count_if(now.begin(), now.end(), [&](const Handed& h) { return h.event == event; }),
              c.reaches ? 1 : 0)
        << c.what;
  }
  for (const Handed& h : handed_now()) {
    EXPECT_EQ(h.registration, kRegistration);
    EXPECT_EQ(h.sender, peer.node_id());
    EXPECT_EQ(h.session, peer.session_id());
    EXPECT_EQ(h.origin, kOrigin);
  }
  EXPECT_FALSE(inbox->try_recv());
  EXPECT_EQ(shard_texts(), std::vector<std::string>{"unkeyed"});
}

// A key whose registrations are all gone, but whose entry is still there,
// drops its packets; once the entry goes they reach the inbox again.
TEST_F(ReceivePathRegistrations, AnEntryWithoutRegistrationsDropsItsPackets) {
  auto& table = node->channels().service_registrations();
  ASSERT_TRUE(table.take(kRegistration, owner));
  peer.socket().send_to(peer.channel_packet(kKey, kOrigin, kInboxStream, 0, {bytes_of("while-empty")}), to);
  peer.socket().send_to(peer.channel_packet(0, kOrigin, kInboxStream, 1, {bytes_of("marker")}), to);
  auto first = inbox->recv_timeout(3s);
  ASSERT_TRUE(first);
  EXPECT_EQ(text(first->event), "marker");
  table.drop_key_if_empty(kKey);
  peer.socket().send_to(peer.channel_packet(kKey, kOrigin, kInboxStream, 2, {bytes_of("after")}), to);
  auto second = inbox->recv_timeout(3s);
  ASSERT_TRUE(second);
  EXPECT_EQ(text(second->event), "after");
  EXPECT_TRUE(handed_now().empty());
  EXPECT_TRUE(shard_texts().empty());
}

// Key 0 is what packets that are not channel traffic carry. A registration
// whose channel key is 0 gets the frames addressed to it; the rest of such a
// packet still reaches its inbox, or every inbox stream would go to it.
TEST_F(ReceivePathRegistrations, AZeroKeyedRegistrationTakesOnlyFramesAddressedToIt) {
  constexpr uint64_t kZeroKeyed = 0x5eed'0000'0001'0000;
  ASSERT_TRUE(node->channels()
                  .service_registrations()
                  .add(kZeroKeyed, std::make_shared<const ChannelHandler>([this](const ChannelDelivery& d) {
                    std::lock_guard lock(mu);
                    for (const auto& e : d.events)
                      handed.push_back({d.registration_id, d.peer_node_id, d.session_id, d.origin_hash, text(e)});
                  }))
                  .added);
  const auto mine = frame(32, 0x10, kZeroKeyed);
  const auto other = frame(32, 0x12, kZeroKeyed ^ 0x10000);
  peer.socket().send_to(peer.channel_packet(0, 0, kInboxStream, 0, {bytes_of("plain"), mine, other}), to);
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto e = inbox->recv_timeout(3s);
    ASSERT_TRUE(e) << i;
    got.push_back(text(e->event));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"plain", std::string(other.begin(), other.end())}));
  ASSERT_TRUE(handed_event(std::string(mine.begin(), mine.end())));
  auto now = handed_now();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].registration, kZeroKeyed);
  EXPECT_FALSE(inbox->try_recv());
}

// Stream data on a session that no peer entry holds has no sender: the
// registrations get none of it, and nothing else does either.
TEST_F(ReceivePathRegistrations, PacketsOfASessionNoPeerHoldsAreDropped) {
  UdpSocket elsewhere;
  wire::SessionKeys keys;
  keys.session_id = peer.session_id() ^ 0x5555;
  auto stranger = wire::MeshPeerSession::make(keys, PeerEndpoint::direct(elsewhere.addr()), 1, false);
  auto packet = [](uint64_t stream, std::string_view event) {
    wire::PacketHeader h;
    h.stream_id = stream;
    h.reserved_10 = kKey;
    h.reserved_48 = kOrigin;
    h.event_count = 1;
    std::vector<uint8_t> plain(4);
    le::put32(plain.data(), uint32_t(event.size()));
    plain.insert(plain.end(), event.begin(), event.end());
    return std::make_pair(h, wire::SharedBytes::copy_of(plain));
  };
  auto [stray_header, stray] = packet(95, "stray");
  node->streams().receive_stream_data(stray_header, stray, peer.node_id(), stranger);
  auto session = node->sessions().session_of(peer.node_id());
  ASSERT_TRUE(session);
  auto [held_header, held] = packet(96, "held");
  node->streams().receive_stream_data(held_header, held, peer.node_id(), session);
  ASSERT_TRUE(handed_event("held"));
  auto now = handed_now();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].sender, peer.node_id());
  EXPECT_TRUE(shard_texts().empty());
}

}  // namespace
}  // namespace orv::mesh
