/*
 * Drives the blob adapter end to end over a real Redex log in a temporary directory: stores,
 * fetches, ranges, probes, repair, heat and overflow settings. A fixture owns the runtime, the
 * directory, a hand-driven clock, the log manager and one persistent adapter, and most tests go
 * through that adapter. Tests of damage change the log beneath it, by appending to a channel
 * directly, editing or moving its files, or arming file faults, and then rebuild manager and
 * adapter so that the channels are opened afresh. The error texts are compared word for word in
 * many places, so a change of wording in the adapter shows up here.
 */
#include "blob/mesh_blob_adapter.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "blob/byte_stream.h"
#include "blob/payload.h"
#include "blob/tree_store.h"
#include "blob/test_support.h"
#include "common/async.h"
#include "common/file_io_faults.h"
#include "redex/disk.h"
#include "redex/manager.h"
#include "support/test_runtime.h"

namespace orv::blob {
namespace {

// Settings for opening a chunk channel straight through the manager, past the adapter; fields
// other than the persistence flag keep their defaults.
redex::RedexFileConfig file_config(bool persistent) {
  redex::RedexFileConfig c;
  c.persistent = persistent;
  return c;
}

namespace stdfs = std::filesystem;
using testing::filled_hash;
using testing::random_bytes;

// Members are built in the order they are declared, and that order matters: the manager needs the
// directory and the runtime, the adapter needs the manager and the clock. Destruction runs
// backwards, so the adapter lets go of the log before the directory and the runtime go away.
struct MeshBlobAdapterTest : ::testing::Test {
  orv::testing::TestRuntime rt{4};
  orv::testing::TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<redex::Redex> redex = manager();
  std::shared_ptr<MeshBlobAdapter> adapter = make(redex, true);

