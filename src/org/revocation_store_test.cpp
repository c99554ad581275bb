/*
 * The tests open a revocation store on real files in a temporary directory and check what it
 * accepts, what it refuses and which floors it then reports. Most go the same way: write the JSON
 * state, open it to get a shared core, then compare floors, error messages or the raises an
 * observer heard. Two things outlive a single call and shape the order of steps: a live core stays
 * bound to its path until the last reference goes, and a poisoned path stays so until it is
 * cleared. The later tests use flock, threads and a forked child to show that an open waits for
 * the `.lock` sidecar.
 */
#include "org/revocation_store.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "common/fs.h"
#include "identity/authority_file.h"
#include "org/floor_notifications.h"
#include "org/test_support.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::org {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using StoreKind = RevocationStoreErrorKind;

using testing::member_of;
using testing::org_of;

// GoogleTest builds a fresh fixture for each test, so a core or sidecar bound to one test's path
// does not meet the next test's files.
class RevocationStores : public ::testing::Test {
 protected:
  // A failed ASSERT returns early from the test and can leave a fault armed; clearing it here
  // keeps it from firing in the next test.
  void TearDown() override { fs::testing::clear_faults(); }

  orv::testing::TempDir tmp;
  stdfs::path state = tmp / "revocation-state.json";

  // `floors` is pasted in as raw JSON, so it must be a complete array. A second call replaces the
  // file, which is how tests change the disk behind a live core.
  void write_state(std::string floors = "[]", uint32_t version = 1) {
    testing::write_file(state, "{\"version\":" + std::to_string(version) + ",\"floors\":" + floors + "}");
  }
  std::string entry(uint8_t org, uint8_t member, uint32_t floor) {
    return testing::floor_entry(org_of(org), member_of(member), floor);
  }
  Result<std::shared_ptr<RevocationStoreCore>, RevocationStoreError> open() { return RevocationStore::open(state); }
  // Gives an empty string when the open succeeds, so comparing it with a message also fails if a
  // bad file was accepted.
  std::string error_of(const stdfs::path& p) {
    auto r = RevocationStore::open(p);
    return r ? std::string() : r.error().message;
  }
};

TEST_F(RevocationStores, LoadsFloorsSkippingZeros) {
  // The pair (1, 2) appears twice, with floors 0 and 5. The zero entry is dropped and does not
  // count as a duplicate, so two floors remain; CorruptFiles shows that 3 and 5 for one pair are
  // refused.
  write_state("[" + entry(1, 2, 0) + "," + entry(1, 2, 5) + "," + entry(1, 3, 4) + "]");
  auto core = open();
  ASSERT_TRUE(core) << core.error().message;
  auto floors = (*core)->floors();
  EXPECT_EQ(floors->size(), 2u);
  EXPECT_EQ(floor_of(*floors, org_of(1), member_of(2)), 5u);
  EXPECT_EQ(floor_of(*floors, org_of(1), member_of(3)), 4u);
  // A pair with no entry reads as floor 0, which is why a stored zero carries no information and
  // can be skipped.
  EXPECT_EQ(floor_of(*floors, org_of(1), member_of(9)), 0u);
  EXPECT_TRUE(stdfs::exists(tmp / "revocation-state.json.lock"));
}

TEST_F(RevocationStores, ArrayFormsAreRead) {
  // The positional form: version first, then the floors, each as org, member, floor.
  testing::write_file(state, "[1, [[\"" + org_of(1).to_hex() + "\", \"" + member_of(2).to_hex() + "\", 3]]]");
  auto core = open();
  ASSERT_TRUE(core) << core.error().message;
  EXPECT_EQ(floor_of(*(*core)->floors(), org_of(1), member_of(2)), 3u);
}

