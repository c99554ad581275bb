/*
 * Checks how SnapshotReassembler joins, refuses, replaces and reclaims chunks. Most tests go
 * through a fixture whose filter reads a set of expected origins and whose clock the test advances
 * itself. They feed chunks through add, then compare the returned snapshot or refusal and often
 * pending_bytes and daemon_count too, so a slip in the accounting shows as well as a wrong result.
 * The last test does without the fixture and shares one reassembler between three threads.
 */
#include "compute/snapshot_reassembly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace orv::compute {
namespace {

using Bytes = std::vector<uint8_t>;
using K = SnapshotReassemblyError::Kind;
// This origin and the next fall into different shards (2748 % 16 is 12, then 13), so the two
// daemons share only the global total and the sweep.
constexpr uint64_t kOrigin = 0xabc;

// Members are built in declaration order, so clock and expected must stay above r, which uses
// both. The filter captures this, which ties it to the fixture's address; the deleted copy of r
// keeps a fixture from being copied or moved.
struct ReassemblyFixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::set<uint64_t> expected{kOrigin, kOrigin + 1};
  SnapshotReassembler r;
  explicit ReassemblyFixture(SnapshotReassemblyLimits limits = {})
      : r([this](uint64_t o) { return expected.count(o) > 0; }, clock, limits) {}

  // The span points into the caller's vector, often a temporary gone after the statement, so r can
  // keep a chunk only by copying its bytes.
  auto add(uint32_t index, uint32_t total, const Bytes& bytes, uint64_t seq = 10, uint64_t origin = kOrigin) {
    return r.add(SnapshotChunk{origin, seq, index, total, bytes});
  }
};

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// Some rows break several rules at once, and the expected error shows which check wins. The first
// has an unknown origin (0x999 is 2457), a total of 0 and no bytes, yet only the origin is
// reported. The third asks for index 900000 of 700001, so the cap on the total is tested before
// the index range.
TEST(SnapshotReassembly, RefusalsInOrderAndNothingStored) {
  struct Case {
    const char* name;
    uint64_t origin;
    uint32_t index, total;
    size_t len;
    std::string debug;
  };
  const Case cases[] = {
      {"unexpected origin first", 0x999, 5, 0, 0, "UnexpectedOrigin { daemon_origin: 2457 }"},
      {"total 0", kOrigin, 0, 0, 10, "ZeroTotalChunks"},
      {"total 700001", kOrigin, 900000, 700001, 10, "TotalChunksTooLarge { total_chunks: 700001 }"},
      {"index at total", kOrigin, 2, 2, 10, "ChunkIndexOutOfRange { chunk_index: 2, total_chunks: 2 }"},
      {"empty chunk", kOrigin, 0, 2, 0, "ChunkTooLarge { len: 0 }"},
      {"7001-byte chunk", kOrigin, 0, 2, 7001, "ChunkTooLarge { len: 7001 }"},
  };
  ReassemblyFixture f;
  for (const auto& c : cases) {
    auto res = f.add(c.index, c.total, filled(c.len, 1), 10, c.origin);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().debug(), c.debug) << c.name;
  }
  EXPECT_EQ(f.r.daemon_count(), 0u);
  EXPECT_EQ(f.r.pending_bytes(), 0u);
}

TEST(SnapshotReassembly, AnyOrderReassemblesByIndexAndReplacementsCount) {
  ReassemblyFixture f;
  ASSERT_EQ(f.add(2, 3, {5, 6}).value(), std::nullopt);
  ASSERT_EQ(f.add(0, 3, filled(7000, 1)).value(), std::nullopt);
  // A repeated index replaces the earlier bytes.
  ASSERT_EQ(f.add(2, 3, {7}).value(), std::nullopt);
  // The one-byte repeat took the place of the two bytes at index 2, so the charge is 7000 + 1
  // bytes plus 64 for each of two chunks, 7129 in all.
  EXPECT_EQ(f.r.pending_bytes(), 7001u + 2 * SnapshotReassembler::kChunkOverhead);
  // Fourth call but third distinct index: the repeat must not have counted towards completion.
  auto done = f.add(1, 3, {3, 4});
  ASSERT_TRUE(done && *done);
  Bytes want = filled(7000, 1);
  want.insert(want.end(), {3, 4, 7});
  EXPECT_EQ(**done, want);
  EXPECT_EQ(f.r.pending_bytes(), 0u);
}

