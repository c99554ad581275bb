// Streams between real nodes on loopback: open and its errors, sizes, credit
// and backpressure, session and incarnation fences, inboxes, statistics, the
// control records, and a reliable stream through a relay that loses,
// repeats and reorders packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <thread>

#include "behavior/capability_filter.h"
#include "common/async.h"
#include "common/le.h"
#include "mesh/discovery/announce.h"
#include "mesh/stream/stream_inbox.h"
#include "mesh/test_support.h"
#include "wire/cached_clock.h"

namespace orv::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using p2p::testing::LossyProxy;

struct Pair {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> a;  // sender
  std::shared_ptr<MeshNode> b;  // receiver
  explicit Pair(bool start_b = true) {
    a = build(rt, test_config(psk));
    b = build(rt, test_config(psk));
    pair_up(rt, a, b);
    a->start(rt.runtime());
    if (start_b) b->start(rt.runtime());
  }
  ~Pair() {
    rt.block_on(a->shutdown());
    rt.block_on(b->shutdown());
  }
  StreamResult send(const MeshStream& s, std::vector<wire::SharedBytes> events) {
    return rt.block_on(a->streams().send_on_stream(s, std::move(events)));
  }
};

wire::SharedBytes filled_bytes(size_t n, uint8_t fill = 0x5a) {
  std::vector<uint8_t> v(n, fill);
  return wire::SharedBytes::copy_of(std::span<const uint8_t>(v));
}

std::vector<StreamInboxItem> drain(StreamInbox& inbox, size_t want, std::chrono::milliseconds wait = 5000ms) {
  std::vector<StreamInboxItem> got;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    if (auto item = inbox.recv_timeout(50ms)) got.push_back(std::move(*item));
  }
  return got;
}

TEST(MeshStreams, OpenWithoutSessionFailsAndStatsAreNull) {
  Pair p;
  auto r = p.a->streams().open_stream(0xabc, 7, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "connection error: open_stream: no session for peer 0xabc");
  EXPECT_EQ(stream_stats_json(p.a->streams().stream_stats(p.b->node_id(), 7)), "null");
  EXPECT_EQ(stream_stats_json(p.a->streams().stream_stats(0xabc, 7)), "null");
}

TEST(MeshStreams, StatsKeysInOrderAndOpenIsIdempotent) {
  Pair p;
  auto s1 = p.a->streams().open_stream(p.b->node_id(), 7, {false, 1000, 3});
  auto s2 = p.a->streams().open_stream(p.b->node_id(), 7, {false, 5000, 1});
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->stream_epoch, s2->stream_epoch);
  auto json = stream_stats_json(p.a->streams().stream_stats(p.b->node_id(), 7));
  const char* keys[] = {"tx_seq", "rx_seq", "inbound_pending", "last_activity_ns", "active", "backpressure_events",
                        "tx_credit_remaining", "tx_window", "credit_grants_received", "credit_grants_sent",
                        "inbound_dropped", "tx_given_up"};
  size_t pos = 0;
  for (const char* k : keys) {
    auto at = json.find(std::string("\"") + k + "\":", pos);
    ASSERT_NE(at, std::string::npos) << k << " in " << json;
    pos = at;
  }
  EXPECT_NE(json.find("\"tx_window\":1000"), std::string::npos) << json;  // the first open wins
  EXPECT_NE(json.find("\"active\":true"), std::string::npos) << json;
  EXPECT_EQ(json.back(), '}');
  EXPECT_NE(json.find("\"tx_given_up\":0}"), std::string::npos) << json;  // the last field
}

TEST(MeshStreams, SizeLimitRefusesWholeBatch) {
  Pair p;
  auto inbox = p.b->streams().open_stream_inbox(9, 16);
  auto s = p.a->streams().open_stream(p.b->node_id(), 9, {});
  ASSERT_TRUE(s && inbox);
  auto r = p.send(*s, {filled_bytes(10), filled_bytes(8105)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StreamError::Kind::EventTooLarge);
  EXPECT_EQ(r.error().text(), "stream event of 8105 bytes exceeds the 8104-byte per-event limit; nothing was sent");
  ASSERT_TRUE(p.send(*s, {filled_bytes(8104, 1)}));
  auto got = drain(*inbox, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event.size(), 8104u);  // the refused batch's first event never came
  EXPECT_EQ(got[0].peer_node_id, p.a->node_id());
  EXPECT_FALSE(inbox->recv_timeout(100ms));
}

TEST(MeshStreams, CreditRefusesAtOnceThenRetriesSucceedWhenGrantsCome) {
  Pair p(/*start_b=*/false);  // no receive loop: no grant comes back
  auto s = p.a->streams().open_stream(p.b->node_id(), 3, {});
  ASSERT_TRUE(s);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(p.send(*s, {filled_bytes(8104)})) << i;  // 8 x 8192 = the whole window
  auto r = p.send(*s, {filled_bytes(8104)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StreamError::Kind::Backpressure);
  auto stats = p.a->streams().stream_stats(p.b->node_id(), 3);
  EXPECT_EQ(stats->backpressure_events, 1u);
  EXPECT_EQ(stats->tx_credit_remaining, 0u);
  const auto t0 = std::chrono::steady_clock::now();
  r = p.rt.block_on(p.a->streams().send_with_retry(*s, {filled_bytes(8104)}, 3));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 75ms);  // 5 + 10 + 20 + 40
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StreamError::Kind::Backpressure);
  EXPECT_EQ(p.a->streams().stream_stats(p.b->node_id(), 3)->backpressure_events, 5u);
  // A receiver that says nothing settles nothing, however long it is quiet.
  std::this_thread::sleep_for(std::chrono::nanoseconds(kUnconfirmedGraceNs) + 300ms);
  r = p.send(*s, {filled_bytes(8104)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StreamError::Kind::Backpressure);
  auto inbox = p.b->streams().open_stream_inbox(3, 64);
  p.b->start(p.rt.runtime());
  ASSERT_TRUE(p.rt.block_on(p.a->streams().send_with_retry(*s, {filled_bytes(5, 9)}, 8)));
  auto got = drain(*inbox, 9);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[8].event.size(), 5u);
  EXPECT_TRUE(eventually([&] { return p.a->streams().stream_stats(p.b->node_id(), 3)->credit_grants_received > 0; }));
  // The sender counts a grant once it is sent, which may be after it arrived.
  EXPECT_TRUE(eventually([&] { return p.b->streams().stream_stats(p.a->node_id(), 3)->credit_grants_sent > 0; }));
}

// This node's own end of a stream may have no window (no flow control on
// what it sends); what the peer sends on the same stream is still granted
// back, or the peer's window would close for good after 64 KiB.
TEST(MeshStreams, AnEndWithoutAWindowStillGrantsWhatItReceives) {
  Pair p;
  auto mine = p.b->streams().open_stream(p.a->node_id(), 0x72, {false, 0, 1});
  ASSERT_TRUE(mine);
  auto inbox = p.b->streams().open_stream_inbox(0x72, 64);
  auto s = p.a->streams().open_stream(p.b->node_id(), 0x72, {});
  ASSERT_TRUE(s);
  for (int i = 0; i < 16; ++i)  // twice the sender's window
    ASSERT_TRUE(p.rt.block_on(p.a->streams().send_with_retry(*s, {filled_bytes(8104)}, 8))) << i;
  EXPECT_EQ(drain(*inbox, 16).size(), 16u);
  EXPECT_GT(p.a->streams().stream_stats(p.b->node_id(), 0x72)->credit_grants_received, 0u);
}

