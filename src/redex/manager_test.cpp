/*
 * Exercises how a manager opens channels: one shared channel per name, refusals worded exactly,
 * and directories on disk that a later manager reads back. The tests work through a fixture
 * holding an environment and one manager. Tests of persistence append through one manager, let go
 * of its channels, then open the same names through a new manager, so what they read has passed
 * through recovery. That order matters, because opening a persistent channel takes an exclusive
 * lock on its directory.
 */
#include "redex/manager.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <thread>

#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;
namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the manager goes before the environment whose
// directory and runtime it uses.
struct Manager : ::testing::Test {
  Env env;
  std::unique_ptr<Redex> redex = env.manager();
};

TEST_F(Manager, OneNameOneChannel) {
  RedexFileConfig first;
  first.retention_max_events = 3;
  auto a = ok(redex->open_file(name("one"), first));
  RedexFileConfig other;
  other.tail_capacity = 5;
  auto b2 = redex->open_file(name("one"), other);  // different settings: ignored
  ASSERT_TRUE(b2);
  EXPECT_EQ(a.get(), b2->get());
  EXPECT_EQ((*b2)->config().retention_max_events, 3u);
  ASSERT_TRUE(a->append(b("x")));
  // The event went in through the first handle, so a length of 1 here shows shared state, not just
  // equal settings.
  EXPECT_EQ((*b2)->len(), 1u);
}

TEST_F(Manager, ConcurrentFirstOpensBuildOneChannel) {
  std::vector<std::shared_ptr<RedexFile>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread writes its own slot of a vector sized beforehand, so the results need no lock; i
    // is captured by value because the loop goes on changing it.
    threads.emplace_back([&, i] { got[i] = ok(redex->open_file(name("race/open"), persistent())); });
  }
  for (auto& t : threads) t.join();
  for (const auto& f : got) EXPECT_EQ(f.get(), got[0].get());
}

TEST_F(Manager, AReopenMayAskForLessDurabilityNeverMore) {
  auto mem = ok(redex->open_file(name("mem"), RedexFileConfig{}));
  auto r = redex->open_file(name("mem"), persistent());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "channel error: reopen of 'mem' asked for persistent=true; the original opened in memory only");

  // EveryN(10) is the baseline for the reopens below: memory only, the default policy and
  // EveryN(100) are accepted, while EveryN(1) would flush more often and is refused.
  auto disk = ok(redex->open_file(name("disk"), persistent(FsyncEveryN{10})));
  EXPECT_TRUE(redex->open_file(name("disk"), RedexFileConfig{}));
  EXPECT_TRUE(redex->open_file(name("disk"), persistent()));
  EXPECT_TRUE(redex->open_file(name("disk"), persistent(FsyncEveryN{100})));
  auto stronger = redex->open_file(name("disk"), persistent(FsyncEveryN{1}));
  ASSERT_FALSE(stronger);
  EXPECT_EQ(stronger.error().to_string(),
            "channel error: reopen of 'disk' asked for fsync policy EveryN(1); the original opened with EveryN(10)");
  auto other_kind = redex->open_file(name("disk"), persistent(FsyncInterval{std::chrono::milliseconds(5)}));
  ASSERT_FALSE(other_kind);
  // The text field lacks the "channel error: " prefix that to_string() adds.
  EXPECT_EQ(other_kind.error().text,
            "reopen of 'disk' asked for fsync policy Interval(5ms); the original opened with EveryN(10)");
}

TEST_F(Manager, PersistentChannelsNeedADirectory) {
  auto bare = env.manager(false);
  auto r = bare->open_file(name("p"), persistent());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "channel error: config.persistent=true requires Redex::with_persistent_dir(...)");
  // Nothing was registered: a memory open of the name is a fresh channel.
  EXPECT_TRUE(bare->open_file(name("p"), RedexFileConfig{}));
  EXPECT_TRUE(fs::is_empty(env.dir.path()));
}

TEST_F(Manager, ReplicatedChannelsNeedTheReplicationWiring) {
  // The name is already open in memory, so a lookup made first could hand back that channel
  // instead of reporting the bad factor.
  ASSERT_TRUE(redex->open_file(name("r"), RedexFileConfig{}));
  RedexFileConfig bad;
  bad.replication = RedexReplicationConfig{};
  bad.replication->factor = 0;
  auto invalid = redex->open_file(name("r"), bad);  // checked before the name is looked up
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "channel error: replication config invalid: replication factor 0 below minimum 1");
  RedexFileConfig good;
  good.replication = RedexReplicationConfig{};
  EXPECT_EQ(redex->open_file(name("fresh"), good).error().to_string(),
            "channel error: RedexFileConfig::replication requires Redex::enable_replication(mesh)");
  EXPECT_EQ(redex->replication_runtime_count(), 0u);
}

TEST_F(Manager, AGuardDecidesWhichChannelsOpen) {
  RedexOptions o;
  o.guard = [](const RedexSubject& s, std::string_view n) { return s.kind == 1 && s.value == 0 && n == "allowed"; };
  Redex guarded(o);
  EXPECT_TRUE(guarded.open_file(name("allowed"), RedexFileConfig{}));
  EXPECT_EQ(guarded.open_file(name("denied"), RedexFileConfig{}).error(), RedexError::unauthorized());
}

