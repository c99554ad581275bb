/*
 * Runs the store against real trees in a temporary directory and reads the result back through the
 * same blob adapter. The fixture tests build a tree under `src`, call the store, then fetch and
 * decode the manifest and compare entry order, links, references and content with what was
 * written. Refusal tests compare the error instead, down to its text. The last three tests call
 * the file reader and the tree walk directly, without runtime or adapter, because both are plain
 * blocking functions.
 */
#include "dir/dir_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "blob/mesh_blob_adapter.h"
#include "common/async.h"
#include "common/hash.h"
#include "dir/manifest.h"
#include "redex/manager.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::dir {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Fills n bytes that depend on seed and position. `i * 131` alone repeats every 256 bytes; the
// shift adds one per 4096 bytes, so byte 4096 differs from byte 0 and blocks put back in the wrong
// order show up.
Bytes patterned(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 12));
  return b;
}

// Parent directories are made on the way, and they become manifest entries of their own. The
// stream is a temporary, so the file is closed, and its data flushed, before this returns.
void write_bytes(const fs::path& p, const Bytes& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Member order matters: `src`, `redex` and `adapter` are initialised from the members above them,
// and destruction runs in reverse. The runtime callback captures `this`, so it must not be called
// after the fixture is gone.
struct DirStoreTest : ::testing::Test {
  orv::testing::TestRuntime rt{4};
  orv::testing::TempDir dir;
  fs::path src = dir.path() / "src";
  std::shared_ptr<redex::Redex> redex = [this] {
    redex::RedexOptions o;
    o.persistent_dir = dir.path() / "redex";
    o.runtime = [this]() -> Runtime& { return rt.runtime(); };
    return std::make_shared<redex::Redex>(std::move(o));
  }();
  std::shared_ptr<blob::MeshBlobAdapter> adapter = [this] {
    blob::MeshBlobAdapterOptions o;
    o.id = "mesh";
    o.chunks.persistent = false;
    return *blob::MeshBlobAdapter::create(redex, std::move(o));
  }();

  Result<blob::BlobRef, DirTransferError> store(DirStoreStats* stats = nullptr) {
    return rt.block_on(store_dir(adapter, src, stats));
  }
  // Decodes with the version check, so a manifest of another version fails here. EXPECT is used
  // because ASSERT macros need a function that returns void.
  DirManifest manifest_of(const blob::BlobRef& ref) {
    auto bytes = rt.block_on(adapter->fetch(ref));
    EXPECT_TRUE(bytes);
    auto m = DirManifest::decode_supported(*bytes);
    EXPECT_TRUE(m);
    return *m;
  }
  // Decoding a reference gives a result that holds an optional, so both layers are checked before
  // the double dereference.
  Bytes content(const FileEntry& f) {
    auto ref = blob::BlobRef::decode(f.blob);
    EXPECT_TRUE(ref && *ref);
    auto bytes = rt.block_on(adapter->fetch(**ref));
    EXPECT_TRUE(bytes);
    return *bytes;
  }
};

// The root gets no record of its own, so an empty tree encodes as the version byte 1 followed by
// an entry count of 0.
TEST_F(DirStoreTest, EmptyRootStoresTheTwoByteManifest) {
  fs::create_directories(src);
  auto ref = store();
  ASSERT_TRUE(ref) << ref.error().message;
  ASSERT_TRUE(ref->as_small());
  EXPECT_EQ(ref->uri(), "mesh://" + blob::hash_hex(hash::blake3(Bytes{0x01, 0x00})));
  auto bytes = rt.block_on(adapter->fetch(*ref));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (Bytes{0x01, 0x00}));
}

