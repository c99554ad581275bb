// Control records a peer sends about a stream this node sends on: a record
// naming a sequence the node has not sent yet (a confused or lying peer)
// is ignored whole, so it neither returns credit nor makes the node send
// anything for sequences that do not exist; packets pushed out of a full
// retransmission queue still give their credit back; a retransmission reads
// the same as the first send; a window that opens at once leaves a burst at
// a time, paced to the stream's round trip. A raw peer holding the session
// keys writes the records and reads what the node sends; the node is real
// and started.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/le.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/test_support.h"
#include "wire/channel_name.h"

namespace orv::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;

constexpr uint64_t kStream = 5;

wire::SharedBytes filled(size_t n) {
  std::vector<uint8_t> v(n, 0x33);
  return wire::SharedBytes::copy_of(std::span<const uint8_t>(v));
}

std::vector<uint8_t> triple(uint64_t a, uint64_t b, uint64_t c) {
  auto e = encode_triple(a, b, c);
  return {e.data(), e.data() + e.size()};
}

struct Sender {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> node = build(rt, test_config(psk));
  TestPeer peer;
  MeshStream stream;
  uint64_t next_seq = 1;
  Sender() {
    accept_test_peer(rt, node, peer, psk);
    node->start(rt.runtime());
    StreamOpenConfig options;
    options.reliable = true;
    options.window_bytes = 2 * 8192;  // two full packets
    stream = *node->streams().open_stream(peer.node_id(), kStream, options);
    // Sequences 0 and 1 go out and take the whole window.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(rt.block_on(node->streams().send_on_stream(stream, {filled(8104)})));
    auto refused = rt.block_on(node->streams().send_on_stream(stream, {filled(8104)}));
    EXPECT_FALSE(refused);
  }
  ~Sender() { rt.block_on(node->shutdown()); }
  void tell(uint16_t subprotocol, const std::vector<std::vector<uint8_t>>& records) {
    peer.socket().send_to(peer.packet(subprotocol, subprotocol, next_seq++, records), loopback(node));
  }
  StreamStats stats() { return *node->streams().stream_stats(peer.node_id(), kStream); }
};

TEST(MeshStreamControl, CreditAckNamingUnsentSequencesGivesNoCredit) {
  Sender s;
  ASSERT_EQ(s.stats().tx_seq, 2u);
  ASSERT_EQ(s.stats().tx_credit_remaining, 0u);
  // In one packet, handled in order: an acknowledgement up to sequence 3
  // (never sent) claiming everything consumed, then an honest one for
  // sequence 0 alone.
  s.tell(kStreamCreditAck, {triple(kStream, 2 * 8192, 3), triple(kStream + 1, 8192, 1), triple(kStream, 8192, 1)});
  ASSERT_TRUE(eventually([&] { return s.stats().credit_grants_received > 0; }, 30s));
  const auto st = s.stats();
  EXPECT_EQ(st.credit_grants_received, 1u);
  EXPECT_EQ(st.tx_credit_remaining, 8192u);
  // What the honest record returned is usable; no more.
  EXPECT_TRUE(s.rt.block_on(s.node->streams().send_on_stream(s.stream, {filled(8104)})));
  EXPECT_FALSE(s.rt.block_on(s.node->streams().send_on_stream(s.stream, {filled(8104)})));
}

