#include "sdk/pin_watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::sdk {
namespace {

namespace stdfs = std::filesystem;
using orv::testing::TempDir;
using Strings = std::vector<std::string>;

CapabilityId cap_id(std::string_view text) { return *CapabilityId::parse(text); }

void must_approve(const stdfs::path& p, std::string_view text) {
  ASSERT_TRUE(transact_blocking(p, PinVerb::Approve, cap_id(text)));
}

// The final-name rules and the matching of one report against the pin file.
TEST(PinWatchCallbackTest, ReportTable) {
  struct Name {
    std::string path;
    std::optional<std::string> name;
  } names[] = {
      {"/d/mcp-pins.json", "mcp-pins.json"}, {"/d/mcp-pins.json/", "mcp-pins.json"},
      {"/d/mcp-pins.json/.", "mcp-pins.json"}, {"mcp-pins.json", "mcp-pins.json"},
      {"./x", "x"},                            {"", std::nullopt},
      {"/", std::nullopt},                     {".", std::nullopt},
      {"./", std::nullopt},                    {"a/..", std::nullopt},
      {"..", std::nullopt},                    {"//a//b//", "b"},
  };
  for (const auto& n : names) {
    auto got = path_final_name(n.path);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, n.name) << "[" << n.path << "]";
  }

  PinWatchCallback cb{.watched_name = "mcp-pins.json", .sender = make_pin_watch_channel()};
  using S = PinWatchSignal;
  struct Case {
    PinWatchReport report;
    std::optional<S> signal;
  } cases[] = {
      {{false, {"/d/mcp-pins.json"}}, S::Changed},
      {{false, {"/d/other.json"}}, std::nullopt},
      {{false, {"/d/MCP-PINS.json"}}, std::nullopt},
      {{false, {"/elsewhere/mcp-pins.json"}}, S::Changed},
      {{false, {"/d/x", "/d/mcp-pins.json"}}, S::Changed},
      {{false, {"/d/mcp-pins.json.lock"}}, std::nullopt},
      {{false, {"/d/mcp-pins.tmp.42"}}, std::nullopt},
      {{false, {"/d/mcp-pins.json.tmp.42"}}, std::nullopt},
      {{false, {}}, S::Changed},
      {{false, {"/d/mcp-pins.json/"}}, S::Changed},
      {{true, {"/d/other"}}, S::Error},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cb.classify(c.report), c.signal) << (c.report.paths.empty() ? "" : c.report.paths.back());
  }
  // One signal per report, however many paths match.
  cb.on_watch_event({false, {"/d/mcp-pins.json", "/d/mcp-pins.json"}});
  for (int i = 0; i < 50; ++i) cb.on_watch_event({false, {"/d/mcp-pins.json"}});
  EXPECT_EQ(cb.sender.size(), 51u);
  // Nobody reading: every report still queues its signal.
  for (int i = 0; i < 70'000; ++i) cb.on_watch_event({false, {"/d/mcp-pins.json"}});
  EXPECT_EQ(cb.sender.size(), 70'051u);

  PinWatchCallback nameless{.watched_name = std::nullopt, .sender = make_pin_watch_channel()};
  EXPECT_EQ(nameless.classify({false, {"/d/file"}}), std::nullopt);
  EXPECT_EQ(nameless.classify({false, {"/d/.."}}), S::Changed);
  EXPECT_EQ(nameless.classify({false, {}}), S::Changed);

  // A closed channel swallows signals without complaint.
  cb.sender.close();
  cb.on_watch_event({false, {"/d/mcp-pins.json"}});
}

class PinWatcherTest : public ::testing::Test {
 protected:
  TempDir tmp;
  stdfs::path pin = tmp / "store" / "mcp-pins.json";
  orv::testing::TestRuntime rt{2};

  PinChange next(PinWatcher& w) {
    auto r = rt.block_on(w.next());
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r && r->has_value());
    return r && *r ? **r : PinChange{};
  }
};

TEST_F(PinWatcherTest, ChangesAcrossApprovalsRequestsRejectsCorruptionAndDelete) {
  must_approve(pin, "p/c");
  auto watched = PinWatcher::watch(pin);
  ASSERT_TRUE(watched);
  auto& [snapshot, watcher] = *watched;
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0].display(), "p/c");

  // Another approval arrives as one change; a request alone is no change,
  // so the next change holds only the approval after it.
  std::thread other([&] { must_approve(pin, "q/d"); });
  other.join();
  PinChange c = next(*watcher);
  EXPECT_EQ(c.added, Strings{"q/d"});
  EXPECT_EQ(c.removed, Strings{});
  ASSERT_TRUE(transact_blocking(pin, PinVerb::Request, cap_id("r/e")));
  must_approve(pin, "s/f");
  c = next(*watcher);
  EXPECT_EQ(c.added, Strings{"s/f"});

  // Ten approvals saved before the consumer looks are one sorted change.
  for (int i = 9; i >= 0; --i) must_approve(pin, "b" + std::to_string(i) + "/x");
  c = next(*watcher);
  Strings ten;
  for (int i = 0; i < 10; ++i) ten.push_back("b" + std::to_string(i) + "/x");
  EXPECT_EQ(c.added, ten);

  // Approve then reject before the re-read: nothing changed at all.
  must_approve(pin, "gone/x");
  ASSERT_TRUE(transact_blocking(pin, PinVerb::Reject, cap_id("gone/x")));
  ASSERT_TRUE(transact_blocking(pin, PinVerb::Reject, cap_id("q/d")));
  c = next(*watcher);
  EXPECT_EQ(c.added, Strings{});
  EXPECT_EQ(c.removed, Strings{"q/d"});

  // A corrupt file is skipped; its repair is diffed against the last good
  // state.
  auto good = PinStore::load(pin);
  ASSERT_TRUE(good);
  { std::ofstream(pin, std::ios::trunc) << "{ not json"; }
  PinStore fixed = *good;
  fixed.pins.erase("p/c");
  fixed.pins["z/z"] = PinState::Approved;
  ASSERT_TRUE(fixed.save());
  c = next(*watcher);
  EXPECT_EQ(c.added, Strings{"z/z"});
  EXPECT_EQ(c.removed, Strings{"p/c"});

  // Deleting the file removes everything.
  auto before = PinStore::load(pin)->ids_in_state(PinState::Approved);
  stdfs::remove(pin);
  c = next(*watcher);
  EXPECT_EQ(c.removed.size(), before.size());
  EXPECT_EQ(c.added, Strings{});
}

