/*
 * Drives the tasks model from outside: events are appended through the adapter or built by hand,
 * and the folded state is checked through lists, snapshots and watches. An append returns a seq
 * while folding goes on separately, so the tests wait for that seq before they read. The fold,
 * snapshot and filter tests pin exact values and bytes, so a change of format or ordering shows up
 * here. The crash test edits a channel's data file between two opens, and the watch tests check
 * when a reader gets a list, times out or is told to stop.
 */
#include "db/tasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "db/test_support.h"

namespace orv::db {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Member order matters: `r` and `t` are built from `env` and `t` from `r`, and they are destroyed
// in reverse, so the adapter goes before its manager and the runtime.
struct TasksFixture : ::testing::Test {
  Env env;
  std::unique_ptr<redex::Redex> r = env.manager(false);
  TasksAdapter t = ok(TasksAdapter::open(*r, 1, false, env.runtime()));
  // Waits until the fold has applied `seq`, and with it all earlier events. A failed ASSERT here
  // leaves only this helper, not the calling test.
  void settle(uint64_t seq) { ASSERT_EQ(t.core().wait_for_seq(seq), SeqWait::Reached); }
};

// Task 1 shows that a rename after completion keeps the status and moves only updated_ns (10, 20,
// then 30). Task 2 shows that a second create replaces the record whole: its title, status and
// both times start afresh at 40.
TEST_F(TasksFixture, FoldRules) {
  ok(t.create(1, "a", 10));
  ok(t.complete(1, 20));
  ok(t.rename(1, "b", 30));
  ok(t.create(2, "a", 10));
  ok(t.complete(2, 20));
  ok(t.create(2, "c", 40));
  // Events for ids that do not exist are accepted by the log and change nothing, so 77 and 78 must
  // not appear in the list.
  ok(t.rename(77, "ghost", 1));
  ok(t.complete(77, 1));
  settle(ok(t.remove(78)));
  TasksFilter f;
  f.order_by = ListOrder::IdAsc;
  auto list = t.list(f);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Task{1, "b", TaskStatus::Completed, 10, 30}));
  EXPECT_EQ(list[1], (Task{2, "c", TaskStatus::Pending, 40, 40}));
  EXPECT_EQ(tasks_json(list),
            R"([{"id":1,"title":"b","status":"completed","created_ns":10,"updated_ns":30},)"
            R"({"id":2,"title":"c","status":"pending","created_ns":40,"updated_ns":40}])");
  EXPECT_EQ(tasks_json({}), "[]");
}

// Calls apply directly, without a channel or runtime, so the error of a single event can be
// examined.
TEST(TasksFold, BodyFailuresAndUnknownKinds) {
  TasksState s;
  auto ev = [](std::vector<uint8_t> payload, uint64_t seq) {
    redex::RedexEvent e;
    e.payload = redex::Bytes::copy_of(payload);
    e.entry.seq = seq;
    return e;
  };
  // Kind 9 is unknown to the fold and counts as success, so an unfamiliar event does not stop it.
  EXPECT_TRUE(TasksTraits::apply(s, ev(raw_event(9, 1, 0, {}), 0)));
  auto empty_create = TasksTraits::apply(s, ev(raw_event(1, 1, 0, {}), 0));
  ASSERT_FALSE(empty_create);
  EXPECT_EQ(empty_create.error().error.text, "Hit the end of buffer, expected more data");
  // The body reads as id 1, title length 1, title byte 0xff. That byte cannot occur in UTF-8, so
  // decoding stops at the title.
  auto bad_utf8 = TasksTraits::apply(s, ev(raw_event(1, 1, 0, {1, 1, 0xff, 5}), 0));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().error.text, "Tried to parse invalid utf-8");
  // Neither failed create may leave a half-filled task behind.
  EXPECT_TRUE(s.empty());
}

