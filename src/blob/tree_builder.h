// Turns the chunks of a blob, pushed in order while it is being stored, into
// the nodes of its tree: every node is handed back as soon as it is complete
// (children before parents) so the caller can store it at once, and
// finalize closes the open path and names the root.
#pragma once

#include <cstdint>
#include <vector>

#include "blob/tree_node.h"

namespace orv::blob {

struct EmittedNode {
  std::vector<uint8_t> bytes;
  Hash hash{};
  uint8_t depth = 0;  // height: 0 for a leaf of any kind
};

struct FinalizedTree {
  // Empty when the root is a node an earlier push already handed back.
  std::vector<uint8_t> root_bytes;
  std::vector<EmittedNode> emitted;  // still to be stored, in order; never the root
  Hash root_hash{};
  uint64_t total_size = 0;
  uint64_t chunk_count = 0;
  uint8_t depth = 0;
};

// Single-owner value of one store.
class TreeBuilder {
 public:
  TreeBuilder();

  // A data chunk (size 1 to 16 MiB). The nodes it completes, in storing order.
  Result<std::vector<EmittedNode>, BlobError> push_chunk(const Hash& hash, uint64_t size);
  // Enters a finished node of height `height` and closes full levels upward,
  // appending each node it completes to `out`.
  Result<void, BlobError> cascade(uint8_t height, const Hash& hash, uint64_t covered, std::vector<EmittedNode>& out);
  // cascade into a fresh list.
  Result<std::vector<EmittedNode>, BlobError> push_node(uint8_t height, const Hash& hash, uint64_t covered);
  // For a caller that builds leaves itself: their data bytes and chunks.
  void add_totals(uint64_t bytes, uint64_t chunks) noexcept;

  Result<FinalizedTree, BlobError> finalize() &&;

  uint64_t total_size() const noexcept { return total_size_; }
  uint64_t chunk_count() const noexcept { return chunk_count_; }

 private:
  std::vector<TreeChunk> pending_;
  std::vector<std::vector<TreeChild>> levels_;
  uint64_t total_size_ = 0;
  uint64_t chunk_count_ = 0;
};

}  // namespace orv::blob
