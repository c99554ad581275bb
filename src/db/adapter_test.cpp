// The fold machinery through the tasks model: watermarks, waits, tokens,
// lag catch-up, origin counters and close.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "db/orvdb.h"
#include "db/tasks.h"
#include "db/test_support.h"
#include "redex/disk.h"

namespace orv::db {
namespace {

using namespace testing;
using namespace std::chrono_literals;

std::vector<uint8_t> create_body(uint64_t id, std::string_view title, uint64_t now) {
  std::vector<uint8_t> b;
  put_varint(b, id);
  put_str(b, title);
  put_varint(b, now);
  return b;
}

TEST(Adapter, EmptyChannelThenFirstAppend) {
  Env env;
  auto r = env.manager(false);
  auto t = ok(TasksAdapter::open(*r, 7, false, env.runtime()));
  EXPECT_EQ(t.core().folded_through(), kNone);
  EXPECT_EQ(t.core().applied_through(), kNone);
  auto seq = ok(t.create(1, "abc", 5));
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(t.core().wait_for_seq(0), SeqWait::Reached);
  auto list = t.list({});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (Task{1, "abc", TaskStatus::Pending, 5, 5}));
}

TEST(Adapter, EventReadRawIsTheHandWrittenVector) {
  Env env;
  auto r = env.manager(false);
  auto t = ok(TasksAdapter::open(*r, 0x2a, false, env.runtime()));
  auto seq = ok(t.create(1, "abc", 5));
  auto events = t.core().file()->read_range(seq, seq + 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(hexs(events[0].payload.span()), "010000002a000000000000000000000000000000551e7fac010361626305");
  EXPECT_EQ(t.core().write_counter(), 1u);
}

TEST(Adapter, DecodeFailureSkipsAndBlocksTokensNotSeqWaits) {
  Env env;
  auto r = env.manager(false);
  auto file = channel(*r, "daduzo/tasks");
  for (uint64_t i = 0; i < 5; ++i) ok(file->append(raw_event(1, 9, i, create_body(i, "t", 1))));
  auto bad = raw_event(1, 9, 5, create_body(5, "t", 1));
  bad[20] ^= 0xff;
  ok(file->append(bad));                                             // seq 5
  ok(file->append(raw_event(1, 9, 6, create_body(6, "t", 1))));  // seq 6
  auto t = ok(TasksAdapter::open(*r, 9, false, env.runtime()));
  EXPECT_EQ(t.core().folded_through(), 6u);
  EXPECT_EQ(t.core().applied_through(), 4u);
  EXPECT_EQ(t.core().skipped(), 1u);
  EXPECT_EQ(t.count(), 6u);
  EXPECT_TRUE(t.core().wait_for_token({9, 4}, 0ms));
  auto w = t.core().wait_for_token({9, 5}, 0ms);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, TokenWaitError::Timeout);
  // The counter passed every own origin_seq.
  EXPECT_EQ(t.core().write_counter(), 7u);
  t.core().close();
  EXPECT_EQ(t.core().wait_for_seq(100), SeqWait::Stopped);
  auto s = t.core().wait_for_token({9, 5}, 1000ms);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "fold task stopped before reaching token seq (applied through 4)");
  ok(t.snapshot());
  // The state took seq 6 past the skipped one: a resume starts after it.
  EXPECT_EQ(ok(t.snapshot()).last_seq, std::optional<uint64_t>(6));
}

