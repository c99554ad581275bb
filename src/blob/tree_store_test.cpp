/*
 * Tests of TreeStore, run on memory channels and on Redex channels. The fixture stacks a TreeStore
 * on a counting store, a channel store and a lossy channel layer, so a test can count store calls
 * and can lose or damage chunks underneath without the tree code being told. Tests put a blob
 * through a stream with chosen piece sizes, then decode its nodes, read ranges back, or break
 * chunks and look at reads and repair. The HashChunk tests at the end build their own runtimes,
 * since they depend on the size of the blocking pool.
 */
#include "blob/tree_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <future>

#include "blob/mesh_blob_adapter.h"
#include "blob/test_support.h"
#include "common/async.h"
#include "redex/manager.h"
#include "support/test_runtime.h"

namespace orv::blob {
namespace {

// Counts stores at the seam, and those with empty bytes (which must not
// happen: every stored node and chunk has content).
class CountingStore final : public ChunkStore {
 public:
  explicit CountingStore(std::shared_ptr<ChunkStore> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<void, BlobError>> store_chunk(const Hash& hash, std::span<const uint8_t> data) override {
    // Counts calls, not successes or new chunks: storing the same content twice adds two.
    // chunk_exists and replace_chunk pass through uncounted.
    ++stores;
    if (data.empty()) ++empty_stores;
    co_return co_await inner_->store_chunk(hash, data);
  }
  asio::awaitable<Result<Bytes, BlobError>> read_chunk(const Hash& hash) override {
    ++reads;
    co_return co_await inner_->read_chunk(hash);
  }
  asio::awaitable<Result<bool, BlobError>> chunk_exists(const Hash& hash) override {
    co_return co_await inner_->chunk_exists(hash);
  }
  asio::awaitable<Result<void, BlobError>> replace_chunk(const Hash& hash, std::span<const uint8_t> data) override {
    co_return co_await inner_->replace_chunk(hash, data);
  }
  uint64_t gc_pending() const override { return inner_->gc_pending(); }
  // Atomic because the store's coroutines may run on another thread than the test body that reads
  // the counts.
  std::atomic<uint64_t> stores{0}, empty_stores{0}, reads{0};

 private:
  std::shared_ptr<ChunkStore> inner_;
};

// Yields `data` in pieces whose sizes cycle through `pattern` (0 allowed),
// copying each piece as it is polled; optionally an error after `fail_after`.
class PiecesStream final : public ByteStream {
 public:
  // Only a view of the data is held, so the caller's bytes must outlive the stream. The pattern
  // must not be empty, and needs a nonzero size unless there is no data, or the stream would never
  // end.
  PiecesStream(std::span<const uint8_t> data, std::vector<size_t> pattern, std::optional<size_t> fail_after = {})
      : data_(data), pattern_(std::move(pattern)), fail_after_(fail_after) {}
  asio::awaitable<std::optional<StreamItem>> next() override {
    ++polls;
    // given_ counts pieces, not bytes: with pieces of 30 and fail_after 2, the third poll fails
    // after 60 bytes. The error is given once, and clearing data_ makes later polls report the
    // end.
    if (fail_after_ && given_ == *fail_after_) {
      fail_after_.reset();
      data_ = {};
      co_return std::optional<StreamItem>(fail(backend("stream broke")));
    }
    // Only exhausted data ends the stream. A piece of size 0 is handed out as an empty item, so
    // the reader must not take it for the end.
    if (data_.empty()) co_return std::nullopt;
    size_t n = std::min(pattern_[given_++ % pattern_.size()], data_.size());
    std::vector<uint8_t> piece(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(n));
    data_ = data_.subspan(n);
    co_return std::optional<StreamItem>(std::move(piece));
  }
  size_t polls = 0;

 private:
  std::span<const uint8_t> data_;
  std::vector<size_t> pattern_;
  std::optional<size_t> fail_after_;
  size_t given_ = 0;
};

// Channels that lose and damage chunks on request, over real channels
// underneath: losses and damage show to the store above, while what it
// stores and reads goes through `inner`. A lost chunk stored again replaces
// the underlying content.
class LossyChannels final : public ChunkChannels {
 public:
  explicit LossyChannels(std::shared_ptr<ChunkChannels> inner) : inner_(std::move(inner)) {}

  asio::awaitable<Result<uint64_t, BlobError>> count(const Hash& hash) override {
    if (lost(hash)) co_return uint64_t{0};
    co_return co_await inner_->count(hash);
  }
  asio::awaitable<Result<uint64_t, BlobError>> first_size(const Hash& hash) override {
    if (auto d = damage(hash)) co_return d->size();
    co_return co_await inner_->first_size(hash);
  }
  asio::awaitable<Result<void, BlobError>> append(const Hash& hash, std::span<const uint8_t> data) override {
    // The inner channel still holds the entry that was declared lost. A plain append would land
    // behind it, so the content is replaced instead.
    if (lost(hash)) co_return co_await replace(hash, data);
    auto r = co_await inner_->append(hash, data);
    // Recorded only when the inner write succeeded, so a failed write changes neither the counts
    // nor the loss state.
    if (r) wrote(hash, data, false);
    co_return r;
  }
  asio::awaitable<Result<std::optional<Bytes>, BlobError>> read_first(const Hash& hash) override {
    if (lost(hash)) co_return std::optional<Bytes>();
    if (auto d = damage(hash)) co_return d;
    co_return co_await inner_->read_first(hash);
  }
  asio::awaitable<Result<void, BlobError>> replace(const Hash& hash, std::span<const uint8_t> data) override {
    auto r = co_await inner_->replace(hash, data);
    if (r) wrote(hash, data, true);
    co_return r;
  }

