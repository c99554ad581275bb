/*
 * Exercises the authority file functions on real files in a temporary directory: which opens are
 * refused, how bounded reads end, and what an atomic replace leaves behind. The helpers write a
 * file with an exact mode, read it back, list leftover temporary names and rebuild the name the
 * writer will choose. Several tests depend on the process-wide name counter, the queued random
 * values or injected faults, so a writer running at the same time in this process would disturb
 * them.
 */
#include "identity/authority_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "support/temp_dir.h"

namespace orv::identity {
namespace {

namespace stdfs = std::filesystem;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Unlinks first because create_secret refuses a name that exists. The mode is set with fchmod,
// which the umask does not affect, so 0644 really becomes 0644.
void write_plain(const stdfs::path& p, std::string_view content, mode_t mode = 0600) {
  ::unlink(p.c_str());
  auto f = orv::fs::create_secret(p);
  ASSERT_TRUE(f) << p;
  ASSERT_TRUE(f->write_all(content));
  ASSERT_EQ(::fchmod(f->fd(), mode), 0);
}

// Goes through the reader under test. A failed read records a failure and yields an empty string,
// so the calling test carries on.
std::string read_plain(const stdfs::path& p) {
  auto b = read_authority_file(p);
  EXPECT_TRUE(b) << (b ? "" : b.error().message);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// Names in `dir` that look like temporary files.
std::vector<std::string> temp_files(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(e.path().filename());
  }
  return out;
}

// Repeats the writer's name format by hand; a change to that format has to be made here as well,
// or the tests of taken names stop colliding.
std::string temp_name_for(const stdfs::path& target, uint64_t counter, uint64_t random) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
  return target.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter) + "." + hex;
}

// Gives each test its own directory, so leftover files from one cannot affect another.
class IdentityAuthorityFile : public ::testing::Test {
 protected:
  orv::testing::TempDir tmp;
};

TEST_F(IdentityAuthorityFile, OpensRegularFilesOnly) {
  stdfs::path good = tmp / "owner-membership.json";
  write_plain(good, "{}");
  EXPECT_EQ(read_plain(good), "{}");

  stdfs::path link = tmp / "link";
  stdfs::create_symlink(good, link);
  stdfs::path dir = tmp / "dir";
  stdfs::create_directory(dir);
  stdfs::path fifo = tmp / "fifo";
  // Nobody opens the other end, so an open that waited for a writer would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    stdfs::path path;
    std::string file_text, inode_text;
  };
  // The same three objects are refused by both open functions, and only the wording differs.
  std::vector<Case> cases = {
      {link, "refusing symlink: authority files must be regular files", "refusing symlink: inodes must be regular files"},
      {dir, "refusing non-regular file: authority files must be regular files",
       "refusing non-regular file: inodes must be regular files"},
      {fifo, "refusing non-regular file: authority files must be regular files",
       "refusing non-regular file: inodes must be regular files"},
  };
  for (const auto& c : cases) {
    auto f = open_authority_file(c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_TRUE(is_refusal(f.error()));
    EXPECT_EQ(f.error().message, c.file_text);
    auto i = open_authority_inode(c.path, O_RDONLY);
    ASSERT_FALSE(i) << c.path;
    EXPECT_EQ(i.error().message, c.inode_text);
    EXPECT_FALSE(read_authority_file(c.path));
  }

  auto missing = open_authority_file(tmp / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, orv::fs::FsErrorKind::NotFound);
  // A missing file must stay distinct from a refusal, since callers may treat absence as normal.
  EXPECT_FALSE(is_refusal(missing.error()));
  EXPECT_EQ(missing.error().message, "open " + (tmp / "absent").string() + ": No such file or directory");
  EXPECT_EQ(open_authority_inode(tmp / "absent", O_RDONLY).error().kind, orv::fs::FsErrorKind::NotFound);
  // The inode form honours the caller's flags; a created file is owner-only.
  auto created = open_authority_inode(tmp / "enrollment.lock", O_RDWR | O_CREAT);
  ASSERT_TRUE(created) << created.error().message;
  struct stat st{};
  ASSERT_EQ(::fstat(created->fd(), &st), 0);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so an
  // unexpected special bit fails too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(open_authority_inode(tmp / "enrollment.lock", O_RDWR | O_CREAT));  // already there: opened
  // The link's name counts as taken, so creation is skipped and the checked open then refuses the
  // link, even though its target is a valid file.
  auto through_link = open_authority_inode(tmp / "link", O_RDWR | O_CREAT);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message, "refusing symlink: inodes must be regular files");
}