TEST_F(DirStoreTest, ListsEveryKindOfEntryAndLeavesSpecialFilesOut) {
  // Sizes sit on both sides of two limits: 262144 bytes is still read inline and 262145 goes to
  // the blocking pool; 4194304 bytes is stored as one blob and 4194305 as a chunked one.
  const Bytes big = patterned(4194304, 1), bigger = patterned(4194305, 2), inlined = patterned(262144, 3),
              pooled = patterned(262145, 4), same = patterned(100, 5);
  write_bytes(src / ".hidden", same);
  write_bytes(src / "a", patterned(10, 6));
  write_bytes(src / "a.txt", Bytes{});
  write_bytes(src / "dup1", same);
  write_bytes(src / "sub/dup2", same);
  write_bytes(src / "sub/big", big);
  write_bytes(src / "sub/bigger", bigger);
  write_bytes(src / "sub/inline", inlined);
  write_bytes(src / "sub/pooled", pooled);
  fs::create_directories(src / "empty");
  fs::create_directories(src / "a.d/b");
  fs::create_symlink("../a", src / "sub/rel");
  fs::create_symlink("missing/nowhere", src / "dangling");
  fs::create_symlink("sub", src / "dirlink");
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
  // Binding is what creates the socket's node in the tree; the descriptor stays open until the
  // store has finished.
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto sock_path = (src / "sock").string();
  // Strictly less leaves room for the terminating NUL, which the zeroed address already holds.
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  struct stat zero {};
  // Borrows the device number of /dev/zero, whose content never ends: a store that tried to read
  // the copy whole would not return. Creating a device node needs privileges, so the test goes on
  // without it when mknod fails.
  ASSERT_EQ(::stat("/dev/zero", &zero), 0);
  bool have_dev = ::mknod((src / "zero").c_str(), S_IFCHR | 0600, zero.st_rdev) == 0;

  DirStoreStats stats;
  auto ref = store(&stats);
  ::close(sock);
  ASSERT_TRUE(ref) << ref.error().message;
  // The FIFO and the socket make two, the device node a third where it could be made.
  EXPECT_EQ(stats.special_files_skipped, have_dev ? 3u : 2u);
  auto m = manifest_of(*ref);
  EXPECT_EQ(m.version, 1);

  // The map sorts by itself and would hide a wrong order, so the sequence is kept separately.
  std::map<std::string, DirEntryKind> by_path;
  std::vector<std::string> order;
  for (const auto& e : m.entries) {
    order.push_back(e.path);
    by_path.emplace(e.path, e.kind);
  }
  // Byte order: '.' (0x2e) sorts before '/' (0x2f) and letters, and a prefix before its
  // extensions, hence "a", "a.d", "a.d/b", "a.txt". "dirlink" has nothing beneath it because links
  // are not followed.
  EXPECT_EQ(order, (std::vector<std::string>{".hidden", "a", "a.d", "a.d/b", "a.txt", "dangling",
                                             "dirlink", "dup1", "empty", "sub", "sub/big", "sub/bigger", "sub/dup2",
                                             "sub/inline", "sub/pooled", "sub/rel"}));
  EXPECT_EQ(std::get<SymlinkEntry>(by_path["sub/rel"]).target, "../a");
  EXPECT_EQ(std::get<SymlinkEntry>(by_path["dangling"]).target, "missing/nowhere");
  EXPECT_EQ(std::get<SymlinkEntry>(by_path["dirlink"]).target, "sub");
  EXPECT_EQ(std::get<DirEntry>(by_path["empty"]).mode, 0u);
  // The reference is derived from the content, so equal files at different paths carry identical
  // encoded references.
  EXPECT_EQ(std::get<FileEntry>(by_path["dup1"]).blob, std::get<FileEntry>(by_path["sub/dup2"]).blob);
  EXPECT_EQ(std::get<FileEntry>(by_path[".hidden"]).blob, std::get<FileEntry>(by_path["dup1"]).blob);

  // A null `data` stands for the empty file; `chunks` is looked at only when `small` is false.
  struct Want {
    std::string path;
    const Bytes* data;
    bool small;
    size_t chunks;
  } wants[] = {{"a.txt", nullptr, true, 0},   {"sub/big", &big, true, 0},        {"sub/bigger", &bigger, false, 2},
               {"sub/inline", &inlined, true, 0}, {"sub/pooled", &pooled, true, 0}, {"dup1", &same, true, 0}};
  for (const auto& w : wants) {
    SCOPED_TRACE(w.path);
    const auto& f = std::get<FileEntry>(by_path[w.path]);
    EXPECT_EQ(f.mode, 0u);
    auto r = blob::BlobRef::decode(f.blob);
    ASSERT_TRUE(r && *r);
    const Bytes empty;
    const Bytes& data = w.data ? *w.data : empty;
    EXPECT_EQ((*r)->uri(), "mesh://" + blob::hash_hex(hash::blake3(data)));
    EXPECT_EQ((*r)->as_small() != nullptr, w.small);
    if (!w.small) {
      // 4194305 bytes split into one full chunk of 4194304 and a last chunk of 1.
      ASSERT_EQ((*r)->as_manifest()->chunks.size(), w.chunks);
      EXPECT_EQ((*r)->as_manifest()->chunks[0].size, 4194304u);
      EXPECT_EQ((*r)->as_manifest()->chunks[1].size, 1u);
    }
    EXPECT_EQ(content(f), data);
  }
}

