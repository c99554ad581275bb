#include "p2p/receive_queues.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "common/hash.h"
#include "p2p/event_id.h"

namespace orv::p2p {
namespace {

std::vector<bus::SharedBytes> events(std::initializer_list<std::string_view> texts) {
  std::vector<bus::SharedBytes> out;
  for (auto t : texts) out.push_back(bus::SharedBytes::copy_of(t));
  return out;
}

std::vector<std::string> ids(const bus::ShardPollResult& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) out.push_back(e.id);
  return out;
}

TEST(P2pEventId, ParsesPairsOnly) {
  EXPECT_EQ(parse_event_id("7:2"), (EventIdPair{7, 2}));
  EXPECT_EQ(parse_event_id("+7:+2"), (EventIdPair{7, 2}));
  EXPECT_EQ(parse_event_id("18446744073709551615:0"), (EventIdPair{UINT64_MAX, 0}));
  for (const char* bad : {"18446744073709551616:0", "7", "7:", ":2", "+:1", "-1:2", "7:2:3", "a:1", "7: 2", ""})
    EXPECT_FALSE(parse_event_id(bad)) << bad;
  EXPECT_TRUE(event_id_after("10:0", "9:5"));   // as numbers
  EXPECT_FALSE(event_id_after("10:0", "9:x"));  // bytewise: "10:0" < "9:x"
  EXPECT_TRUE(event_id_after("7:2", "7:"));     // a proper prefix is smaller
}

TEST(P2pQueues, IdsCountPacketsPerQueueWhateverTheirSequence) {
  ReceiveQueues q(100);
  auto a = events({"a0", "a1", "a2"});
  q.push(0, 7, a);
  auto b = events({"b0"});
  q.push(0, 7, b);  // another stream's packet with the same sequence
  auto r = q.poll(0, std::nullopt, 10);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"0:0", "0:1", "0:2", "1:0"}));
  EXPECT_EQ(r.events[0].insertion_ts, 7u);
  EXPECT_EQ(r.events[3].payload.view(), "b0");
  EXPECT_EQ(r.events[3].shard_id, 0);
  EXPECT_FALSE(r.events[0].dedup_id);
}

// Ids of many packets and of packets with many events, where both numbers
// gain digits, each the text of its pair.
TEST(P2pQueues, ListedIdsAreTheirPairsAcrossPacketsAndDigitCounts) {
  ReceiveQueues q(100000);
  std::vector<std::string> expected;
  for (uint64_t packet = 0; packet < 120; ++packet) {
    const size_t count = packet % 13 == 0 ? 1001 : packet % 3 + 1;
    std::vector<bus::SharedBytes> evs(count, bus::SharedBytes::copy_of(std::string_view("e")));
    q.push(0, packet, evs);
    for (size_t i = 0; i < count; ++i) expected.push_back(format_event_id(packet, i));
  }
  auto all = q.poll(0, std::nullopt, expected.size());
  EXPECT_EQ(ids(all), expected);
  // From a position inside a packet, the same texts follow it.
  auto from = q.poll(0, expected[1500], expected.size());
  EXPECT_EQ(ids(from), std::vector<std::string>(expected.begin() + 1501, expected.end()));
  EXPECT_EQ(from.next_id, expected.back());
}

TEST(P2pQueues, PollPagesFromThePositionAndKeepsWhatWasNotConsumed) {
  ReceiveQueues q(100);
  auto e = events({"e0", "e1", "e2", "e3", "e4"});
  q.push(3, 1, e);
  auto first = q.poll(3, std::nullopt, 2);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"0:0", "0:1"}));
  EXPECT_EQ(first.next_id, "0:1");
  EXPECT_TRUE(first.has_more);
  // Listing removes nothing: a poll whose page was cut asks again.
  EXPECT_EQ(ids(q.poll(3, std::nullopt, 2)), ids(first));
  EXPECT_EQ(q.size(3), 5u);
  auto second = q.poll(3, first.next_id, 2);
  EXPECT_EQ(ids(second), (std::vector<std::string>{"0:2", "0:3"}));
  EXPECT_EQ(q.size(3), 3u);
  // The caller consumed only 0:2 of that page: 0:3 comes again.
  auto third = q.poll(3, std::string("0:2"), 10);
  EXPECT_EQ(ids(third), (std::vector<std::string>{"0:3", "0:4"}));
  EXPECT_FALSE(third.has_more);
  auto last = q.poll(3, third.next_id, 10);
  EXPECT_TRUE(last.events.empty());
  EXPECT_FALSE(last.next_id);
  EXPECT_FALSE(last.has_more);
  EXPECT_EQ(q.size(3), 0u);
  auto none = q.poll(9, std::nullopt, 10);
  EXPECT_TRUE(none.events.empty() && !none.next_id && !none.has_more);
}

