#include "redex/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;
namespace fs = std::filesystem;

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
  EXPECT_EQ((*b2)->len(), 1u);
}

TEST_F(Manager, ConcurrentFirstOpensBuildOneChannel) {
  std::vector<std::shared_ptr<RedexFile>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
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
  f.reset();
  child.reset();
  redex = env.manager();
  EXPECT_EQ((ok(redex->open_file(name("daduzo/tasks"), persistent())))->len(), 1u);
  EXPECT_EQ((ok(redex->open_file(name("daduzo/tasks/sub"), persistent())))->len(), 1u);
}

TEST_F(Manager, ARelativeDirectoryStaysTheOneNamedAtConstruction) {
  // A host that changes directory later must find its channels where they
  // were written, and open new ones beside them.
  fs::create_directories(env.dir / "served");
  fs::create_directories(env.dir / "elsewhere");
  const fs::path old = fs::current_path();
  fs::current_path(env.dir / "served");
  RedexOptions o;
  o.persistent_dir = "log";
  o.runtime = [this]() -> Runtime& { return env.rt.runtime(); };
  auto relative = std::make_unique<Redex>(std::move(o));
  auto f = relative->open_file(name("kept"), persistent());
  fs::current_path(env.dir / "elsewhere");
  bool appended = f && (*f)->append(b("x")).has_value();
  if (f) f->reset();
  auto again = relative->open_file(name("kept"), persistent());
  auto other = relative->open_file(name("new/one"), persistent());
  fs::current_path(old);
  ASSERT_TRUE(appended);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ((*again)->len(), 1u);
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(env.dir / "served/log/new/one/manifest"));
  EXPECT_TRUE(fs::is_empty(env.dir / "elsewhere"));
}

}  // namespace
}  // namespace orv::redex
