// Failed file operations are reported, undone where they can be, and never
// forgotten.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>

#include "common/clock.h"
#include "common/file_io_faults.h"
#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;
namespace faults = orv::fio::testing;

struct Failures : ::testing::Test {
  faults::ScopedFaults scope;
  Env env;
  std::unique_ptr<Redex> redex = env.manager();
  std::shared_ptr<RedexFile> open(std::string_view n) {
    auto f = redex->open_file(name(n), persistent());
    EXPECT_TRUE(f) << f.error().to_string();
    return *f;
  }
};

TEST_F(Failures, AFailedIndexWriteCutsThePayloadBackAndFreesTheSeq) {
  auto f = open("idxfail");
  ASSERT_TRUE(f->append(b("first")));
  faults::arm({.op = fio::Op::Write, .path_suffix = "/idx", .nth = 1, .error = EIO});
  auto failed = f->append(b("second"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "io: Input/output error (os error 5)");
  EXPECT_EQ(size_of(env.gen_dir("idxfail") / "dat"), 5u);
  EXPECT_EQ(*f->append(b("third")), 1u);
  EXPECT_EQ(seqs(f->read_range(0, 10)), range(0, 2));
  EXPECT_EQ(text(f->read_range(1, 2).at(0).payload.span()), "third");
}

TEST_F(Failures, AFailedBatchLeavesNoEventBehindAndFreesItsSeqs) {
  auto f = open("batchfail");
  ASSERT_TRUE(f->append(b("first")));
  for (const char* file : {"/idx", "/ts"}) {
    faults::arm({.op = fio::Op::Write, .path_suffix = file, .nth = 1, .error = EIO});
    auto failed = f->append_batch(batch({"a", "bb", "ccc"}));
    ASSERT_FALSE(failed) << file;
    EXPECT_EQ(failed.error().to_string(), "io: Input/output error (os error 5)") << file;
    EXPECT_EQ(size_of(env.gen_dir("batchfail") / "dat"), 5u) << file;
    EXPECT_EQ(f->next_seq(), 1u) << file;
    EXPECT_EQ(f->len(), 1u) << file;
    EXPECT_EQ(seqs(f->read_range(0, 10)), range(0, 1)) << file;
  }
  // Events of other sizes at the same seqs: a record of the failed batch
  // left in the index would name the wrong bytes.
  EXPECT_EQ(*f->append_batch(batch({"xyz", "w"})), std::optional<uint64_t>(1));
  ASSERT_TRUE(f->append(b("last")));
  EXPECT_EQ(f->len(), 4u);
  auto got = f->read_range(0, 10);
  ASSERT_EQ(seqs(got), range(0, 4));
  EXPECT_EQ(text(got[1].payload.span()), "xyz");
  EXPECT_EQ(text(got[2].payload.span()), "w");
  EXPECT_EQ(text(got[3].payload.span()), "last");
}

TEST_F(Failures, AFailedRollbackPoisonsAppendsWhileReadsGoOn) {
  auto f = open("poison");
  ASSERT_TRUE(f->append(b("kept")));
  faults::arm({.op = fio::Op::Write, .path_suffix = "/ts", .nth = 1, .error = EIO});
  faults::arm({.op = fio::Op::Open, .path_suffix = "/idx", .nth = 1, .error = EACCES});
  auto failed = f->append(b("lost"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "io: Input/output error (os error 5)");
  auto later = f->append(b("refused"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().to_string(), std::string("io: ") + kPoisonedText);
  EXPECT_EQ(f->append_batch(batch({"x"})).error().to_string(), std::string("io: ") + kPoisonedText);
  EXPECT_EQ(seqs(f->read_range(0, 10)), range(0, 1));
  EXPECT_TRUE(f->sync());
  // A poisoned channel is never compacted.
  EXPECT_TRUE(f->close());
}

TEST_F(Failures, AFailedFlushIsNotForgotten) {
  // A byte threshold far away, so the bytes-since-flush counter counts.
  auto f = ok(redex->open_file(name("fsync"), persistent(FsyncIntervalOrBytes{1 << 30, std::chrono::seconds(0)})));
  ASSERT_TRUE(f->append(b("a")));
  std::vector<std::string> flushed;
  faults::watch([&](fio::Op op, const std::filesystem::path& p) {
    if (op == fio::Op::Sync) flushed.push_back(p.filename().string());
    return 0;
  });
  faults::arm({.op = fio::Op::Sync, .path_suffix = "/idx", .nth = 1, .error = EIO});
  auto r = f->sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io: Input/output error (os error 5)");
  EXPECT_EQ(flushed, (std::vector<std::string>{"dat", "idx"}));  // "ts" not flushed
  EXPECT_NE(f->disk()->bytes_since_sync(), 0u);
  // The system may have dropped the pages: no later flush may pass.
  auto again = f->sync();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().text.find("an earlier flush failed (Input/output error (os error 5))"), std::string::npos);
  ASSERT_TRUE(f->append(b("b")));  // appends go on
  EXPECT_FALSE(f->close());
  EXPECT_TRUE(f->close());  // only the first close acts
  EXPECT_FALSE(f->sync());
  // Reopening starts afresh.
  f.reset();
  redex = env.manager();
  auto g = ok(redex->open_file(name("fsync"), persistent(FsyncIntervalOrBytes{1 << 30, std::chrono::seconds(0)})));
  EXPECT_EQ(seqs(g->read_range(0, 10)), range(0, 2));
  EXPECT_TRUE(g->sync());
}

// A real full file system: a small tmpfs in a private mount namespace of a
// child process (needs root; skipped otherwise).
TEST_F(Failures, AFullFileSystemIsReportedAndTheFreedRetryReusesTheSeq) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  auto mnt = env.dir / "tmpfs";
  std::filesystem::create_directories(mnt);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto check = [](bool ok, int code) {
      if (!ok) ::_exit(code);
    };
    check(::unshare(CLONE_NEWNS) == 0, 10);
    check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, 11);
    check(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") == 0, 12);
    // Filler first, so freeing it makes room again.
    write_bytes(mnt / "filler", std::vector<uint8_t>(64 * 1024, 1));
    RedexOptions o;
    o.persistent_dir = mnt / "log";
    Redex r(o);
    auto f = ok(r.open_file(name("full"), persistent()));
    std::vector<uint8_t> payload(16 * 1024, 7);
    uint64_t last_ok = 0;
    RedexError err;
    for (int i = 0;; ++i) {
      auto a = f->append(payload);
      if (!a) {
        err = a.error();
        break;
      }
      last_ok = *a;
      check(i < 100, 13);
    }
    check(err.to_string() == "io: No space left on device (os error 28)", 14);
    auto gen = channel_dir(mnt / "log", "full") / generation_dir_name(1);
    uint64_t n = last_ok + 1;
    check(size_of(gen / "dat") == n * payload.size(), 15);
    check(size_of(gen / "idx") == idx_record_offset(n), 16);
    check(size_of(gen / "ts") == n * kTsRecordSize, 17);
    std::filesystem::remove(mnt / "filler");
    auto retry = f->append(payload);
    check(retry && *retry == n, 18);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12) GTEST_SKIP() << "no private tmpfs here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A writer killed before any one of the writes of its appends: after the
// reopen, every event whose append returned is there with its payload and
// its stamp as written, the call in flight is there whole or not at all, no
// seq is named lost, and the next append continues right after the last
// event kept.
TEST(AppendCrash, AKillBeforeAnyWriteOfAnAppendLosesNothingAcknowledged) {
  // Each call: one payload, a single append; more, a batch. The first two
  // are appended before the child starts.
  const std::vector<std::vector<std::string>> calls = {
      {"before0"}, {"before1"}, {"first"}, {""}, {"b0", "", "b2"}, {std::string(5000, 'x')}, {"last"}};
  constexpr size_t kBefore = 2;
  constexpr uint64_t kWall0 = 1'700'000'000'000'000'000ULL;
  // By seq: its payload, and the first and end seq of the call that wrote it.
  std::vector<std::string> payload_of;
  std::vector<uint64_t> call_first, call_end, call_start;
  uint64_t writes = 0;  // of the child's calls: "idx" and "ts", and "dat" unless all payloads are empty
  for (size_t c = 0; c < calls.size(); ++c) {
    const uint64_t first = payload_of.size();
    call_start.push_back(first);
    bool any = false;
    for (const auto& p : calls[c]) {
      payload_of.push_back(p);
      call_first.push_back(first);
      call_end.push_back(first + calls[c].size());
      any = any || !p.empty();
    }
    if (c >= kBefore) writes += any ? 3 : 2;
  }
  auto stamp_of = [&](uint64_t first) { return kWall0 + 1000 * (first + 1); };
  auto run = [&](RedexFile& f, size_t c) -> bool {
    const uint64_t first = call_start[c];
    if (calls[c].size() == 1) {
      auto r = f.append(b(calls[c][0]));
      return r && *r == first;
    }
    std::vector<Bytes> items;
    for (const auto& p : calls[c]) items.push_back(Bytes::copy_of(b(p)));
    auto r = f.append_batch(items);
    return r && *r == std::optional<uint64_t>(first);
  };

  for (uint64_t kill_at = 1; kill_at <= writes + 1; ++kill_at) {
    SCOPED_TRACE("killed before write " + std::to_string(kill_at) + " of " + std::to_string(writes));
    faults::ScopedFaults scope;
    Env env;
    auto clock = std::make_shared<ManualClock>(1, kWall0);
    env.clock = clock;
    uint64_t next = 0;
    {
      auto m = env.manager(true, false);
      auto f = ok(m->open_file(name("crash"), persistent()));
      for (size_t c = 0; c < kBefore; ++c) {
        clock->set_wall_ns(stamp_of(next));
        ASSERT_TRUE(run(*f, c));
        next += calls[c].size();
      }
      ASSERT_TRUE(f->close());
    }
    int acks[2];
    ASSERT_EQ(::pipe(acks), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(acks[0]);
      auto m = env.manager(true, false);
      auto f = m->open_file(name("crash"), persistent());
      if (!f) ::_exit(10);
      uint64_t seen = 0;
      faults::watch([&](fio::Op op, const std::filesystem::path&) {
        if (op == fio::Op::Write && ++seen == kill_at) ::kill(::getpid(), SIGKILL);
        return 0;
      });
      for (size_t c = kBefore; c < calls.size(); ++c) {
        clock->set_wall_ns(stamp_of(next));
        if (!run(**f, c)) ::_exit(11);
        for (size_t i = 0; i < calls[c].size(); ++i, ++next) {
          if (::write(acks[1], &next, sizeof next) != sizeof next) ::_exit(12);
        }
      }
      ::_exit(0);
    }
    ::close(acks[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (kill_at <= writes) {
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    uint64_t acked = next;  // the events before the child are acknowledged too
    for (uint64_t seq; ::read(acks[0], &seq, sizeof seq) == sizeof seq; ++acked) ASSERT_EQ(seq, acked);
    ::close(acks[0]);

    auto m = env.manager(true, false);
    auto f = ok(m->open_file(name("crash"), persistent()));
    auto events = f->read_range(0, 100);
    const uint64_t kept = events.size();
    const uint64_t in_flight_end = acked < payload_of.size() ? call_end[acked] : acked;
    EXPECT_TRUE(kept == acked || kept == in_flight_end) << kept << " kept, " << acked << " acknowledged";
    for (uint64_t s = 0; s < kept; ++s) {
      EXPECT_EQ(events[s].seq(), s);
      EXPECT_EQ(text(events[s].payload.span()), payload_of[s]) << "seq " << s;
    }
    EXPECT_TRUE(f->recovery_losses().empty());
    EXPECT_EQ(f->next_seq(), kept);
    auto ts = read_bytes(env.gen_dir("crash") / "ts");
    ASSERT_EQ(ts.size(), kept * kTsRecordSize);
    for (uint64_t s = 0; s < acked; ++s) {
      uint64_t v = 0;
      for (int i = 0; i < 8; ++i) v |= uint64_t(ts[s * kTsRecordSize + i]) << (8 * i);
      EXPECT_EQ(v, stamp_of(call_first[s])) << "seq " << s;
    }
    EXPECT_EQ(ok(f->append(b("after"))), kept);
  }
}

// A writer SIGKILLed while it appends, again and again on one channel that
// grows past what the open reads or checks at a time (records of "idx" a
// chunk at a time, payloads of "dat" a stretch of MiB at a time): every
// event it was given a seq for comes back at the next open, byte for byte,
// in seq order, with nothing named lost. Some rounds end with a torn tail, an
// append the kill cut short: part of a record in "idx" and payload bytes no
// record names.
namespace crash_rounds {

enum class Sizes { Inline, Small, Mixed };

// What a child at rest sends once it has appended all it was to.
constexpr uint64_t kAtRest = ~uint64_t{0};

// Each seq's payload, derived from it, so that a torn, moved or misnumbered
// event shows.
std::vector<uint8_t> payload_for(uint64_t seq, Sizes sizes) {
  uint64_t x = seq * 0x9E3779B97F4A7C15ULL;
  x ^= x >> 29;
  size_t n = 0;
  switch (sizes) {
    case Sizes::Inline:
      n = x % 9;  // 0..8 bytes: held in the index record itself
      break;
    case Sizes::Small:
      n = 9 + x % 200;
      break;
    case Sizes::Mixed:
      n = x % 16 == 0 ? 20000 + x % 50000 : 1 + x % 400;
      break;
  }
  std::vector<uint8_t> p(n);
  for (size_t k = 0; k < n; ++k) p[k] = static_cast<uint8_t>((seq + k) * 7 + 13 + (x >> (k % 48)));
  return p;
}

struct Case {
  const char* what;
  Sizes sizes;
  // Per round: how many events the child has been given seqs for in all
  // when it is killed, and whether it is killed while it appends (else
  // after the last one, at rest).
  std::vector<std::pair<uint64_t, bool>> rounds;
  std::vector<size_t> torn;  // rounds followed by a torn tail
  // Whether the child flushes every so many calls, which moves the mark of
  // what the next open need not test while appends go on around it.
  uint64_t sync_every = 0;
};

}  // namespace crash_rounds

TEST(WriterCrash, EveryAcknowledgedEventSurvivesKillsAcrossTheOpensChunks) {
  using namespace crash_rounds;
  const std::vector<Case> cases = {
      // Inline events only: no "dat" at all, "idx" read over several chunks.
      {"inline", Sizes::Inline, {{8191, false}, {8193, true}, {16384, false}, {30000, true}}, {1, 3}},
      // Small heap payloads: "dat" passes several MiB stretches.
      {"small", Sizes::Small, {{8192, false}, {20000, true}, {40000, true}, {90000, false}, {120000, true}}, {0, 2}},
      // Few records, large payloads now and then: stretches end inside them.
      {"mixed", Sizes::Mixed, {{300, true}, {2000, false}, {5000, true}, {9000, true}}, {1}},
      // Flushed now and then while it appends: the next open tests only what
      // came after the last flush, and finds the same.
      {"small, flushed now and then",
       Sizes::Small,
       {{8192, false}, {20000, true}, {40000, true}, {90000, true}},
       {1, 3},
       97},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Env env;
    uint64_t acked = 0;  // the events every later open must hold
    for (size_t r = 0; r < c.rounds.size(); ++r) {
      const auto [target, in_flight] = c.rounds[r];
      SCOPED_TRACE("round " + std::to_string(r) + ", killed at " + std::to_string(target) +
                   (in_flight ? " while appending" : " at rest"));
      int acks[2];
      ASSERT_EQ(::pipe(acks), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(acks[0]);
        auto m = env.manager(true, false);
        auto f = m->open_file(name("crash"), persistent());
        if (!f) ::_exit(10);
        uint64_t next = (*f)->next_seq();
        // Singles and batches, as a writer mixes them.
        for (uint64_t call = 0;; ++call) {
          if (!in_flight && next >= target) {
            if (::write(acks[1], &kAtRest, sizeof kAtRest) != sizeof kAtRest) ::_exit(12);
            for (;;) ::pause();
          }
          if (c.sync_every != 0 && call % c.sync_every == c.sync_every - 1 && !(*f)->sync()) ::_exit(13);
          uint64_t count = call % 4 == 3 ? 1 + call % 7 : 1;
          if (!in_flight) count = std::min(count, target - next);
          std::vector<Bytes> items;
          for (uint64_t i = 0; i < count; ++i) items.push_back(Bytes::copy_of(payload_for(next + i, c.sizes)));
          if (count == 1) {
            auto got = (*f)->append(items[0].span());
            if (!got || *got != next) ::_exit(11);
          } else {
            auto got = (*f)->append_batch(items);
            if (!got || *got != std::optional<uint64_t>(next)) ::_exit(11);
          }
          for (uint64_t i = 0; i < count; ++i, ++next) {
            if (::write(acks[1], &next, sizeof next) != sizeof next) ::_exit(12);
          }
        }
      }
      ::close(acks[1]);
      // Read acknowledgements until the target, then kill; what the child
      // wrote to the pipe before dying is acknowledged too.
      uint64_t seen = acked;
      bool killed = false;
      for (uint64_t seq; ::read(acks[0], &seq, sizeof seq) == sizeof seq;) {
        if (seq == kAtRest) {
          ASSERT_FALSE(in_flight);
          ASSERT_EQ(::kill(pid, SIGKILL), 0);
          killed = true;
          continue;
        }
        ASSERT_EQ(seq, seen) << "the child's seqs do not continue the log";
        ++seen;
        if (in_flight && !killed && seen >= target) {
          ASSERT_EQ(::kill(pid, SIGKILL), 0);
          killed = true;
        }
      }
      ::close(acks[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
      ASSERT_GE(seen, target);
      if (c.sync_every != 0) {
        // The child's flushes moved the mark past what the round began with,
        // never past what it was given seqs for.
        auto mark = parse_checked_mark(read_bytes(env.gen_dir("crash") / kCheckedName), 1);
        ASSERT_TRUE(mark);
        EXPECT_GT(mark->count, acked);
        EXPECT_LE(mark->count, seen);
      }
      acked = seen;

      if (std::find(c.torn.begin(), c.torn.end(), r) != c.torn.end()) {
        // An append cut short: payload bytes, then part of its record.
        std::ofstream(env.gen_dir("crash") / "dat", std::ios::binary | std::ios::app) << std::string(333, 'p');
        std::ofstream(env.gen_dir("crash") / "idx", std::ios::binary | std::ios::app) << std::string(13, '\x5a');
      }

      auto m = env.manager(true, false);
      auto f = ok(m->open_file(name("crash"), persistent()));
      const uint64_t kept = f->next_seq();
      // The kill may land after an append's writes and before its answer.
      EXPECT_GE(kept, acked);
      EXPECT_LE(kept, acked + 8);
      EXPECT_TRUE(f->recovery_losses().empty());
      auto events = f->read_range(0, kept);
      ASSERT_EQ(events.size(), kept);
      uint64_t wrong = 0;
      for (uint64_t s = 0; s < kept; ++s) {
        if (events[s].seq() != s || events[s].payload.span().size() != payload_for(s, c.sizes).size() ||
            !std::equal(events[s].payload.span().begin(), events[s].payload.span().end(),
                        payload_for(s, c.sizes).begin())) {
          if (++wrong <= 5) ADD_FAILURE() << "event " << s << " is seq " << events[s].seq() << ", wrong or torn";
        }
      }
      EXPECT_EQ(wrong, 0u);
      // Everything it served is known good from here: the next flush marks it.
      EXPECT_EQ(f->disk()->checked_run().count, kept);
      ASSERT_TRUE(f->close());
      acked = kept;  // what this open served is the log from now on
    }
  }
}

}  // namespace
}  // namespace orv::redex