  // Test hooks, in the terms of MemoryChunkChannels.
  uint64_t entries(const Hash& h) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chunks_.find(h);
    return it == chunks_.end() ? 0 : it->second.entries;
  }
  std::optional<Bytes> first(const Hash& h) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chunks_.find(h);
    if (it == chunks_.end() || it->second.entries == 0) return std::nullopt;
    // Shows what a reader above would get: the damaged bytes while there are any, otherwise the
    // recorded content.
    return it->second.damage ? *it->second.damage : it->second.content;
  }
  // Takes no lock itself, because all() locks mu_ and a std::mutex cannot be locked twice by one
  // thread.
  size_t occupied() const { return all().size(); }
  uint64_t appends() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Replacements are included, since wrote() counts both kinds of write.
    return appends_;
  }
  std::vector<std::pair<Hash, Bytes>> all() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::pair<Hash, Bytes>> out;
    for (const auto& [h, c] : chunks_) {
      if (c.entries > 0) out.emplace_back(h, c.damage ? *c.damage : c.content);
    }
    return out;
  }
  void erase(const Hash& h) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& c = chunks_[h];
    // The record stays, with tracked still set: zero entries on a tracked chunk is what lost()
    // looks for. Damage is dropped too, so a chunk is not lost and damaged at once.
    c.entries = 0;
    c.damage.reset();
  }
  void overwrite(const Hash& h, Bytes data) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& c = chunks_[h];
    // Setting the count to 1 also makes a chunk erased earlier visible again, with the given
    // bytes. They are shown until the next successful write of this hash.
    c.entries = 1;
    c.damage = std::move(data);
  }

 private:
  struct Chunk {
    uint64_t entries = 0;
    Bytes content;
    std::optional<Bytes> damage;
    bool tracked = false;
  };
  bool lost(const Hash& h) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chunks_.find(h);
    // Only chunks written through this layer can be lost. Erasing a hash that was not leaves
    // tracked false, and calls for it still go to the inner channels.
    return it != chunks_.end() && it->second.tracked && it->second.entries == 0;
  }
  std::optional<Bytes> damage(const Hash& h) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chunks_.find(h);
    return it == chunks_.end() ? std::nullopt : it->second.damage;
  }
  void wrote(const Hash& h, std::span<const uint8_t> data, bool replaced) {
    std::lock_guard<std::mutex> lock(mu_);
    auto& c = chunks_[h];
    ++appends_;
    c.entries = replaced ? 1 : c.entries + 1;
    // Reads return the first entry, so a second append raises the count but leaves the content
    // alone. Only a first write or a replacement sets it.
    if (replaced || !c.tracked) c.content.assign(data.begin(), data.end());
    c.damage.reset();
    c.tracked = true;
  }

  std::shared_ptr<ChunkChannels> inner_;
  // Guards chunks_ and appends_. It is held just for the lookup or update and not across an await
  // on the inner channels.
  mutable std::mutex mu_;
  std::map<Hash, Chunk> chunks_;
  uint64_t appends_ = 0;
};

enum class Backend { Memory, Redex };

std::shared_ptr<ChunkChannels> backend_channels(Backend b, std::shared_ptr<redex::Redex>& keep) {
  if (b == Backend::Memory) return std::make_shared<MemoryChunkChannels>();
  // Handed back through the parameter so the fixture owns the manager as well; the memory backend
  // leaves it null.
  keep = std::make_shared<redex::Redex>();
  return std::make_shared<RedexChunkChannels>(keep, ChunkChannelSettings{});
}

struct TreeStoreTest : ::testing::TestWithParam<Backend> {
  orv::testing::TestRuntime rt{4};
  // Must be declared before channels, whose initialiser passes it by reference to be filled in.
  // Members are destroyed in reverse, so the stores above go before it.
  std::shared_ptr<redex::Redex> redex;
  std::shared_ptr<LossyChannels> channels = std::make_shared<LossyChannels>(backend_channels(GetParam(), redex));
  std::shared_ptr<CountingStore> counting =
      std::make_shared<CountingStore>(std::make_shared<ChannelChunkStore>(channels));
  std::unique_ptr<TreeStore> store = make_store();

  // A new TreeStore starts with an empty node cache and stripe index but sits on the same counting
  // store, so blobs put earlier can still be read.
  std::unique_ptr<TreeStore> make_store(std::optional<uint64_t> cache = {}) {
    return std::make_unique<TreeStore>(counting, TreeStoreOptions{"demo", cache});
  }