TEST_F(TasksFixture, SnapshotBytesAndRoundTrip) {
  auto empty = ok(t.snapshot());
  // A leading 0, then the state's length 1, then the state itself: a single 00 for zero tasks.
  EXPECT_EQ(hexs(empty.bytes), "000100");
  EXPECT_FALSE(empty.last_seq);
  ok(t.create(1, "a", 10));
  settle(ok(t.create(2, "bb", 11)));
  auto snap = ok(t.snapshot());
  // Seqs start at 0, so two events end at seq 1. The empty snapshot above has no last_seq at all,
  // which keeps "nothing folded" apart from "seq 0 folded".
  EXPECT_EQ(snap.last_seq, std::optional<uint64_t>(1));
  auto r2 = env.manager(false);
  auto back = ok(TasksAdapter::open_from_snapshot(*r2, 1, snap.bytes, snap.last_seq, false, env.runtime()));
  TasksFilter f;
  f.order_by = ListOrder::IdAsc;
  EXPECT_EQ(back.list(f), t.list(f));
  // The fresh manager holds none of the old events, so the counter comes from the snapshot:
  // last_seq 1 plus one.
  EXPECT_EQ(back.core().write_counter(), 2u);
  // Resuming needs the seq after last_seq, and the largest u64 has none.
  auto bad = TasksAdapter::open_from_snapshot(*r2, 1, snap.bytes, kNone, false, env.runtime());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "redex: decode failed: snapshot last_seq at u64::MAX; cannot resume");
  // A state entry with status 2.
  auto status2 = unhex("0009" "01" "01" "01" "00" "02" "00" "00");
  // Sets the length to the 7 bytes that follow the two header bytes. With a matching length the
  // unwrap succeeds, and the refusal comes from decoding the state.
  status2[1] = static_cast<uint8_t>(status2.size() - 2);
  auto refused = TasksAdapter::open_from_snapshot(*r2, 1, status2, std::nullopt, false, env.runtime());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("deserialize snapshot: "), std::string::npos);
  // The header promises five state bytes and none follow, so this fails one stage earlier, in the
  // unwrap.
  auto truncated = TasksAdapter::open_from_snapshot(*r2, 1, unhex("0005"), std::nullopt, false, env.runtime());
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().to_string(),
            "redex: decode failed: tasks snapshot unwrap: Hit the end of buffer, expected more data");
}

TEST_F(TasksFixture, RestoreWithLastSeqAppliesOnlyLaterEvents) {
  for (uint64_t i = 0; i < 15; ++i) ok(t.create(i, "t" + std::to_string(i), i));
  settle(14);
  // A snapshot whose state holds only task 100, taken "at" seq 9.
  TasksState s{{100, Task{100, "kept", TaskStatus::Pending, 1, 1}}};
  std::vector<uint8_t> state;
  TasksTraits::encode_state(s, state);
  std::vector<uint8_t> bytes;
  // The wrapper is put together by hand so that the state can disagree with the channel: a fold
  // that replayed seqs 0 to 9 would show tasks 0 to 9 as well.
  put_varint(bytes, 0);
  put_varint(bytes, state.size());
  bytes.insert(bytes.end(), state.begin(), state.end());
  // Opened on the same manager, so the channel still holds all 15 events. Folding resumes at seq
  // 10 and adds five tasks to the restored one.
  auto back = ok(TasksAdapter::open_from_snapshot(*r, 1, bytes, 9, false, env.runtime()));
  EXPECT_EQ(back.count(), 6u);  // 100 and 10..14
  EXPECT_EQ(back.core().folded_through(), 14u);
  // Seq 3 was not applied by this model, but the snapshot covers it, so waiting for it must return
  // at once.
  EXPECT_EQ(back.core().wait_for_seq(3), SeqWait::Reached);
}