TEST(Adapter, TokenWaitsWrongOriginSaturationAndPoll) {
  Env env;
  auto r = env.manager(false);
  auto t = ok(TasksAdapter::open(*r, 0xcd, false, env.runtime()));
  auto wrong = t.core().wait_for_token({0xab, 0}, 0ms);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "token origin 00000000000000ab != adapter origin 00000000000000cd");
  // The wait counts the refusal; a look leaves counting to its caller.
  EXPECT_EQ(t.core().wrong_origin_waits(), 1u);
  EXPECT_FALSE(t.core().poll_token({0xab, 0}));
  EXPECT_EQ(t.core().wrong_origin_waits(), 1u);
  std::atomic<int> done{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 1024; ++i) {
    waiters.emplace_back([&] {
      // The probe below holds a place for a moment, so a waiter can be turned
      // away while it does: such a waiter comes back. No deadline: starting
      // 1024 threads can take minutes under a sanitizer on a busy machine.
      for (;;) {
        auto w = t.core().wait_for_token({0xcd, 0}, std::chrono::nanoseconds::max());
        if (!w && w.error().kind == TokenWaitError::Saturated) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        EXPECT_TRUE(w) << w.error().to_string();
        break;
      }
      done++;
    });
  }
  // Wait until every place is taken, then one more is refused at once.
  for (;;) {
    auto x = t.core().wait_for_token({0xcd, 0}, 0ms);
    if (!x && x.error().kind == TokenWaitError::Saturated) break;
    std::this_thread::sleep_for(1ms);
  }
  auto again = t.core().wait_for_token({0xcd, 0}, 0ms);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "read-your-writes wait-queue saturated; retry later");
  EXPECT_EQ(ok(t.core().poll_token({0xcd, 0})), SeqWait::TimedOut);
  ok(t.create(1, "x", 1));
  for (auto& w : waiters) w.join();
  EXPECT_EQ(done.load(), 1024);
  EXPECT_EQ(ok(t.core().poll_token({0xcd, 0})), SeqWait::Reached);
  EXPECT_TRUE(t.core().wait_for_token({0xcd, 0}, 0ms));
  EXPECT_EQ(t.core().wrong_origin_waits(), 1u);
}

// Every outcome of a token wait and what it adds to each counter: the two
// refusals count only themselves; a started wait counts as started, and as
// timed out only when its deadline passed, and its time goes into the total
// whatever its end (an abandoned one's too).
TEST(Adapter, TokenWaitCountersPerOutcome) {
  Env env;
  auto r = env.manager(false);
  FoldCore::Options o;
  o.file = channel(*r, "counters");
  o.config.max_token_waiters = 1;
  o.write_counter = std::make_shared<std::atomic<uint64_t>>(0);
  o.origin_hash = 5;
  o.state_lock = std::make_shared<WriterFirstLock>();
  o.apply = [](const redex::RedexEvent&) -> ApplyResult { return {}; };
  auto fold = FoldCore::start(std::move(o), env.runtime());
  auto held = std::make_shared<std::atomic<bool>>(false);
  std::promise<Result<void, ReadYourWritesError>> holder_out;
  std::thread holder;
  struct Step {
    const char* name;
    std::function<Result<void, ReadYourWritesError>()> run;
    std::optional<TokenWaitError> error;  // none: success
    FoldCore::TokenWaitCounters add;      // wait_ns: the least it grows by
  };
  const Step steps[] = {
      {"wrong origin", [&] { return fold->wait_for_token({6, 0}, 1s); }, TokenWaitError::WrongOrigin, {1, 0, 0, 0, 0}},
      {"timeout", [&] { return fold->wait_for_token({5, 0}, 20ms); }, TokenWaitError::Timeout, {0, 0, 1, 1, 20000000}},
      {"saturated",
       [&] {
         const uint64_t started = fold->token_wait_counters().started;
         holder = std::thread([&] { holder_out.set_value(fold->wait_for_token({5, 0}, 1h, held.get())); });
         // A wait is counted as started once it has its place. Asked before
         // that, this thread's own wait could hold the one place just when
         // the holder comes, and the holder would be the one refused.
         const auto give_up = std::chrono::steady_clock::now() + 10s;
         while (fold->token_wait_counters().started == started && std::chrono::steady_clock::now() < give_up) {
           std::this_thread::sleep_for(1ms);
         }
         return fold->wait_for_token({5, 0}, 0ms);
       },
       TokenWaitError::Saturated, {0, 1, 1, 0, 0}},
      {"abandoned",
       [&] {
         std::this_thread::sleep_for(5ms);
         held->store(true);
         fold->wake_waiters();
         holder.join();
         return holder_out.get_future().get();
       },
       TokenWaitError::Timeout, {0, 0, 0, 0, 5000000}},
      {"reached",
       [&] {
         EXPECT_TRUE(fold->append(1, [](std::vector<uint8_t>&) {}));
         return fold->wait_for_token({5, 0}, 10s);
       },
       std::nullopt, {0, 0, 1, 0, 0}},
      {"fold stopped",
       [&] {
         fold->close();
         return fold->wait_for_token({5, 1}, 10s);
       },
       TokenWaitError::Stopped, {0, 0, 1, 0, 0}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto before = fold->token_wait_counters();
    auto out = step.run();
    auto after = fold->token_wait_counters();
    if (step.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().kind, *step.error);
    } else {
      EXPECT_TRUE(out) << out.error().to_string();
    }
    EXPECT_EQ(after.wrong_origin - before.wrong_origin, step.add.wrong_origin);
    EXPECT_EQ(after.saturated - before.saturated, step.add.saturated);
    EXPECT_GE(after.wait_ns - before.wait_ns, step.add.wait_ns);
    EXPECT_EQ(after.started - before.started, step.add.started);
    EXPECT_EQ(after.timed_out - before.timed_out, step.add.timed_out);
    if (std::string_view(step.name) == "wrong origin") {
      EXPECT_EQ(after.wait_ns, before.wait_ns);
    }
  }
}