  std::shared_ptr<redex::Redex> manager() {
    redex::RedexOptions o;
    o.persistent_dir = dir.path();
    // The callback captures the fixture, so a manager made here must not outlive it.
    o.runtime = [this]() -> Runtime& { return rt.runtime(); };
    return std::make_shared<redex::Redex>(std::move(o));
  }
  // Each adapter made here reads the same manual clock, so one advance moves the time of all of
  // them. Without a tau the adapter has no heat table. The result is unwrapped unchecked, which
  // relies on the default overflow settings being accepted.
  std::shared_ptr<MeshBlobAdapter> make(std::shared_ptr<redex::Redex> r, bool persistent,
                                        std::optional<std::chrono::nanoseconds> tau = {}) {
    MeshBlobAdapterOptions o;
    o.id = "mesh";
    o.chunks.persistent = persistent;
    o.heat_tau = tau;
    o.clock = clock;
    return *MeshBlobAdapter::create(std::move(r), std::move(o));
  }
  // Counts the events of a chunk's channel by asking the manager rather than the adapter, so the
  // adapter's handle cache is not disturbed. It opens only what exists: an absent channel gives a
  // null handle, counted as 0, and is not created by the question. It asks with persistent
  // settings.
  uint64_t events(const Hash& h) {
    auto f = redex->open_existing(*wire::ChannelName::parse(chunk_channel_name(h)), file_config(true));
    return *f ? (*f)->len() : 0;
  }
  // Plans the reference from the payload's own bytes without storing them. Up to 4194304 bytes
  // give a Small reference; 4194305 bytes give a Manifest with one chunk of 4194304 bytes and one
  // of 1.
  BlobRef ref_of(std::span<const uint8_t> data) {
    return *plan_ref(*check_payload_cap(data), "mesh://x");
  }
  Result<void, BlobError> store(const BlobRef& ref, std::span<const uint8_t> data) {
    return rt.block_on(adapter->store(ref, data));
  }
  Result<Bytes, BlobError> range(const BlobRef& ref, uint64_t s, uint64_t e) {
    return rt.block_on(adapter->fetch_range(ref, s, e));
  }
  // A new manager and adapter over the same directory, as a restart gives.
  void reopen() {
    // The adapter shares ownership of the manager, so both must be dropped before the new manager
    // is made. Were the old one still alive, its channels would stay held and opening them again
    // would fail, as the test of held channels shows.
    adapter.reset();
    redex.reset();
    redex = manager();
    adapter = make(redex, true);
  }
  // `data` as a tree of 1000-byte chunks in RS(2, 1) stripes.
  Result<BlobRef, BlobError> coded_tree(std::span<const uint8_t> data) {
    // The stream owns a copy of the bytes, so the caller's span need not outlive the call. A
    // payload of 5000 bytes becomes five data chunks, and a full stripe is two of them plus one
    // parity chunk.
    auto stream = ItemsStream::one(Bytes(data.begin(), data.end()));
    return rt.block_on(adapter->trees().store_stream_tree(ChunkingStrategy::fixed(1000), stream, Encoding::rs(2, 1)));
  }
  // The first stripe of a tree's first leaf.
  std::optional<StripeBlock> first_stripe(const BlobRef& tree) {
    // Walks from the root along the first child of each internal node until it reaches a leaf. It
    // gives nothing when a node does not decode or the leaf carries no stripes. The chunk reads
    // are unwrapped unchecked, so the nodes on that path must be readable, and reading them leaves
    // their channels open in the current manager.
    auto node = TreeNode::decode(*rt.block_on(adapter->read_chunk(tree.tree_root_hash())));
    while (node && node->internal())
      node = TreeNode::decode(*rt.block_on(adapter->read_chunk(node->internal()->children.at(0).hash)));
    if (!node || !node->erasure_leaf()) return std::nullopt;
    return node->erasure_leaf()->stripes.at(0);
  }
};

// The channel name is how a chunk is found again on disk, so its form must stay fixed. 0xAB has
// letters in both digits and so tells lower case from upper; 15 characters of prefix and 64 of hex
// make 79.
TEST(ChunkChannelName, IsThePrefixAndTheLowerCaseHex) {
  EXPECT_EQ(chunk_channel_name(filled_hash(0)), "duzarirad/blob/" + std::string(64, '0'));
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(chunk_channel_name(filled_hash(0xAB)), "duzarirad/blob/" + ab);
  EXPECT_EQ(chunk_channel_name(filled_hash(0)).size(), 79u);
}

TEST_F(MeshBlobAdapterTest, ChunksSurviveAReopenAndAreStoredOnce) {
  // 5242880 bytes make two chunks, of 4194304 and 1048576 bytes, so the reference is a Manifest.
  auto data = random_bytes(5 << 20, 1);
  auto ref = ref_of(data);
  ASSERT_TRUE(store(ref, data));
  auto chunk = ref.as_manifest()->chunks[0];
  EXPECT_EQ(events(chunk.hash), 1u);
  auto first_seen = adapter->chunk_store().index().get(chunk.hash)->first_seen_ms;
  // Five seconds pass so that the second store can be told from the first: it must move the last
  // touch forward and leave the first sighting alone.
  clock->advance_ns(5'000'000'000);
  ASSERT_TRUE(store(ref, data));
  EXPECT_EQ(events(chunk.hash), 1u);
  auto entry = *adapter->chunk_store().index().get(chunk.hash);
  EXPECT_EQ(entry.first_seen_ms, first_seen);
  EXPECT_GT(entry.last_touched_ms, first_seen);
  // The blob counters count stores that succeeded, not bytes appended: the second store wrote no
  // event, yet the totals are 2 blobs and 10485760 bytes.
  EXPECT_EQ(adapter->metrics().get(BlobMetrics::kBlobsStored), 2u);
  EXPECT_EQ(adapter->metrics().get(BlobMetrics::kBytesStored), 2 * data.size());

  reopen();
  // The manager and the handle cache are new here, so these bytes can only come from the files.
  auto back = rt.block_on(adapter->fetch(ref));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, data);
  EXPECT_TRUE(*rt.block_on(adapter->exists(ref)));
}

TEST_F(MeshBlobAdapterTest, TenConcurrentStoresOfOneChunkAppendOnce) {
  auto data = random_bytes(200000, 2);
  Hash h = hash::blake3(data);
  std::vector<std::future<Result<void, BlobError>>> stores;
  // The ten tasks run on a runtime made with 4 and all view the same vector, which therefore has
  // to live until the last future has been waited for below.
  for (int i = 0; i < 10; ++i) stores.push_back(rt.spawn(adapter->store_chunk(h, data)));
  for (auto& f : stores) EXPECT_TRUE(f.get());
  EXPECT_EQ(events(h), 1u);
  // Nothing may remain registered as in flight once all stores have answered, or the record would
  // grow with every hash stored.
  EXPECT_EQ(adapter->chunk_store().in_flight(), 0u);
}

// For a hash that already has a chunk, a store compares lengths: 4 bytes are stored and 5 are
// offered, so it fails. The error prints 64 zeros in place of a digest of the offered bytes, and
// the stored chunk stays as it was.
TEST_F(MeshBlobAdapterTest, AnotherLengthUnderAStoredHashIsAMismatch) {
  std::vector<uint8_t> four = {1, 2, 3, 4};
  Hash h = hash::blake3(four);
  ASSERT_TRUE(rt.block_on(adapter->store_chunk(h, four)));
  std::vector<uint8_t> five = {1, 2, 3, 4, 5};
  auto r = rt.block_on(adapter->store_chunk(h, five));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlobErrorKind::HashMismatch);
  EXPECT_NE(r.error().message.find("got " + std::string(64, '0')), std::string::npos) << r.error().message;
  EXPECT_EQ(events(h), 1u);
  EXPECT_EQ(*rt.block_on(adapter->read_chunk(h)), four);
}

TEST_F(MeshBlobAdapterTest, AbsentHashesCreateNoChannelFileOrDirectory) {
  for (bool persistent : {true, false}) {
    auto a = make(redex, persistent);
    // Each round uses a hash of its own, so nothing the persistent round did can influence the
    // in-memory one.
    Hash h = filled_hash(persistent ? 0x5A : 0x6B);
    auto read = rt.block_on(a->read_chunk(h));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, BlobErrorKind::NotFound);
    // The error names the chunk by its hash, not by the address inside a reference.
    EXPECT_EQ(read.error().detail, "mesh://" + hash_hex(h));
    EXPECT_FALSE(*rt.block_on(a->chunk_exists(h)));
    EXPECT_FALSE(*rt.block_on(a->exists(BlobRef::small("mesh://x", h, 3))));
    EXPECT_EQ(range(BlobRef::small("mesh://x", h, 3), 0, 2).error().kind, BlobErrorKind::NotFound);
    auto name = *wire::ChannelName::parse(chunk_channel_name(h));
    // Asking the manager itself proves that the probes left no channel behind, whatever the
    // adapter's cache says.
    EXPECT_FALSE(*redex->open_existing(name, file_config(persistent)));
    EXPECT_FALSE(a->channels().cached(h));
  }
  // The first part of the channel name would be a directory below the log's root. This check holds
  // only while nothing in the test stores a persistent chunk.
  EXPECT_FALSE(stdfs::exists(dir.path() / "duzarirad"));
}

// Chunk channels stay open in the manager once opened: were a probe of an
// absent hash to create its channel, a peer asking for hashes nobody holds
// would use up the holder's descriptors, and its own stores would fail.
TEST_F(MeshBlobAdapterTest, ProbesOfAbsentHashesLeaveNoDescriptorsHeld) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // The minimum means the soft limit is only ever lowered, which needs no privilege. With at most
  // 256 descriptors, 1000 probes that kept even one each would run out long before the loop ends.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The limit belongs to the whole process, so it must be put back even when an assertion leaves
  // the test early; the destructor does that on every way out.
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{old};
  for (int i = 0; i < 1000; ++i) {
    auto absent = hash::blake3(random_bytes(16, 9000 + i));
    auto read = rt.block_on(adapter->read_chunk(absent));
    ASSERT_FALSE(read);
    ASSERT_EQ(read.error().kind, BlobErrorKind::NotFound) << "probe " << i << ": " << read.error().message;
    ASSERT_FALSE(*rt.block_on(adapter->chunk_exists(absent))) << "probe " << i;
  }
  // The seed lies outside the range the probes used, so this chunk was not asked for before. Its
  // store needs descriptors and so shows that the probes left some free.
  auto d = random_bytes(64, 8999);
  auto stored = rt.block_on(adapter->store_chunk(hash::blake3(d), d));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(*rt.block_on(adapter->chunk_exists(hash::blake3(d))));
}

