// Retention and compaction: which events go, the new generation on disk, and
// what a failure or a crash at any step leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "common/file_io_faults.h"
#include "redex/test_support.h"

namespace orv::redex {
namespace {

using namespace orv::redex::testing;
namespace fs = std::filesystem;
namespace faults = orv::fio::testing;

RedexFileConfig keep_events(uint64_t n, bool on_disk) {
  RedexFileConfig c = on_disk ? persistent() : RedexFileConfig{};
  c.retention_max_events = n;
  return c;
}

struct Compaction : ::testing::Test {
  faults::ScopedFaults scope;
  Env env;
  std::unique_ptr<Redex> redex = env.manager();

  // A persistent channel of ten events "e0".."e9".
  std::shared_ptr<RedexFile> ten(std::string_view n) {
    RedexFileConfig c = persistent();
    auto f = ok(redex->open_file(name(n), c));
    std::vector<Bytes> items;
    for (int i = 0; i < 10; ++i) items.push_back(Bytes::copy_of("e" + std::to_string(i)));
    EXPECT_TRUE(f->append_batch(items));
    return f;
  }
  // A fresh ten-event channel `n`: the old one and its manager are dropped.
  void start_over(std::string_view n) {
    redex.reset();
    fs::remove_all(channel_dir(env.dir.path(), n));
    redex = env.manager();
    ten(n);
  }
  // The number of file operations one compaction of `n` makes.
  uint64_t compaction_calls(std::string_view n) {
    start_over(n);
    auto f = reopen(n);
    uint64_t calls = 0;
    faults::watch([&](fio::Op, const fs::path&) {
      ++calls;
      return 0;
    });
    EXPECT_TRUE(f->enforce_retention_checked());
    faults::disarm_all();
    return calls;
  }
  // Reopens `n` in a fresh manager with a retention of three events, acting
  // only when the test calls for it (no background task).
  std::shared_ptr<RedexFile> reopen(std::string_view n, uint64_t keep = 3) {
    redex = env.manager(true, false);
    return ok(redex->open_file(name(n), keep_events(keep, true)));
  }
};

TEST_F(Compaction, KeepingThreeOfTenStartsGenerationTwo) {
  ten("c");
  auto f = reopen("c");
  ASSERT_TRUE(f->enforce_retention_checked());
  EXPECT_EQ(seqs(f->read_range(0, 100)), range(7, 10));
  EXPECT_EQ(f->next_seq(), 10u);
  auto chan = channel_dir(env.dir.path(), "c");
  EXPECT_FALSE(fs::exists(chan / "v0000000001"));
  EXPECT_EQ(parse_manifest(read_bytes(chan / "manifest")), 2u);
  EXPECT_EQ(text(read_bytes(env.gen_dir("c", 2) / "dat")), "e7e8e9");
  auto idx = read_bytes(env.gen_dir("c", 2) / "idx");
  ASSERT_EQ(idx.size(), idx_record_offset(3));
  EXPECT_EQ(parse_idx_header(idx), std::optional<uint64_t>(7));
  EXPECT_EQ(decode_idx_record(idx.data() + idx_record_offset(0)).entry.payload_offset, 0u);
  EXPECT_EQ(decode_idx_record(idx.data() + idx_record_offset(2)).entry.payload_offset, 4u);
  EXPECT_EQ(size_of(env.gen_dir("c", 2) / "ts"), 24u);
  // Appends go on in the new generation, and a reopen finds exactly that.
  ASSERT_EQ(*f->append(b("e10")), 10u);
  f.reset();
  auto g = reopen("c", 100);
  EXPECT_EQ(seqs(g->read_range(0, 100)), range(7, 11));
  EXPECT_EQ(text(g->read_range(10, 11).at(0).payload.span()), "e10");
}

TEST_F(Compaction, AChannelNamedLikeTheOldGenerationSurvivesTheSwitch) {
  // "c" lives in generation 1, whose directory is also the channel
  // directory of "c/v0000000001".
  ten("c");
  ASSERT_TRUE(ok(redex->open_file(name("c/v0000000001"), persistent()))->append_batch(batch({"n0", "n1"})));
  auto f = reopen("c");
  auto nested = ok(redex->open_file(name("c/v0000000001"), persistent()));
  ASSERT_TRUE(f->enforce_retention_checked());
  EXPECT_EQ(f->disk()->live_generation(), 2u);
  auto old_gen = channel_dir(env.dir.path(), "c") / "v0000000001";
  for (const char* file : {"idx", "dat", "ts"}) EXPECT_FALSE(fs::exists(old_gen / file)) << file;
  ASSERT_TRUE(nested->append(b("n2")));
  nested.reset();
  f.reset();
  redex = env.manager(true, false);
  auto again = ok(redex->open_file(name("c/v0000000001"), persistent()));
  EXPECT_EQ(seqs(again->read_range(0, 10)), range(0, 3));
  EXPECT_EQ(text(again->read_range(2, 3).at(0).payload.span()), "n2");
  EXPECT_EQ(seqs(ok(redex->open_file(name("c"), persistent()))->read_range(0, 100)), range(7, 10));
}

TEST_F(Compaction, DroppingEveryEventLeavesEmptyFiles) {
  ten("all");
  redex = env.manager();
  RedexFileConfig c = persistent();
  c.retention_max_bytes = 1;
  auto f = ok(redex->open_file(name("all"), c));
  ASSERT_TRUE(f->enforce_retention_checked());
  EXPECT_EQ(f->len(), 0u);
  EXPECT_EQ(f->next_seq(), 10u);
  // "idx" holds only a header, naming where the seqs go on.
  const auto header = idx_header(10);
  EXPECT_EQ(read_bytes(env.gen_dir("all", 2) / "idx"), std::vector<uint8_t>(header.begin(), header.end()));
  for (const char* n : {"dat", "ts"}) EXPECT_EQ(size_of(env.gen_dir("all", 2) / n), 0u) << n;
  // Every event dropped, the seqs still never go back.
  f.reset();
  redex = env.manager(true, false);
  auto g = ok(redex->open_file(name("all"), persistent()));
  EXPECT_EQ(g->next_seq(), 10u);
  EXPECT_EQ(ok(g->append(b("next"))), 10u);
}

// Compaction keeps what recovery found: a seq lost inside the range it keeps
// stays named lost in the new generation, and the old generation, which
// holds the damaged record recovery could not use, is set aside rather than
// removed.
TEST_F(Compaction, LostSeqsStayNamedAndTheDamagedGenerationIsSetAside) {
  ten("lost");
  redex = env.manager(true, false);
  const fs::path gen1 = env.gen_dir("lost");
  auto dat = read_bytes(gen1 / "dat");
  dat[16] ^= 0xff;  // "e8"
  write_bytes(gen1 / "dat", dat);
  const auto idx = read_bytes(gen1 / "idx");
  auto f = reopen("lost");
  const std::vector<LostRange> lost8 = {{8, 1, LossReason::PayloadCorrupt}};
  EXPECT_EQ(f->recovery_losses(), lost8);
  ASSERT_TRUE(f->enforce_retention_checked());
  EXPECT_EQ(seqs(f->read_range(0, 100)), (std::vector<uint64_t>{6, 7, 9}));
  const fs::path aside = channel_dir(env.dir.path(), "lost") / ("v0000000001" + std::string(kSetAsideSuffix));
  EXPECT_FALSE(fs::exists(gen1));
  EXPECT_EQ(read_bytes(aside / "idx"), idx);
  EXPECT_EQ(read_bytes(aside / "dat"), dat);
  EXPECT_EQ(f->disk()->set_aside(), std::vector<fs::path>{aside});
  f.reset();
  redex = env.manager(true, false);
  auto g = ok(redex->open_file(name("lost"), keep_events(3, true)));
  EXPECT_EQ(g->recovery_losses(), lost8);
  EXPECT_EQ(seqs(g->read_range(0, 100)), (std::vector<uint64_t>{6, 7, 9}));
  EXPECT_EQ(ok(g->append(b("e10"))), 10u);
  // A clean generation goes as before.
  ASSERT_TRUE(g->enforce_retention_checked());
  EXPECT_FALSE(fs::exists(env.gen_dir("lost", 2)));
  EXPECT_EQ(g->disk()->set_aside(), std::vector<fs::path>{aside});
}

TEST_F(Compaction, ByteAndAgeLimits) {
  auto clock = std::make_shared<ManualClock>(1, 1'000'000'000'000);
  env.clock = clock;
  redex = env.manager(false);
  RedexFileConfig bytes;
  bytes.retention_max_bytes = 100;
  auto f = ok(redex->open_file(name("bytes"), bytes));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f->append(std::vector<uint8_t>(10, uint8_t(i))));
  f->enforce_retention();
  EXPECT_EQ(f->len(), 3u);  // cost 3 x 30 = 90
  ASSERT_TRUE(f->append(std::vector<uint8_t>(10, 3)));
  f->enforce_retention();
  EXPECT_EQ(seqs(f->read_range(0, 10)), range(1, 4));  // 120 > 100 at the fourth from the newest