// Cancelled while a later packet waits for credit (the caller's deadline),
// a call ends as cancelled, with what went out charged and nothing else:
// the sequence stops after the packet sent and no credit is stranded; a
// retrying send cancelled in its backoff ends the same way.
TEST(MeshStreams, ACancelledSendLeavesOnlyWhatWentOutCharged) {
  Pair p(/*start_b=*/false);  // no grant comes back
  StreamOpenConfig options;
  options.window_bytes = 9000;  // one full packet (8,192 charged) and 808 left
  auto s = p.a->streams().open_stream(p.b->node_id(), 4, options);
  ASSERT_TRUE(s);
  auto timed = p.rt.block_on(with_timeout(p.a->streams().send_on_stream(*s, {filled_bytes(8104), filled_bytes(8104)}), 100ms));
  EXPECT_FALSE(timed);  // the deadline, not the send's own outcome
  auto stats = p.a->streams().stream_stats(p.b->node_id(), 4);
  EXPECT_EQ(stats->tx_seq, 1u);
  EXPECT_EQ(stats->tx_credit_remaining, 808u);
  auto retried = p.rt.block_on(with_timeout(p.a->streams().send_with_retry(*s, {filled_bytes(8104)}, 4096), 100ms));
  EXPECT_FALSE(retried);
  stats = p.a->streams().stream_stats(p.b->node_id(), 4);
  EXPECT_EQ(stats->tx_seq, 1u);
  EXPECT_EQ(stats->tx_credit_remaining, 808u);
  // The handle and stream are still good for a call that fits.
  EXPECT_TRUE(p.send(*s, {filled_bytes(100)}));
  EXPECT_EQ(p.a->streams().stream_stats(p.b->node_id(), 4)->tx_seq, 2u);
}

// A packet of a call that waits for credit looks again after each backoff
// sleep (5 ms doubling to 200 ms), every refused look counted; once the
// receiver grants credit, the rest of the call goes.
TEST(MeshStreams, ASendWaitingForCreditLooksAgainAfterEachBackoff) {
  Pair p(/*start_b=*/false);
  auto s = p.a->streams().open_stream(p.b->node_id(), 3, {});
  ASSERT_TRUE(s);
  std::vector<wire::SharedBytes> batch;
  for (int i = 0; i < 9; ++i) batch.push_back(filled_bytes(8104, uint8_t(i)));  // the window holds 8
  std::optional<StreamResult> r;
  std::thread sender([&] { r = p.rt.block_on(p.a->streams().send_on_stream(*s, batch)); });
  ASSERT_TRUE(eventually([&] { return p.a->streams().stream_stats(p.b->node_id(), 3)->backpressure_events > 0; }));
  std::this_thread::sleep_for(400ms);
  // Looks at 5, 15, 35, 75, 155 and 315 ms after the first refusal, beside
  // the refusal itself (a loaded machine may make the last one late), and
  // at most one more: the look once the packets before it went out.
  const uint64_t looks = p.a->streams().stream_stats(p.b->node_id(), 3)->backpressure_events;
  EXPECT_GE(looks, 5u);
  EXPECT_LE(looks, 9u);
  EXPECT_FALSE(r.has_value());
  auto inbox = p.b->streams().open_stream_inbox(3, 64);
  p.b->start(p.rt.runtime());
  sender.join();
  ASSERT_TRUE(r && *r);
  auto got = drain(*inbox, 9);
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[8].event[0], 8);
}

// Calls sharing one reliable stream, each many windows long, all wait for
// credit at once and go on as the acknowledgements come back: every event
// arrives once, each call's in its order, and the window is whole again.
TEST(MeshStreams, CallsSharingAStreamWaitForCreditTogetherAndArriveOnce) {
  Pair p;
  constexpr int kCalls = 3, kPackets = 24;  // the window holds 8
  auto inbox = p.b->streams().open_stream_inbox(6, 1024);
  StreamOpenConfig options;
  options.reliable = true;
  auto s = p.a->streams().open_stream(p.b->node_id(), 6, options);
  ASSERT_TRUE(s && inbox);
  std::vector<std::optional<StreamResult>> results(kCalls);
  std::vector<std::thread> senders;
  for (int c = 0; c < kCalls; ++c) {
    senders.emplace_back([&, c] {
      std::vector<wire::SharedBytes> batch;
      for (int i = 0; i < kPackets; ++i) {
        std::vector<uint8_t> v(8104, uint8_t(i));
        v[0] = uint8_t(c);
        batch.push_back(wire::SharedBytes::copy_of(std::span<const uint8_t>(v)));
      }
      // Retried while the others hold the credit its first packet needs.
      results[c] = p.rt.block_on(p.a->streams().send_with_retry(*s, batch, 4096));
    });
  }
  for (auto& t : senders) t.join();
  for (int c = 0; c < kCalls; ++c) {
    ASSERT_TRUE(results[c]) << c;
    ASSERT_TRUE(*results[c]) << c << ": " << results[c]->error().text();
  }
  auto got = drain(*inbox, kCalls * kPackets);
  ASSERT_EQ(got.size(), size_t(kCalls * kPackets));
  std::vector<int> next(kCalls, 0);
  for (const auto& item : got) {
    const int c = item.event[0];
    ASSERT_LT(c, kCalls);
    EXPECT_EQ(item.event[1], uint8_t(next[c])) << c;
    ++next[c];
  }
  EXPECT_TRUE(eventually([&] {
    auto st = p.a->streams().stream_stats(p.b->node_id(), 6);
    return st->tx_credit_remaining == st->tx_window;
  }));
}

// A reliable call a few windows long, whose last packets are sealed when a
// grant frees their credit, ends with them on the wire: every event arrives
// once and in order, and the window is whole again afterwards. The same
// holds for each call that follows a quiet spell on the stream.
TEST(MeshStreams, ReliableCallsAfterQuietSpellsArriveOnceInOrderAndGiveTheWindowBack) {
  Pair p;
  auto inbox = p.b->streams().open_stream_inbox(11, 1024);
  StreamOpenConfig options;
  options.reliable = true;
  auto s = p.a->streams().open_stream(p.b->node_id(), 11, options);
  ASSERT_TRUE(s && inbox);
  // A packet each (4 KiB): about two and a half windows, the last packets
  // short of a full burst.
  constexpr int kEvents = 37;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<wire::SharedBytes> batch;
    for (int i = 0; i < kEvents; ++i) {
      std::vector<uint8_t> v(4096, uint8_t(i));
      v[0] = uint8_t(round);
      batch.push_back(wire::SharedBytes::copy_of(std::span<const uint8_t>(v)));
    }
    auto sent = p.send(*s, batch);
    ASSERT_TRUE(sent) << sent.error().text();
    auto got = drain(*inbox, kEvents);
    ASSERT_EQ(got.size(), size_t(kEvents));
    for (int i = 0; i < kEvents; ++i) {
      EXPECT_EQ(got[i].event[0], uint8_t(round)) << i;
      EXPECT_EQ(got[i].event[1], uint8_t(i)) << i;
    }
    EXPECT_TRUE(eventually([&] {
      auto st = p.a->streams().stream_stats(p.b->node_id(), 11);
      return st->tx_credit_remaining == st->tx_window;
    }));
    std::this_thread::sleep_for(200ms);  // the stream idles
  }
  EXPECT_FALSE(inbox->recv_timeout(100ms));
  EXPECT_EQ(p.a->streams().stream_stats(p.b->node_id(), 11)->tx_seq, uint64_t(3 * kEvents));
  // Each packet left once: the same datagram twice fails the receiver's
  // replay check, and a packet taken twice was sent again, which only a
  // resend (sealed afresh) may do.
  EXPECT_EQ(p.b->counters().packets_refused.load(), 0u);
  EXPECT_LE(p.b->counters().stream_gate_rejects.load(), p.a->streams().stream_counters().retransmitted_packets.load());
}

