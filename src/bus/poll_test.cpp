/*
 * Checks what a poll over several shards reads, in what order it delivers, and where its cursor
 * leaves each shard. Most tests use the BusPoll fixture, whose adapter answers a shard from
 * `scripted` if it has an entry there and otherwise from the events added to it. Pages are
 * compared as "shard:id" texts and cursors as decoded maps of positions. The paging tests feed
 * next_id back as the cursor until has_more is false, then check that no event was lost or
 * repeated.
 */
#include "bus/poll.h"

#include <gtest/gtest.h>

#include <set>

#include "bus/cursor.h"
#include "bus/event_bus.h"
#include "bus/test_support.h"
#include "common/base64.h"

namespace orv::bus {
namespace {

using namespace std::chrono_literals;
using testing::MemoryAdapter;
using testing::TestRuntime;

// Answers each shard with a fixed result and records what it was asked.
class ScriptedAdapter : public testing::MemoryAdapter {
 public:
  asio::awaitable<AdapterResult<ShardPollResult>> poll_shard(uint16_t shard, std::optional<std::string> from,
                                                             size_t limit) override {
    {
      // A poll starts a task per shard, so calls can arrive together. The block ends before the
      // co_await below, so the lock is not held while the coroutine is suspended.
      std::lock_guard<std::mutex> g(mu);
      calls.push_back({shard, from, limit});
      if (auto it = scripted.find(shard); it != scripted.end()) co_return it->second;
    }
    co_return co_await MemoryAdapter::poll_shard(shard, std::move(from), limit);
  }
  struct Call {
    uint16_t shard;
    std::optional<std::string> from;
    size_t limit;
  };
  // Entries come in the order the reads ran, which need not be shard order.
  std::vector<Call> calls;
  // An entry is not used up: it gives the same answer to every poll, whatever position or limit is
  // asked for, until the test changes it.
  std::map<uint16_t, AdapterResult<ShardPollResult>> scripted;
};

StoredEvent stored(uint16_t shard, std::string id, uint64_t ts, std::string_view payload = "{}") {
  StoredEvent e;
  e.id = std::move(id);
  e.shard_id = shard;
  e.insertion_ts = ts;
  e.payload = SharedBytes::copy_of(payload);
  return e;
}

// Uses the real encoder, so a test can start a shard at a position of its choosing.
std::string cursor_of(std::map<uint16_t, std::string> m) {
  PositionMap pm;
  for (auto& [k, v] : m) pm[k] = std::make_shared<const std::string>(v);
  return *CompositeCursor::encode(pm);
}

// An absent cursor gives an empty map, so tests that care about the difference look at next_id
// itself.
std::map<uint16_t, std::string> positions(const std::optional<std::string>& cursor) {
  std::map<uint16_t, std::string> out;
  if (!cursor) return out;
  auto m = CompositeCursor::decode(*cursor);
  EXPECT_TRUE(m);
  for (auto& [k, v] : *m) out[k] = *v;
  return out;
}

// Ids repeat between shards, so the shard goes in front: "0:1-0" and "1:1-0" are different events.
std::vector<std::string> ids(const PollResponse& r) {
  std::vector<std::string> out;
  for (const auto& e : r.events) out.push_back(std::to_string(e.shard_id) + ":" + e.id);
  return out;
}

struct BusPoll : ::testing::Test {
  TestRuntime rt{2};
  std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>();

