#include "blob/fs_adapter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "blob/dispatch.h"
#include "blob/test_support.h"
#include "common/async.h"
#include "support/test_runtime.h"

namespace orv::blob {
namespace {

namespace stdfs = std::filesystem;

// Permits come back when the blocking work has wound down, which may be just
// after its caller resumed.
bool permits_return(const FileSystemAdapter& a) {
  for (int i = 0; i < 1000 && a.available_permits() != kFsAdapterPermits; ++i) ::usleep(10000);
  return a.available_permits() == kFsAdapterPermits;
}

struct FsAdapterTest : ::testing::Test {
  orv::testing::TestRuntime rt{2};
  orv::testing::TempDir tmp;
  stdfs::path root = tmp / "blobs";
  std::shared_ptr<FileSystemAdapter> a = std::make_shared<FileSystemAdapter>("fs", root);

  BlobRef ref_of(const std::vector<uint8_t>& data, std::string uri = "file:b") {
    return BlobRef::small(std::move(uri), hash::blake3(data), data.size());
  }
  Result<void, BlobError> store(const BlobRef& r, const std::vector<uint8_t>& data) {
    return rt.block_on(a->store(r, data));
  }
};

TEST_F(FsAdapterTest, StoresIntoShardDirectories) {
  auto data = testing::random_bytes(1000, 1);
  auto r = ref_of(data);
  ASSERT_TRUE(store(r, data));  // the root is created
  stdfs::path p = a->blob_path(r.hash());
  EXPECT_EQ(p, root / hash_hex(r.hash()).substr(0, 2) / hash_hex(r.hash()));
  EXPECT_EQ(testing::b3sum_files({p}), std::vector<Hash>{r.hash()});
  ASSERT_TRUE(store(r, data));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(p.parent_path()), stdfs::directory_iterator()), 1);
  EXPECT_EQ(*rt.block_on(a->fetch(r)), data);
  EXPECT_TRUE(*rt.block_on(a->exists(r)));
  std::vector<uint8_t> empty;
  ASSERT_TRUE(store(ref_of(empty), empty));
  EXPECT_EQ(stdfs::file_size(a->blob_path(hash::blake3(empty))), 0u);
  // The declared size plays no part in a store.
  ASSERT_TRUE(store(BlobRef::small("file:s", hash::blake3(data), 5), data));
}

TEST_F(FsAdapterTest, HashMismatchWritesNothing) {
  auto data = testing::random_bytes(10, 2);
  auto r = BlobRef::small("file:x", Hash{}, 10);
  auto e = store(r, data);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, BlobErrorKind::HashMismatch);
  EXPECT_FALSE(stdfs::exists(root));
}

TEST_F(FsAdapterTest, SmallOnly) {
  auto tree = *BlobRef::tree("t", {}, Hash{}, 5, 1);
  const char* text = "blob backend error: FileSystemAdapter operates on Small blobs only; chunked blobs are handled by the "
                     "layer above";
  EXPECT_EQ(rt.block_on(a->store(tree, std::vector<uint8_t>{})).error().message, text);
  EXPECT_EQ(rt.block_on(a->fetch(tree)).error().message, text);
  EXPECT_EQ(rt.block_on(a->exists(tree)).error().message, text);
  EXPECT_EQ(rt.block_on(a->fetch_range(tree, 0, 1)).error().message, text);
  EXPECT_TRUE(rt.block_on(a->fetch_range(tree, 3, 3))->empty());
  EXPECT_TRUE(permits_return(*a));
}

TEST_F(FsAdapterTest, ReadsOfMissingBlobs) {
  auto r = BlobRef::small("file:missing\n", Hash{}, 3);
  EXPECT_EQ(rt.block_on(a->fetch(r)).error().message, "blob not found: file:missing\\x0A");
  EXPECT_FALSE(*rt.block_on(a->exists(r)));
  EXPECT_EQ(rt.block_on(a->stat(r)).error().kind, BlobErrorKind::NotFound);
  auto s = rt.block_on(a->fetch_stream(r));
  ASSERT_TRUE(s);
  auto item = rt.block_on((*s)->next());
  ASSERT_TRUE(item && !*item);
  EXPECT_EQ(item->error().kind, BlobErrorKind::NotFound);
  EXPECT_FALSE(rt.block_on((*s)->next()));
  EXPECT_TRUE(rt.block_on(a->remove(r)));
}