// A fair-queued stream hands its packets to the scheduler: with the sender
// not started nothing drains, so its queue fills and the next first packet
// is refused; once started, everything queued is sent.
TEST(MeshStreams, FairQueuedSendsWaitInTheSchedulerThenArrive) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto a = build(rt, test_config(psk));
  auto b = build(rt, test_config(psk));
  pair_up(rt, a, b);
  b->start(rt.runtime());
  auto inbox = b->streams().open_stream_inbox(0x71, 1 << 16);
  StreamOpenConfig options{false, 0, 2, true};
  auto s = a->streams().open_stream(b->node_id(), 0x71, options);
  ASSERT_TRUE(s && inbox);
  EXPECT_EQ(a->streams().fair_scheduler().weight_of(0x71), 2);
  const size_t capacity = a->streams().fair_scheduler().capacity();
  for (size_t i = 0; i < capacity; ++i) {
    std::vector<uint8_t> v(8);
    le::put64(v.data(), i);
    std::vector<wire::SharedBytes> one{wire::SharedBytes::copy_of(std::span<const uint8_t>(v))};
    ASSERT_TRUE(rt.block_on(a->streams().send_on_stream(*s, std::move(one)))) << i;
  }
  auto refused = rt.block_on(a->streams().send_on_stream(*s, {filled_bytes(8)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StreamError::Kind::Backpressure);
  EXPECT_TRUE(drain(*inbox, 1, 200ms).empty());
  a->start(rt.runtime());
  // Every queued packet leaves; the burst of fire-and-forget datagrams may
  // lose some in the receiver's socket on a slow machine, never repeat one.
  EXPECT_TRUE(eventually([&] { return a->streams().stream_counters().fair_sent_packets.load() == capacity; }, 10000ms));
  EXPECT_EQ(a->streams().fair_scheduler().queued(), 0u);
  auto got = drain(*inbox, capacity, 1000ms);
  EXPECT_FALSE(got.empty());
  std::vector<bool> seen(capacity);
  for (const auto& item : got) {
    const uint64_t i = le::u64(item.event.data());
    ASSERT_LT(i, capacity);
    EXPECT_FALSE(seen[i]) << i;
    seen[i] = true;
  }
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

TEST(MeshStreams, UnboundedWindowNeverRefuses) {
  Pair p(false);
  auto s = p.a->streams().open_stream(p.b->node_id(), 4, {false, 0, 1});
  ASSERT_TRUE(s);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(p.send(*s, {filled_bytes(8104)}));
  auto st = p.a->streams().stream_stats(p.b->node_id(), 4);
  EXPECT_EQ(st->tx_window, 0u);
  EXPECT_EQ(st->tx_credit_remaining, 0u);
  EXPECT_EQ(st->backpressure_events, 0u);
  EXPECT_EQ(st->tx_seq, 20u);
}

TEST(MeshStreams, SessionAndIncarnationFences) {
  Pair p;
  auto s = p.a->streams().open_stream(p.b->node_id(), 5, {});
  ASSERT_TRUE(s);
  // Closed then reopened: the old handle is of another incarnation.
  EXPECT_EQ(p.a->streams().close_stream(*s), CloseStreamOutcome::Closed);
  auto again = p.a->streams().open_stream(p.b->node_id(), 5, {});
  ASSERT_TRUE(again);
  auto r = p.send(*s, {filled_bytes(1)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StreamError::Kind::NotConnected);
  EXPECT_EQ(p.a->streams().close_stream(*s), CloseStreamOutcome::OtherIncarnation);
  ASSERT_TRUE(p.send(*again, {filled_bytes(1)}));
}

// Past the per-session stream limit an open closes the least recently
// active streams until the limit holds. The stream it opens stays, also
// when every other one was active after its entry was made: a handle to a
// stream already gone would be a failed open reported as a success.
TEST(MeshStreams, AnOpenPastTheStreamLimitClosesTheLeastRecentlyActiveButNeverItsOwn) {
  TestRuntime rt;
  auto psk = random_psk();
  auto config = test_config(psk);
  config.max_streams_per_session = 2;
  auto a = build(rt, config);
  auto b = build(rt, test_config(psk));
  pair_up(rt, a, b);
  a->start(rt.runtime());
  auto& table = a->sessions().session_of(b->node_id())->streams();
  auto open = [&](uint64_t id) {
    auto s = a->streams().open_stream(b->node_id(), id, {});
    if (!s) throw std::runtime_error(s.error().to_string());
    return *s;
  };
  auto active_at = [&](uint64_t id, std::chrono::nanoseconds offset) {
    table.get(id)->last_activity.store(wire::cached_unix_nanos() + uint64_t(offset.count()));
  };
  auto send = [&](const MeshStream& s) { return rt.block_on(a->streams().send_on_stream(s, {filled_bytes(1)})); };

  const auto first = open(1);
  const auto second = open(2);
  active_at(1, -2s);
  active_at(2, -1s);
  const auto third = open(3);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.get(1));
  auto gone = send(first);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, StreamError::Kind::NotConnected);
  EXPECT_TRUE(send(second));
  EXPECT_TRUE(send(third));

  // 2 and 3 are both newer than the entry the next open makes.
  active_at(2, 60s);
  active_at(3, 60s);
  const auto fourth = open(4);
  EXPECT_EQ(table.size(), 2u);
  ASSERT_TRUE(table.get(4));
  EXPECT_EQ(table.get(4)->generation, fourth.stream_epoch);
  EXPECT_TRUE(send(fourth)) << "the stream just opened was closed";
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

TEST(MeshStreams, ReconnectSupersedesOldHandles) {
  TestRuntime rt;
  auto psk = random_psk();
  auto a = build(rt, test_config(psk));
  auto b = build(rt, test_config(psk));
  pair_up(rt, a, b);
  auto s = a->streams().open_stream(b->node_id(), 6, {});
  ASSERT_TRUE(s);
  pair_up(rt, a, b);  // a second handshake: the successor session
  auto r = rt.block_on(a->streams().send_on_stream(*s, {filled_bytes(1)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StreamError::Kind::SessionSuperseded);
  EXPECT_EQ(r.error().text(), "stream's session has been replaced by a successor");
  EXPECT_EQ(a->streams().close_stream(*s), CloseStreamOutcome::SessionSuperseded);
  auto fresh = a->streams().open_stream(b->node_id(), 6, {});
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->session_generation, s->session_generation);
}

// A retrying send refused at its start waits out its backoffs; what changes
// meanwhile decides its end as it would a fresh call's: a successor session
// supersedes it, a closed stream ends it as not connected, and a blocked
// address drops its events (nothing sent, no error).
TEST(MeshStreams, ARetryingSendEndsAsAFreshCallWouldWhenItsPathChangesInABackoff) {
  enum class Change { Reconnect, Close, Block };
  struct Case {
    Change change;
    std::optional<StreamError::Kind> kind;  // none: success
  };
  for (const Case& c : {Case{Change::Reconnect, StreamError::Kind::SessionSuperseded},
                        Case{Change::Close, StreamError::Kind::NotConnected}, Case{Change::Block, std::nullopt}}) {
    SCOPED_TRACE(int(c.change));
    Pair p(/*start_b=*/false);  // no grant comes back
    auto s = p.a->streams().open_stream(p.b->node_id(), 9, {});
    ASSERT_TRUE(s);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(p.send(*s, {filled_bytes(8104)})) << i;  // the whole window
    std::optional<StreamResult> r;
    std::thread sender([&] { r = p.rt.block_on(p.a->streams().send_with_retry(*s, {filled_bytes(8104)}, 4096)); });
    ASSERT_TRUE(eventually([&] { return p.a->streams().stream_stats(p.b->node_id(), 9)->backpressure_events >= 2; }));
    const uint64_t sent = p.a->streams().stream_stats(p.b->node_id(), 9)->tx_seq;
    switch (c.change) {
      case Change::Reconnect: pair_up(p.rt, p.a, p.b); break;
      case Change::Close: EXPECT_EQ(p.a->streams().close_stream(*s), CloseStreamOutcome::Closed); break;
      case Change::Block: p.a->sessions().block_endpoint(p.a->sessions().outbound_for(p.b->node_id())->destination); break;
    }
    sender.join();
    ASSERT_TRUE(r);
    if (c.kind) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().kind, *c.kind);
    } else {
      EXPECT_TRUE(*r);
      EXPECT_EQ(p.a->streams().stream_stats(p.b->node_id(), 9)->tx_seq, sent);
    }
  }
}

// A peer that fell silent is still listed until eviction; a send on its
// session goes out as to any listed peer, also once the liveness table has
// declared it failed: the session, not the liveness verdict, says whether
// the peer is connected.
TEST(MeshStreams, SendsToAPeerDeclaredFailedStillGoOut) {
  TestRuntime rt;
  auto c = test_config(random_psk());
  c.session_timeout = 200ms;
  c.heartbeat_interval = 20ms;
  auto [a, b] = started_pair(rt, c);
  for (bool reliable : {false, true}) {
    StreamOpenConfig o;
    o.reliable = reliable;
    auto s = a->streams().open_stream(b->node_id(), reliable ? 9 : 8, o);
    ASSERT_TRUE(s);
    ASSERT_TRUE(rt.block_on(a->streams().send_on_stream(*s, {filled_bytes(1)})));
  }
  rt.block_on(b->shutdown());
  ASSERT_TRUE(eventually([&] {
    auto e = a->sessions().liveness().lookup(b->node_id());
    return e && e->state == LivenessState::Failed;
  }));
  EXPECT_TRUE(a->sessions().session_id_of(b->node_id()));
  for (bool reliable : {false, true}) {
    StreamOpenConfig o;
    o.reliable = reliable;
    auto s = a->streams().open_stream(b->node_id(), reliable ? 9 : 8, o);
    ASSERT_TRUE(s);
    auto r = rt.block_on(a->streams().send_on_stream(*s, {filled_bytes(1)}));
    ASSERT_TRUE(r) << reliable << ": " << r.error().text();
    EXPECT_EQ(a->streams().stream_stats(b->node_id(), reliable ? 9 : 8)->tx_seq, 2u);
  }
  rt.block_on(a->shutdown());
}

TEST(MeshStreams, InboxCapacityDropsAndCloseGivesEventsBackToShards) {
  Pair p;
  auto inbox = p.b->streams().open_stream_inbox(0x7, 2);
  ASSERT_TRUE(inbox);
  EXPECT_EQ(p.b->streams().open_stream_inbox(0x7, 2), nullptr);
  auto s = p.a->streams().open_stream(p.b->node_id(), 0x7, {});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p.send(*s, {filled_bytes(3, uint8_t(i))}));
  ASSERT_TRUE(eventually([&] { return inbox->dropped() == 3; }));
  auto first = inbox->try_recv();
  auto second = inbox->try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->event[0], 0);
  EXPECT_EQ(second->event[0], 1);
  EXPECT_FALSE(inbox->try_recv());
  ASSERT_TRUE(p.send(*s, {filled_bytes(3, 42)}));
  ASSERT_TRUE(eventually([&] { return inbox->dropped() == 3 && inbox->try_recv().has_value(); }));
  inbox->close();
  EXPECT_FALSE(inbox->recv_timeout(std::nullopt));  // closed: at once
  ASSERT_TRUE(p.send(*s, {filled_bytes(3, 43)}));
  ASSERT_TRUE(eventually([&] { return p.b->receive().poll_shard(uint16_t(7 % p.b->num_shards()), 10).events.size() == 1; }));
  // A newer inbox survives the old one's second close.
  auto newer = p.b->streams().open_stream_inbox(0x7, 1);
  ASSERT_TRUE(newer);
  inbox->close();
  inbox.reset();
  ASSERT_TRUE(p.send(*s, {filled_bytes(3, 44)}));
  auto got = drain(*newer, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event[0], 44);
}