  Result<BlobRef, BlobError> put(std::span<const uint8_t> data, ChunkingStrategy strategy, Encoding encoding,
                                 std::vector<size_t> pattern = {1 << 30}) {
    PiecesStream stream(data, std::move(pattern));
    return rt.block_on(store->store_stream_tree(strategy, stream, encoding));
  }

  Result<Bytes, BlobError> read(const BlobRef& ref, uint64_t s, uint64_t e) {
    return rt.block_on(store->read_tree_range(ref, s, e));
  }

  // Reads the channels directly, so it does not disturb the read counter or the node cache. The
  // hash must be present and decode as a node, as neither is checked.
  TreeNode node(const Hash& h) { return *TreeNode::decode(*channels->first(h)); }
};

std::vector<size_t> leaf_chunk_sizes(TreeStoreTest& t, const Hash& root) {
  std::vector<size_t> sizes;
  std::vector<Hash> stack{root};
  while (!stack.empty()) {
    Hash h = stack.back();
    stack.pop_back();
    TreeNode n = t.node(h);
    if (auto* in = n.internal()) {
      // Pushed last child first, so the leftmost child is popped next and the sizes come out in
      // stream order. Erasure leaves match neither branch and add nothing.
      for (auto it = in->children.rbegin(); it != in->children.rend(); ++it) stack.push_back(it->hash);
    } else if (auto* leaf = n.leaf()) {
      for (const auto& c : leaf->chunks) sizes.push_back(c.size);
    }
  }
  return sizes;
}

TEST_P(TreeStoreTest, FixedReplicatedOneChunkAndTwo) {
  auto data = testing::random_bytes(4194305, 1);
  auto one = put(std::span<const uint8_t>(data).first(4194304), ChunkingStrategy::fixed(4194304), Encoding::replicated());
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->tree_depth(), 1);
  EXPECT_EQ(one->uri(), "mesh://" + hash_hex(one->tree_root_hash()));
  auto two = put(data, ChunkingStrategy::fixed(4194304), Encoding::replicated());
  ASSERT_TRUE(two);
  // One byte more than a full chunk gives a second chunk of exactly that byte.
  EXPECT_EQ(leaf_chunk_sizes(*this, two->tree_root_hash()), (std::vector<size_t>{4194304, 1}));
  EXPECT_EQ(*read(*two, 0, data.size()), data);
  // Piece sizes that do not line up with the chunk size, one of them zero, must give an equal
  // reference, root hash included.
  auto bytewise = put(data, ChunkingStrategy::fixed(4194304), Encoding::replicated(), {1, 4096, 0, 1000003});
  ASSERT_TRUE(bytewise);
  EXPECT_EQ(*bytewise, *two);
  EXPECT_EQ(counting->empty_stores, 0u);
}

TEST_P(TreeStoreTest, ContentDefinedPiecesGiveTheSameTree) {
  auto data = testing::sha256_counter_data(6 << 20);
  auto whole = put(data, ChunkingStrategy::production_cdc(), Encoding::replicated());
  ASSERT_TRUE(whole) << whole.error().message;
  auto cuts = leaf_chunk_sizes(*this, whole->tree_root_hash());
  auto params = *CdcParams::create(kProductionCdcMin, kProductionCdcAvg, kProductionCdcMax);
  std::vector<size_t> want;
  // Cuts the whole buffer directly with the same parameters, so the streaming cutter is compared
  // with cut points found without any piece boundaries.
  for (std::span<const uint8_t> rest(data); !rest.empty();) {
    want.push_back(params.cut_point(rest));
    rest = rest.subspan(want.back());
  }
  EXPECT_EQ(cuts, want);
  uint64_t appends = channels->appends();
  // The first pattern delivers one byte per poll, the second mixes empty pieces with ones of up to
  // 1 MiB.
  for (std::vector<size_t> pattern : {std::vector<size_t>{1}, std::vector<size_t>{0, 3, 70001, 0, 1 << 20, 17}}) {
    auto again = put(data, ChunkingStrategy::production_cdc(), Encoding::replicated(), pattern);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *whole);
  }
  EXPECT_EQ(channels->appends(), appends);  // storing the same blob again adds nothing
}

TEST_P(TreeStoreTest, BareRootsAreNotStoredTwice) {
  // One-byte chunks under RS(1, 1) give one stripe, and so one leaf, per byte. 128 leaves fill an
  // internal node exactly and 16384 fill two levels, so the last push already emits the root and
  // finalize must not hand it out again.
  for (size_t n : {128u, 16384u}) {
    auto data = testing::random_bytes(n, n);
    counting->stores = 0;
    auto ref = put(data, ChunkingStrategy::fixed(1), Encoding::rs(1, 1));
    ASSERT_TRUE(ref) << ref.error().message;
    EXPECT_EQ(counting->empty_stores, 0u);
    EXPECT_EQ(ref->tree_depth(), n == 128 ? 2 : 3);
    EXPECT_TRUE(node(ref->tree_root_hash()).internal());
    // data chunk + parity chunk + leaf per chunk, plus the internal nodes.
    uint64_t internal = n == 128 ? 1 : 129;
    // Gives 385 calls for 128 bytes and 49281 for 16384. Calls are compared, not stored chunks,
    // because one-byte chunks have at most 256 different contents.
    EXPECT_EQ(counting->stores, 3 * n + internal);
    EXPECT_EQ(*read(*ref, 0, n), data);
  }
}

