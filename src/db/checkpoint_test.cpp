/*
 * Exercises checkpoints against real files in a temporary environment, and after them the encoding
 * of database bundles and the opening of a whole database from one. Most checkpoint tests put a
 * file in place, by a publish or by writing bytes directly, then open the tasks model or publish
 * again and compare the error text and the bytes left on disk. Failures are produced by armed file
 * system faults, a read-only directory, damaged records and the pid of a process that has ended.
 */
#include "db/checkpoint.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "common/fs.h"
#include "db/orvdb.h"
#include "db/test_support.h"

namespace orv::db {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace fs_faults = orv::fs::testing;

// A missing file reads as an empty vector, so a comparison with expected bytes fails rather than
// throws.
std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Creates the parent directories, so a file can be planted before its channel was ever opened. The
// stream is a temporary that closes at the end of the statement, so the bytes are readable by the
// time this returns.
void write_all(const fs::path& p, const std::vector<uint8_t>& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                             static_cast<std::streamsize>(b.size()));
}
// Snapshot bytes of `state` with a write counter of 0.
std::vector<uint8_t> snapshot_of(const TasksState& state) {
  std::vector<uint8_t> encoded;
  TasksTraits::encode_state(state, encoded);
  std::vector<uint8_t> bytes{0};
  put_varint(bytes, encoded.size());
  bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  return bytes;
}
// The directory must exist, since the iterator throws otherwise.
bool has_tmp(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".tmp.") != std::string::npos) return true;
  }
  return false;
}

// The manager is built from env, so env has to be declared first; it is then also destroyed last.
// The path spells out what the channel "daduzo/tasks" maps to, independently of the code under
// test.
struct CheckpointFixture : ::testing::Test {
  Env env;
  std::unique_ptr<redex::Redex> r = env.manager(true);
  fs::path file = env.dir.path() / "daduzo" / "tasks" / "daduzo.snapshot";
  // Success is turned into the text "opened", so one string comparison covers both outcomes. An
  // adapter that did open is destroyed on return.
  std::string open_error(uint64_t origin) {
    auto t = TasksAdapter::open(*r, origin, true, env.runtime());
    return t ? std::string("opened") : t.error().to_string();
  }
};

TEST_F(CheckpointFixture, PersistentRestorePublishesAndPlainOpenLoads) {
  auto t = ok(TasksAdapter::open(*r, 5, true, env.runtime()));
  for (uint64_t i = 0; i < 15; ++i) ok(t.create(i, "t", i));
  // Fifteen creates take sequences 0 to 14, so reaching 14 means that all of them were applied.
  ASSERT_EQ(t.core().wait_for_seq(14), SeqWait::Reached);
  t.core().close();
  // Writing and closing alone leave no checkpoint; it takes the restore below to publish one.
  EXPECT_FALSE(fs::exists(file));
  auto bytes = snapshot_of({{100, Task{100, "AB", TaskStatus::Pending, 1, 1}}});
  auto restored = ok(TasksAdapter::open_from_snapshot(*r, 5, bytes, 9, true, env.runtime()));
  EXPECT_EQ(read_all(file), DaduzoCheckpoint::encode(5, bytes));
  // The restore was given position 9, yet the record ends in the "none" tag: the position is not
  // stored.
  EXPECT_EQ(read_all(file).back(), 0);
  EXPECT_EQ(restored.count(), 16u);  // the whole channel over the snapshot
  restored.core().close();
  auto plain = ok(TasksAdapter::open(*r, 5, true, env.runtime()));
  // The channel's creates used ids 0 to 14, so the sixteenth task, id 100, shows that the
  // checkpoint was loaded.
  EXPECT_EQ(plain.count(), 16u);
  EXPECT_EQ(hexs(DaduzoCheckpoint::encode(5, unhex("4142"))), "010502414200");
}