TEST(MeshStreams, CloseFromAnotherThreadEndsAWaitingReceive) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  auto inbox = node->streams().open_stream_inbox(1, 0);
  ASSERT_TRUE(inbox);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    EXPECT_FALSE(inbox->recv_timeout(std::nullopt));
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  inbox->close();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

// Whether ranges go to a peer follows the tags its announcement carries, as
// the node indexed them: a node announces the ack-range tag unless the
// feature is switched off.
TEST(MeshStreams, AckRangeSupportFollowsThePeersAnnouncement) {
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "tag announced" : "feature off");
    TestRuntime rt;
    auto psk = random_psk();
    auto ca = test_config(psk);
    ca.stream_ack_ranges = announced;
    auto a = build(rt, ca);
    auto b = build(rt, test_config(psk));
    pair_up(rt, a, b);
    a->start(rt.runtime());
    b->start(rt.runtime());
    auto proof = rt.block_on(a->proofs().identity_proof_exchange(b->node_id()));
    ASSERT_TRUE(proof) << proof.error();
    auto session = b->sessions().session_of(a->node_id());
    ASSERT_TRUE(session);
    // Asked before the announcement, as an acknowledgement of early traffic
    // would: the answer then is no, and it stands for its 5 s even once the
    // tags are held; after that the tags decide.
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(b->streams().peer_supports_ack_ranges(session->session_id()));
    auto r = rt.block_on(a->discovery().announcements().announce_capabilities(behavior::CapabilitySet{}));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(eventually([&] { return behavior::node_tag_set(b->islands().folds().capability, a->node_id()).has_value(); }, 20s));
    if (std::chrono::steady_clock::now() - asked < 4s) {
      EXPECT_FALSE(b->streams().peer_supports_ack_ranges(session->session_id()));
    }
    std::this_thread::sleep_until(asked + 5100ms);
    EXPECT_EQ(b->streams().peer_supports_ack_ranges(session->session_id()), announced);
    rt.block_on(a->shutdown());
    rt.block_on(b->shutdown());
  }
}