// Every chunk operation of a persistent adapter whose manager has no
// directory fails with the open's error, reads and probes as well as stores.
TEST_F(MeshBlobAdapterTest, APersistentAdapterWithoutADirectoryFailsEveryChunkOperation) {
  // No directory is set, while the adapter made from this manager still asks for persistent
  // channels; that contradiction is what each operation below has to report.
  redex::RedexOptions o;
  o.runtime = [this]() -> Runtime& { return rt.runtime(); };
  auto undirected = make(std::make_shared<redex::Redex>(std::move(o)), true);
  auto d = random_bytes(3, 41);
  Hash h = hash::blake3(d);
  const std::string text = "mesh blob: open chunk file: ";
  auto stored = rt.block_on(undirected->store_chunk(h, d));
  auto read = rt.block_on(undirected->read_chunk(h));
  auto present = rt.block_on(undirected->chunk_exists(h));
  auto blob = rt.block_on(undirected->exists(BlobRef::small("mesh://x", h, 3)));
  // Every result is reduced to its error, or to nothing if it succeeded, so results of different
  // types can go through one loop. An unexpected success then fails under the operation's name.
  std::vector<std::pair<const char*, std::optional<BlobError>>> failures = {
      {"store", stored ? std::nullopt : std::optional(stored.error())},
      {"read", read ? std::nullopt : std::optional(read.error())},
      {"chunk_exists", present ? std::nullopt : std::optional(present.error())},
      {"exists", blob ? std::nullopt : std::optional(blob.error())}};
  for (const auto& [what, failure] : failures) {
    ASSERT_TRUE(failure) << what << " succeeded";
    EXPECT_EQ(failure->kind, BlobErrorKind::Backend) << what << ": " << failure->message;
    // A reverse search limited to position 0 is a prefix test: the text after the prefix comes
    // from the log and is left open.
    EXPECT_EQ(failure->detail.rfind(text, 0), 0u) << what << ": " << failure->detail;
  }
}

TEST_F(MeshBlobAdapterTest, DamagedContentReadsAsMismatchWithItsDigest) {
  std::vector<uint8_t> good = {9, 9, 9};
  Hash h = hash::blake3(good);
  std::vector<uint8_t> bad = {1, 1, 1};
  // Appending through the channel goes around the store, which is how wrong bytes come to sit
  // under this hash. They are as long as the right ones, so only hashing them can reveal the
  // damage.
  ASSERT_TRUE(adapter->channels().open(h).value()->append(bad));
  auto r = rt.block_on(adapter->read_chunk(h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlobErrorKind::HashMismatch);
  // The error carries the digest of the bytes that were read, so a caller can see what the channel
  // really holds.
  EXPECT_EQ(r.error().actual, hash::blake3(bad));
}

// A chunk whose stored record the log found damaged when it opened the
// channel was stored and cannot be read back: corruption, never "not
// found". A store of the right bytes mends it; the chunk reads again, and
// again after a further reopen.
TEST_F(MeshBlobAdapterTest, ADamagedChunkReadsAsCorruptUntilStoredAgain) {
  auto data = random_bytes(3000, 7);
  const Hash h = hash::blake3(data);
  const BlobRef ref = BlobRef::small("mesh://x", h, data.size());
  ASSERT_TRUE(store(ref, data));
  // Closes the files before they are edited. Channels are opened on demand, so the new manager
  // does not have this one open yet.
  reopen();
  const stdfs::path dat = redex::channel_dir(dir.path(), chunk_channel_name(h)) / "v0000000001" / "dat";
  {
    // Opening for both reading and writing keeps the file's contents; opening for writing alone
    // would empty it and test another kind of damage.
    std::fstream f(dat, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    // XOR with a nonzero value is certain to change the byte, whatever it was. The file keeps its
    // length of 3000 bytes, so only the record's checksum can tell.
    f.put('\x55' ^ static_cast<char>(data[100]));
  }
  reopen();
  const std::string want = "blob content corrupt: mesh://" + hash_hex(h) +
                           ": the event log lost the chunk's record at seq 0 when it opened the channel (payload "
                           "checksum mismatch)";
  auto read = rt.block_on(adapter->read_chunk(h));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, BlobErrorKind::Corrupt);
  // The error names the chunk's hash and the lost record, and a fetch of the whole blob passes on
  // the same text as the read of the chunk.
  EXPECT_EQ(read.error().message, want);
  auto fetched = rt.block_on(adapter->fetch(ref));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, want);
  EXPECT_EQ(range(ref, 0, 10).error().kind, BlobErrorKind::Corrupt);
  // The chunk is not there to serve, so a store puts it back.
  EXPECT_FALSE(*rt.block_on(adapter->exists(ref)));
  // The store may not take the damaged channel as proof that the chunk is there. It appends the
  // bytes again, and from then on the earlier loss no longer decides what a read answers.
  ASSERT_TRUE(store(ref, data));
  EXPECT_EQ(*rt.block_on(adapter->fetch(ref)), data);
  reopen();
  EXPECT_EQ(*rt.block_on(adapter->fetch(ref)), data);
}

