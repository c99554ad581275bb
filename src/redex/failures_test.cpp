// Failed file operations are reported, undone where they can be, and never
// forgotten.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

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

}  // namespace
}  // namespace orv::redex
