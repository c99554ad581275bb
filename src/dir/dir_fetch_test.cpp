// Directory fetch between two real nodes on loopback: whole trees of every
// kind of entry, replacing an existing tree, hostile manifests served by a
// test holder, failures that must leave the destination as it was, and the
// count and byte limits.
#include "dir/dir_fetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>

#include "blob/mesh_blob_adapter.h"
#include "blob/payload.h"
#include "common/hash.h"
#include "dir/dir_store.h"
#include "dir/manifest.h"
#include "mesh/test_support.h"
#include "redex/manager.h"
#include "support/temp_dir.h"
#include "transfer/blob_transfer.h"

namespace orv::dir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace mesh::testing;
using Bytes = std::vector<uint8_t>;

// Builds repeatable test bytes, each computed as seed + i * 131 + i / 4096 modulo 256: pattern(3,
// 1) gives 1, 132, 7, the last from 263 - 256. The i >> 12 term shifts the sequence at each
// 4096-byte step, so neighbouring blocks differ and a block written at a neighbour's offset
// changes the file. Different seeds give different content, and so different hashes, at equal
// lengths.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 12));
  return b;
}

// Parent directories are made first, so callers can name a nested path such as "sub/dup2"
// directly. A file already at the path is truncated.
void write_file(const fs::path& p, const Bytes& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as empty, so a comparison with non-empty expected content
// fails rather than throws.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names in `dir` that a fetch leaves beside its destination.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto n = e.path().filename().string();
    // The markers are searched for anywhere in the name because what precedes and follows them
    // varies. Only direct children of `dir` are looked at, so callers pass the destination's
    // parent.
    if (n.find(".fetch_") != std::string::npos || n.find(".replaced_") != std::string::npos) out.push_back(n);
  }
  return out;
}