TEST_F(TasksFixture, FiltersTable) {
  ok(t.create(1, "xabcx", 10));
  ok(t.create(2, "xAbCx", 20));
  ok(t.create(3, "", 30));
  ok(t.create(4, "Straße", 40));
  ok(t.create(5, "STRASSE", 50));
  ok(t.create(6, "\xE2\x84\xAA" "elvin", 60));  // KELVIN SIGN
  // Moves only task 2's updated_ns, from 20 to 25, which the last filter below relies on.
  settle(ok(t.complete(2, 25)));
  auto ids = [&](TasksFilter f) {
    // Sorts by id unless the case names an order, so the expected vectors do not depend on the
    // state's own iteration order.
    f.order_by = f.order_by.value_or(ListOrder::IdAsc);
    std::vector<uint64_t> out;
    for (const auto& x : t.list(f)) out.push_back(x.id);
    return out;
  };
  TasksFilter f;
  // An ASCII needle ignores ASCII case on both sides, so "xabcx" and "xAbCx" both match.
  f.title_contains.emplace("ABC");
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{1, 2}));
  // An empty needle matches every title, the empty one of task 3 included.
  f.title_contains.emplace("");
  EXPECT_EQ(ids(f).size(), 6u);
  // Lower-casing keeps ß as one letter and does not expand it to "ss", so "STRASSE" is not found.
  f.title_contains.emplace("STRAßE");
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{4}));
  // Title 6 starts with the bytes E2 84 AA, not with an ASCII k, and the byte comparison does not
  // fold one into the other.
  f.title_contains.emplace("k");
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{}));
  // The sign lower-cases to an ASCII k, so the byte rule applies.
  f.title_contains.emplace("\xE2\x84\xAA");
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{}));
  // Lower-cased, this needle is plain "kelvin", so it falls under the byte rule too and misses
  // even the title it was copied from.
  f.title_contains.emplace("\xE2\x84\xAA" "ELVIN");
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{}));
  f.title_contains.emplace("E\xC3\x9F");  // "Eß": non-ASCII, searched in the lower-cased title
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{}));
  // Lower-cased this is "aß", which occurs in "straße"; "eß" above does not.
  f.title_contains.emplace("A\xC3\x9F");
  EXPECT_EQ(ids(f), (std::vector<uint64_t>{4}));
  TasksFilter g;
  g.status = TaskStatus::Completed;
  EXPECT_EQ(ids(g), (std::vector<uint64_t>{2}));
  TasksFilter h;
  // Both bounds are inclusive: 20 to 20 still finds the task created at 20, while 21 to 20 is an
  // empty range rather than an error.
  h.created_after_ns = 20;
  h.created_before_ns = 20;
  EXPECT_EQ(ids(h), (std::vector<uint64_t>{2}));
  h.created_after_ns = 21;
  EXPECT_EQ(ids(h), (std::vector<uint64_t>{}));
  TasksFilter l;
  l.order_by = ListOrder::CreatedDesc;
  // The limit cuts after sorting, so the two newest remain. A limit of 0 means no rows, not
  // "unlimited".
  l.limit = 2;
  EXPECT_EQ(ids(l), (std::vector<uint64_t>{6, 5}));
  l.limit = 0;
  EXPECT_EQ(ids(l), (std::vector<uint64_t>{}));
  TasksFilter u;
  // Task 2 was created at 20 but updated at 25, so it sits on the lower bound; task 4 at 40 sits
  // on the upper one.
  u.updated_after_ns = 25;
  u.updated_before_ns = 40;
  u.order_by = ListOrder::UpdatedAsc;
  EXPECT_EQ(ids(u), (std::vector<uint64_t>{2, 3, 4}));
}

TEST_F(TasksFixture, WatchFirstItemThenCoalescedChanges) {
  auto w = t.watch({});
  std::vector<Task> got;
  // The first item is handed out even though it is empty, so a reader gets a starting point
  // without waiting for a change.
  ASSERT_EQ(w->next(in_ms(1000), got), TaskWatch::Step::Next);
  EXPECT_TRUE(got.empty());
  for (uint64_t i = 0; i < 1000; ++i) ok(t.create(i, "x", i));
  settle(999);
  int lists = 0;
  // A timeout leaves `got` untouched, so after the loop it still holds the last list handed out.
  for (;;) {
    auto step = w->next(in_ms(200), got);
    if (step != TaskWatch::Step::Next) break;
    ++lists;
  }
  EXPECT_GE(lists, 1);
  // 1000 events were folded before the reader asked again, so a list per event would mean that
  // changes are not being merged.
  EXPECT_LT(lists, 100);
  TasksFilter all;
  all.order_by = ListOrder::IdAsc;
  EXPECT_EQ(got, t.list(all));
}

TEST_F(TasksFixture, WatchFilterAndSnapshotAndWatch) {
  ok(t.create(1, "a", 1));
  settle(ok(t.create(2, "b", 1)));
  TasksFilter pending;
  pending.status = TaskStatus::Pending;
  auto [snap, w] = t.snapshot_and_watch(pending);
  ASSERT_EQ(snap.size(), 2u);
  std::vector<Task> got;
  // The watch's first list equals the returned snapshot and is therefore held back; without that
  // the caller would see the same list twice.
  EXPECT_EQ(w->next(in_ms(50), got), TaskWatch::Step::TimedOut);
  settle(ok(t.complete(1, 2)));
  ASSERT_EQ(w->next(in_ms(2000), got), TaskWatch::Step::Next);
  ASSERT_EQ(got.size(), 1u);
  // Completing task 1 takes it out of the pending filter, which changes the list although nothing
  // was removed from the state.
  EXPECT_EQ(got[0].id, 2u);
  // A change the filter excludes yields nothing.
  settle(ok(t.rename(1, "renamed", 3)));
  EXPECT_EQ(w->next(in_ms(50), got), TaskWatch::Step::TimedOut);
  // Closing from another thread ends a blocked reader.
  std::thread closer([&, w = w] {
    // Gives the main thread time to block in next(), so that close() has a waiting reader to wake.
    std::this_thread::sleep_for(30ms);
    w->close();
  });
  EXPECT_EQ(w->next(std::nullopt, got), TaskWatch::Step::End);
  closer.join();
  // The end is lasting: a further call without a deadline returns at once instead of blocking.
  EXPECT_EQ(w->next(std::nullopt, got), TaskWatch::Step::End);
}