TEST(P2pQueues, PositionOfAnotherFormComparesBytewise) {
  ReceiveQueues q(100);
  for (int p = 0; p < 11; ++p) {
    auto e = events({"x"});
    q.push(0, 0, e);
  }
  // "10:0" sorts before "2:0" as text, so it goes; 2:0 ... 9:0 stay.
  auto r = q.poll(0, std::string("2:0x"), 3);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"3:0", "4:0", "5:0"}));
  EXPECT_TRUE(r.has_more);
}

// Events discarded by text in the middle of a packet leave the others with
// their own ids, and a later position consumes past them.
TEST(P2pQueues, BytewiseDiscardsInsideAPacketKeepTheOtherIds) {
  ReceiveQueues q(100);
  std::vector<bus::SharedBytes> first;
  for (int i = 0; i < 12; ++i) first.push_back(bus::SharedBytes::copy_of("a" + std::to_string(i)));
  q.push(0, 7, first);
  auto second = events({"b0", "b1", "b2"});
  q.push(0, 8, second);
  // As text, 0:0 to 0:5 and also 0:10, 0:11 are not after "0:5x".
  auto r = q.poll(0, std::string("0:5x"), 5);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"0:6", "0:7", "0:8", "0:9", "1:0"}));
  ASSERT_EQ(r.events.size(), 5u);
  EXPECT_EQ(r.events[3].payload.view(), "a9");
  EXPECT_EQ(r.events[3].insertion_ts, 7u);
  EXPECT_EQ(r.events[4].payload.view(), "b0");
  EXPECT_EQ(r.events[4].insertion_ts, 8u);
  EXPECT_TRUE(r.has_more);
  EXPECT_EQ(q.size(0), 7u);
  r = q.poll(0, std::string("0:9"), 10);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"1:0", "1:1", "1:2"}));
  EXPECT_FALSE(r.has_more);
  EXPECT_EQ(q.size(0), 3u);
  r = q.poll(0, std::string("1:0"), 10);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"1:1", "1:2"}));
  EXPECT_EQ(q.size(0), 2u);
  r = q.poll(0, std::string("1:2"), 10);
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(r.next_id.has_value());
  EXPECT_EQ(q.size(0), 0u);
  // Room is counted by events queued.
  std::vector<bus::SharedBytes> many;
  for (int i = 0; i < 100; ++i) many.push_back(bus::SharedBytes::copy_of("c"));
  EXPECT_EQ(q.push(0, 9, many), 0u);
}

// An empty event handed in without a buffer is an event like any other: it
// is listed, and consuming it empties the queue.
TEST(P2pQueues, EventsWithoutABufferAreListedAndConsumed) {
  ReceiveQueues q(10);
  std::vector<bus::SharedBytes> in;
  in.push_back(bus::SharedBytes::copy_of("a"));
  in.emplace_back();
  in.push_back(bus::SharedBytes::copy_of("c"));
  q.push(0, 1, in);
  auto r = q.poll(0, std::nullopt, 10);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"0:0", "0:1", "0:2"}));
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_TRUE(r.events[1].payload.empty());
  r = q.poll(0, std::string("0:0"), 10);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"0:1", "0:2"}));
  r = q.poll(0, std::string("0:2"), 10);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(q.size(0), 0u);
}