  // Runs one poll to its end on the test runtime. `active` matters only when the request names no
  // shards itself.
  Result<PollResponse, BusError> poll(PollRequest req, std::vector<uint16_t> active = {0, 1}) {
    return rt.block_on(merge_shard_polls(adapter, std::move(active), std::move(req)));
  }
  static PollRequest req(size_t limit, std::optional<std::string> cursor = std::nullopt) {
    PollRequest r;
    r.limit = limit;
    r.cursor = std::move(cursor);
    return r;
  }
  static Filter filter(std::string_view text) { return *Filter::parse(text); }
};

// The limit is checked before the cursor is decoded, so "!!!" causes no error and is not handed
// back either.
TEST_F(BusPoll, LimitZeroReadsNothingEvenWithABadCursor) {
  auto r = poll(req(0, "!!!"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->events.empty());
  EXPECT_FALSE(r->next_id);
  EXPECT_FALSE(r->has_more);
  EXPECT_TRUE(adapter->calls.empty());
}

// The cursor is decoded before the shard list is found empty, so a bad one still fails the poll.
// In the message, 33 is the character code of '!'.
TEST_F(BusPoll, NoShardsGivesAnEmptyPageButStillReadsTheCursor) {
  auto r = poll(req(10), {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->next_id);
  auto bad = poll(req(10, "!!!"), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid cursor: Invalid symbol 33, offset 0.");
}

TEST_F(BusPoll, ShardListIsSortedAndDeduplicated) {
  auto q = req(10);
  // The request's own list replaces the active shards 0 and 1, and the repeated 3 must not cause a
  // second read.
  q.shards = std::vector<uint16_t>{3, 1, 3};
  ASSERT_TRUE(poll(q));
  ASSERT_EQ(adapter->calls.size(), 2u);
  std::set<uint16_t> asked{adapter->calls[0].shard, adapter->calls[1].shard};
  EXPECT_EQ(asked, (std::set<uint16_t>{1, 3}));
}

TEST_F(BusPoll, PerShardReadSize) {
  struct Case {
    size_t limit;
    size_t shards;
    bool filtered;
    size_t expect;
    bool capped;
  };
  // The read size is the limit divided by the shards, rounded up, then doubled, or tripled with a
  // filter. A limit of 10 over 4 shards gives 3, so 6 or 9. 5000 doubles to exactly 10000, which
  // does not count as capped, while 5001 gives 10002 and does. SIZE_MAX must saturate instead of
  // wrapping round to a small number.
  const Case cases[] = {{10, 4, false, 6, false}, {10, 4, true, 9, false}, {1, 4, false, 2, false},
                        {5000, 1, false, 10000, false}, {5001, 1, false, 10000, true}, {3334, 1, true, 10000, true},
                        {SIZE_MAX, 1, false, 10000, true}};
  for (const auto& c : cases) {
    adapter->calls.clear();
    auto q = req(c.limit);
    // Having a filter is what changes the read size; what it matches plays no part here.
    if (c.filtered) q.filter = filter(R"({"$not": {"$or": []}})");
    std::vector<uint16_t> active;
    for (size_t i = 0; i < c.shards; ++i) active.push_back(static_cast<uint16_t>(i));
    auto r = poll(q, active);
    ASSERT_TRUE(r);
    for (const auto& call : adapter->calls) EXPECT_EQ(call.limit, c.expect) << c.limit;
    EXPECT_EQ(r->per_shard_limit_capped, c.capped) << c.limit;
  }
}

TEST_F(BusPoll, NothingNewHandsTheCursorBackUnchanged) {
  adapter->add(0, "a", 1);
  auto first = poll(req(10));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->events.size(), 1u);
  auto again = poll(req(10, first->next_id));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->events.empty());
  // With no event and no position moved, the poll returns the request's cursor text as it came,
  // without encoding it again.
  EXPECT_EQ(again->next_id, first->next_id);
  EXPECT_FALSE(again->has_more);
  ASSERT_TRUE(poll(req(10)));
  adapter->shards.clear();
  // The request had no cursor and nothing was read, so there is none to return.
  auto empty = poll(req(10));
  EXPECT_FALSE(empty->next_id);
}

TEST_F(BusPoll, OrderingNoneTakesShardsInOrder) {
  for (int i = 0; i < 3; ++i) {
    adapter->add(0, "a", 10 + i);
    adapter->add(1, "b", 1 + i);
  }
  // Each read asks for 4 events and gets 3, and the page of 6 is cut to 3. Shard 1 has the earlier
  // timestamps but comes second, loses all its events to the cut and so has no position in the
  // cursor.
  auto p1 = poll(req(3));
  ASSERT_TRUE(p1);
  EXPECT_EQ(ids(*p1), (std::vector<std::string>{"0:1-0", "0:2-0", "0:3-0"}));
  EXPECT_TRUE(p1->has_more);
  EXPECT_EQ(positions(p1->next_id), (std::map<uint16_t, std::string>{{0, "3-0"}}));
  auto p2 = poll(req(3, p1->next_id));
  EXPECT_EQ(ids(*p2), (std::vector<std::string>{"1:1-0", "1:2-0", "1:3-0"}));
  auto p3 = poll(req(3, p2->next_id));
  EXPECT_TRUE(p3->events.empty());
  EXPECT_FALSE(p3->has_more);
}

TEST_F(BusPoll, InsertionOrderBreaksTiesByShardThenPosition) {
  // As plain text "10-0" would sort before "9-0", so this pair shows that ids of this form are not
  // ordered as text.
  adapter->scripted[0] = ShardPollResult{{stored(0, "9-0", 5), stored(0, "10-0", 5)}, "10-0", false};
  adapter->scripted[1] = ShardPollResult{{stored(1, "1-0", 4), stored(1, "2-0", 5)}, "2-0", false};
  // Here the expected order is the one in which the events were read, although 10 is greater than
  // 2.
  adapter->scripted[2] = ShardPollResult{{stored(2, "5:10", 7), stored(2, "5:2", 7)}, "5:2", false};
  auto q = req(10);
  q.ordering = PollOrdering::InsertionTs;
  auto r = poll(q, {0, 1, 2});
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"1:1-0", "0:9-0", "0:10-0", "1:2-0", "2:5:10", "2:5:2"}));
}

