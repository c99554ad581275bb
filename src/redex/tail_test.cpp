/*
 * Checks what a tail delivers from its opening to its end: backfill of retained events, live
 * events, then a lag or close notice. Most tests open tails on a memory-only channel, append, and
 * compare the drained items as text. Draining never waits, so a list without "end" means that the
 * stream is still open. Two tests use the waiting read instead, one of them with appenders racing
 * the opening of tails.
 */
#include "redex/tail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "common/async.h"
#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;

// What a tail yields without waiting: seqs, error texts, and "end".
std::vector<std::string> drain(RedexTail& t) {
  // Events become their seq and errors their text, so one comparison covers both content and
  // order. Repeated calls on one tail continue where the last stopped.
  std::vector<std::string> out;
  for (;;) {
    auto item = t.try_next();
    if (!item) return out;  // nothing ready yet
    if (!*item) {
      out.push_back("end");
      return out;
    }
    if (auto* ev = std::get_if<RedexEvent>(&**item)) {
      out.push_back(std::to_string(ev->seq()));
    } else {
      out.push_back(std::get<RedexError>(**item).to_string());
    }
  }
}

std::vector<std::string> strs(std::vector<uint64_t> v) {
  std::vector<std::string> out;
  for (auto x : v) out.push_back(std::to_string(x));
  return out;
}

// Must match the lag error's text exactly, since the tests compare strings.
const std::string kLagged = "tail subscriber lagged; stream disconnected";

struct TailTest : ::testing::Test {
  Env env;
  std::unique_ptr<Redex> redex = env.manager(false);
  std::shared_ptr<RedexFile> open(std::string_view n, RedexFileConfig c = {}) { return ok(redex->open_file(name(n), c)); }
  void fill(RedexFile& f, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(f.append(b("e")));
  }
};

TEST_F(TailTest, StartsInsideTheRetainedRangeOrLags) {
  RedexFileConfig c;
  c.retention_max_events = 5;
  auto f = open("ret", c);
  fill(*f, 10);
  f->enforce_retention();
  // Events 5 to 9 are left. A start at 0 has lost events and lags at once, while 5 is the oldest
  // start that can still be served.
  ASSERT_EQ(seqs(f->read_range(0, 100)), range(5, 10));
  auto t0 = f->tail(0);
  auto t5 = f->tail(5);
  auto t7 = f->tail(7);
  EXPECT_EQ(drain(t0), (std::vector<std::string>{kLagged, "end"}));
  ASSERT_TRUE(f->append(b("live")));
  // Backfill and live delivery join without a gap: 5 to 9 were stored before the tail opened, 10
  // came after.
  EXPECT_EQ(drain(t5), strs(range(5, 11)));
  EXPECT_EQ(drain(t7), strs(range(7, 11)));
}

TEST_F(TailTest, AnEmptyIndexAndStartsBeyondTheEnd) {
  RedexFileConfig c;
  c.retention_max_bytes = 1;  // every event goes
  auto f = open("gone", c);
  fill(*f, 10);
  f->enforce_retention();
  ASSERT_EQ(f->len(), 0u);
  // Nothing is stored, but the next seq is still 10. So 3 is a lost start, 10 waits for the next
  // event, and 15 must skip the five events before it.
  auto t3 = f->tail(3);
  auto t10 = f->tail(10);
  auto t15 = f->tail(15);
  EXPECT_EQ(drain(t3), (std::vector<std::string>{kLagged, "end"}));
  fill(*f, 6);  // seqs 10..15
  EXPECT_EQ(drain(t10), strs(range(10, 16)));
  EXPECT_EQ(drain(t15), strs({15}));
}

TEST_F(TailTest, BackfillFitsTheQueueOrLags) {
  auto f = open("cap");
  fill(*f, 1025);
  // Seqs 1 to 1024 just fill the default queue of 1024 items. Starting at 0 needs one more place,
  // and the tail then gets the lag notice alone, not part of the backfill.
  auto fits = f->tail(1);
  EXPECT_EQ(drain(fits).size(), 1024u);
  auto lags = f->tail(0);
  EXPECT_EQ(drain(lags), (std::vector<std::string>{kLagged, "end"}));

  RedexFileConfig one;
  one.tail_capacity = 0;  // counts as 1
  auto g = open("one", one);
  auto t = g->tail(0);
  fill(*g, 1);
  EXPECT_EQ(drain(t), strs({0}));
}