TEST_F(IdentityAuthorityFile, ValidatedInodes) {
  using K = EnrollmentStorageErrorKind;
  stdfs::path good = tmp / "enrollment.snapshot";
  write_plain(good, "snap");
  ASSERT_TRUE(open_validated_inode(good));

  stdfs::path linked = tmp / "linked";
  write_plain(linked, "x");
  // Both names now lead to one inode with a link count of 2, so each of them must be refused, not
  // just the newer one.
  stdfs::create_hard_link(linked, tmp / "second-name");
  stdfs::path loose = tmp / "loose";
  // Group and others can read this one, which is enough for refusal.
  write_plain(loose, "x", 0644);
  stdfs::path sym = tmp / "sym";
  stdfs::create_symlink(good, sym);
  stdfs::path dir = tmp / "dir";
  stdfs::create_directory(dir);
  for (const auto& p : {linked, tmp / "second-name", loose, sym, dir}) {
    auto r = open_validated_inode(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind, K::SecurityValidation) << p;
    EXPECT_EQ(r.error().message, "enrollment storage security validation failed");
  }
  stdfs::path theirs = tmp / "theirs";
  write_plain(theirs, "x");
  // Changing the owner normally needs privileges. Without them chown fails and this check is
  // skipped.
  if (::chown(theirs.c_str(), 65534, 65534) == 0) {
    EXPECT_EQ(open_validated_inode(theirs).error().kind, K::SecurityValidation);
  }
  auto missing = open_validated_inode(tmp / "absent");
  ASSERT_FALSE(missing);
  // Absence is an Io error carrying NotFound, which lets a caller tell a first start from a
  // security failure.
  EXPECT_EQ(missing.error().kind, K::Io);
  EXPECT_EQ(missing.error().io.kind, orv::fs::FsErrorKind::NotFound);
  EXPECT_EQ(missing.error().message,
            "enrollment storage I/O: open " + (tmp / "absent").string() + ": No such file or directory");
}

TEST_F(IdentityAuthorityFile, ErrorTexts) {
  using K = EnrollmentStorageErrorKind;
  // Io is left out because its text ends with the cause; the missing-file case in ValidatedInodes
  // covers it.
  const std::pair<K, const char*> texts[] = {
      {K::SecurityValidation, "enrollment storage security validation failed"},
      {K::DirectoryExists, "enrollment storage directory already exists"},
      {K::AlreadyOwned, "enrollment storage is already owned"},
      {K::SnapshotTooLarge, "enrollment snapshot exceeds its size limit"},
      {K::DurabilityUncertain, "enrollment storage durability uncertain; close and reopen before use"},
  };
  for (auto [k, t] : texts) EXPECT_EQ(EnrollmentStorageError(k).message, t);
}

TEST_F(IdentityAuthorityFile, ReadBounded) {
  std::string big(100'000, 'z');
  // The last byte differs from the rest, so the one limit above the file size also proves that the
  // end was read correctly.
  big[99'999] = 'e';
  stdfs::path p = tmp / "big";
  write_plain(p, big);
  // The values 31, 32 and 33 surround the first read of 32 bytes, 70'000 stops after several
  // growth steps, and 200'000 runs into end of file at 100'000.
  for (size_t limit : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33), size_t(70'000), size_t(200'000)}) {
    auto fd = open_authority_file(p);
    ASSERT_TRUE(fd);
    auto got = read_bounded(*fd, limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), std::min(limit, big.size()));
    EXPECT_TRUE(std::equal(got->begin(), got->end(), big.begin()));
  }
}

TEST_F(IdentityAuthorityFile, AtomicReplaceCreatesReplacesAndCleansUp) {
  // Neither "deep" nor "er" exists yet, so the first write must create both.
  stdfs::path target = tmp / "deep" / "er" / "revocation-state.json";
  auto w = write_file_atomically(target, bytes_of("one"));
  ASSERT_EQ(w.kind, WriteOutcomeKind::Published) << w.message;
  EXPECT_EQ(read_plain(target), "one");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(write_file_atomically(target, bytes_of("two, longer")).kind, WriteOutcomeKind::Published);
  EXPECT_EQ(read_plain(target), "two, longer");
  // Empty content is a valid replacement and must truncate nothing but the result: the file exists
  // with zero bytes.
  ASSERT_EQ(write_file_atomically(target, {}).kind, WriteOutcomeKind::Published);
  EXPECT_EQ(read_plain(target), "");
  EXPECT_TRUE(temp_files(target.parent_path()).empty());

  // Renaming onto a directory fails: nothing published, no temporary left.
  stdfs::path dir_target = tmp / "occupied";
  // The temporary file is created and written normally; only the rename fails, which tests the
  // cleanup after that step.
  stdfs::create_directory(dir_target);
  auto r = write_file_atomically(dir_target, bytes_of("x"));
  EXPECT_EQ(r.kind, WriteOutcomeKind::NotPublished);
  EXPECT_FALSE(r.message.empty());
  EXPECT_TRUE(temp_files(tmp.path()).empty());
}