  bytes.retention_max_bytes = 29;  // below the newest event's cost
  auto g = ok(redex->open_file(name("bytes2"), bytes));
  ASSERT_TRUE(g->append(std::vector<uint8_t>(10)));
  g->enforce_retention();
  EXPECT_EQ(g->len(), 0u);

  RedexFileConfig age;
  age.retention_max_age_ns = 1000;
  auto h = ok(redex->open_file(name("age"), age));
  ASSERT_TRUE(h->append(b("old")));
  clock->advance_ns(500);
  ASSERT_TRUE(h->append(b("mid")));
  clock->advance_ns(500);  // "old" is exactly at the cutoff: it stays
  h->enforce_retention();
  EXPECT_EQ(h->len(), 2u);
  clock->advance_ns(1);
  h->enforce_retention();
  EXPECT_EQ(seqs(h->read_range(0, 10)), range(1, 2));
}

// The stamps of a reopened channel's events are read from "ts" where they
// lie. Drops by age follow them exactly, and the generation the drop starts
// keeps them; a "ts" cut from outside while the channel is open makes the
// stamps it lost read as the time of the open, which keeps those events.
TEST_F(Compaction, AgeLimitAfterAReopenFollowsTheStampsOnFile) {
  constexpr uint64_t t0 = 1'000'000'000'000;
  struct Case {
    const char* what;
    std::optional<uint64_t> ts_bytes;  // "ts" cut to this after the open
    uint64_t first_kept;
  };
  const Case cases[] = {
      {"untouched", std::nullopt, 5},
      {"cut to nothing", 0, 0},
      {"cut to three stamps", 24, 3},
      {"cut inside the third stamp", 20, 2},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<ManualClock>(1, t0);
    env.clock = clock;
    redex = env.manager(true, false);
    fs::remove_all(channel_dir(env.dir.path(), "age"));
    {
      auto f = ok(redex->open_file(name("age"), persistent()));
      for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(f->append(b("e" + std::to_string(i))));
        clock->advance_ns(100);  // e<i> is stamped t0 + 100 i
      }
      ASSERT_TRUE(f->close());
    }
    clock->advance_ns(450);  // the open's time: t0 + 1450
    redex = env.manager(true, false);
    RedexFileConfig age = persistent();
    age.retention_max_age_ns = 1000;  // the cutoff: t0 + 450
    auto f = ok(redex->open_file(name("age"), age));
    if (c.ts_bytes) fs::resize_file(env.gen_dir("age", 1) / "ts", *c.ts_bytes);
    ASSERT_TRUE(f->enforce_retention_checked()) << c.what;
    EXPECT_EQ(seqs(f->read_range(0, 100)), range(c.first_kept, 10)) << c.what;
    if (c.first_kept > 0) {
      const auto ts = read_bytes(env.gen_dir("age", 2) / "ts");
      ASSERT_EQ(ts.size(), (10 - c.first_kept) * 8) << c.what;
      for (uint64_t s = c.first_kept; s < 10; ++s) {
        uint64_t v = 0;
        for (int k = 0; k < 8; ++k) v |= uint64_t(ts[(s - c.first_kept) * 8 + k]) << (8 * k);
        const uint64_t want = c.ts_bytes && s >= *c.ts_bytes / 8 ? t0 + 1450 : t0 + 100 * s;
        EXPECT_EQ(v, want) << c.what << " seq " << s;
      }
    }
    ASSERT_TRUE(f->append(b("e10"))) << c.what;
    EXPECT_EQ(text(f->read_range(10, 11).at(0).payload.span()), "e10") << c.what;
  }
}