TEST(SnapshotReassembly, SingleChunkCompletesWithoutBuffering) {
  ReassemblyFixture f;
  auto done = f.add(0, 1, {1, 2, 3});
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, (Bytes{1, 2, 3}));
  EXPECT_EQ(f.r.daemon_count(), 0u);
}

TEST(SnapshotReassembly, SequenceFloorAndSupersession) {
  ReassemblyFixture f;
  ASSERT_TRUE(f.add(0, 2, {1}, 10));
  // A newer snapshot silently discards the older partial one.
  ASSERT_TRUE(f.add(0, 2, {2}, 11));
  // Only the chunk of seq 11 is still charged, 1 + 64 = 65.
  EXPECT_EQ(f.r.pending_bytes(), 1u + SnapshotReassembler::kChunkOverhead);
  auto stale = f.add(1, 2, {9}, 10);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().debug(), "StaleSeqThrough { got: 10, latest: 11 }");
  auto mismatch = f.add(1, 3, {9}, 11);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().debug(), "TotalChunksMismatch { got: 3, expected: 2 }");
  // A one-chunk snapshot gets no shortcut past the checks: seq 11 is pending with two chunks, so a
  // total of 1 is refused and the partial snapshot survives to be completed below.
  auto single = f.add(0, 1, {9}, 11);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().debug(), "TotalChunksMismatch { got: 1, expected: 2 }");
  auto done = f.add(1, 2, {3}, 11);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, (Bytes{2, 3}));
}