TEST(MeshStreams, ControlRecordDecoders) {
  auto triple = encode_triple(1, 2, 3);
  auto ack = decode_credit_ack(triple.span());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->consumed, 2u);
  EXPECT_FALSE(decode_credit_ack(std::span<const uint8_t>(triple.data(), 23)));
  EXPECT_EQ(decode_reset(encode_reset(77).span()), 77u);
  auto ranges = [](uint64_t cum, std::vector<wire::SeqRange> r) {
    auto v = wire::encode_range_ack(9, cum, r);
    return decode_ack_ranges(v);
  };
  EXPECT_TRUE(ranges(1, {{8, 10}, {3, 5}}));
  EXPECT_FALSE(ranges(1, {{3, 5}, {8, 10}}));  // ascending
  EXPECT_FALSE(ranges(3, {{3, 5}}));           // starts at the cumulative ack
  EXPECT_FALSE(ranges(1, {{5, 5}}));           // empty
  EXPECT_FALSE(ranges(1, {{8, 10}, {5, 8}}));  // touches the range before
  std::vector<wire::SeqRange> seventeen;
  for (uint64_t i = 17; i > 0; --i) seventeen.push_back({i * 10, i * 10 + 1});
  EXPECT_FALSE(ranges(1, seventeen));
  std::vector<uint8_t> forty(40);
  EXPECT_FALSE(decode_ack_ranges(forty));
}

struct ProxiedPair {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> a, b;
  std::unique_ptr<LossyProxy> proxy;
  explicit ProxiedPair(LossyProxy::Plan plan, std::function<void(MeshConfig&)> tune = {}) {
    auto ca = test_config(psk), cb = test_config(psk);
    ca.session_timeout = cb.session_timeout = 30s;
    if (tune) {
      tune(ca);
      tune(cb);
    }
    a = build(rt, ca);
    b = build(rt, cb);
    proxy = std::make_unique<LossyProxy>(loopback(b), std::move(plan));
    std::optional<MeshResult<SocketAddr>> accepted;
    std::thread t([&] { accepted = rt.block_on(b->handshakes().accept(a->node_id())); });
    auto c = rt.block_on(a->handshakes().connect(proxy->addr(), b->static_public_key(), b->node_id()));
    t.join();
    if (!c || !accepted || !*accepted) throw std::runtime_error("proxied handshake");
  }
  void start() {
    a->start(rt.runtime());
    b->start(rt.runtime());
  }
  ~ProxiedPair() {
    rt.block_on(a->shutdown());
    rt.block_on(b->shutdown());
  }
  StreamResult send(const MeshStream& s, std::vector<wire::SharedBytes> events) {
    return rt.block_on(a->streams().send_on_stream(s, std::move(events)));
  }
};

// Events of mixed sizes, each carrying its index in the first 4 bytes.
std::vector<wire::SharedBytes> numbered(uint32_t from, uint32_t count, std::mt19937& rng) {
  std::vector<wire::SharedBytes> out;
  for (uint32_t i = from; i < from + count; ++i) {
    const size_t n = 4 + rng() % 1200;
    std::vector<uint8_t> v(n, uint8_t(i));
    le::put32(v.data(), i);
    out.push_back(wire::SharedBytes::copy_of(std::span<const uint8_t>(v)));
  }
  return out;
}