// A manifest path or link target is text: a name that is not UTF-8 refuses
// the store rather than being rewritten (two such names would become one
// path and one file would be lost on fetch). Names that differ only by
// Unicode normalization are different names and stay as they are.
TEST_F(DirStoreTest, ANameOrLinkTargetThatIsNotUtf8RefusesTheStore) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;  // empty: either of two names may be met first
  } cases[] = {
      {"file", [&] { write_bytes(src / "\xff", Bytes{1}); }, "dir transfer io: path is not valid UTF-8: \"\\xff\""},
      {"two names that would collide",
       [&] {
         write_bytes(src / "\xff", Bytes{1});
         write_bytes(src / "\xfe", Bytes{2});
       },
       ""},
      {"below a directory", [&] { write_bytes(src / "sub/bad\xc0\x80.txt", Bytes{1}); },
       "dir transfer io: path is not valid UTF-8: \"sub/bad\\xc0\\x80.txt\""},
      {"directory", [&] { fs::create_directories(src / "d\xe9" / "x"); },
       "dir transfer io: path is not valid UTF-8: \"d\\xe9\""},
      {"link target",
       [&] {
         write_bytes(src / "f", Bytes{1});
         fs::create_symlink("to/\xff", src / "l");
       },
       "dir transfer io: link target is not valid UTF-8: \"l\" -> \"to/\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty tree, since a bad name left by the case before would be
    // refused first.
    fs::remove_all(src);
    fs::create_directories(src);
    c.make();
    auto ref = store();
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().kind, DirErrorKind::Io);
    ASSERT_TRUE(ref.error().io);
    EXPECT_EQ(ref.error().io->code, EILSEQ);
    // The expected prefix stops after "\xf", which the escaped forms of both 0xff and 0xfe share.
    if (c.message.empty())
      EXPECT_TRUE(ref.error().message.starts_with("dir transfer io: path is not valid UTF-8: \"\\xf"))
          << ref.error().message;
    else
      EXPECT_EQ(ref.error().message, c.message);
  }

  // The same visible letter in two forms: composed as c3 a9, and as 'e' followed by the combining
  // accent cc 81.
  fs::remove_all(src);
  write_bytes(src / "\xc3\xa9", Bytes{'C'});
  write_bytes(src / "e\xcc\x81", Bytes{'D'});
  fs::create_symlink("\xc3\xa9", src / "l");
  auto ref = store();
  ASSERT_TRUE(ref) << ref.error().message;
  auto m = manifest_of(*ref);
  ASSERT_EQ(m.entries.size(), 3u);
  // Paths compare as unsigned bytes: 0x65, then 0x6c, then 0xc3. A signed comparison would put the
  // last one first.
  EXPECT_EQ(m.entries[0].path, "e\xcc\x81");
  EXPECT_EQ(m.entries[1].path, "l");
  EXPECT_EQ(std::get<SymlinkEntry>(m.entries[1].kind).target, "\xc3\xa9");
  EXPECT_EQ(m.entries[2].path, "\xc3\xa9");
  EXPECT_EQ(content(std::get<FileEntry>(m.entries[0].kind)), Bytes{'D'});
  EXPECT_EQ(content(std::get<FileEntry>(m.entries[2].kind)), Bytes{'C'});
}

// Each large file takes 4194304 of the 8388608 byte permits, so at most two can hold theirs
// together. How many really overlap depends on timing, so the lower bounds ask for just one.
TEST_F(DirStoreTest, KeepsWithinTheEntryAndByteLimits) {
  for (int i = 0; i < 6; ++i) write_bytes(src / ("large" + std::to_string(i)), patterned(4194304, static_cast<uint8_t>(i)));
  for (int i = 0; i < 60; ++i) write_bytes(src / "small" / std::to_string(i), patterned(2000 + i, static_cast<uint8_t>(i)));
  DirStoreStats stats;
  auto ref = store(&stats);
  ASSERT_TRUE(ref) << ref.error().message;
  // 6 large files, 60 small ones and the directory "small" itself.
  EXPECT_EQ(manifest_of(*ref).entries.size(), 67u);
  EXPECT_GE(stats.peak_files_in_flight, 1u);
  EXPECT_LE(stats.peak_files_in_flight, kDirEntriesInFlight);
  EXPECT_GE(stats.peak_large_files_in_flight, 1u);
  EXPECT_LE(stats.peak_large_files_in_flight, 2u);
}