// A chunk channel with one of its two files gone beside the other is a chunk
// stored and no longer readable: damaged, so a coded stripe rebuilds it from
// its survivors (and fails only once too few survive), and a chunk of no
// stripe reads as corrupt, naming what is missing.
TEST_F(MeshBlobAdapterTest, AChunkWhoseFileIsGoneIsRebuiltFromItsStripe) {
  const auto data = random_bytes(5000, 11);
  // With RS(2, 1) any two chunks of a stripe restore the third. One lost chunk is therefore
  // recoverable, and two lost chunks leave one survivor, which is too few.
  auto tree = coded_tree(data);
  ASSERT_TRUE(tree) << tree.error().message;
  // The first stripe of the first leaf.
  const std::optional<StripeBlock> first_of = first_stripe(*tree);
  ASSERT_TRUE(first_of);
  const StripeBlock stripe = *first_of;
  ASSERT_EQ(stripe.chunks.size(), 3u);
  const auto file_of = [&](const Hash& h, const char* name) {
    return redex::channel_dir(dir.path(), chunk_channel_name(h)) / "v0000000001" / name;
  };
  // Each round takes away one of the channel's two files and has to leave the store whole again,
  // because the next round starts from it.
  for (const char* gone : {"dat", "idx"}) {
    const stdfs::path aside = dir.path() / "aside";
    // Moved aside, not deleted, so that the same file can be put back at the end of the round. The
    // running manager may still have it open, so the loss shows only after the reopen.
    stdfs::rename(file_of(stripe.chunks[0].hash, gone), aside);
    reopen();
    auto whole = range(*tree, 0, data.size());
    ASSERT_TRUE(whole) << gone << ": " << whole.error().message;
    EXPECT_EQ(*whole, data) << gone;
    // Read on its own the chunk is still corrupt, although the range just came back whole: the
    // range rebuilt the bytes for its answer and did not write them to the channel.
    auto lone = rt.block_on(adapter->read_chunk(stripe.chunks[0].hash));
    ASSERT_FALSE(lone);
    EXPECT_EQ(lone.error().kind, BlobErrorKind::Corrupt) << gone;
    EXPECT_NE(lone.error().message.find("blob content corrupt: mesh blob: open chunk file: "), std::string::npos);
    EXPECT_NE(lone.error().message.find(" is missing while "), std::string::npos) << lone.error().message;
    // With a second chunk of the stripe gone, too few survive.
    stdfs::remove_all(redex::channel_dir(dir.path(), chunk_channel_name(stripe.chunks[1].hash)));
    reopen();
    auto short_of = range(*tree, 0, data.size());
    ASSERT_FALSE(short_of);
    EXPECT_NE(short_of.error().message.find("erasure: stripe unrecoverable"), std::string::npos)
        << short_of.error().message;
    // Put back: the first chunk's file and the second chunk.
    stdfs::rename(aside, file_of(stripe.chunks[0].hash, gone));
    // The first two chunks of the stripe are the payload's first two, in order, so the second
    // one's bytes are those from 1000 up to 2000.
    const auto second = std::span<const uint8_t>(data).subspan(stripe.chunks[0].size, stripe.chunks[1].size);
    ASSERT_TRUE(rt.block_on(adapter->store_chunk(stripe.chunks[1].hash, second)));
    reopen();
    EXPECT_EQ(*range(*tree, 0, data.size()), data);
  }
}

// Two adapters over one log may both store a chunk, leaving two copies; a
// crash can then cut the later, unsynced one. The copy that survived holds
// the chunk: it reads, a store of it stands, and its stripe is whole.
TEST_F(MeshBlobAdapterTest, ACopyLostAfterAnIntactOneCostsTheChunkNothing) {
  const auto data = random_bytes(5000, 12);
  auto tree = coded_tree(data);
  ASSERT_TRUE(tree) << tree.error().message;
  const std::optional<StripeBlock> first_of = first_stripe(*tree);
  ASSERT_TRUE(first_of);
  const StripeBlock stripe = *first_of;
  const Hash first = stripe.chunks[0].hash;
  const auto chunk = std::span<const uint8_t>(data).first(stripe.chunks[0].size);
  const auto small = random_bytes(3000, 13);
  const Hash lone = hash::blake3(small);
  const BlobRef ref = BlobRef::small("mesh://x", lone, small.size());
  ASSERT_TRUE(store(ref, small));
  for (const Hash& h : {first, lone}) {
    const auto bytes = h == lone ? std::span<const uint8_t>(small) : chunk;
    // A store would find the chunk present and append nothing, so the second copy goes in through
    // the channel itself, standing in for another adapter's write.
    ASSERT_TRUE(adapter->channels().open(h).value()->append(bytes));
    ASSERT_EQ(events(h), 2u);
  }
  reopen();
  for (const auto& [h, size] : {std::pair{first, chunk.size()}, std::pair{lone, small.size()}}) {
    const stdfs::path dat = redex::channel_dir(dir.path(), chunk_channel_name(h)) / "v0000000001" / "dat";
    // The file holds the payloads back to back with nothing between them: 2000 bytes for the
    // stripe's chunk and 6000 for the lone one. The offset of the damage below depends on this.
    ASSERT_EQ(stdfs::file_size(dat), 2 * size);
    std::fstream f(dat, std::ios::in | std::ios::out | std::ios::binary);
    // Lands on byte 10 of the second copy, at 1010 or 3010, and leaves the first copy untouched.
    f.seekp(static_cast<std::streamoff>(size + 10));
    f.put('\x5a');
  }
  reopen();
  // Opening the channel dropped the damaged event, so one of the two remains.
  ASSERT_EQ(events(lone), 1u);
  auto read = rt.block_on(adapter->fetch(ref));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, small);
  ASSERT_TRUE(store(ref, small));
  auto report = rt.block_on(adapter->trees().repair_blob(*tree));
  ASSERT_TRUE(report) << report.error().message;
  // Both counts are zero because the surviving copy makes the stripe complete. A repair here would
  // mean that the lost copy had been taken for a lost chunk.
  EXPECT_EQ(report->stripes_unrecoverable, 0u);
  EXPECT_EQ(report->stripes_repaired, 0u);
  // With the stripe's second chunk gone, the surviving copy still counts.
  stdfs::remove_all(redex::channel_dir(dir.path(), chunk_channel_name(stripe.chunks[1].hash)));
  reopen();
  // The first chunk's surviving copy and the parity chunk are now the two that the stripe needs.
  // If that copy were not counted, one chunk would be left and the range would fail.
  auto whole = range(*tree, 0, data.size());
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, data);
  EXPECT_EQ(*rt.block_on(adapter->fetch(ref)), small);
}