TEST(SnapshotReassembly, StalePartialSnapshotsAreReclaimed) {
  ReassemblyFixture f;
  ASSERT_TRUE(f.add(0, 2, {1}, 10));
  ASSERT_TRUE(f.add(0, 3, {1}, 5, kOrigin + 1));
  f.clock->advance_ns(299'000'000'000ULL);
  EXPECT_EQ(f.r.sweep(), 0u);
  // 299 s plus 1 s is exactly the default stale_after_ns, so reaching the limit already counts as
  // stale.
  f.clock->advance_ns(1'000'000'000ULL);
  // The next chunk of the daemon finds its old partial snapshot gone.
  auto fresh = f.add(1, 2, {2}, 10);
  // Had chunk 0 survived, this chunk 1 of 2 would have completed the snapshot; nullopt shows that
  // it was dropped.
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, std::nullopt);
  // The other daemon's is reclaimed by the sweep; its floor stays.
  EXPECT_EQ(f.r.sweep(), 1u);
  EXPECT_EQ(f.r.daemon_count(), 2u);
  EXPECT_EQ(f.r.pending_bytes(), 1u + SnapshotReassembler::kChunkOverhead);
  // The chunk added above started a new age for kOrigin, so its partial snapshot needs another
  // full 300 s to go stale.
  f.clock->advance_ns(300'000'000'000ULL);
  EXPECT_EQ(f.r.sweep(), 1u);
  EXPECT_EQ(f.r.daemon_count(), 2u);
  EXPECT_EQ(f.r.pending_bytes(), 0u);
}

// However long a sender pauses, an older snapshot than the newest seen is
// refused until the snapshot completes or the migration fails.
TEST(SnapshotReassembly, TheSeqThroughFloorOutlivesStaleSnapshots) {
  struct Case {
    const char* name;
    uint64_t pause_ns;
    bool sweep;
  };
  const Case cases[] = {
      {"just short of stale, next chunk", 299'000'000'000ULL, false},
      {"stale, next chunk", 300'000'000'000ULL, false},
      {"stale, swept first", 300'000'000'000ULL, true},
      {"an hour, swept first", 3600'000'000'000ULL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReassemblyFixture f;
    ASSERT_TRUE(f.add(0, 2, {1}, 10));
    ASSERT_TRUE(f.add(0, 2, {2}, 11));
    f.clock->advance_ns(c.pause_ns);
    if (c.sweep) f.r.sweep();
    auto stale = f.add(0, 2, {3}, 10);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().debug(), "StaleSeqThrough { got: 10, latest: 11 }");
    // A one-chunk snapshot is held to the same floor, although it would never need buffering.
    auto single = f.add(0, 1, {3}, 10);
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().kind, K::StaleSeqThrough);
    // The floor itself is accepted, and a completed snapshot leaves no floor.
    ASSERT_TRUE(f.add(0, 2, {4}, 11));
    auto done = f.add(1, 2, {5}, 11);
    ASSERT_TRUE(done && *done);
    f.r.remove(kOrigin);
    EXPECT_TRUE(f.add(0, 2, {6}, 3));
  }
  // A refused first chunk still raises the floor.
  SnapshotReassemblyLimits limits;
  limits.max_pending_bytes = 10;
  ReassemblyFixture f(limits);
  auto over = f.add(0, 2, filled(11, 1), 7);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, K::TooManyPendingBytes);
  auto older = f.add(0, 2, {1}, 6);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().debug(), "StaleSeqThrough { got: 6, latest: 7 }");
}

TEST(SnapshotReassembly, PerSnapshotAndGlobalCaps) {
  SnapshotReassemblyLimits limits;
  limits.max_pending_bytes = 14000;
  limits.max_total_pending_bytes = 20000;
  ReassemblyFixture f(limits);
  // Two chunks of 7000 fill the 14000 cap exactly, so this cap counts bare bytes without the 64
  // per chunk.
  ASSERT_TRUE(f.add(0, 3, filled(7000, 1)));
  ASSERT_TRUE(f.add(1, 3, filled(7000, 1)));
  auto over = f.add(2, 3, filled(1, 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().debug(), "TooManyPendingBytes { buffered: 14000, incoming: 1, cap: 14000 }");
  // The other daemon reaches the global cap; its refused first chunk buffers
  // nothing and leaves only its seq_through floor.
  auto total = f.add(0, 2, filled(7000, 2), 1, kOrigin + 1);
  // kOrigin holds 14000 + 128 = 14128; this chunk would add 7064 and make 21192, over the global
  // cap of 20000.
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().kind, K::TooManyPendingBytesTotal);
  EXPECT_EQ(f.r.daemon_count(), 2u);
  EXPECT_EQ(f.r.pending_bytes(), 14000u + 2 * SnapshotReassembler::kChunkOverhead);
  f.r.remove(kOrigin);
  EXPECT_EQ(f.r.pending_bytes(), 0u);
  ASSERT_TRUE(f.add(0, 2, filled(7000, 2), 1, kOrigin + 1));
}

TEST(SnapshotReassembly, UnknownOriginsAllocateNothing) {
  ReassemblyFixture f;
  for (uint64_t o = 1; o <= 100000; ++o) {
    // The shift puts the lowest origin at 1048576, clear of the expected 2748 and 2749.
    auto res = f.add(0, 2, {1}, 1, o << 20);
    ASSERT_FALSE(res);
  }
  EXPECT_EQ(f.r.daemon_count(), 0u);
  EXPECT_EQ(f.r.pending_bytes(), 0u);
}

}  // namespace
}  // namespace orv::compute

namespace orv::compute {
namespace {

TEST(SnapshotReassembly, ConcurrentDaemonsKeepTheAccountingExact) {
  auto clock = std::make_shared<ManualClock>();
  SnapshotReassembler r([](uint64_t) { return true; }, clock);
  std::vector<std::thread> threads;
  std::atomic<int> completed{0};
  for (uint64_t t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t d = 0; d < 50; ++d) {
        // No two threads share an origin, but each range of 50 covers all 16 shards, so the
        // threads do meet at the shard locks and the total.
        const uint64_t origin = t * 1000 + d;
        for (uint32_t i = 0; i < 4; ++i) {
          auto res = r.add(SnapshotChunk{origin, 1, i, 4, Bytes(100, static_cast<uint8_t>(i))});
          // A failed ASSERT returns from this lambda only, so the thread stops early and the count
          // of 150 below fails too.
          ASSERT_TRUE(res);
          if (*res) {
            EXPECT_EQ((*res)->size(), 400u);
            ++completed;
          }
        }
        // The clock stands still, so a sweep must drop nothing even while other threads hold
        // half-built snapshots; a wrong drop would leave completed below 150.
        if (d % 7 == 0) r.sweep();
        r.remove(origin);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(completed.load(), 150);
  EXPECT_EQ(r.pending_bytes(), 0u);
  EXPECT_EQ(r.daemon_count(), 0u);
}

}  // namespace
}  // namespace orv::compute