TEST_F(RevocationStores, CorruptFiles) {
  const std::string p = state.string();
  // The messages are compared whole, including the columns, which count from 1 and point at the
  // last byte read. In the `extra` case the version part takes 13 bytes and the floors part 12, so
  // the closing quote of the 7-byte key is column 32.
  struct Case {
    std::string content;
    std::string message;
  } cases[] = {
      {"{\"version\":1,\"floors\":[" + entry(1, 2, 3) + "," + entry(1, 2, 5) + "]}",
       "revocation state file at " + p +
           " is corrupt (duplicate (org, member) floor entry); refusing to start against silently weaker floors"},
      {"{\"version\":2,\"floors\":[]}",
       "revocation state file at " + p + " has unsupported version 2 (this build supports 1)"},
      {"{\"version\":1,\"floors\":[],\"extra\":1}",
       "revocation state file at " + p +
           " is corrupt (unknown field `extra`, expected `version` or `floors` at line 1 column 32); refusing to start "
           "against silently weaker floors"},
      {"{\"version\":1}", "revocation state file at " + p +
                              " is corrupt (missing field `floors` at line 1 column 13); refusing to start against "
                              "silently weaker floors"},
      {"{\"version\":1,\"floors\":[{\"org\":\"00\",\"member\":\"00\",\"floor\":1}]}",
       "revocation state file at " + p +
           " is corrupt (org_id must be 32 bytes at line 1 column 34); refusing to start against silently weaker "
           "floors"},
      {"[1]", "revocation state file at " + p +
                  " is corrupt (invalid length 1, expected struct PersistedStateFile with 2 elements at line 1 column "
                  "3); refusing to start against silently weaker floors"},
  };
  // The same path is reused, which works because a refused open leaves no live core behind to
  // answer the next one.
  for (const auto& c : cases) {
    testing::write_file(state, c.content);
    EXPECT_EQ(error_of(state), c.message) << c.content;
  }
}

TEST_F(RevocationStores, MissingStateFileIsAnErrorAndKeepsTheSidecar) {
  // The sidecar is put there first, so that finding one at the end shows the failed open did not
  // clean it away.
  testing::write_file(tmp / "revocation-state.json.lock", "");
  auto r = open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreKind::StateFileMissing);
  EXPECT_EQ(r.error().message, "revocation state file missing at " + state.string() +
                                   "; refusing to start with implicitly empty floors — run `orv node adopt` to "
                                   "provision");
  EXPECT_TRUE(stdfs::exists(tmp / "revocation-state.json.lock"));
}

TEST_F(RevocationStores, NonRegularFilesAreRefused) {
  write_state();
  // The link gets a valid state file as its target, so the refusal can come only from the link
  // itself and not from a missing or corrupt file.
  stdfs::rename(state, tmp / "real.json");
  stdfs::create_symlink(tmp / "real.json", state);
  EXPECT_EQ(error_of(state), "revocation state I/O at " + state.string() +
                                 ": refusing non-regular backing path (symlink/FIFO/other): refusing symlink: "
                                 "authority files must be regular files");
  stdfs::remove(state);
  // A plain blocking open of a FIFO for reading waits until a writer appears. None ever does here,
  // so a store that opened the path that way would hang the test.
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  EXPECT_NE(error_of(state).find("refusing non-regular backing path (symlink/FIFO/other): refusing non-regular file"),
            std::string::npos);
  stdfs::remove(state);
  write_state();
  // The state file is regular again, so this error is about the sidecar. create_symlink throws if
  // the name exists, so the step also relies on the refused opens above having made no sidecar.
  stdfs::create_symlink(tmp / "elsewhere", tmp / "revocation-state.json.lock");
  EXPECT_EQ(error_of(state), "revocation state I/O at " + state.string() +
                                 ": refusing symlink: inodes must be regular files");
  stdfs::remove(tmp / "revocation-state.json.lock");
  testing::write_file(tmp / "revocation-state.json.lock", "");
  // The second name raises the sidecar's link count to 2, the number quoted in the message.
  ASSERT_EQ(::link((tmp / "revocation-state.json.lock").c_str(), (tmp / "alias").c_str()), 0);
  EXPECT_EQ(error_of(state), "revocation state I/O at " + state.string() +
                                 ": state lock: refusing .lock sidecar with 2 hard links (expected 1) — a hard-linked "
                                 "sidecar would alias two backing paths");
  // A path ending in `..` names a directory and no file, so there is no name to put `.lock` after.
  EXPECT_EQ(error_of(tmp / ".."), "revocation state I/O at " + (tmp / "..").string() +
                                      ": backing path has no final component");
}

