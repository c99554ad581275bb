// The task table on its own: waiters of a pending launch, releases, the
// slot that releases an abandoned submission, retention, terminal states
// and the runner's cancellation.
#include <gtest/gtest.h>

#include "a2a/service/task_table.h"
#include "common/async.h"
#include "support/test_runtime.h"

namespace orv::a2a {
namespace {

using orv::testing::TestRuntime;

// Equal arguments give equal briefs, which the table needs to see a repeat and not a conflict.
TaskBrief plain_brief(std::string id, std::string prompt = "p") {
  TaskBrief b;
  b.task_id = std::move(id);
  b.prompt = std::move(prompt);
  return b;
}

const AdmissionOwner kOwner = AdmissionOwner::peer(9);

// Each case registers one brief twice, ends the launch in its own way and registers a third time.
// The second registration is the waiter whose outcome is checked.
TEST(A2aTaskTable, WaitersOfAPendingLaunchHearTheOneOutcome) {
  struct Case {
    std::string name;
    std::function<void(A2aTaskTable&)> end;
    LaunchOutcome::Kind kind;
    std::string text;
    // Whether the table still holds the first entry once end has run.
    bool entry_left;
  };
  std::vector<Case> cases = {
      {"launched", [](A2aTaskTable& t) { ASSERT_TRUE(t.mark_launched(kOwner, "t", 60, 100)); },
       LaunchOutcome::Kind::Started, "t", true},
      {"released without an outcome", [](A2aTaskTable& t) { t.release_unlaunched(kOwner, "t", std::nullopt); },
       LaunchOutcome::Kind::Declined, "the reservation was released without launching", false},
      {"released with a refusal",
       [](A2aTaskTable& t) {
         t.release_unlaunched(kOwner, "t", LaunchOutcome::refused("no", FailureSchematic::no_reservation("c")));
       },
       LaunchOutcome::Kind::Refused, "no", false},
      {"slot dropped armed", [](A2aTaskTable& t) { LaunchSlot slot(t.shared_from_this(), kOwner, "t"); },
       LaunchOutcome::Kind::Declined, "the reservation was released without launching", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = std::make_shared<A2aTaskTable>();
    ASSERT_EQ(table->register_task(kOwner, plain_brief("t"), 100).kind, A2aTaskTable::RegisterKind::Fresh);
    auto second = table->register_task(kOwner, plain_brief("t"), 100);
    ASSERT_EQ(second.kind, A2aTaskTable::RegisterKind::InFlight);
    c.end(*table);
    auto third = table->register_task(kOwner, plain_brief("t"), 100);
    // No wait is needed, as end has published before it returned.
    auto got = second.waiter->try_take();
    // The outer check says that an answer has arrived, the inner one that it is an outcome and not
    // Closed.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->kind, c.kind);
    EXPECT_EQ((*got)->text, c.text);
    // After a release the third registration has put the id back, so find succeeds in both kinds
    // of case.
    EXPECT_EQ(table->find(kOwner, "t").has_value(), c.entry_left || third.kind == A2aTaskTable::RegisterKind::Fresh);
    // After a launch the id is a duplicate; after a release it registers afresh.
    EXPECT_EQ(third.kind, c.entry_left ? A2aTaskTable::RegisterKind::Duplicate : A2aTaskTable::RegisterKind::Fresh);
  }
}

// Once launched, an entry survives both the end of a disarmed slot and a direct release.
TEST(A2aTaskTable, ReleaseAfterLaunchAndDisarmedSlotsChangeNothing) {
  auto table = std::make_shared<A2aTaskTable>();
  table->register_task(kOwner, plain_brief("t"), 100);
  {
    LaunchSlot slot(table, kOwner, "t");
    table->mark_launched(kOwner, "t", 60, 100);
    slot.disarm();
  }
  // The launch field is already empty, so this returns early and the late outcome reaches nobody.
  table->release_unlaunched(kOwner, "t", LaunchOutcome::declined("late"));
  auto snap = table->find(kOwner, "t");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->state, TaskState::accepted());
  // The prompt alone differs, which is enough for a conflict; under another owner the same id is a
  // separate entry.
  EXPECT_EQ(table->register_task(kOwner, plain_brief("t", "other"), 100).kind, A2aTaskTable::RegisterKind::Conflict);
  EXPECT_EQ(table->register_task(AdmissionOwner::peer(10), plain_brief("t", "other"), 100).kind,
            A2aTaskTable::RegisterKind::Fresh);
}

TEST(A2aTaskTable, TerminalStatesAreFinalAndKeptForTheirRetention) {
  auto table = std::make_shared<A2aTaskTable>();
  int hooked = 0;
  TerminalStateHook hook = [&](const AdmissionOwner&, const std::string&, const TaskState& s) {
    ++hooked;
    EXPECT_EQ(s, TaskState::completed("r"));
  };
  table->register_task(kOwner, plain_brief("t"), 100);
  table->mark_launched(kOwner, "t", 60, 100);
  table->set_state(kOwner, "t", TaskState::running(), 100, hook);
  table->set_state(kOwner, "t", TaskState::completed("r"), 100, hook);
  // The task is already completed, so this write is dropped and the hook is not called again; the
  // count stays at 1.
  table->set_state(kOwner, "t", TaskState::failed("late"), 100, hook);
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(table->find(kOwner, "t")->state, TaskState::completed("r"));
  EXPECT_FALSE(table->cancel(kOwner, "t"));
  // Registering another id is what triggers pruning. The task finished at 100 with retention 60,
  // so its expiry is 160: now = 160 keeps it and 161 removes it.
  table->register_task(kOwner, plain_brief("other"), 160);
  EXPECT_TRUE(table->find(kOwner, "t")) << "age 60 is within a 60-second retention";
  table->register_task(kOwner, plain_brief("other2"), 161);
  EXPECT_FALSE(table->find(kOwner, "t"));
}

// Ignores its token, so a cancelled run that sleeps can end early only through the race in
// run_task, not by the executor's cooperation.
class WaitingExecutor final : public TaskExecutor {
 public:
  int runs = 0;
  bool at_once = false;  // answers without waiting
  asio::awaitable<Result<std::string, std::string>> run(TaskBrief, CancellationToken) override {
    // Counted before the first wait, so a run that is cancelled straight away still shows up.
    ++runs;
    if (at_once) co_return std::string("done");
    // Far longer than a test should take: if the cancel failed to end the wait, the join below
    // would hang.
    co_await sleep_for(std::chrono::hours(1));
    co_return std::string("never");
  }
};

// A cancel that comes before the runner starts still hands the task to the
// executor, whose answer is then discarded; the task ends cancelled.
TEST(A2aTaskTable, TheRunnerEndsCancelledWhenCancelled) {
  TestRuntime rt;
  struct Case {
    const char* name;
    bool before;
    bool at_once;
  };
  for (const Case c : {Case{"cancelled before the start", true, false},
                       Case{"cancelled before the start, executor answers at once", true, true},
                       Case{"cancelled while running", false, false}}) {
    SCOPED_TRACE(c.name);
    const bool before = c.before;
    auto table = std::make_shared<A2aTaskTable>();
    auto executor = std::make_shared<WaitingExecutor>();
    executor->at_once = c.at_once;
    table->register_task(kOwner, plain_brief("t"), 100);
    auto token = table->mark_launched(kOwner, "t", 60, 100);
    ASSERT_TRUE(token);
    if (before) {
      EXPECT_TRUE(table->cancel(kOwner, "t"));
    }
    // The null hook becomes an empty function, which set_state skips.
    auto job = spawn(rt.runtime(), A2aTaskTable::run_task(table, executor, kOwner, plain_brief("t"), *token, nullptr));
    // Waits for the runner's own write of running, so that the cancel meets a started task and not
    // one still accepted.
    if (!before) {
      while (table->find(kOwner, "t")->state != TaskState::running()) std::this_thread::yield();
      EXPECT_TRUE(table->cancel(kOwner, "t"));
    }
    // The final state is written before the coroutine ends, so after the join it can be read
    // without polling.
    ASSERT_TRUE(job.join_blocking());
    EXPECT_EQ(table->find(kOwner, "t")->state, TaskState::cancelled());
    // One run in all three cases, also where the cancel came before the start.
    EXPECT_EQ(executor->runs, 1);
    // Cancelled is terminal, so there is nothing left to signal.
    EXPECT_FALSE(table->cancel(kOwner, "t"));
  }
}

}  // namespace
}  // namespace orv::a2a
