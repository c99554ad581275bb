/*
 * Builds a blob's tree from the bottom up while holding only the lists that are not yet full.
 * push_chunk gathers chunks in pending_ and closes a leaf at kTreeFanout of them; cascade files
 * each finished node of height h in levels_[h] and closes that list into a parent when it fills.
 * finalize closes the short lists from the lowest level up, removes roots with a single child,
 * then checks depth and covered bytes. Nodes must arrive in blob order, since their position in
 * these lists becomes their position in the tree.
 */
#include "blob/tree_builder.h"

#include <algorithm>

#include "blob/decimal.h"

namespace orv::blob {
namespace {

using detail::n;

struct Built {
  std::vector<uint8_t> bytes;
  Hash hash{};
  uint64_t covered = 0;
};

// encode validates the node first, so a node that breaks the rules never gets a hash. The covered
// size is what a parent later records as this child's subtree_size.
Result<Built, BlobError> build(TreeNode node) {
  auto bytes = node.encode();
  if (!bytes) return fail(bytes.error());
  Hash h = hash::blake3(*bytes);
  return Built{std::move(*bytes), h, node.covered_size()};
}

template <class T>
std::vector<T> fresh_list() {
  std::vector<T> v;
  v.reserve(kTreeFanout);
  return v;
}

}  // namespace

TreeBuilder::TreeBuilder() : pending_(fresh_list<TreeChunk>()) {}

// push_chunk calls this itself. A caller that enters leaves through push_node must call it too,
// because finalize refuses a chunk count of zero and a total that differs from what the root
// covers.
void TreeBuilder::add_totals(uint64_t bytes, uint64_t chunks) noexcept {
  total_size_ = saturating_add(total_size_, bytes);
  chunk_count_ = saturating_add(chunk_count_, chunks);
}

Result<std::vector<EmittedNode>, BlobError> TreeBuilder::push_chunk(const Hash& hash, uint64_t size) {
  // Both size checks come before any change, so a refused chunk leaves totals and pending_
  // untouched. The upper cap also makes the later cast to uint32_t lossless.
  if (size == 0) return fail(decode_error("TreeBuilder::push_chunk received zero-size chunk"));
  if (size > kMaxTreeChunkBytes) {
    return fail(decode_error("TreeBuilder::push_chunk received oversize chunk: " + n(size) + " bytes (cap " +
                             n(kMaxTreeChunkBytes) + ")"));
  }
  add_totals(size, 1);
  pending_.push_back(TreeChunk{hash, static_cast<uint32_t>(size), std::nullopt});
  std::vector<EmittedNode> out;
  if (pending_.size() < kTreeFanout) return out;
  TreeNode leaf{LeafNode{std::exchange(pending_, fresh_list<TreeChunk>())}};
  auto built = build(std::move(leaf));
  if (!built) return fail(built.error());
  // The leaf is listed before cascade adds its parents, which keeps children ahead of parents in
  // storing order. Only the bytes are moved out; hash and covered are still read below.
  out.push_back(EmittedNode{std::move(built->bytes), built->hash, 0});
  if (auto c = cascade(0, built->hash, built->covered, out); !c) return fail(c.error());
  return out;
}

// Stops at the first list with room left. For example, the 128th leaf fills levels_[0], which
// becomes one node of height 1; that node is emitted and filed in levels_[1], where the same test
// repeats.
Result<void, BlobError> TreeBuilder::cascade(uint8_t height, const Hash& hash, uint64_t covered,
                                             std::vector<EmittedNode>& out) {
  while (levels_.size() <= height) levels_.push_back(fresh_list<TreeChild>());
  levels_[height].push_back(TreeChild{hash, covered});
  if (levels_[height].size() < kTreeFanout) return {};
  TreeNode node{InternalNode{std::exchange(levels_[height], fresh_list<TreeChild>())}};
  auto built = build(std::move(node));
  if (!built) return fail(built.error());
  // Kept in a wider type so the depth check sees the real value; it is narrowed to uint8_t only
  // after passing.
  unsigned up = unsigned{height} + 1;
  if (up > kMaxTreeDepth) {
    return fail(decode_error("TreeBuilder cascade exceeded MAX_TREE_DEPTH " + n(kMaxTreeDepth) +
                             ": internal node at depth " + n(up) + " would not fit"));
  }
  out.push_back(EmittedNode{std::move(built->bytes), built->hash, static_cast<uint8_t>(up)});
  return cascade(static_cast<uint8_t>(up), built->hash, built->covered, out);
}

Result<std::vector<EmittedNode>, BlobError> TreeBuilder::push_node(uint8_t height, const Hash& hash,
                                                                   uint64_t covered) {
  std::vector<EmittedNode> out;
  if (auto c = cascade(height, hash, covered, out); !c) return fail(c.error());
  return out;
}

// Works through the levels with carry, the node just closed below that has no parent yet. With 129
// chunks, the last chunk becomes a leaf of its own, joins the full leaf in levels_[0], and the two
// close into a root of height 1.
Result<FinalizedTree, BlobError> TreeBuilder::finalize() && {
  if (chunk_count_ == 0) return fail(decode_error("TreeBuilder::finalize called with no chunks"));
  struct Carry {
    std::vector<uint8_t> bytes;
    Hash hash{};
    uint64_t covered = 0;
    unsigned height = 0;
  };
  std::optional<Carry> carry;
  FinalizedTree out;
  if (!pending_.empty()) {
    auto built = build(TreeNode{LeafNode{std::move(pending_)}});
    if (!built) return fail(built.error());
    carry = Carry{std::move(built->bytes), built->hash, built->covered, 0};
  }
  const size_t levels = levels_.size();
  for (size_t h = 0; h < levels; ++h) {
    auto& level = levels_[h];
    if (carry) {
      // The carry holds the latest chunks, so it goes last to keep blob order. cascade leaves at
      // most 127 entries in a list, so there is room for one more. Having gained a parent, it is
      // not the root and belongs in emitted.
      level.push_back(TreeChild{carry->hash, carry->covered});
      out.emitted.push_back(EmittedNode{std::move(carry->bytes), carry->hash, static_cast<uint8_t>(carry->height)});
    }
    if (level.empty()) {
      carry.reset();
      continue;
    }
    // levels_[h] lists children of height h, so the node that holds them is one higher.
    unsigned height = static_cast<unsigned>(h) + 1;
    auto built = build(TreeNode{InternalNode{std::move(level)}});
    if (!built) return fail(built.error());
    if (height > kMaxTreeDepth) {
      return fail(decode_error("TreeBuilder::finalize produced internal node at depth " + n(height) +
                               ", exceeding MAX_TREE_DEPTH " + n(kMaxTreeDepth)));
    }
    carry = Carry{std::move(built->bytes), built->hash, built->covered, height};
  }
  if (!carry) return fail(decode_error("TreeBuilder::finalize internal error — non-empty input produced no root"));

  // A root with a single child is replaced by that child.
  bool bare = false;
  // After exactly 128 chunks, levels_[0] holds one full leaf and the loop above wraps it in a
  // parent with one child. This step drops the wrapper and makes the leaf the root.
  while (!bare) {
    auto node = TreeNode::decode(carry->bytes);
    if (!node) return fail(node.error());
    const InternalNode* in = node->internal();
    if (in == nullptr || in->children.size() != 1) break;
    const TreeChild child = in->children[0];
    auto it = std::find_if(out.emitted.begin(), out.emitted.end(),
                           [&](const EmittedNode& e) { return e.hash == child.hash; });
    // A child built during finalize has its bytes here; it becomes the root and must leave
    // emitted, which never lists the root.
    if (it != out.emitted.end()) {
      carry = Carry{std::move(it->bytes), it->hash, child.subtree_size, it->depth};
      out.emitted.erase(it);
    } else {
      // The child was completed by an earlier push or entered by hash, so its bytes are not held.
      // They stay empty in the result, and the loop ends because there is nothing to decode.
      carry = Carry{{}, child.hash, child.subtree_size, carry->height - 1};
      bare = true;
    }
  }
  // Height counts from 0 at a leaf, depth from 1. A root of height 4 passes the check in the loop
  // above but has depth 5, so it is refused here.
  unsigned depth = carry->height + 1;
  if (depth > kMaxTreeDepth) {
    return fail(decode_error("TreeBuilder::finalize produced root at depth " + n(depth) + ", exceeding MAX_TREE_DEPTH " +
                             n(kMaxTreeDepth)));
  }
  if (carry->covered != total_size_) {
    return fail(decode_error("TreeBuilder::finalize root covers " + n(carry->covered) + " bytes but builder accepted " +
                             n(total_size_)));
  }
  out.root_bytes = std::move(carry->bytes);
  out.root_hash = carry->hash;
  out.total_size = carry->covered;
  out.chunk_count = chunk_count_;
  out.depth = static_cast<uint8_t>(depth);
  return out;
}

}  // namespace orv::blob