TEST_P(TreeStoreTest, ReedSolomonStripesAndTheReplicatedTail) {
  auto data = testing::random_bytes(9500, 3);
  auto ref = put(data, ChunkingStrategy::fixed(1000), Encoding::rs(4, 2), {333});
  ASSERT_TRUE(ref) << ref.error().message;
  EXPECT_EQ(ref->size(), 9500u);
  EXPECT_EQ(*ref->encoding(), Encoding::rs(4, 2));
  TreeNode root = node(ref->tree_root_hash());
  ASSERT_TRUE(root.internal());
  ASSERT_EQ(root.internal()->children.size(), 3u);
  // 9500 bytes make ten chunks: two stripes of four, then a tail of 1000 and 500 bytes. Parity is
  // left out of the sizes.
  const uint64_t sizes[] = {4000, 4000, 1500};
  for (size_t i = 0; i < 3; ++i) {
    TreeNode leaf = node(root.internal()->children[i].hash);
    ASSERT_TRUE(leaf.erasure_leaf());
    const StripeBlock& s = leaf.erasure_leaf()->stripes.at(0);
    EXPECT_EQ(s.encoding, i < 2 ? Encoding::rs(4, 2) : Encoding::replicated());
    EXPECT_EQ(s.chunks.size(), i < 2 ? 6u : 2u);
    EXPECT_EQ(root.internal()->children[i].subtree_size, sizes[i]);
  }
  // The two coded stripes are indexed and the replicated tail is not.
  EXPECT_EQ(store->with_stripe_index([](StripeIndex& x) { return x.stripes_indexed(); }), 2u);
  // Every range across every chunk boundary.
  for (uint64_t b = 0; b <= data.size(); b += 500) {
    // The first range takes one byte on either side of b, the second runs 1700 bytes on, over at
    // least one chunk boundary unless the end clips it. From b = 3000 it reaches 4700 and so
    // crosses from stripe 0 into stripe 1. At b = 9500 it is empty, which must succeed with no
    // bytes.
    for (auto [s, e] : {std::pair{b > 0 ? b - 1 : 0, std::min<uint64_t>(b + 1, data.size())},
                        std::pair{b, std::min<uint64_t>(b + 1700, data.size())}}) {
      auto got = read(*ref, s, e);
      ASSERT_TRUE(got) << s << ".." << e;
      EXPECT_EQ(*got, std::vector<uint8_t>(data.begin() + static_cast<ptrdiff_t>(s),
                                          data.begin() + static_cast<ptrdiff_t>(e)));
    }
  }
}

TEST_P(TreeStoreTest, EveryStoredAddressEqualsB3sum) {
  auto data = testing::random_bytes(9500, 8);
  ASSERT_TRUE(put(data, ChunkingStrategy::fixed(1000), Encoding::rs(4, 2)));
  ASSERT_TRUE(put(testing::random_bytes(4194305, 9), ChunkingStrategy::fixed(4194304), Encoding::replicated()));
  orv::testing::TempDir dir;
  std::vector<Hash> names;
  std::vector<std::vector<uint8_t>> contents;
  for (auto& [h, bytes] : channels->all()) {
    names.push_back(h);
    contents.push_back(std::move(bytes));
  }
  // 18 from the coded blob and 3 from the replicated one, whose single leaf is its root.
  EXPECT_EQ(names.size(), 2 * 6 + 2 + 3 + 1 + 2 + 1u);  // chunks, parity, leaves, root; and the second tree
  // Compared index by index, so names and contents must be collected in the same order, as the
  // loop above does.
  EXPECT_EQ(testing::b3sum_all(dir.path(), contents), names);
}

// The chunks of stripe `i` (0-based) of an RS tree stored by the fixture.
std::vector<TreeChunk> stripe_chunks(TreeStoreTest& t, const BlobRef& ref, size_t i) {
  // Works only for trees of depth 2, where the root's children are the erasure leaves. Data chunks
  // come first in the returned list and parity after them.
  TreeNode root = t.node(ref.tree_root_hash());
  return t.node(root.internal()->children.at(i).hash).erasure_leaf()->stripes.at(0).chunks;
}