TEST(MeshStreamControl, LossReportOrRangesNamingUnsentSequencesSendNothingForThem) {
  Sender s;
  // Loss of 1 and 3 (3 was never sent), loss of 2 alone (never sent), and
  // ranges acknowledging up to 4: each ignored whole.
  s.tell(kStreamNack, {triple(kStream, 1, 0b10), triple(kStream, 2, 0)});
  std::vector<uint8_t> ranges(32);
  le::put64(ranges.data(), kStream);
  le::put64(ranges.data() + 8, 0);
  le::put64(ranges.data() + 16, 1);
  le::put64(ranges.data() + 24, 4);
  s.tell(kStreamAckRanges, {ranges});
  // Whatever the node sends on the stream meanwhile (its own timed resends
  // of 0 and 1 are fine) never carries a sequence it has not sent.
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    auto got = s.peer.socket().recv(20ms);
    if (!got) continue;
    auto opened = s.peer.open(got->first);
    if (!opened || opened->first.subprotocol != kStreamData || opened->first.stream_id != kStream) continue;
    EXPECT_LT(opened->first.sequence, 2u);
  }
  EXPECT_EQ(s.stats().tx_seq, 2u);
  // An honest report of 1 is answered with it.
  s.tell(kStreamNack, {triple(kStream, 1, 0)});
  bool resent = false;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!resent && std::chrono::steady_clock::now() < until) {
    auto got = s.peer.socket().recv(20ms);
    if (!got) continue;
    auto opened = s.peer.open(got->first);
    resent = opened && opened->first.subprotocol == kStreamData && opened->first.stream_id == kStream &&
             opened->first.sequence == 1;
  }
  EXPECT_TRUE(resent);
}

// A node and a raw peer on one session, the node started. The node's
// clock stands still: the peer acknowledges only what a test tells it to,
// and a retransmission timeout on a loaded machine would cut the
// congestion window below the queue a test means to fill.
struct NodeAndPeer {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MeshNode> node = build(rt, [&] {
    auto config = test_config(psk);
    config.clock = clock;
    return config;
  }());
  TestPeer peer;
  uint64_t next_seq = 1;
  NodeAndPeer() {
    accept_test_peer(rt, node, peer, psk);
    node->start(rt.runtime());
  }
  ~NodeAndPeer() { rt.block_on(node->shutdown()); }
  void tell(uint16_t subprotocol, const std::vector<std::vector<uint8_t>>& records) {
    peer.socket().send_to(peer.packet(subprotocol, subprotocol, next_seq++, records), loopback(node));
  }
  // The next stream packet the node sends the peer on `stream_id` that
  // `pick` takes: the raw datagram and what it opens to.
  struct Seen {
    std::vector<uint8_t> raw;
    wire::PacketHeader header;
    std::vector<wire::SharedBytes> events;
  };
  template <class Pick>
  std::optional<Seen> next_on(uint64_t stream_id, Pick pick, std::chrono::milliseconds wait = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      auto got = peer.socket().recv(20ms);
      if (!got) continue;
      auto opened = peer.open(got->first);
      if (!opened || opened->first.subprotocol != kStreamData || opened->first.stream_id != stream_id) continue;
      Seen seen{std::vector<uint8_t>(got->first.begin(), got->first.end()), opened->first, std::move(opened->second)};
      if (pick(seen)) return seen;
    }
    return std::nullopt;
  }
};

