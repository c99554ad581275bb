// The background flush tasks: when they flush, how requests coalesce, and
// how they end.
#include "redex/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/file_io_faults.h"
#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;
namespace faults = orv::fio::testing;
using namespace std::chrono_literals;

// Counts the flushes of one channel (each flush starts with its "dat"). The
// count is shared with the hook: the channel's flush task outlives the test
// body and can be inside the hook while the counter is disarmed.
struct FlushCounter {
  std::shared_ptr<std::atomic<uint64_t>> n = std::make_shared<std::atomic<uint64_t>>(0);
  explicit FlushCounter(std::string channel) {
    faults::watch([n = n, suffix = channel + "/v0000000001/dat"](fio::Op op, const std::filesystem::path& p) {
      if (op == fio::Op::Sync && p.native().ends_with(suffix)) n->fetch_add(1);
      return 0;
    });
  }
  ~FlushCounter() { faults::disarm_all(); }
  uint64_t get() const { return n->load(); }
};

bool poll_until(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(FlushPolicy, ThresholdsAndTasks) {
  using P = FsyncPolicy;
  EXPECT_EQ(flush_thresholds(P(FsyncNever{})), std::make_pair(uint64_t(0), uint64_t(0)));
  EXPECT_EQ(flush_thresholds(P(FsyncEveryN{0})), std::make_pair(uint64_t(1), uint64_t(0)));
  EXPECT_EQ(flush_thresholds(P(FsyncEveryN{7})), std::make_pair(uint64_t(7), uint64_t(0)));
  EXPECT_EQ(flush_thresholds(P(FsyncIntervalOrBytes{4096, 1s})), std::make_pair(uint64_t(0), uint64_t(4096)));
  EXPECT_FALSE(needs_flush_task(P(FsyncNever{})));
  EXPECT_TRUE(needs_flush_task(P(FsyncEveryN{0})));
  EXPECT_FALSE(needs_flush_task(P(FsyncInterval{0s})));
  EXPECT_TRUE(needs_flush_task(P(FsyncInterval{1ms})));
  EXPECT_FALSE(needs_flush_task(P(FsyncIntervalOrBytes{0, 0s})));
  EXPECT_TRUE(needs_flush_task(P(FsyncIntervalOrBytes{1, 0s})));
  EXPECT_TRUE(needs_flush_task(P(FsyncIntervalOrBytes{0, 1s})));
}

struct Background : ::testing::Test {
  faults::ScopedFaults scope;
  Env env;
  std::unique_ptr<Redex> redex = env.manager();
};

TEST_F(Background, EveryAppendRequestsAFlushAndBurstsCoalesce) {
  FlushCounter flushes("every1");
  auto f = ok(redex->open_file(name("every1"), persistent(FsyncEveryN{1})));
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(f->append(b("x")));
  uint64_t after_burst = flushes.get();
  EXPECT_LE(after_burst, 200u);
  // At least one flush starts after the last append.
  EXPECT_TRUE(poll_until([&] { return f->disk()->bytes_since_sync() == 0 && flushes.get() > 0; }));
}

TEST_F(Background, CountRequestsAreNotCarriedOverOrResetBySync) {
  auto f = ok(redex->open_file(name("count"), persistent(FsyncEveryN{3})));
  ASSERT_TRUE(f->append_batch(batch({"a", "b", "c", "d", "e"})));
  EXPECT_EQ(f->disk()->appends_since_sync(), 0u);
  ASSERT_TRUE(f->append(b("f")));
  ASSERT_TRUE(f->sync());
  EXPECT_EQ(f->disk()->appends_since_sync(), 1u);
  EXPECT_EQ(f->disk()->bytes_since_sync(), 0u);
}

TEST_F(Background, AnIntervalFlushesEvenWithoutAppends) {
  FlushCounter flushes("idle");
  auto f = ok(redex->open_file(name("idle"), persistent(FsyncInterval{10ms})));
  EXPECT_TRUE(poll_until([&] { return flushes.get() >= 3; }));
}

TEST_F(Background, CloseEndsTheTaskAfterAtMostOneMoreFlush) {
  FlushCounter flushes("ends");
  auto f = ok(redex->open_file(name("ends"), persistent(FsyncInterval{2ms})));
  ASSERT_TRUE(poll_until([&] { return flushes.get() >= 2; }));
  ASSERT_TRUE(f->close());
  uint64_t at_close = flushes.get();  // close's own flush included
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(flushes.get(), at_close + 1);
}

TEST_F(Background, AFailingTaskFlushKeepsTheChannelUsableAndIsReported) {
  auto ts_flushes = std::make_shared<std::atomic<int>>(0);
  faults::watch([ts_flushes](fio::Op op, const std::filesystem::path& p) {
    if (op != fio::Op::Sync || !p.native().ends_with("taskfail/v0000000001/ts")) return 0;
    return ts_flushes->fetch_add(1) == 0 ? EIO : 0;
  });
  auto f = ok(redex->open_file(name("taskfail"), persistent(FsyncEveryN{1})));
  ASSERT_TRUE(f->append(b("x")));
  ASSERT_TRUE(poll_until([&] { return ts_flushes->load() >= 1; }));  // the task met the failure
  ASSERT_TRUE(f->append(b("y")));
  EXPECT_EQ(f->len(), 2u);
  auto r = f->close();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("an earlier flush failed (Input/output error (os error 5))"), std::string::npos);
}

// A channel dropped without a close (its manager and every handle gone) lets
// its files and directory lock go with it: the next manager on the same
// directory opens it again at once and finds every event, whatever the
// flush task was waiting for.
TEST(BackgroundDrop, ADroppedChannelOpensAgainAtOnce) {
  const std::pair<const char*, FsyncPolicy> cases[] = {
      {"every", FsyncEveryN{1}},
      {"timer", FsyncInterval{std::chrono::hours(1)}},
      {"both", FsyncIntervalOrBytes{1 << 20, std::chrono::hours(1)}},
  };
  Env env;
  for (const auto& [channel, policy] : cases) {
    SCOPED_TRACE(channel);
    for (uint64_t i = 0; i < 100; ++i) {
      auto redex = env.manager();
      auto opened = redex->open_file(name(channel), persistent(policy));
      ASSERT_TRUE(opened) << "open " << i << ": " << opened.error().to_string();
      auto f = *opened;
      ASSERT_EQ(f->len(), i);
      ASSERT_TRUE(f->append(b("x")));
      f.reset();
      redex.reset();
    }
  }
}

}  // namespace
}  // namespace orv::redex
