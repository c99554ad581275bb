// What the acknowledgement loop sends a peer. The range acknowledgement
// must pass the check every receiver applies to it (ranges from the highest
// down, each above the cumulative acknowledgement), or the sender discards
// it and the ranges never leave its retransmission queue. A peer cut off
// from the node is sent nothing, and what it was owed meanwhile is not kept
// for later. The node is real and started; a raw peer holding the session
// keys sends and reads what the node answers.
#include <gtest/gtest.h>

#include <map>

#include "mesh/stream/stream_types.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// The first record on `subprotocol` about `stream` that the peer reads
// within `wait`, decoded by `decode`; none if nothing such comes.
template <class Decode>
auto next_record(TestPeer& peer, uint16_t subprotocol, uint64_t stream, std::chrono::milliseconds wait, Decode decode)
    -> std::optional<std::decay_t<decltype(*decode(std::span<const uint8_t>()))>> {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    auto events = peer.next_message(subprotocol, 50ms);
    if (!events) continue;
    for (const auto& e : *events) {
      auto record = decode(e.span());
      if (record && record->stream_id == stream) return std::move(*record);
    }
  }
  return std::nullopt;
}

// A real node and a raw peer holding the keys of its session with it; the
// node is started by each test, after what it must know before it runs.
struct MeshAckRangesRecord : ::testing::Test {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> node = build(rt, test_config(psk));
  TestPeer peer;
  void SetUp() override { accept_test_peer(rt, node, peer, psk); }
  void TearDown() override { rt.block_on(node->shutdown()); }
};

TEST_F(MeshAckRangesRecord, HolesAreReportedLowestSixteenHighestFirst) {
  constexpr uint64_t kStream = 6;
  node->streams().index_peer_tags(peer.node_id(), {std::string(kAckRangesTag)});
  node->start(rt.runtime());
  // Sequence 0, then every even one up to 40: holes at every odd sequence,
  // twenty one-packet ranges [2,3) ... [40,41) behind next expected 1.
  for (uint64_t seq = 0; seq <= 40; seq += 2) {
    peer.socket().send_to(peer.packet(kStreamData, kStream, seq, {bytes_of("x")}, wire::FLAG_RELIABLE),
                          loopback(node));
  }
  std::optional<AckRangesRecord> full;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!full && std::chrono::steady_clock::now() < end) {
    auto events = peer.next_message(kStreamAckRanges, 200ms);
    if (!events) continue;
    for (const auto& e : *events) {
      auto record = decode_ack_ranges(e.span());
      // Every record the node writes reads back under the receiver's check.
      ASSERT_TRUE(record) << "a range record of " << e.size() << " bytes is refused";
      if (record->stream_id == kStream && record->ranges.size() == kMaxAckRanges) full = std::move(record);
    }
  }
  ASSERT_TRUE(full) << "no range record with all twenty holes behind it";
  EXPECT_EQ(full->cumulative_ack, 1u);
  // The sixteen lowest the node holds, [2,3) to [32,33), the highest first.
  for (size_t k = 0; k < kMaxAckRanges; ++k) {
    const uint64_t start = 2 * (kMaxAckRanges - k);
    EXPECT_EQ(full->ranges[k].start, start) << k;
    EXPECT_EQ(full->ranges[k].end, start + 1) << k;
  }
}

TEST_F(MeshAckRangesRecord, ACutOffPeerIsOwedNothing) {
  constexpr uint64_t kStream = 6;
  node->start(rt.runtime());
  auto session = node->sessions().session_of(peer.node_id());
  const auto endpoint = node->sessions().endpoint_of(peer.node_id());
  ASSERT_TRUE(session && endpoint);
  // The grant the peer reads for the stream, if one comes.
  auto grant = [&](std::chrono::milliseconds wait) -> std::optional<uint64_t> {
    auto record = next_record(peer, kStreamCreditAck, kStream, wait, [](auto b) { return decode_credit_ack(b); });
    if (!record) return std::nullopt;
    return record->consumed;
  };
  node->sessions().block_endpoint(*endpoint);
  node->streams().owe_stream_ack(session, kStream, 100, 0, nullptr);
  EXPECT_FALSE(grant(500ms));
  node->sessions().unblock_endpoint(*endpoint);
  // The debt of the cut-off time is gone: nothing comes without a new one.
  EXPECT_FALSE(grant(200ms));
  node->streams().owe_stream_ack(session, kStream, 200, 0, nullptr);
  EXPECT_EQ(grant(5000ms), 200u);
}