TEST_F(TailTest, ASlowConsumerIsCutOffAndStillTold) {
  auto f = open("slow");
  auto slow = f->tail(0);
  auto fast = f->tail(0);
  for (int i = 0; i < 1025; ++i) {
    ASSERT_TRUE(f->append(b("e")));
    // Draining every 100 appends keeps this tail far below its limit, which shows that the slow
    // tail's cut-off leaves others alone.
    if (i % 100 == 0) drain(fast);
  }
  auto got = drain(slow);
  // 1024 buffered events, the lag notice and the end. The append of seq 1024 found the queue full.
  ASSERT_EQ(got.size(), 1026u);
  EXPECT_EQ(got[1023], "1023");
  // The queue was full when it was cut off; the sticky flag still reports it.
  EXPECT_EQ(got[1024], kLagged);
  EXPECT_EQ(got[1025], "end");
  EXPECT_EQ(f->tail_count(), 1u);
  EXPECT_EQ(drain(fast).back(), "1024");
}

TEST_F(TailTest, DroppedTailsAreForgottenAtTheNextDelivery) {
  auto f = open("drop");
  { auto t = f->tail(0); }
  // Dropping the tail closes its queue, but the channel only notices when it next tries to push.
  EXPECT_EQ(f->tail_count(), 1u);
  ASSERT_TRUE(f->append(b("x")));
  EXPECT_EQ(f->tail_count(), 0u);
}

TEST_F(TailTest, DroppedTailsOfAQuietChannelStayListedUntilTheNextDelivery) {
  // A new subscription does not prune the list: only a delivery drops the
  // subscribers whose tails were given up, and the live ones go on.
  auto f = open("quiet");
  ASSERT_TRUE(f->append(b("x")));
  for (int i = 0; i < 10; ++i) {
    auto t = f->tail(0);
    EXPECT_EQ(drain(t), strs({0}));
  }
  // Both start at seq 1, which does not exist yet, so they get no backfill.
  auto kept = f->tail(1);
  auto another = f->tail(1);
  // Ten dropped tails and two live ones.
  EXPECT_EQ(f->tail_count(), 12u);
  ASSERT_TRUE(f->append(b("y")));
  EXPECT_EQ(f->tail_count(), 2u);
  EXPECT_EQ(drain(kept), strs({1}));
  EXPECT_EQ(drain(another), strs({1}));
}

TEST_F(TailTest, CloseEndsTailsAfterTheirBufferedEvents) {
  auto f = open("close");
  auto a = f->tail(0);
  auto b2 = f->tail(0);
  fill(*f, 2);
  ASSERT_TRUE(f->close());
  EXPECT_EQ(drain(a), (std::vector<std::string>{"0", "1", "file closed", "end"}));
  EXPECT_EQ(drain(b2), (std::vector<std::string>{"0", "1", "file closed", "end"}));
  // A tail opened after the close gets no backfill, although it asks from 0 and two events were
  // appended.
  auto late = f->tail(0);
  EXPECT_EQ(drain(late), (std::vector<std::string>{"file closed", "end"}));
}

TEST_F(TailTest, AFullQueueAtCloseEndsWithoutTheNotice) {
  RedexFileConfig c;
  c.tail_capacity = 1;
  auto f = open("fullclose", c);
  auto t = f->tail(0);
  // The event takes the only place, so the close notice cannot be queued. No event was lost, so
  // the stream ends plainly and not with a lag.
  fill(*f, 1);
  ASSERT_TRUE(f->close());
  EXPECT_EQ(drain(t), (std::vector<std::string>{"0", "end"}));
}

TEST_F(TailTest, AWaitingConsumerIsWokenByTheNextAppend) {
  auto f = open("wait");
  auto t = f->tail(0);
  // The tail is passed as a parameter because the coroutine frame keeps parameters, while the
  // lambda object is gone after this statement.
  auto consumer = env.rt.spawn([](RedexTail* tail) -> asio::awaitable<uint64_t> {
    auto item = co_await tail->next();
    co_return std::get<RedexEvent>(*item).seq();
  }(&t));
  // Gives the consumer time to start waiting; the expected result is the same if it has not.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(f->append(b("x")));
  EXPECT_EQ(consumer.get(), 0u);
}

