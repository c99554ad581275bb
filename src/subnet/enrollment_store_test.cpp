/*
 * Exercises the store against a real temporary directory: provisioning, reopening, rejected files,
 * the size limit, injected write faults and locking between processes. Each test starts with a
 * store path that doesn't exist yet and usually opens it once to provision it. Since an open store
 * excludes a second open, tests that reopen first drop the earlier one by closing its scope.
 * Snapshots are read or altered directly through fs to see or create states that the store's own
 * interface would not show or allow.
 */
#include "subnet/enrollment_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/fs.h"
#include "support/temp_dir.h"

namespace orv::subnet {
namespace {

namespace stdfs = std::filesystem;

class SubnetEnrollmentStore : public ::testing::Test {
 protected:
  // Injected faults live outside the fixture, so one left unused by a failed test could otherwise
  // hit the next test.
  void TearDown() override { fs::testing::clear_faults(); }
  orv::testing::TempDir tmp;
  // Initialised from tmp, so it has to stay declared after it.
  stdfs::path dir = tmp / "store";
};

// Reads the file without going through the store, so it works while a store is open and even when
// that store is poisoned.
std::vector<uint8_t> read_snapshot(const stdfs::path& dir) {
  auto b = fs::read_file(dir / kEnrollmentSnapshotName, SIZE_MAX);
  EXPECT_TRUE(b);
  return b ? *b : std::vector<uint8_t>{};
}

TEST_F(SubnetEnrollmentStore, ProvisionsAMissingDirectory) {
  auto opened = AuthorityStore::open(dir);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->entries.empty());
  EXPECT_EQ(read_snapshot(dir), encode_floor_store({}));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir / kEnrollmentLockName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // `opened` is still alive, so this open meets the lock held by the same process.
  auto second = AuthorityStore::open(dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "subnet floor store: enrollment storage is already owned");
}

TEST_F(SubnetEnrollmentStore, ReopensAndReturnsEntriesInOrder) {
  // Entries of different lengths, so both the order and the boundaries between them must survive
  // the round trip.
  std::vector<std::vector<uint8_t>> facts{{4, 1}, {5, 2, 3}};
  {
    auto opened = AuthorityStore::open(dir);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->storage.replace(encode_floor_store(facts)));
  }
  auto again = AuthorityStore::open(dir);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->entries, facts);
}

TEST_F(SubnetEnrollmentStore, ExistingDirectoryWithoutLockFileIsIo) {
  // The directory is given mode 0700 so that the missing lock file, not the directory's
  // permissions, is what makes the open fail.
  ASSERT_TRUE(stdfs::create_directory(dir));
  ::chmod(dir.c_str(), 0700);
  auto r = AuthorityStore::open(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("subnet floor store: enrollment storage I/O: ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("No such file or directory"), std::string::npos) << r.error().message;
}

TEST_F(SubnetEnrollmentStore, CorruptSnapshotRefusesTheOpen) {
  { ASSERT_TRUE(AuthorityStore::open(dir)); }
  auto bytes = read_snapshot(dir);
  bytes[12] ^= 0x40;
  // Written with mode 0600 so the altered file still passes the file checks and the open gets as
  // far as decoding it.
  ASSERT_TRUE(fs::atomic_replace(dir / kEnrollmentSnapshotName, bytes, 0600));
  auto r = AuthorityStore::open(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "subnet floor store is corrupt");
  EXPECT_EQ(r.error().kind, SubnetFloorStoreErrorKind::Corrupt);
  // The failed open released its lock.
  ASSERT_TRUE(fs::atomic_replace(dir / kEnrollmentSnapshotName, encode_floor_store({}), 0600));
  EXPECT_TRUE(AuthorityStore::open(dir));
}

TEST_F(SubnetEnrollmentStore, HardLinkedSnapshotFailsSecurityValidation) {
  { ASSERT_TRUE(AuthorityStore::open(dir)); }
  // The second name raises the link count to 2, while the content and the mode stay valid.
  ASSERT_EQ(::link((dir / kEnrollmentSnapshotName).c_str(), (tmp / "alias").c_str()), 0);
  auto r = AuthorityStore::open(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "subnet floor store: enrollment storage security validation failed");
}

TEST_F(SubnetEnrollmentStore, SnapshotSizeLimit) {
  auto opened = AuthorityStore::open(dir);
  ASSERT_TRUE(opened);
  // Filler that is no encoded store: replace and read check the size and don't decode the content.
  // Exactly 67,108,864 bytes pass, and the push_back below makes the first refused size.
  std::vector<uint8_t> big(kSnapshotLimit, 0x5A);
  ASSERT_TRUE(opened->storage.replace(big));
  auto back = opened->storage.read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), kSnapshotLimit);
  big.push_back(0);
  auto refused = opened->storage.replace(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "enrollment snapshot exceeds its size limit");
  // One byte over, written behind the store's back, is refused on read.
  ASSERT_TRUE(fs::atomic_replace(dir / kEnrollmentSnapshotName, big, 0600));
  EXPECT_EQ(opened->storage.read().error().message, "enrollment snapshot exceeds its size limit");
}