TEST_F(BusPoll, WithoutFilterPositionsMoveOnlyToDeliveredEvents) {
  // Shard 0 claims a resume position beyond what it returned.
  adapter->scripted[0] = ShardPollResult{{stored(0, "1-0", 1), stored(0, "2-0", 2)}, "9-0", true};
  adapter->scripted[1] = ShardPollResult{{stored(1, "1-0", 3)}, "1-0", false};
  // Three events meet a limit of 2, so shard 0 fills the page. Its position must stop at 2-0:
  // taking the adapter's 9-0 would pass over anything stored between the two.
  auto r = poll(req(2, cursor_of({{1, "0-5"}})));
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"0:1-0", "0:2-0"}));
  // Shard 1's events were all cut: it keeps its old position.
  EXPECT_EQ(positions(r->next_id), (std::map<uint16_t, std::string>{{0, "2-0"}, {1, "0-5"}}));
  EXPECT_TRUE(r->has_more);
}

TEST_F(BusPoll, FilterSkipsUnmatchedScansToTheAdaptersPosition) {
  adapter->scripted[0] =
      ShardPollResult{{stored(0, "1-0", 1, R"({"k":1})"), stored(0, "2-0", 2, R"({"k":2})")}, "2-0", true};
  auto q = req(5);
  q.filter = filter(R"({"path":"k","value":9})");
  auto r = poll(q, {0});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->events.empty());
  // The page is empty but the position moved, which counts as progress. Had shard 0 stayed where
  // it was, every later poll would scan the same two events again.
  EXPECT_TRUE(r->has_more);
  EXPECT_EQ(positions(r->next_id), (std::map<uint16_t, std::string>{{0, "2-0"}}));
}

TEST_F(BusPoll, FilterWithTruncationRewindsToTheLastDeliveredMatch) {
  adapter->scripted[0] = ShardPollResult{
      {stored(0, "1-0", 1, R"({"k":1})"), stored(0, "2-0", 2, R"({"k":0})"), stored(0, "3-0", 3, R"({"k":1})")},
      "3-0",
      false};
  adapter->scripted[1] = ShardPollResult{{stored(1, "7-0", 4, R"({"k":1})")}, "8-0", false};
  auto q = req(1, cursor_of({{1, "6-0"}}));
  // Three events match, 0:1-0, 0:3-0 and 1:7-0, and the limit keeps the first. Leaving the shards
  // at the adapter's 3-0 and 8-0 would lose the other two.
  q.filter = filter(R"({"path":"k","value":1})");
  auto r = poll(q);
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"0:1-0"}));
  // Shard 0 moves only to its delivered match; shard 1 had none in the page
  // and goes back to where it was.
  EXPECT_EQ(positions(r->next_id), (std::map<uint16_t, std::string>{{0, "1-0"}, {1, "6-0"}}));
  EXPECT_TRUE(r->has_more);
}

TEST_F(BusPoll, FailingShardIsReportedAndKeepsItsPosition) {
  adapter->add(1, "b", 1);
  // One shard's failure does not hold back another: shard 1 still delivers its event and moves to
  // 1-0.
  adapter->failing.insert(0);
  auto r = poll(req(10, cursor_of({{0, "4-0"}})));
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"1:1-0"}));
  EXPECT_EQ(r->failed_shards, (std::vector<uint16_t>{0}));
  EXPECT_EQ(positions(r->next_id), (std::map<uint16_t, std::string>{{0, "4-0"}, {1, "1-0"}}));
  EXPECT_TRUE(r->has_more);
}