// A cut that must rewrite a reopened channel (a lost range runs across it)
// keeps the stamps of the events before it, so that a later drop by age
// still goes by them.
TEST_F(Compaction, ACutThatRewritesAReopenedChannelKeepsItsStamps) {
  constexpr uint64_t t0 = 1'000'000'000'000;
  auto clock = std::make_shared<ManualClock>(1, t0);
  env.clock = clock;
  redex = env.manager(true, false);
  {
    auto f = ok(redex->open_file(name("cut"), persistent()));
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(f->append(b("e" + std::to_string(i))));
      clock->advance_ns(100);
    }
    ASSERT_TRUE(f->close());
  }
  clock->advance_ns(450);
  redex = env.manager(true, false);
  RedexFileConfig age = persistent();
  age.retention_max_age_ns = 1000;  // the cutoff: t0 + 450
  auto f = ok(redex->open_file(name("cut"), age));
  ASSERT_TRUE(f->append_replicated_lost(LostRange{10, 5, LossReason::RecordMissing}));
  ASSERT_TRUE(f->truncate_from(12));
  ASSERT_EQ(f->disk()->live_generation(), 2u);
  const auto ts = read_bytes(env.gen_dir("cut", 2) / "ts");
  ASSERT_GE(ts.size(), 10u * 8);
  for (uint64_t s = 0; s < 10; ++s) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= uint64_t(ts[s * 8 + k]) << (8 * k);
    EXPECT_EQ(v, t0 + 100 * s) << "seq " << s;
  }
  ASSERT_TRUE(f->enforce_retention_checked());
  EXPECT_EQ(seqs(f->read_range(0, 100)), range(5, 10));
  EXPECT_EQ(f->next_seq(), 12u);
}

