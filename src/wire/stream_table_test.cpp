#include "wire/stream_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orv::wire {
namespace {

constexpr uint64_t kSid = 0xABCDEF;

struct WireStreamTable : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<StreamTable> table = StreamTable::make(kSid, false, clock);

  ReserveResult reserve(uint64_t id, uint32_t bytes, uint32_t packets = 1, bool mark_first = false) {
    auto e = table->get(id);
    return table->reserve_for_send(id, kSid, e ? e->generation : 0, bytes, packets, mark_first);
  }
};

TEST_F(WireStreamTable, OpenStreamDefaults) {
  auto e = table->open_stream(5);
  EXPECT_EQ(e->credit_window.load(), DEFAULT_STREAM_WINDOW_BYTES);
  EXPECT_EQ(e->credit.load(), 65536u);
  EXPECT_EQ(e->generation, 1u);
  EXPECT_EQ(e->reliable.load(), 0);
  EXPECT_EQ(e->receive_anchor.load(), kNoSequence);
  EXPECT_EQ(e->fairness_weight.load(), 1);
  EXPECT_GT(e->last_activity.load(), 0u);
  EXPECT_EQ(table->open_stream(5), e);
  EXPECT_EQ(table->open_stream(6)->generation, 2u);
  auto rel = StreamTable::make(1, true, clock)->open_stream(1);
  EXPECT_EQ(rel->reliable.load(), 1);
  EXPECT_EQ(rel->receive_anchor.load(), 0u);
  EXPECT_EQ(rel->mode->name(), "reliable");
}

TEST_F(WireStreamTable, AnExistingStreamKeepsTheWindowItWasOpenedWith) {
  // The peer's first packet opened the stream with the defaults; a local
  // open upgrades it but leaves its window.
  auto e = table->open_stream(5);
  ASSERT_TRUE(e->mode->on_receive(0));
  table->get_or_open(5, true, 1, 256000);
  EXPECT_EQ(e->credit_window.load(), DEFAULT_STREAM_WINDOW_BYTES);
  EXPECT_EQ(e->credit.load(), DEFAULT_STREAM_WINDOW_BYTES);
  auto* mode = dynamic_cast<ReliableStream*>(e->mode.get());
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ(mode->window(), mode_window_for_bytes(DEFAULT_STREAM_WINDOW_BYTES));
  EXPECT_EQ(mode->next_expected(), 1u);  // what was received stays received
  // A stream opened locally keeps its first window too.
  table->get_or_open(6, false, 1, 1000);
  table->get_or_open(6, false, 1, 5000);
  EXPECT_EQ(table->get(6)->credit_window.load(), 1000u);
  EXPECT_EQ(table->get(6)->credit.load(), 1000u);
}