// A channel another manager or process holds, or an open the process has no
// descriptor for, says nothing of the chunk: a backend failure, never
// "corrupt", and no stripe recovery that would end as "unrecoverable".
TEST_F(MeshBlobAdapterTest, AHeldOrStarvedOpenIsABackendFailureNotDamage) {
  const auto data = random_bytes(5000, 14);
  auto tree = coded_tree(data);
  ASSERT_TRUE(tree) << tree.error().message;
  const auto small = random_bytes(3000, 15);
  const BlobRef ref = BlobRef::small("mesh://x", hash::blake3(small), small.size());
  ASSERT_TRUE(store(ref, small));
  {
    // The first manager still holds every channel it stored.
    auto other = make(manager(), true);
    auto held = rt.block_on(other->fetch(ref));
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, BlobErrorKind::Backend) << held.error().message;
    EXPECT_NE(held.error().message.find("is held by another open manager or process"), std::string::npos)
        << held.error().message;
    // The range has to give up with the open's own error. Treating held chunks as missing would
    // start stripe recovery and end in a claim of lost data.
    auto ranged = rt.block_on(other->fetch_range(*tree, 0, data.size()));
    ASSERT_FALSE(ranged);
    EXPECT_EQ(ranged.error().kind, BlobErrorKind::Backend) << ranged.error().message;
  }
  // Another manager holds two chunks of a stripe, the tree's nodes are free:
  // a repair stops at the first held chunk, never calling the stripe lost.
  const std::optional<StripeBlock> stripe = first_stripe(*tree);
  ASSERT_TRUE(stripe);
  // Adapter and manager both go, so that the next manager can take the channels.
  adapter.reset();
  redex.reset();
  {
    auto holder_log = manager();
    auto holder = make(holder_log, true);
    // Reading a chunk opens its channel, and the manager keeps it open from then on. Two held
    // chunks are more than RS(2, 1) can spare, so a repair that took them for lost would report
    // the stripe unrecoverable instead of failing.
    for (size_t i : {size_t{0}, size_t{1}}) ASSERT_TRUE(rt.block_on(holder->read_chunk(stripe->chunks[i].hash)));
    redex = manager();
    adapter = make(redex, true);
    auto repaired = rt.block_on(adapter->trees().repair_blob(*tree));
    ASSERT_FALSE(repaired) << "unrecoverable: " << repaired->stripes_unrecoverable;
    EXPECT_EQ(repaired.error().kind, BlobErrorKind::Backend) << repaired.error().message;
    adapter.reset();
    redex.reset();
  }
  struct Case {
    int error;
    BlobErrorKind kind;
  };
  // The errno of the failed open decides the kind. Too many open files, in the process or the
  // system, and a refused permission tell nothing about the chunk and give a backend failure; an
  // I/O error or a full device counts as damage to it.
  for (const Case& c : {Case{EMFILE, BlobErrorKind::Backend}, Case{ENFILE, BlobErrorKind::Backend},
                        Case{EACCES, BlobErrorKind::Backend}, Case{EIO, BlobErrorKind::Corrupt},
                        Case{ENOSPC, BlobErrorKind::Corrupt}}) {
    reopen();  // nothing is open yet
    fio::testing::ScopedFaults scoped;
    // Sticky from the first matching open on, so the fetch and the range after it both meet the
    // fault. It is armed after the reopen, because a channel that was already open would not be
    // opened again.
    fio::testing::arm({.op = fio::Op::Open, .path_suffix = "/idx", .nth = 1, .error = c.error, .sticky = true});
    auto got = rt.block_on(adapter->fetch(ref));
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().kind, c.kind) << c.error << ": " << got.error().message;
    auto ranged = rt.block_on(adapter->fetch_range(*tree, 0, data.size()));
    ASSERT_FALSE(ranged) << c.error;
    // For the kinds that count as damage only the failure itself is checked; which error a tree
    // range ends with is left open.
    if (c.kind == BlobErrorKind::Backend) {
      EXPECT_EQ(ranged.error().kind, BlobErrorKind::Backend) << c.error << ": " << ranged.error().message;
    }
  }
  // With the faults gone both blobs read whole again, so the failed opens changed nothing on disk.
  reopen();
  EXPECT_EQ(*rt.block_on(adapter->fetch(ref)), small);
  EXPECT_EQ(*range(*tree, 0, data.size()), data);
}

// The holder serves chunks from a view of the stored bytes: each outcome is
// the copying read's, and a view keeps showing the bytes it was given after
// the channel is written again.
TEST_F(MeshBlobAdapterTest, ASharedReadAnswersAsTheCopyingRead) {
  const auto data = random_bytes(20000, 11);
  const Hash stored = hash::blake3(data);
  ASSERT_TRUE(rt.block_on(adapter->store_chunk(stored, data)));
  const std::vector<uint8_t> bad = {1, 1, 1};
  const Hash damaged = hash::blake3(std::vector<uint8_t>{9, 9, 9});
  ASSERT_TRUE(adapter->channels().open(damaged).value()->append(bad));
  const Hash empty = hash::blake3(std::vector<uint8_t>{});
  ASSERT_TRUE(rt.block_on(adapter->store_chunk(empty, std::vector<uint8_t>{})));
  struct Case {
    std::string name;
    Hash hash;
  };
  // The empty chunk is there to be told from the absent one: it has a channel with one event of no
  // bytes and must read as a success.
  const std::vector<Case> cases = {
      {"stored", stored}, {"empty", empty}, {"absent", filled_hash(0x3C)}, {"damaged", damaged}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copied = rt.block_on(adapter->read_chunk(c.hash));
    auto shared = rt.block_on(adapter->read_chunk_shared(c.hash));
    // Both reads must agree on success before either value or error is touched, since the branches
    // below look at one side only.
    ASSERT_EQ(bool(copied), bool(shared));
    if (!copied) {
      EXPECT_EQ(shared.error().kind, copied.error().kind);
      EXPECT_EQ(shared.error().message, copied.error().message);
      EXPECT_EQ(shared.error().actual, copied.error().actual);
      continue;
    }
    EXPECT_EQ(std::vector<uint8_t>(shared->bytes.begin(), shared->bytes.end()), *copied);
  }
  // The view is taken before the wrong bytes are appended. It must go on showing the old ones,
  // while a new read takes the latest event and finds a mismatch.
  auto view = rt.block_on(adapter->read_chunk_shared(stored));
  ASSERT_TRUE(view);
  ASSERT_TRUE(adapter->channels().open(stored).value()->append(bad));
  EXPECT_EQ(std::vector<uint8_t>(view->bytes.begin(), view->bytes.end()), data);
  EXPECT_EQ(rt.block_on(adapter->read_chunk_shared(stored)).error().kind, BlobErrorKind::HashMismatch);
}

TEST_F(MeshBlobAdapterTest, TheCacheKeepsTheLatestSixtyFour) {
  std::vector<Hash> hashes;
  // One chunk more than the cache holds, so the first handle stored is the one pushed out.
  for (int i = 0; i < 65; ++i) {
    auto d = random_bytes(16, 100 + i);
    hashes.push_back(hash::blake3(d));
    ASSERT_TRUE(rt.block_on(adapter->store_chunk(hashes.back(), d)));
  }
  EXPECT_EQ(adapter->channels().cache_size(), 64u);
  EXPECT_FALSE(adapter->channels().cached(hashes[0]));
  auto file = *adapter->channels().open(hashes[0]);
  // Eviction drops only the cache's handle. The manager gives the same file object to everyone who
  // opens the name, so the reopened handle is equal to its own.
  EXPECT_EQ(file, *redex->open_file(*wire::ChannelName::parse(chunk_channel_name(hashes[0])),
                                    file_config(true)));
  EXPECT_TRUE(adapter->channels().cached(hashes[0]));
  // Bringing back the first handle filled the cache again and pushed out the second, which had by
  // then gone unused the longest.
  EXPECT_FALSE(adapter->channels().cached(hashes[1]));
}

