/*
 * Checks the payload helpers against an outside hash tool, around the 4 MiB cut, and by the exact
 * text of their errors. The data comes from random_bytes with a fixed seed per test. Plans made by
 * check_payload_cap are fed through plan_ref into resolve_payload, so the write and read sides are
 * tested against each other.
 */
#include "blob/payload.h"

#include <gtest/gtest.h>

#include "blob/test_support.h"

namespace orv::blob {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// Every address the helpers compute equals b3sum's, at the sizes where the
// hash's own structure changes (1 KiB chunks, 128 KiB, the 4 MiB cut).
TEST(Payload, AddressesEqualB3sum) {
  orv::testing::TempDir dir;
  // The first nine sizes give one piece apiece, 4194305 gives two and 64 MiB gives sixteen, so 27
  // pieces are compared.
  const size_t sizes[] = {0, 1, 1023, 1024, 1025, 131071, 131072, 4194303, 4194304, 4194305, 64 * kMiB};
  auto big = testing::random_bytes(64 * kMiB, 7);
  std::vector<std::vector<uint8_t>> items;
  std::vector<Hash> ours;
  for (size_t n : sizes) {
    // The payloads are prefixes of one random buffer.
    std::span<const uint8_t> payload(big.data(), n);
    auto plan = check_payload_cap(payload);
    ASSERT_TRUE(plan);
    if (auto* s = std::get_if<SmallPlan>(&*plan)) {
      items.emplace_back(payload.begin(), payload.end());
      ours.push_back(s->hash);
    } else {
      for (const PlannedChunk& c : std::get<ChunkedPlan>(*plan).chunks) {
        items.emplace_back(c.bytes.begin(), c.bytes.end());
        ours.push_back(c.hash);
      }
    }
  }
  // The comparison goes by position, which is why items and ours are filled in step above.
  EXPECT_EQ(ours, testing::b3sum_all(dir.path(), items));
}

TEST(Payload, PlanShapes) {
  auto data = testing::random_bytes(4194305, 1);
  // Exactly 4 MiB is the largest payload that stays in one piece; one byte more makes a second
  // chunk of size 1.
  auto small = check_payload_cap(std::span<const uint8_t>(data).first(4194304));
  ASSERT_TRUE(small);
  EXPECT_TRUE(std::holds_alternative<SmallPlan>(*small));
  auto two = check_payload_cap(data);
  ASSERT_TRUE(two);
  const auto& c = std::get<ChunkedPlan>(*two);
  ASSERT_EQ(c.chunks.size(), 2u);
  EXPECT_EQ(c.chunks[0].size, 4194304u);
  EXPECT_EQ(c.chunks[1].size, 1u);
  EXPECT_EQ(c.total, 4194305u);
  auto ref = plan_ref(*two, "m");
  ASSERT_TRUE(ref && ref->as_manifest());
  EXPECT_TRUE(resolve_payload(*ref, data));
}

TEST(Payload, RangeToChunks) {
  // 4 + 4 + 2 MiB, 10 MiB in total. The hashes can stay zero because the range mapping does not
  // read them.
  auto ref = *BlobRef::manifest(std::vector<ChunkRef>{{Hash{}, 4194304}, {Hash{}, 4194304}, {Hash{}, 2097152}}, "m");
  // One byte on either side of the first chunk boundary.
  auto r = byte_range_to_chunks(ref, 4194303, 4194305);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<RangePiece>{{0, 4194303, 4194304}, {1, 0, 1}}));
  r = byte_range_to_chunks(ref, 0, 10 * kMiB);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<RangePiece>{{0, 0, 4194304}, {1, 0, 4194304}, {2, 0, 2097152}}));
  // An empty range at the very end is accepted, since end equals total_size without exceeding it.
  EXPECT_TRUE(byte_range_to_chunks(ref, 10 * kMiB, 10 * kMiB)->empty());
  EXPECT_EQ(byte_range_to_chunks(ref, 0, 10 * kMiB + 1).error().message,
            "blob ref decode failed: range end 10485761 exceeds total_size 10485760");
  EXPECT_EQ(byte_range_to_chunks(ref, 5, 3).error().message, "blob ref decode failed: range start 5 > end 3");
  EXPECT_EQ(byte_range_to_chunks(BlobRef::small("s", Hash{}, 1), 0, 1).error().message,
            "blob ref decode failed: byte_range_to_chunks called on a Small BlobRef");
  EXPECT_EQ(byte_range_to_chunks(*BlobRef::tree("t", {}, Hash{}, 1, 1), 0, 1).error().message,
            "blob ref decode failed: byte_range_to_chunks called on a Tree BlobRef — use the tree-walker path instead");
}

TEST(Payload, ResolvePayloadChecksLayout) {
  auto data = testing::random_bytes(4194304 + 10, 2);
  auto ref = *plan_ref(*check_payload_cap(data), "m");
  auto longer = data;
  longer.push_back(0);
  // Both chunks match their hashes here, so the final length check is what refuses the extra byte.
  EXPECT_EQ(resolve_payload(ref, longer).error().message,
            "blob backend error: manifest reassembled length 4194315 != sum of chunk sizes 4194314");
  auto shorter = data;
  shorter.pop_back();
  // The first chunk passes; the second would end at 4194314, one byte past the buffer.
  EXPECT_EQ(resolve_payload(ref, shorter).error().message,
            "blob backend error: manifest chunk layout overruns fetched buffer: offset 4194304 + size 10 > len 4194313");
  auto damaged = data;
  // One flipped bit in the first chunk leaves the layout valid, so the refusal comes from the
  // hash.
  damaged[5] ^= 1;
  EXPECT_EQ(resolve_payload(ref, damaged).error().kind, BlobErrorKind::HashMismatch);
  EXPECT_EQ(resolve_payload(*BlobRef::tree("t", {}, Hash{}, 1, 1), data).error().kind, BlobErrorKind::Backend);
  // The reference has a zero hash and size 1, so success shows that a Small one is passed without
  // a look at the data.
  EXPECT_TRUE(resolve_payload(BlobRef::small("s", Hash{}, 1), data));
}

}  // namespace
}  // namespace orv::blob