TEST_F(IdentityAuthorityFile, TakenTemporaryNamesAreSkipped) {
  stdfs::path target = tmp / "enrollment.snapshot";
  write_plain(target, "old");
  // Read just before the write, so the first name the writer tries is known in advance.
  uint64_t counter = next_temp_name_counter();
  stdfs::path taken = temp_name_for(target, counter, 0xabcdef0123456789ULL);
  write_plain(taken, "someone else's");
  // The first queued value collides with the file planted above, and the second, 42, gives the
  // name that succeeds.
  testing::queue_temp_name_random(0xabcdef0123456789ULL);
  testing::queue_temp_name_random(42);
  auto w = write_file_atomically(target, bytes_of("new"));
  ASSERT_EQ(w.kind, WriteOutcomeKind::Published) << w.message;
  // One number went to the taken name and one to the successful one.
  EXPECT_EQ(next_temp_name_counter(), counter + 2);
  EXPECT_EQ(read_plain(target), "new");
  // The other file must keep its content: a taken name is neither overwritten nor removed.
  EXPECT_EQ(read_plain(taken), "someone else's");
  EXPECT_EQ(temp_files(tmp.path()), std::vector<std::string>{taken.filename()});

  // Four taken names in a row: give up, target untouched.
  counter = next_temp_name_counter();
  // The counter rises with each attempt, so the planted names need four consecutive counter values
  // with the same random part.
  for (uint64_t i = 0; i < 4; ++i) {
    write_plain(temp_name_for(target, counter + i, 7), "x");
    testing::queue_temp_name_random(7);
  }
  auto g = write_file_atomically(target, bytes_of("newer"));
  EXPECT_EQ(g.kind, WriteOutcomeKind::NotPublished);
  EXPECT_EQ(g.message, "could not create a fresh temp file after 4 attempts");
  EXPECT_EQ(read_plain(target), "new");
  // Four files planted here plus the one left from the first half.
  EXPECT_EQ(temp_files(tmp.path()).size(), 5u);
}

TEST_F(IdentityAuthorityFile, FailedWriteOrSyncLeavesNoTemporaryFile) {
  stdfs::path target = tmp / "owner-audience.key";
  write_plain(target, "old");
  for (auto point : {orv::fs::testing::FaultPoint::Write, orv::fs::testing::FaultPoint::Sync}) {
    // Makes the next write or sync report EIO, a failure that is hard to cause on a real disk.
    orv::fs::testing::fail_next(point, EIO);
    auto w = write_file_atomically(target, std::vector<uint8_t>(4096, 'n'));
    orv::fs::testing::clear_faults();
    EXPECT_EQ(w.kind, WriteOutcomeKind::NotPublished);
    // The prefix shows which step failed, so the loop proves that both paths were taken.
    EXPECT_EQ(w.message.rfind(point == orv::fs::testing::FaultPoint::Write ? "write " : "fsync ", 0), 0u) << w.message;
    EXPECT_NE(w.message.find(".tmp."), std::string::npos) << w.message;
    EXPECT_TRUE(w.message.ends_with(": Input/output error")) << w.message;
    EXPECT_TRUE(temp_files(tmp.path()).empty());
    EXPECT_EQ(read_plain(target), "old");
  }
  // A real failure of the write itself: over the process's file-size limit.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets write
  // return EFBIG instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so the old value can be restored without privileges.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // One MiB against a limit of 1024 bytes must fail. Limit and signal handler are put back before
  // any expectation, so later output is not affected.
  auto w = write_file_atomically(target, std::vector<uint8_t>(1 << 20, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(w.kind, WriteOutcomeKind::NotPublished);
  EXPECT_TRUE(w.message.ends_with(": File too large")) << w.message;
  EXPECT_TRUE(temp_files(tmp.path()).empty());
  EXPECT_EQ(read_plain(target), "old");
}

TEST_F(IdentityAuthorityFile, ConcurrentReaderSeesOldOrNew) {
  stdfs::path target = tmp / "state";
  // The two contents differ in both length and letter, so a mixed or shortened read matches
  // neither.
  const std::string a(1000, 'a'), b(3000, 'b');
  ASSERT_TRUE(write_file_atomically(target, bytes_of(a)).published());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto got = read_authority_file(target);
      if (!got) {
        // A failed read counts as torn as well, because a replace must leave no moment at which
        // the name is missing.
        ++torn;
        continue;
      }
      std::string s(got->begin(), got->end());
      if (s != a && s != b) ++torn;
      ++reads;
    }
  });
  // The first round writes b over the initial a, and from then on each round changes the content.
  for (int i = 0; i < 300; ++i) {
    auto w = write_file_atomically(target, bytes_of(i % 2 ? a : b));
    ASSERT_EQ(w.kind, WriteOutcomeKind::Published) << w.message;
  }
  while (reads.load() < 50) std::this_thread::yield();
  // The reader is stopped only after at least 50 successful reads, so the test cannot pass without
  // having observed the file.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(temp_files(tmp.path()).empty());
}

}  // namespace
}  // namespace orv::identity
