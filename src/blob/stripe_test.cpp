/*
 * Feeds chunks to a striper and checks the stripes it closes, then checks the rules and wire form
 * of a stripe block. A stripe closes on its k-th data chunk and comes back with its parity, while
 * a tail shorter than k leaves through finish without any. Parity buffers may be returned with
 * recycle, and the results must not depend on what those buffers held.
 */
#include "blob/stripe.h"

#include <gtest/gtest.h>

namespace orv::blob {
namespace {

std::shared_ptr<const std::vector<uint8_t>> bytes(size_t n, uint8_t fill) {
  return std::make_shared<const std::vector<uint8_t>>(n, fill);
}

TreeChunk data_chunk(const std::vector<uint8_t>& b) { return {hash::blake3(b), static_cast<uint32_t>(b.size()), {}}; }
// The zero hash and size of 1 are placeholders; the tests using this chunk look only at its role
// and position.
TreeChunk parity_chunk(uint8_t i) { return {Hash{}, 1, i}; }

TEST(RsStriper, ClosesAStripeOnTheKthChunk) {
  auto striper = *RsStriper::create(3, 2);
  auto a = bytes(5, 1), b = bytes(9, 2), c = bytes(2, 3);
  // The result has two layers: the outer one tells success from error, the inner one is empty
  // while the stripe is still open.
  EXPECT_FALSE(*striper.push_chunk(a, data_chunk(*a)));
  EXPECT_FALSE(*striper.push_chunk(b, data_chunk(*b)));
  EXPECT_EQ(striper.open_bytes(), 14u);
  auto closed = striper.push_chunk(c, data_chunk(*c));
  ASSERT_TRUE(closed && *closed);
  const ClosedStripe& s = **closed;
  EXPECT_EQ(s.block.encoding, Encoding::rs(3, 2));
  ASSERT_EQ(s.block.chunks.size(), 5u);
  // The block keeps each chunk's real length, 5, 9 and 2, although parity is computed over shards
  // padded to the longest, 9.
  EXPECT_EQ(s.block.chunks[0].size, 5u);
  EXPECT_EQ(s.block.chunks[1].size, 9u);
  EXPECT_EQ(s.block.chunks[2].size, 2u);
  ASSERT_EQ(s.parity.size(), 2u);
  for (uint8_t i = 0; i < 2; ++i) {
    EXPECT_EQ(s.parity[i].size(), 9u);
    // Parity follows the three data chunks, at positions 3 and 4, and its own index starts again
    // at 0.
    EXPECT_EQ(s.block.chunks[3 + i], (TreeChunk{hash::blake3(s.parity[i]), 9, i}));
  }
  EXPECT_EQ(striper.open_chunks(), 0u);
  EXPECT_EQ(striper.stripes_closed(), 1u);
}

// Stripe after stripe of one striper, its parity handed back each time:
// short chunks are padded with zeros whatever the reused buffers held, so
// every stripe's parity is what a fresh striper computes.
TEST(RsStriper, RecycledBuffersGiveTheParityOfAFreshStriper) {
  auto striper = *RsStriper::create(3, 2);
  // The longest chunk sits in a different place in the middle stripes, and the last stripe needs
  // shards of 30 bytes after three of 40, so stale bytes would show in the padding or the length.
  const std::vector<std::vector<size_t>> stripes = {{40, 40, 40}, {9, 40, 3}, {1, 2, 40}, {17, 5, 30}};
  // The fill runs on across stripes, giving the twelve chunks the values 1 to 12, so leftovers
  // from an earlier stripe cannot pass for the right data.
  uint8_t fill = 1;
  for (const auto& sizes : stripes) {
    // A new striper for each stripe has no recycled buffers, which makes its parity the reference.
    auto fresh = *RsStriper::create(3, 2);
    std::optional<ClosedStripe> ours, theirs;
    for (size_t n : sizes) {
      auto b = bytes(n, fill++);
      ours = *striper.push_chunk(b, data_chunk(*b));
      theirs = *fresh.push_chunk(b, data_chunk(*b));
    }
    ASSERT_TRUE(ours && theirs);
    EXPECT_EQ(ours->parity, theirs->parity);
    EXPECT_EQ(ours->block, theirs->block);
    // Scribbled over, as a store may leave them, then handed back.
    for (auto& p : ours->parity) std::fill(p.begin(), p.end(), uint8_t(0xEE));
    striper.recycle(std::move(ours->parity));
  }
}

TEST(RsStriper, EmptyChunksGiveShardsOfOneByte) {
  auto striper = *RsStriper::create(2, 1);
  auto e = bytes(0, 0);
  (void)striper.push_chunk(e, data_chunk(*e));
  auto closed = striper.push_chunk(e, data_chunk(*e));
  ASSERT_TRUE(closed && *closed);
  // The longest chunk has length 0 here, yet the shard length does not drop below 1.
  EXPECT_EQ((*closed)->parity[0].size(), 1u);
}

TEST(RsStriper, RefusesParityAndFinishesReplicated) {
  auto striper = *RsStriper::create(3, 2);
  auto a = bytes(4, 1);
  (void)striper.push_chunk(a, data_chunk(*a));
  auto refused = striper.push_chunk(a, parity_chunk(0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "blob backend error: RsStriper::push_chunk received a non-data chunk; striper only accepts Data role "
            "chunks (parity is computed internally)");
  // The refused chunk leaves the open stripe as it was, so finish still returns the first chunk
  // alone.
  EXPECT_EQ(striper.open_chunks(), 1u);
  auto tail = striper.finish();
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->block.encoding, Encoding::replicated());
  EXPECT_EQ(tail->block.chunks, std::vector<TreeChunk>{data_chunk(*a)});
  EXPECT_TRUE(tail->parity.empty());
  // The first finish took the tail, so nothing is left to return.
  EXPECT_FALSE(striper.finish());
}

TEST(StripeBlock, Validation) {
  TreeChunk d{Hash{}, 1, {}};
  struct Case {
    StripeBlock block;
    const char* message;
  };
  // The first case has the right counts, two data and one parity, so only the order of roles can
  // fail it. The others have a missing or surplus role.
  const Case cases[] = {
      {{Encoding::rs(2, 1), {d, parity_chunk(0), d}},
       "blob ref decode failed: StripeBlock(RS): chunk at position 1 should be Data, got Parity"},
      {{Encoding::rs(2, 1), {d, d}}, "blob ref decode failed: StripeBlock(RS k=2, m=1) has 2 data + 0 parity; expected 2 + 1"},
      {{Encoding::replicated(), {}}, "blob ref decode failed: StripeBlock(Replicated) has no data chunks"},
      {{Encoding::replicated(), {d, parity_chunk(0)}},
       "blob ref decode failed: StripeBlock(Replicated) has 1 parity chunks; expected 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.block.validate().error().message, c.message);
  StripeBlock ok{Encoding::rs(2, 1), {d, d, parity_chunk(0)}};
  EXPECT_TRUE(ok.validate());
  std::vector<uint8_t> wire;
  ASSERT_TRUE(codec::encode(ok, wire));
  auto back = decode_stripe_block(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ok);
  EXPECT_EQ(decode_stripe_block(std::vector<uint8_t>{1, 2}).error().message,
            "blob ref decode failed: StripeBlock decode failed: Hit the end of buffer, expected more data");
}

}  // namespace
}  // namespace orv::blob
