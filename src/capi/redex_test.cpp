// The event log's C exports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "capi/area_runtime.h"
#include "capi/redex_handle.h"
#include "capi/test_util.h"
#include "common/async.h"
#include "orv/orv.h"
#include "support/temp_dir.h"

namespace orv::capi {
namespace {

using namespace std::chrono_literals;

// Takes a handed-out text and releases it.
std::string take(char* text, size_t len) {
  // Built from the reported length and not up to the terminator, so a wrong length shows up in the
  // comparisons.
  std::string out(text, len);
  orv_free_string(text);
  return out;
}

// Gives each test its own directory and a manager on it. The directory must be declared first,
// because the manager's initializer reads its path; at the end the destructor body frees the
// manager before the directory member goes away.
struct Redex : ::testing::Test {
  orv::testing::TempDir dir;
  OrvRedexHandle* redex = orv_redex_new(dir.path().c_str());
  ~Redex() override { orv_redex_free(redex); }

  // Returns the raw status, for tests that expect a refusal. open_ok is for those that need the
  // handle.
  int32_t open(const char* name, const char* config, OrvRedexFileHandle** out) {
    return orv_redex_open_file(redex, name, config, out);
  }
  OrvRedexFileHandle* open_ok(const char* name, const char* config = nullptr) {
    OrvRedexFileHandle* f = nullptr;
    EXPECT_EQ(open(name, config, &f), 0) << name << " " << (config ? config : "NULL");
    return f;
  }
  uint64_t append(OrvRedexFileHandle* f, std::string_view payload) {
    // The largest value cannot be mistaken for a real first seq of 0 if the append fails without
    // writing it.
    uint64_t seq = ~0ull;
    EXPECT_EQ(orv_redex_file_append(f, reinterpret_cast<const uint8_t*>(payload.data()),
                                    static_cast<ptrdiff_t>(payload.size()), &seq),
              0);
    return seq;
  }
  std::string range(OrvRedexFileHandle* f, uint64_t start, uint64_t end) {
    char* json = nullptr;
    size_t len = 0;
    EXPECT_EQ(orv_redex_file_read_range(f, start, end, &json, &len), 0);
    return take(json, len);
  }
  // The tail's next event's seq, or the outcome as a negative number.
  int64_t next_seq(OrvRedexTailHandle* t, uint32_t timeout_ms = 10000) {
    char* json = nullptr;
    size_t len = 0;
    int32_t rc = orv_redex_tail_next(t, timeout_ms, &json, &len);
    // Keeps outcomes apart from seqs, which are never negative: 1 becomes -1001, 2 becomes -1002,
    // -103 becomes -897 and -8 becomes -992.
    if (rc != 0) return -1000 - rc;
    std::string s = take(json, len);
    // The text starts with {"seq":N, so the number follows the first colon, and stoll stops at the
    // comma after it.
    return std::stoll(s.substr(s.find(':') + 1));
  }
};

constexpr int64_t kTimedOut = -1001;
constexpr int64_t kEnded = -1002;
// This is the general status -103 in the form next_seq gives it, so on its own it does not tell a
// lag from another failure of the tail.
constexpr int64_t kLagged = -1000 + 103;

TEST_F(Redex, HelloReadsBackAsItsJsonForm) {
  auto* f = open_ok("raw/hello", R"({"persistent":true})");
  EXPECT_EQ(append(f, "hello"), 0u);
  EXPECT_EQ(range(f, 0, 10), R"([{"seq":0,"payload_hex":"68656c6c6f","checksum":207805693,"is_inline":false}])");
  EXPECT_EQ(range(f, 0, 0), "[]");
  // An empty payload still needs a non-null pointer, so the address of an unused byte is passed
  // with length 0.
  uint8_t dummy = 0;
  uint64_t seq = 0;
  EXPECT_EQ(orv_redex_file_append(f, &dummy, 0, &seq), 0);
  EXPECT_EQ(range(f, 1, 2), R"([{"seq":1,"payload_hex":"","checksum":148083906,"is_inline":false}])");
  EXPECT_EQ(orv_redex_file_append(f, nullptr, 0, &seq), -1);
  // As a signed length this value is the most negative one, so it is refused before the log sees
  // it. Neither refused append uses up a seq, which is why the length below is 2.
  EXPECT_EQ(orv_redex_file_append(f, &dummy, static_cast<ptrdiff_t>(1ull << 63), &seq), -3);
  EXPECT_EQ(orv_redex_file_len(f), 2u);
  EXPECT_EQ(orv_redex_file_sync(f), 0);
  orv_redex_file_free(f);
}

// The status shows which step refused: -2 for text that is not UTF-8, -3 for a document the reader
// rejects, -103 for a readable one whose values cannot be used. A factor of 300 does not fit its
// 8-bit member and gives -3, while 0 fits and gives -103.
TEST_F(Redex, ConfigurationDocuments) {
  struct Case {
    const char* config;
    int32_t status;
  } cases[] = {
      {nullptr, 0},
      {"{}", 0},
      {"[false,null,null,null,null,null,null]", 0},
      {R"({"fsync_every_n":null,"unknown":[1,{"x":2}]})", 0},
      {"", -3},
      {"  ", -3},
      {R"({"persistent":null})", -3},
      {R"({"persistent":false,"persistent":false})", -3},
      {R"({"note":1,"note":1})", -3},
      {R"({"replication":{"note":1,"note":1}})", -3},
      {"{} x", -3},
      {"[false]", -3},
      {R"({"fsync_every_n":-1})", -3},
      {R"({"fsync_every_n":1.5})", -3},
      {R"({"retention_max_events":1e3})", -3},
      {R"({"fsync_every_n":1,"fsync_interval_ms":1})", -103},
      {R"({"fsync_every_n":0,"fsync_interval_ms":0})", -103},
      {R"({"fsync_every_n":0})", -103},
      {R"({"fsync_interval_ms":0})", -103},
      {R"({"retention_max_events":0})", -103},
      {R"({"retention_max_bytes":0})", -103},
      {R"({"retention_max_age_ms":0})", -103},
      {R"({"replication":{"factor":300}})", -3},
      {R"({"replication":{"factor":0}})", -103},
      {R"({"replication":{"heartbeat_ms":99}})", -103},
      {R"({"replication":{"placement":"Pinned"}})", -103},
      {R"({"replication":{"placement":"pinned"}})", -103},
      {R"({"replication":{"placement":"pinned","pinned_nodes":[]}})", -103},
      {R"({"replication":{"placement":"pinned","pinned_nodes":[5,5]}})", -103},
      {R"({"replication":{"placement":"pinned","pinned_nodes":[5],"leader_pinned":6}})", -103},
      // Valid, but this manager has no replication wiring.
      {R"({"replication":{"leader_pinned":6}})", -103},
      {"{\"persistent\":true,\"x\":\"\xff\"}", -2},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new channel name for each case keeps one document from meeting a channel already opened
    // with another.
    std::string name = "doc/" + std::to_string(i++);
    // Starts as a non-null dummy that is never dereferenced, so finding null after a refusal
    // proves that the export cleared it.
    OrvRedexFileHandle* f = reinterpret_cast<OrvRedexFileHandle*>(&i);
    EXPECT_EQ(open(name.c_str(), c.config, &f), c.status) << (c.config ? c.config : "NULL");
    if (c.status == 0) {
      // Each accepted document in the table amounts to the defaults: not persistent and never
      // synced.
      EXPECT_FALSE(f->file->is_persistent());
      EXPECT_EQ(f->file->config().fsync_policy, redex::FsyncPolicy(redex::FsyncNever{}));
      orv_redex_file_free(f);
    } else {
      EXPECT_EQ(f, nullptr);
    }
  }
}

TEST_F(Redex, NestingUpTo128LevelsIsRead) {
  // The object is one level and the arrays supply the rest: nested(3) is {"deep":[[]]}. The key is
  // unknown to the reader, so the limit holds inside ignored members too.
  auto nested = [](int depth) {
    std::string inner(depth - 1, '[');
    inner += std::string(depth - 1, ']');
    return "{\"deep\":" + inner + "}";
  };
  OrvRedexFileHandle* f = nullptr;
  EXPECT_EQ(open("deep/ok", nested(128).c_str(), &f), 0);
  orv_redex_file_free(f);
  EXPECT_EQ(open("deep/no", nested(129).c_str(), &f), -3);
}

TEST_F(Redex, ChannelNames) {
  OrvRedexFileHandle* f = nullptr;
  std::string long_name(256, 'a');
  // Covers an empty name, a capital letter, dot segments, empty segments at each position and a
  // name of 256 characters.
  for (const char* bad : {"", "A", "a/../b", "a/./b", "a//b", "/a", "a/", long_name.c_str()}) {
    EXPECT_EQ(open(bad, nullptr, &f), -103) << bad;
  }
  // The encoding is checked before the name is parsed, hence -2 and not -103.
  EXPECT_EQ(open("a\xff", nullptr, &f), -2);
  EXPECT_EQ(open("daduzo/tasks", nullptr, &f), 0);
  orv_redex_file_free(f);
}

TEST_F(Redex, AManagerWithoutADirectoryKeepsMemoryOnly) {
  // Null and a path that is not UTF-8 behave alike. The refused persistent open also leaves
  // nothing behind that would block the same name from opening in memory.
  for (const char* dir_arg : {static_cast<const char*>(nullptr), "/tmp/\xff"}) {
    OrvRedexHandle* heap = orv_redex_new(dir_arg);
    OrvRedexFileHandle* f = nullptr;
    EXPECT_EQ(orv_redex_open_file(heap, "p", R"({"persistent":true})", &f), -103);
    EXPECT_EQ(orv_redex_open_file(heap, "p", nullptr, &f), 0);
    orv_redex_file_free(f);
    orv_redex_free(heap);
  }
}

TEST_F(Redex, ARelativeDirectoryStaysTheOneNamedAtConstruction) {
  std::filesystem::create_directories(dir / "served");
  std::filesystem::create_directories(dir / "elsewhere");
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir / "served");
  OrvRedexHandle* relative = orv_redex_new("log");
  // The working directory changes between making the manager and the first open, so the files land
  // under "served" only if the relative path was resolved at construction.
  std::filesystem::current_path(dir / "elsewhere");
  OrvRedexFileHandle* f = nullptr;
  int32_t opened = orv_redex_open_file(relative, "after", R"({"persistent":true})", &f);
  // Restored before the ASSERT, which would otherwise leave the test early with the process still
  // inside the temporary directory.
  std::filesystem::current_path(old);
  ASSERT_EQ(opened, 0);
  append(f, "b");
  orv_redex_file_free(f);
  orv_redex_free(relative);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "served/log/after/manifest"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

TEST_F(Redex, TwoHandlesOnOneChannelAndHandleLifetimes) {
  auto* a = open_ok("shared");
  auto* b = open_ok("shared");
  // Two opens of one name give separate handles onto the same channel, so what one appends the
  // other counts, and freeing one leaves the other working.
  ASSERT_NE(a, b);
  append(a, "x");
  EXPECT_EQ(orv_redex_file_len(b), 1u);
  orv_redex_file_free(a);
  // Possible because the record outlives its contents: the second free finds the closed flag and
  // not released memory.
  orv_redex_file_free(a);  // harmless
  EXPECT_EQ(orv_redex_file_len(a), 0u);
  uint64_t seq = 0;
  uint8_t byte = 1;
  EXPECT_EQ(orv_redex_file_append(a, &byte, 1, &seq), -8);
  EXPECT_EQ(orv_redex_file_sync(a), -8);
  EXPECT_EQ(append(b, "y"), 1u);
  // A freed manager refuses opens; its files live on.
  orv_redex_free(redex);
  OrvRedexFileHandle* f = nullptr;
  EXPECT_EQ(open("other", nullptr, &f), -8);
  EXPECT_EQ(append(b, "z"), 2u);
  orv_redex_file_free(b);
  // Gives the fixture's destructor a live manager to free in place of the one freed above.
  redex = orv_redex_new(nullptr);
}

// A channel whose manager and handles are all freed, never closed, opens
// again at once from a new manager on the same directory with every event,
// whatever its flush task was waiting for.
TEST_F(Redex, AFreedChannelOpensAgainAtOnce) {
  // The two flush tasks wait for different things, one for appends and the other for a timer of an
  // hour that cannot fire during the test.
  const std::pair<const char*, const char*> cases[] = {
      {"freed-every", R"({"persistent":true,"fsync_every_n":1})"},
      {"freed-timer", R"({"persistent":true,"fsync_interval_ms":3600000})"},
  };
  for (const auto& [channel, config] : cases) {
    SCOPED_TRACE(config);
    for (uint64_t i = 0; i < 50; ++i) {
      OrvRedexHandle* manager = orv_redex_new(dir.path().c_str());
      OrvRedexFileHandle* f = nullptr;
      ASSERT_EQ(orv_redex_open_file(manager, channel, config, &f), 0) << "open " << i;
      // Each round adds one event and neither closes nor syncs, so round i must find exactly the i
      // events of the rounds before it.
      EXPECT_EQ(orv_redex_file_len(f), i);
      EXPECT_EQ(append(f, "x"), i);
      orv_redex_file_free(f);
      orv_redex_free(manager);
    }
  }
}

TEST_F(Redex, NullArgumentsComeFirst) {
  OrvRedexFileHandle* f = nullptr;
  char* json = nullptr;
  size_t len = 0;
  EXPECT_EQ(orv_redex_open_file(nullptr, "a", nullptr, &f), -1);
  EXPECT_EQ(orv_redex_open_file(redex, nullptr, nullptr, &f), -1);
  EXPECT_EQ(orv_redex_open_file(redex, "a", nullptr, nullptr), -1);
  EXPECT_EQ(orv_redex_file_read_range(nullptr, 0, 1, &json, &len), -1);
  EXPECT_EQ(orv_redex_file_sync(nullptr), -1);
  EXPECT_EQ(orv_redex_file_close(nullptr), -1);
  EXPECT_EQ(orv_redex_file_len(nullptr), 0u);
  EXPECT_EQ(orv_redex_tail_next(nullptr, 0, &json, &len), -1);
  orv_redex_free(nullptr);
  orv_redex_file_free(nullptr);
  orv_redex_tail_free(nullptr);
  // Null checks come before a call enters the handle, so the refused opens on the live manager
  // must leave nothing counted in flight; a leftover count would make its free wait.
  EXPECT_EQ(redex->state.in_flight.load(), 0u);
}

// Retention limits alone trim nothing: appends past them keep every event.
TEST_F(Redex, AppendsPastTheRetentionLimitsKeepEveryEvent) {
  // Each limit lies far below what ten one-byte events need, so any trimming on append would show
  // in the length.
  const std::pair<const char*, const char*> cases[] = {{"events", R"({"retention_max_events":5})"},
                                                       {"bytes", R"({"retention_max_bytes":1})"},
                                                       {"age", R"({"retention_max_age_ms":1})"}};
  for (auto [name, config] : cases) {
    auto* f = open_ok(name, config);
    for (int i = 0; i < 10; ++i) append(f, "e");
    // Much longer than the 1 ms age limit, so all ten events are past it when they are counted.
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(orv_redex_file_len(f), 10u) << config;
    OrvRedexTailHandle *t0 = nullptr, *t7 = nullptr;
    ASSERT_EQ(orv_redex_file_tail(f, 0, &t0), 0);
    ASSERT_EQ(orv_redex_file_tail(f, 7, &t7), 0);
    for (int64_t s = 0; s < 10; ++s) EXPECT_EQ(next_seq(t0), s) << config;
    for (int64_t s : {7, 8, 9}) EXPECT_EQ(next_seq(t7), s) << config;
    // Uses 1 ms because 0 would mean waiting without limit. The timeout does not end the tail,
    // which then receives the live event.
    EXPECT_EQ(next_seq(t7, 1), kTimedOut);
    append(f, "live");
    EXPECT_EQ(next_seq(t7), 10);
    orv_redex_tail_free(t0);
    orv_redex_tail_free(t7);
    orv_redex_file_free(f);
  }
}

TEST_F(Redex, BackfillOf1024PassesAnd1025Lags) {
  auto* f = open_ok("backfill");
  // Gives seqs 0 to 1024. A tail from 1 has 1024 events to catch up on and gets them all; one from
  // 0 has 1025, opens normally and fails on its first read.
  for (int i = 0; i < 1025; ++i) append(f, "e");
  OrvRedexTailHandle *fits = nullptr, *lags = nullptr;
  ASSERT_EQ(orv_redex_file_tail(f, 1, &fits), 0);
  ASSERT_EQ(orv_redex_file_tail(f, 0, &lags), 0);
  for (int64_t s = 1; s <= 1024; ++s) ASSERT_EQ(next_seq(fits), s);
  EXPECT_EQ(next_seq(lags), kLagged);
  orv_redex_tail_free(fits);
  orv_redex_tail_free(lags);
  orv_redex_file_free(f);
}

TEST_F(Redex, CloseEndsTailsAfterTheirBufferedEvents) {
  auto* f = open_ok("closing", R"({"persistent":true,"fsync_every_n":1})");
  OrvRedexTailHandle* t = nullptr;
  ASSERT_EQ(orv_redex_file_tail(f, 0, &t), 0);
  EXPECT_EQ(next_seq(t, 1), kTimedOut);
  append(f, "a");
  append(f, "b");
  EXPECT_EQ(orv_redex_file_close(f), 0);
  // Closing twice is allowed and reports success both times.
  EXPECT_EQ(orv_redex_file_close(f), 0);
  // Both events were appended before the close and not yet read, so they come out first. The end
  // is then reported on each further call.
  EXPECT_EQ(next_seq(t), 0);
  EXPECT_EQ(next_seq(t), 1);
  EXPECT_EQ(next_seq(t), kEnded);
  EXPECT_EQ(next_seq(t), kEnded);
  uint64_t seq = 0;
  uint8_t byte = 0;
  // The handle is still open and the log itself refuses, so the status is -103 and not the -8 of a
  // freed handle.
  EXPECT_EQ(orv_redex_file_append(f, &byte, 1, &seq), -103);
  EXPECT_EQ(orv_redex_file_len(f), 2u);
  orv_redex_tail_free(t);
  orv_redex_file_free(f);
}

TEST_F(Redex, AFreeWaitsFiveSecondsForABlockedTailThenGivesUp) {
  auto* f = open_ok("blocked");
  OrvRedexTailHandle* t = nullptr;
  ASSERT_EQ(orv_redex_file_tail(f, 0, &t), 0);
  std::atomic<int64_t> got{-1};
  // The timeout of 0 makes this call block until the append further down wakes it.
  std::thread waiter([&] { got = next_seq(t, 0); });
  while (t->state.in_flight.load() == 0) std::this_thread::sleep_for(1ms);
  // Counted in flight comes a look before the call is in: one that saw a
  // close on that second look would leave at once. By now it waits inside.
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  orv_redex_tail_free(t);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The free waits about five seconds for the call in flight and then returns without releasing
  // the cursor, since the blocked call still uses it.
  EXPECT_GE(secs, 4.9);
  EXPECT_LE(secs, 6.5);  // 5 s and a loaded machine's scheduling slack
  EXPECT_TRUE(t->cursor);  // kept alive for the call still running
  append(f, "wake");
  waiter.join();
  EXPECT_EQ(got.load(), 0);
  // The handle was marked closed although its contents were kept, so a new call gets -8, which
  // next_seq turns into -992.
  EXPECT_EQ(next_seq(t), -1000 + 8);
  orv_redex_file_free(f);
}

// Four appending threads and eight tails opened at random moments: each tail
// sees a gap-free run of every seq from its start.
TEST_F(Redex, ConcurrentAppendersAndTails) {
  constexpr int kAppenders = 4, kEach = 250, kTails = 8;  // fits a tail's buffer: none can lag
  // The four threads append 1000 events in all, so the last seq is 999 however they interleave.
  constexpr int64_t kLast = kAppenders * kEach - 1;
  auto* f = open_ok("race");
  std::vector<std::thread> threads;
  for (int a = 0; a < kAppenders; ++a) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) append(f, "x");
    });
  }
  std::mt19937 rng(11);
  // These vectors get their full size before a tail thread starts, so no element moves while
  // threads refer to it. Each thread writes only its own entry in seen.
  std::vector<std::vector<int64_t>> seen(kTails);
  std::vector<int64_t> from(kTails);
  std::vector<OrvRedexTailHandle*> tails(kTails);
  for (int t = 0; t < kTails; ++t) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    // Adding 1 avoids a division by zero on an empty log and lets a tail start at the event not
    // yet written. If all appends are done this can be 1000; that tail then times out, and both
    // its lists are empty.
    from[t] = static_cast<int64_t>(rng() % (orv_redex_file_len(f) + 1));
    ASSERT_EQ(orv_redex_file_tail(f, static_cast<uint64_t>(from[t]), &tails[t]), 0);
    threads.emplace_back([&, t] {
      for (;;) {
        int64_t s = next_seq(tails[t]);
        // A timeout or failure ends the thread early, and the missing seqs then show in the
        // comparison below.
        if (s < 0) return;
        seen[t].push_back(s);
        if (s == kLast) return;
      }
    });
  }
  // The lists may be read only after the joins, since the tail threads fill them without a lock.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kTails; ++t) {
    std::vector<int64_t> want;
    for (int64_t s = from[t]; s <= kLast; ++s) want.push_back(s);
    EXPECT_EQ(seen[t], want) << "tail " << t;
    orv_redex_tail_free(tails[t]);
  }
  orv_redex_file_free(f);
}

// Runs in the death test's child process, so nothing here is freed. It calls the blocking export
// from inside a coroutine on a runtime that the test itself made.
void tail_next_on_a_worker() {
  OrvRedexHandle* r = orv_redex_new(nullptr);
  OrvRedexFileHandle* f = nullptr;
  OrvRedexTailHandle* t = nullptr;
  // A failed setup also kills the process, but without the expected stderr line, so it cannot pass
  // for the death being tested.
  if (orv_redex_open_file(r, "x", nullptr, &f) != 0 || orv_redex_file_tail(f, 0, &t) != 0) std::abort();
  auto rt = Runtime::create();
  if (!rt) std::abort();
  (void)block_on(**rt, [](OrvRedexTailHandle* tail) -> asio::awaitable<int> {
    char* json = nullptr;
    size_t len = 0;
    co_return orv_redex_tail_next(tail, 1, &json, &len);
  }(t));
}

TEST(RedexDeathTest, TailNextOnARuntimeWorkerEndsTheProcess) {
  // Compares the whole of stderr, so the process must end with that line and print nothing else.
  EXPECT_DEATH(tail_next_on_a_worker(), testing::whole_stderr(inside_runtime_line(Area::Daduzo)));
}

}  // namespace
}  // namespace orv::capi
