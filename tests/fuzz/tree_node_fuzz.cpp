// Decodes arbitrary bytes as a blob tree node. A node that decodes is valid:
// it encodes, and its encoding decodes to the same node.
#include <cstdint>
#include <cstdlib>

#include "blob/tree_node.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(tree_node_fuzz, data, size) {
  using orv::blob::TreeNode;
  auto node = TreeNode::decode({data, size});
  if (!node) return 0;
  auto bytes = node->encode();
  if (!bytes) std::abort();
  auto again = TreeNode::decode(*bytes);
  if (!again || *again != *node) std::abort();
  (void)node->covered_size();
  return 0;
}