TEST_F(Compaction, MemoryChannelsKeepAbsoluteOffsets) {
  redex = env.manager(false);
  auto f = ok(redex->open_file(name("mem"), keep_events(2, false)));
  ASSERT_TRUE(f->append_batch(batch({"aa", "bb", "cc", "dd"})));
  f->enforce_retention();
  auto kept = f->read_range(0, 10);
  ASSERT_EQ(seqs(kept), range(2, 4));
  EXPECT_EQ(kept[0].entry.payload_offset, 4u);
  EXPECT_EQ(text(kept[1].payload.span()), "dd");
  ASSERT_TRUE(f->append(b("ee")));
  EXPECT_EQ(f->read_range(4, 5).at(0).entry.payload_offset, 8u);
}

// Writes a generation-1 channel by hand: [heap "abc", inline 01..08, heap "de"].
void hand_made(const Env& env, std::string_view channel, bool with_last) {
  auto gen = env.gen_dir(channel);
  // In the older form of "idx", which an open converts.
  std::vector<uint8_t> idx(with_last ? 60 : 40);
  encode_idx_record_v1(RedexEntry{0, 0, 3, checksum_word(b("abc"))}, idx.data());
  encode_idx_record_v1(RedexEntry{1, 0x04030201u, 0x08070605u, 0x06232297u | kInlineFlag}, idx.data() + 20);
  if (with_last) encode_idx_record_v1(RedexEntry{2, 3, 2, checksum_word(b("de"))}, idx.data() + 40);
  write_bytes(gen / "idx", idx);
  write_bytes(gen / "dat", b(with_last ? "abcde" : "abc"));
  write_bytes(gen / "ts", std::vector<uint8_t>(idx.size() / 20 * 8, 0));
  write_bytes(channel_dir(env.dir.path(), channel) / "manifest", manifest_bytes(1));
}

TEST_F(Compaction, InlineEntriesAndTheNewDatBase) {
  // Keeping [inline, "de"]: the new "dat" starts at "de".
  hand_made(env, "inl", true);
  auto f = reopen("inl", 2);
  ASSERT_TRUE(f->enforce_retention_checked());
  EXPECT_EQ(text(read_bytes(env.gen_dir("inl", 2) / "dat")), "de");
  auto kept = f->read_range(0, 10);
  ASSERT_EQ(seqs(kept), range(1, 3));
  EXPECT_TRUE(kept[0].is_inline());
  EXPECT_EQ(kept[1].entry.payload_offset, 0u);
  // Keeping only the inline entry: the new "dat" is empty.
  hand_made(env, "inl1", false);
  auto g = reopen("inl1", 1);
  ASSERT_TRUE(g->enforce_retention_checked());
  EXPECT_EQ(size_of(env.gen_dir("inl1", 2) / "dat"), 0u);
  EXPECT_EQ(seqs(g->read_range(0, 10)), range(1, 2));
}

