// Closing a stream by its handle: what a close leaves to later closes, to a
// stream reopened on a new session, and to a sender waiting for credit.
#include <gtest/gtest.h>

#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;

wire::SharedBytes payload_of(size_t n) {
  std::vector<uint8_t> v(n, 0x33);
  return wire::SharedBytes::copy_of(std::span<const uint8_t>(v));
}

// Nothing more arrives, the sender gave nothing up and the inbox dropped
// nothing; then both nodes stop.
template <typename Node, typename Inbox>
void expect_all_delivered_then_stop(TestRuntime& rt, const Node& a, const Node& b, Inbox& inbox, uint64_t stream) {
  EXPECT_FALSE(inbox.recv_timeout(100ms));
  auto st = a->streams().stream_stats(b->node_id(), stream);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->tx_given_up, 0u);
  EXPECT_EQ(inbox.dropped(), 0u);
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

TEST(MeshCloseStream, DoubleCloseSucceedsAndTheSuccessorsStreamStaysOpen) {
  TestRuntime rt;
  auto psk = random_psk();
  auto a = build(rt, test_config(psk));
  auto b = build(rt, test_config(psk));
  pair_up(rt, a, b);
  auto s = a->streams().open_stream(b->node_id(), 9, {});
  ASSERT_TRUE(s);
  EXPECT_EQ(a->streams().close_stream(*s), CloseStreamOutcome::Closed);
  EXPECT_EQ(a->streams().close_stream(*s), CloseStreamOutcome::NothingToClose);  // both are success

  auto old = a->streams().open_stream(b->node_id(), 9, {});
  ASSERT_TRUE(old);
  pair_up(rt, a, b);  // a successor session
  auto fresh = a->streams().open_stream(b->node_id(), 9, {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(a->streams().close_stream(*old), CloseStreamOutcome::SessionSuperseded);
  EXPECT_TRUE(a->streams().stream_stats(b->node_id(), 9).has_value());
  EXPECT_EQ(a->streams().close_stream(*fresh), CloseStreamOutcome::Closed);
  EXPECT_FALSE(a->streams().stream_stats(b->node_id(), 9).has_value());
}

TEST(MeshCloseStream, ASenderWaitingForCreditSeesTheStreamClosed) {
  TestRuntime rt;
  auto psk = random_psk();
  auto a = build(rt, test_config(psk));
  auto b = build(rt, test_config(psk));  // never started: it grants no credit back
  pair_up(rt, a, b);
  a->start(rt.runtime());
  StreamOpenConfig small;
  small.window_bytes = 6000;
  auto s = a->streams().open_stream(b->node_id(), 11, small);
  ASSERT_TRUE(s);
  // Two packets: the first spends the window, the second waits for credit.
  auto sending = rt.spawn(a->streams().send_on_stream(*s, {payload_of(5000), payload_of(5000)}));
  ASSERT_TRUE(eventually([&] {
    auto st = a->streams().stream_stats(b->node_id(), 11);
    return st && st->backpressure_events > 0;
  }));
  EXPECT_EQ(a->streams().close_stream(*s), CloseStreamOutcome::Closed);
  auto r = sending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StreamError::Kind::NotConnected);
  rt.block_on(a->shutdown());
}

// A retransmission that arrives after the receiver closed the stream must not
// open a fresh one: its acknowledgements would keep the sender retransmitting.
TEST(MeshCloseStream, LatePacketsOfAJustClosedStreamAreDropped) {
  TestRuntime rt;
  auto [a, b] = started_pair(rt, test_config(random_psk()));
  auto inbox = b->streams().open_stream_inbox(13, 64);
  auto s = a->streams().open_stream(b->node_id(), 13, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
  ASSERT_TRUE(s && inbox);
  ASSERT_TRUE(rt.block_on(a->streams().send_on_stream(*s, {payload_of(10)})));
  ASSERT_TRUE(inbox->recv_timeout(5000ms));
  auto mine = b->streams().open_stream(a->node_id(), 13, {});
  ASSERT_TRUE(mine);
  ASSERT_EQ(b->streams().close_stream(*mine), CloseStreamOutcome::Closed);
  const uint64_t rejects = b->counters().stream_gate_rejects.load();
  ASSERT_TRUE(rt.block_on(a->streams().send_on_stream(*s, {payload_of(10)})));
  EXPECT_TRUE(eventually([&] { return b->counters().stream_gate_rejects.load() > rejects; }));
  EXPECT_FALSE(inbox->recv_timeout(200ms));
  EXPECT_FALSE(b->streams().stream_stats(a->node_id(), 13).has_value());
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

// A sender whose acknowledgement was lost sends again what the node already
// delivered. When that copy comes after the node closed its end, it is not
// the first packet of a new stream: taken as one, the application gets the
// same event a second time. A packet on another stream, sent after the
// copies, shows that they were handled.
TEST(MeshCloseStream, ACopyOfWhatWasDeliveredComingAfterTheCloseIsNotDeliveredAgain) {
  constexpr uint64_t kStream = 21, kMarker = 22;
  TestRuntime rt;
  auto psk = random_psk();
  auto node = build(rt, test_config(psk));
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  node->start(rt.runtime());
  auto inbox = node->streams().open_stream_inbox(kStream, 64);
  auto marker = node->streams().open_stream_inbox(kMarker, 64);
  ASSERT_TRUE(inbox && marker);
  // The first packet of a reliable stream, sealed afresh each time as a
  // retransmission is.
  auto send_first = [&](uint64_t stream) {
    peer.socket().send_to(
        peer.packet(kStreamData, stream, 0, {bytes_of("once")}, wire::FLAG_RELIABLE | wire::FLAG_STREAM_START),
        loopback(node));
  };
  send_first(kStream);
  auto got = inbox->recv_timeout(5000ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->event.span().begin(), got->event.span().end()), "once");
  auto mine = node->streams().open_stream(peer.node_id(), kStream, {});
  ASSERT_TRUE(mine);
  ASSERT_EQ(node->streams().close_stream(*mine), CloseStreamOutcome::Closed);
  send_first(kStream);
  send_first(kStream);
  send_first(kMarker);
  ASSERT_TRUE(marker->recv_timeout(5000ms));
  auto again = inbox->recv_timeout(300ms);
  EXPECT_FALSE(again) << "delivered again: "
                      << (again ? std::string(again->event.span().begin(), again->event.span().end()) : "");
  rt.block_on(node->shutdown());
}

// Closing is local, so the receiver keeps its end of the stream: a stream
// reopened under the same id must go on past what that end has taken, or a
// reliable receiver takes the new events for duplicates, acknowledges them
// and delivers none. Reopened at once and after the closed-stream stamp has
// lapsed, in both modes.
TEST(MeshCloseStream, AStreamReopenedAfterACloseIsDelivered) {
  struct Case {
    bool reliable_first, reliable_then;
    std::chrono::milliseconds gap;
  };
  const Case cases[] = {{true, true, 0ms}, {true, true, 2100ms}, {true, false, 0ms}, {false, true, 0ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.reliable_first << c.reliable_then << " gap " << c.gap.count());
    TestRuntime rt;
    auto [a, b] = started_pair(rt, test_config(random_psk()));
    auto inbox = b->streams().open_stream_inbox(17, 64);
    ASSERT_TRUE(inbox);
    for (const bool reliable : {c.reliable_first, c.reliable_then}) {
      auto s = a->streams().open_stream(b->node_id(), 17, {reliable, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
      ASSERT_TRUE(s);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt.block_on(a->streams().send_on_stream(*s, {payload_of(10)})));
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(inbox->recv_timeout(5000ms)) << "reliable " << reliable << " event " << i;
      ASSERT_EQ(a->streams().close_stream(*s), CloseStreamOutcome::Closed);
      std::this_thread::sleep_for(c.gap);
    }
    EXPECT_EQ(inbox->dropped(), 0u);
    rt.block_on(a->shutdown());
    rt.block_on(b->shutdown());
  }
}

// The receiver's close is local too: the sender goes on with its end. Once
// the closed-stream stamp has lapsed its packets open the stream again there,
// and that end has to go on from where the closed one stood, in sequence and
// in what it reports consumed, or it holds every packet behind a gap that
// never fills and grants the sender no credit. Also when the receiver opens
// the stream again itself before the packets come, and when it opens it
// unreliable and closes it again with nothing received. More than a window
// each side of the close, so the credit has to come back.
TEST(MeshCloseStream, AStreamTheReceiverClosedIsDeliveredOnceTheSenderGoesOn) {
  constexpr uint64_t kStream = 23;
  constexpr int kEach = 160;  // of 1 KiB: two and a half windows
  enum class Then { Nothing, Reopen, ReopenUnreliableAndClose };
  for (const Then then : {Then::Nothing, Then::Reopen, Then::ReopenUnreliableAndClose}) {
    SCOPED_TRACE(::testing::Message() << "case " << int(then));
    TestRuntime rt;
    auto [a, b] = started_pair(rt, test_config(random_psk()));
    auto inbox = b->streams().open_stream_inbox(kStream, 4096);
    auto s = a->streams().open_stream(b->node_id(), kStream, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
    ASSERT_TRUE(s && inbox);
    auto send_and_take = [&](int round) {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(rt.block_on(a->streams().send_with_retry(*s, {payload_of(1024)}, 50))) << round << " " << i;
      }
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(inbox->recv_timeout(10000ms)) << round << " event " << i;
    };
    send_and_take(0);
    auto mine = b->streams().open_stream(a->node_id(), kStream, {});
    ASSERT_TRUE(mine);
    ASSERT_EQ(b->streams().close_stream(*mine), CloseStreamOutcome::Closed);
    std::optional<MeshStream> again;
    if (then == Then::ReopenUnreliableAndClose) {
      auto opened = b->streams().open_stream(a->node_id(), kStream, {false, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
      ASSERT_TRUE(opened);
      ASSERT_EQ(b->streams().close_stream(*opened), CloseStreamOutcome::Closed);
    }
    std::this_thread::sleep_for(2100ms);
    if (then == Then::Reopen) {
      auto opened = b->streams().open_stream(a->node_id(), kStream, {});
      ASSERT_TRUE(opened);
      again.emplace(std::move(*opened));
    }
    send_and_take(1);
    expect_all_delivered_then_stop(rt, a, b, *inbox, kStream);
  }
}

// The sender's close is local as well, and it may leave packets the peer
// never had: here the receiver had closed its end, and dropped what came
// during its closed-stream stamp. Opened again at once, the sender goes on
// from the closed stream's sequence, and the packets below it must still
// come: without them the receiver holds every later packet behind holes
// nothing fills, and their events, each send reported done, are lost.
TEST(MeshCloseStream, WhatASenderClosedUnacknowledgedIsDeliveredOnceTheStreamIsOpenedAgain) {
  constexpr uint64_t kStream = 29;
  constexpr int kEach = 10;
  TestRuntime rt;
  auto [a, b] = started_pair(rt, test_config(random_psk()));
  auto inbox = b->streams().open_stream_inbox(kStream, 4096);
  const StreamOpenConfig reliable{true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1};
  auto s = a->streams().open_stream(b->node_id(), kStream, reliable);
  ASSERT_TRUE(s && inbox);
  int next = 0;
  auto send = [&](MeshStream& on) {
    for (int i = 0; i < kEach; ++i, ++next) {
      std::vector<uint8_t> v(1024, uint8_t(next));
      auto event = wire::SharedBytes::copy_of(std::span<const uint8_t>(v));
      ASSERT_TRUE(rt.block_on(a->streams().send_with_retry(on, {event}, 50)));
    }
  };
  auto take = [&](int from, int to) {
    for (int n = from; n < to; ++n) {
      auto got = inbox->recv_timeout(10000ms);
      ASSERT_TRUE(got) << "event " << n;
      ASSERT_EQ(got->event.span()[0], uint8_t(n)) << "event " << n;
    }
  };
  send(*s);
  take(0, kEach);
  auto mine = b->streams().open_stream(a->node_id(), kStream, {});
  ASSERT_TRUE(mine);
  ASSERT_EQ(b->streams().close_stream(*mine), CloseStreamOutcome::Closed);
  send(*s);  // dropped by the receiver while its close is fresh
  ASSERT_EQ(a->streams().close_stream(*s), CloseStreamOutcome::Closed);
  auto again = a->streams().open_stream(b->node_id(), kStream, reliable);
  ASSERT_TRUE(again);
  std::this_thread::sleep_for(2100ms);
  send(*again);
  take(kEach, 3 * kEach);
  expect_all_delivered_then_stop(rt, a, b, *inbox, kStream);
}

}  // namespace
}  // namespace orv::mesh
