/*
 * Exercises the file layer on real files in temporary directories, comparing contents read back
 * with what was written. Failures that a healthy disk would not give are produced through the
 * fault seam: a test arms a fault or installs a watcher, makes the call and checks the error
 * number. Those tests declare a ScopedFaults first, because the armed state is shared by the whole
 * process and would otherwise leak into later tests.
 */
#include "common/file_io.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "common/file_io_faults.h"
#include "support/temp_dir.h"

namespace orv::fio {
namespace {

using orv::testing::TempDir;
namespace faults = orv::fio::testing;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(FileIo, ErrorTextIsTheSystemMessageWithItsNumber) {
  EXPECT_EQ(IoError::os(ENOSPC).to_string(), "No space left on device (os error 28)");
  EXPECT_EQ(IoError::os(EIO).to_string(), "Input/output error (os error 5)");
  EXPECT_EQ(IoError::custom("our own").to_string(), "our own");
}

TEST(FileIo, WritesReadsCutsAndDuplicates) {
  TempDir dir;
  auto f = open(dir / "dat", O_RDWR | O_APPEND | O_CREAT);
  ASSERT_TRUE(f) << f.error().to_string();
  ASSERT_TRUE(f->write_all(bytes("hello world")));
  EXPECT_EQ(*f->size(), 11u);
  ASSERT_TRUE(f->set_len(5));
  ASSERT_TRUE(f->write_all(bytes("!")));  // appends after the cut
  auto dup = f->duplicate();
  ASSERT_TRUE(dup);
  ASSERT_TRUE(dup->sync());
  // Reads by offset from 0, so the file position that the duplicate shares with `f`, left at the
  // end by the writes, does not matter.
  auto all = dup->read_to_end();
  ASSERT_TRUE(all);
  EXPECT_EQ(std::string(all->begin(), all->end()), "hello!");
}

TEST(FileIo, WritesPartsInOrder) {
  TempDir dir;
  auto f = open(dir / "parts", O_RDWR | O_APPEND | O_CREAT);
  ASSERT_TRUE(f);
  // The empty part must vanish without stopping the rest: 2 + 0 + 3 + 100000 bytes make the 100005
  // expected below.
  std::vector<std::vector<uint8_t>> chunks = {bytes("ab"), {}, bytes("cde"), std::vector<uint8_t>(100000, 'z')};
  std::vector<std::span<const uint8_t>> parts(chunks.begin(), chunks.end());
  ASSERT_TRUE(f->write_all(parts));
  auto all = f->read_to_end();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 100005u);
  EXPECT_EQ(std::string(all->begin(), all->begin() + 6), "abcdez");
}

TEST(FileIo, PositionedWritesLandAtTheirOffsetWhateverTheFileLength) {
  TempDir dir;
  // Opened without O_APPEND, since Linux would otherwise append and ignore the offsets.
  auto f = open(dir / "at", O_RDWR | O_CREAT);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->write_all_at(0, bytes("0123456789")));
  ASSERT_TRUE(f->set_len(4));  // cut shorter: the next write still goes to 10
  ASSERT_TRUE(f->write_all_at(10, bytes("ab")));
  ASSERT_TRUE(f->write_all_at(2, bytes("X")));  // over bytes already there
  // More parts than one gather call takes, and an empty one among them.
  std::vector<std::vector<uint8_t>> chunks(1500, bytes("p"));
  chunks[7].clear();
  std::vector<std::span<const uint8_t>> parts(chunks.begin(), chunks.end());
  ASSERT_TRUE(f->write_all_at(12, parts));
  auto all = f->read_to_end();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 12u + 1499u);
  // The cut leaves "0123", X replaces the 2, bytes 4 to 9 are the gap that reads as zeros, and
  // "ab" sits at 10. The explicit length keeps the string from ending at the first zero.
  EXPECT_EQ(std::string(all->begin(), all->begin() + 12), std::string("01X3\0\0\0\0\0\0ab", 12));
  EXPECT_EQ(std::count(all->begin() + 12, all->end(), 'p'), 1499);
  // The file position stayed at 0: a plain write overwrites the start.
  ASSERT_TRUE(f->write_all(bytes("W")));
  auto again = f->read_to_end();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0], 'W');
  EXPECT_EQ(again->size(), all->size());
}