TEST_P(TreeStoreTest, ReadsRecoverUpToMLossesPerStripe) {
  auto data = testing::random_bytes(9500, 4);
  auto ref = *put(data, ChunkingStrategy::fixed(1000), Encoding::rs(4, 2));
  auto s0 = stripe_chunks(*this, ref, 0);
  auto s1 = stripe_chunks(*this, ref, 1);
  // Stripe 0 is left with data chunks 1 and 2 and both parity chunks, exactly the four that RS(4,
  // 2) needs.
  channels->erase(s0[0].hash);
  channels->erase(s0[3].hash);
  channels->overwrite(s1[2].hash, std::vector<uint8_t>(1000, 0));  // damaged: another hash
  channels->erase(s1[5].hash);
  auto got = read(ref, 0, data.size());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, data);
  // Damage counts as loss: chunks 0, 2 and 5 are gone and 1, 3 and 4 survive. That 2 and 5 still
  // count also shows that the earlier read did not write back what it rebuilt.
  channels->erase(s1[0].hash);  // now 3 of 6 lost
  auto lost = read(ref, 0, data.size());
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message,
            "blob backend error: erasure: stripe unrecoverable — 3 chunks survive, need 4 (k); lost 3 of 6");
  // A replicated tail chunk has no parity to fall back on.
  channels->erase(stripe_chunks(*this, ref, 2)[1].hash);
  EXPECT_EQ(read(ref, 9000, 9500).error().kind, BlobErrorKind::NotFound);
}

// A tree whose parity does not belong to its data (each chunk stored under
// its own hash, so every read checks out) must not hand back a rebuilt
// chunk that differs from the one the leaf names: rebuilt bytes are checked
// against the chunk's address like any chunk read.
TEST_P(TreeStoreTest, ARebuiltChunkThatDoesNotMatchItsAddressIsRefused) {
  auto data = testing::random_bytes(9500, 7);
  auto ref = *put(data, ChunkingStrategy::fixed(1000), Encoding::rs(4, 2));
  TreeNode root = node(ref.tree_root_hash());
  TreeNode leaf = node(root.internal()->children.at(0).hash);
  // A reference into leaf, so the changes made below are part of what put_node later encodes.
  StripeBlock& stripe = std::get<ErasureLeafNode>(leaf.body).stripes.at(0);
  const Hash lost = stripe.chunks[0].hash;
  // As long as the real parity chunk, so the size recorded in the leaf still fits and only the
  // content is wrong.
  Bytes wrong(stripe.chunks[4].size, 0x5A);
  const Hash wrong_hash = hash::blake3(wrong);
  ASSERT_TRUE(rt.block_on(counting->store_chunk(wrong_hash, wrong)));
  stripe.chunks[4].hash = wrong_hash;
  auto put_node = [&](const TreeNode& n) {
    auto bytes = n.encode();
    EXPECT_TRUE(bytes);
    Hash h = hash::blake3(*bytes);
    EXPECT_TRUE(rt.block_on(counting->store_chunk(h, *bytes)));
    return h;
  };
  // A new parity hash changes the leaf's bytes and so its hash, which means the root has to be
  // rewritten and named by a new reference too.
  std::get<InternalNode>(root.body).children.at(0).hash = put_node(leaf);
  const Hash root_hash = put_node(root);
  auto tampered = *BlobRef::tree("t", Encoding::rs(4, 2), root_hash, data.size(), ref.tree_depth());
  // Data chunk 0 and the good parity chunk are lost: the rebuild has to use
  // the parity that does not fit.
  channels->erase(lost);
  // Leaves data chunks 1 to 3 and the wrong parity, just the four needed, so the rebuild goes
  // ahead and yields wrong bytes for chunk 0.
  channels->erase(stripe.chunks[5].hash);
  auto got = read(tampered, 0, 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, BlobErrorKind::HashMismatch);
  EXPECT_TRUE(got.error().message.starts_with("blob hash mismatch (expected " + hash_hex(lost) + ", got "))
      << got.error().message;
  // Chunks that were read, not rebuilt, come back as they are.
  auto rest = read(tampered, 1000, 4000);
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(*rest, Bytes(data.begin() + 1000, data.begin() + 4000));
}