// A shard that could not be read is never an end: alone beside shards with
// nothing new, the page is empty, the cursor unchanged and more promised.
TEST_F(BusPoll, FailingShardKeepsHasMoreOnAnEmptyPage) {
  // Shard 0 has no events but does answer, so the poll as a whole succeeds.
  adapter->failing.insert(1);
  const std::string cursor = cursor_of({{1, "7-0"}});
  auto r = poll(req(10, cursor));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->events.empty());
  EXPECT_EQ(r->failed_shards, (std::vector<uint16_t>{1}));
  EXPECT_EQ(r->next_id, cursor);
  EXPECT_TRUE(r->has_more);
}

// With no shard read at all the poll fails with the first shard's error.
TEST_F(BusPoll, NoShardAnsweringFailsThePoll) {
  adapter->failing = {0, 1};
  adapter->add(1, "b", 1);
  auto r = poll(req(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), BusError::adapter("connection error: down"));
  EXPECT_EQ(r.error().to_string(), "adapter error: connection error: down");
  // When the only shard polled fails, no shard has been read, so this poll fails as well. The same
  // request succeeds once just shard 0, which it does not ask for, is failing.
  PollRequest one = req(10);
  one.shards = std::vector<uint16_t>{1};
  EXPECT_FALSE(poll(one));
  adapter->failing = {0};
  EXPECT_TRUE(poll(one));
}

TEST_F(BusPoll, PositionOfAnotherKindIsNeverAdvanced) {
  // The cursor holds "5", and moving from there to "1700-0" is refused. The event is then taken
  // out of the page too, since delivering it without moving the position would deliver it again on
  // the next poll.
  adapter->scripted[0] = ShardPollResult{{stored(0, "1700-0", 1)}, "1700-0", false};
  // The second round shows that the refusal repeats with the same cursor and the same answer.
  for (int round = 0; round < 2; ++round) {
    auto r = poll(req(10, cursor_of({{0, "5"}})), {0});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->events.empty());
    EXPECT_EQ(r->failed_shards, (std::vector<uint16_t>{0}));
    EXPECT_EQ(r->next_id, cursor_of({{0, "5"}}));
    EXPECT_TRUE(r->has_more);
  }
  // With a filter the refusal comes earlier, when the adapter's resume position is applied, before
  // the shard's events join the page.
  auto q = req(10, cursor_of({{0, "5"}}));
  q.filter = filter(R"({"$not": {"$or": []}})");
  auto f = poll(q, {0});
  EXPECT_EQ(f->failed_shards, (std::vector<uint16_t>{0}));
  EXPECT_TRUE(f->events.empty());
}

TEST_F(BusPoll, StalledShardIsReported) {
  // The adapter promises more but gives neither an event nor a position to resume from. The poll
  // names the shard as stalled and leaves has_more false, so that a caller looping on has_more
  // does not spin.
  adapter->scripted[0] = ShardPollResult{{}, std::nullopt, true};
  auto r = poll(req(10), {0});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stalled_shards, (std::vector<uint16_t>{0}));
  EXPECT_FALSE(r->has_more);
  EXPECT_FALSE(r->next_id);
}

TEST_F(BusPoll, PositionsOfUnpolledShardsPassThrough) {
  adapter->add(0, "a", 1);
  // The next cursor starts as a copy of the old one and only polled shards are changed, so one
  // cursor can serve polls over different shard lists. The position of shard 42 need not even be
  // in a form the adapter knows.
  auto r = poll(req(10, cursor_of({{42, "opaque"}})), {0});
  EXPECT_EQ(positions(r->next_id), (std::map<uint16_t, std::string>{{0, "1-0"}, {42, "opaque"}}));
}