TEST_F(FsAdapterTest, RangesCheckTheFileLengthFirst) {
  std::vector<uint8_t> data = {1, 2, 3, 4};
  auto r = ref_of(data);
  ASSERT_TRUE(store(r, data));
  EXPECT_EQ(*rt.block_on(a->fetch_range(r, 1, 3)), (std::vector<uint8_t>{2, 3}));
  EXPECT_EQ(rt.block_on(a->fetch_range(r, 5, 3)).error().message, "blob backend error: range.start (5) > range.end (3)");
  for (auto [s, e] : {std::pair<uint64_t, uint64_t>{0, 10}, {6, 8}, {0, UINT64_MAX}}) {
    EXPECT_EQ(rt.block_on(a->fetch_range(r, s, e)).error().message, "blob backend error: failed to fill whole buffer");
  }
}

TEST_F(FsAdapterTest, StreamsInBoundedChunks) {
  auto data = testing::random_bytes(614400, 3);
  auto r = ref_of(data);
  ASSERT_TRUE(store(r, data));
  auto s = *rt.block_on(a->fetch_stream(r));
  std::vector<uint8_t> got;
  while (auto item = rt.block_on(s->next())) {
    ASSERT_TRUE(*item);
    EXPECT_LE((*item)->size(), kFsStreamChunkBytes);
    got.insert(got.end(), (*item)->begin(), (*item)->end());
  }
  EXPECT_EQ(got, data);
  // Dropping a stream after one item gives its permit back.
  auto partial = *rt.block_on(a->fetch_stream(r));
  ASSERT_TRUE(rt.block_on(partial->next()));
  partial.reset();
  EXPECT_TRUE(permits_return(*a));
}

TEST_F(FsAdapterTest, LinksOutsideTheRootAreRefused) {
  auto data = testing::random_bytes(100, 4);
  auto r = ref_of(data);
  std::string hex = hash_hex(r.hash());
  stdfs::create_directories(root);
  stdfs::create_directories(tmp / "outside");
  // A shard directory that leads outside: stores into it are refused.
  stdfs::create_directory_symlink(tmp / "outside", root / hex.substr(0, 2));
  auto e = store(r, data);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "blob backend error: fs adapter: shard dir escapes root (parent=" +
                                   stdfs::canonical(tmp / "outside").string() +
                                   " root=" + stdfs::canonical(root).string() + ")");
  // A blob file that is a link outside: reads and exists refuse it; stat,
  // which makes no containment check, reads the metadata it leads to.
  testing::write_file(tmp / "outside" / hex, data);
  const std::string escapes = "blob backend error: fs adapter: resolved blob path escapes adapter root";
  auto fetched = rt.block_on(a->fetch(r));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, escapes);
  auto present = rt.block_on(a->exists(r));
  ASSERT_FALSE(present);
  EXPECT_EQ(present.error().message, escapes);
  auto range = rt.block_on(a->fetch_range(r, 0, 1));
  ASSERT_FALSE(range);
  EXPECT_EQ(range.error().message, escapes);
  auto st = rt.block_on(a->stat(r));
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->size, data.size());
  // A link inside the root is followed.
  stdfs::remove(root / hex.substr(0, 2));
  stdfs::create_directories(root / "inside");
  stdfs::create_directory_symlink(root / "inside", root / hex.substr(0, 2));
  ASSERT_TRUE(store(r, data));
  EXPECT_EQ(*rt.block_on(a->fetch(r)), data);
}

TEST_F(FsAdapterTest, StatAndDelete) {
  std::vector<uint8_t> data = {1, 2, 3};
  ASSERT_TRUE(store(ref_of(data), data));
  auto bigger = BlobRef::small("file:s", hash::blake3(data), 10);
  auto st = *rt.block_on(a->stat(bigger));
  EXPECT_EQ(st.size, 10u);
  EXPECT_TRUE(st.modified_ms);
  EXPECT_FALSE(st.encoding);
  EXPECT_EQ(rt.block_on(a->stat(BlobRef::small("file:s", hash::blake3(data), 1)))->size, 3u);
  ASSERT_TRUE(rt.block_on(a->remove(ref_of(data))));
  EXPECT_FALSE(*rt.block_on(a->exists(ref_of(data))));
  EXPECT_TRUE(stdfs::exists(a->blob_path(hash::blake3(data)).parent_path()));
}