// Two senders on one stream that both found room before either recorded its
// packet overfill the retransmission queue, which pushes its oldest packets
// out. Their charges must come back like any other: here the peer reports
// them missing (the rest arrived and were consumed), the node closes the
// holes with empty packets and the whole window is free again at once.
TEST(MeshStreamControl, PacketsPushedOutOfAFullQueueGiveTheirCreditBack) {
  NodeAndPeer np;
  constexpr uint64_t kCharge = 4 + 10 + kCreditOverhead;  // one 10-byte event
  StreamOpenConfig options;
  options.reliable = true;
  options.window_bytes = 16384;  // a queue of 32 packets
  auto s = *np.node->streams().open_stream(np.peer.node_id(), kStream, options);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(np.rt.block_on(np.node->streams().send_on_stream(s, {filled(10)}))) << i;
  EXPECT_FALSE(np.rt.block_on(np.node->streams().send_on_stream(s, {filled(10)})));  // the queue is full
  // What the second sender does after its check passed: reserve, send,
  // record. Its four records push 0..3 out.
  auto& table = np.node->sessions().session_of(np.peer.node_id())->streams();
  auto entry = table.get(kStream);
  for (int i = 0; i < 4; ++i) {
    auto r = table.reserve_for_send(kStream, table.session_id(), s.stream_epoch, uint32_t(kCharge), 1, true);
    ASSERT_EQ(r.status, wire::ReserveStatus::Reserved);
    auto packet = std::make_shared<wire::SentPacket>();
    packet->sequence = r.permit.sequence();
    packet->stream_id = kStream;
    packet->flags = wire::FLAG_RELIABLE;
    packet->events = {filled(10)};
    packet->charge = uint32_t(kCharge);
    std::lock_guard lock(entry->mode_mu);
    entry->mode->on_send(std::move(packet));
  }
  auto stats = [&] { return *np.node->streams().stream_stats(np.peer.node_id(), kStream); };
  ASSERT_EQ(stats().tx_seq, 36u);
  ASSERT_EQ(stats().tx_credit_remaining, 16384u - 36 * kCharge);
  // 4..35 arrived and were consumed; 0..3 did not.
  np.tell(kStreamCreditAck, {triple(kStream, 32 * kCharge, 0)});
  ASSERT_TRUE(eventually([&] { return stats().credit_grants_received == 1; }, 10000ms));
  EXPECT_EQ(stats().tx_credit_remaining, 16384u - 4 * kCharge);
  np.tell(kStreamNack, {triple(kStream, 0, 0b111)});
  // The node closes the four holes (their credit was written off before).
  std::set<uint64_t> fillers;
  while (fillers.size() < 4) {
    auto seen = np.next_on(kStream, [](const NodeAndPeer::Seen& p) { return p.header.sequence < 4 && p.events.empty(); });
    ASSERT_TRUE(seen) << fillers.size();
    fillers.insert(seen->header.sequence);
  }
  EXPECT_EQ(stats().tx_credit_remaining, 16384u);
  // Once everything is acknowledged the queue and the window are whole.
  np.tell(kStreamCreditAck, {triple(kStream, 32 * kCharge + 4 * kCreditOverhead, 36)});
  ASSERT_TRUE(eventually([&] { return stats().credit_grants_received == 2; }, 10000ms));
  EXPECT_EQ(stats().tx_credit_remaining, 16384u);
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(np.rt.block_on(np.node->streams().send_on_stream(s, {filled(10)}))) << i;
}

// A loss report is answered where it came from: on the peer's own path when
// it came from there (behind a route header with hop limit 8 for a peer
// reached through forwarders), otherwise bare to the report's source.
TEST(MeshStreamControl, LossReportIsAnsweredWhereItCameFrom) {
  struct Case {
    const char* name;
    bool routed;
    bool from_elsewhere;
  };
  for (const Case c : {Case{"direct peer, its own address", false, false},
                       Case{"direct peer, another address", false, true},
                       Case{"routed peer, its own address", true, false},
                       Case{"routed peer, another address", true, true}}) {
    SCOPED_TRACE(c.name);
    TestRuntime rt;
    const SecretKey32 psk = random_psk();
    auto config = test_config(psk);
    config.clock = std::make_shared<ManualClock>();  // no timed resends
    auto node = build(rt, config);
    TestPeer peer;
    if (c.routed) {
      node->start(rt.runtime());
      peer.socket().send_to(peer.routed_handshake(*node, psk, 1), loopback(node));
      ASSERT_TRUE(peer.finish_routed());
      ASSERT_TRUE(node->sessions().peer(peer.node_id())->path.forwarded);
    } else {
      accept_test_peer(rt, node, peer, psk);
      node->start(rt.runtime());
    }
    StreamOpenConfig options;
    options.reliable = true;
    auto s = *node->streams().open_stream(peer.node_id(), kStream, options);
    ASSERT_TRUE(rt.block_on(node->streams().send_on_stream(s, {filled(10)})));
    // The copy of sequence 0 on `sock`, if one comes within `wait`.
    auto copy_at = [&](UdpSocket& sock, std::chrono::milliseconds wait) -> std::optional<std::vector<uint8_t>> {
      const auto end = std::chrono::steady_clock::now() + wait;
      while (std::chrono::steady_clock::now() < end) {
        auto got = sock.recv(20ms);
        if (!got) continue;
        auto opened = peer.open(got->first);
        if (opened && opened->first.subprotocol == kStreamData && opened->first.stream_id == kStream &&
            opened->first.sequence == 0)
          return got->first;
      }
      return std::nullopt;
    };
    ASSERT_TRUE(copy_at(peer.socket(), 5000ms));  // the first send

    UdpSocket elsewhere;
    auto report = peer.packet(kStreamNack, kStreamNack, 1, {triple(kStream, 0, 0)});
    if (c.routed) {
      RouteHeader h;
      h.source = uint32_t(peer.node_id());
      h.destination = node->node_id();
      auto wrapped = route_wrapped(h, report);
      report.assign(wrapped.data(), wrapped.data() + wrapped.size());
    }
    (c.from_elsewhere ? elsewhere : peer.socket()).send_to(report, loopback(node));

    UdpSocket& expected = c.from_elsewhere ? elsewhere : peer.socket();
    UdpSocket& other = c.from_elsewhere ? peer.socket() : elsewhere;
    auto copy = copy_at(expected, 5000ms);
    ASSERT_TRUE(copy);
    const bool wrapped = (*copy)[0] == 'R' && (*copy)[1] == 'T';
    EXPECT_EQ(wrapped, c.routed && !c.from_elsewhere);
    if (wrapped) {
      auto header = RouteHeader::read(*copy);
      ASSERT_TRUE(header);
      EXPECT_EQ(header->ttl, 8);
      EXPECT_EQ(header->destination, peer.node_id());
    }
    EXPECT_FALSE(copy_at(other, 300ms));
    rt.block_on(node->shutdown());
  }
}