TEST_P(TreeStoreTest, RepairRestoresMissingAndDamagedChunks) {
  auto data = testing::random_bytes(9500, 5);
  auto ref = *put(data, ChunkingStrategy::fixed(1000), Encoding::rs(4, 2));
  auto s0 = stripe_chunks(*this, ref, 0);
  auto s1 = stripe_chunks(*this, ref, 1);
  auto good = *channels->first(s1[1].hash);
  channels->erase(s0[1].hash);
  channels->erase(s0[2].hash);
  // With the length unchanged, a check of size alone would pass the chunk; only its hash gives the
  // damage away.
  std::vector<uint8_t> same_length(good.size(), 0xEE);
  channels->overwrite(s1[1].hash, same_length);  // damaged, same length
  channels->erase(s1[4].hash);                   // a lost parity chunk is not rebuilt
  auto report = rt.block_on(store->repair_blob(ref));
  ASSERT_TRUE(report) << report.error().message;
  // Three stripes walked, none healthy, two repaired with three data chunks restored (two in
  // stripe 0, one in stripe 1), and the replicated tail skipped.
  EXPECT_EQ(*report, (RepairReport{3, 0, 2, 3, 0, 1, 0}));
  // One entry, not two: the restored content took the place of the lost one.
  EXPECT_EQ(channels->entries(s0[1].hash), 1u);
  EXPECT_EQ(*channels->first(s1[1].hash), good);
  EXPECT_EQ(*read(ref, 0, data.size()), data);
  auto again = rt.block_on(store->repair_blob(ref));
  ASSERT_TRUE(again);
  // Stripe 1 counts as healthy although its parity chunk 4 is still missing, because repair judges
  // a stripe by its data chunks.
  EXPECT_EQ(*again, (RepairReport{3, 2, 0, 0, 0, 1, 0}));

  channels->erase(s0[0].hash);
  channels->erase(s0[1].hash);
  // The third loss in stripe 0 leaves three of six chunks, one short of k. The stripe is reported
  // as unrecoverable and the call itself still succeeds.
  channels->erase(s0[4].hash);
  EXPECT_EQ(*rt.block_on(store->repair_blob(ref)), (RepairReport{3, 1, 0, 0, 1, 1, 0}));
  // A small blob has no tree, so the report comes back all zero and without an error.
  EXPECT_EQ(*rt.block_on(store->repair_blob(BlobRef::small("s", Hash{}, 1))), RepairReport{});
  auto replicated = *put(testing::random_bytes(5000, 6), ChunkingStrategy::fixed(4194304), Encoding::replicated());
  // 5000 bytes fit in one chunk, so the root is itself a replicated leaf, counted in the last
  // field.
  EXPECT_EQ(*rt.block_on(store->repair_blob(replicated)), (RepairReport{0, 0, 0, 0, 0, 0, 1}));
  channels->erase(replicated.tree_root_hash());
  // A missing node fails the whole call, unlike a stripe that cannot be rebuilt, which is only
  // counted.
  EXPECT_EQ(rt.block_on(store->repair_blob(replicated)).error().kind, BlobErrorKind::NotFound);
}

// A tree a peer can build from a handful of nodes: each level lists the
// level below 128 times over, so the nodes reachable by following every
// child grow 128-fold per level. The reference claims depth 4; the stored
// tree is seven levels deep.
TEST_P(TreeStoreTest, RepairRefusesATreeDeeperThanItsReferenceClaims) {
  const Bytes chunk{0x42};
  const Hash chunk_hash = hash::blake3(chunk);
  ASSERT_TRUE(rt.block_on(counting->store_chunk(chunk_hash, chunk)));
  auto put_node = [&](const TreeNode& node) {
    auto bytes = *node.encode();
    Hash h = hash::blake3(bytes);
    EXPECT_TRUE(rt.block_on(counting->store_chunk(h, bytes)));
    return h;
  };
  Hash below = put_node(TreeNode{LeafNode{{TreeChunk{chunk_hash, 1, std::nullopt}}}});
  uint64_t covered = 1;
  for (int level = 0; level < 6; ++level) {
    // All 128 children are the same node, so a level costs one stored node while the covered size
    // grows 128-fold, to 128^6 (2^42) bytes after six levels.
    below = put_node(TreeNode{InternalNode{std::vector<TreeChild>(128, TreeChild{below, covered})}});
    covered *= 128;
  }
  auto ref = *BlobRef::tree("mesh://deep", Encoding::replicated(), below, covered, 4);
  const uint64_t reads_before = counting->reads;

  auto repaired = rt.block_on(store->repair_blob(ref));
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().message,
            "blob ref decode failed: tree walk: internal node at residual_depth=0 — actual tree deeper than "
            "BlobRef::Tree.depth claims");
  // Root to the first node past the claimed depth, one path down.
  EXPECT_EQ(counting->reads - reads_before, 5u);
  // The read path refuses the same tree.
  EXPECT_EQ(read(ref, 0, 1).error().message, repaired.error().message);
}

