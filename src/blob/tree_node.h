// The nodes of a blob tree. Leaves list chunks in blob order, plainly or in
// erasure-coded stripes; internal nodes list children with the bytes under
// each. A node is stored as a chunk under the BLAKE3 of its encoding.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "blob/blob_ref.h"
#include "blob/stripe.h"

namespace orv::blob {

inline constexpr uint64_t kMaxTreeChunkBytes = 16777216;
inline constexpr size_t kMaxTreeNodeBytes = 65536;

struct TreeChild {
  Hash hash{};
  uint64_t subtree_size = 0;
  friend bool operator==(const TreeChild&, const TreeChild&) = default;
};

struct InternalNode {
  std::vector<TreeChild> children;
  friend bool operator==(const InternalNode&, const InternalNode&) = default;
};
struct LeafNode {
  std::vector<TreeChunk> chunks;
  friend bool operator==(const LeafNode&, const LeafNode&) = default;
};
struct ErasureLeafNode {
  std::vector<StripeBlock> stripes;
  friend bool operator==(const ErasureLeafNode&, const ErasureLeafNode&) = default;
};

struct TreeNode {
  std::variant<InternalNode, LeafNode, ErasureLeafNode> body;

  const InternalNode* internal() const noexcept { return std::get_if<InternalNode>(&body); }
  const LeafNode* leaf() const noexcept { return std::get_if<LeafNode>(&body); }
  const ErasureLeafNode* erasure_leaf() const noexcept { return std::get_if<ErasureLeafNode>(&body); }

  // The node rules, in order; Decode errors.
  Result<void, BlobError> validate() const;
  // Validates, then the wire form (at most 64 KiB).
  Result<std::vector<uint8_t>, BlobError> encode() const;
  // Length cap, parse (trailing bytes ignored), validate.
  static Result<TreeNode, BlobError> decode(std::span<const uint8_t> bytes);
  // Internal: sum of subtree sizes; Leaf: sum of chunk sizes; ErasureLeaf:
  // sum of data chunk sizes. Plain 64-bit sums.
  uint64_t covered_size() const noexcept;

  friend bool operator==(const TreeNode&, const TreeNode&) = default;
};

}  // namespace orv::blob