TEST_F(Compaction, TheLastGenerationNumberIsNeverPassed) {
  auto chan = channel_dir(env.dir.path(), "max");
  auto gen = chan / generation_dir_name(4294967295u);
  for (const char* n : {"idx", "dat", "ts"}) write_bytes(gen / n, {});
  write_bytes(chan / "manifest", manifest_bytes(4294967295u));
  auto f = reopen("max", 1);
  ASSERT_TRUE(f->append_batch(batch({"a", "b"})));
  auto r = f->enforce_retention_checked();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "io: compact_to: live_gen at u32::MAX; refusing further compactions (re-create the channel to reset)");
  EXPECT_EQ(f->len(), 2u);
}

TEST_F(Compaction, APoisonedChannelIsNeverCompacted) {
  ten("p");
  auto f = reopen("p");
  faults::arm({.op = fio::Op::Write, .path_suffix = "/idx", .nth = 1, .error = EIO});
  faults::arm({.op = fio::Op::Open, .path_suffix = "/dat", .nth = 1, .error = EIO});
  ASSERT_FALSE(f->append(b("x")));
  auto r = f->enforce_retention_checked();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io: redex segment is poisoned; refusing compact_to");
  EXPECT_EQ(f->len(), 10u);
}

// Any single failed file operation during compaction leaves generation 1
// live: on disk, for the next open, and in memory.
TEST_F(Compaction, AnyFailedStepLeavesTheOldGenerationLive) {
  uint64_t calls = compaction_calls("f");
  ASSERT_GT(calls, 10u);
  for (uint64_t n = 1; n <= calls; ++n) {
    start_over("f");
    auto f = reopen("f");
    uint64_t seen = 0;
    fio::Op failed_op{};
    faults::watch([&](fio::Op op, const fs::path&) {
      if (++seen != n) return 0;
      failed_op = op;
      return EIO;
    });
    auto r = f->enforce_retention_checked();
    faults::disarm_all();
    if (r) {
      // A failure after the switch (removing the old generation) is ignored.
      EXPECT_EQ(failed_op, fio::Op::Remove) << "step " << n;
      continue;
    }
    EXPECT_EQ(f->len(), 10u) << "step " << n << " " << fio::op_name(failed_op);
    EXPECT_EQ(f->disk()->live_generation(), 1u) << "step " << n;
    // Nothing of the generation that never became live holds disk space.
    EXPECT_FALSE(fs::exists(channel_dir(env.dir.path(), "f") / generation_dir_name(2)))
        << "step " << n << " " << fio::op_name(failed_op);
    ASSERT_TRUE(f->append(b("e10"))) << "step " << n;
    f.reset();
    auto g = reopen("f", 100);
    EXPECT_EQ(seqs(g->read_range(0, 100)), range(0, 11)) << "step " << n << " " << fio::op_name(failed_op);
  }
}

// A crash at any file operation of compaction reopens to all ten events or
// to exactly the three kept.
TEST_F(Compaction, ACrashAtAnyStepReopensToTheOldOrTheNewGeneration) {
  uint64_t calls = compaction_calls("k");
  bool saw_old = false, saw_new = false;
  for (uint64_t n = 1; n <= calls + 1; ++n) {
    start_over("k");
    redex.reset();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RedexOptions o;
      o.persistent_dir = env.dir.path();
      Redex child(o);  // no runtime: retention acts only when called
      auto f = ok(child.open_file(name("k"), keep_events(3, true)));
      uint64_t seen = 0;
      faults::watch([&](fio::Op, const fs::path&) {
        if (++seen == n) ::kill(::getpid(), SIGKILL);
        return 0;
      });
      (void)f->enforce_retention_checked();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto g = reopen("k", 100);
    auto got = seqs(g->read_range(0, 100));
    if (got == range(0, 10)) {
      saw_old = true;
    } else {
      saw_new = true;
      EXPECT_EQ(got, range(7, 10)) << "crash at step " << n;
    }
    EXPECT_EQ(g->next_seq(), 10u) << "crash at step " << n;
    auto chan = channel_dir(env.dir.path(), "k");
    EXPECT_EQ(*RedexDisk::list_generations(chan), std::vector<uint32_t>{g->disk()->live_generation()});
  }
  EXPECT_TRUE(saw_old && saw_new);
}