TEST_F(Manager, ChannelDirectoriesFollowTheNameSegments) {
  auto f = ok(redex->open_file(name("daduzo/tasks"), persistent()));
  EXPECT_TRUE(fs::is_directory(env.dir / "daduzo" / "tasks" / "v0000000001"));
  EXPECT_TRUE(fs::is_regular_file(env.dir / "daduzo" / "tasks" / "manifest"));
  // A channel below another channel's directory leaves the parent intact.
  auto child = ok(redex->open_file(name("daduzo/tasks/sub"), persistent()));
  ASSERT_TRUE(f->append(b("p")));
  ASSERT_TRUE(child->append(b("c")));
  // A handle still alive could keep the directory's lock held and make the reopen below fail, so
  // both go before the manager is replaced.
  f.reset();
  child.reset();
  redex = env.manager();
  EXPECT_EQ((ok(redex->open_file(name("daduzo/tasks"), persistent())))->len(), 1u);
  EXPECT_EQ((ok(redex->open_file(name("daduzo/tasks/sub"), persistent())))->len(), 1u);
}

// Restores the working directory a test changed.
struct WorkingDirectory {
  fs::path was = fs::current_path();
  // Runs on an early return from a failed ASSERT too, so later tests don't inherit the changed
  // directory.
  ~WorkingDirectory() { fs::current_path(was); }
};

TEST_F(Manager, ARelativeDirectoryIsTheOneOfConstruction) {
  // Declared first so that it is destroyed last, after the managers and channels below, and still
  // before the fixture's directory goes.
  WorkingDirectory restore;
  fs::create_directories(env.dir / "first");
  fs::create_directories(env.dir / "later");
  fs::current_path(env.dir / "first");
  RedexOptions o;
  o.persistent_dir = "data";
  o.runtime = [this]() -> Runtime& { return env.rt.runtime(); };
  auto relative = std::make_unique<Redex>(std::move(o));
  RedexFileConfig keep_two = persistent();
  // With a limit of 2, the four events e0 to e3 (seqs 0 to 3) shrink to seqs 2 and 3 once
  // retention runs; e4 then takes seq 4.
  keep_two.retention_max_events = 2;
  auto open_early = ok(relative->open_file(name("early"), keep_two));
  ASSERT_TRUE(open_early->append_batch(batch({"e0", "e1", "e2", "e3"})));

  // The host moves on; the manager's channels stay where it was made.
  fs::current_path(env.dir / "later");
  ASSERT_TRUE(open_early->enforce_retention_checked());  // a new generation, and appends go to it
  ASSERT_TRUE(open_early->append(b("e4")));
  auto opened_late = ok(relative->open_file(name("late"), persistent()));
  ASSERT_TRUE(opened_late->append(b("l0")));
  ASSERT_TRUE(open_early->close());
  ASSERT_TRUE(opened_late->close());
  EXPECT_FALSE(fs::exists(env.dir / "later" / "data"));

  RedexOptions again;
  again.persistent_dir = env.dir / "first" / "data";
  Redex reopened(std::move(again));
  // This open sets no limit of 2, so all three surviving events are expected; the range may start
  // below the first one kept.
  EXPECT_EQ(seqs(ok(reopened.open_file(name("early"), persistent()))->read_range(0, 10)),
            (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(ok(reopened.open_file(name("late"), persistent()))->len(), 1u);
}


TEST_F(Manager, AChannelMayBeNamedLikeTheFilesBesideItsParent) {
  // Either one first: "jobs/lock" lives in a directory inside the one of
  // "jobs", beside that channel's own files.
  for (bool parent_first : {true, false}) {
    SCOPED_TRACE(parent_first);
    // Both passes share one directory on disk; the prefixes "first" and "second" keep their
    // channels apart.
    redex = env.manager();
    const std::string parent = parent_first ? "first/jobs" : "second/jobs";
    const std::string child = parent + "/lock";
    auto open_one = [&](const std::string& n) {
      auto f = ok(redex->open_file(name(n), persistent()));
      // The payload is the channel's own name, so events landing in the wrong channel's files
      // would show on reading back.
      EXPECT_TRUE(f->append(b(n)));
      return f;
    };
    auto a = open_one(parent_first ? parent : child);
    auto c = open_one(parent_first ? child : parent);
    ASSERT_TRUE(a->close());
    ASSERT_TRUE(c->close());
    redex = env.manager();
    for (const std::string& n : {parent, child}) {
      auto events = ok(redex->open_file(name(n), persistent()))->read_range(0, 10);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(text(events[0].payload.span()), n);
    }
  }
}

TEST_F(Manager, AnEarlierVersionsLockStillKeepsASecondOpenerOut) {
  // A channel directory written before holds its lock as "lock"; a process
  // of that version holding it must still keep this one out.
  ASSERT_TRUE(ok(redex->open_file(name("old"), persistent()))->close());
  const fs::path earlier = env.dir / "old" / "lock";
  write_bytes(earlier, {});
  int fd = ::open(earlier.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so this lock conflicts with the manager's own open
  // of the file even within one process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto again = env.manager();
  auto refused = again->open_file(name("old"), persistent());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("is held by another open manager or process"), std::string::npos);
  ::close(fd);
  // Closing the descriptor released the flock, and the refused attempt must not have kept the
  // channel's newer lock, or this retry by the same manager would fail.
  EXPECT_TRUE(again->open_file(name("old"), persistent()));
}

}  // namespace
}  // namespace orv::redex