TEST_P(TreeStoreTest, RefusalsComeBeforeTheStreamIsPolled) {
  struct Case {
    ChunkingStrategy strategy;
    Encoding encoding;
    std::string message;
  };
  const Case cases[] = {
      {ChunkingStrategy::fixed(1048576), Encoding::replicated(),
       "blob backend error: store_stream_tree: ChunkingStrategy::Fixed { size: 1048576 } does not match "
       "v0.2-compatible BLOB_CHUNK_SIZE_BYTES (4194304); other fixed sizes break chunk-level dedup with v0.2 blobs"},
      {ChunkingStrategy::cdc(64, 256, 1024), Encoding::replicated(),
       "blob backend error: store_stream_tree: ChunkingStrategy::Cdc { min: 64, avg: 256, max: 1024 } does not match "
       "the v0.3 production parameter triple (min=1048576, avg=4194304, max=16777216); arbitrary CDC params break "
       "cross-blob dedup on the cluster"},
      {ChunkingStrategy::fixed(1000), Encoding::rs(0, 2),
       "blob backend error: RS params: k must be >= 1; zero-data stripe is invalid"},
      {ChunkingStrategy::fixed(0), Encoding::rs(4, 2),
       "blob backend error: store_stream_tree_rs_internal: Fixed chunk size must be > 0"},
      {ChunkingStrategy::cdc(63, 256, 1024), Encoding::rs(4, 2),
       "blob backend error: CDC params: min 63 outside [64, 1048576]"},
  };
  auto data = testing::random_bytes(100, 1);
  for (const auto& c : cases) {
    PiecesStream stream(data, {10});
    auto r = rt.block_on(store->store_stream_tree(c.strategy, stream, c.encoding));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // Together with the check of appends after the loop, this shows that a refused call neither
    // consumes the stream nor leaves a chunk behind.
    EXPECT_EQ(stream.polls, 0u);
  }
  EXPECT_EQ(channels->appends(), 0u);
  PiecesStream ok(data, {10});
  // The same size was refused above for a replicated blob; under erasure coding it is accepted.
  EXPECT_TRUE(rt.block_on(store->store_stream_tree(ChunkingStrategy::fixed(1048576), ok, Encoding::rs(4, 2))));
  // Erasure coding bounds neither the fixed size nor k + m beyond the
  // codec's own rule: a stripe that cannot make a leaf fails when it closes.
  const std::pair<ChunkingStrategy, Encoding> accepted[] = {
      {ChunkingStrategy::fixed(16777217), Encoding::rs(4, 2)},
      {ChunkingStrategy::fixed(1000), Encoding::rs(100, 29)},
  };
  for (const auto& [strategy, encoding] : accepted) {
    // 100 bytes make a single chunk under either entry, far short of k. The stripe closes as a
    // replicated tail, so the 129 chunks of a full RS(100, 29) stripe do not arise.
    PiecesStream s(data, {10});
    auto r = rt.block_on(store->store_stream_tree(strategy, s, encoding));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->size(), 100u);
  }
  // With one-byte chunks the 100th completes a stripe, and its 29 parity chunks bring the leaf to
  // 129 entries, one above the cap.
  auto wide = testing::random_bytes(129, 2);
  PiecesStream full(wide, {129});
  auto r = rt.block_on(store->store_stream_tree(ChunkingStrategy::fixed(1), full, Encoding::rs(100, 29)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "blob ref decode failed: TreeNode::ErasureLeaf total chunk count 129 exceeds fanout cap 128");
  EXPECT_GT(full.polls, 0u);
}

