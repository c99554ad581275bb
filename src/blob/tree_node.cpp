/*
 * Checks tree nodes and converts them to and from their wire form. encode validates before it
 * writes and checks the length afterwards; decode checks the length before it parses and validates
 * afterwards, so both apply the same rules. The wire form starts with the index of the variant's
 * alternative, and the cases in read_node have to follow the order of the alternatives in body.
 * Parse and write errors are turned into decode errors with a prefix naming the step.
 */
#include "blob/tree_node.h"

#include "blob/decimal.h"

namespace orv::blob {
namespace {

using detail::n;

// The order of the checks decides which error is reported: 129 children of size zero fail on the
// count, not on the size. Tests compare the exact messages.
Result<void, BlobError> validate_internal(const InternalNode& node) {
  if (node.children.empty()) return fail(decode_error("TreeNode::Internal must have at least one child"));
  if (node.children.size() > kTreeFanout) {
    return fail(decode_error("TreeNode::Internal child count " + n(node.children.size()) + " exceeds fanout cap " +
                             n(kTreeFanout)));
  }
  uint64_t sum = 0;
  for (size_t i = 0; i < node.children.size(); ++i) {
    uint64_t z = node.children[i].subtree_size;
    if (z == 0) return fail(decode_error("TreeNode::Internal child " + n(i) + " has zero subtree_size"));
    // An unsigned sum that wraps comes out smaller than before: 2^63 plus 2^63 gives 0. Refusing
    // it here lets covered_size add the same numbers without a check.
    if (sum + z < sum) return fail(decode_error("TreeNode::Internal subtree_size sum overflowed u64"));
    sum += z;
  }
  return {};
}

// No overflow check is needed for the sum: 128 chunks of at most 2^24 bytes make 2^31 at most.
Result<void, BlobError> validate_leaf(const LeafNode& node) {
  if (node.chunks.empty()) return fail(decode_error("TreeNode::Leaf must have at least one chunk"));
  if (node.chunks.size() > kTreeFanout) {
    return fail(decode_error("TreeNode::Leaf chunk count " + n(node.chunks.size()) + " exceeds fanout cap " +
                             n(kTreeFanout)));
  }
  for (size_t i = 0; i < node.chunks.size(); ++i) {
    uint32_t z = node.chunks[i].size;
    if (z == 0) return fail(decode_error("TreeNode::Leaf chunk " + n(i) + " has zero size"));
    if (z > kMaxTreeChunkBytes) {
      return fail(decode_error("TreeNode::Leaf chunk " + n(i) + " size " + n(z) + " exceeds cap " +
                               n(kMaxTreeChunkBytes)));
    }
  }
  return {};
}

// The fanout cap counts data and parity chunks of all stripes together. Nine stripes of 10 + 4
// make 126 and pass; ten make 140 and fail.
Result<void, BlobError> validate_erasure_leaf(const ErasureLeafNode& node) {
  if (node.stripes.empty()) return fail(decode_error("TreeNode::ErasureLeaf must have at least one stripe"));
  uint64_t total = 0;
  for (size_t s = 0; s < node.stripes.size(); ++s) {
    const StripeBlock& stripe = node.stripes[s];
    // The stripe's own rules run first, and its whole message is nested after the stripe number,
    // so the decode prefix appears twice in the text.
    if (auto v = stripe.validate(); !v) return fail(decode_error("stripe " + n(s) + ": " + v.error().message));
    // Walks every chunk of the stripe, so the size limits hold for parity as well as data.
    for (size_t i = 0; i < stripe.chunks.size(); ++i) {
      uint32_t z = stripe.chunks[i].size;
      if (z == 0) {
        return fail(decode_error("TreeNode::ErasureLeaf stripe " + n(s) + " chunk " + n(i) + " has zero size"));
      }
      if (z > kMaxTreeChunkBytes) {
        return fail(decode_error("TreeNode::ErasureLeaf stripe " + n(s) + " chunk " + n(i) + " size " + n(z) +
                                 " exceeds cap " + n(kMaxTreeChunkBytes)));
      }
    }
    total = saturating_add(total, stripe.chunks.size());
  }
  if (total > kTreeFanout) {
    return fail(decode_error("TreeNode::ErasureLeaf total chunk count " + n(total) + " exceeds fanout cap " +
                             n(kTreeFanout)));
  }
  return {};
}

void write_chunk_list(codec::Writer& w, const std::vector<TreeChunk>& chunks) {
  w.seq(chunks, [](codec::Writer& wr, const TreeChunk& c) { c.encode(wr); });
}

// Reads only the shape of a node; limits on counts and sizes are left to validate, which decode
// calls next.
codec::CodecResult<TreeNode> read_node(codec::Reader& r) {
  // The variant tag is read as a varint: any value above 2 is refused.
  auto tag = r.variant_index(3);
  if (!tag) return fail(tag.error());
  switch (*tag) {
    case 0: {
      // Hash first, then size: the same order in which encode writes them.
      auto children = r.seq([](codec::Reader& rd) -> codec::CodecResult<TreeChild> {
        auto h = rd.array<32>();
        if (!h) return fail(h.error());
        auto z = rd.u64();
        if (!z) return fail(z.error());
        return TreeChild{*h, *z};
      });
      if (!children) return fail(children.error());
      return TreeNode{InternalNode{std::move(*children)}};
    }
    case 1: {
      auto chunks = r.seq([](codec::Reader& rd) { return TreeChunk::decode(rd); });
      if (!chunks) return fail(chunks.error());
      return TreeNode{LeafNode{std::move(*chunks)}};
    }
    // Only tag 2 gets here, since larger values were refused when the tag was read.
    default: {
      auto stripes = r.seq([](codec::Reader& rd) { return StripeBlock::decode(rd); });
      if (!stripes) return fail(stripes.error());
      return TreeNode{ErasureLeafNode{std::move(*stripes)}};
    }
  }
}

}  // namespace

Result<void, BlobError> TreeNode::validate() const {
  if (const auto* i = internal()) return validate_internal(*i);
  if (const auto* l = leaf()) return validate_leaf(*l);
  // With the other two alternatives ruled out the variant holds this one, so the pointer is not
  // null.
  return validate_erasure_leaf(*erasure_leaf());
}

Result<std::vector<uint8_t>, BlobError> TreeNode::encode() const {
  if (auto v = validate(); !v) return fail(v.error());
  std::vector<uint8_t> out;
  codec::Writer w(out);
  // The tag is the position of the alternative in body. Reordering the variant would change the
  // bytes of every node, and with them the hashes that nodes are stored under.
  w.variant_index(static_cast<uint32_t>(body.index()));
  if (const auto* i = internal()) {
    w.seq(i->children, [](codec::Writer& wr, const TreeChild& c) {
      wr.fixed(c.hash);
      wr.u64(c.subtree_size);
    });
  } else if (const auto* l = leaf()) {
    write_chunk_list(w, l->chunks);
  } else {
    w.seq(erasure_leaf()->stripes, [](codec::Writer& wr, const StripeBlock& s) { s.encode(wr); });
  }
  // The writer's status is looked at once, after the last write, so output from a failed write is
  // not returned.
  if (auto st = w.status(); !st) return fail(decode_error("TreeNode encode failed: " + st.error().message));
  if (out.size() > kMaxTreeNodeBytes) {
    return fail(decode_error("TreeNode encoded length " + n(out.size()) + " exceeds cap " + n(kMaxTreeNodeBytes)));
  }
  return out;
}

Result<TreeNode, BlobError> TreeNode::decode(std::span<const uint8_t> bytes) {
  // Rejects long input before any parsing. Exactly 65536 bytes still go through.
  if (bytes.size() > kMaxTreeNodeBytes) {
    return fail(decode_error("TreeNode wire length " + n(bytes.size()) + " exceeds cap " + n(kMaxTreeNodeBytes)));
  }
  codec::Reader r(bytes);
  auto node = read_node(r);
  if (!node) return fail(decode_error("TreeNode decode failed: " + node.error().message));
  // An internal node with no children parses well but breaks the rules, so it is refused here and
  // not by the reader.
  if (auto v = node->validate(); !v) return fail(v.error());
  return std::move(*node);
}

// Meant for a node that passes validate, which rules out a wrapping sum. Parity is skipped because
// it adds no bytes to the blob: four data chunks of 10 with two parity chunks count as 40.
uint64_t TreeNode::covered_size() const noexcept {
  uint64_t sum = 0;
  if (const auto* i = internal()) {
    for (const auto& c : i->children) sum += c.subtree_size;
  } else if (const auto* l = leaf()) {
    for (const auto& c : l->chunks) sum += c.size;
  } else {
    for (const auto& s : erasure_leaf()->stripes) {
      for (const auto& c : s.chunks) {
        if (c.is_data()) sum += c.size;
      }
    }
  }
  return sum;
}

}  // namespace orv::blob