// A holder keeps every chunk channel open, several descriptors each: under
// the usual soft limit of 1,024 it once failed after about 145 chunks.
TEST_F(MeshBlobAdapterTest, AHolderKeepsMoreChunksThanTheSoftDescriptorLimitAllows) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Only the soft limit is lowered here, and a process may raise that up to the hard limit by
  // itself. A hard limit below 2048 might not leave room for it, so the test is skipped.
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 2048) GTEST_SKIP() << "hard open-files limit below 2048";
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{old};
  // Made after the limit drops, so its whole life is spent under the low limit.
  auto holder = make(manager(), true);
  std::vector<std::pair<Hash, std::vector<uint8_t>>> chunks;
  for (int i = 0; i < 100; ++i) {
    auto d = random_bytes(64, 7000 + i);
    chunks.emplace_back(hash::blake3(d), d);
    auto stored = rt.block_on(holder->store_chunk(chunks.back().first, d));
    ASSERT_TRUE(stored) << "chunk " << i << ": " << stored.error().message;
  }
  // Read back only once all 100 are stored. The adapter's cache holds 64 handles, so the earliest
  // chunks have to come through the manager again.
  for (const auto& [h, d] : chunks) {
    auto back = rt.block_on(holder->read_chunk(h));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(std::vector<uint8_t>(back->begin(), back->end()), d);
  }
}

TEST_F(MeshBlobAdapterTest, StoreRefusals) {
  auto big = random_bytes(4194305, 3);
  auto small = random_bytes(10, 4);
  auto manifest = ref_of(big);
  auto chunks = manifest.as_manifest()->chunks;
  auto wrong_hash = chunks;
  // One flipped bit in the second chunk's hash; the sizes still add up, so the size checks pass
  // and the hash check has to catch it.
  wrong_hash[1].hash[0] ^= 1;
  auto tree = *BlobRef::tree("mesh://t", Encoding::replicated(), Hash{}, 10, 1);
  ManifestRef coded = *manifest.as_manifest();
  coded.encoding = Encoding::rs(10, 4);
  auto rs = BlobRef::from_checked_form(coded);
  // The span does not own its bytes, so the payload vectors are declared before the table and stay
  // unchanged while it is in use.
  struct Case {
    BlobRef ref;
    std::span<const uint8_t> data;
    std::string text;
  };
  // Exactly the largest payload that belongs in a Small reference, which makes a Manifest of it a
  // refusal.
  std::vector<uint8_t> threshold(4194304, 7);
  std::vector<ChunkRef> one_chunk = {ChunkRef{hash::blake3(threshold), 4194304}};
  // References list every chunk of their total, so a count mismatch cannot
  // be built; the hash check stands for the per-chunk checks.
  std::vector<Case> cases = {
      {tree, small, "mesh blob: store(BlobRef::Tree, &[u8]) is not supported; use store_stream for Tree blobs"},
      {BlobRef::small("u", hash::blake3(small), 11), small, "mesh blob: Small size mismatch: declared 11, actual 10"},
      {rs, big, "mesh blob: encoding ReedSolomon { k: 10, m: 4 } is reserved for v0.3 and not supported by the v0.2 store path"},
      {manifest, small, "mesh blob: Manifest total_size mismatch: declared 4194305, actual 10"},
      {*BlobRef::manifest(one_chunk, "u"), threshold,
       "mesh blob: Manifest with payload ≤ chunk threshold; caller should have produced BlobRef::Small"},
      {*BlobRef::manifest(wrong_hash, "u"), big, "mesh blob: chunk 1 hash mismatch"},
  };
  for (const auto& c : cases) {
    auto r = store(c.ref, c.data);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, "blob backend error: " + c.text);
  }
  // The declared size is right, so this case gets past the size check and reaches the digest. It
  // stands outside the table because its error is of another kind.
  auto mismatch = store(BlobRef::small("u", Hash{}, 10), small);
  EXPECT_EQ(mismatch.error().kind, BlobErrorKind::HashMismatch);
  EXPECT_EQ(adapter->metrics().get(BlobMetrics::kBlobsStored), 0u);
  // The Manifest with one wrong hash has a correct first chunk, and even that one is not in the
  // index: all hashes are checked before the first write.
  EXPECT_EQ(adapter->chunk_store().index().zero_refcount(), 0u);  // nothing written
}

TEST_F(MeshBlobAdapterTest, AManifestStoreRunsEveryWriteAndAnswersTheFirstFailure) {
  // Chunks 3 and 7 already have channels holding a first event of another
  // length, so their writes fail; every other write still runs.
  auto data = random_bytes(9 * 4194304 + 5, 12);
  auto ref = ref_of(data);
  const auto& chunks = ref.as_manifest()->chunks;
  ASSERT_EQ(chunks.size(), 10u);
  for (size_t bad : {3u, 7u}) {
    std::vector<uint8_t> other = {1, 2, 3};
    // The planting works because a chunk store with no channel yet takes the bytes without
    // comparing them to the hash.
    ASSERT_TRUE(rt.block_on(adapter->store_chunk(chunks[bad].hash, other)));
  }
  auto r = store(ref, data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlobErrorKind::HashMismatch);
  // Both planted chunks fail, and the answer is the one with the lower index, whichever write
  // ended first, so the error is the same on every run.
  EXPECT_EQ(r.error().message,
            "blob hash mismatch (expected " + hash_hex(chunks[3].hash) + ", got " + std::string(64, '0') + ")");
  // The planted channels keep their one event and each other chunk gained its own, which shows
  // that no write was skipped after a failure.
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(events(chunks[i].hash), 1u) << i;
  EXPECT_EQ(adapter->metrics().get(BlobMetrics::kBlobsStored), 0u);
  EXPECT_EQ(adapter->chunk_store().in_flight(), 0u);
  // A whole fetch of a reference whose chunks 2 and 5 are missing fails with
  // the lower one.
  auto missing = chunks;
  missing[2].hash = filled_hash(2);
  missing[5].hash = filled_hash(5);
  auto fetched = rt.block_on(adapter->fetch(*BlobRef::manifest(missing, "u")));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "blob not found: mesh://" + hash_hex(filled_hash(2)));
}