TEST(MeshStreamsLossy, ReliableStreamArrivesOnceInOrderThenResetsWhenAllIsLost) {
  ProxiedPair p(lossy_plan(17));
  p.b->streams().index_peer_tags(p.a->node_id(), {std::string(kAckRangesTag)});
  p.start();
  auto inbox = p.b->streams().open_stream_inbox(0x51, 1 << 20);
  auto s = p.a->streams().open_stream(p.b->node_id(), 0x51, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
  ASSERT_TRUE(s && inbox);
  constexpr uint32_t kEvents = 20000;
  std::mt19937 rng(5);
  for (uint32_t i = 0; i < kEvents; i += 20) {
    auto r = p.rt.block_on(p.a->streams().send_with_retry(*s, numbered(i, 20, rng), 4096));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
  }
  uint32_t next = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (next < kEvents && std::chrono::steady_clock::now() < end) {
    auto item = inbox->recv_timeout(100ms);
    if (!item) continue;
    ASSERT_EQ(le::u32(item->event.data()), next);
    ++next;
  }
  EXPECT_EQ(next, kEvents);
  EXPECT_EQ(inbox->dropped(), 0u);
  EXPECT_FALSE(inbox->recv_timeout(200ms));  // nothing twice
  EXPECT_GT(p.a->streams().stream_counters().retransmitted_packets.load(), 0u);
  EXPECT_GT(p.b->streams().stream_counters().range_records.load(), 0u);
  EXPECT_GT(p.b->streams().stream_counters().loss_report_records.load(), 0u);
  auto given_up = [&] { return p.a->streams().stream_stats(p.b->node_id(), 0x51)->tx_given_up; };
  EXPECT_EQ(given_up(), 0u);  // copies went again, and each packet arrived in the end

  // Everything lost: the sender gives up after its attempts and resets once.
  auto full_credit = [&] {
    auto st = p.a->streams().stream_stats(p.b->node_id(), 0x51);
    return st && st->tx_credit_remaining == st->tx_window;
  };
  ASSERT_TRUE(eventually(full_credit, 10000ms));
  p.proxy->set_plan([](uint64_t, std::vector<uint8_t>) { return std::vector<std::vector<uint8_t>>{}; });
  const uint64_t retransmitted = p.a->streams().stream_counters().retransmitted_packets.load();
  ASSERT_TRUE(p.rt.block_on(p.a->streams().send_on_stream(*s, numbered(kEvents, 1, rng))));
  EXPECT_FALSE(full_credit());
  EXPECT_TRUE(eventually([&] { return p.a->streams().stream_counters().reset_records.load() >= 1; }, 20000ms));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(p.a->streams().stream_counters().reset_records.load(), 1u);
  // Seven retries, then the packet is given up.
  const uint64_t copies = p.a->streams().stream_counters().retransmitted_packets.load() - retransmitted;
  EXPECT_EQ(copies, 7u);
  // The abandoned packet's charge is written off: the window is whole again.
  EXPECT_TRUE(full_credit());
  EXPECT_EQ(given_up(), 1u);

  // The sender's numbers go on past the abandoned packet; the reset receiver
  // takes up from the next one that arrives.
  p.proxy->set_plan([](uint64_t, std::vector<uint8_t> d) { return std::vector<std::vector<uint8_t>>{std::move(d)}; });
  for (uint32_t i = kEvents + 1; i < kEvents + 41; i += 20)
    ASSERT_TRUE(p.rt.block_on(p.a->streams().send_with_retry(*s, numbered(i, 20, rng), 4096)));
  auto after = drain(*inbox, 40, 10000ms);
  ASSERT_EQ(after.size(), 40u);
  for (uint32_t i = 0; i < 40; ++i) EXPECT_EQ(le::u32(after[i].event.data()), kEvents + 1 + i);
  EXPECT_TRUE(eventually(full_credit, 10000ms));
}

// A reliable stream whose receiver stops answering: the sender's calls
// still succeed, and the events of every packet it gave up after its
// attempts are counted on the stream, those the receiver had acknowledged
// before not at all.
TEST(MeshStreamsLossy, EventsOfPacketsGivenUpAreCountedOnTheSendersStream) {
  struct Case {
    const char* name;
    void (*cut)(ProxiedPair&);
  };
  const Case cases[] = {
      {"receiver shut down", [](ProxiedPair& p) { p.rt.block_on(p.b->shutdown()); }},
      {"every packet to the receiver lost",
       [](ProxiedPair& p) {
         p.proxy->set_plan([](uint64_t, std::vector<uint8_t>) { return std::vector<std::vector<uint8_t>>{}; });
       }},
  };
  constexpr uint64_t kStream = 0x55;
  constexpr uint32_t kDelivered = 60, kLost = 30, kBatch = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxiedPair p([](uint64_t, std::vector<uint8_t> d) { return std::vector<std::vector<uint8_t>>{std::move(d)}; });
    p.start();
    auto inbox = p.b->streams().open_stream_inbox(kStream, 1024);
    auto s = p.a->streams().open_stream(p.b->node_id(), kStream, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
    ASSERT_TRUE(s && inbox);
    auto stats = [&] { return *p.a->streams().stream_stats(p.b->node_id(), kStream); };
    auto full_credit = [&] { return stats().tx_credit_remaining == stats().tx_window; };
    // Credit comes back with the receiver's grants, its acknowledgements on
    // their own: a packet delivered but not yet acknowledged when the
    // receiver goes is given up too.
    auto all_acknowledged = [&] {
      auto out = p.a->sessions().outbound_for(p.b->node_id());
      auto e = out ? out->session->streams().get(kStream) : nullptr;
      if (!e) return false;
      std::lock_guard lock(e->mode_mu);
      return !e->mode->has_unacked();
    };
    std::mt19937 rng(9);
    for (uint32_t i = 0; i < kDelivered; i += kBatch)
      ASSERT_TRUE(p.rt.block_on(p.a->streams().send_with_retry(*s, numbered(i, kBatch, rng), 4096)));
    ASSERT_EQ(drain(*inbox, kDelivered).size(), size_t(kDelivered));
    ASSERT_TRUE(eventually([&] { return full_credit() && all_acknowledged(); }, 10000ms));
    EXPECT_EQ(stats().tx_given_up, 0u);

    c.cut(p);
    const uint64_t seq_before = stats().tx_seq;
    for (uint32_t i = kDelivered; i < kDelivered + kLost; i += kBatch)
      ASSERT_TRUE(p.rt.block_on(p.a->streams().send_on_stream(*s, numbered(i, kBatch, rng))));
    // Several events to a packet: what is counted is events, not packets.
    ASSERT_LT(stats().tx_seq - seq_before, uint64_t(kLost));
    EXPECT_TRUE(eventually([&] { return stats().tx_given_up >= kLost; }, 20000ms)) << stats().tx_given_up;
    EXPECT_TRUE(eventually(full_credit, 5000ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stats().tx_given_up, uint64_t(kLost));
    EXPECT_NE(stream_stats_json(stats()).find("\"tx_given_up\":" + std::to_string(kLost) + "}"), std::string::npos);
  }
}

// A sender whose window is four times what the receiver holds ahead of a
// gap: after each loss the packets past the receiver's reorder buffer are
// refused and no loss report can name them, and copies are lost too. Every
// event still arrives once and in order, and every charge comes back.
TEST(MeshStreamsLossy, AWindowWiderThanTheReceiversReorderBufferArrivesOnceInOrder) {
  struct Case {
    const char* name;
    LossRates rates;
  };
  const Case cases[] = {{"5 % lost", {5, 0, 0}}, {"20 % lost, 5 % repeated, 10 % held back", {20, 5, 10}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxiedPair p(lossy_plan(31, c.rates));
    p.start();
    constexpr uint64_t kStream = 0x54;
    constexpr uint32_t kEvents = 640;
    auto inbox = p.b->streams().open_stream_inbox(kStream, 1 << 12);
    auto s = p.a->streams().open_stream(p.b->node_id(), kStream, {true, 256000, 1});
    ASSERT_TRUE(s && inbox);
    for (uint32_t i = 0; i < kEvents; i += 32) {
      std::vector<wire::SharedBytes> call;
      for (uint32_t k = i; k < i + 32; ++k) {
        std::vector<uint8_t> v(8000, uint8_t(k));
        le::put32(v.data(), k);
        call.push_back(wire::SharedBytes::copy_of(std::span<const uint8_t>(v)));
      }
      auto r = p.rt.block_on(p.a->streams().send_with_retry(*s, std::move(call), 4096));
      ASSERT_TRUE(r) << i << ": " << r.error().text();
    }
    auto got = drain(*inbox, kEvents, 60000ms);
    ASSERT_EQ(got.size(), size_t(kEvents));
    for (uint32_t i = 0; i < kEvents; ++i) {
      ASSERT_EQ(le::u32(got[i].event.data()), i);
      ASSERT_EQ(got[i].event.size(), 8000u);
      ASSERT_EQ(got[i].event.data()[7999], uint8_t(i));
    }
    EXPECT_FALSE(inbox->recv_timeout(200ms));  // nothing twice
    EXPECT_EQ(inbox->dropped(), 0u);
    EXPECT_GT(p.a->streams().stream_counters().retransmitted_packets.load(), 0u);
    EXPECT_TRUE(eventually([&] {
      auto st = p.a->streams().stream_stats(p.b->node_id(), kStream);
      return st && st->tx_credit_remaining == st->tx_window;
    }, 10000ms));
  }
}

// A fire-and-forget stream loses packets the receiver never reports
// consumed: their charge comes back once the receiver was heard from well
// after they left, so the window survives loss and an outage. (A receiver
// that says nothing gets nothing more: the credit test above.)
TEST(MeshStreamsLossy, FireAndForgetCreditOutlivesLostPackets) {
  ProxiedPair p(lossy_plan(11, LossRates{20, 0, 0}), [](MeshConfig& c) { c.heartbeat_interval = 200ms; });
  p.start();
  auto inbox = p.b->streams().open_stream_inbox(0x61, 1 << 16);
  auto s = p.a->streams().open_stream(p.b->node_id(), 0x61, {});
  ASSERT_TRUE(s && inbox);
  // The charges of everything sent so far are settled once the receiver
  // was heard from well after it.
  auto heard_past_the_grace = [&] {
    const uint64_t since = wire::cached_unix_nanos();
    auto session = p.a->sessions().session_of(p.b->node_id());
    return eventually([&] { return session->last_received.load() > since + kUnconfirmedGraceNs + 100'000'000; },
                      10000ms);
  };
  // 2,000 packets of 188 bytes, some 400 of them lost: more than a window.
  for (int i = 0; i < 2000; ++i) {
    auto r = p.rt.block_on(p.a->streams().send_with_retry(*s, {filled_bytes(100, uint8_t(i))}, 64));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
  }
  // The relay's plan loses a fifth; a loaded machine's sockets may lose a
  // few more, so the bound only says that the stream goes on past its gaps.
  const size_t arrived = drain(*inbox, 2000, 1000ms).size();
  EXPECT_GT(arrived, 1000u);
  EXPECT_LT(arrived, 2000u);
  // Past the grace every charge is settled: a whole window goes out at once.
  ASSERT_TRUE(heard_past_the_grace());
  for (int i = 0; i < 348; ++i) ASSERT_TRUE(p.send(*s, {filled_bytes(100)})) << i;  // 348 x 188 <= 65,536
  drain(*inbox, 348, 1000ms);
  ASSERT_TRUE(heard_past_the_grace());

  // An outage fills the window with packets that never arrive; the
  // receiver's heartbeats still do, and the sender goes on.
  p.proxy->set_plan([](uint64_t, std::vector<uint8_t>) { return std::vector<std::vector<uint8_t>>{}; });
  int sent = 0;
  while (p.send(*s, {filled_bytes(100)})) ++sent;
  EXPECT_GE(sent, 300);  // 65,536 / 188
  p.proxy->set_plan([](uint64_t, std::vector<uint8_t> d) { return std::vector<std::vector<uint8_t>>{std::move(d)}; });
  ASSERT_TRUE(p.rt.block_on(p.a->streams().send_with_retry(*s, {filled_bytes(7, 7)}, 64)));
  // (A loaded relay may still pass a few packets of the outage first.)
  EXPECT_TRUE(eventually([&] {
    for (auto item = inbox->recv_timeout(50ms); item; item = inbox->recv_timeout(50ms))
      if (item->event.size() == 7) return true;
    return false;
  }, 30000ms));
  ASSERT_TRUE(heard_past_the_grace());
  for (int i = 0; i < 348; ++i) ASSERT_TRUE(p.send(*s, {filled_bytes(100)})) << i;
}

// The receiver opened the stream on its own side with its table's small
// window; the sender keeps far more in flight. One packet held back (every
// copy lost) while 200 later ones arrive is a gap wider than the
// receiver's window: the receiver must keep waiting, and the late
// retransmission releases everything in order, each event exactly once.
TEST(MeshStreamsLossy, GapWiderThanTheReceiversWindowIsFilledByALateRetransmission) {
  constexpr uint64_t kStream = 0x53;
  constexpr uint64_t kAhead = 200;
  constexpr uint32_t kEvents = 300;
  // The proxy's thread alone runs the plan.
  auto highest = std::make_shared<uint64_t>(0);
  auto held_copies = std::make_shared<uint64_t>(0);
  ProxiedPair p([highest, held_copies](uint64_t, std::vector<uint8_t> d) -> std::vector<std::vector<uint8_t>> {
    if (d.size() >= wire::kHeaderLen && le::u16(d.data() + 8) == kStreamData && le::u64(d.data() + 32) == kStream) {
      const uint64_t seq = le::u64(d.data() + 40);
      if (seq == 0 && *highest < kAhead) {
        ++*held_copies;
        return {};
      }
      *highest = std::max(*highest, seq);
    }
    return {std::move(d)};
  });
  p.b->streams().index_peer_tags(p.a->node_id(), {std::string(kAckRangesTag)});
  p.start();
  auto inbox = p.b->streams().open_stream_inbox(kStream, 1 << 12);
  auto s = p.a->streams().open_stream(p.b->node_id(), kStream, {true, 1 << 20, 1});  // 2,048 packets in flight
  ASSERT_TRUE(s && inbox);
  // Small packets, so everything held behind the gap fits the receiver's
  // reorder buffer.
  for (uint32_t i = 0; i < kEvents; ++i) {
    std::vector<uint8_t> v(8, 0x42);
    le::put32(v.data(), i);
    auto r = p.rt.block_on(p.a->streams().send_with_retry(*s, {wire::SharedBytes::copy_of(std::span<const uint8_t>(v))}, 4096));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
  }
  auto got = drain(*inbox, kEvents, 30000ms);
  EXPECT_GE(*held_copies, 1u);
  ASSERT_EQ(got.size(), kEvents);
  for (uint32_t i = 0; i < kEvents; ++i) ASSERT_EQ(le::u32(got[i].event.data()), i);
  EXPECT_FALSE(inbox->recv_timeout(200ms));  // nothing twice
  EXPECT_EQ(inbox->dropped(), 0u);
}

TEST(MeshStreamsLossy, NoRangesToAPeerWithoutTheTag) {
  ProxiedPair p(lossy_plan(3));
  p.b->streams().index_peer_tags(p.a->node_id(), {std::string(kAckRangesTag) + "x"});  // longer: not the tag
  p.start();
  auto inbox = p.b->streams().open_stream_inbox(0x52, 1 << 16);
  auto s = p.a->streams().open_stream(p.b->node_id(), 0x52, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
  ASSERT_TRUE(s && inbox);
  std::mt19937 rng(9);
  for (uint32_t i = 0; i < 2000; i += 20) ASSERT_TRUE(p.rt.block_on(p.a->streams().send_with_retry(*s, numbered(i, 20, rng), 4096)));
  auto got = drain(*inbox, 2000, 30000ms);
  ASSERT_EQ(got.size(), 2000u);
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(le::u32(got[i].event.data()), i);
  EXPECT_GT(p.b->streams().stream_counters().loss_report_records.load(), 0u);
  EXPECT_EQ(p.b->streams().stream_counters().range_records.load(), 0u);
  EXPECT_FALSE(p.b->streams().peer_supports_ack_ranges(0));
}

// A receiver that takes nothing while a reliable stream sends it more than
// its queue holds: the sender succeeds throughout, the queue keeps the
// oldest events, and the receiver's statistics for the stream count every
// other one as dropped; repeats that a lossy relay makes are refused at the
// gate and count nothing.
struct OverflowCase {
  const char* name;
  bool lossy;
  uint64_t inbox_capacity;  // 0: no inbox, the events wait in the shard queue
  uint64_t queue_events;
  uint64_t queue_bytes;
  size_t event_size;
  uint32_t kept;
};

TEST(MeshStreams, EventsAFullQueueCannotTakeAreCountedOnTheirStream) {
  constexpr uint32_t kEvents = 250;
  constexpr uint64_t kStream = 0x42;
  const OverflowCase cases[] = {
      {"shard queue full by events", false, 0, 100, 1ull << 20, 4, 100},
      {"shard queue full by bytes", false, 0, 1000, 1000, 100, 10},
      {"shard queue behind a lossy relay", true, 0, 100, 1ull << 20, 4, 100},
      {"inbox", false, 40, 100, 1ull << 20, 4, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pass = [](uint64_t, std::vector<uint8_t> d) { return std::vector<std::vector<uint8_t>>{std::move(d)}; };
    ProxiedPair p(c.lossy ? lossy_plan(23) : LossyProxy::Plan(pass), [&](MeshConfig& m) {
      m.shard_queue_events = c.queue_events;
      m.shard_queue_bytes = c.queue_bytes;
    });
    p.start();
    std::unique_ptr<StreamInbox> inbox;
    if (c.inbox_capacity > 0) inbox = p.b->streams().open_stream_inbox(kStream, c.inbox_capacity);
    auto s = p.a->streams().open_stream(p.b->node_id(), kStream, {true, wire::DEFAULT_STREAM_WINDOW_BYTES, 1});
    ASSERT_TRUE(s);
    for (uint32_t i = 0; i < kEvents; i += 10) {
      std::vector<wire::SharedBytes> batch;
      for (uint32_t k = i; k < i + 10; ++k) {
        std::vector<uint8_t> v(c.event_size, 0);
        le::put32(v.data(), k);
        batch.push_back(wire::SharedBytes::copy_of(std::span<const uint8_t>(v)));
      }
      auto r = p.rt.block_on(p.a->streams().send_with_retry(*s, std::move(batch), 4096));
      ASSERT_TRUE(r) << i << ": " << r.error().text();
    }
    const uint16_t shard = uint16_t(kStream % p.b->num_shards());
    // What the receiver's statistics for the stream count lost.
    auto entry_dropped = [&](MeshNode& at, uint64_t from) -> uint64_t {
      auto st = at.streams().stream_stats(from, kStream);
      return st ? st->inbound_dropped : 0;
    };
    auto dropped = [&] { return entry_dropped(*p.b, p.a->node_id()); };
    // Everything sent has arrived once the receiver counts the rest dropped.
    ASSERT_TRUE(eventually([&] { return dropped() == kEvents - c.kept; }, 20000ms)) << dropped();
    std::vector<uint32_t> delivered;
    if (inbox) {
      while (auto item = inbox->try_recv()) delivered.push_back(le::u32(item->event.data()));
      EXPECT_EQ(inbox->dropped(), dropped());
    } else {
      for (auto& e : p.b->receive().poll_shard(shard, kEvents).events) delivered.push_back(le::u32(e.payload.data()));
      EXPECT_EQ(p.b->receive().shard_queues().dropped(), dropped());
    }
    ASSERT_EQ(delivered.size(), c.kept);
    for (uint32_t i = 0; i < c.kept; ++i) EXPECT_EQ(delivered[i], i);
    EXPECT_EQ(dropped(), kEvents - delivered.size());
    // The sender's side of the stream counts nothing: it lost nothing.
    EXPECT_EQ(entry_dropped(*p.a, p.b->node_id()), 0u);
    EXPECT_NE(stream_stats_json(p.b->streams().stream_stats(p.a->node_id(), kStream))
                  .find("\"inbound_dropped\":" + std::to_string(kEvents - c.kept) + ","),
              std::string::npos);
  }
}

// What the queue holds fills it to its capacity, comes back in order with
// the peer that delivered it, and is still taken after a detach.
TEST(InboxQueueTest, QueuedItemsCountAgainstTheCapacityAndOutliveADetach) {
  auto queue = std::make_shared<InboxQueue>(4);
  auto events = [](std::initializer_list<uint8_t> bytes) {
    std::vector<wire::SharedBytes> v;
    for (uint8_t b : bytes) v.push_back(wire::SharedBytes::copy_of(std::vector<uint8_t>{b}));
    return v;
  };
  auto first = events({1, 2, 3, 4});
  EXPECT_EQ(queue->push_all(7, first), 0u);
  auto one = queue->try_pop();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->event.span()[0], 1);
  // Three are still queued: room for one more only.
  auto second = events({5, 6, 7});
  EXPECT_EQ(queue->push_all(7, second), 2u);
  EXPECT_EQ(queue->dropped(), 2u);
  auto two = queue->pop_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(two);
  EXPECT_EQ(two->event.span()[0], 2);
  queue->detach();
  std::vector<uint8_t> rest;
  while (auto item = queue->pop_until(std::nullopt)) {
    EXPECT_EQ(item->peer_node_id, 7u);
    rest.push_back(item->event.span()[0]);
  }
  EXPECT_EQ(rest, (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_FALSE(queue->try_pop());
}

// A receiver asleep on the queue, with or without a deadline, is woken by a
// push from another thread, by the pushes of a wake batch once the batch
// closes, and by a detach; with nothing queued it returns at its deadline,
// not before, and at once for a deadline already past.
TEST(InboxQueueTest, ASleepingReceiverWakesForEveryKindOfWake) {
  enum class Wake { Push, Batch, Detach };
  const struct {
    const char* name;
    Wake wake;
    bool deadline;
  } cases[] = {{"push", Wake::Push, false},     {"batch", Wake::Batch, false},
               {"detach", Wake::Detach, false}, {"push, deadline", Wake::Push, true},
               {"batch, deadline", Wake::Batch, true}, {"detach, deadline", Wake::Detach, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_shared<InboxQueue>(8);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (c.deadline) deadline = std::chrono::steady_clock::now() + 60s;
    auto got = std::async(std::launch::async, [queue, deadline] { return queue->pop_until(deadline); });
    // Most likely asleep by now; a wake that comes first must not be lost either.
    std::this_thread::sleep_for(20ms);
    std::thread waker([&] {
      std::vector<wire::SharedBytes> events{wire::SharedBytes::copy_of(std::vector<uint8_t>{9})};
      if (c.wake == Wake::Detach) {
        queue->detach();
        return;
      }
      std::optional<InboxWakeBatch> batch;
      if (c.wake == Wake::Batch) batch.emplace();
      EXPECT_EQ(queue->push_all(3, events), 0u);
    });
    waker.join();
    const bool woke = got.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(woke);
    if (!woke) queue->detach();  // lets the receiver go
    auto item = got.get();
    if (c.wake == Wake::Detach) {
      EXPECT_FALSE(item);
    } else {
      ASSERT_TRUE(item);
      EXPECT_EQ(item->peer_node_id, 3u);
      EXPECT_EQ(item->event.span()[0], 9);
    }
  }
  InboxQueue empty(4);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(empty.pop_until(start + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(empty.pop_until(again - 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
}

// A receiver taking items while another thread pushes them in runs gets
// each exactly once and in order, and what did not fit was dropped and
// counted. Every 700 items the pusher waits for the receiver to take one,
// so the two do overlap however the threads are scheduled.
TEST(InboxQueueTest, ItemsPushedWhileAReceiverTakesThemComeOutOnceInOrder) {
  constexpr uint32_t kItems = 30000, kCapacity = 64;
  auto queue = std::make_shared<InboxQueue>(kCapacity);
  std::atomic<uint64_t> taken{0};
  std::thread pusher([&] {
    uint64_t seen = 0;
    for (uint32_t i = 0; i < kItems;) {
      std::vector<wire::SharedBytes> run;
      for (uint32_t k = 0; k < 7 && i < kItems; ++k, ++i) {
        uint8_t b[4] = {uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16), uint8_t(i >> 24)};
        run.push_back(wire::SharedBytes::copy_of(std::span<const uint8_t>(b, 4)));
      }
      queue->push_all(5, run);
      if (i % 700 == 0) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (taken.load() == seen && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        seen = taken.load();
      }
    }
    queue->detach();
  });
  std::vector<uint32_t> got;
  for (bool try_next = false;; try_next = !try_next) {
    auto item = try_next ? queue->try_pop() : queue->pop_until(std::nullopt);
    if (!item) {
      // Waiting, nothing comes only once the queue is detached and empty.
      if (!try_next) break;
      continue;
    }
    const auto s = item->event.span();
    got.push_back(uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24);
    taken.fetch_add(1);
  }
  pusher.join();
  EXPECT_GT(got.size(), kCapacity);
  EXPECT_EQ(got.size() + queue->dropped(), kItems);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

}  // namespace
}  // namespace orv::mesh