TEST_F(PinWatcherTest, WatchCreatesMissingDirectoryOwnerOnly) {
  mode_t old = ::umask(0);
  auto watched = PinWatcher::watch(pin);
  ::umask(old);
  ASSERT_TRUE(watched);
  struct stat st{};
  ASSERT_EQ(::stat(pin.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(watched->first.empty());
  must_approve(pin, "a/b");
  EXPECT_EQ(next(*watched->second).added, Strings{"a/b"});
}

TEST_F(PinWatcherTest, RemovedDirectoryIsAnErrorNotASilentEnd) {
  auto watched = PinWatcher::watch(pin);
  ASSERT_TRUE(watched);
  stdfs::remove_all(pin.parent_path());
  auto r = rt.block_on(watched->second->next());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("pin watch: "), std::string::npos) << r.error().to_string();
  auto again = rt.block_on(watched->second->next());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), r.error().to_string());
}

// A snapshot taken while another thread approves: the id is in the snapshot
// or in a later change, never lost and never both.
TEST_F(PinWatcherTest, SnapshotAndConcurrentApprovalSeeTheIdOnce) {
  for (int run = 0; run < 100; ++run) {
    std::string x = "x" + std::to_string(run) + "/c";
    std::string sentinel = "y" + std::to_string(run) + "/c";
    std::thread other([&] {
      must_approve(pin, x);
      must_approve(pin, sentinel);
    });
    auto watched = PinWatcher::watch(pin);
    ASSERT_TRUE(watched);
    int seen = 0;
    bool sentinel_seen = false;
    for (const auto& i : watched->first) {
      if (i.display() == x) ++seen;
      if (i.display() == sentinel) sentinel_seen = true;
    }
    while (!sentinel_seen) {
      PinChange c = next(*watched->second);
      for (const auto& a : c.added) {
        if (a == x) ++seen;
        if (a == sentinel) sentinel_seen = true;
      }
      if (::testing::Test::HasFailure()) break;
    }
    other.join();
    ASSERT_EQ(seen, 1) << "run " << run;
  }
}

// A change handed out as a claim and dropped untaken is reported again by
// the next wait, together with what changed since, even a wait that was
// already in line; a taken one is not.
TEST_F(PinWatcherTest, ADroppedClaimIsReportedAgainATakenOneIsNot) {
  must_approve(pin, "p/c");
  auto watched = PinWatcher::watch(pin);
  ASSERT_TRUE(watched);
  auto& watcher = watched->second;

  must_approve(pin, "q/d");
  {
    auto claim = rt.block_on(watcher->next_claim());
    ASSERT_TRUE(claim && claim->has_value());
    EXPECT_EQ(claim->value().take().added, Strings{"q/d"}) << "a claim holds the change found";
  }
  // This one is dropped untaken, after more has changed.
  must_approve(pin, "q2/d");
  {
    auto claim = rt.block_on(watcher->next_claim());
    ASSERT_TRUE(claim && claim->has_value());
    // Dropped at the end of this scope.
    ASSERT_TRUE(transact_blocking(pin, PinVerb::Reject, cap_id("p/c")));
    must_approve(pin, "r/e");
  }
  PinChange c = next(*watcher);
  EXPECT_EQ(c.added, (Strings{"q2/d", "r/e"}));
  EXPECT_EQ(c.removed, Strings{"p/c"});

  // Dropped while another wait is already in line behind it.
  must_approve(pin, "s/f");
  auto claim = rt.block_on(watcher->next_claim());
  ASSERT_TRUE(claim && claim->has_value());
  auto waiting = rt.spawn([](std::shared_ptr<PinWatcher> w) -> asio::awaitable<PinChange> {
    auto r = co_await w->next();
    co_return r && *r ? std::move(**r) : PinChange{};
  }(watcher));
  claim->reset();
  EXPECT_EQ(waiting.get().added, Strings{"s/f"});

  // Taken: never again.
  must_approve(pin, "t/g");
  auto taken = rt.block_on(watcher->next_claim());
  ASSERT_TRUE(taken && taken->has_value());
  EXPECT_EQ((**taken).take().added, Strings{"t/g"});
  taken->reset();
  must_approve(pin, "u/h");
  c = next(*watcher);
  EXPECT_EQ(c.added, Strings{"u/h"});
}

}  // namespace
}  // namespace orv::sdk