TEST_F(WireStreamTable, RaisingAWindowAddsItsDifferenceToTheCredit) {
  // The peer's packet made stream 5 with the default window; 10,000 bytes of
  // it are spent when its sender raises it.
  auto e = table->open_stream(5);
  ASSERT_EQ(reserve(5, 10'000).status, ReserveStatus::Reserved);
  auto ticket = table->send_room().ticket();
  EXPECT_TRUE(table->raise_window(5, e->generation, 256'000));
  EXPECT_EQ(e->credit_window.load(), 256'000u);
  EXPECT_EQ(e->credit.load(), 246'000u);
  EXPECT_TRUE(ticket.is_ready());  // a sender waiting for credit tries again

  struct Case {
    const char* what;
    uint32_t window_before;
    uint64_t generation_offset;
    uint32_t asked;
  };
  const Case cases[] = {
      {"a smaller window", 256'000, 0, 65'536},
      {"the same window", 65'536, 0, 65'536},
      {"a stream without flow control", 0, 0, 256'000},
      {"another incarnation of the stream", 65'536, 1, 256'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = StreamTable::make(kSid, false, clock);
    t->get_or_open(7, true, 1, c.window_before);
    auto entry = t->get(7);
    const uint32_t credit = entry->credit.load();
    EXPECT_FALSE(t->raise_window(7, entry->generation + c.generation_offset, c.asked));
    EXPECT_EQ(entry->credit_window.load(), c.window_before);
    EXPECT_EQ(entry->credit.load(), credit);
  }
  EXPECT_FALSE(table->raise_window(99, 1, 256'000));  // no such stream
}

TEST_F(WireStreamTable, CreditRefusesAndCounts) {
  table->open_stream(1);
  EXPECT_EQ(reserve(1, 70'000).status, ReserveStatus::Backpressure);
  EXPECT_EQ(table->get(1)->backpressure_events.load(), 1u);
  auto r = reserve(1, 65'536);
  ASSERT_EQ(r.status, ReserveStatus::Reserved);
  EXPECT_EQ(table->get(1)->credit.load(), 0u);
  EXPECT_EQ(table->get(1)->bytes_in_flight.load(), 65'536u);
  r.permit.grant_credit();
  EXPECT_EQ(table->get(1)->credit.load(), 65'536u);
  EXPECT_EQ(table->get(1)->bytes_in_flight.load(), 0u);
}

TEST_F(WireStreamTable, UnboundedWindowNeverRefuses) {
  uint64_t gen = table->get_or_open(2, false, 0, 0);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(table->reserve_for_send(2, kSid, gen, 1'000'000, 1, false).status, ReserveStatus::Reserved);
  auto e = table->get(2);
  EXPECT_EQ(e->backpressure_events.load(), 0u);
  EXPECT_EQ(e->fairness_weight.load(), 1);
  EXPECT_EQ(e->bytes_in_flight.load(), 0u);
}

TEST_F(WireStreamTable, ReserveResults) {
  uint64_t gen = table->get_or_open(3, false, 4, 1000);
  EXPECT_EQ(table->get(3)->fairness_weight.load(), 4);
  EXPECT_EQ(table->reserve_for_send(3, kSid + 1, gen, 1, 1, false).status, ReserveStatus::SessionMismatch);
  EXPECT_EQ(table->reserve_for_send(3, kSid, gen + 1, 1, 1, false).status, ReserveStatus::StreamGone);
  EXPECT_EQ(table->reserve_for_send(99, kSid, gen, 1, 1, false).status, ReserveStatus::StreamGone);
  EXPECT_EQ(table->try_reserve_credit(99, 1).status, ReserveStatus::StreamGone);
  EXPECT_EQ(table->try_reserve_credit(3, 2000).status, ReserveStatus::Backpressure);
  auto ok = table->try_reserve_credit(3, 10);
  ASSERT_EQ(ok.status, ReserveStatus::Reserved);
  EXPECT_EQ(ok.permit.generation(), gen);
}

TEST_F(WireStreamTable, SequencesAndFirstMark) {
  table->open_stream(4);
  auto a = reserve(4, 0, 3, true);
  EXPECT_EQ(a.permit.sequence(), 0u);
  EXPECT_TRUE(a.is_first);
  EXPECT_EQ(table->get(4)->send_sequence.load(), 3u);
  auto b = reserve(4, 0, 0, true);
  EXPECT_EQ(b.permit.sequence(), 3u);
  EXPECT_FALSE(b.is_first);
  EXPECT_EQ(table->get(4)->send_sequence.load(), 4u);
  EXPECT_EQ(table->get(4)->first_sent_sequence.load(), 0u);
}

TEST_F(WireStreamTable, ForcedSendsRunIntoDebtAndReleasePaysItFirst) {
  table->open_stream(7);
  auto e = table->get(7);
  auto take = reserve(7, 65'536 - 30);
  ASSERT_EQ(take.status, ReserveStatus::Reserved);
  auto p = table->commit(7, 100);
  EXPECT_EQ(e->credit.load(), 0u);
  EXPECT_EQ(e->credit_debt.load(), 70u);
  p.release();
  EXPECT_EQ(e->credit_debt.load(), 0u);
  EXPECT_EQ(e->credit.load(), 30u);
  EXPECT_FALSE(p.active());
  p.release();  // second release does nothing
  EXPECT_EQ(e->credit.load(), 30u);
}

TEST_F(WireStreamTable, ReleaseOrderDecidesSequenceRollback) {
  table->open_stream(8);
  auto e = table->get(8);
  auto a = table->commit(8, 1);
  auto b = table->commit(8, 1);
  EXPECT_EQ(e->send_sequence.load(), 2u);
  a.release();  // B took the next sequence: no rollback
  EXPECT_EQ(e->send_sequence.load(), 2u);
  b.release();
  EXPECT_EQ(e->send_sequence.load(), 1u);

  auto c = table->commit(8, 1);
  auto d = table->commit(8, 1);
  d.release();  // latest first: rolls back
  EXPECT_EQ(e->send_sequence.load(), 2u);
  c.release();
  EXPECT_EQ(e->send_sequence.load(), 1u);
}

TEST_F(WireStreamTable, CommitOpensAMissingStream) {
  auto p = table->commit(42, 10);
  EXPECT_TRUE(p.active());
  EXPECT_NE(table->get(42), nullptr);
}

TEST_F(WireStreamTable, StreamStartFlagAnchorsOnce) {
  auto e = table->open_stream(9);
  ASSERT_EQ(e->reliable.load(), 0);
  EXPECT_TRUE(upgrade_to_reliable(*e, true, 500));
  EXPECT_EQ(e->reliable.load(), 1);
  EXPECT_EQ(e->anchored.load(), 1);
  EXPECT_EQ(e->receive_anchor.load(), 500u);
  {
    std::lock_guard lock(e->mode_mu);
    EXPECT_EQ(e->mode->name(), "reliable");
    EXPECT_EQ(e->mode->receive_position(), 500u);
    EXPECT_FALSE(e->mode->on_receive(499));
    EXPECT_TRUE(e->mode->on_receive(500));
  }
  EXPECT_FALSE(upgrade_to_reliable(*e, true, 900));
  EXPECT_EQ(e->receive_anchor.load(), 500u);
}

TEST_F(WireStreamTable, ReliableFlagUpgradesFromReceivePosition) {
  auto e = table->open_stream(10);
  {
    std::lock_guard lock(e->mode_mu);
    e->mode->on_receive(0);
    e->mode->on_receive(1);
  }
  EXPECT_TRUE(upgrade_to_reliable(*e, false, 0));
  EXPECT_EQ(e->anchored.load(), 0);
  EXPECT_EQ(e->receive_anchor.load(), 2u);
  EXPECT_FALSE(upgrade_to_reliable(*e, false, 0));
  // A later start mark anchors the already reliable stream and skips ahead.
  EXPECT_TRUE(upgrade_to_reliable(*e, true, 10));
  std::lock_guard lock(e->mode_mu);
  EXPECT_EQ(e->mode->next_expected(), 10u);
}

TEST_F(WireStreamTable, GetOrOpenUpgradesExisting) {
  table->open_stream(11);
  table->get_or_open(11, true, 1, 0);
  EXPECT_EQ(table->get(11)->reliable.load(), 1);
}

TEST_F(WireStreamTable, TombstonesLastTwoSeconds) {
  table->open_stream(12);
  table->close_stream(12);
  EXPECT_EQ(table->get(12), nullptr);
  clock->advance_ns(1'000'000'000);
  EXPECT_TRUE(table->recently_closed(12));
  clock->advance_ns(1'000'000'000);
  EXPECT_FALSE(table->recently_closed(12));
  EXPECT_FALSE(table->recently_closed(12));
  EXPECT_FALSE(table->recently_closed(13));
}

TEST_F(WireStreamTable, ReopenedStreamIsANewGeneration) {
  auto old_gen = table->open_stream(14)->generation;
  auto p = table->commit(14, 1000);
  table->close_stream(14);
  auto e = table->open_stream(14);
  EXPECT_NE(e->generation, old_gen);
  p.release();
  EXPECT_EQ(e->credit.load(), 65'536u);
  EXPECT_EQ(e->send_sequence.load(), 0u);
  EXPECT_EQ(table->reserve_for_send(14, kSid, old_gen, 1, 1, false).status, ReserveStatus::StreamGone);
}

// The peer keeps its end of a stream closed here: a local reopen goes on
// from the closed stream's sequence (also when the peer's packets opened the
// entry first). The close's tombstone stays for its time.
TEST_F(WireStreamTable, LocalReopenGoesOnFromTheClosedSequence) {
  table->get_or_open(21, true, 1, 65'536);
  for (int i = 0; i < 3; ++i) (void)table->commit(21, 10);
  table->close_stream(21);
  table->get_or_open(21, true, 1, 65'536);
  EXPECT_EQ(table->get(21)->send_sequence.load(), 3u);
  EXPECT_TRUE(table->recently_closed(21));
  (void)table->commit(21, 10);
  table->close_stream(21);
  table->open_stream(21);  // a packet of the peer's
  EXPECT_EQ(table->get(21)->send_sequence.load(), 0u);
  table->get_or_open(21, false, 1, 65'536);
  EXPECT_EQ(table->get(21)->send_sequence.load(), 4u);
  // Nothing to go on from: a stream never sent on, and a second open.
  table->close_stream(22);
  table->get_or_open(22, true, 1, 65'536);
  EXPECT_EQ(table->get(22)->send_sequence.load(), 0u);
  table->get_or_open(21, true, 1, 65'536);
  EXPECT_EQ(table->get(21)->send_sequence.load(), 4u);
}

// A copy of the stream's first packet sent again after this side closed the
// stream opens it again here once the close's stamp lapsed: its start mark
// must not take the position back below what the closed stream took, on an
// entry opened unreliable or reliable.
TEST_F(WireStreamTable, AStartMarkFromBeforeTheCloseDoesNotTakeThePositionBack) {
  for (bool reliable_default : {false, true}) {
    SCOPED_TRACE(reliable_default);
    auto t = StreamTable::make(kSid, reliable_default, clock);
    auto e = t->open_stream(31);
    (void)upgrade_to_reliable(*e, true, 0);
    {
      std::lock_guard lock(e->mode_mu);
      for (uint64_t seq = 0; seq < 10; ++seq) ASSERT_TRUE(e->mode->on_receive(seq));
    }
    t->close_stream(31);
    clock->advance_ns(2'000'000'000);
    auto again = t->open_stream(31);
    (void)upgrade_to_reliable(*again, true, 0);
    std::lock_guard lock(again->mode_mu);
    EXPECT_EQ(again->mode->receive_position(), 10u);
    EXPECT_FALSE(again->mode->on_receive(0));
    EXPECT_TRUE(again->mode->on_receive(10));
  }
}

// A stream opened again on an id whose closed stream left packets the peer
// had not acknowledged sends them as its own, in order before its new ones,
// and its next packet carries no start mark, which would move the peer past
// them; forgotten sequences stay forgotten. An unreliable reopen counts the
// events it will not send.
TEST_F(WireStreamTable, AStreamOpenedAgainTakesOverWhatTheClosedOneLeftUnsettled) {
  auto sent = [](uint64_t seq, size_t events) {
    auto p = std::make_shared<SentPacket>();
    p->sequence = seq;
    p->stream_id = 41;
    p->charge = 100;
    p->events.resize(events);
    return SentPacketRef(p);
  };
  for (bool reliable : {true, false}) {
    SCOPED_TRACE(reliable);
    auto t = StreamTable::make(kSid, false, clock);
    t->get_or_open(41, true, 1, 65'536);
    auto e = t->get(41);
    for (int i = 0; i < 4; ++i) (void)t->commit(41, 10);
    {
      std::lock_guard lock(e->mode_mu);
      for (uint64_t seq = 0; seq < 3; ++seq) e->mode->on_send(sent(seq, 2));
      e->mode->on_cumulative_ack(1);  // 0 arrived
      e->mode->forget_sequence(3);    // 3 never went
    }
    t->close_stream(41);
    t->get_or_open(41, reliable, 1, 65'536);
    auto again = t->get(41);
    EXPECT_EQ(again->send_sequence.load(), 4u);
    auto r = t->reserve_for_send(41, kSid, again->generation, 10, 1, true);
    ASSERT_EQ(r.status, ReserveStatus::Reserved);
    std::lock_guard lock(again->mode_mu);
    if (reliable) {
      EXPECT_FALSE(r.is_first);
      auto left = again->mode->unsettled();
      ASSERT_EQ(left.size(), 3u);
      EXPECT_EQ(left[0].sequence, 1u);
      EXPECT_EQ(left[1].sequence, 2u);
      ASSERT_TRUE(left[0].packet && left[1].packet);
      EXPECT_EQ(left[0].packet->charge, 0u);  // the closed stream paid for it
      EXPECT_EQ(left[2].sequence, 3u);
      EXPECT_FALSE(left[2].packet);
      EXPECT_EQ(again->tx_given_up.load(), 0u);
    } else {
      EXPECT_EQ(again->tx_given_up.load(), 4u);
    }
  }
}

TEST_F(WireStreamTable, InboxCountFollowsAttachAndClose) {
  struct Box : StreamInbox {};
  EXPECT_FALSE(table->has_inbox(15));
  table->open_stream(15);
  table->open_stream(16);
  EXPECT_TRUE(table->attach_inbox(15, std::make_shared<Box>()));
  EXPECT_TRUE(table->has_inbox(15));
  EXPECT_FALSE(table->has_inbox(16));
  EXPECT_EQ(table->inbox_count(), 1u);
  table->close_stream(15);
  EXPECT_EQ(table->inbox_count(), 0u);
  EXPECT_FALSE(table->has_inbox(15));
}

TEST_F(WireStreamTable, InboxCountFollowsReplaceAndDetach) {
  struct Box : StreamInbox {};
  table->open_stream(30);
  EXPECT_TRUE(table->attach_inbox(30, std::make_shared<Box>()));
  EXPECT_TRUE(table->attach_inbox(30, std::make_shared<Box>()));  // replacing keeps one
  EXPECT_EQ(table->inbox_count(), 1u);
  EXPECT_TRUE(table->attach_inbox(30, nullptr));  // detaching
  EXPECT_EQ(table->inbox_count(), 0u);
  EXPECT_FALSE(table->has_inbox(30));
  EXPECT_TRUE(table->attach_inbox(30, nullptr));
  EXPECT_EQ(table->inbox_count(), 0u);

  table->close_stream(30);
  EXPECT_FALSE(table->attach_inbox(30, std::make_shared<Box>()));
  EXPECT_EQ(table->inbox_count(), 0u);
}

TEST_F(WireStreamTable, ConcurrentReserveAndReleaseKeepCreditInBounds) {
  constexpr uint32_t kWindow = 10'000;
  uint64_t gen = table->get_or_open(20, false, 1, kWindow);
  auto e = table->get(20);
  std::atomic<bool> stop{false};
  std::atomic<bool> out_of_bounds{false};
  std::thread watcher([&] {
    while (!stop.load()) {
      uint32_t c = e->credit.load();
      if (c > kWindow) out_of_bounds = true;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        uint32_t bytes = uint32_t(1 + (t * 131 + i * 17) % 1500);
        if (i % 3 == 0) {
          auto p = table->commit(20, bytes);
          p.release();
        } else {
          auto r = table->reserve_for_send(20, kSid, gen, bytes, 1, false);
          if (r.status == ReserveStatus::Reserved) {
            if (i % 2)
              r.permit.grant_credit();
            else
              r.permit.release();
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  watcher.join();
  EXPECT_FALSE(out_of_bounds.load());
  EXPECT_EQ(e->credit.load(), kWindow);
  EXPECT_EQ(e->credit_debt.load(), 0u);
  EXPECT_EQ(e->bytes_in_flight.load(), 0u);
}

// A ticket is taken before a send is tried, so whatever frees room after
// that wakes it: credit given back, a stream closed, the session retired.
// Room freed before the ticket was taken is for the try to find.
TEST_F(WireStreamTable, SendRoomTicketsWakeOnWhatFreesRoomAfterThem) {
  auto& room = table->send_room();
  auto before = room.ticket();
  EXPECT_FALSE(before.is_ready());
  room.wake();
  EXPECT_TRUE(before.is_ready());
  auto after = room.ticket();
  EXPECT_FALSE(after.is_ready());  // the wake came before it

  table->open_stream(4);
  auto r = reserve(4, 100);
  ASSERT_EQ(r.status, ReserveStatus::Reserved);
  auto on_release = room.ticket();
  r.permit.release();
  EXPECT_TRUE(on_release.is_ready());
  auto r2 = reserve(4, 100);
  auto on_grant = room.ticket();
  r2.permit.grant_credit();
  EXPECT_TRUE(on_grant.is_ready());
  auto on_close = room.ticket();
  table->close_stream(4);
  EXPECT_TRUE(on_close.is_ready());

  // Two waiters on one ticket both wake; a retired session's tickets are
  // ready at once, later ones too.
  auto shared = room.ticket();
  auto copy = shared;
  room.retire();
  EXPECT_TRUE(shared.is_ready());
  EXPECT_TRUE(copy.is_ready());
  EXPECT_TRUE(room.retired());
  EXPECT_TRUE(room.ticket().is_ready());
  room.wake();  // harmless once retired
}

// Wakers and waiters on many threads: every ticket taken before a wake is
// woken by it (none is left waiting for a wake that already went by).
TEST_F(WireStreamTable, SendRoomNeverLosesAWakeBetweenTicketAndTry) {
  auto& room = table->send_room();
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    while (!stop.load()) {
      generation.fetch_add(1);
      room.wake();
    }
  });
  std::vector<std::thread> waiters;
  std::atomic<int> stuck{0};
  for (int t = 0; t < 4; ++t) {
    waiters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto ticket = room.ticket();
        const uint64_t seen = generation.load();
        // Wait until the waker has moved on twice: its wake after our
        // ticket must have closed it.
        while (generation.load() < seen + 2) std::this_thread::yield();
        if (!ticket.is_ready()) stuck.fetch_add(1);
      }
    });
  }
  for (auto& w : waiters) w.join();
  stop = true;
  waker.join();
  EXPECT_EQ(stuck.load(), 0);
}

}  // namespace
}  // namespace orv::wire