TEST(P2pQueues, FullQueueDropsAndCountsTheRest) {
  ReceiveQueues q(4);
  auto a = events({"a", "b", "c"});
  EXPECT_EQ(q.push(0, 0, a), 0u);
  auto b = events({"d", "e", "f"});
  EXPECT_EQ(q.push(0, 1, b), 2u);
  EXPECT_EQ(q.dropped(), 2u);
  auto r = q.poll(0, std::nullopt, 10);
  EXPECT_EQ(ids(r), (std::vector<std::string>{"0:0", "0:1", "0:2", "1:0"}));
  // Consuming makes room again.
  q.poll(0, r.next_id, 10);
  auto c = events({"g"});
  EXPECT_EQ(q.push(0, 2, c), 0u);
  EXPECT_EQ(ids(q.poll(0, r.next_id, 10)), (std::vector<std::string>{"2:0"}));
}

// The packets of one receive queued together: each lands on its own shard,
// in order, numbered per shard as if pushed one by one, and a full queue
// drops only what does not fit of the packet that overflows it.
TEST(P2pQueues, PacketsQueuedTogetherLandAsIfPushedOneByOne) {
  ReceiveQueues q(5);
  const std::vector<ReceiveQueues::PacketEvents> packets = {
      {0, 10, 2}, {0, 11, 1}, {3, 4, 2}, {0, 12, 3}, {3, 5, 1}, {7, 1, 0}};
  std::vector<bus::SharedBytes> in;
  for (const auto& p : packets)
    for (size_t i = 0; i < p.count; ++i)
      in.push_back(bus::SharedBytes::copy_of(std::to_string(p.shard) + "/" + std::to_string(p.sequence) + "/" + std::to_string(i)));
  EXPECT_EQ(q.push_all(packets, in), 1u);  // shard 0 holds 5: the last of 12's three goes
  EXPECT_EQ(q.dropped(), 1u);
  auto zero = q.poll(0, std::nullopt, 10);
  EXPECT_EQ(ids(zero), (std::vector<std::string>{"0:0", "0:1", "1:0", "2:0", "2:1"}));
  std::vector<std::string> got;
  for (const auto& e : zero.events) got.emplace_back(e.payload.view());
  EXPECT_EQ(got, (std::vector<std::string>{"0/10/0", "0/10/1", "0/11/0", "0/12/0", "0/12/1"}));
  EXPECT_EQ(zero.events[3].insertion_ts, 12u);
  auto three = q.poll(3, std::nullopt, 10);
  EXPECT_EQ(ids(three), (std::vector<std::string>{"0:0", "0:1", "1:0"}));
  EXPECT_EQ(three.events[2].payload.view(), "3/5/0");
  EXPECT_EQ(three.events[2].shard_id, 3);
  EXPECT_EQ(q.size(7), 0u);
  // A queue polled empty takes the next push.
  EXPECT_TRUE(q.poll(3, three.next_id, 10).events.empty());
  auto more = events({"late"});
  EXPECT_EQ(q.push(3, 6, more), 0u);
  EXPECT_EQ(ids(q.poll(3, three.next_id, 10)), (std::vector<std::string>{"2:0"}));
}

TEST(P2pQueues, InterleavedStreamsAreConsumedExactlyOnce) {
  // Three sender streams feeding one queue, polled between arrivals: with
  // per-stream sequences in the ids, a lagging stream's events would sort
  // before the position and be discarded.
  ReceiveQueues q(1000);
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  size_t total = 0;
  for (uint64_t seq = 0; seq < 20; ++seq) {
    for (uint64_t stream = 0; stream < 3; ++stream) {
      const uint64_t s = stream == 2 ? seq / 2 : seq;  // stream 2 lags behind
      std::vector<bus::SharedBytes> e;
      for (int i = 0; i < 2; ++i)
        e.push_back(bus::SharedBytes::copy_of(std::to_string(stream) + "/" + std::to_string(seq) + "/" + std::to_string(i)));
      q.push(0, s, e);
      total += 2;
      auto r = q.poll(0, cursor, 3);
      for (const auto& ev : r.events) seen.emplace_back(ev.payload.view());
      if (r.next_id) cursor = r.next_id;
    }
  }
  for (;;) {
    auto r = q.poll(0, cursor, 3);
    for (const auto& ev : r.events) seen.emplace_back(ev.payload.view());
    if (r.next_id) cursor = r.next_id;
    if (!r.has_more) break;
  }
  EXPECT_EQ(seen.size(), total);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), total);
}