TEST_F(BusPoll, InsertionOrderCutNeverSkipsAnEventOfAShard) {
  // Shard 0's timestamps do not rise with its positions (events relayed from
  // several peers); a cut by time must not move past an undelivered event.
  adapter->scripted[0] = ShardPollResult{{stored(0, "1-0", 50), stored(0, "2-0", 10)}, "2-0", false};
  adapter->scripted[1] = ShardPollResult{{stored(1, "1-0", 20)}, "1-0", false};
  auto q = req(2);
  q.ordering = PollOrdering::InsertionTs;
  auto r = poll(q);
  ASSERT_TRUE(r);
  // By time the page would be 0:2-0 and 1:1-0; 0:2-0 cannot be delivered
  // before 0:1-0, so it waits and 0:1-0 fills the page instead.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"1:1-0", "0:1-0"}));
  EXPECT_EQ(positions(r->next_id), (std::map<uint16_t, std::string>{{0, "1-0"}, {1, "1-0"}}));
  EXPECT_TRUE(r->has_more);
  auto q2 = req(2, r->next_id);
  q2.ordering = PollOrdering::InsertionTs;
  // The script takes no notice of the cursor, so it is set by hand to what follows 1-0 in shard 0.
  adapter->scripted[0] = ShardPollResult{{stored(0, "2-0", 10)}, "2-0", false};
  adapter->scripted[1] = ShardPollResult{};
  auto r2 = poll(q2);
  ASSERT_TRUE(r2);
  EXPECT_EQ(ids(*r2), (std::vector<std::string>{"0:2-0"}));
}

// A shard whose timestamps fall along its positions (a stream written by
// several bus lifetimes) must still be paged through to its end: every page
// delivers something and no event is skipped.
TEST_F(BusPoll, InsertionOrderPagesThroughFallingTimestamps) {
  struct Case {
    size_t limit;
    std::vector<uint64_t> shard0_ts;
    std::vector<uint64_t> shard1_ts;
  };
  // In the first case a limit of 1 reads both events and must deliver 100 before 1: choosing 1 by
  // its time would move the shard past 100 and lose it.
  const std::vector<Case> cases = {
      {1, {100, 1}, {}},
      {2, {100, 1, 2}, {}},
      {2, {100, 1, 2}, {50, 3}},
      {3, {9, 8, 7, 6, 5, 4}, {1, 2}},
      {2, {10, 20, 2, 4, 6, 8}, {12, 14, 1}},
  };
  // The shard letter and timestamp, as in "a100", make each payload of a case distinct, so the
  // payload can serve as the event's identity below.
  auto payload = [](char shard, uint64_t ts) {
    return std::string(R"({"e":")") + shard + std::to_string(ts) + R"(","even":)" + (ts % 2 == 0 ? "true" : "false") +
           "}";
  };
  for (bool filtered : {false, true}) {
    for (const auto& c : cases) {
      // A fresh adapter for each case keeps events from one case out of the next; poll() uses
      // whichever adapter the fixture holds.
      adapter = std::make_shared<ScriptedAdapter>();
      size_t expected = 0;
      for (auto ts : c.shard0_ts) {
        adapter->add(0, payload('a', ts), ts);
        // Adds 1 for every event without a filter, and only for even timestamps with one.
        expected += !filtered || ts % 2 == 0;
      }
      for (auto ts : c.shard1_ts) {
        adapter->add(1, payload('b', ts), ts);
        expected += !filtered || ts % 2 == 0;
      }
      std::vector<std::string> seen;
      std::optional<std::string> cursor;
      // The bound ends the loop if the cursor stops moving; the counts below then fail instead of
      // the test hanging.
      for (int page = 0; page < 50; ++page) {
        auto q = req(c.limit, cursor);
        q.ordering = PollOrdering::InsertionTs;
        if (filtered) q.filter = filter(R"({"path":"even","value":true})");
        auto r = poll(q);
        ASSERT_TRUE(r);
        EXPECT_LE(r->events.size(), c.limit);
        // Time order holds within a page, not across pages: the first case gives 100 on one page
        // and 1 on the next.
        for (size_t i = 1; i < r->events.size(); ++i)
          EXPECT_LE(r->events[i - 1].insertion_ts, r->events[i].insertion_ts);
        for (const auto& e : r->events) seen.push_back(std::string(e.payload.view()));
        cursor = r->next_id;
        if (!r->has_more) break;
      }
      // The right total could hide one event lost and another repeated, so the next check also
      // asks that all payloads differ.
      EXPECT_EQ(seen.size(), expected) << "limit " << c.limit << (filtered ? " filtered" : "");
      EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size()) << "an event came back twice";
    }
  }
}