TEST_F(CheckpointFixture, AnOpenRemovesWhatAPublishOfADeadProcessLeftAndNothingElse) {
  auto t = ok(TasksAdapter::open_from_snapshot(*r, 5, snapshot_of({}), 0, true, env.runtime()));
  t.core().close();
  ASSERT_TRUE(fs::exists(file));
  // Yields a pid that belonged to a real process and is now free. The child leaves by _exit so
  // that it runs none of the test program's exit handlers, and it must be reaped, because a zombie
  // still occupies its pid.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const fs::path dir = file.parent_path();
  const std::string dead = "daduzo.snapshot.tmp." + std::to_string(child) + ".0.00000000000000aa";
  const std::string live = "daduzo.snapshot.tmp." + std::to_string(::getpid()) + ".7.00000000000000bb";
  // Four near misses: this process's own pid, a pid field that is not a number, an empty one, and
  // another file's base name.
  const std::vector<std::string> kept = {live, "daduzo.snapshot.tmp.x.1", "daduzo.snapshot.tmp.", "other.tmp.1.1"};
  write_all(dir / dead, {1, 2, 3});
  for (const auto& name : kept) write_all(dir / name, {4});
  auto reopened = ok(TasksAdapter::open(*r, 5, true, env.runtime()));
  EXPECT_FALSE(fs::exists(dir / dead));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(CheckpointFixture, LoadRefusals) {
  // An empty file fails on the very first field, the version byte.
  write_all(file, {});
  EXPECT_EQ(open_error(5), "redex: decode failed: DaduZO checkpoint: Hit the end of buffer, expected more data");
  write_all(file, DaduzoCheckpoint::encode(5, {}));
  EXPECT_EQ(open_error(6), "redex: decode failed: DaduZO checkpoint version or origin mismatch");
  auto v2 = DaduzoCheckpoint::encode(5, {});
  // Byte 0 is the version. The origin still matches, so the version alone causes the refusal.
  v2[0] = 2;
  write_all(file, v2);
  EXPECT_EQ(open_error(5), "redex: decode failed: DaduZO checkpoint version or origin mismatch");
  auto bad_option = DaduzoCheckpoint::encode(5, {});
  // With no state bytes the record is 01 05 00 00, and its last byte is the option tag, for which
  // 2 is not valid.
  bad_option.back() = 2;
  write_all(file, bad_option);
  EXPECT_EQ(open_error(5),
            "redex: decode failed: DaduZO checkpoint: Found an Option discriminant that wasn't 0 or 1");
  // A sparse file one byte over the ceiling is refused without being read.
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kCheckpointCeiling + 1)), 0);
    ::close(fd);
  }
  EXPECT_EQ(open_error(5), "redex: decode failed: DaduZO checkpoint exceeds size ceiling");
  // With the file gone the same open succeeds, so the refusals above came from the checkpoint and
  // not from the channel.
  fs::remove(file);
  EXPECT_EQ(open_error(5), "opened");
}

TEST_F(CheckpointFixture, FailedPublishKeepsThePreviousCheckpoint) {
  auto config = model_file_config(true);
  ok(DaduzoCheckpoint::publish(*r, "daduzo/tasks", config, 5, unhex("4142")));
  auto before = read_all(file);
  ASSERT_EQ(hexs(before), "010502414200");
  {
    // Faults left armed from earlier would hit the wrong step, so they are cleared before each new
    // one is set.
    fs_faults::clear_faults();
    fs_faults::fail_next(fs_faults::FaultPoint::Rename);
    auto r1 = DaduzoCheckpoint::publish(*r, "daduzo/tasks", config, 5, unhex("43"));
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().kind, redex::RedexErrorKind::Io);
  }
  EXPECT_EQ(read_all(file), before);
  EXPECT_FALSE(has_tmp(file.parent_path()));
  {
    fs_faults::clear_faults();
    // This step comes after the rename, so the publish reports failure while the new record, 01 05
    // 01 44 00, is already in place.
    fs_faults::fail_next(fs_faults::FaultPoint::DirectorySync);
    auto r2 = DaduzoCheckpoint::publish(*r, "daduzo/tasks", config, 5, unhex("44"));
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().to_string(), std::string("encode failed: ") + kCheckpointDurabilityText);
  }
  EXPECT_EQ(hexs(read_all(file)), "0105014400");
  EXPECT_FALSE(has_tmp(file.parent_path()));
}

