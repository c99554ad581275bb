// Control records a peer sends about a stream this node sends on: a record
// naming a sequence the node has not sent yet (a confused or lying peer)
// is ignored whole, so it neither returns credit nor makes the node send
// anything for sequences that do not exist. A raw peer holding the session
// keys writes the records; the node is real and started.
#include <gtest/gtest.h>

#include "common/le.h"
#include "mesh/test_support.h"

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
    stream = *node->open_stream(peer.node_id(), kStream, options);
    // Sequences 0 and 1 go out and take the whole window.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(rt.block_on(node->send_on_stream(stream, {filled(8104)})));
    auto refused = rt.block_on(node->send_on_stream(stream, {filled(8104)}));
    EXPECT_FALSE(refused);
  }
  ~Sender() { rt.block_on(node->shutdown()); }
  void tell(uint16_t subprotocol, const std::vector<std::vector<uint8_t>>& records) {
    peer.socket().send_to(peer.packet(subprotocol, subprotocol, next_seq++, records), loopback(node));
  }
  StreamStats stats() { return *node->stream_stats(peer.node_id(), kStream); }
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
  EXPECT_TRUE(s.rt.block_on(s.node->send_on_stream(s.stream, {filled(8104)})));
  EXPECT_FALSE(s.rt.block_on(s.node->send_on_stream(s.stream, {filled(8104)})));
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

}  // namespace
}  // namespace orv::mesh