TEST(Adapter, CloseWithWaitersReportsHowFarTheFoldGot) {
  Env env;
  auto r = env.manager(false);
  auto t = ok(TasksAdapter::open(*r, 1, false, env.runtime()));
  for (int i = 0; i < 8; ++i) ok(t.create(static_cast<uint64_t>(i), "x", 1));
  ASSERT_EQ(t.core().wait_for_seq(7), SeqWait::Reached);
  uint64_t folded = 0;
  std::thread waiter([&] { EXPECT_EQ(t.core().wait_for_seq(9, std::nullopt, &folded), SeqWait::Stopped); });
  std::this_thread::sleep_for(20ms);
  t.core().close();
  waiter.join();
  EXPECT_EQ(DaduzoError::stopped_before(9, folded).to_string(), "fold stopped before seq 9; folded through Some(7)");
  auto refused = t.create(9, "y", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "adapter closed");
  t.core().close();
  EXPECT_EQ(t.count(), 8u);
}

TEST(Adapter, AbandonedWaitsLeaveWhileTheFoldRuns) {
  Env env;
  auto r = env.manager(false);
  auto t = ok(TasksAdapter::open(*r, 0xcd, false, env.runtime()));
  std::atomic<bool> abandoned{false};
  auto seq = std::async(std::launch::async, [&] { return t.core().wait_for_seq(100, std::nullopt, nullptr, &abandoned); });
  auto token = std::async(std::launch::async, [&] { return t.core().wait_for_token({0xcd, 100}, 3600s, &abandoned); });
  std::this_thread::sleep_for(20ms);
  abandoned = true;
  t.core().wake_waiters();
  bool left = seq.wait_for(60s) == std::future_status::ready && token.wait_for(60s) == std::future_status::ready;
  if (!left) t.core().close();  // lets the test end
  ASSERT_TRUE(left);
  EXPECT_EQ(seq.get(), SeqWait::TimedOut);
  auto w = token.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, TokenWaitError::Timeout);
  EXPECT_TRUE(t.core().is_running());
}

TEST(Adapter, LagCatchUpFoldsEverySeqOnce) {
  Env env;
  auto r = env.manager(false);
  // A tail of two events forces the fold off its subscription again and again.
  auto file = channel(*r, "daduzo/tasks", false, 2);
  auto t = ok(TasksAdapter::open(*r, 3, false, env.runtime()));
  std::thread writer([&] {
    for (uint64_t i = 0; i < 10000; ++i) ok(t.create(i, "t", i));
  });
  writer.join();
  ASSERT_EQ(t.core().wait_for_seq(9999), SeqWait::Reached);
  EXPECT_EQ(t.count(), 10000u);
  EXPECT_EQ(t.core().applied_through(), 9999u);
  EXPECT_EQ(t.core().skipped(), 0u);
  EXPECT_TRUE(t.core().is_running());
}