// Events as the receive task makes them, in slabs shared by several packets,
// mixed with events of their own and events without a buffer; pages cut
// through runs of one slab, and listed events are offered again until
// consumed. Every listed copy holds its slab; the copies outlive the queue
// and are dropped in any order, and each slab's count comes back to what
// its unconsumed events and the copies hold.
TEST(P2pQueues, SlabEventsListedInPagesOutliveTheQueue) {
  std::vector<bus::SharedBytes> kept;  // listed copies, held past the queue
  std::vector<std::string> kept_text;
  bus::SharedBytes probe_a, probe_b;   // one event of each slab, to read its count
  {
    ReceiveQueues q(100);
    std::optional<bus::SharedBytesSlab> a, b;
    a.emplace(5, 5 * 8);
    b.emplace(4, 4 * 8);
    auto add = [](std::optional<bus::SharedBytesSlab>& slab, std::string_view t) {
      return slab->add(hash::as_bytes(t));
    };
    std::vector<bus::SharedBytes> p0, p1, p2;
    p0.push_back(add(a, "a0")), p0.push_back(add(a, "a1")), p0.push_back(add(a, "a2"));
    p1.push_back(add(a, "a3")), p1.push_back(bus::SharedBytes::copy_of("own")), p1.emplace_back(),
        p1.push_back(add(a, "a4")), p1.push_back(add(b, "b0"));
    p2.push_back(add(b, "b1")), p2.push_back(add(b, "b2"));
    probe_a = p0[0];
    probe_b = p2[0];
    q.push(0, 1, p0);
    q.push(0, 2, p1);
    q.push(0, 3, p2);
    a.reset();
    b.reset();
    // Slab a: five queued events and the probe; slab b: three and the probe.
    EXPECT_EQ(probe_a.use_count(), 6u);
    EXPECT_EQ(probe_b.use_count(), 4u);

    std::vector<std::string> all;
    std::optional<std::string> cursor;
    for (size_t page : {2u, 4u, 1u, 10u}) {
      // Each page is polled twice: the first listing is dropped at once
      // (a merge that cut it), the second is kept.
      auto first = q.poll(0, cursor, page);
      first = {};
      auto r = q.poll(0, cursor, page);
      for (auto& e : r.events) {
        all.emplace_back(e.payload.view());
        kept_text.emplace_back(e.payload.view());
        kept.push_back(std::move(e.payload));
      }
      if (r.next_id) cursor = r.next_id;
    }
    EXPECT_EQ(all, (std::vector<std::string>{"a0", "a1", "a2", "a3", "own", "", "a4", "b0", "b1", "b2"}));
    // Each page's position consumed the page before it: slab a's events
    // are only in kept copies now, slab b's last page is still queued too.
    EXPECT_EQ(probe_a.use_count(), 6u);
    EXPECT_EQ(probe_b.use_count(), 7u);
    // Consumes b0 and b1, lists b2 again.
    EXPECT_EQ(ids(q.poll(0, std::string("2:0"), 10)), (std::vector<std::string>{"2:1"}));
    EXPECT_EQ(probe_a.use_count(), 6u);
    EXPECT_EQ(probe_b.use_count(), 5u);
  }
  // The queue is gone: the copies and the probes hold the slabs.
  EXPECT_EQ(probe_a.use_count(), 6u);
  EXPECT_EQ(probe_b.use_count(), 4u);
  for (size_t i : {9u, 0u, 7u, 3u, 5u, 1u, 8u, 2u, 6u, 4u}) {
    EXPECT_EQ(kept[i].view(), kept_text[i]) << i;
    kept[i].reset();
  }
  EXPECT_EQ(probe_a.use_count(), 1u);
  EXPECT_EQ(probe_b.use_count(), 1u);
  EXPECT_EQ(probe_a.view(), "a0");
  EXPECT_EQ(probe_b.view(), "b1");
}

}  // namespace
}  // namespace orv::p2p