// A channel event carries the channel key (offset 10) and the publisher's
// origin hash (offset 48) in its authenticated header, which receivers
// read. The retransmission of a reliable publish is sealed afresh but must
// carry both exactly as the first send did.
TEST(MeshStreamControl, RetransmissionKeepsTheChannelKeyAndOrigin) {
  NodeAndPeer np;
  const uint64_t hash = wire::channel_hash("news");
  const uint64_t stream = publish_stream_id(hash);
  auto sent = np.rt.block_on(send_to_subscriber(*np.node, {filled(40)}, np.peer.node_id(), hash, stream, true));
  ASSERT_TRUE(sent) << sent.error().to_string();
  // The peer acknowledges nothing: the first send, then its copy once the
  // node's clock has passed any retransmission timeout.
  auto first = np.next_on(stream, [](const NodeAndPeer::Seen&) { return true; });
  ASSERT_TRUE(first);
  np.clock->advance_ns(wire::ReliableStream::kMaxRtoNs + 1);
  auto again = np.next_on(stream, [](const NodeAndPeer::Seen& p) { return p.header.sequence == 0; });
  ASSERT_TRUE(again);
  EXPECT_EQ(first->header.sequence, 0u);
  EXPECT_NE(first->header.nonce_counter, again->header.nonce_counter);  // sealed afresh
  EXPECT_EQ(le::u16(first->raw.data() + 10), uint16_t(hash));
  EXPECT_EQ(le::u64(first->raw.data() + 48), np.node->identity().origin_hash());
  EXPECT_TRUE(std::equal(first->raw.begin() + 10, first->raw.begin() + 12, again->raw.begin() + 10));
  EXPECT_TRUE(std::equal(first->raw.begin() + 48, first->raw.begin() + 56, again->raw.begin() + 48));
  EXPECT_EQ(again->header.flags, first->header.flags);
  ASSERT_EQ(again->events.size(), 1u);
  EXPECT_EQ(again->events[0].size(), 40u);
}