// The listing opens the root as a directory before anything is stored, so both cases end with the
// system's own error for that call.
TEST_F(DirStoreTest, ARootThatIsNoDirectoryFailsWithIo) {
  struct Case {
    const char* name;
    bool make_file;
    std::string message;
  } cases[] = {
      {"missing", false, "dir transfer io: No such file or directory (os error 2)"},
      {"regular file", true, "dir transfer io: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    if (c.make_file) write_bytes(src, Bytes{1});
    auto ref = store();
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().kind, DirErrorKind::Io);
    EXPECT_EQ(ref.error().message, c.message);
  }
}

TEST(ReadRegularFile, RefusesWhatIsNoLongerARegularFile) {
  orv::testing::TempDir dir;
  auto p = dir.path() / "f";
  write_bytes(p, Bytes{1, 2, 3});
  auto r = read_regular_file(p);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, (Bytes{1, 2, 3}));
  // Swapped for a FIFO with no writer: the open must neither block nor read.
  fs::remove(p);
  // Opening a FIFO for reading would normally wait for a writer; O_NONBLOCK makes it return at
  // once. The check on the open file then gives an empty optional, which is a success and not an
  // error.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  r = read_regular_file(p);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Swapped for a link to a regular file: refused, not followed.
  fs::remove(p);
  write_bytes(dir.path() / "real", Bytes{9});
  fs::create_symlink("real", p);
  r = read_regular_file(p);
  ASSERT_FALSE(r);
  // O_NOFOLLOW makes the open itself fail on a link, so this is an error, unlike the FIFO's empty
  // result.
  EXPECT_EQ(r.error().code, ELOOP);
  r = read_regular_file(dir.path() / "gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
}

TEST(WalkDir, RecordsADirectoryBeforeWhatIsBeneathIt) {
  orv::testing::TempDir dir;
  auto root = dir.path() / "r";
  fs::create_directories(root / "x/y/z");
  write_bytes(root / "x/y/f", Bytes{1});
  fs::create_symlink("x", root / "l");
  std::vector<DirWalkEntry> out;
  ASSERT_TRUE(walk_dir_blocking(root, root, out));
  std::map<std::string, size_t> pos;
  for (size_t i = 0; i < out.size(); ++i) pos[out[i].rel] = i;
  // x, x/y, x/y/z, x/y/f and l: the root is not recorded, and the link adds no entries from
  // beneath its target.
  ASSERT_EQ(pos.size(), 5u);
  EXPECT_LT(pos["x"], pos["x/y"]);
  EXPECT_LT(pos["x/y"], pos["x/y/z"]);
  EXPECT_LT(pos["x/y"], pos["x/y/f"]);
  EXPECT_EQ(out[pos["l"]].kind, WalkKind::Symlink);
  EXPECT_EQ(out[pos["x/y/f"]].kind, WalkKind::File);
  EXPECT_EQ(out[pos["x/y/f"]].path, root / "x/y/f");
}

// Each directory's subtree follows its record at once, before the next entry
// of its own directory: a depth-first listing, whatever order the system
// lists names in.
TEST(WalkDir, EachSubtreeFollowsItsDirectoryAtOnce) {
  orv::testing::TempDir dir;
  auto root = dir.path() / "r";
  for (const char* d : {"a", "b", "c", "d"}) {
    for (const char* e : {"1", "2", "3"}) write_bytes(root / d / e / "f", Bytes{1});
    write_bytes(root / d / "g", Bytes{2});
  }
  write_bytes(root / "h", Bytes{3});
  std::vector<DirWalkEntry> out;
  ASSERT_TRUE(walk_dir_blocking(root, root, out));
  // Each of the four directories gives itself, three subdirectories with one file each, and "g": 1
  // + 6 + 1 = 8. With "h" that makes 33.
  ASSERT_EQ(out.size(), 4u * (1 + 3 * 2 + 1) + 1);
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].kind != WalkKind::Dir) continue;
    // The trailing slash limits the match to entries beneath the directory. For "a" seven records
    // match, so the seven right after it must carry the prefix "a/"; a breadth-first listing would
    // put a sibling among them.
    const std::string prefix = out[i].rel + "/";
    size_t below = 0;
    for (const auto& e : out) below += e.rel.starts_with(prefix) ? 1 : 0;
    for (size_t j = i + 1; j <= i + below; ++j) EXPECT_TRUE(out[j].rel.starts_with(prefix)) << out[j].rel;
  }
}

}  // namespace
}  // namespace orv::dir