// Runs `body` on a thread of its own that sees `dir` read-only. A plain
// permission change when not root; as root (which writes through any mode
// bits) a read-only bind mount in a mount namespace private to that thread,
// so nothing outside the thread ever sees it. False when neither is possible.
bool with_read_only_dir(const fs::path& dir, const std::function<void()>& body) {
  if (::geteuid() != 0) {
    // Read and execute stay on, because publish has to load the existing checkpoint before it
    // tries to write.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    body();
    fs::permissions(dir, fs::perms::owner_all);
    return true;
  }
  bool ran = false;
  std::thread t([&] {
    // Unshare moves just the calling thread into a new mount namespace, which is why the work has
    // a thread of its own.
    if (::unshare(CLONE_NEWNS) != 0) return;
    // Mounts may be shared with the parent namespace; without making them private first, the bind
    // mount below could propagate back to it.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    // A plain bind ignores the read-only flag, so it takes a second call, a remount, to apply it.
    if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) return;
    ran = true;
    body();
  });
  // The join comes before ran is read, so a plain bool is enough.
  t.join();
  return ran;
}

TEST_F(CheckpointFixture, ReadOnlyDirectoryKeepsThePreviousCheckpoint) {
  auto config = model_file_config(true);
  ok(DaduzoCheckpoint::publish(*r, "daduzo/tasks", config, 5, unhex("4142")));
  // Starts out as a success, so only the publish inside the body can make the later check for a
  // failure pass.
  Result<std::optional<uint64_t>, redex::RedexError> refused = std::optional<uint64_t>{};
  bool ran = with_read_only_dir(file.parent_path(), [&] {
    refused = DaduzoCheckpoint::publish(*r, "daduzo/tasks", config, 5, unhex("45"));
  });
  if (!ran) GTEST_SKIP() << "no way to make a directory read-only here (not root, no mount namespace)";
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, redex::RedexErrorKind::Io);
  // The writer's own text: the temporary file it could not create.
  EXPECT_EQ(refused.error().to_string().rfind("io: create " + file.string() + ".tmp.", 0), 0u)
      << refused.error().to_string();
  EXPECT_EQ(hexs(read_all(file)), "010502414200");
  EXPECT_FALSE(has_tmp(file.parent_path()));
}

TEST_F(CheckpointFixture, AnUnopenableSnapshotLeavesTheCheckpointAlone) {
  auto good = snapshot_of({{7, Task{7, "a", TaskStatus::Pending, 1, 1}}});
  ok(TasksAdapter::open_from_snapshot(*r, 5, good, std::nullopt, true, env.runtime())).core().close();
  auto before = read_all(file);
  // The outer record is sound, the state's status byte is 2.
  auto bad = good;
  // The task's two trailing values are both 1 and take one byte each, which puts the status third
  // from the end.
  bad[bad.size() - 3] = 2;
  auto refused = TasksAdapter::open_from_snapshot(*r, 5, bad, std::nullopt, true, env.runtime());
  ASSERT_FALSE(refused);
  // Finding the text at position 0 makes this a prefix test, leaving the codec's own wording open.
  EXPECT_EQ(refused.error().to_string().rfind("redex: decode failed: deserialize snapshot: ", 0), 0u)
      << refused.error().to_string();
  // Unchanged bytes show that the state is decoded before anything is published.
  EXPECT_EQ(read_all(file), before);
  auto plain = ok(TasksAdapter::open(*r, 5, true, env.runtime()));
  EXPECT_EQ(plain.count(), 1u);
}