// The working directory of a test, restored when it ends.
struct WorkingDirectory {
  stdfs::path old = stdfs::current_path();
  ~WorkingDirectory() { stdfs::current_path(old); }
};

TEST_F(FsAdapterTest, ARelativeRootStaysTheDirectoryNamedAtConstruction) {
  // A host that changes directory after registering the adapter must still
  // find its blobs, and store new ones beside them, whether or not the root
  // was used before the change.
  WorkingDirectory cwd;
  stdfs::create_directories(tmp / "served");
  stdfs::create_directories(tmp / "elsewhere");
  stdfs::current_path(tmp / "served");
  auto used = std::make_shared<FileSystemAdapter>("used", "blobs");
  auto fresh = std::make_shared<FileSystemAdapter>("fresh", "fresh");
  auto first = testing::random_bytes(100, 11);
  ASSERT_TRUE(rt.block_on(used->store(ref_of(first), first)));
  stdfs::current_path(tmp / "elsewhere");
  EXPECT_EQ(*rt.block_on(used->fetch(ref_of(first))), first);
  EXPECT_TRUE(*rt.block_on(used->exists(ref_of(first))));
  EXPECT_EQ(rt.block_on(used->stat(ref_of(first)))->size, 100u);
  auto second = testing::random_bytes(100, 12);
  for (auto* adapter : {used.get(), fresh.get()}) {
    auto r = rt.block_on(adapter->store(ref_of(second), second));
    ASSERT_TRUE(r) << adapter->id() << ": " << r.error().message;
    EXPECT_EQ(*rt.block_on(adapter->fetch(ref_of(second))), second);
  }
  const std::string hex = hash_hex(ref_of(second).hash());
  EXPECT_TRUE(stdfs::is_regular_file(tmp / "served/blobs" / hex.substr(0, 2) / hex));
  EXPECT_TRUE(stdfs::is_regular_file(tmp / "served/fresh" / hex.substr(0, 2) / hex));
  EXPECT_TRUE(stdfs::is_empty(tmp / "elsewhere"));
  ASSERT_TRUE(rt.block_on(used->remove(ref_of(first))));
  EXPECT_FALSE(stdfs::exists(used->blob_path(ref_of(first).hash())));
  EXPECT_FALSE(*rt.block_on(used->exists(ref_of(first))));
}

TEST_F(FsAdapterTest, DirectoryAtTheBlobPath) {
  auto data = testing::random_bytes(10, 5);
  auto r = ref_of(data);
  stdfs::create_directories(a->blob_path(r.hash()) / "x");
  auto e = store(r, data);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "blob backend error: Is a directory");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(a->blob_path(r.hash()).parent_path()),
                          stdfs::directory_iterator()),
            1);
  EXPECT_FALSE(*rt.block_on(a->exists(r)));
}

TEST_F(FsAdapterTest, ATemporaryFileThatCouldNotBeWrittenIsRemoved) {
  // A file-size limit below the blob makes the write of its temporary file
  // fail (EFBIG once SIGXFSZ is ignored).
  auto data = testing::random_bytes(4096, 9);
  auto r = ref_of(data);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto e = store(r, data);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "blob backend error: File too large");
  // Nothing of it holds space until the process ends.
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(a->blob_path(r.hash()).parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_TRUE(names.empty()) << names.front();
  EXPECT_FALSE(stdfs::exists(a->blob_path(r.hash())));
  // A later store succeeds all the same.
  ASSERT_TRUE(store(r, data));
  EXPECT_EQ(*rt.block_on(a->fetch(r)), data);
}

TEST_F(FsAdapterTest, DamagedFileIsReplacedAndTempFilesOfDeadProcessesAreSwept) {
  auto data = testing::random_bytes(50, 6);
  auto r = ref_of(data);
  stdfs::path p = a->blob_path(r.hash());
  stdfs::create_directories(p.parent_path());
  testing::write_file(p, std::vector<uint8_t>(50, 0));
  // A dead process's leftover, and one of a live process (this one).
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  stdfs::path stale = p.parent_path() / (p.filename().string() + "." + std::to_string(dead) + "-1-2.tmp");
  stdfs::path live = p.parent_path() / (p.filename().string() + "." + std::to_string(::getpid()) + "-1-2.tmp");
  testing::write_file(stale, data);
  testing::write_file(live, data);
  // Even a read that finds nothing sweeps the root.
  auto other = std::make_shared<FileSystemAdapter>("fs2", root);
  EXPECT_EQ(rt.block_on(other->fetch(BlobRef::small("file:none", Hash{}, 0))).error().kind, BlobErrorKind::NotFound);
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_EQ(*rt.block_on(a->fetch(r)), std::vector<uint8_t>(50, 0));  // not verified at this level
  EXPECT_TRUE(stdfs::exists(live));
  ASSERT_TRUE(store(r, data));
  EXPECT_EQ(*rt.block_on(a->fetch(r)), data);
}