TEST_F(SubnetEnrollmentStore, UnprovenPublishPoisonsTheOpenStore) {
  auto opened = AuthorityStore::open(dir);
  ASSERT_TRUE(opened);
  auto one = encode_floor_store(std::vector<std::vector<uint8_t>>{{4, 9}});
  // Lets the rename through and fails the directory sync after it, which is the PublishedUnproven
  // outcome.
  fs::testing::fail_next(fs::testing::FaultPoint::DirectorySync);
  auto r = opened->storage.replace(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "enrollment storage durability uncertain; close and reopen before use");
  EXPECT_EQ(opened->storage.read().error().message,
            "enrollment storage durability uncertain; close and reopen before use");
  // Whatever the size: the poison is checked first.
  std::vector<uint8_t> big(kSnapshotLimit + 1, 0);
  // The second buffer is one byte over the limit, yet must report DurabilityUncertain and not
  // SnapshotTooLarge.
  for (auto bytes : {std::span<const uint8_t>(one), std::span<const uint8_t>(big)}) {
    EXPECT_EQ(opened->storage.replace(bytes).error().kind, EnrollmentStorageErrorKind::DurabilityUncertain);
  }
  EXPECT_EQ(read_snapshot(dir), one);  // the rename had landed
}

TEST_F(SubnetEnrollmentStore, FailedWriteBeforePublicationKeepsTheOldSnapshot) {
  auto opened = AuthorityStore::open(dir);
  ASSERT_TRUE(opened);
  for (auto point : {fs::testing::FaultPoint::Write, fs::testing::FaultPoint::Rename}) {
    fs::testing::fail_next(point);
    auto r = opened->storage.replace(encode_floor_store(std::vector<std::vector<uint8_t>>{{4, 9}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "enrollment storage I/O: snapshot replacement failed before publication");
    EXPECT_EQ(read_snapshot(dir), encode_floor_store({}));
    // A failure before publication must not poison the store, so reading still works and the next
    // round can use the same one.
    EXPECT_TRUE(opened->storage.read());
  }
}

TEST_F(SubnetEnrollmentStore, ReopenAfterAnUnprovenPublishRecovers) {
  auto one = encode_floor_store(std::vector<std::vector<uint8_t>>{{4, 9}});
  {
    auto opened = AuthorityStore::open(dir);
    ASSERT_TRUE(opened);
    fs::testing::fail_next(fs::testing::FaultPoint::DirectorySync);
    ASSERT_FALSE(opened->storage.replace(one));
  }
  // The poison belonged to the dropped object. This open finds the renamed file and publishes it
  // again, this time with no fault pending.
  auto again = AuthorityStore::open(dir);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->entries, (std::vector<std::vector<uint8_t>>{{4, 9}}));
}

// The lock between processes: while another process holds "enrollment.lock"
// an open is refused at once, and once the holder is gone the store opens.
// The holder lets go on its own a few seconds after the attempt starts, so
// an open that waited for it would succeed instead of being refused.
TEST_F(SubnetEnrollmentStore, SecondProcessIsRefusedAtOnce) {
  { ASSERT_TRUE(AuthorityStore::open(dir)); }
  const std::string lock_path = (dir / kEnrollmentLockName).string();
  // `ready` brings back the child's lock result, and `go` tells the child when to start its five
  // seconds.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Only async-signal-safe calls after fork in a threaded process.
    ::close(ready[0]);
    ::close(go[1]);
    // The child opens the file itself, so its flock belongs to a separate open file and conflicts
    // with the parent's attempt.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
    char c = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::sleep(5);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  // Sent only after the child reported 'y', so the lock is surely held and its countdown begins
  // just before the attempt.
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  auto refused = AuthorityStore::open(dir);
  ::close(go[1]);
  ::kill(holder, SIGKILL);
  int status = 0;
  // Waiting for the child to end ensures its descriptor, and the lock with it, is gone before the
  // last open. The result of the refused open is asserted only afterwards, so a failure there
  // leaves no child behind.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "subnet floor store: enrollment storage is already owned");

  auto opened = AuthorityStore::open(dir);
  ASSERT_TRUE(opened) << opened.error().message;
}

}  // namespace
}  // namespace orv::subnet