TEST_P(TreeStoreTest, EmptyAndBrokenStreams) {
  struct Case {
    ChunkingStrategy strategy;
    Encoding encoding;
    std::string message;
  };
  const Case cases[] = {
      {ChunkingStrategy::fixed(4194304), Encoding::replicated(),
       "blob backend error: store_stream_tree: empty stream; use BlobRef::Small for zero-byte payloads"},
      {ChunkingStrategy::production_cdc(), Encoding::replicated(),
       "blob backend error: store_stream_tree (CDC): empty stream; use BlobRef::Small for zero-byte payloads"},
      {ChunkingStrategy::fixed(10), Encoding::rs(2, 1),
       "blob backend error: store_stream_tree_rs_internal: empty stream; use BlobRef::Small for zero-byte payloads"},
  };
  std::vector<uint8_t> nothing;
  for (const auto& c : cases) {
    // With no data the first poll already reports the end, so the zero in the pattern is not used.
    PiecesStream stream(nothing, {0});
    auto r = rt.block_on(store->store_stream_tree(c.strategy, stream, c.encoding));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(channels->appends(), 0u);
  auto data = testing::random_bytes(100, 2);
  // Two pieces of 30 bytes arrive before the error. That is enough to cut two 20-byte chunks and
  // close one RS(2, 1) stripe.
  PiecesStream broken(data, {30}, 2);
  auto r = rt.block_on(store->store_stream_tree(ChunkingStrategy::fixed(20), broken, Encoding::rs(2, 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "blob backend error: stream broke");
  EXPECT_GT(channels->appends(), 0u);  // what completed before the error stays stored
}

TEST_P(TreeStoreTest, WalkChecksTheTreeAgainstTheReference) {
  auto data = testing::random_bytes(9500, 7);
  auto ref = *put(data, ChunkingStrategy::fixed(1000), Encoding::rs(4, 2));
  auto walk = [&](uint64_t s, uint64_t e, uint64_t advertised, uint8_t depth) {
    Bytes out;
    std::vector<Hash> visited;
    return rt.block_on(store->walk_tree(ref.tree_root_hash(), s, e, advertised, depth, out, visited));
  };
  EXPECT_TRUE(walk(5, 5, 9500, 2));
  // An empty range returns before the root is fetched, even though the arguments are otherwise
  // valid. Storing the blob did no reads through this seam either.
  EXPECT_EQ(counting->reads, 0u);
  EXPECT_EQ(walk(0, 9501, 9500, 2).error().message, "blob backend error: tree walk: range.end 9501 exceeds subtree_size 9500");
  // The range is fine here; the size the root really covers is held against what the caller
  // advertised.
  EXPECT_EQ(walk(0, 10, 9600, 2).error().message,
            "blob ref decode failed: tree walk: node covers 9500 bytes but parent advertised 9600");
  // The root is visited at the given depth and its children at one less, so a claim of 3 meets the
  // leaves at 2. A claim of 2 is the one that fits this tree.
  EXPECT_EQ(walk(0, 10, 9500, 3).error().message,
            "blob ref decode failed: tree walk: ErasureLeaf at residual_depth=2 — actual tree depth disagrees with "
            "BlobRef::Tree.depth");
  EXPECT_EQ(walk(0, 10, 9500, 0).error().message,
            "blob ref decode failed: tree walk: internal node at residual_depth=0 — actual tree deeper than "
            "BlobRef::Tree.depth claims");
}

TEST_P(TreeStoreTest, NodeCache) {
  auto data = testing::random_bytes(9500, 8);
  auto ref = *put(data, ChunkingStrategy::fixed(1000), Encoding::rs(4, 2));
  EXPECT_FALSE(store->tree_node_cache_stats());
  store = make_store(0);
  ASSERT_TRUE(read(ref, 0, 9500));
  // A budget of 0 keeps nothing but still counts: four misses, for the root and its three leaves.
  EXPECT_EQ(*store->tree_node_cache_stats(), (NodeCacheStats{0, 4, 0, 0}));
  store = make_store(1 << 20);
  ASSERT_TRUE(read(ref, 0, 9500));
  auto first = *store->tree_node_cache_stats();
  EXPECT_EQ(first.misses, 4u);
  EXPECT_EQ(first.entries, 4u);
  ASSERT_TRUE(read(ref, 0, 9500));
  // The second read finds the same four nodes in the cache.
  EXPECT_EQ(store->tree_node_cache_stats()->hits, 4u);
  store = make_store(10);  // smaller than any node
  ASSERT_TRUE(read(ref, 0, 9500));
  // Nodes over the budget are not kept, and the read succeeds all the same.
  EXPECT_EQ(store->tree_node_cache_stats()->entries, 0u);
}

TEST_P(TreeStoreTest, MetricsCountZeroRefcountChunks) {
  ASSERT_TRUE(put(testing::random_bytes(2500, 9), ChunkingStrategy::fixed(1000), Encoding::rs(2, 1)));
  // No reference has been taken on any chunk of this blob, so the gauge must equal the number of
  // occupied channels: three data chunks, one parity chunk, two leaves and the root.
  std::string text = store->prometheus_text();
  EXPECT_NE(text.find("duzarirad_blob_gc_pending{adapter=\"demo\"} " + std::to_string(channels->occupied())),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, TreeStoreTest, ::testing::Values(Backend::Memory, Backend::Redex),
                         [](const auto& info) { return info.param == Backend::Memory ? "Memory" : "Redex"; });

// Inline, whole on the pool, and in two and four pieces (one of a few
// bytes among them), on a pool of many threads and on a pool of one.
TEST(HashChunk, InlineAndOnThePool) {
  const size_t sizes[] = {0,
                          kBlake3InlineLimit - 1,
                          kBlake3InlineLimit,
                          2 * kBlake3PieceBytes - 1,
                          2 * kBlake3PieceBytes,
                          size_t{3} << 20,
                          4 * kBlake3PieceBytes + 7,
                          size_t{16} << 20};
  // With a pool of one thread the pieces cannot run side by side, and hashing must still finish
  // with the same digest.
  for (size_t pool : {size_t{512}, size_t{1}}) {
    RuntimeOptions o;
    o.worker_threads = 2;
    o.max_blocking_threads = pool;
    auto rt = Runtime::create(o);
    ASSERT_TRUE(rt);
    for (size_t n : sizes) {
      auto bytes = std::make_shared<const Bytes>(testing::random_bytes(n, n));
      auto got = block_on(**rt, hash_chunk(bytes));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, hash::blake3(*bytes)) << n << " bytes, pool of " << pool;
    }
  }
}

// A wait given up leaves the pieces their bytes: the pieces, held behind a
// busy pool thread, are all that keeps the chunk once the wait is over, and
// they let it go when they are done.
TEST(HashChunk, AWaitGivenUpLeavesThePiecesTheirBytes) {
  RuntimeOptions o;
  o.worker_threads = 2;
  o.max_blocking_threads = 1;
  auto rt = Runtime::create(o);
  ASSERT_TRUE(rt);
  // Declared after rt and so destroyed before it. If an assertion returns early, the abandoned
  // promise makes the future ready and frees the pool thread for the runtime's shutdown.
  std::promise<void> gate;
  // Occupies the only pool thread until the gate opens, so the hash pieces stay queued while the
  // wait runs out.
  ASSERT_TRUE((*rt)->post_blocking([opened = gate.get_future().share()] { opened.wait(); }));
  auto bytes = std::make_shared<const Bytes>(testing::random_bytes(size_t{16} << 20, 3));
  // Observes the chunk without keeping it alive. The pointer itself is moved into the call below,
  // so the test holds no share of its own.
  const std::weak_ptr<const Bytes> watch = bytes;
  auto r = block_on(**rt, with_timeout(hash_chunk(std::move(bytes)), std::chrono::milliseconds(20)));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);  // timed out
  // The 20 ms wait is over, yet the chunk is alive, so the queued pieces must own a share of it.
  EXPECT_FALSE(watch.expired());
  gate.set_value();
  // The pieces finish on the pool thread at some later moment, so the test polls for it. The
  // deadline turns a chunk that is never released into a failed check, not a hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!watch.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace orv::blob