// A crash can leave the channel's last records without their payloads
// (the index reached the disk, the data did not). The open recovers the
// channel without them, and the model opens on what is left, whether its
// fold follows the channel's tail or first reads the channel in ranges
// (more events than a tail holds): before, the open waited for good on a
// seq no event will ever carry, or failed with "fold stopped before".
TEST(TasksOpen, OpensOnWhatIsLeftWhenACrashLostTheLastEvents) {
  for (const size_t n : {size_t(5), size_t(1100)}) {
    SCOPED_TRACE(n);
    Env env;
    {
      auto r = env.manager(true);
      auto t = ok(TasksAdapter::open(*r, 1, true, env.runtime()));
      uint64_t last = 0;
      for (size_t i = 1; i <= n; ++i) last = ok(t.create(i, "task " + std::to_string(i), i));
      // The fold is waited for, then the model and its file are closed and the manager destroyed,
      // so nothing still writes to the file when it is cut below.
      ASSERT_EQ(t.core().wait_for_seq(last), SeqWait::Reached);
      t.core().close();
      ok(t.core().file()->close());
    }
    const auto dat = env.dir.path() / "daduzo" / "tasks" / "v0000000001" / "dat";
    ASSERT_TRUE(std::filesystem::exists(dat));
    // Cuts into the last payload only. The index still lists n events, but the data for seq n - 1
    // is incomplete.
    std::filesystem::resize_file(dat, std::filesystem::file_size(dat) - 3);
    auto r = env.manager(true);
    auto t = TasksAdapter::open(*r, 1, true, env.runtime());
    ASSERT_TRUE(t) << t.error().to_string();
    TasksFilter f;
    f.order_by = ListOrder::IdAsc;
    auto tasks = t->list(f);
    ASSERT_EQ(tasks.size(), n - 1);
    EXPECT_EQ(tasks.back().title, "task " + std::to_string(n - 1));
    // The next write lands after the lost one and is folded.
    const uint64_t seq = ok(t->create(n + 1, "after", n + 1));
    // The n creates used seqs 0 to n - 1. The next write gets n, so the lost event's seq is not
    // given out again.
    EXPECT_EQ(seq, n);
    EXPECT_EQ(t->core().wait_for_seq(seq), SeqWait::Reached);
    EXPECT_EQ(t->list(f).size(), n);
  }
}

TEST(TasksWatch, EndsWhenTheAdapterGoes) {
  Env env;
  auto r = env.manager(false);
  std::shared_ptr<TaskWatch> w;
  {
    auto t = ok(TasksAdapter::open(*r, 1, false, env.runtime()));
    w = t.watch({});
    t.core().close();
    // Nothing was written, so seq 0 cannot arrive any more; Stopped shows that the fold has ended
    // before the adapter is dropped.
    ASSERT_EQ(t.core().wait_for_seq(0), SeqWait::Stopped);
  }
  std::vector<Task> got;
  // next() hands out the pending first list before it looks at the hub, so the reader gets it even
  // though the model has gone. The end comes with the following call.
  EXPECT_EQ(w->next(in_ms(1000), got), TaskWatch::Step::Next);
  EXPECT_EQ(w->next(in_ms(5000), got), TaskWatch::Step::End);
}

// A reader waiting without a deadline is let go when the model closes,
// though the adapter (and with it the fold's state) is still held.
TEST(TasksWatch, EndsWhenItsModelClosesWhileTheAdapterIsHeld) {
  Env env;
  auto r = env.manager(false);
  auto t = ok(TasksAdapter::open(*r, 1, false, env.runtime()));
  auto w = t.watch({});
  std::vector<Task> got;
  // Takes the first item here, so that the reader thread's call has nothing pending and really
  // blocks.
  ASSERT_EQ(w->next(in_ms(1000), got), TaskWatch::Step::Next);
  std::promise<TaskWatch::Step> step;
  auto ended = step.get_future();
  std::thread reader([&] {
    std::vector<Task> later;
    step.set_value(w->next(std::nullopt, later));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  t.core().close();
  const bool returned = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) w->close();  // let the reader go, so the test fails rather than hangs
  // Must come before the ASSERT: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  reader.join();
  ASSERT_TRUE(returned);
  EXPECT_EQ(ended.get(), TaskWatch::Step::End);
}

}  // namespace
}  // namespace orv::db