TEST_F(CheckpointFixture, NonPersistentNeverTouchesTheFile) {
  auto plain = env.manager(false);
  // Without persistence the answer is an empty path and not an error.
  auto none = ok(DaduzoCheckpoint::path(*plain, "daduzo/tasks", model_file_config(false)));
  EXPECT_FALSE(none);
  auto refused = TasksAdapter::open(*plain, 5, true, env.runtime());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "redex: channel error: config.persistent=true requires Redex::with_persistent_dir(...)");
}

TEST(OrvDbBundleTest, VectorsAndRefusals) {
  OrvDbBundle b;
  EXPECT_EQ(hexs(b.encode()), "0000");
  b.tasks = ModelSnapshot{unhex("000100"), 4};
  // Tasks present (01), length 3, the bytes 00 01 00, position present (01) with value 4, then 00
  // for the absent memories.
  EXPECT_EQ(hexs(b.encode()), "0103000100010400");
  auto back = ok(OrvDbBundle::decode(b.encode()));
  EXPECT_EQ(back.tasks->bytes, unhex("000100"));
  EXPECT_EQ(back.tasks->last_seq, std::optional<uint64_t>(4));
  EXPECT_FALSE(back.memories);
  auto two = OrvDbBundle::decode(unhex("0200"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().to_string(), "snapshot: Found an Option discriminant that wasn't 0 or 1");
  // Promises three bytes and supplies none.
  auto cut = OrvDbBundle::decode(unhex("0103"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "snapshot: Hit the end of buffer, expected more data");
}

TEST(OrvDbTest, OpenSnapshotRestoreAndFailedMemoriesOpen) {
  Env env;
  auto r = env.manager(true);
  auto db = ok(OrvDb::open(*r, {7, false, true, true}, env.runtime()));
  ok(db.tasks()->create(1, "t", 1));
  ok(db.memories()->store(2, "m", {}, "", 1));
  // Each model received one write, sequence 0; waiting for both ensures that the snapshot contains
  // them.
  ASSERT_EQ(db.tasks()->core().wait_for_seq(0), SeqWait::Reached);
  ASSERT_EQ(db.memories()->core().wait_for_seq(0), SeqWait::Reached);
  auto bundle = ok(db.snapshot());
  db.close();
  auto r2 = env.manager(false);
  auto decoded = ok(OrvDbBundle::decode(bundle));
  // This manager has no persistent directory, so the task can only come from the bundle. Memories
  // are switched off in the options and stay absent although the bundle was taken with them on.
  auto again = ok(OrvDb::open_from_bundle(*r2, &decoded, {7, false, true, false}, env.runtime()));
  EXPECT_EQ(again.tasks()->count(), 1u);
  EXPECT_FALSE(again.memories());
  auto none = ok(OrvDb::open(*r2, {7, false, false, false}, env.runtime()));
  EXPECT_EQ(hexs(ok(none.snapshot())), "0000");
  // A memories checkpoint of another origin makes the memories open fail
  // after tasks opened: no fold of that open may keep running.
  write_all(env.dir.path() / "daduzo" / "memories" / "daduzo.snapshot", DaduzoCheckpoint::encode(99, {}));
  auto r3 = env.manager(true);
  auto failed = OrvDb::open(*r3, {7, true, true, true}, env.runtime());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "daduzo: redex: decode failed: DaduZO checkpoint version or origin mismatch");
  // The tasks fold it had started lets go of its subscription.
  auto tasks_file = channel(*r3, "daduzo/tasks", true);
  // The subscription may end a little after the failed open returns, so the count is polled for up
  // to ten seconds with one event appended per pass. The check after the loop decides the result.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tasks_file->tail_count() != 0 && std::chrono::steady_clock::now() < deadline) {
    ok(tasks_file->append(raw_event(9, 7, 0, {})));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(tasks_file->tail_count(), 0u);
}

}  // namespace
}  // namespace orv::db
