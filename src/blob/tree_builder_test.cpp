/*
 * Checks the builder at the sizes where the shape of the tree changes, and at its limits. The
 * shape tests push one-byte chunks and compare what the pushes handed back with what finalize
 * adds. The limit tests enter nodes directly with push_node, which reaches great heights without
 * millions of chunks. In those tests add_totals has to match what the entered nodes cover, unless
 * the mismatch is the point.
 */
#include "blob/tree_builder.h"

#include <gtest/gtest.h>

namespace orv::blob {
namespace {

// Hashing the counter gives each chunk its own hash, so nodes can be told apart by theirs.
Hash chunk_hash(uint64_t i) {
  uint8_t le[8];
  for (int b = 0; b < 8; ++b) le[b] = static_cast<uint8_t>(i >> (8 * b));
  return hash::blake3({le, 8});
}

// Pushes n one-byte chunks; returns every node handed back on the way.
std::vector<EmittedNode> push(TreeBuilder& b, uint64_t n) {
  std::vector<EmittedNode> all;
  for (uint64_t i = 0; i < n; ++i) {
    auto out = b.push_chunk(chunk_hash(i), 1);
    EXPECT_TRUE(out);
    for (auto& e : *out) all.push_back(std::move(e));
  }
  return all;
}

TEST(TreeBuilder, OneChunk) {
  TreeBuilder b;
  // A single chunk only waits in the pending list; its leaf is closed by finalize, which therefore
  // has the root's bytes.
  EXPECT_TRUE(push(b, 1).empty());
  auto t = std::move(b).finalize();
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->root_bytes.empty());
  EXPECT_TRUE(t->emitted.empty());
  EXPECT_EQ(t->depth, 1);
  EXPECT_EQ(t->total_size, 1u);
  EXPECT_EQ(t->root_hash, hash::blake3(t->root_bytes));
  EXPECT_TRUE(TreeNode::decode(t->root_bytes)->leaf());
}

TEST(TreeBuilder, ExactlyOneFullLeafIsABareRoot) {
  TreeBuilder b;
  auto pushed = push(b, 128);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].depth, 0);
  auto t = std::move(b).finalize();
  ASSERT_TRUE(t);
  // The 128th push already handed this leaf back with its bytes, so finalize names it by hash
  // alone.
  EXPECT_TRUE(t->root_bytes.empty());
  EXPECT_EQ(t->root_hash, pushed[0].hash);
  EXPECT_EQ(t->depth, 1);
  EXPECT_TRUE(t->emitted.empty());
}

TEST(TreeBuilder, OneChunkPastALeaf) {
  TreeBuilder b;
  auto pushed = push(b, 129);
  auto t = std::move(b).finalize();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->depth, 2);
  // The leaf for chunk 129 is closed only in finalize. It must still be stored by the caller, so
  // it appears in emitted, while the full leaf came from the pushes.
  ASSERT_EQ(t->emitted.size(), 1u);
  auto root = TreeNode::decode(t->root_bytes);
  ASSERT_TRUE(root && root->internal());
  ASSERT_EQ(root->internal()->children.size(), 2u);
  EXPECT_EQ(root->internal()->children[0].hash, pushed[0].hash);
  EXPECT_EQ(root->internal()->children[1].hash, t->emitted[0].hash);
  EXPECT_EQ(t->total_size, 129u);
}

TEST(TreeBuilder, SquareOfTheFanout) {
  TreeBuilder b;
  // 16384 is 128 times 128. The last push completes the 128th leaf and, with it, the parent of all
  // 128, so the two final nodes are a leaf and then its parent.
  auto pushed = push(b, 16384);
  ASSERT_GE(pushed.size(), 2u);
  EXPECT_EQ(pushed[pushed.size() - 2].depth, 0);
  EXPECT_EQ(pushed.back().depth, 1);
  auto t = std::move(b).finalize();
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->root_bytes.empty());
  EXPECT_EQ(t->root_hash, pushed.back().hash);
  EXPECT_EQ(t->depth, 2);
  EXPECT_TRUE(t->emitted.empty());
}

TEST(TreeBuilder, SizeRefusalsChangeNothing) {
  TreeBuilder b;
  EXPECT_TRUE(b.push_chunk(chunk_hash(0), 16777216));
  EXPECT_EQ(b.push_chunk(chunk_hash(1), 16777217).error().message,
            "blob ref decode failed: TreeBuilder::push_chunk received oversize chunk: 16777217 bytes (cap 16777216)");
  EXPECT_EQ(b.push_chunk(chunk_hash(1), 0).error().message,
            "blob ref decode failed: TreeBuilder::push_chunk received zero-size chunk");
  // Only the first chunk counts, though two refused ones followed it.
  EXPECT_EQ(b.total_size(), 16777216u);
  EXPECT_EQ(b.chunk_count(), 1u);
  EXPECT_EQ(TreeBuilder().finalize().error().message,
            "blob ref decode failed: TreeBuilder::finalize called with no chunks");
}

TEST(TreeBuilder, DepthLimits) {
  // Two height-3 nodes need a root at depth 5.
  TreeBuilder b;
  // Without these totals finalize would stop at its check for no chunks and never reach the depth
  // check.
  b.add_totals(2 * (1ULL << 21), 2);
  ASSERT_TRUE(b.push_node(3, chunk_hash(1), 1ULL << 21));
  ASSERT_TRUE(b.push_node(3, chunk_hash(2), 1ULL << 21));
  // The two nodes close under a root of height 4, and a root's depth is its height plus one.
  EXPECT_EQ(std::move(b).finalize().error().message,
            "blob ref decode failed: TreeBuilder::finalize produced root at depth 5, exceeding MAX_TREE_DEPTH 4");
  // A single height-3 node is a depth-4 tree.
  TreeBuilder one;
  one.add_totals(1ULL << 21, 1);
  ASSERT_TRUE(one.push_node(3, chunk_hash(1), 1ULL << 21));
  auto t = std::move(one).finalize();
  ASSERT_TRUE(t);
  // finalize first wraps the node in a parent of height 4, then drops that parent for having one
  // child, which leaves height 3 and depth 4.
  EXPECT_EQ(t->depth, 4);
  EXPECT_EQ(t->root_hash, chunk_hash(1));
  // A full level 4 cannot close.
  TreeBuilder full;
  // These 127 nodes leave one slot free; the next push fills the list and asks for a parent of
  // height 5.
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(full.push_node(4, chunk_hash(i), 1));
  EXPECT_EQ(full.push_node(4, chunk_hash(999), 1).error().message,
            "blob ref decode failed: TreeBuilder cascade exceeded MAX_TREE_DEPTH 4: internal node at depth 5 would not "
            "fit");
}

TEST(TreeBuilder, RootMustCoverWhatWasAccepted) {
  TreeBuilder b;
  // The node covers 9 of the 10 bytes reported, so a root that loses a byte is caught.
  b.add_totals(10, 1);
  ASSERT_TRUE(b.push_node(0, chunk_hash(1), 9));
  EXPECT_EQ(std::move(b).finalize().error().message,
            "blob ref decode failed: TreeBuilder::finalize root covers 9 bytes but builder accepted 10");
}

}  // namespace
}  // namespace orv::blob