TEST_F(RevocationStores, OnePathOneCoreAndFloorsOnlyRise) {
  write_state("[" + entry(1, 2, 5) + "]");
  auto a = open();
  ASSERT_TRUE(a);
  std::vector<std::vector<FloorRaise>> heard;
  // Each call is copied into its own vector, since a span does not own its elements. This also
  // lets the test count calls as well as raises.
  auto sub = subscribe(*a, [&](std::span<const FloorRaise> r) { heard.emplace_back(r.begin(), r.end()); });
  // The directory must exist for `sub/..` to resolve on disk to the same parent.
  stdfs::create_directory(tmp / "sub");
  auto via_parent = RevocationStore::open(tmp / "sub" / ".." / "revocation-state.json");
  ASSERT_TRUE(via_parent);
  EXPECT_EQ(*via_parent, *a);
  // The disk floor went down: the live one stays and nothing is reported.
  write_state("[" + entry(1, 2, 3) + "]");
  auto b = open();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(floor_of(*(*a)->floors(), org_of(1), member_of(2)), 5u);
  EXPECT_TRUE(heard.empty());
  // It went up: exactly that pair is reported.
  write_state("[" + entry(1, 2, 3) + "," + entry(1, 4, 8) + "]");
  // The entry for member 2 is still 3, below the live 5, and is ignored. Member 4 goes from no
  // floor to 8, so one call with one raise is expected.
  ASSERT_TRUE(open());
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], (std::vector<FloorRaise>{{org_of(1), member_of(4), 8}}));
  EXPECT_EQ(floor_of(*(*a)->floors(), org_of(1), member_of(2)), 5u);
}

TEST_F(RevocationStores, RecreatedSidecarCannotForkALivePath) {
  write_state();
  auto live = open();
  ASSERT_TRUE(live);
  // Held open, the old sidecar's inode cannot be reused by the new one.
  fs::File old(::open((tmp / "revocation-state.json.lock").c_str(), O_RDONLY | O_CLOEXEC), tmp / "old");
  stdfs::remove(tmp / "revocation-state.json.lock");
  // The path is the same but the lock file is a new inode. A flock on the old inode does not
  // exclude one on the new, so two holders could each believe they own the state.
  auto forked = open();
  ASSERT_FALSE(forked);
  EXPECT_EQ(forked.error().kind, StoreKind::SidecarIdentityChanged);
  // `live` holds the last reference to the core, and the path stays bound to the old sidecar for
  // as long as that core exists.
  live->reset();
  EXPECT_TRUE(open());  // once the old core is gone, the path binds anew
}

TEST_F(RevocationStores, RaisedFloorsAreDurableAndHeardOnce) {
  write_state();
  auto core = open();
  ASSERT_TRUE(core);
  int calls = 0;
  std::vector<FloorRaise> heard;
  auto sub = subscribe(*core, [&](std::span<const FloorRaise> r) {
    ++calls;
    heard.insert(heard.end(), r.begin(), r.end());
  });
  // Raising member 3 to 0 changes nothing, since 0 is what an absent floor reads as. The call
  // succeeds and leaves that pair out of its result.
  std::vector<FloorRaise> raise{{org_of(1), member_of(2), 4}, {org_of(1), member_of(3), 0}};
  auto raised = (*core)->raise_floors(raise);
  ASSERT_TRUE(raised) << raised.error().message;
  EXPECT_EQ(*raised, (std::vector<FloorRaise>{{org_of(1), member_of(2), 4}}));
  std::vector<FloorRaise> lower{{org_of(1), member_of(2), 2}};
  // A floor of 2 under a live 4 is no error: the result is an empty list and no observer is
  // called, so `calls` stays at 1.
  EXPECT_TRUE((*core)->raise_floors(lower)->empty());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(heard, *raised);
  // A restart reads every reported floor back.
  sub.cancel();
  // With the core gone, the next open has to build a new one from the file, so the 4 read below
  // comes from disk and not from memory.
  core->reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(floor_of(*(*again)->floors(), org_of(1), member_of(2)), 4u);
}