TEST_F(MeshBlobAdapterTest, BulkFetchCapIsExactlyTwoHundredFiftySixMebibytes) {
  // Sixty-four references to one stored 4 MiB chunk make 256 MiB without
  // storing 256 MiB.
  auto chunk = random_bytes(4194304, 7);
  Hash h = hash::blake3(chunk);
  ASSERT_TRUE(rt.block_on(adapter->store_chunk(h, chunk)));
  // 64 times 4194304 is 268435456, exactly the cap, and the cap itself is still allowed.
  std::vector<ChunkRef> refs(64, ChunkRef{h, 4194304});
  auto at_cap = *BlobRef::manifest(refs, "mesh://cap");
  auto got = rt.block_on(adapter->fetch(at_cap));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), 268435456u);
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), got->end() - 4194304));
  // Lets go of the 256 MiB before the next fetch; clearing alone would keep the capacity.
  got->clear();
  got->shrink_to_fit();
  // One more byte makes 268435457. This chunk was never stored, so the cap error also shows that
  // the declared total is checked before any chunk is read.
  refs.push_back(ChunkRef{hash::blake3(std::vector<uint8_t>{1}), 1});
  auto over = rt.block_on(adapter->fetch(*BlobRef::manifest(refs, "mesh://cap")));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "blob backend error: mesh blob: Manifest total_size 268435457 exceeds bulk-fetch cap 268435456; use "
            "fetch_range or per-chunk fetch_chunk for large payloads");
  // The refused fetch is not counted.
  EXPECT_EQ(adapter->metrics().get(BlobMetrics::kBlobsFetched), 1u);
}