TEST(Adapter, ConcurrentCreatesGetDistinctSeqsAndCounters) {
  Env env;
  auto r = env.manager(false);
  auto t = ok(TasksAdapter::open(*r, 5, false, env.runtime()));
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (uint64_t i = 0; i < 1000; ++i) ok(t.create(static_cast<uint64_t>(k) * 1000 + i, "x", 1));
    });
  }
  for (auto& th : threads) th.join();
  auto events = t.core().file()->read_range(0, 8000);
  ASSERT_EQ(events.size(), 8000u);
  std::vector<bool> seen(8000);
  for (const auto& e : events) {
    uint64_t c = EventMeta::read(e.payload.span()).origin_seq;
    ASSERT_LT(c, 8000u);
    EXPECT_FALSE(seen[c]);
    seen[c] = true;
  }
  ASSERT_EQ(t.core().wait_for_seq(7999), SeqWait::Reached);
  EXPECT_EQ(t.count(), 8000u);
}

TEST(Adapter, ReplayRaisesCounterAboveOwnEvents) {
  Env env;
  auto r = env.manager(false);
  auto file = channel(*r, "daduzo/tasks");
  for (uint64_t i = 0; i < 8; ++i) ok(file->append(raw_event(1, 11, i, create_body(i, "t", 1))));
  ok(file->append(raw_event(1, 12, 500, create_body(99, "other", 1))));
  auto t = ok(TasksAdapter::open(*r, 11, false, env.runtime()));
  EXPECT_EQ(t.core().write_counter(), 8u);
  auto seq = ok(t.create(100, "n", 1));
  auto ev = file->read_range(seq, seq + 1);
  EXPECT_EQ(EventMeta::read(ev[0].payload.span()).origin_seq, 8u);
}

// Flips the last payload byte of the `record`-th event of a closed channel.
void corrupt_payload(const std::filesystem::path& gen, size_t record) {
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto idx = read(gen / "idx");
  auto e = redex::decode_idx_record(idx.data() + redex::idx_record_offset(record)).entry;
  auto dat = read(gen / "dat");
  dat.at(e.payload_offset + e.payload_len - 1) ^= 0xff;
  std::ofstream out(gen / "dat", std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(dat.data()), static_cast<std::streamsize>(dat.size()));
}

// A record recovery leaves out holds the applied watermark for good: every
// token at or past it is told so at once, whatever its deadline, while the
// fold and wait_for_seq go on past the hole.
TEST(Adapter, ACorruptMiddleRecordFailsTokensPastIt) {
  Env env;
  {
    auto r = env.manager();
    auto t = ok(TasksAdapter::open(*r, 9, true, env.runtime()));
    for (uint64_t i = 0; i < 4; ++i) ok(t.create(i, "task", 1));
    ASSERT_EQ(t.core().wait_for_seq(3), SeqWait::Reached);
    t.core().close();
    ok(t.core().file()->close());
  }
  corrupt_payload(env.dir / "daduzo" / "tasks" / "v0000000001", 1);
  auto r = env.manager();
  auto t = ok(TasksAdapter::open(*r, 9, true, env.runtime()));
  EXPECT_EQ(t.core().folded_through(), 3u);
  EXPECT_EQ(t.core().applied_through(), 0u);
  EXPECT_EQ(t.core().held_at(), 1u);
  EXPECT_TRUE(t.core().wait_for_token({9, 0}, 0ms));
  uint64_t later = ok(t.create(9, "after", 2));
  ASSERT_EQ(t.core().wait_for_seq(later), SeqWait::Reached);
  for (uint64_t seq : {uint64_t{1}, uint64_t{3}, later}) {
    std::string want = "token seq " + std::to_string(seq) +
                       " can never be applied: the channel's record at seq 1 is corrupt and was left out when the "
                       "channel was opened (applied through 0)";
    for (auto deadline : {std::chrono::nanoseconds(0), std::chrono::nanoseconds::max()}) {
      auto w = t.core().wait_for_token({9, seq}, deadline);
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().kind, TokenWaitError::Unreachable);
      EXPECT_EQ(w.error().to_string(), want);
    }
    auto look = t.core().poll_token({9, seq});
    ASSERT_FALSE(look);
    EXPECT_EQ(look.error().to_string(), want);
  }
  EXPECT_EQ(t.count(), 4u);  // 0, 2, 3 and the later one
  // A snapshot resumes after the last event its state took, past the hole:
  // from the hole it would apply those events again.
  EXPECT_EQ(ok(t.snapshot()).last_seq, std::optional<uint64_t>(later));
}