// A failed write changes nothing in memory; a failed directory sync after
// the rename poisons the path until a reopen recovers it.
TEST_F(RevocationStores, FailedWritesChangeNothing) {
  write_state();
  auto core = open();
  ASSERT_TRUE(core);
  int calls = 0;
  auto sub = subscribe(*core, [&](std::span<const FloorRaise>) { ++calls; });
  std::vector<FloorRaise> raise{{org_of(1), member_of(2), 4}};
  // Both faults strike before the new file has taken the old one's place. Disk and memory
  // therefore still agree, the error is plain Io and the path is not poisoned.
  for (auto point : {fs::testing::FaultPoint::Write, fs::testing::FaultPoint::Rename}) {
    fs::testing::fail_next(point);
    auto r = (*core)->raise_floors(raise);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreKind::Io);
    // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
    // system's own error text open.
    EXPECT_EQ(r.error().message.rfind("revocation state I/O at " + state.string() + ": ", 0), 0u) << r.error().message;
    EXPECT_EQ(floor_of(*(*core)->floors(), org_of(1), member_of(2)), 0u);
    EXPECT_FALSE((*core)->registry_poisoned());
  }
  EXPECT_EQ(calls, 0);
  // Sent again once the fault is gone, the floor applies and is heard once.
  ASSERT_EQ((*core)->raise_floors(raise)->size(), 1u);
  EXPECT_EQ(floor_of(*(*core)->floors(), org_of(1), member_of(2)), 4u);
  EXPECT_EQ(calls, 1);
  raise[0].floor = 5;
  // Kept to show that the failed raise below publishes nothing, not even a new version with the
  // same floors.
  const uint64_t version = (*core)->read().floors_version;
  // By the time the directory sync fails, the rename has put floor 5 in the file, but nothing
  // proves it would survive a crash. Memory stays at 4, so disk and memory now differ.
  fs::testing::fail_next(fs::testing::FaultPoint::DirectorySync);
  auto unproven = (*core)->raise_floors(raise);
  ASSERT_FALSE(unproven);
  EXPECT_EQ(unproven.error().kind, StoreKind::ParentSyncFailed);
  EXPECT_EQ(unproven.error().message.rfind("revocation state at " + state.string() +
                                               ": rename landed but the parent-directory fsync failed (",
                                           0),
            0u);
  EXPECT_EQ(floor_of(*(*core)->floors(), org_of(1), member_of(2)), 4u);
  EXPECT_EQ((*core)->read().floors_version, version);
  EXPECT_TRUE((*core)->registry_poisoned());
  // No fault is armed any more; the poison alone refuses the raise.
  EXPECT_EQ((*core)->raise_floors(raise).error().kind, StoreKind::Poisoned);
  EXPECT_EQ(calls, 1);
  // A reopen rereads under the lock: the landed floor is published, heard,
  // and every observer is told to treat all floors as changed.
  std::vector<size_t> sizes;
  // A second observer joins the first one. It records sizes because an empty span has a meaning of
  // its own here.
  auto sizes_sub = subscribe(*core, [&](std::span<const FloorRaise> r) { sizes.push_back(r.size()); });
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_FALSE((*core)->registry_poisoned());
  EXPECT_EQ(floor_of(*(*core)->floors(), org_of(1), member_of(2)), 5u);
  // The first call carries the pair that rose from 4 to 5. The second is empty, which is the form
  // the treat-all-as-changed signal takes.
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 0}));
  std::vector<FloorRaise> more{{org_of(1), member_of(2), 6}};
  EXPECT_EQ((*core)->raise_floors(more)->size(), 1u);
}