TEST(FileIo, TheNthMatchingCallFailsOnceOrFromThenOn) {
  faults::ScopedFaults scope;
  TempDir dir;
  auto idx = open(dir / "idx", O_RDWR | O_APPEND | O_CREAT);
  auto dat = open(dir / "dat", O_RDWR | O_APPEND | O_CREAT);
  ASSERT_TRUE(idx && dat);
  // Armed after both opens. The first idx sync counts 1 and passes, the second counts 2 and fails,
  // and the third counts 3, past a fault that is not sticky.
  faults::arm({.op = Op::Sync, .path_suffix = "/idx", .nth = 2, .error = EIO});
  EXPECT_TRUE(idx->sync());
  EXPECT_TRUE(dat->sync());  // another path: not counted
  auto second = idx->sync();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EIO);
  EXPECT_TRUE(idx->sync());  // once only

  // The earlier Sync fault is still armed, but it does not match writes. Being sticky, this one
  // fails each dat write until disarm_all().
  faults::arm({.op = Op::Write, .path_suffix = "dat", .nth = 1, .error = ENOSPC, .sticky = true});
  EXPECT_EQ(dat->write_all(bytes("x")).error().code, ENOSPC);
  EXPECT_EQ(dat->write_all(bytes("x")).error().code, ENOSPC);
  EXPECT_TRUE(idx->write_all(bytes("x")));
  faults::disarm_all();
  EXPECT_TRUE(dat->write_all(bytes("x")));
}

TEST(FileIo, AWatcherSeesEveryCallAndCanFailOne) {
  faults::ScopedFaults scope;
  TempDir dir;
  std::vector<Op> seen;
  faults::watch([&](Op op, const std::filesystem::path&) {
    seen.push_back(op);
    return op == Op::Rename ? EXDEV : 0;
  });
  ASSERT_TRUE(create_dirs(dir / "a" / "b"));
  auto f = open_durable(dir / "a" / "b" / "x", O_WRONLY | O_CREAT);
  ASSERT_TRUE(f);
  // The watcher refuses the rename, so rename_durable returns before flushing any directory and
  // adds nothing to the SyncDir count checked below.
  auto r = rename_durable(dir / "a" / "b" / "x", dir / "a" / "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EXDEV);
  // Two new directories and one new file, each flushed into its parent.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Op::Mkdir), 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), Op::SyncDir), 3);
}

TEST(FileIo, RenameFlushesTheTargetDirectory) {
  faults::ScopedFaults scope;
  TempDir dir;
  ASSERT_TRUE(open(dir / "tmp", O_WRONLY | O_CREAT));
  // Armed after the plain open, which flushes no directory, so the first match is the flush that
  // follows the rename.
  faults::arm({.op = Op::SyncDir, .path_suffix = "", .nth = 1, .error = EIO});
  auto r = rename_durable(dir / "tmp", dir / "final");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EIO);
  EXPECT_EQ(kind_of(dir / "final", false), Kind::Regular);  // the rename itself happened
}

TEST(FileIo, ListsEntriesWithTheirKinds) {
  TempDir dir;
  ASSERT_TRUE(create_dir(dir / "d"));
  EXPECT_FALSE(*create_dir(dir / "d"));
  ASSERT_TRUE(open(dir / "f", O_WRONLY | O_CREAT));
  // The target "d" is relative to the link's own directory, so following the link reaches the
  // directory made above.
  ASSERT_EQ(::symlink("d", (dir / "l").c_str()), 0);
  auto list = list_dir(dir.path());
  ASSERT_TRUE(list);
  // The order of directory entries is unspecified, so they are sorted before being checked by
  // index.
  std::sort(list->begin(), list->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].kind, Kind::Directory);
  EXPECT_EQ((*list)[1].kind, Kind::Regular);
  EXPECT_EQ((*list)[2].kind, Kind::Symlink);
  EXPECT_EQ(kind_of(dir / "l", true), Kind::Directory);
  EXPECT_EQ(list_dir(dir / "missing").error().code, ENOENT);
  ASSERT_TRUE(remove_tree(dir / "d"));
  EXPECT_EQ(kind_of(dir / "d", false), Kind::Missing);
}

TEST(FileIo, ASecondLockOnOneFileIsRefused) {
  TempDir dir;
  auto a = open(dir / "lock", O_RDWR | O_CREAT);
  // A separate open, not a duplicate: flock belongs to the open file, so the two conflict even
  // within one process.
  auto b = open(dir / "lock", O_RDWR | O_CREAT);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->try_lock_exclusive());
  auto second = b->try_lock_exclusive();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EWOULDBLOCK);
  // Closing the only descriptor of that open file releases its lock, so the other can take it.
  a->close();
  EXPECT_TRUE(b->try_lock_exclusive());
}

}  // namespace
}  // namespace orv::fio