// Compares names, file contents and link targets in both directions. --no-dereference compares a
// link by its target text, which a dangling link needs, as there is nothing to follow. diff also
// returns non-zero when a path is missing or unreadable, so false covers errors as well as
// differences.
bool same_tree(const fs::path& a, const fs::path& b) {
  std::string cmd = "diff -r --no-dereference '" + a.string() + "' '" + b.string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct Node {
  std::shared_ptr<mesh::MeshNode> mesh;
  std::shared_ptr<blob::MeshBlobAdapter> adapter;
};

// Owns the runtime and the nodes of one test. `rt` is declared first and therefore destroyed last,
// after the nodes and adapters that work on it. Every node takes the same `psk`.
struct DirFetchTest : ::testing::Test {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  orv::testing::TempDir tmp;
  // A deque keeps references to its elements valid across push_back. two() relies on this: it
  // holds the first Node& while add() appends the second, and tests keep pointers to both.
  std::deque<Node> nodes;
  // Read when two() installs the transfer service, so a test that wants other limits must set them
  // before calling two().
  transfer::BlobTransferLimits limits;

  Node& add() {
    blob::MeshBlobAdapterOptions o;
    // The size is read before the push, so the first node is "n0" and the second "n1".
    o.id = "n" + std::to_string(nodes.size());
    nodes.push_back(Node{build(rt, test_config(psk)), *blob::MeshBlobAdapter::create(std::make_shared<redex::Redex>(), o)});
    return nodes.back();
  }
  // A fetcher and a holder, paired, started, both serving.
  std::pair<Node*, Node*> two() {
    Node& a = add();
    Node& b = add();
    pair_up(rt, a.mesh, b.mesh);
    for (Node* n : {&a, &b}) {
      n->mesh->start(rt.runtime());
      // The coroutine lambda captures nothing and takes what it needs as by-value parameters,
      // which are kept in the coroutine's own frame. block_on waits for it, so both nodes are
      // serving by the time two() returns.
      rt.block_on([](std::shared_ptr<mesh::MeshNode> m, std::shared_ptr<blob::MeshBlobAdapter> ad,
                     transfer::BlobTransferLimits l) -> asio::awaitable<void> {
        transfer::serve_blob_transfer(*m, ad, l);
        co_return;
      }(n->mesh, n->adapter, limits));
    }
    return {&a, &b};
  }
  // Runs before any member is destroyed, so each shutdown is still awaited on a live runtime. A
  // node that a test has already shut down gets a second shutdown() call here.
  ~DirFetchTest() override {
    for (auto& n : nodes) rt.block_on(n.mesh->shutdown());
  }

  blob::BlobRef store_tree(Node& holder, const fs::path& root) {
    auto r = rt.block_on(store_dir(holder.adapter, root));
    // Throws because gtest's ASSERT macros need a function returning void; the exception fails the
    // test with the store's own message.
    if (!r) throw std::runtime_error(r.error().message);
    return *r;
  }
  // `data` stored on `holder` as a Small blob; its encoded reference.
  blob::BlobRef put(Node& holder, const Bytes& data) {
    // The URI comes from the content hash, so equal data gets the same URI, however often it is
    // stored.
    auto ref = *blob::plan_ref(*blob::check_payload_cap(data), "mesh://" + blob::hash_hex(hash::blake3(data)));
    auto stored = rt.block_on(holder.adapter->store(ref, data));
    if (!stored) throw std::runtime_error(stored.error().message);
    return ref;
  }
  // Goes round store_dir, so tests can serve manifests that no real tree would yield, such as
  // version 2 or a path "../x". encode() has to let these through for the refusal to be seen on
  // the fetching side.
  blob::BlobRef put_manifest(Node& holder, const DirManifest& m) { return put(holder, m.encode()); }
  // Blocks until the fetch has ended. The concurrency passed is 0, so each test runs with
  // kDirFetchDefaultConcurrency, which is 16.
  Result<DirFetchStats, DirTransferError> fetch(Node& from, Node& holder, const blob::BlobRef& ref, const fs::path& dest,
                                                DirFetchProbe* probe = nullptr) {
    return rt.block_on(fetch_dir(from.mesh, holder.mesh->node_id(), ref, dest, 0, probe));
  }
};

TEST_F(DirFetchTest, EveryKindOfEntryArrivesAsStored) {
  auto [a, b] = two();
  const fs::path src = tmp.path() / "src";
  const Bytes same = pattern(100, 5);
  write_file(src / ".hidden", same);
  write_file(src / ".dot/inner", pattern(3, 1));
  write_file(src / "a", pattern(10, 6));
  write_file(src / "a.txt", Bytes{});
  write_file(src / "dup1", same);
  write_file(src / "sub/dup2", same);
  // The sizes sit on both sides of two limits: 4194304 equals kDirFetchMaxEntryPermits and the
  // next file is one byte over, then 262144 equals kDirFetchInlineWriteMax and "pooled" is one
  // byte over.
  write_file(src / "sub/big", pattern(4194304, 1));
  write_file(src / "sub/bigger", pattern(4194305, 2));
  write_file(src / "sub/inline", pattern(262144, 3));
  write_file(src / "sub/pooled", pattern(262145, 4));
  fs::create_directories(src / "empty");
  fs::create_directories(src / "a.d/b/c");
  // Targets count from the link's own directory: "../a" in "sub" means "a" at the root of the
  // tree, so it is allowed. The next link's target does not exist, which must not matter either.
  fs::create_symlink("../a", src / "sub/rel");
  fs::create_symlink("missing/nowhere", src / "dangling");
  fs::create_symlink("sub", src / "dirlink");
  auto ref = store_tree(*b, src);

  // Neither "out" nor "deeper" exists yet, so the fetch has to create the parent chain itself.
  const fs::path dest = tmp.path() / "out/deeper/site";
  auto stats = fetch(*a, *b, ref, dest);
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_TRUE(same_tree(src, dest));
  // Files are counted by entry, not by distinct content: .hidden, dup1 and sub/dup2 hold the same
  // 100 bytes and count three times, here and in the byte sum below.
  EXPECT_EQ(stats->files_written, 10u);
  EXPECT_EQ(stats->bytes_written, 100u + 3 + 10 + 0 + 100 + 100 + 4194304 + 4194305 + 262144 + 262145);
  EXPECT_EQ(stats->symlinks_created, 3u);
  EXPECT_EQ(fs::read_symlink(dest / "dirlink"), "sub");
  EXPECT_TRUE(leftovers(dest.parent_path()).empty());

  // Over an existing tree: only the new one is left.
  const fs::path other = tmp.path() / "other";
  write_file(other / "only-here", pattern(7, 7));
  fs::create_directories(other / "empty2");
  auto second = fetch(*a, *b, store_tree(*b, other), dest);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(same_tree(other, dest));
  EXPECT_TRUE(leftovers(dest.parent_path()).empty());
}

TEST_F(DirFetchTest, TwoEntriesForOnePathAreWrittenOneAfterTheOther) {
  auto [a, b] = two();
  // The first entry is by far the largest and the last is 5 bytes. If the three were written at
  // the same time, the large one would be likely to finish last and its content would remain.
  const Bytes first = pattern(4194305, 1), second = pattern(300000, 2), third = pattern(5, 3);
  DirManifest m;
  for (const Bytes* d : {&first, &second, &third}) {
    // All three references carry the same URI, so only the hash tells their contents apart.
    auto ref = *blob::plan_ref(*blob::check_payload_cap(*d), "mesh://x");
    ASSERT_TRUE(rt.block_on(b->adapter->store(ref, *d)));
    m.entries.push_back(DirManifestEntry{"f", FileEntry{0, ref.encode()}});
  }
  const fs::path dest = tmp.path() / "dup";
  auto stats = fetch(*a, *b, put_manifest(*b, m), dest);
  ASSERT_TRUE(stats) << stats.error().message;
  // Each write counts, so the figure is 3 although a single file "f" remains.
  EXPECT_EQ(stats->files_written, 3u);
  std::ifstream in(dest / "f", std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Comparing the whole content also checks the length: a longer earlier version must not leave
  // its tail behind the 5 bytes.
  EXPECT_EQ(got, third);
}

TEST_F(DirFetchTest, AnEmptyManifestGivesAnEmptyDirectory) {
  auto [a, b] = two();
  auto ref = put_manifest(*b, DirManifest{});
  const fs::path dest = tmp.path() / "empty";
  auto stats = fetch(*a, *b, ref, dest);
  ASSERT_TRUE(stats) << stats.error().message;
  // All counters stay zero: the destination directory itself is not counted in dirs_created.
  EXPECT_EQ(*stats, DirFetchStats{});
  EXPECT_TRUE(fs::is_directory(dest));
  EXPECT_TRUE(fs::is_empty(dest));
}

// A destination with one marker file, to show a refused fetch left it alone.
fs::path marked_destination(const fs::path& base) {
  fs::path dest = base / "dest";
  write_file(dest / "marker", Bytes{1, 2, 3});
  return dest;
}

// Checks three places: the destination still lists just "marker", no staging or replaced directory
// is left beside it, and nothing called "x" appeared there. That last name is where an entry
// "../x" would land, since both the destination and its staging directory sit directly in the same
// parent.
void expect_untouched(const fs::path& dest) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dest)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"marker"});
  EXPECT_TRUE(leftovers(dest.parent_path()).empty());
  std::error_code ec;
  EXPECT_FALSE(fs::exists(dest.parent_path() / "x", ec));
}