TEST_F(RevocationStores, PoisonRegistryKeys) {
  // Poison is recorded under a sidecar identity or under a path, and a match on either one is
  // enough. The registry is shared by the process, so the test clears what it sets.
  SidecarIdentity id{777, 888};
  stdfs::path p = tmp / "elsewhere" / "state.json";  // does not exist: compared as written
  EXPECT_FALSE(is_poisoned(id, p));
  poison_identity(id);
  EXPECT_TRUE(is_poisoned(id, p));
  // Poisoned by identity, so a different path with the same sidecar is refused too.
  EXPECT_TRUE(is_poisoned(id, tmp / "other.json"));
  clear_poison(id, p);
  EXPECT_FALSE(is_poisoned(id, p));
  poison_path(p, SidecarIdentity{1, 2});
  // The path was poisoned together with identity {1, 2}, yet a query with {5, 5} still matches
  // through the path. The same holds for clearing it below.
  EXPECT_TRUE(is_poisoned(SidecarIdentity{5, 5}, p));
  // Paths are compared by component, so a doubled slash makes no difference.
  EXPECT_TRUE(is_poisoned(SidecarIdentity{5, 5}, tmp / "elsewhere//state.json"));
  clear_poison(SidecarIdentity{5, 5}, p);
  EXPECT_FALSE(is_poisoned(SidecarIdentity{5, 5}, p));
  // Two textual forms of one directory compare equal.
  EXPECT_EQ(component_form(tmp / "dir/"), component_form(tmp / "dir"));
  // A path that does not exist cannot be resolved and comes back as given.
  EXPECT_EQ(canonical_path_cached(tmp / "missing"), tmp / "missing");
}

// An open waits for the sidecar lock until it is granted, however long
// another holder keeps it; so does an open from a task.
TEST_F(RevocationStores, OpenWaitsForTheSidecarUntilItIsGranted) {
  write_state();
  // The holder opens the sidecar without O_CREAT, so the file has to be there already.
  testing::write_file(tmp / "revocation-state.json.lock", "");
  // flock locks belong to an open file description, not to a process. This separate open therefore
  // blocks the store's own open within the same process.
  fs::File holder(::open((tmp / "revocation-state.json.lock").c_str(), O_RDWR | O_CLOEXEC), tmp / "lock");
  ASSERT_EQ(::flock(holder.fd(), LOCK_EX), 0);
  orv::testing::TestRuntime rt(2);
  auto blocking = std::async(std::launch::async, [&] { return open(); });
  auto from_task =
      std::async(std::launch::async, [&] { return rt.block_on(RevocationStore::open_async(rt.runtime(), state)); });
  // While the lock is held neither can finish.
  EXPECT_EQ(blocking.wait_for(300ms), std::future_status::timeout);
  // The 300 ms spent on the first future has given this one its time as well, so a zero wait is
  // enough.
  EXPECT_EQ(from_task.wait_for(0ms), std::future_status::timeout);
  (void)holder.close();
  // Closing the holder's descriptor released its flock, so both opens can now finish, one after
  // the other.
  auto a = blocking.get();
  auto b = from_task.get();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*a, *b);
}

TEST_F(RevocationStores, SecondProcessWaitsForTheSidecar) {
  write_state();
  // This open creates the sidecar that the child will lock, and its core is dropped at once, so
  // the later open has to take the lock again.
  ASSERT_TRUE(open());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The fork comes before the waiter thread is started, so the child does not copy a process in
  // the middle of that open.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open((tmp / "revocation-state.json.lock").c_str(), O_RDWR | O_CLOEXEC);
    // The byte is sent only after flock has returned, so once the parent has read `y` the lock is
    // known to be held.
    char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // The child must not return into the test runner. It keeps the descriptor, and with it the
    // lock, until it is killed.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its write end, so if the child dies early this read returns 0 and the
  // test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  auto waiter = std::async(std::launch::async, [&] { return open(); });
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
  ::kill(child, SIGKILL);
  int status = 0;
  // The kernel closes a killed process's descriptors, which drops the flock and lets the waiter
  // through. Waiting for the child also reaps it.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace orv::org
