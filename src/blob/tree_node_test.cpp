/*
 * Checks the node rules, the wire form and the refusals of decode. Small builders make nodes of a
 * chosen size, and each bad node is compared with the exact message it should give, which also
 * pins the order of the checks. The round trip test encodes one node of each kind, reads it back
 * and compares its covered size with a sum worked out by hand.
 */
#include "blob/tree_node.h"

#include <gtest/gtest.h>

#include "blob/test_support.h"

namespace orv::blob {
namespace {

Hash fill_hash(uint8_t fill) { return testing::filled_hash(fill); }

// A size of 0 for each child makes a node that breaks the size rule as well, which serves to show
// which check comes first.
TreeNode internal(size_t n, uint64_t each = 1) {
  InternalNode node;
  for (size_t i = 0; i < n; ++i) node.children.push_back({fill_hash(static_cast<uint8_t>(i)), each});
  return {node};
}

// Every chunk is 10 bytes. Parity hashes start at fill 100 to differ from the data hashes in the
// small stripes used here, and parity indexes start at 0.
StripeBlock rs_stripe(uint8_t k, uint8_t m) {
  StripeBlock s{Encoding::rs(k, m), {}};
  for (uint8_t i = 0; i < k; ++i) s.chunks.push_back({fill_hash(i), 10, {}});
  for (uint8_t i = 0; i < m; ++i) s.chunks.push_back({fill_hash(static_cast<uint8_t>(100 + i)), 10, i});
  return s;
}

// Success becomes a text too, so one kind of comparison serves both outcomes and a mismatch prints
// the actual message.
std::string failure(const TreeNode& n) {
  auto r = n.validate();
  return r ? "<ok>" : r.error().message;
}

TEST(TreeNode, Validation) {
  EXPECT_EQ(failure(internal(128)), "<ok>");
  // Both the count and the sizes are wrong, and the count is reported.
  EXPECT_EQ(failure(internal(129, 0)),
            "blob ref decode failed: TreeNode::Internal child count 129 exceeds fanout cap 128");
  EXPECT_EQ(failure(internal(0)), "blob ref decode failed: TreeNode::Internal must have at least one child");
  // The two sizes add up to exactly 2^64, the smallest sum that no longer fits.
  EXPECT_EQ(failure(TreeNode{InternalNode{{{fill_hash(1), 1ULL << 63}, {fill_hash(2), 1ULL << 63}}}}),
            "blob ref decode failed: TreeNode::Internal subtree_size sum overflowed u64");
  EXPECT_EQ(failure(TreeNode{InternalNode{{{fill_hash(1), 5}, {fill_hash(2), 0}}}}),
            "blob ref decode failed: TreeNode::Internal child 1 has zero subtree_size");
  EXPECT_EQ(failure(TreeNode{LeafNode{{{fill_hash(1), 16777216, {}}}}}), "<ok>");
  EXPECT_EQ(failure(TreeNode{LeafNode{{{fill_hash(1), 16777217, {}}}}}),
            "blob ref decode failed: TreeNode::Leaf chunk 0 size 16777217 exceeds cap 16777216");
  // The two chunks share a hash, which is allowed; only the zero size of the second is refused.
  EXPECT_EQ(failure(TreeNode{LeafNode{{{fill_hash(1), 1, {}}, {fill_hash(1), 0, {}}}}}),
            "blob ref decode failed: TreeNode::Leaf chunk 1 has zero size");
  EXPECT_EQ(failure(TreeNode{LeafNode{}}), "blob ref decode failed: TreeNode::Leaf must have at least one chunk");
  EXPECT_EQ(failure(TreeNode{ErasureLeafNode{}}),
            "blob ref decode failed: TreeNode::ErasureLeaf must have at least one stripe");
  // Each stripe has 14 chunks, so nine give 126, within the cap of 128, and ten give 140.
  EXPECT_EQ(failure(TreeNode{ErasureLeafNode{std::vector<StripeBlock>(9, rs_stripe(10, 4))}}), "<ok>");
  EXPECT_EQ(failure(TreeNode{ErasureLeafNode{std::vector<StripeBlock>(10, rs_stripe(10, 4))}}),
            "blob ref decode failed: TreeNode::ErasureLeaf total chunk count 140 exceeds fanout cap 128");
  StripeBlock bad{Encoding::replicated(), {{fill_hash(1), 1, {}}, {fill_hash(2), 1, uint8_t{0}}}};
  // The good stripe in front shows that the number in the message is that of the failing stripe.
  EXPECT_EQ(failure(TreeNode{ErasureLeafNode{{rs_stripe(2, 1), bad}}}),
            "blob ref decode failed: stripe 1: blob ref decode failed: StripeBlock(Replicated) has 1 parity chunks; "
            "expected 0");
  auto zero = rs_stripe(2, 1);
  // Chunk 2 is the parity chunk of this 2 + 1 stripe, so the rule against zero sizes covers parity
  // too.
  zero.chunks[2].size = 0;
  EXPECT_EQ(failure(TreeNode{ErasureLeafNode{{zero}}}),
            "blob ref decode failed: TreeNode::ErasureLeaf stripe 0 chunk 2 has zero size");
}

TEST(TreeNode, RoundTripAndCoveredSize) {
  std::vector<TreeNode> nodes = {internal(3, 7), TreeNode{LeafNode{{{fill_hash(1), 4, {}}, {fill_hash(2), 6, {}}}}},
                                 TreeNode{ErasureLeafNode{{rs_stripe(4, 2), StripeBlock{Encoding::replicated(),
                                                                                        {{fill_hash(9), 3, {}}}}}}}};
  // Worked by hand: 3 children of 7 make 21, 4 and 6 make 10, and 4 data chunks of 10 plus a
  // replicated chunk of 3 make 43, with the two parity chunks left out.
  const uint64_t covered[] = {21, 10, 43};
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto bytes = nodes[i].encode();
    ASSERT_TRUE(bytes);
    // The nodes are listed in the order of the variant's alternatives, so each index equals the
    // tag in the first byte.
    EXPECT_EQ((*bytes)[0], i);
    auto back = TreeNode::decode(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, nodes[i]);
    EXPECT_EQ(back->covered_size(), covered[i]);
    bytes->push_back(0x55);  // trailing bytes are ignored
    EXPECT_TRUE(TreeNode::decode(*bytes));
  }
}

TEST(TreeNode, DecodeRefusals) {
  EXPECT_EQ(TreeNode::decode(std::vector<uint8_t>(65537, 0)).error().message,
            "blob ref decode failed: TreeNode wire length 65537 exceeds cap 65536");
  // 65536 bytes are parsed (and here refused by the rules, not the length).
  std::vector<uint8_t> max(65536, 0);
  // The zeros read as tag 0 with an empty list of children; the rest is ignored as trailing bytes.
  EXPECT_EQ(TreeNode::decode(max).error().message,
            "blob ref decode failed: TreeNode::Internal must have at least one child");
  // 3 is the first tag past the three known kinds, so the reader refuses it.
  EXPECT_EQ(TreeNode::decode(std::vector<uint8_t>{3}).error().message,
            "blob ref decode failed: TreeNode decode failed: Deserialization failed");
  // A leaf that announces one chunk and then ends, so the reader runs out of input.
  EXPECT_EQ(TreeNode::decode(std::vector<uint8_t>{1, 1}).error().message,
            "blob ref decode failed: TreeNode decode failed: Hit the end of buffer, expected more data");
}

}  // namespace
}  // namespace orv::blob