TEST_F(MeshBlobAdapterTest, FetchChecksEachChunkLength) {
  auto data = random_bytes(4194305, 8);
  auto ref = ref_of(data);
  ASSERT_TRUE(store(ref, data));
  auto chunks = ref.as_manifest()->chunks;
  // A tail chunk of one byte stored; a reference that declares it as two.
  std::vector<uint8_t> two = {data.back(), 0};
  Hash h2 = hash::blake3(two);
  ASSERT_TRUE(rt.block_on(adapter->store_chunk(h2, std::vector<uint8_t>{data.back(), 0})));
  auto lying = chunks;
  // The hash still fits the stored byte, so the chunk passes its digest check and only the
  // comparison of 1 byte with the declared 2 can refuse it.
  lying[1] = ChunkRef{chunks[1].hash, 2};
  auto bad = BlobRef::manifest(lying, "u");
  ASSERT_TRUE(bad);
  auto r = rt.block_on(adapter->fetch(*bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "blob backend error: mesh blob: chunk " + hash_hex(chunks[1].hash) +
                                   " fetched size 1 != declared 2");
}

TEST_F(MeshBlobAdapterTest, FetchRangeTextsAndBoundaries) {
  auto data = random_bytes(4194305 + 100, 9);
  auto ref = ref_of(data);
  ASSERT_TRUE(store(ref, data));
  // Never stored: an empty range must be answered without looking for the chunk.
  auto never = BlobRef::small("u", filled_hash(3), 10);
  EXPECT_EQ(*range(never, 4, 4), Bytes{});
  EXPECT_EQ(range(ref, 5, 3).error().message, "blob backend error: mesh blob: range.start (5) > range.end (3)");
  // The range also runs far past the blob's 4194405 bytes, yet the error is about its length: the
  // cap per call is checked before the blob's end.
  EXPECT_EQ(range(ref, 0, 1073741825).error().message,
            "blob backend error: mesh blob: range length 1073741825 exceeds per-call cap 1073741824 (page through "
            "smaller slices for streaming reads)");
  // Takes the last 4 bytes of the first chunk and the first 6 of the second. The end is exclusive.
  auto across = range(ref, 4194300, 4194310);
  ASSERT_TRUE(across);
  EXPECT_EQ(*across, Bytes(data.begin() + 4194300, data.begin() + 4194310));
  auto tail = rt.block_on(adapter->exists(ref));
  EXPECT_TRUE(*tail);

  std::vector<uint8_t> few = {1, 2, 3};
  auto small = BlobRef::small("u", hash::blake3(few), 3);
  ASSERT_TRUE(store(small, few));
  EXPECT_EQ(*range(small, 1, 3), (Bytes{2, 3}));
  EXPECT_EQ(range(small, 0, 4).error().message, "blob backend error: mesh blob: range.end 4 exceeds Small size 3");
  // The reference claims 5 bytes and 3 are stored. The range fits the claim, so the shortfall only
  // shows when the chunk is read, and it has an error kind of its own.
  auto claims_more = BlobRef::small("u", hash::blake3(few), 5);
  auto short_read = range(claims_more, 0, 5);
  EXPECT_EQ(short_read.error().kind, BlobErrorKind::ChunkTooShort);
  // No such tree is stored, so both refusals below must come before the root is read.
  auto tree = *BlobRef::tree("mesh://t", Encoding::replicated(), filled_hash(1), 10, 1);
  EXPECT_EQ(range(tree, 0, 11).error().message,
            "blob backend error: mesh blob: range.end 11 exceeds Tree total_size 10");
  EXPECT_EQ(rt.block_on(adapter->fetch(tree)).error().message,
            "blob backend error: mesh blob: fetch(BlobRef::Tree) is not supported; use fetch_range for Tree blobs");
}

TEST_F(MeshBlobAdapterTest, ExistsStopsAtTheFirstMissingChunk) {
  // The third of four chunks is left out. The fourth is stored, so a probe of it would have found
  // its channel and put it in the cache; its absence there proves that the search stopped.
  std::vector<ChunkRef> refs;
  for (int i = 0; i < 4; ++i) {
    auto d = random_bytes(4194304, 20 + i);
    refs.push_back({hash::blake3(d), 4194304});
    if (i != 2) {
      ASSERT_TRUE(rt.block_on(adapter->store_chunk(refs.back().hash, d)));
    }
  }
  auto fresh = make(redex, true);  // an empty cache records what is probed
  EXPECT_FALSE(*rt.block_on(fresh->exists(*BlobRef::manifest(refs, "u"))));
  EXPECT_TRUE(fresh->channels().cached(refs[1].hash));
  EXPECT_FALSE(fresh->channels().cached(refs[3].hash));  // never probed
}

TEST_F(MeshBlobAdapterTest, HeatDecaysOverTau) {
  auto a = make(redex, false, std::chrono::seconds(10));
  std::vector<uint8_t> d = {4, 5, 6};
  auto ref = BlobRef::small("u", hash::blake3(d), 3);
  ASSERT_TRUE(rt.block_on(a->store(ref, d)));
  // Storing a chunk gives it no heat; the first fetch does.
  EXPECT_FALSE(a->heat(ref.hash()));
  ASSERT_TRUE(rt.block_on(a->fetch(ref)));
  clock->advance_ns(10'000'000'000);
  ASSERT_TRUE(rt.block_on(a->fetch_range(ref, 0, 1)));
  // The first fetch left a heat of 1. Ten seconds are one tau, so it has decayed to 1/e, and the
  // second fetch adds 1, making about 1.368. A range over part of the chunk counts as a full
  // touch.
  EXPECT_DOUBLE_EQ(*a->heat(ref.hash()), 1 + std::exp(-1.0));
  // 641 seconds are 64.1 tau, just past the 640 at which an entry is dropped, so the next fetch
  // starts again from 1.
  clock->advance_ns(641'000'000'000);  // beyond 64 tau: forgotten
  ASSERT_TRUE(rt.block_on(a->fetch(ref)));
  EXPECT_DOUBLE_EQ(*a->heat(ref.hash()), 1.0);
  EXPECT_FALSE(adapter->heat(ref.hash()));  // no table on the default adapter
}

TEST(OverflowConfig, DocumentTable) {
  EXPECT_EQ(overflow_json(OverflowConfig{}),
            R"({"enabled":false,"high_water_ratio":0.85,"low_water_ratio":0.7,"max_pushes_per_tick":16,"scope":"mesh","tick_interval_ms":30000})");
  struct Case {
    std::string text;
    std::optional<std::string> json;  // nothing: refused
  };
  const std::string defaults = overflow_json(OverflowConfig{});
  // An empty text means the defaults, but blanks alone are refused. Keys are case-sensitive and
  // unknown ones are ignored, while a key given twice is refused. Scope names match in any case.
  // An array sets the fields by position: missing ones at the end keep their defaults, and one too
  // many is refused. Equal water marks are allowed.
  std::vector<Case> cases = {
      {"", defaults},
      {" ", std::nullopt},
      {R"({"enabled":true})", R"({"enabled":true,"high_water_ratio":0.85,"low_water_ratio":0.7,"max_pushes_per_tick":16,"scope":"mesh","tick_interval_ms":30000})"},
      {R"( {"scope":"REGION"} )", R"({"enabled":false,"high_water_ratio":0.85,"low_water_ratio":0.7,"max_pushes_per_tick":16,"scope":"region","tick_interval_ms":30000})"},
      {R"({"scope":""})", std::nullopt},
      {R"({"scope":"planet"})", std::nullopt},
      {R"({"enabled":null})", std::nullopt},
      {R"({"high_water_ratio":null})", defaults},
      {R"({"high_water_ratio":1})", R"({"enabled":false,"high_water_ratio":1,"low_water_ratio":0.7,"max_pushes_per_tick":16,"scope":"mesh","tick_interval_ms":30000})"},
      {R"({"max_pushes_per_tick":-1})", std::nullopt},
      {R"({"max_pushes_per_tick":1.5})", std::nullopt},
      {R"({"other":[1,2],"Enabled":true})", defaults},
      {R"({"enabled":true,"enabled":false})", std::nullopt},
      {R"([true,0.9,0.5,3,"node",10])", R"({"enabled":true,"high_water_ratio":0.9,"low_water_ratio":0.5,"max_pushes_per_tick":3,"scope":"node","tick_interval_ms":10})"},
      {R"([true])", R"({"enabled":true,"high_water_ratio":0.85,"low_water_ratio":0.7,"max_pushes_per_tick":16,"scope":"mesh","tick_interval_ms":30000})"},
      {R"([true,0.9,0.5,3,"node",10,1])", std::nullopt},
      {"null", std::nullopt},
      {"5", std::nullopt},
      {"{} x", std::nullopt},
      // Settings no tick can run with.
      {R"({"tick_interval_ms":0})", std::nullopt},
      {R"({"high_water_ratio":0.5,"low_water_ratio":0.6})", std::nullopt},
      {R"({"high_water_ratio":0.6,"low_water_ratio":0.6})", R"({"enabled":false,"high_water_ratio":0.6,"low_water_ratio":0.6,"max_pushes_per_tick":16,"scope":"mesh","tick_interval_ms":30000})"},
  };
  for (const auto& c : cases) {
    auto r = parse_overflow_json(c.text);
    if (!c.json) {
      EXPECT_FALSE(r) << c.text;
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    // Compared as text after writing the record out again, so each accepted case pins every field,
    // including those the input left out.
    EXPECT_EQ(overflow_json(*r), *c.json) << c.text;
  }
}

TEST_F(MeshBlobAdapterTest, OverflowRecordIsStoredAndReported) {
  EXPECT_FALSE(adapter->overflow_active());
  OverflowConfig bad;
  bad.tick_interval_ms = 0;
  auto refused = adapter->set_overflow(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "tick_interval_ms must be greater than 0");
  // The refused settings must not have replaced the record, not even in part.
  EXPECT_EQ(adapter->overflow(), OverflowConfig{});
  MeshBlobAdapterOptions o;
  o.overflow = bad;
  // Creation applies the same check, so an adapter cannot start with settings that it would refuse
  // later.
  EXPECT_FALSE(MeshBlobAdapter::create(redex, o));
  // The record itself takes any two ratios; only the C document compares them.
  OverflowConfig band;
  band.low_water_ratio = 0.9;
  band.high_water_ratio = 0.5;
  ASSERT_TRUE(adapter->set_overflow(band));
  EXPECT_EQ(adapter->overflow(), band);
  ASSERT_TRUE(adapter->set_overflow(OverflowConfig{}));
  // Changes only the flag inside the record. The active state is a separate atomic, so it stays
  // false here even though the record says enabled.
  adapter->set_overflow_enabled(true);
  EXPECT_TRUE(adapter->overflow().enabled);
  EXPECT_FALSE(adapter->overflow_active());
}

}  // namespace
}  // namespace orv::blob