TEST_F(DirFetchTest, HostileManifestsAreRefusedBeforeTheDestinationChanges) {
  auto [a, b] = two();
  // A valid reference to a stored blob, so the path is the only reason left to refuse these
  // entries.
  const auto content = put(*b, pattern(5, 9)).encode();
  auto file = [&](std::string p) { return DirManifestEntry{std::move(p), FileEntry{0, content}}; };
  auto dir = [](std::string p) { return DirManifestEntry{std::move(p), DirEntry{0}}; };
  auto link = [](std::string p, std::string t) { return DirManifestEntry{std::move(p), SymlinkEntry{std::move(t)}}; };
  struct Case {
    std::vector<DirManifestEntry> entries;
    std::string text;
  };
  const std::string pre = "dir transfer: unsafe manifest path ";
  // Link targets are resolved from the link's directory: "../../x" in "a/l" climbs from "a" to the
  // root and then out. With "d" being a link, both an entry below it ("d/l") and a target through
  // it ("d/x") are refused, even though "d" points inside the tree. The last case fixes the
  // quoting in messages: quotes and backslashes get a backslash, control bytes become \x0a and
  // \x01.
  const std::vector<Case> cases = {
      {{file("ok"), file("../x")}, pre + "\"../x\""},
      {{file("/etc/x")}, pre + "\"/etc/x\""},
      {{file("a/../../x")}, pre + "\"a/../../x\""},
      {{file("")}, pre + "\"\""},
      {{file("./a")}, pre + "\"./a\""},
      {{dir("../x")}, pre + "\"../x\""},
      {{link("l", "../x")}, pre + "\"../x\""},
      {{dir("a"), link("a/l", "../../x")}, pre + "\"../../x\""},
      {{link("l", "/etc")}, pre + "\"/etc\""},
      {{link("d", "sub"), link("d/l", "y")}, pre + "\"d/l\""},
      {{link("d", "sub"), link("l", "d/x")}, pre + "\"d/x\""},
      // A precomposed é against the same letter with a combining accent.
      {{link("\xC3\xA9", "sub"), link("l", "e\xCC\x81/x")}, pre + "\"e\xCC\x81/x\""},
      {{file("../a\"b\\c\n\x01")}, pre + "\"../a\\\"b\\\\c\\x0a\\x01\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh parent for each case, so what one case leaves behind cannot show up in the next
    // one's checks.
    orv::testing::TempDir base;
    const fs::path dest = marked_destination(base.path());
    DirManifest m;
    m.entries = c.entries;
    auto r = fetch(*a, *b, put_manifest(*b, m), dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DirErrorKind::UnsafePath);
    EXPECT_EQ(r.error().message, c.text);
    expect_untouched(dest);
  }
  // Where the absolute path "/etc/x" would have landed if it had been written as given. The check
  // needs a machine that has no such file.
  EXPECT_FALSE(fs::exists("/etc/x"));
}

TEST_F(DirFetchTest, RefusedManifestsAndDestinations) {
  auto [a, b] = two();
  DirManifest v2;
  v2.version = 2;
  v2.entries.push_back(DirManifestEntry{"d", DirEntry{0}});
  DirManifest no_ref;
  // Three bytes that do not decode as a blob reference; the manifest itself is still well formed,
  // so the refusal comes from the check of its entries.
  no_ref.entries.push_back(DirManifestEntry{"f", FileEntry{0, {1, 2, 3}}});
  // Checked as three names inside the tree, the link would point at "..";
  // the two files would be one, reported as two.
  DirManifest nul_link;
  // The explicit length of 7 keeps the bytes after the NUL; built from the bare literal, the
  // string would end at "..". The same goes for the length 5 of the two file names below.
  nul_link.entries.push_back(DirManifestEntry{"l", SymlinkEntry{std::string("..\0/a/b", 7)}});
  const auto content = put(*b, pattern(5, 9)).encode();
  DirManifest nul_files;
  nul_files.entries.push_back(DirManifestEntry{std::string("f\0one", 5), FileEntry{0, content}});
  nul_files.entries.push_back(DirManifestEntry{std::string("f\0two", 5), FileEntry{0, content}});
  struct Case {
    blob::BlobRef ref;
    std::string dest;
    DirErrorKind kind;
    std::string text;
  };
  // "{dest}" stands for the message that quotes the destination, which is known only once the
  // case's temporary directory exists. The other destinations lie below "p", which does not exist
  // beforehand, so an empty base shows that not even the parent was made.
  const std::vector<Case> cases = {
      {put_manifest(*b, v2), "p/dest", DirErrorKind::BadManifest,
       "dir transfer: bad manifest: unsupported manifest version 2"},
      {put(*b, Bytes{}), "p/dest", DirErrorKind::BadManifest,
       "dir transfer: bad manifest: decode: Hit the end of buffer, expected more data"},
      {put_manifest(*b, no_ref), "p/dest", DirErrorKind::BadManifest, "dir transfer: bad manifest: entry f has no blob ref"},
      {put_manifest(*b, nul_link), "p/dest", DirErrorKind::BadManifest,
       "dir transfer: bad manifest: decode: NUL byte in link target \"..\\x00/a/b\""},
      {put_manifest(*b, nul_files), "p/dest", DirErrorKind::BadManifest,
       "dir transfer: bad manifest: decode: NUL byte in entry path \"f\\x00one\""},
      {put_manifest(*b, DirManifest{}), "p/..", DirErrorKind::UnsafePath, "{dest}"},
      {put_manifest(*b, DirManifest{}), "/", DirErrorKind::UnsafePath, "{dest}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    orv::testing::TempDir base;
    fs::path dest = c.dest == "/" ? fs::path("/") : base.path() / c.dest;
    auto r = fetch(*a, *b, c.ref, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message,
              c.text == "{dest}" ? "dir transfer: unsafe manifest path \"" + dest.string() + "\"" : c.text);
    // Nothing was created, apart from the parent chain once the manifest
    // had passed its own checks.
    if (c.text.find("no blob ref") != std::string::npos) {
      EXPECT_TRUE(fs::is_empty(base.path() / "p"));
    } else {
      EXPECT_TRUE(fs::is_empty(base.path()));
    }
  }
  // A Tree reference is refused before anything is asked of the holder.
  auto tree = blob::BlobRef::tree("mesh://t", blob::Encoding::replicated(), blob::Hash{}, 10, 1);
  ASSERT_TRUE(tree);
  auto r = fetch(*a, *b, *tree, tmp.path() / "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "dir transfer blob: blob backend error: " + std::string(kTreeNotSupported));
}

// A link whose place is taken fails the fetch and leaves the destination as
// it was: neither face reports how many links were made, so a tree missing
// one would be reported as complete.
TEST_F(DirFetchTest, ALinkThatCannotBeMadeFailsTheFetch) {
  auto [a, b] = two();
  const Bytes data = pattern(10, 7);
  const DirManifestEntry file{"f", FileEntry{0, put(*b, data).encode()}};
  struct Case {
    const char* name;
    std::vector<DirManifestEntry> entries;
  };
  // Since links are created last, the order of entries does not help a link: in the last case "a"
  // is listed first, yet the directory made for "a/y" already holds its place. Each case therefore
  // ends in the same "File exists" error, number 17 on Linux.
  const std::vector<Case> cases = {
      {"a directory in its place", {DirManifestEntry{"d", DirEntry{0}}, DirManifestEntry{"d", SymlinkEntry{"x"}}}},
      {"the same link twice", {DirManifestEntry{"l", SymlinkEntry{"x"}}, DirManifestEntry{"l", SymlinkEntry{"x"}}}},
      {"a file in its place", {DirManifestEntry{"g", FileEntry{0, put(*b, data).encode()}},
                               DirManifestEntry{"g", SymlinkEntry{"x"}}, DirManifestEntry{"k", SymlinkEntry{"x"}}}},
      {"a directory made for a file below it", {DirManifestEntry{"a", SymlinkEntry{"x"}},
                                                DirManifestEntry{"a/y", FileEntry{0, put(*b, data).encode()}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirManifest m;
    m.entries = c.entries;
    // An ordinary file goes into every case, so the fetch has real content in staging to discard
    // when the link fails.
    m.entries.push_back(file);
    orv::testing::TempDir base;
    const fs::path dest = marked_destination(base.path());
    auto r = fetch(*a, *b, put_manifest(*b, m), dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, DirErrorKind::Io);
    EXPECT_EQ(r.error().message, "dir transfer io: File exists (os error 17)");
    expect_untouched(dest);
  }
}

TEST_F(DirFetchTest, AMissingEntryStopsTheTasksBeforeStagingGoes) {
  auto [a, b] = two();
  DirManifest m;
  for (int i = 0; i < 40; ++i) {
    // Every file is above the 262144-byte inline limit, and each has its own length and seed, so
    // these are 40 separate blobs, more than the 16 entries that may run at once.
    auto ref = put(*b, pattern(300000 + i, uint8_t(i)));
    m.entries.push_back(DirManifestEntry{"f" + std::to_string(100 + i), FileEntry{0, ref.encode()}});
  }
  // The holder lacks this one.
  auto missing = blob::BlobRef::small("mesh://gone", hash::blake3(pattern(9, 9)), 9);
  // Index 3 puts "f102a" between "f102" and "f103", which keeps the names sorted and makes the
  // failure come early, with many entries still to do.
  m.entries.insert(m.entries.begin() + 3, DirManifestEntry{"f102a", FileEntry{0, missing.encode()}});
  orv::testing::TempDir base;
  const fs::path dest = marked_destination(base.path());
  DirFetchProbe probe;
  auto r = fetch(*a, *b, put_manifest(*b, m), dest, &probe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "dir transfer blob: blob not found: transfer: holder NotFound");
  // The first figure was taken when staging was removed, the second is read after the fetch
  // returned. Both must be zero, or a task could still write into a directory that is gone.
  EXPECT_EQ(probe.running_at_removal.load(), 0u);
  EXPECT_EQ(probe.running.load(), 0u);
  expect_untouched(dest);
}

TEST_F(DirFetchTest, AFailureStopsEntriesEarlierInManifestOrder) {
  auto [a, b] = two();
  // "a" is 24 requests for one stored chunk; "b" is missing and fails at
  // its first answer. Entries end in any order: "b" failing must stop "a"
  // rather than leave it to fetch its whole content (or, were the source
  // gone, to wait out one time-out after another) before the failure is
  // reported in manifest order.
  const Bytes piece = pattern(4194304, 3);
  const blob::Hash h = hash::blake3(piece);
  // One stored 4 MiB chunk serves all 24 references, so "a" declares 96 MiB while the holder keeps
  // only 4 MiB.
  ASSERT_TRUE(rt.block_on(b->adapter->store_chunk(h, piece)));
  auto many = blob::BlobRef::manifest(std::vector<blob::ChunkRef>(24, blob::ChunkRef{h, 4194304}), "mesh://many");
  ASSERT_TRUE(many) << many.error().message;
  auto missing = blob::BlobRef::small("mesh://gone", hash::blake3(pattern(9, 9)), 9);
  DirManifest m;
  m.entries = {DirManifestEntry{"a", FileEntry{0, many->encode()}}, DirManifestEntry{"b", FileEntry{0, missing.encode()}}};
  auto ref = put_manifest(*b, m);
  orv::testing::TempDir base;
  const fs::path dest = marked_destination(base.path());
  // A reference to the live counter, not a copy, so the value read after the fetch includes its
  // requests.
  auto& served = transfer::installed_engine(*b->mesh)->counters().requests_served;
  DirFetchProbe probe;
  auto r = fetch(*a, *b, ref, dest, &probe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "dir transfer blob: blob not found: transfer: holder NotFound");
  // Fetching "a" to its end would take 24 requests by itself. Staying under 12 shows it was
  // stopped part way, with room for the manifest, the missing blob and the chunks already asked
  // for.
  EXPECT_LT(served.load(), 12u);
  EXPECT_EQ(probe.running_at_removal.load(), 0u);
  expect_untouched(dest);
}

TEST_F(DirFetchTest, CountAndByteLimitsHold) {
  auto [a, b] = two();
  const fs::path src = tmp.path() / "src";
  // The sizes are 4194304, 4195304 and 4196304 bytes, so each entry takes the full 4 MiB of
  // permits. The budget of 8388608 holds two of those, hence the peak of at most 2 below.
  for (int i = 0; i < 3; ++i) write_file(src / ("big" + std::to_string(i)), pattern(4194304 + i * 1000, uint8_t(i)));
  // Sixteen of these need about 320 KB, far below the byte budget, so among the small files it is
  // the count limit that binds.
  for (int i = 0; i < 60; ++i) write_file(src / ("small" + std::to_string(i)), pattern(20000 + i, uint8_t(i)));
  auto ref = store_tree(*b, src);
  DirFetchProbe probe;
  auto stats = fetch(*a, *b, ref, tmp.path() / "dest", &probe);
  auto& hc = transfer::installed_engine(*b->mesh)->counters();
  ASSERT_TRUE(stats) << stats.error().message << " served " << hc.requests_served << " dropped "
                     << hc.requests_dropped << " frames dropped " << transfer::installed_engine(*a->mesh)->counters().frames_dropped;
  EXPECT_TRUE(same_tree(src, tmp.path() / "dest"));
  EXPECT_LE(probe.peak_large.load(), 2u);
  // The lower bound shows that the probe did count; without it, a probe that stayed at zero would
  // pass the upper limits.
  EXPECT_GE(probe.peak_large.load(), 1u);
  EXPECT_LE(probe.peak_entries.load(), 16u);
  EXPECT_LE(probe.peak_buffered.load(), kDirFetchByteBudget);
}

TEST_F(DirFetchTest, DeclaredSizesOnlyPaceTheEntries) {
  // A file's content is what its hash names; the size a reference declares
  // only decides the permits its entry takes. A Small above one chunk is
  // fetched whole, and sixteen entries declaring 10 bytes each get the
  // 2 MiB their hashes name.
  auto [a, b] = two();
  DirManifest m;
  const Bytes large = pattern(4194305, 7);
  const blob::Hash lh = hash::blake3(large);
  ASSERT_TRUE(rt.block_on(b->adapter->store_chunk(lh, large)));
  // The reference is built by hand so that it is Small in spite of being one byte over 4 MiB, and
  // the content is stored directly under its hash to match.
  m.entries.push_back(DirManifestEntry{"big", FileEntry{0, blob::BlobRef::small("mesh://l", lh, 4194305).encode()}});
  std::vector<Bytes> contents;
  for (int i = 0; i < 16; ++i) {
    contents.push_back(pattern(2 << 20, uint8_t(i)));
    blob::Hash h = hash::blake3(contents.back());
    ASSERT_TRUE(rt.block_on(b->adapter->store_chunk(h, contents.back())));
    m.entries.push_back(
        DirManifestEntry{"f" + std::to_string(10 + i), FileEntry{0, blob::BlobRef::small("mesh://l", h, 10).encode()}});
  }
  const fs::path dest = tmp.path() / "dest";
  auto stats = fetch(*a, *b, put_manifest(*b, m), dest);
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(stats->files_written, 17u);
  // Counts the bytes received, not those declared: 4194305 + 16 * 2097152 = 37748737, whereas the
  // sixteen references declare 160 bytes together.
  EXPECT_EQ(stats->bytes_written, 4194305u + 16u * (2u << 20));
  EXPECT_EQ(read_file(dest / "big"), large);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(read_file(dest / ("f" + std::to_string(10 + i))), contents[size_t(i)]);
}

TEST_F(DirFetchTest, ASourceThatStopsAnsweringFailsAfterTheTimeoutAndStagingGoesLast) {
  // Set before two(), which hands the limits to both nodes.
  limits.reply_timeout = 3s;
  auto [a, b] = two();
  const fs::path src = tmp.path() / "src";
  // Six files of 6 MiB make 36 MiB against a budget of 8 MiB, so the fetch cannot hold everything
  // in memory when the source goes away.
  for (int i = 0; i < 6; ++i) write_file(src / ("big" + std::to_string(i)), pattern(6 << 20, uint8_t(i)));
  auto ref = store_tree(*b, src);
  orv::testing::TempDir base;
  const fs::path dest = marked_destination(base.path());
  DirFetchProbe probe;
  std::optional<Result<DirFetchStats, DirTransferError>> got;
  std::thread t([&] { got = fetch(*a, *b, ref, dest, &probe); });
  // Waits until file bytes have arrived, so the shutdown hits the entries and not the manifest
  // request. The peak is polled because the current figure can fall back to zero between two
  // looks. A fetch that ends early also ends the wait.
  ASSERT_TRUE(eventually([&] { return probe.peak_buffered.load() > 0 || got.has_value(); }, 60000ms));
  rt.block_on(b->mesh->shutdown());
  // The result and the probe are judged only after the join, when the fetch has returned and its
  // cleanup is over.
  t.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // The failure must be reported as one of the transfer, not as a disk error from the staging
  // directory.
  EXPECT_EQ(got->error().kind, DirErrorKind::Blob);
  EXPECT_EQ(probe.running_at_removal.load(), 0u);
  expect_untouched(dest);
}

}  // namespace
}  // namespace orv::dir