// The timer side too: while a gap lasts the node reports it every pass, but
// not to a peer cut off from it; the reports come again once it is back.
TEST_F(MeshAckRangesRecord, ACutOffPeerGetsNoRepeatedLossReports) {
  constexpr uint64_t kStream = 7;
  node->start(rt.runtime());
  const auto endpoint = node->sessions().endpoint_of(peer.node_id());
  ASSERT_TRUE(endpoint);
  // Sequence 1 never comes: the gap lasts for the whole test.
  for (uint64_t seq : {0, 2})
    peer.socket().send_to(peer.packet(kStreamData, kStream, seq, {bytes_of("x")}, wire::FLAG_RELIABLE),
                          loopback(node));
  auto loss_reported = [&](std::chrono::milliseconds wait) {
    return next_record(peer, kStreamNack, kStream, wait, [](auto b) { return decode_nack(b); }).has_value();
  };
  ASSERT_TRUE(loss_reported(5000ms));
  node->sessions().block_endpoint(*endpoint);
  // A pass already under way may still send; then the peer hears nothing.
  std::this_thread::sleep_for(100ms);
  while (peer.socket().recv(20ms)) {
  }
  const uint64_t reports = node->streams().stream_counters().loss_report_packets.load();
  EXPECT_FALSE(loss_reported(500ms));
  EXPECT_EQ(node->streams().stream_counters().loss_report_packets.load(), reports);
  node->sessions().unblock_endpoint(*endpoint);
  EXPECT_TRUE(loss_reported(5000ms));
}

// Owed grants of one session share packets on the control stream, as many
// as one packet's payload holds; the rest go in the next. A stream the node
// does not know is granted with nothing acknowledged.
TEST_F(MeshAckRangesRecord, GrantsOfOneSessionGoInPacketsOfAtMost289) {
  constexpr uint64_t kFirst = 1000, kCount = 290;
  auto session = node->sessions().session_of(peer.node_id());
  ASSERT_TRUE(session);
  // Owed before the loop runs: its first pass takes all of them at once.
  for (uint64_t id = kFirst; id < kFirst + kCount; ++id) node->streams().owe_stream_ack(session, id, id * 10, 0, nullptr);
  node->start(rt.runtime());
  std::vector<size_t> per_packet;
  std::map<uint64_t, CreditAckRecord> grants;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (grants.size() < kCount && std::chrono::steady_clock::now() < end) {
    auto got = peer.socket().recv(50ms);
    if (!got) continue;
    auto opened = peer.open(got->first);
    if (!opened || opened->first.subprotocol != kStreamCreditAck) continue;
    EXPECT_EQ(opened->first.stream_id, kAllOnesStream);
    per_packet.push_back(opened->second.size());
    for (const auto& e : opened->second) {
      auto record = decode_credit_ack(e.span());
      ASSERT_TRUE(record);
      grants[record->stream_id] = *record;
    }
  }
  ASSERT_EQ(grants.size(), kCount);
  EXPECT_EQ(per_packet, (std::vector<size_t>{289, 1}));
  for (const auto& [id, g] : grants) {
    EXPECT_EQ(g.consumed, id * 10) << id;
    EXPECT_EQ(g.cumulative_ack, 0u) << id;
  }
  // The counts move once a packet has gone, which the peer may hear first.
  const auto& counters = node->streams().stream_counters();
  EXPECT_TRUE(eventually([&] { return counters.grant_packets.load() == 2 && counters.grant_records.load() == kCount; }))
      << counters.grant_packets.load() << " packets, " << counters.grant_records.load() << " records";
}

}  // namespace
}  // namespace orv::mesh