// A window that opens at once leaves a burst at a time. Once the stream has
// a round-trip sample and packets out, its pacer lets the next burst go only
// as fast as twice the window per round trip allows, at most half a window
// ahead, or once nothing is out; a call it holds waits (also one that has
// sent nothing yet) and ends like any other. The node's clock stands still
// unless the test moves it.
TEST(MeshStreamControl, AWindowThatOpensAtOnceLeavesABurstAtATime) {
  NodeAndPeer np;
  constexpr uint64_t kSmall = 4 + 10 + kCreditOverhead;
  constexpr uint64_t kFull = 8108 + kCreditOverhead;  // one 8104-byte event, a packet's whole payload
  StreamOpenConfig options;
  options.reliable = true;
  options.window_bytes = 16 * kFull;  // 16 full packets; bursts of 4, a bucket of 8
  auto s = *np.node->streams().open_stream(np.peer.node_id(), kStream, options);
  auto stats = [&] { return *np.node->streams().stream_stats(np.peer.node_id(), kStream); };
  // A round trip of 100 µs: sequence 0 is acknowledged that long after it left.
  ASSERT_TRUE(np.rt.block_on(np.node->streams().send_on_stream(s, {filled(10)})));
  ASSERT_TRUE(np.next_on(kStream, [](const NodeAndPeer::Seen& p) { return p.header.sequence == 0; }));
  np.clock->advance_ns(100'000);
  np.tell(kStreamCreditAck, {triple(kStream, kSmall, 1)});
  ASSERT_TRUE(eventually([&] { return stats().credit_grants_received == 1; }, 10000ms));

  std::set<uint64_t> seen;
  // The stream packets that arrive within `wait`, at most `most`.
  auto arrivals = [&](size_t most, std::chrono::milliseconds wait) {
    size_t got = 0;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (got < most) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      auto p = np.next_on(kStream, [](const NodeAndPeer::Seen&) { return true; }, left);
      if (!p) break;
      EXPECT_TRUE(seen.insert(p->header.sequence).second) << "sent twice: " << p->header.sequence;
      ++got;
    }
    return got;
  };
  // Acknowledges everything below `next`, all of it consumed.
  auto ack_below = [&](uint64_t next, uint64_t grants) {
    np.tell(kStreamCreditAck, {triple(kStream, kSmall + (next - 1) * kFull, next)});
    ASSERT_TRUE(eventually([&] { return stats().credit_grants_received == grants; }, 10000ms));
  };
  std::optional<StreamResult> first, second;
  std::thread big([&] {
    std::vector<wire::SharedBytes> batch(14, filled(8104));
    first = np.rt.block_on(np.node->streams().send_on_stream(s, batch));
  });
  // The credit lets all 14 go: half a window leaves, and the pacer holds the rest.
  EXPECT_EQ(arrivals(8, 10000ms), 8u);
  EXPECT_EQ(seen, (std::set<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(arrivals(14, 300ms), 0u);
  // A call held before its first packet waits; it is not refused.
  std::thread other([&] { second = np.rt.block_on(np.node->streams().send_on_stream(s, {filled(8104)})); });
  // An acknowledgement of part of what is out, with no time gone by, lets nothing go.
  ack_below(2, 2);
  EXPECT_EQ(arrivals(14, 300ms), 0u);
  EXPECT_FALSE(second);
  // A tenth of the round trip at the paced rate (2 x 16 packets per 100 µs)
  // lets about three packets' worth go: one burst of four, or the single
  // packet's call and then a burst.
  np.clock->advance_ns(10'000);
  const size_t burst = arrivals(4, 10000ms) + arrivals(1, 300ms);
  EXPECT_GE(burst, 4u);
  EXPECT_LE(burst, 5u);
  EXPECT_EQ(arrivals(14, 300ms), 0u);
  // With everything acknowledged nothing is out: half a window goes at
  // once, and so on to the end of both calls.
  for (uint64_t grants = 3; grants < 12 && seen.size() < 15; ++grants) {
    ack_below(*seen.rbegin() + 1, grants);
    arrivals(8, 3000ms);
  }
  big.join();
  other.join();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(*first) << first->error().text();
  EXPECT_TRUE(*second) << second->error().text();
  EXPECT_EQ(seen.size(), 15u);
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), 15u);
}

}  // namespace
}  // namespace orv::mesh