// Events the channel no longer holds (dropped before the fold started) hold
// the watermark the same way; the error says they are missing, not corrupt.
TEST(Adapter, EventsNoLongerHeldFailTokensPastThem) {
  Env env;
  auto r = env.manager(false);
  redex::RedexFileConfig c;
  c.retention_max_events = 2;
  auto file = ok(r->open_file(*wire::ChannelName::parse("daduzo/tasks"), c));
  for (uint64_t i = 0; i < 5; ++i) ok(file->append(raw_event(1, 9, i, create_body(i, "t", 1))));
  ASSERT_TRUE(file->enforce_retention_checked());
  auto t = ok(TasksAdapter::open(*r, 9, false, env.runtime()));
  EXPECT_EQ(t.core().folded_through(), 4u);
  EXPECT_EQ(t.core().applied_through(), kNone);
  auto w = t.core().wait_for_token({9, 3}, std::chrono::nanoseconds::max());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().to_string(), "token seq 3 can never be applied: seq 0 is not in the channel (nothing applied)");
}

// OrvDb's close returns once the folds have let their channels go: with the
// manager dropped, the same directory opens again at once, round after round.
TEST(OrvDbClose, TheDirectoryOpensAgainAtOnce) {
  Env env;
  OrvDbOptions o{.origin_hash = 5, .persistent = true, .with_tasks = true, .with_memories = true};
  for (uint64_t round = 0; round < 25; ++round) {
    auto r = env.manager();
    auto opened = OrvDb::open(*r, o, env.runtime());
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().to_string();
    auto seq = ok(opened->tasks()->create(round + 1, "r", 1));
    ASSERT_EQ(opened->tasks()->core().wait_for_seq(seq), SeqWait::Reached);
    EXPECT_EQ(opened->tasks()->count(), round + 1);
    EXPECT_TRUE(opened->close());
    EXPECT_FALSE(opened->tasks()->core().is_running());
    opened = fail(OrvDbError{});
    r.reset();
  }
}

// An open whose memories model fails after its tasks model opened stops the
// tasks fold before it returns: with the manager dropped, the directory
// opens again at once (a retry once the cause is mended must not be told
// that another manager holds it).
TEST(OrvDbOpen, AMemoriesFailureLetsTheTasksChannelGoBeforeItReturns) {
  Env env;
  {
    auto r = env.manager();
    auto first = ok(OrvDb::open(*r, {.origin_hash = 5, .persistent = true, .with_memories = true}, env.runtime()));
    EXPECT_TRUE(first.close());
  }
  const auto checkpoint = env.dir.path() / "daduzo" / "memories" / "daduzo.snapshot";
  OrvDbOptions both{.origin_hash = 5, .persistent = true, .with_tasks = true, .with_memories = true};
  for (uint64_t round = 0; round < 25; ++round) {
    { std::ofstream empty(checkpoint, std::ios::binary | std::ios::trunc); }
    {
      auto r = env.manager();
      auto refused = OrvDb::open(*r, both, env.runtime());
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().to_string(),
                "daduzo: redex: decode failed: DaduZO checkpoint: Hit the end of buffer, expected more data");
    }
    std::filesystem::remove(checkpoint);
    auto r = env.manager();
    auto opened = OrvDb::open(*r, both, env.runtime());
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().to_string();
    auto seq = ok(opened->tasks()->create(round + 1, "r", 1));
    ASSERT_EQ(opened->tasks()->core().wait_for_seq(seq), SeqWait::Reached);
    EXPECT_EQ(opened->tasks()->count(), round + 1);
    EXPECT_TRUE(opened->close());
  }
}

}  // namespace
}  // namespace orv::db
