/*
 * Exercises the file helpers against real files in temporary directories, checking results, error
 * kinds and exact messages. Failures come from two sources: real obstacles such as links, FIFOs
 * and modes, and faults armed through fail_next that make a chosen system call fail once. Threads
 * test atomic replacement and waiting for a lock; forked children test locking between processes.
 * The umask and the fault table belong to the whole process, so tests that change them put them
 * back.
 */
#include "common/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace orv::fs {
namespace {

namespace stdfs = std::filesystem;
using orv::testing::TempDir;

// A failed read comes back as its message in angle brackets, so the comparison in the test fails
// and shows the reason.
std::string read_text(const stdfs::path& p) {
  auto r = read_file(p, 1 << 20);
  if (!r) return "<" + r.error().message + ">";
  return std::string(r->begin(), r->end());
}

// Sorted, because a directory is listed in no fixed order. Comparing the whole list also reveals a
// forgotten temporary file.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Uses lstat, so a link left at the path would show its own mode and not that of its target.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Sets the umask for one test and restores it.
struct Umask {
  // umask(2) sets the new mask and returns the previous one in a single call, which is what the
  // destructor puts back.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(FsAtomicReplaceTest, ConcurrentReaderSeesOldOrNewNeverAMix) {
  TempDir dir;
  auto path = dir / "state.json";
  // The contents differ in letter and in length, so a mixture or a truncated copy equals neither.
  const std::string a(64 * 1024, 'a'), b(48 * 1024, 'b');
  ASSERT_TRUE(atomic_replace(path, a));
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto r = read_file(path, 1 << 20);
      if (!r) {
        // A failed read counts as bad too: the name must exist at each moment, even during a
        // replacement.
        ++bad;
        continue;
      }
      std::string s(r->begin(), r->end());
      if (s != a && s != b) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(atomic_replace(path, i % 2 == 0 ? b : a));
  // Keep replacing until the reader has overlapped with some writes.
  for (int i = 0; reads.load() < 50 && i < 100000; ++i) ASSERT_TRUE(atomic_replace(path, i % 2 == 0 ? b : a));
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(reads.load(), 50);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// One row per step that can fail before the new content is in place; `op` ends in a space so that
// it matches the whole operation word.
struct FaultCase {
  testing::FaultPoint point;
  const char* label;
  const char* op;  // how the error message starts
};

class FsInjectedFaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  // An armed fault that was never reached would otherwise hit the next test's first call.
  void TearDown() override { testing::clear_faults(); }
};

TEST_P(FsInjectedFaultTest, LeavesOldContentAndNoTemporaryFile) {
  TempDir dir;
  auto path = dir / "manifest";
  ASSERT_TRUE(atomic_replace(path, std::string_view("old content")));
  // Armed after the first replacement, which would have used the fault up itself.
  testing::fail_next(GetParam().point, ENOSPC);
  auto r = atomic_replace(path, std::string_view("new content that never lands"));
  ASSERT_FALSE(r);
  // ENOSPC has no kind of its own, so it arrives as Io.
  EXPECT_EQ(r.error().kind, FsErrorKind::Io);
  // The message names the operation, a path in the directory and the OS text.
  EXPECT_EQ(r.error().message.rfind(GetParam().op, 0), 0u) << r.error().message;
  // A write or fsync error names the temporary file and a rename error the target, so the test
  // looks for the directory they share.
  EXPECT_NE(r.error().message.find(dir.path().string()), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find(std::strerror(ENOSPC)), std::string::npos) << r.error().message;
  EXPECT_EQ(read_text(path), "old content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"manifest"});
  // The next replacement works.
  ASSERT_TRUE(atomic_replace(path, std::string_view("newer")));
  EXPECT_EQ(read_text(path), "newer");
}

INSTANTIATE_TEST_SUITE_P(Points, FsInjectedFaultTest,
                         ::testing::Values(FaultCase{testing::FaultPoint::Write, "Write", "write "},
                                           FaultCase{testing::FaultPoint::Sync, "Sync", "fsync "},
                                           FaultCase{testing::FaultPoint::Rename, "Rename", "rename "}),
                         [](const auto& info) { return std::string(info.param.label); });

// With a umask of 0 the file's mode is exactly the one passed to open, so the default 0644 and the
// explicit 0600 can be compared directly.
TEST(FsAtomicReplaceTest, CreatesWithTheRequestedMode) {
  Umask umask0(0);
  TempDir dir;
  ASSERT_TRUE(atomic_replace(dir / "public", std::string_view("p")));
  EXPECT_EQ(mode_of(dir / "public"), 0644u);
  ASSERT_TRUE(atomic_replace(dir / "secret", std::string_view("s"), 0600));
  EXPECT_EQ(mode_of(dir / "secret"), 0600u);
  // Replacing over a symbolic link replaces the link, never its target.
  ASSERT_TRUE(atomic_replace(dir / "target", std::string_view("t")));
  stdfs::create_symlink(dir / "target", dir / "link");
  ASSERT_TRUE(atomic_replace(dir / "link", std::string_view("l")));
  EXPECT_EQ(read_text(dir / "target"), "t");
  EXPECT_FALSE(stdfs::is_symlink(dir / "link"));
  EXPECT_EQ(read_text(dir / "link"), "l");
}

// A umask of 0 removes nothing, so the 0600 seen here must come from the create call itself.
TEST(FsSecretTest, OwnerOnlyFromCreationEvenWithAnOpenUmask) {
  Umask umask0(0);
  TempDir dir;
  auto path = dir / "owner-audience.key";
  auto file = create_secret(path);
  ASSERT_TRUE(file) << file.error().message;
  // Checked on the handle before a single byte is written.
  struct stat st {};
  ASSERT_EQ(::fstat(file->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(file->write_all(std::string_view("key bytes")));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(mode_of(path), 0600u);

  // The first file still exists although its handle is closed, and its presence alone makes the
  // second create fail.
  auto again = create_secret(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, FsErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().message, "create " + path.string() + ": File exists");

  // A dangling link is "something there": never followed to create its target.
  stdfs::create_symlink(dir / "elsewhere", dir / "dangling");
  auto through_link = create_secret(dir / "dangling");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind, FsErrorKind::AlreadyExists);
  EXPECT_FALSE(stdfs::exists(dir / "elsewhere"));

  const std::string data = "second secret";
  // The one-call variant must give the same mode, and the content must read back whole.
  ASSERT_TRUE(write_new_secret(dir / "second.key",
                               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  EXPECT_EQ(mode_of(dir / "second.key"), 0600u);
  EXPECT_EQ(read_text(dir / "second.key"), data);
}

// The points follow the order of the steps: while writing, at the file's fsync, and at the
// directory's fsync, when the file is already complete and closed. Even in that last case the file
// must be gone, or the retry would meet AlreadyExists.
TEST(FsSecretTest, AFailureAnywhereLeavesNothingAndARetrySucceeds) {
  for (auto point : {testing::FaultPoint::Write, testing::FaultPoint::Sync, testing::FaultPoint::DirectorySync}) {
    TempDir dir;
    testing::fail_next(point, EIO);
    const uint8_t byte = 1;
    auto r = write_new_secret(dir / "k", std::span<const uint8_t>(&byte, 1));
    // Cleared before the assertions, as ASSERT_FALSE leaves the test at once when it fails.
    testing::clear_faults();
    ASSERT_FALSE(r) << static_cast<int>(point);
    EXPECT_FALSE(stdfs::exists(dir / "k")) << static_cast<int>(point);
    EXPECT_TRUE(write_new_secret(dir / "k", std::span<const uint8_t>(&byte, 1))) << static_cast<int>(point);
  }
}

// `name` is both the file name and the choice of what the test puts there; `reason` is the end of
// the expected message.
struct RefusalCase {
  const char* name;
  FsErrorKind kind;
  const char* reason;
};

class FsOpenRegularTest : public ::testing::TestWithParam<RefusalCase> {};

// The case "missing" matches no branch below, so its path stays empty and the open fails with
// ENOENT.
TEST_P(FsOpenRegularTest, RefusesWhatIsNotAPlainFile) {
  TempDir dir;
  ASSERT_TRUE(atomic_replace(dir / "real", std::string_view("data")));
  std::string name = GetParam().name;
  auto path = dir / name;
  HardLinks links = HardLinks::Allow;
  if (name == "symlink") stdfs::create_symlink(dir / "real", path);
  if (name == "dangling") stdfs::create_symlink(dir / "nothing", path);
  if (name == "fifo") {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  }
  if (name == "directory") stdfs::create_directory(path);
  if (name == "hardlink") {
    stdfs::create_hard_link(dir / "real", path);
    // Two names for one file are accepted by default, so this case has to ask for the refusal. The
    // original name and the new one make the count 2.
    links = HardLinks::Refuse;
  }
  // The two modes take different routes to one answer. A directory opens for reading and is
  // refused by the check on the handle; for writing, the open itself fails with EISDIR and the
  // name is examined afterwards.
  for (int flags : {O_RDONLY, O_RDWR}) {
    // A FIFO without a writer must not block the open.
    auto r = open_regular(path, flags, links);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, GetParam().kind) << name;
    EXPECT_EQ(r.error().message, "open " + path.string() + ": " + GetParam().reason);
  }
  // read_file must pass the refusal on unchanged.
  auto read = read_file(path, 100, links);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(Cases, FsOpenRegularTest,
                         ::testing::Values(RefusalCase{"symlink", FsErrorKind::IsSymlink, "is a symbolic link"},
                                           RefusalCase{"dangling", FsErrorKind::IsSymlink, "is a symbolic link"},
                                           RefusalCase{"fifo", FsErrorKind::NotRegular, "not a regular file"},
                                           RefusalCase{"directory", FsErrorKind::NotRegular, "not a regular file"},
                                           RefusalCase{"hardlink", FsErrorKind::HardLinked, "has 2 hard links"},
                                           RefusalCase{"missing", FsErrorKind::NotFound, "No such file or directory"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FsReadFileTest, SizeCapAndHardLinksWhenAllowed) {
  TempDir dir;
  ASSERT_TRUE(atomic_replace(dir / "ten", std::string_view("0123456789")));
  auto exact = read_file(dir / "ten", 10);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 10u);
  // One byte below the size: the read asks for 10 bytes, receives 10 and finds them over the cap
  // of 9.
  auto over = read_file(dir / "ten", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, FsErrorKind::TooLarge);
  EXPECT_EQ(over.error().message, "read " + (dir / "ten").string() + ": larger than 9 bytes");
  // A cap of 0 still asks for one byte, which is how a file with content is told from the empty
  // one below.
  EXPECT_TRUE(read_file(dir / "ten", 0).error().kind == FsErrorKind::TooLarge);
  ASSERT_TRUE(atomic_replace(dir / "empty", std::string_view("")));
  EXPECT_TRUE(read_file(dir / "empty", 0)->empty());
  // No cap at all reads everything.
  auto all = read_file(dir / "ten", SIZE_MAX);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 10u);

  // The file has two links from here on, which the default and an explicit Allow both accept.
  stdfs::create_hard_link(dir / "ten", dir / "twin");
  EXPECT_TRUE(read_file(dir / "twin", 100, HardLinks::Allow));
  // An opened file is usable: the blocking mode is restored after the check.
  auto f = open_regular(dir / "ten", O_RDWR);
  ASSERT_TRUE(f);
  EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(FsPrivateFileTest, RefusesFilesOthersCouldHaveChanged) {
  TempDir dir;
  Umask umask0(0);
  const stdfs::path p = dir / "devices.json";
  ASSERT_TRUE(atomic_replace(p, std::string_view("{}"), 0600));
  auto ok = read_private_file(p, 100);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "{}");
  // Readable by others is fine; writable by them is not.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  EXPECT_TRUE(read_private_file(p, 100));
  struct Case {
    mode_t mode;
    std::string text;
  };
  // Group write, write by others, and both together; each case is also readable, so the write bits
  // alone cause the refusal.
  for (const Case& c : {Case{0620, "0620"}, Case{0602, "0602"}, Case{0666, "0666"}}) {
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    auto r = read_private_file(p, 100);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, FsErrorKind::PermissionDenied);
    EXPECT_EQ(r.error().message, "open " + p.string() + ": writable by group or others (mode " + c.text + ")");
  }
  // Back to an acceptable mode, so that the refusals below come from the link, the file type or
  // the owner.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  // A link at the name and a FIFO are refused like any state file.
  stdfs::create_symlink(p, dir / "link");
  EXPECT_EQ(read_private_file(dir / "link", 100).error().kind, FsErrorKind::IsSymlink);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_private_file(dir / "fifo", 100).error().kind, FsErrorKind::NotRegular);
  // Giving a file away needs root, so this part runs for root alone. The mode is still 0600 here,
  // which leaves the owner as the one thing to refuse.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    auto foreign = read_private_file(p, 100);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message, "open " + p.string() + ": owned by uid 65534, not by this user");
  }
}

// Stores fix their path once: a link names its file, one still to come
// included, through relative links and chains; a loop, or no link, names
// nothing to follow.
TEST(FsLinkTargetTest, FollowsChainsToAFileStillToCome) {
  TempDir dir;
  stdfs::create_directories(dir / "app");
  stdfs::create_directories(dir / "shared");
  // The temporary directory may itself be reached through a link, and link_target returns a
  // canonical path, so the expected one starts from the canonical directory.
  const stdfs::path target = stdfs::canonical(dir.path()) / "shared" / "store.json";
  // The target is relative to "app", not to the working directory, and the file does not exist
  // yet.
  stdfs::create_symlink("../shared/store.json", dir / "app" / "first");
  // Two hops: "second" leads to "first", and "first" to the store.
  stdfs::create_symlink("first", dir / "app" / "second");
  EXPECT_EQ(link_target(dir / "app" / "first"), target);
  EXPECT_EQ(link_target(dir / "app" / "second"), target);
  { std::ofstream(target) << "{}"; }
  // Same answer once the file exists, so a store does not move when it is first written.
  EXPECT_EQ(link_target(dir / "app" / "second"), target);
  EXPECT_EQ(link_target(target), std::nullopt);
  EXPECT_EQ(link_target(dir / "missing"), std::nullopt);
  // Each of the two links names the other, so following them never reaches a file; the hop limit
  // ends the walk.
  stdfs::create_symlink("loop-b", dir / "loop-a");
  stdfs::create_symlink("loop-a", dir / "loop-b");
  EXPECT_EQ(link_target(dir / "loop-a"), std::nullopt);
}

// The absolute and the empty path come back as given, and neither file needs to exist.
TEST(FsLinkTargetTest, AbsoluteNowFixesOnlyRelativePaths) {
  EXPECT_EQ(absolute_now("store.json"), stdfs::current_path() / "store.json");
  EXPECT_EQ(absolute_now("/etc/x"), stdfs::path("/etc/x"));
  EXPECT_EQ(absolute_now(""), stdfs::path());
}

TEST(FsLockTest, TwoOpenFilesInOneProcessExcludeEachOther) {
  Umask umask0(0);
  TempDir dir;
  auto path = dir / "enrollment.lock";
  auto first = FileLock::try_lock(path);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->held());
  EXPECT_EQ(mode_of(path), 0600u);
  // Opens the file anew, and flock ties the lock to the open file, so the same process is refused
  // like a stranger.
  auto second = FileLock::try_lock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, FsErrorKind::Locked);
  EXPECT_EQ(second.error().message, "lock " + path.string() + ": held by another open file");
  first->unlock();
  EXPECT_FALSE(first->held());
  auto third = FileLock::try_lock(path);
  ASSERT_TRUE(third);
  {
    // The move carries the descriptor and the lock with it; the end of this block closes it.
    FileLock moved = std::move(*third);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(FileLock::try_lock(path));
  }
  // Released when the holder is destroyed.
  EXPECT_TRUE(FileLock::try_lock(path));
}

