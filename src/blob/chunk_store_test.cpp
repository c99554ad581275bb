/*
 * Checks that a chunk is appended once, that reads compare the bytes with the hash, and that the
 * ledger follows the stores. The fixture runs the store's coroutines on a test runtime and keeps
 * hold of the in-memory channels, so a test can count entries or change bytes without the store
 * knowing. A hand-moved clock makes the ledger's time differences exact.
 */
#include "blob/chunk_store.h"

#include <gtest/gtest.h>

#include "blob/test_support.h"
#include "common/async.h"
#include "support/test_runtime.h"

namespace orv::blob {
namespace {

struct ChunkStoreTest : ::testing::Test {
  orv::testing::TestRuntime rt{4};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MemoryChunkChannels> channels = std::make_shared<MemoryChunkChannels>();
  // Built from channels and clock, so it must stay declared after them: members are initialised in
  // declaration order.
  ChannelChunkStore store{channels, clock};

  Result<void, BlobError> put(const Hash& h, const std::vector<uint8_t>& data) {
    return rt.block_on(store.store_chunk(h, data));
  }
};

TEST_F(ChunkStoreTest, StoresOnceAndRefreshesTheLedger) {
  std::vector<uint8_t> data = {1, 2, 3};
  Hash h = hash::blake3(data);
  ASSERT_TRUE(put(h, data));
  auto first = *store.index().get(h);
  // 5,000,000 ns are 5 ms, the exact step expected between the two touches below.
  clock->advance_ns(5'000'000);
  ASSERT_TRUE(put(h, data));
  EXPECT_EQ(channels->entries(h), 1u);
  auto second = *store.index().get(h);
  EXPECT_EQ(second.first_seen_ms, first.first_seen_ms);
  EXPECT_EQ(second.last_touched_ms, first.last_touched_ms + 5);
  EXPECT_EQ(second.size, 3u);
  // Two stores of one hash share one ledger entry, and its refcount is still 0.
  EXPECT_EQ(store.gc_pending(), 1u);
  EXPECT_EQ(*rt.block_on(store.read_chunk(h)), data);
  EXPECT_TRUE(*rt.block_on(store.chunk_exists(h)));
}

TEST_F(ChunkStoreTest, ConcurrentStoresOfOneChunkAppendOnce) {
  auto data = testing::random_bytes(300000, 4);
  Hash h = hash::blake3(data);
  std::vector<std::future<Result<void, BlobError>>> stores;
  for (int i = 0; i < 10; ++i) stores.push_back(rt.spawn(store.store_chunk(h, data)));
  for (auto& f : stores) EXPECT_TRUE(f.get());
  EXPECT_EQ(channels->entries(h), 1u);
  EXPECT_EQ(channels->appends(), 1u);
  // Each store drops its lane hold before its result is delivered, so no lane is left here.
  EXPECT_EQ(store.in_flight(), 0u);
}

TEST_F(ChunkStoreTest, OtherLengthUnderTheHashIsRefused) {
  std::vector<uint8_t> four = {1, 2, 3, 4};
  Hash h = hash::blake3(four);
  ASSERT_TRUE(put(h, four));
  auto r = put(h, {1, 2, 3, 4, 5});
  ASSERT_FALSE(r);
  // The 64 zeros are 32 bytes in hex: the refusal comes from the lengths, 5 against 4, and the
  // offered bytes are not hashed.
  EXPECT_EQ(r.error().message, "blob hash mismatch (expected " + hash_hex(h) + ", got " + std::string(64, '0') + ")");
  EXPECT_EQ(channels->entries(h), 1u);
}

TEST_F(ChunkStoreTest, ReadsAreVerified) {
  Hash absent = hash::blake3(std::vector<uint8_t>{9});
  auto r = rt.block_on(store.read_chunk(absent));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "blob not found: mesh://" + hash_hex(absent));
  EXPECT_FALSE(*rt.block_on(store.chunk_exists(absent)));

  std::vector<uint8_t> data = {5, 6};
  Hash h = hash::blake3(data);
  ASSERT_TRUE(put(h, data));
  // Two bytes replace two, so the length check in the next put() passes and only hashing can show
  // the damage.
  channels->overwrite(h, {7, 8});
  auto damaged = rt.block_on(store.read_chunk(h));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, BlobErrorKind::HashMismatch);
  EXPECT_EQ(damaged.error().actual, hash::blake3(std::vector<uint8_t>{7, 8}));
  // Store-if-absent leaves damaged bytes of the right length alone; replace does not.
  ASSERT_TRUE(put(h, data));
  EXPECT_FALSE(rt.block_on(store.read_chunk(h)));
  ASSERT_TRUE(rt.block_on(store.replace_chunk(h, data)));
  EXPECT_EQ(*rt.block_on(store.read_chunk(h)), data);
  // The shared read checks alike.
  auto shared = rt.block_on(store.read_chunk_shared(h));
  ASSERT_TRUE(shared);
  EXPECT_EQ(std::vector<uint8_t>(shared->bytes.begin(), shared->bytes.end()), data);
  channels->overwrite(h, {7, 8});
  EXPECT_EQ(rt.block_on(store.read_chunk_shared(h)).error().kind, BlobErrorKind::HashMismatch);
  EXPECT_EQ(rt.block_on(store.read_chunk_shared(absent)).error().message, "blob not found: mesh://" + hash_hex(absent));
}

}  // namespace
}  // namespace orv::blob