// Four appenders and eight tails opened at random moments from random
// points: each tail sees one gap-free run, every seq exactly once.
TEST_F(TailTest, ConcurrentAppendersAndTailsSeeGapFreeRuns) {
  constexpr int kAppenders = 4, kTails = 8, kEach = 2000;
  constexpr uint64_t kLast = kAppenders * kEach - 1;
  RedexFileConfig c;
  // Room for all 8000 events, so no tail can lag however slowly it is read.
  c.tail_capacity = kAppenders * kEach + 1;
  auto f = open("race", c);
  std::atomic<int> started{0};
  std::vector<std::thread> appenders;
  for (int a = 0; a < kAppenders; ++a) {
    appenders.emplace_back([&, a] {
      started.fetch_add(1);
      for (int i = 0; i < kEach; ++i) {
        // A batch takes two seqs, hence the extra step. With 2000 the last batch covers 1998 and
        // 1999, so exactly 2000 events are appended; a count that leaves remainder 1 when divided
        // by 3 would append one too many and break `kLast`.
        if (i % 3 == 0) {
          ASSERT_TRUE(f->append_batch(batch({"b", "b"})));
          ++i;
        } else {
          ASSERT_TRUE(f->append(b(std::to_string(a))));
        }
      }
    });
  }
  struct Run {
    uint64_t from = 0;
    std::vector<uint64_t> seen;
  };
  // Sized once, because the consumers hold pointers to its elements.
  std::vector<Run> runs(kTails);
  std::vector<std::future<void>> consumers;
  std::mt19937 rng(7);
  for (int t = 0; t < kTails; ++t) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    uint64_t next = f->next_seq();
    // Appenders keep running between this read and the opening of the tail, so even a start at
    // `next` may already be stored by then.
    runs[t].from = next == 0 ? 0 : rng() % (next + 1);
    consumers.push_back(env.rt.spawn([](RedexTail tail, Run* run) -> asio::awaitable<void> {
      for (;;) {
        auto item = co_await tail.next();
        if (!item) co_return;
        uint64_t seq = std::get<RedexEvent>(*item).seq();
        run->seen.push_back(seq);
        // The channel stays open, so the stream has no end of its own; the last seq, 7999, is the
        // signal to stop.
        if (seq == kLast) co_return;
      }
    }(f->tail(runs[t].from), &runs[t])));
  }
  for (auto& th : appenders) th.join();
  for (auto& c2 : consumers) c2.get();
  for (const auto& run : runs) {
    ASSERT_EQ(run.seen, range(run.from, kLast + 1)) << "from " << run.from;
  }
}

TEST_F(TailTest, AReplicatedEventKeepsNoneOfTheBufferItCameIn) {
  // A replica's events arrive as views of one buffer holding a whole
  // window; a tail still holding one must not keep that buffer alive.
  auto f = open("window");
  ByteHeap window = ByteHeap::transient(64);
  window.append(b("first-second"));
  auto t = f->tail(0);
  {
    // The views skip the hyphen at offset 5. They go away with this block, so afterwards only
    // stored or queued events could still share the buffer.
    std::vector<Bytes> payloads{window.view(0, 5), window.view(6, 6)};
    ok(f->append_replicated(payloads, 0));
  }
  std::vector<RedexEvent> held;
  // Stops when nothing is ready; the events stay in `held` so that they are alive when the buffer
  // is checked.
  while (auto item = t.try_next()) {
    ASSERT_TRUE(*item);
    held.push_back(std::get<RedexEvent>(**item));
  }
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].payload, Bytes::copy_of(b("first")));
  EXPECT_EQ(held[1].payload, Bytes::copy_of(b("second")));
  EXPECT_FALSE(window.shared()) << "the tail's events hold copies";
  EXPECT_EQ(seqs(f->read_range(0, 2)), range(0, 2));
}

}  // namespace
}  // namespace orv::redex