TEST(FsLockTest, BlockingLockWaitsForTheHolder) {
  TempDir dir;
  auto path = dir / "x.lock";
  auto held = FileLock::try_lock(path);
  ASSERT_TRUE(held);
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    auto l = FileLock::lock(path);
    acquired = l.has_value();
  });
  // Gives the waiter time to reach the lock. A slow waiter cannot make the next check fail, since
  // `acquired` stays false until the lock is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(acquired.load());
  // The waiter can finish only after this; were it not woken, the join would hang.
  held->unlock();
  waiter.join();
  EXPECT_TRUE(acquired.load());
}

TEST(FsLockTest, ExcludesAnotherProcessAndIsFreedWhenTheHolderDies) {
  TempDir dir;
  auto path = dir / "orv-node-id-v1.lock";
  {
    auto held = FileLock::try_lock(path);
    ASSERT_TRUE(held);
    // The child inherits the parent's open lock file, but try_lock opens the path again, which
    // makes a separate open file that must be refused.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto r = FileLock::try_lock(path);
      ::_exit(r ? 0 : (r.error().kind == FsErrorKind::Locked ? 10 : 20));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The exit code carries the child's result: 0 for taken, 10 for Locked, 20 for another error.
    EXPECT_EQ(WEXITSTATUS(status), 10);
  }

  // Through this pipe the holder says when it has the lock, so the parent does not try too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The block above has ended and its lock is released, so this child starts with no inherited
  // copy of it.
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto r = FileLock::try_lock(path);
    char c = r ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    for (;;) ::pause();  // holds the lock until killed
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child has written its answer.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  auto blocked = FileLock::try_lock(path);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, FsErrorKind::Locked);
  ::kill(holder, SIGKILL);
  int status = 0;
  // Waiting for the child ensures that it has ended and its descriptors are closed, which is what
  // frees the lock; kill alone returns earlier.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(FileLock::try_lock(path));
}