TEST_F(FsAdapterTest, PublishThroughTheFileScheme) {
  std::vector<uint8_t> data = {9, 9};
  auto encoded = rt.block_on(dispatch_blob_publish(a, "mesh://x", data));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message, "blob scheme not supported: mesh://x");
  EXPECT_FALSE(stdfs::exists(root));
  auto ok = *rt.block_on(dispatch_blob_publish(a, "file:x", data));
  EXPECT_EQ(*rt.block_on(dispatch_blob_resolve(a, ok)), data);
  // Publish hands over a hash it has just taken: the file is still exactly
  // the bytes, under their own hash, and the only file of its shard.
  const stdfs::path p = a->blob_path(hash::blake3(data));
  std::ifstream in(p, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), data);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(p.parent_path()), stdfs::directory_iterator()), 1);
}

TEST_F(FsAdapterTest, ManyConcurrentStoresShareSixtyFourPermits) {
  std::vector<std::vector<uint8_t>> blobs;
  for (int i = 0; i < 65; ++i) blobs.push_back(testing::random_bytes(2000, 100 + i));
  std::vector<std::future<Result<void, BlobError>>> stores;
  std::vector<BlobRef> refs;
  for (auto& b : blobs) refs.push_back(ref_of(b));
  for (size_t i = 0; i < blobs.size(); ++i) stores.push_back(rt.spawn(a->store(refs[i], blobs[i])));
  for (auto& f : stores) EXPECT_TRUE(f.get());
  EXPECT_TRUE(permits_return(*a));
  for (size_t i = 0; i < blobs.size(); ++i) EXPECT_EQ(*rt.block_on(a->fetch(refs[i])), blobs[i]);
}

// The bytes of a store are the caller's: once its wait ends, timed out or
// not, the caller may overwrite and free them, and whatever the store leaves
// on disk is still exactly what it was given.
TEST_F(FsAdapterTest, CallersBytesAreNotReadAfterACancelledWaitEnds) {
  for (bool hashed : {false, true}) {
    bool stored_after_cancel = false;
    for (int attempt = 0; attempt < 5 && !stored_after_cancel; ++attempt) {
      auto data = std::make_unique<std::vector<uint8_t>>(testing::random_bytes(32 << 20, 40 + attempt + 10 * hashed));
      auto r = ref_of(*data);
      auto op = hashed ? a->store_hashed(r, *data) : a->store(r, *data);
      auto waited = rt.block_on(with_timeout(std::move(op), std::chrono::milliseconds(2)));
      std::fill(data->begin(), data->end(), uint8_t(0xEE));
      data.reset();
      if (waited) continue;  // done before the timer: nothing to see
      // The store goes on without its caller; the blob shows up in full.
      const stdfs::path p = a->blob_path(r.hash());
      for (int i = 0; i < 2000 && !stdfs::exists(p); ++i) ::usleep(10000);
      if (!stdfs::exists(p)) continue;  // cancelled before it began
      EXPECT_EQ(testing::b3sum_files({p}), std::vector<Hash>{r.hash()}) << "hashed " << hashed;
      stored_after_cancel = true;
    }
    EXPECT_TRUE(stored_after_cancel) << "hashed " << hashed;
  }
  EXPECT_TRUE(permits_return(*a));
}

TEST(FsAdapterDisplay, Uri) {
  EXPECT_EQ(FileSystemAdapter::display_uri(std::string(300, 'a')), std::string(256, 'a') + "\xE2\x80\xA6");
  EXPECT_EQ(FileSystemAdapter::display_uri("a\x1b" "b\x7f\xc2\x85"), "a\\x1Bb\\x7F\\x85");
  // Cut on a character boundary.
  std::string multi = std::string(255, 'a') + "\xC3\xA9" + "z";
  EXPECT_EQ(FileSystemAdapter::display_uri(multi), std::string(255, 'a') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace orv::blob
