#include "wire/reliability.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "common/le.h"

namespace orv::wire {
namespace {

constexpr uint64_t kMs = 1'000'000;

SentPacketRef pkt(uint64_t seq) {
  auto p = std::make_shared<SentPacket>();
  p->sequence = seq;
  return p;
}

std::vector<uint64_t> seqs(const std::vector<SentPacketRef>& v) {
  std::vector<uint64_t> out;
  for (auto& p : v) out.push_back(p->sequence);
  return out;
}

struct Fixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ReliableStream make(uint64_t window = 128) { return ReliableStream(window, clock); }
};

using WireReliability = Fixture;

TEST_F(WireReliability, ReorderingClosesGaps) {
  auto r = make();
  EXPECT_TRUE(r.on_receive(0));
  EXPECT_TRUE(r.on_receive(2));
  EXPECT_TRUE(r.take_gap_flag());
  EXPECT_FALSE(r.take_gap_flag());
  EXPECT_EQ(r.received_ranges(), (std::deque<SeqRange>{{2, 3}}));
  EXPECT_TRUE(r.on_receive(3));
  EXPECT_FALSE(r.take_gap_flag());  // extending is not a new gap
  EXPECT_EQ(r.received_ranges(), (std::deque<SeqRange>{{2, 4}}));
  EXPECT_TRUE(r.on_receive(1));
  EXPECT_EQ(r.next_expected(), 4u);
  EXPECT_FALSE(r.has_gaps());
  EXPECT_EQ(r.out_of_order(), 2u);
  EXPECT_FALSE(r.on_receive(3));  // duplicate
  EXPECT_FALSE(r.on_receive(0));
}

TEST_F(WireReliability, DuplicatesInsideRangesAndMerging) {
  auto r = make();
  ASSERT_TRUE(r.on_receive(5));
  ASSERT_TRUE(r.on_receive(7));
  EXPECT_FALSE(r.on_receive(5));
  EXPECT_TRUE(r.on_receive(4));  // lowers the start of [5,6)
  EXPECT_TRUE(r.on_receive(6));  // extends [4,6) and merges [7,8)
  EXPECT_EQ(r.received_ranges(), (std::deque<SeqRange>{{4, 8}}));
}

TEST_F(WireReliability, WindowBoundIsClampedTo64AtLeast) {
  auto r = make(128);
  EXPECT_TRUE(r.on_receive(128));
  EXPECT_EQ(r.beyond_window(), 0u);
  EXPECT_EQ(r.next_expected(), 0u);
  auto small = make(10);
  EXPECT_TRUE(small.on_receive(64));
  EXPECT_EQ(small.beyond_window(), 0u);
  EXPECT_EQ(small.next_expected(), 0u);
}

// One packet that never arrives must not stall the stream: a packet more
// than the largest sender window ahead proves the sender can no longer
// retransmit what lies that far behind it, so the hole is counted as lost
// and traffic flows on.
TEST_F(WireReliability, LostPacketDoesNotStallTheStream) {
  constexpr uint64_t kReach = ReliableStream::kReceiveReach;
  auto r = make(128);
  // 0 is lost; 1..kReach arrive and wait behind it.
  for (uint64_t s = 1; s <= kReach; ++s) ASSERT_TRUE(r.on_receive(s));
  EXPECT_EQ(r.next_expected(), 0u);
  EXPECT_EQ(r.lost(), 0u);
  // kReach + 1 lies beyond the reach: 0 is given up, everything after it is delivered.
  EXPECT_TRUE(r.on_receive(kReach + 1));
  EXPECT_EQ(r.beyond_window(), 1u);
  EXPECT_EQ(r.lost(), 1u);
  EXPECT_EQ(r.next_expected(), kReach + 2);
  EXPECT_FALSE(r.has_gaps());
  // The stream keeps flowing in order afterwards.
  for (uint64_t s = kReach + 2; s < kReach + 1000; ++s) ASSERT_TRUE(r.on_receive(s)) << s;
  EXPECT_EQ(r.next_expected(), kReach + 1000);
  EXPECT_EQ(r.lost(), 1u);
  // A late retransmission of the lost packet is a duplicate now.
  EXPECT_FALSE(r.on_receive(0));
}

TEST_F(WireReliability, FarJumpCountsEveryMissingSequenceAsLost) {
  auto r = make(128);
  ASSERT_TRUE(r.on_receive(0));
  ASSERT_TRUE(r.on_receive(10));  // 1..9 missing so far
  ASSERT_TRUE(r.on_receive(1000 + ReliableStream::kReceiveReach));
  // Everything below 1000 is given up: 1..999 minus the one received (10).
  EXPECT_EQ(r.lost(), 998u);
  EXPECT_EQ(r.next_expected(), 1000u);
  EXPECT_EQ(r.received_ranges(),
            (std::deque<SeqRange>{{1000 + ReliableStream::kReceiveReach, 1001 + ReliableStream::kReceiveReach}}));
}

// The receiver's own window (128 for a stream the peer opened) says nothing
// of how much the sender keeps in flight: a gap wider than it still waits
// for the retransmission, which then releases everything in order.
TEST_F(WireReliability, GapWiderThanTheReceiversWindowWaitsForTheRetransmission) {
  for (uint64_t window : {uint64_t{10}, uint64_t{128}, uint64_t{2048}}) {
    auto r = make(window);
    for (uint64_t s = 1; s <= 3000; ++s) ASSERT_TRUE(r.on_receive(s)) << window << " " << s;
    EXPECT_EQ(r.lost(), 0u) << window;
    EXPECT_EQ(r.beyond_window(), 0u) << window;
    EXPECT_EQ(r.next_expected(), 0u) << window;
    EXPECT_EQ(r.ack_bitmap(), (AckBitmap{0, 0})) << window;  // 0 alone is still asked for
    EXPECT_TRUE(r.on_receive(0)) << window;  // the late retransmission
    EXPECT_EQ(r.next_expected(), 3001u) << window;
    EXPECT_FALSE(r.has_gaps()) << window;
    EXPECT_FALSE(r.on_receive(0)) << window;
    EXPECT_FALSE(r.on_receive(1500)) << window;
  }
}

// Ranges acknowledged out of the middle do not let what is in flight spread
// past the receiver's reach: the oldest unacknowledged packet bounds it.
TEST_F(WireReliability, SendWindowStaysWithinTheReceiversReach) {
  constexpr uint64_t kReach = ReliableStream::kReceiveReach;
  auto r = make(kReach);
  for (uint64_t s = 0; s < kReach; ++s) r.on_send(pkt(s));
  EXPECT_EQ(r.send_window_left(), 0u);
  // All but 0 acknowledged as a range: one packet is in flight, but the next
  // sequence would lie a whole reach past it.
  r.on_range_ack(0, std::vector<SeqRange>{{1, kReach}});
  EXPECT_EQ(r.unacked_count(), 1u);
  EXPECT_EQ(r.send_window_left(), 0u);
  r.on_cumulative_ack(1);
  EXPECT_EQ(r.send_window_left(), kReach);
  // A smaller window is bounded by its count as before.
  auto small = make(128);
  for (uint64_t s = 0; s < 100; ++s) small.on_send(pkt(s));
  small.on_range_ack(0, std::vector<SeqRange>{{1, 100}});
  EXPECT_EQ(small.send_window_left(), 127u);
}

// A packet pushed out of the full queue was charged send credit. Whether it
// arrived is learnt from the peer: named missing by a loss report, its
// charge comes back once; reported received (cumulatively or as a range),
// the peer's consumption covers it and nothing is written off twice. The
// packets named missing are handed over as given up, once; those reported
// received never are.
TEST_F(WireReliability, EvictedPacketsChargeComesBackOnceWhenReportedMissing) {
  auto charged = [](uint64_t seq) {
    auto p = std::make_shared<SentPacket>();
    p->sequence = seq;
    p->charge = uint32_t(100 + seq);
    return SentPacketRef(p);
  };
  auto overflowed = [&] {
    auto r = std::make_unique<ReliableStream>(4, clock);
    for (uint64_t s = 0; s < 7; ++s) r->on_send(charged(s));  // 0, 1 and 2 pushed out
    EXPECT_EQ(r->evicted(), 3u);
    EXPECT_EQ(r->take_abandoned_charge(), 0u);  // their fate is not known yet
    return r;
  };
  {
    auto r = overflowed();
    // 0 and 2 missing (1 arrived): their charges, once.
    EXPECT_TRUE(r->on_nack(0, 0b10).empty());
    EXPECT_EQ(r->forgotten_in(0, 0b10), (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(r->take_abandoned_charge(), 100u + 102u);
    EXPECT_EQ(seqs(r->take_given_up_packets()), (std::vector<uint64_t>{0, 2}));
    clock->advance_ns(kMs);
    r->on_nack(0, 0b11);  // the same loss asked again, now with 1 too
    EXPECT_EQ(r->take_abandoned_charge(), 101u);
    EXPECT_EQ(seqs(r->take_given_up_packets()), std::vector<uint64_t>{1});
    r->on_nack(1, 0b1);
    EXPECT_EQ(r->take_abandoned_charge(), 0u);
    EXPECT_TRUE(r->take_given_up_packets().empty());
    // Pushed out, not given up after its attempts: no event counted lost.
    EXPECT_EQ(r->take_given_up_events(), 0u);
  }
  {
    auto r = overflowed();
    r->on_cumulative_ack(2);                            // 0 and 1 arrived
    r->on_range_ack(2, std::vector<SeqRange>{{2, 3}});  // and so did 2
    r->on_nack(3, 0);
    EXPECT_EQ(r->take_abandoned_charge(), 0u);
    EXPECT_TRUE(r->forgotten_in(0, ~uint64_t{0}).empty());
    EXPECT_TRUE(r->take_given_up_packets().empty());
  }
}

TEST_F(WireReliability, ThirtyThirdGapIsRefusedButExtensionsStillWork) {
  auto r = make(16384);
  for (uint64_t i = 0; i < 32; ++i) ASSERT_TRUE(r.on_receive(2 + 2 * i));  // 32 separate ranges
  EXPECT_EQ(r.received_ranges().size(), 32u);
  EXPECT_FALSE(r.on_receive(100));
  EXPECT_EQ(r.too_many_ranges(), 1u);
  EXPECT_TRUE(r.on_receive(3));   // extends [2,3) and merges with [4,5)
  EXPECT_EQ(r.received_ranges().size(), 31u);
  EXPECT_TRUE(r.on_receive(65));  // right after [64,65)
  EXPECT_TRUE(r.on_receive(1));   // closes the first gap
  EXPECT_EQ(r.next_expected(), 0u);
  EXPECT_TRUE(r.on_receive(0));
  EXPECT_EQ(r.next_expected(), 5u);
}

TEST_F(WireReliability, JustBeforeARangeIsAcceptedWhenRangesAreFull) {
  auto r = make(16384);
  for (uint64_t i = 0; i < 32; ++i) ASSERT_TRUE(r.on_receive(10 + 3 * i));
  EXPECT_TRUE(r.on_receive(9));  // lowers the start of [10,11)
  EXPECT_EQ(r.too_many_ranges(), 0u);
}

TEST_F(WireReliability, AckBitmap) {
  auto r = make();
  EXPECT_FALSE(r.ack_bitmap());
  r.set_receive_position(10);
  ASSERT_TRUE(r.on_receive(12));
  EXPECT_EQ(r.ack_bitmap(), (AckBitmap{10, 0b01}));
  ASSERT_TRUE(r.on_receive(15));  // 11, 13, 14 missing below 15
  EXPECT_EQ(r.ack_bitmap(), (AckBitmap{10, 0b1101}));
  // A range reaching beyond next + 64 makes all 64 positions count.
  ASSERT_TRUE(r.on_receive(80));
  auto b = r.ack_bitmap();
  ASSERT_TRUE(b);
  uint64_t received = (1ull << 1) | (1ull << 4);
  EXPECT_EQ(b->missing, ~received);
  // Only received ranges beyond the 64 positions: all ones.
  auto far = make(16384);
  far.set_receive_position(0);
  ASSERT_TRUE(far.on_receive(200));
  EXPECT_EQ(far.ack_bitmap(), (AckBitmap{0, ~uint64_t{0}}));
}

TEST_F(WireReliability, RangeAckEncoding) {
  auto r = make(16384);
  for (uint64_t i = 0; i < 20; ++i) ASSERT_TRUE(r.on_receive(2 + 2 * i));
  auto ranges = r.ack_ranges(16);
  ASSERT_EQ(ranges.size(), 16u);
  EXPECT_EQ(ranges[0], (SeqRange{2, 3}));
  EXPECT_EQ(r.ack_ranges(100).size(), 20u);
  auto bytes = encode_range_ack(0x0102030405060708ULL, r.next_expected(), ranges);
  ASSERT_EQ(bytes.size(), 16u + 16u * 16u);
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[7], 0x01);
  EXPECT_EQ(le::u64(bytes.data() + 8), 0u);
  EXPECT_EQ(le::u64(bytes.data() + 16), 2u);
  EXPECT_EQ(le::u64(bytes.data() + 24), 3u);
  EXPECT_EQ(le::u64(bytes.data() + 16 + 16 * 15), 32u);
  EXPECT_EQ(le::u64(bytes.data() + 24 + 16 * 15), 33u);
}

TEST_F(WireReliability, NackRetransmitsOnceAndDeduplicates) {
  auto r = make();
  for (uint64_t s = 0; s < 6; ++s) r.on_send(pkt(s));
  // Cumulative 2 missing, bitmap bit 1 -> sequence 4 missing.
  EXPECT_EQ(seqs(r.on_nack(2, 0b10)), (std::vector<uint64_t>{2, 4}));
  // A report acknowledges nothing by itself; the window is halved.
  EXPECT_EQ(r.unacked_count(), 6u);
  EXPECT_EQ(r.last_cumulative_ack(), std::nullopt);
  EXPECT_EQ(r.cwnd(), 16.0);
  EXPECT_EQ(r.ssthresh(), 16.0);
  EXPECT_TRUE(r.on_nack(2, 0b10).empty());  // repeated before the copies could arrive
  EXPECT_TRUE(r.on_nack(1, 0).empty());     // older than the one acted on
  EXPECT_EQ(seqs(r.on_nack(3, 0)), (std::vector<uint64_t>{3}));
  EXPECT_EQ(r.cwnd(), 8.0);
}

// A peer that keeps reporting a packet missing is alive and still lacks it
// (it may have refused every copy while it held a window behind an earlier
// gap): past the retry limit each report is still answered, once a timeout
// has passed since the last copy, and the timer keeps the packet.
TEST_F(WireReliability, LossReportsPastTheRetryLimitAreAnsweredATimeoutApart) {
  auto r = make();
  r.on_send(pkt(0));
  // Without a round-trip sample the pause between copies is the 50 ms RTO.
  for (int copy = 0; copy < ReliableStream::kRetryLimit; ++copy) {
    clock->advance_ns(50 * kMs);
    ASSERT_EQ(seqs(r.on_nack(0, 0)), std::vector<uint64_t>{0}) << copy;
  }
  struct Step {
    uint64_t after_ms;
    bool copy;
  };
  const Step steps[] = {{1, false}, {48, false}, {1, true}, {10, false}, {40, true}, {50, true}};
  for (const auto& st : steps) {
    clock->advance_ns(st.after_ms * kMs);
    EXPECT_EQ(r.on_nack(0, 0).size(), st.copy ? 1u : 0u) << st.after_ms;
  }
  EXPECT_TRUE(r.has_unacked());
  EXPECT_FALSE(r.take_gave_up_flag());
}

TEST_F(WireReliability, NackSkipsWhatThePeerReportedReceived) {
  auto r = make();
  for (uint64_t s = 0; s < 6; ++s) r.on_send(pkt(s));
  SeqRange got[] = {{4, 5}};
  r.on_range_ack(2, got);  // 0,1 and 4 acknowledged
  EXPECT_EQ(r.unacked_count(), 3u);
  EXPECT_EQ(seqs(r.on_nack(2, 0b11)), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(r.peer_acknowledged(), 1u);
}

// Every loss report that sends something again halves the window, never
// below 2; every timer pass that does restarts it from 2.
TEST_F(WireReliability, LossReportsHalveTheWindowAndTimeoutsRestartIt) {
  auto r = make();
  for (uint64_t s = 0; s < 8; ++s) r.on_send(pkt(s));
  const double expected[] = {16.0, 8.0, 4.0, 2.0, 2.0};
  for (uint64_t c = 0; c < 5; ++c) {
    ASSERT_EQ(seqs(r.on_nack(c, 0)), std::vector<uint64_t>{c});
    EXPECT_EQ(r.cwnd(), expected[c]) << c;
    EXPECT_EQ(r.ssthresh(), expected[c]) << c;
  }
  // A report that sends nothing again leaves the window.
  EXPECT_TRUE(r.on_nack(4, 0).empty());
  EXPECT_EQ(r.cwnd(), 2.0);
  r.on_cumulative_ack(8);
  const double grown = r.cwnd();
  ASSERT_GT(grown, 2.0);
  for (uint64_t s = 8; s < 12; ++s) r.on_send(pkt(s));
  clock->advance_ns(51 * kMs);
  EXPECT_EQ(r.collect_timeouts().size(), 4u);
  EXPECT_EQ(r.cwnd(), 2.0);
  EXPECT_EQ(r.ssthresh(), std::max(grown / 2.0, 2.0));
  // The next pass that sends again cuts again.
  clock->advance_ns(101 * kMs);
  EXPECT_EQ(r.collect_timeouts().size(), 4u);
  EXPECT_EQ(r.cwnd(), 2.0);
  EXPECT_EQ(r.ssthresh(), 2.0);
}

TEST_F(WireReliability, RtoFollowsRfc6298WithClamp) {
  auto r = make();
  EXPECT_EQ(r.rto_ns(), 50 * kMs);
  r.on_send(pkt(0));
  clock->advance_ns(100 * kMs);
  r.on_cumulative_ack(1);
  EXPECT_EQ(r.srtt_ns(), 100 * kMs);
  EXPECT_EQ(r.rtt_var_ns(), 50 * kMs);
  EXPECT_EQ(r.rto_ns(), 300 * kMs);
  r.on_send(pkt(1));
  clock->advance_ns(20 * kMs);
  r.on_cumulative_ack(2);
  // var = (3*50 + |100-20|)/4 = 57.5; srtt = (7*100 + 20)/8 = 90
  EXPECT_EQ(r.rtt_var_ns(), 57'500'000u);
  EXPECT_EQ(r.srtt_ns(), 90 * kMs);
  EXPECT_EQ(r.rto_ns(), 320 * kMs);
  // Tiny samples clamp at 10 ms; huge ones at 2 s.
  auto t = make();
  t.on_send(pkt(0));
  clock->advance_ns(1000);
  t.on_cumulative_ack(1);
  EXPECT_EQ(t.rto_ns(), 10 * kMs);
  auto u = make();
  u.on_send(pkt(0));
  clock->advance_ns(5'000 * kMs);
  u.on_cumulative_ack(1);
  EXPECT_EQ(u.rto_ns(), 2'000 * kMs);
}

TEST_F(WireReliability, RetransmittedPacketsGiveNoRttSample) {
  auto r = make();
  r.on_send(pkt(0));
  clock->advance_ns(60 * kMs);
  ASSERT_EQ(r.collect_timeouts().size(), 1u);
  clock->advance_ns(5 * kMs);
  r.on_cumulative_ack(1);
  EXPECT_FALSE(r.srtt_ns());
}

// Given-up sequences the peer never acknowledged past are closed unasked,
// first a longest timeout after the give-up and then once every longest
// timeout, the lowest first, until the peer's acknowledgement passes them.
TEST_F(WireReliability, GivenUpSequencesAreClosedUnaskedUntilAcknowledgedPast) {
  auto r = make();
  for (uint64_t seq : {3, 4}) {
    auto p = std::make_shared<SentPacket>();
    p->sequence = seq;
    r.on_send(p);
  }
  EXPECT_TRUE(r.collect_forgotten_repeats(64).empty());  // nothing given up
  clock->advance_ns(50 * kMs + 1);
  (void)r.collect_timeouts();
  for (int retry = 1; retry < 8; ++retry) {
    clock->advance_ns(std::min<uint64_t>((50 * kMs) << retry, 2000 * kMs) + 1);
    (void)r.collect_timeouts();
  }
  ASSERT_FALSE(r.has_unacked());
  ASSERT_TRUE(r.take_gave_up_flag());
  EXPECT_TRUE(r.collect_forgotten_repeats(64).empty());  // the reset goes first
  clock->advance_ns(ReliableStream::kMaxRtoNs);
  EXPECT_EQ(r.collect_forgotten_repeats(1), std::vector<uint64_t>{3});
  EXPECT_TRUE(r.collect_forgotten_repeats(64).empty());
  clock->advance_ns(ReliableStream::kMaxRtoNs);
  EXPECT_EQ(r.collect_forgotten_repeats(64), (std::vector<uint64_t>{3, 4}));
  r.on_cumulative_ack(5);
  clock->advance_ns(ReliableStream::kMaxRtoNs);
  EXPECT_TRUE(r.collect_forgotten_repeats(64).empty());
  // The least time a give-up takes: every attempt at the shortest timeout.
  EXPECT_EQ(ReliableStream::kLeastGiveUpNs, 2'550'000'000u);
}

TEST_F(WireReliability, TimeoutBacksOffAndAbandonsAfterSevenRetransmits) {
  auto r = make();
  auto charged = std::make_shared<SentPacket>();
  charged->sequence = 7;
  charged->charge = 1300;
  charged->events.assign(3, SharedBytes{});
  r.on_send(charged);
  EXPECT_TRUE(r.collect_timeouts().empty());
  clock->advance_ns(50 * kMs);  // not greater than the timeout yet
  EXPECT_TRUE(r.collect_timeouts().empty());
  for (int retry = 0; retry < 7; ++retry) {
    uint64_t timeout = std::min<uint64_t>((50 * kMs) << retry, 2000 * kMs);
    clock->advance_ns(timeout + 1);
    ASSERT_EQ(seqs(r.collect_timeouts()), std::vector<uint64_t>{7}) << retry;
    EXPECT_EQ(r.cwnd(), 2.0);
  }
  clock->advance_ns(2000 * kMs + 1);
  EXPECT_TRUE(r.collect_timeouts().empty());
  EXPECT_FALSE(r.has_unacked());
  EXPECT_EQ(r.highest_abandoned(), 7u);
  EXPECT_TRUE(r.take_gave_up_flag());
  EXPECT_FALSE(r.take_gave_up_flag());
  // What the packet was charged comes back once.
  EXPECT_EQ(r.take_abandoned_charge(), 1300u);
  EXPECT_EQ(r.take_abandoned_charge(), 0u);
  // And its events are counted given up, once.
  EXPECT_EQ(r.take_given_up_events(), 3u);
  EXPECT_EQ(r.take_given_up_events(), 0u);
  // The packet itself, events and all, for whoever sent them, once.
  auto given_up = r.take_given_up_packets();
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0], charged);
  EXPECT_TRUE(r.take_given_up_packets().empty());
}

// A packet at its retry limit is kept while the peer answers (it sits behind
// a gap, the peer refused it for now, or a copy was lost), and given up only
// once as many attempts in a row as the limit allows went unanswered.
TEST_F(WireReliability, PacketAtRetryLimitIsKeptWhileThePeerAcknowledges) {
  auto r = make();
  r.on_send(pkt(0));
  uint64_t next = 1;
  auto age_past_timeout = [&] {
    clock->advance_ns(2000 * kMs + 1);
    return seqs(r.collect_timeouts());
  };
  // Seven retransmissions, then three more, each after the peer
  // acknowledged a newer packet.
  for (int attempt = 0; attempt < 10; ++attempt) {
    r.on_send(pkt(next));
    clock->advance_ns(kMs);
    r.on_range_ack(0, std::vector<SeqRange>{{next, next + 1}});
    ++next;
    auto due = age_past_timeout();
    ASSERT_EQ(due, std::vector<uint64_t>{0}) << attempt;
  }
  EXPECT_FALSE(r.take_gave_up_flag());
  EXPECT_TRUE(r.has_unacked());
  // A report that moves nothing still shows the peer alive.
  ASSERT_EQ(age_past_timeout(), std::vector<uint64_t>{0});
  r.on_cumulative_ack(0);
  ASSERT_EQ(age_past_timeout(), std::vector<uint64_t>{0});
  r.on_nack(0, 0);
  ASSERT_EQ(age_past_timeout(), std::vector<uint64_t>{0});
  // Then silence: seven unanswered attempts are resent, the eighth timeout
  // gives the packet up.
  for (int silent = 0; silent < 7; ++silent) ASSERT_EQ(age_past_timeout(), std::vector<uint64_t>{0}) << silent;
  EXPECT_FALSE(r.take_gave_up_flag());
  EXPECT_TRUE(age_past_timeout().empty());
  EXPECT_TRUE(r.take_gave_up_flag());
  EXPECT_EQ(r.highest_abandoned(), 0u);
  EXPECT_FALSE(r.has_unacked());
}

// What the sender will never send again is named back to a loss report that
// asks for it, so the receiver's hole can be closed, until acknowledged.
TEST_F(WireReliability, ForgottenSequencesAreNamedUntilAcknowledged) {
  auto r = make(4);  // a queue of four: the fifth send pushes 0 out
  for (uint64_t s = 0; s < 5; ++s) r.on_send(pkt(s));
  EXPECT_EQ(r.evicted(), 1u);
  r.forget_sequence(9);  // reserved and never sent
  EXPECT_EQ(r.forgotten_in(0, 0), std::vector<uint64_t>{0});
  // c = 2, bits 0 and 6 name 3 and 9; 1 and 3 were never forgotten.
  EXPECT_EQ(r.forgotten_in(2, 0b1000001), std::vector<uint64_t>{9});
  EXPECT_EQ(r.forgotten_in(9, 0), std::vector<uint64_t>{9});
  // Every other packet is given up after its attempts went unanswered.
  for (int i = 0; i < 8; ++i) {
    clock->advance_ns(2000 * kMs + 1);
    r.collect_timeouts();
  }
  EXPECT_FALSE(r.has_unacked());
  EXPECT_EQ(r.forgotten_in(1, 0b111), (std::vector<uint64_t>{1, 2, 3, 4}));
  r.on_cumulative_ack(3);
  EXPECT_TRUE(r.forgotten_in(0, ~uint64_t{0} >> 1).size() == 3);  // 3, 4, 9
  r.on_range_ack(3, std::vector<SeqRange>{{9, 10}});
  EXPECT_EQ(r.forgotten_in(3, 0b1), (std::vector<uint64_t>{3, 4}));
  // Nothing below what was acknowledged is kept.
  r.forget_sequence(1);
  EXPECT_TRUE(r.forgotten_in(1, 0).empty());
  FireAndForget f;
  f.forget_sequence(1);
  EXPECT_TRUE(f.forgotten_in(1, 0).empty());
}

TEST_F(WireReliability, CongestionWindowOnTimeoutAndGrowth) {
  auto r = make();
  EXPECT_EQ(r.cwnd(), 32.0);
  for (uint64_t s = 0; s < 4; ++s) r.on_send(pkt(s));
  clock->advance_ns(51 * kMs);
  EXPECT_EQ(r.collect_timeouts().size(), 4u);
  EXPECT_EQ(r.cwnd(), 2.0);
  EXPECT_EQ(r.ssthresh(), 16.0);
  // Slow start below ssthresh: +1 per acknowledged packet.
  for (uint64_t s = 4; s < 6; ++s) r.on_send(pkt(s));
  r.on_cumulative_ack(6);
  EXPECT_EQ(r.cwnd(), 8.0);
  EXPECT_EQ(r.last_cumulative_ack(), 6u);
}

TEST_F(WireReliability, CwndCappedAtWindowAndSendWindow) {
  auto r = make(40);
  for (uint64_t s = 0; s < 20; ++s) r.on_send(pkt(s));
  EXPECT_EQ(r.send_window_left(), 20u);
  EXPECT_TRUE(r.can_send());
  r.on_cumulative_ack(20);
  EXPECT_EQ(r.cwnd(), 40.0);
  EXPECT_FALSE(r.has_unacked());
}

TEST_F(WireReliability, RangeAckGrowsAtMostCwndTimes) {
  auto r = make(16384);
  for (uint64_t s = 0; s < 10; ++s) r.on_send(pkt(s));
  clock->advance_ns(51 * kMs);
  r.collect_timeouts();  // cwnd = 2
  SeqRange all[] = {{0, 10}};
  r.on_range_ack(0, all);
  EXPECT_EQ(r.cwnd(), 4.0);  // grew twice, not ten times
  EXPECT_FALSE(r.has_unacked());
}

// An RTT of 1 ms measured on the first packet, so the repeat pause is
// known: 1.5 * srtt + 1 ms.
ReliableStream measured(Fixture& f, uint64_t window = 128) {
  auto r = f.make(window);
  r.on_send(pkt(0));
  f.clock->advance_ns(kMs);
  r.on_cumulative_ack(1);
  return r;
}

// A retransmission lost too is asked for again by the receiver's next report
// with the same cumulative value: answered once the copy had a round trip
// to arrive, not left to the doubled timer.
TEST_F(WireReliability, ARepeatedLossReportIsAnsweredOnceTheCopyHadTimeToArrive) {
  auto r = measured(*this);
  for (uint64_t s = 1; s < 8; ++s) r.on_send(pkt(s));
  EXPECT_EQ(seqs(r.on_nack(2, 0)), std::vector<uint64_t>{2});
  // Repeat pause: 1.5 * srtt 1 ms + 1 ms.
  clock->advance_ns(2'500'000 - 1);
  EXPECT_TRUE(r.on_nack(2, 0).empty());
  clock->advance_ns(1);
  EXPECT_EQ(seqs(r.on_nack(2, 0)), std::vector<uint64_t>{2});
  EXPECT_TRUE(r.on_nack(2, 0).empty());
  // A loss newly named beside the old one goes at once; the old one waits.
  EXPECT_EQ(seqs(r.on_nack(2, 0b1000)), std::vector<uint64_t>{6});
  // Each answer counted a retry: the limit still holds, and past it the
  // copies come a timeout apart.
  for (int i = 0; i < 10; ++i) {
    clock->advance_ns(3 * kMs);
    r.on_nack(2, 0);
  }
  clock->advance_ns(3 * kMs);
  EXPECT_TRUE(r.on_nack(2, 0).empty());
  clock->advance_ns(r.rto_ns());
  EXPECT_EQ(seqs(r.on_nack(2, 0)), std::vector<uint64_t>{2});
}

// A report that names a copy still in its repeat pause is kept: the copy
// goes when the pause ends, once, without waiting for another report (a
// sender held by its window gets none until the receiver's periodic one).
// A later report that no longer names it, or an acknowledgement past it,
// drops what was kept; a timer copy meanwhile starts the pause afresh.
TEST_F(WireReliability, AReportNamingACopyInItsPauseIsAnsweredWhenThePauseEnds) {
  struct Case {
    const char* name;
    // After the kept report, 1 ms into the pause.
    void (*between)(ReliableStream&, ManualClock&);
    std::vector<uint64_t> at_pause_end;
  };
  const Case cases[] = {
      {"kept", [](ReliableStream&, ManualClock&) {}, {2, 5}},
      {"a later report names only 2", [](ReliableStream& r, ManualClock&) { EXPECT_TRUE(r.on_nack(2, 0).empty()); },
       {2}},
      {"a later report names only 5", [](ReliableStream& r, ManualClock&) { EXPECT_TRUE(r.on_nack(5, 0).empty()); },
       {5}},
      {"acknowledged past 2", [](ReliableStream& r, ManualClock&) { r.on_cumulative_ack(3); }, {5}},
      {"reported received by range", [](ReliableStream& r, ManualClock&) {
         SeqRange got[] = {{5, 6}};
         r.on_range_ack(2, got);
       }, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = measured(*this);
    for (uint64_t s = 1; s < 8; ++s) r.on_send(pkt(s));
    ASSERT_EQ(seqs(r.on_nack(2, 0b100)), (std::vector<uint64_t>{2, 5}));
    EXPECT_FALSE(r.arm_repeat());  // nothing kept yet
    clock->advance_ns(500'000);
    EXPECT_TRUE(r.on_nack(2, 0b100).empty());
    // Pause: 1.5 * 1 ms + 1 ms from the copies.
    EXPECT_EQ(r.arm_repeat(), std::optional<uint64_t>(2'000'000));
    EXPECT_FALSE(r.arm_repeat());  // armed once
    clock->advance_ns(500'000);
    c.between(r, *clock);
    std::optional<uint64_t> next;
    EXPECT_TRUE(r.collect_repeats(next).empty());  // early: nothing yet
    const double cwnd = r.cwnd();
    clock->advance_ns(1'500'000);
    auto due = r.collect_repeats(next);
    EXPECT_EQ(seqs(due), c.at_pause_end);
    EXPECT_FALSE(next);
    EXPECT_EQ(r.cwnd(), due.empty() ? cwnd : std::max(cwnd / 2.0, 2.0));
    // Answered once: nothing is kept, and a wake-up may be armed again.
    EXPECT_TRUE(r.collect_repeats(next).empty());
    EXPECT_FALSE(r.arm_repeat());
  }

  // A timer copy in between starts the pause again and drops the kept report.
  auto r = measured(*this);
  r.on_send(pkt(1));
  ASSERT_EQ(seqs(r.on_nack(1, 0)), std::vector<uint64_t>{1});
  clock->advance_ns(kMs);
  EXPECT_TRUE(r.on_nack(1, 0).empty());
  ASSERT_TRUE(r.arm_repeat());
  clock->advance_ns(r.rto_ns() * 2 + 1);
  EXPECT_EQ(seqs(r.collect_timeouts()), std::vector<uint64_t>{1});
  std::optional<uint64_t> next;
  EXPECT_TRUE(r.collect_repeats(next).empty());
  EXPECT_FALSE(next);
}

// An acknowledgement that still expects a packet sent longer ago than its
// copy needs to be seen arriving answers as a loss report naming it: so are
// packets the receiver refused (no report can name them while nothing after
// them was taken in). An acknowledgement that may have been sent before the
// packet arrived, and an older one, send nothing.
TEST_F(WireReliability, AnAcknowledgementStillExpectingAnOldPacketSendsItAgain) {
  auto r = measured(*this);
  for (uint64_t s = 1; s < 6; ++s) r.on_send(pkt(s));
  clock->advance_ns(kMs);
  r.on_cumulative_ack(2);  // a 1 ms sample: the pause stays 2.5 ms
  EXPECT_TRUE(r.resend_still_expected(2).empty());  // 2 may still be on its way
  clock->advance_ns(1'500'000 - 1);
  r.on_cumulative_ack(2);
  EXPECT_TRUE(r.resend_still_expected(2).empty());
  clock->advance_ns(1);
  r.on_cumulative_ack(2);
  EXPECT_EQ(seqs(r.resend_still_expected(2)), std::vector<uint64_t>{2});
  EXPECT_EQ(r.cwnd(), 17.0);  // 32 grown by two acknowledged packets, halved
  // Its copy gets a pause of its own.
  r.on_cumulative_ack(2);
  EXPECT_TRUE(r.resend_still_expected(2).empty());
  clock->advance_ns(2'500'000);
  EXPECT_TRUE(r.resend_still_expected(1).empty());  // older than what was acknowledged
  SeqRange got[] = {{4, 5}};
  r.on_range_ack(3, got);
  EXPECT_EQ(seqs(r.resend_still_expected(3)), std::vector<uint64_t>{3});
  r.on_cumulative_ack(5);
  EXPECT_EQ(seqs(r.resend_still_expected(5)), std::vector<uint64_t>{5});
  r.on_cumulative_ack(7);
  EXPECT_TRUE(r.resend_still_expected(7).empty());  // nothing of that number in flight
  FireAndForget f;
  EXPECT_TRUE(f.resend_still_expected(0).empty());
  EXPECT_FALSE(f.arm_repeat());
}

// A copy that a packet sent after it overtook (that one was acknowledged)
// is lost, and goes again at once rather than at its pause's end: the
// packet an acknowledgement still expects (refused while the receiver's
// buffer was full, or lost), and a lost retransmission a report names.
// One sent within the path's reordering slack of what arrived may still be
// on its way: it waits, kept for the pause's end.
TEST_F(WireReliability, ACopyOvertakenByOneThatArrivedGoesAgainAtOnce) {
  struct Case {
    const char* name;
    uint64_t copy_after_ns;  // how long after 4 left the copy of 1 goes
    std::vector<uint64_t> at_once;
  };
  const Case cases[] = {
      {"overtaken", 300'000, {4}},
      {"within the slack", 200'000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = measured(*this);  // 1 ms round trips: pause 2.5 ms, slack 250 us
    for (uint64_t s = 1; s < 5; ++s) r.on_send(pkt(s));
    // 1 was lost; 2 and 3 wait behind it; 4 was refused (buffer full).
    clock->advance_ns(c.copy_after_ns);
    ASSERT_EQ(seqs(r.on_nack(1, 0)), std::vector<uint64_t>{1});
    clock->advance_ns(100'000);
    r.on_cumulative_ack(4);  // the copy of 1 arrived; 4 did not
    const double cwnd = r.cwnd();
    EXPECT_EQ(seqs(r.resend_still_expected(4)), c.at_once);
    EXPECT_EQ(r.cwnd(), c.at_once.empty() ? cwnd : std::max(cwnd / 2.0, 2.0));
    std::optional<uint64_t> next;
    if (c.at_once.empty()) {
      // Kept: the pause's end sends it without another acknowledgement.
      auto wait = r.arm_repeat();
      ASSERT_TRUE(wait);
      clock->advance_ns(*wait);
      EXPECT_EQ(seqs(r.collect_repeats(next)), std::vector<uint64_t>{4});
    } else {
      EXPECT_FALSE(r.arm_repeat());
    }
  }

  // A retransmission that a later packet overtook is named again by the
  // next report: it goes at once, inside its pause.
  auto r = measured(*this);
  for (uint64_t s = 1; s < 4; ++s) r.on_send(pkt(s));
  ASSERT_EQ(seqs(r.on_nack(1, 0)), std::vector<uint64_t>{1});
  clock->advance_ns(300'000);
  r.on_send(pkt(4));
  clock->advance_ns(100'000);
  EXPECT_TRUE(r.on_nack(1, 0).empty());  // nothing after the copy arrived yet
  SeqRange got[] = {{2, 5}};
  r.on_range_ack(1, got);
  EXPECT_EQ(seqs(r.on_nack(1, 0)), std::vector<uint64_t>{1});
  // In order, nothing is overtaken: the acknowledgement expecting the
  // packet in flight sends nothing, and once acknowledged it is not kept.
  auto q = measured(*this);
  for (uint64_t s = 1; s < 4; ++s) {
    q.on_send(pkt(s));
    clock->advance_ns(100'000);
  }
  q.on_cumulative_ack(2);
  EXPECT_TRUE(q.resend_still_expected(2).empty());
  ASSERT_TRUE(q.arm_repeat());
  q.on_cumulative_ack(4);
  clock->advance_ns(3 * kMs);
  std::optional<uint64_t> next;
  EXPECT_TRUE(q.collect_repeats(next).empty());
  EXPECT_FALSE(next);
}

// A loss report acknowledges nothing: what lies below its cumulative value
// and what its map leaves clear stay in flight until an acknowledgement.
TEST_F(WireReliability, ALossReportAcknowledgesNothing) {
  auto r = measured(*this);
  for (uint64_t s = 1; s < 9; ++s) r.on_send(pkt(s));
  clock->advance_ns(5 * kMs);
  EXPECT_EQ(seqs(r.on_nack(3, 0b10)), (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(r.unacked_count(), 8u);
  EXPECT_EQ(r.srtt_ns(), kMs);  // a report's timing is no sample
  EXPECT_TRUE(r.can_send());
  // The timer then sends every packet not sent again since.
  clock->advance_ns(10 * kMs);
  EXPECT_EQ(seqs(r.collect_timeouts()), (std::vector<uint64_t>{1, 2, 4, 6, 7, 8}));
  r.on_cumulative_ack(9);
  EXPECT_FALSE(r.has_unacked());
}

// The round-trip sample of an acknowledgement is the newest of the packets
// it takes out that was never sent again.
TEST_F(WireReliability, TheRoundTripSampleIsTheLastPacketNeverSentAgain) {
  auto r = measured(*this);
  r.on_send(pkt(1));
  clock->advance_ns(kMs);
  r.on_send(pkt(2));
  ASSERT_EQ(seqs(r.on_nack(1, 0)), std::vector<uint64_t>{1});
  clock->advance_ns(3 * kMs);
  r.on_cumulative_ack(3);  // 2 was sent once, 3 ms ago
  EXPECT_EQ(r.srtt_ns(), (7 * kMs + 3 * kMs) / 8);
  // All of them sent again: no sample.
  const auto before = r.srtt_ns();
  r.on_send(pkt(3));
  clock->advance_ns(11 * kMs);
  ASSERT_EQ(r.collect_timeouts().size(), 1u);
  clock->advance_ns(kMs);
  r.on_cumulative_ack(4);
  EXPECT_EQ(r.srtt_ns(), before);
}

TEST_F(WireReliability, FullQueueEvictsOldest) {
  auto r = make(3);
  for (uint64_t s = 0; s < 5; ++s) r.on_send(pkt(s));
  EXPECT_EQ(r.unacked_count(), 3u);
  EXPECT_EQ(r.evicted(), 2u);
  EXPECT_EQ(r.send_window_left(), 0u);
}

TEST_F(WireReliability, AdvanceAndPositions) {
  auto r = make();
  ASSERT_TRUE(r.on_receive(5));
  ASSERT_TRUE(r.on_receive(6));
  ASSERT_TRUE(r.on_receive(9));
  EXPECT_FALSE(r.advance_receive_to(0));
  EXPECT_TRUE(r.advance_receive_to(5));
  EXPECT_EQ(r.next_expected(), 7u);
  EXPECT_EQ(r.received_ranges(), (std::deque<SeqRange>{{9, 10}}));
  r.set_receive_position(500);
  EXPECT_EQ(r.receive_position(), 500u);
  EXPECT_FALSE(r.has_gaps());
  r.reset_receive();
  EXPECT_EQ(r.receive_position(), 0u);
}

// The last sequence number has no end to its range: taking it would wrap
// the receive position to 0, and everything the peer already delivered
// would be taken in again as new.
TEST_F(WireReliability, TheLastSequenceNumberDoesNotWrapTheReceivePosition) {
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
  auto at_end = make();
  at_end.set_receive_position(kLast);
  EXPECT_FALSE(at_end.on_receive(kLast));
  EXPECT_EQ(at_end.next_expected(), kLast);
  EXPECT_FALSE(at_end.on_receive(0));  // long since delivered
  auto ahead = make();
  ahead.set_receive_position(kLast - 4);
  EXPECT_FALSE(ahead.on_receive(kLast));
  EXPECT_FALSE(ahead.has_gaps());
  EXPECT_TRUE(ahead.on_receive(kLast - 2));
  EXPECT_EQ(ahead.received_ranges(), (std::deque<SeqRange>{{kLast - 2, kLast - 1}}));
}

TEST(WireReliabilityFireAndForget, AcceptsEverythingReportsNothing) {
  auto m = ReliabilityMode::make(false, 128);
  EXPECT_EQ(m->name(), "fire-and-forget");
  EXPECT_FALSE(m->receive_position());
  EXPECT_TRUE(m->on_receive(5));
  EXPECT_TRUE(m->on_receive(5));
  EXPECT_EQ(m->receive_position(), 0u);
  EXPECT_TRUE(m->on_receive(0));
  EXPECT_EQ(m->receive_position(), 1u);
  m->on_send(pkt(1));
  EXPECT_FALSE(m->has_unacked());
  EXPECT_FALSE(m->ack_bitmap());
  EXPECT_TRUE(m->on_nack(0, ~0ull).empty());
  EXPECT_TRUE(m->collect_timeouts().empty());
  EXPECT_TRUE(m->can_send());
  EXPECT_FALSE(m->send_window_left());
  EXPECT_FALSE(m->advance_receive_to(10));
  m->reset_receive();
  EXPECT_FALSE(m->receive_position());
  EXPECT_EQ(ReliabilityMode::make(true, 128)->name(), "reliable");
}

TEST(WireReliabilityWindow, ModeWindowFromBytes) {
  EXPECT_EQ(mode_window_for_bytes(0), 32u);
  EXPECT_EQ(mode_window_for_bytes(1000), 32u);
  EXPECT_EQ(mode_window_for_bytes(65536), 128u);
  EXPECT_EQ(mode_window_for_bytes(1u << 30), 16384u);
}

}  // namespace
}  // namespace orv::wire