// An adapter that answers a filtered read with events but no resume position:
// holding the shard where it was would hand the same matches out again on
// every later poll.
TEST_F(BusPoll, FilteredEventsWithoutAResumePositionAreNotDeliveredTwice) {
  adapter->scripted[0] =
      ShardPollResult{{stored(0, "1-0", 1, R"({"k":1})"), stored(0, "2-0", 2, R"({"k":1})")}, std::nullopt, false};
  auto q = req(5);
  q.filter = filter(R"({"path":"k","value":1})");
  auto r = poll(q, {0});
  ASSERT_TRUE(r);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"0:1-0", "0:2-0"}));
  EXPECT_EQ(positions(r->next_id), (std::map<uint16_t, std::string>{{0, "2-0"}}));
  // Without a script the adapter answers from its own events, and none were added. What matters is
  // the position it is asked to read from.
  adapter->scripted.clear();
  auto again = req(5, r->next_id);
  again.filter = filter(R"({"path":"k","value":1})");
  ASSERT_TRUE(poll(again, {0}));
  EXPECT_EQ(adapter->calls.back().from, std::optional<std::string>("2-0"));
}

TEST(BusPollOrdering, Texts) {
  EXPECT_EQ(*parse_poll_ordering("none"), PollOrdering::None);
  EXPECT_EQ(*parse_poll_ordering("insertion_ts"), PollOrdering::InsertionTs);
  // The match is exact, so the enumerator's own spelling is rejected, and the message quotes the
  // input even when it is empty.
  EXPECT_EQ(parse_poll_ordering("InsertionTs").error(), "Invalid ordering: InsertionTs. Use 'none' or 'insertion_ts'");
  EXPECT_EQ(parse_poll_ordering("").error(), "Invalid ordering: . Use 'none' or 'insertion_ts'");
}

// Pages through a bus's events with a small limit: every event comes back
// exactly once, whatever the ordering and with or without a filter.
TEST(BusPollPaging, EveryEventExactlyOnceAcrossPages) {
  TestRuntime rt;
  auto adapter = std::make_shared<MemoryAdapter>();
  // Room for 4096 entries against 500 events keeps a full ring from getting in the way of the
  // ingest loop.
  auto c = EventBusConfig::resolve_defaults(EventBusConfigBuilder{}.num_shards(4).ring_buffer_capacity(1 << 12));
  auto bus = *rt.block_on(EventBus::create_with_adapter(*c, adapter));
  constexpr int kEvents = 500;
  for (int i = 0; i < kEvents; ++i)
    ASSERT_TRUE(bus->ingest_raw(RawEvent::from_bytes(R"({"i":)" + std::to_string(i) + R"(,"even":)" +
                                                     (i % 2 == 0 ? "true" : "false") + "}")));
  // Paging must start with every event already in the adapter, which the count after the flush
  // confirms.
  ASSERT_TRUE(rt.block_on(bus->flush()));
  ASSERT_EQ(adapter->total(), size_t{kEvents});

  // The four combinations page through the same stored events, each starting without a cursor.
  for (auto ordering : {PollOrdering::None, PollOrdering::InsertionTs}) {
    for (bool filtered : {false, true}) {
      std::multiset<std::string> seen;
      std::optional<std::string> cursor;
      // 500 events at 7 a page need at least 72 pages, so 1000 leaves ample room and still ends a
      // loop that makes no progress.
      for (int page = 0; page < 1000; ++page) {
        PollRequest q;
        // Over 4 shards this reads up to 4 events from each, or 6 with a filter. As many as 16 or
        // 24 can meet a limit of 7, so cutting and moving positions back are exercised across
        // pages.
        q.limit = 7;
        q.cursor = cursor;
        q.ordering = ordering;
        if (filtered) q.filter = *Filter::parse(R"({"path":"even","value":true})");
        auto r = rt.block_on(bus->poll(q));
        ASSERT_TRUE(r);
        EXPECT_LE(r->events.size(), 7u);
        if (ordering == PollOrdering::InsertionTs) {
          for (size_t i = 1; i < r->events.size(); ++i)
            EXPECT_LE(r->events[i - 1].insertion_ts, r->events[i].insertion_ts);
        }
        for (const auto& e : r->events) seen.insert(std::string(e.payload.view()));
        cursor = r->next_id;
        if (!r->has_more) break;
      }
      const size_t expected = filtered ? kEvents / 2 : kEvents;
      // A multiset keeps repeats, so this size counts deliveries; the set built from it then
      // counts different events. Both must be 500, or 250 with the filter.
      EXPECT_EQ(seen.size(), expected);
      std::set<std::string> distinct(seen.begin(), seen.end());
      EXPECT_EQ(distinct.size(), expected) << "an event came back twice";
    }
  }
  ASSERT_TRUE(rt.block_on(bus->shutdown()));
}

}  // namespace
}  // namespace orv::bus