// Appends never trim: the limits act only when the channel is compacted.
TEST_F(Compaction, AppendsPastTheLimitsTrimNothing) {
  struct Case {
    const char* name;
    RedexFileConfig config;
  } cases[] = {
      {"events", keep_events(5, true)},
      {"bytes", [] {
         RedexFileConfig c = persistent();
         c.retention_max_bytes = 1;
         return c;
       }()},
      {"age", [] {
         RedexFileConfig c;
         c.retention_max_age_ns = 1;
         return c;
       }()},
  };
  for (auto& c : cases) {
    auto f = ok(redex->open_file(name(c.name), c.config));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(f->append(b("x"))) << c.name;
    ASSERT_TRUE(f->append_batch(batch({"y", "z"}))) << c.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(f->len(), 22u) << c.name;
    EXPECT_EQ(seqs(f->read_range(0, 100)), range(0, 22)) << c.name;
    if (f->disk()) {
      EXPECT_EQ(f->disk()->live_generation(), 1u) << c.name;
    }
    EXPECT_TRUE(f->sync()) << c.name;
  }
}

// A channel opened to trim on append (the greedy cache's) drops its oldest
// events in the background once appends cross a limit.
TEST_F(Compaction, RetentionActsAfterAppendsCrossALimit) {
  RedexFileConfig trimmed = keep_events(5, true);
  trimmed.trim_on_append = true;
  auto f = ok(redex->open_file(name("auto"), trimmed));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(f->append(b("x")));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (f->len() > 5 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(f->len(), 5u);
  EXPECT_EQ(seqs(f->read_range(0, 100)), range(15, 20));
  EXPECT_GE(f->disk()->live_generation(), 2u);
}

}  // namespace
}  // namespace orv::redex

namespace orv::redex {
namespace {

// Waits (bounded) for a condition the channel's background task brings about.
template <class F>
bool eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The background pass has no caller of its own: its failure is what sync
// and close report, until a later pass succeeds.
TEST_F(Compaction, AFailedBackgroundRetentionIsReportedUntilOnePasses) {
  RedexFileConfig trimmed = keep_events(2, true);
  trimmed.trim_on_append = true;
  auto f = ok(redex->open_file(name("bgfail"), trimmed));
  faults::arm({.op = fio::Op::Write, .path_suffix = "v0000000002/idx", .nth = 1, .error = EIO, .sticky = true});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f->append(b("x")));
  ASSERT_TRUE(eventually([&] { return f->retention_failure().has_value(); }));
  EXPECT_EQ(f->len(), 5u);
  for (int i = 0; i < 2; ++i) {
    auto s = f->sync();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(),
              "io: retention could not drop the oldest events (io: Input/output error (os error 5)); the channel "
              "holds more than its limits allow");
  }
  faults::disarm_all();
  ASSERT_TRUE(f->append(b("y")));
  ASSERT_TRUE(eventually([&] { return f->len() == 2 && !f->retention_failure(); }));
  EXPECT_EQ(seqs(f->read_range(0, 10)), range(4, 6));
  EXPECT_TRUE(f->sync());
  EXPECT_TRUE(f->close());
}

TEST_F(Compaction, CloseReportsAFailedRetention) {
  auto chan = channel_dir(env.dir.path(), "maxclose");
  auto gen = chan / generation_dir_name(4294967295u);
  for (const char* n : {"idx", "dat", "ts"}) write_bytes(gen / n, {});
  write_bytes(chan / "manifest", manifest_bytes(4294967295u));
  auto f = reopen("maxclose", 1);
  ASSERT_TRUE(f->append_batch(batch({"a", "b"})));
  f->enforce_retention();
  auto c = f->close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), std::string("io: retention could not drop the oldest events (io: ") +
                                       kLiveGenAtMaxText + "); the channel holds more than its limits allow");
  EXPECT_TRUE(f->is_closed());
}

}  // namespace
}  // namespace orv::redex