TEST(FsLockTest, RefusesALinkOrSpecialFileAsLockFile) {
  TempDir dir;
  stdfs::create_symlink(dir / "target", dir / "link.lock");
  auto link = FileLock::try_lock(dir / "link.lock");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, FsErrorKind::IsSymlink);
  // O_CREAT must not create the link's target either.
  EXPECT_FALSE(stdfs::exists(dir / "target"));
  // The FIFO is turned down without waiting for another process to open its other end.
  ASSERT_EQ(::mkfifo((dir / "fifo.lock").c_str(), 0600), 0);
  auto fifo = FileLock::try_lock(dir / "fifo.lock");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, FsErrorKind::NotRegular);
}

// The system calls take the path up to its first NUL: a path with one inside
// would silently name another file. Every helper refuses it instead.
TEST(FsPathTest, RefusesAPathWithANulInside) {
  TempDir dir;
  auto real = dir.path() / "state";
  ASSERT_TRUE(atomic_replace(real, std::string_view("old")));
  // The length is given because a string built from the literal alone would stop at the leading
  // NUL and be empty. The result is "state", a NUL and ".json".
  stdfs::path bad = real.native() + std::string("\0.json", 6);
  const uint8_t byte = 'x';
  std::vector<FsError> errors;
  // Generic, because the helpers return Results of different types. An ASSERT here leaves just the
  // lambda, not the test.
  auto keep = [&](auto r) {
    ASSERT_FALSE(r.has_value());
    errors.push_back(r.error());
  };
  keep(read_file(bad, 100));
  keep(open_regular(bad));
  keep(create_secret(dir.path() / std::string("new\0x", 5)));
  keep(write_new_secret(dir.path() / std::string("new\0x", 5), std::span(&byte, 1)));
  keep(atomic_replace(bad, std::string_view("new")));
  keep(sync_directory(dir.path().native() + std::string("\0x", 2)));
  keep(FileLock::try_lock(bad));
  for (const auto& e : errors) {
    EXPECT_EQ(e.kind, FsErrorKind::Io) << e.message;
    EXPECT_NE(e.message.find("Invalid argument"), std::string::npos) << e.message;
  }
  // The first error is from read_file; the NUL appears in it as a backslash and a 0.
  EXPECT_NE(errors[0].message.find("state\\0.json: Invalid argument"), std::string::npos) << errors[0].message;
  // "state" and "new" are the names the system would have seen: the first keeps its content and
  // the second was never created.
  EXPECT_EQ(read_text(real), "old");
  EXPECT_FALSE(stdfs::exists(dir.path() / "new"));
}

}  // namespace
}  // namespace orv::fs
