// Reading byte ranges of tree blobs: a walk from the root down to the chunks
// that overlap the range, checking at every step that the stored tree is the
// one its parent and the reference promised, and rebuilding lost chunks of
// coded stripes from their survivors.
#include <algorithm>

#include "blob/decimal.h"
#include "blob/tree_store.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::blob {
namespace {

using detail::n;

// Both ranges are half-open, so a piece ending exactly at `start` is left out: offset 0, size 10
// does not overlap [10, 20). The saturating sum keeps a huge declared size from wrapping to a
// small end.
bool overlaps(uint64_t offset, uint64_t size, uint64_t start, uint64_t end) {
  return saturating_add(offset, size) > start && offset < end;
}

// The part [a, b) of a piece at `offset` of `size` bytes that the range asks for.
std::pair<uint64_t, uint64_t> cut(uint64_t offset, uint64_t size, uint64_t start, uint64_t end) {
  // Call only after overlaps() said yes: that guarantees offset < end, without which end - offset
  // would wrap. For a piece of 50 bytes at offset 100 and the range [120, 400), a = 20 and b =
  // min(300, 50) = 50, counted from the piece's own start.
  uint64_t a = offset <= start ? start - offset : 0;
  uint64_t b = std::min(end - offset, size);
  return {a, b};
}

void append(Bytes& out, const Bytes& from, uint64_t a, uint64_t b) {
  out.insert(out.end(), from.begin() + static_cast<ptrdiff_t>(a), from.begin() + static_cast<ptrdiff_t>(b));
}

}  // namespace

// Only tree nodes pass through the cache; data chunks are read from chunks_ directly. Entries are
// undecoded bytes, so walk_tree decodes and checks a hit again. Failed reads are not cached.
asio::awaitable<Result<Bytes, BlobError>> TreeStore::node_bytes(const Hash& hash) {
  if (node_cache_) {
    if (auto hit = node_cache_->lookup(hash)) co_return std::move(*hit);
  }
  auto read = co_await chunks_->read_chunk(hash);
  if (!read) co_return fail(read.error());
  if (node_cache_) node_cache_->insert(hash, *read);
  co_return std::move(*read);
}

// Appends bytes [s, e) of the subtree at h to out, counted from that subtree's first byte.
// `advertised` is the size its parent, or the reference for the root, gave it. r counts the levels
// left including this one: a tree of depth 3 has internal nodes at r = 3 and 2 and leaves at r =
// 1. On failure out may already hold earlier pieces.
asio::awaitable<Result<void, BlobError>> TreeStore::walk_tree(Hash h, uint64_t s, uint64_t e, uint64_t advertised,
                                                              uint8_t r, Bytes& out, std::vector<Hash>& visited) {
  // An empty range succeeds before anything is read, even if the node is missing.
  if (e <= s) co_return Result<void, BlobError>{};
  if (e > advertised) {
    co_return fail(backend("tree walk: range.end " + n(e) + " exceeds subtree_size " + n(advertised)));
  }
  auto bytes = co_await node_bytes(h);
  if (!bytes) co_return fail(bytes.error());
  visited.push_back(h);
  auto node = TreeNode::decode(*bytes);
  if (!node) co_return fail(node.error());
  uint64_t covered = node->covered_size();
  if (covered != advertised) {
    co_return fail(decode_error("tree walk: node covers " + n(covered) + " bytes but parent advertised " +
                                n(advertised)));
  }

  if (const InternalNode* in = node->internal()) {
    // Also keeps r - 1 below from wrapping to 255, so each descent uses up one level and the
    // recursion ends however the stored nodes link.
    if (r == 0) {
      co_return fail(decode_error(
          "tree walk: internal node at residual_depth=0 — actual tree deeper than BlobRef::Tree.depth claims"));
    }
    uint64_t o = 0;
    for (const TreeChild& child : in->children) {
      const uint64_t z = child.subtree_size;
      if (overlaps(o, z, s, e)) {
        // The range is rebased to the child's start, and cut() caps b at z, so a child is never
        // asked for more than it advertises.
        auto [a, b] = cut(o, z, s, e);
        auto walked = co_await walk_tree(child.hash, a, b, z, static_cast<uint8_t>(r - 1), out, visited);
        if (!walked) co_return fail(walked.error());
      }
      o = saturating_add(o, z);
    }
    co_return Result<void, BlobError>{};
  }

  if (const LeafNode* leaf = node->leaf()) {
    if (r != 1) {
      co_return fail(decode_error("tree walk: Leaf at residual_depth=" + n(r) +
                                  " — actual tree depth disagrees with BlobRef::Tree.depth"));
    }
    uint64_t o = 0;
    for (const TreeChunk& c : leaf->chunks) {
      if (overlaps(o, c.size, s, e)) {
        auto chunk = co_await chunks_->read_chunk(c.hash);
        if (!chunk) co_return fail(chunk.error());
        auto [a, b] = cut(o, c.size, s, e);
        if (chunk->size() != c.size || b < a) co_return fail(chunk_too_short(c.hash, a, b, chunk->size()));
        append(out, *chunk, a, b);
        visited.push_back(c.hash);
      }
      o = saturating_add(o, c.size);
    }
    co_return Result<void, BlobError>{};
  }

  const ErasureLeafNode& leaf = *node->erasure_leaf();
  if (r != 1) {
    co_return fail(decode_error("tree walk: ErasureLeaf at residual_depth=" + n(r) +
                                " — actual tree depth disagrees with BlobRef::Tree.depth"));
  }
  // Every Reed-Solomon stripe of the leaf is recorded, parity hashes included, even when it lies
  // outside the range. This comes before the first chunk read, so a failed read does not keep a
  // stripe out of the index.
  with_stripe_index([&](StripeIndex& index) {
    for (const StripeBlock& stripe : leaf.stripes) {
      if (!stripe.encoding.reed_solomon) continue;
      std::vector<Hash> hashes;
      for (const TreeChunk& c : stripe.chunks) hashes.push_back(c.hash);
      index.record_stripe(hashes, stripe.encoding.k);
    }
  });
  uint64_t o = 0;
  for (const StripeBlock& stripe : leaf.stripes) {
    const uint64_t z = stripe.data_size();
    if (overlaps(o, z, s, e)) {
      auto part = co_await read_stripe_range(stripe, o, s, e, visited);
      // The stripe is collected apart from out, so an attempt that fails midway leaves no bytes
      // there and recovery can start the stripe over. Errors other than chunk loss are passed on.
      if (!part && stripe.encoding.reed_solomon && part.error().is_chunk_loss()) {
        part = co_await recover_stripe(stripe, o, s, e, visited);
      }
      if (!part) co_return fail(part.error());
      out.insert(out.end(), part->begin(), part->end());
    }
    o = saturating_add(o, z);
  }
  co_return Result<void, BlobError>{};
}

asio::awaitable<Result<Bytes, BlobError>> TreeStore::read_stripe_range(const StripeBlock& stripe,
                                                                       uint64_t stripe_offset, uint64_t s, uint64_t e,
                                                                       std::vector<Hash>& visited) {
  Bytes out;
  uint64_t o = stripe_offset;
  for (const TreeChunk& c : stripe.chunks) {
    // Parity chunks hold no blob bytes, so they must not advance o either.
    if (!c.is_data()) continue;
    if (overlaps(o, c.size, s, e)) {
      auto chunk = co_await chunks_->read_chunk(c.hash);
      if (!chunk) co_return fail(chunk.error());
      auto [a, b] = cut(o, c.size, s, e);
      if (chunk->size() < c.size || b < a) co_return fail(chunk_too_short(c.hash, a, b, chunk->size()));
      append(out, *chunk, a, b);
      visited.push_back(c.hash);
    }
    o = saturating_add(o, c.size);
  }
  co_return out;
}

asio::awaitable<Result<Bytes, BlobError>> TreeStore::recover_stripe(const StripeBlock& stripe, uint64_t stripe_offset,
                                                                    uint64_t s, uint64_t e,
                                                                    std::vector<Hash>& visited) {
  const size_t k = stripe.encoding.k, m = stripe.encoding.m, total = k + m;
  if (stripe.chunks.size() != total) {
    co_return fail(backend("erasure: stripe shape mismatch — expected " + n(total) + " shards (k=" + n(k) +
                           " + m=" + n(m) + "), got " + n(stripe.chunks.size())));
  }
  // Reed-Solomon works on shards of equal length, while data chunks may be shorter, so the length
  // comes from the parity. With data chunks of 100 and 60 bytes and parity of 100, the second is
  // padded with 40 zeros below.
  uint64_t shard_len = 0;
  for (size_t i = k; i < total; ++i) shard_len = std::max<uint64_t>(shard_len, stripe.chunks[i].size);
  if (shard_len == 0) co_return fail(backend("erasure: stripe has zero-length parity shards; unrecoverable"));

  std::vector<std::optional<Bytes>> slots(total);
  size_t survivors = 0;
  // Reads the whole stripe, not just the chunks in range, since any k of its shards can restore
  // the rest. Every read error counts as a loss here.
  for (size_t i = 0; i < total; ++i) {
    auto chunk = co_await chunks_->read_chunk(stripe.chunks[i].hash);
    if (!chunk) continue;  // lost: the slot stays empty
    if (chunk->size() < shard_len) chunk->resize(shard_len, 0);
    slots[i] = std::move(*chunk);
    visited.push_back(stripe.chunks[i].hash);
    ++survivors;
  }
  if (survivors < k) {
    co_return fail(backend("erasure: stripe unrecoverable — " + n(survivors) + " chunks survive, need " + n(k) +
                           " (k); lost " + n(total - survivors) + " of " + n(total)));
  }
  // Has to be noted before reconstruction fills the empty slots; afterwards rebuilt and stored
  // shards look alike.
  std::vector<bool> rebuilt(k);
  for (size_t i = 0; i < k; ++i) rebuilt[i] = !slots[i].has_value();
  auto coder = coders_.coder(stripe.encoding.k, stripe.encoding.m);
  if (!coder) co_return fail(coder.error());
  if (auto r = rs_reconstruct_data(**coder, slots); !r) co_return fail(r.error());

  Bytes out;
  uint64_t o = stripe_offset;
  for (size_t i = 0; i < k; ++i) {
    const TreeChunk& c = stripe.chunks[i];
    if (overlaps(o, c.size, s, e)) {
      if (!slots[i]) co_return fail(backend("erasure: data shard " + n(i) + " still missing post-reconstruct (internal bug)"));
      auto [a, b] = cut(o, c.size, s, e);
      if (b < a || b > slots[i]->size()) co_return fail(chunk_too_short(c.hash, a, b, slots[i]->size()));
      // A rebuilt chunk is checked against its address like any chunk read.
      if (rebuilt[i]) {
        // The address covers the chunk without its padding, so only the first c.size bytes are
        // hashed.
        Hash got = hash::blake3(std::span<const uint8_t>(*slots[i]).first(std::min<size_t>(c.size, slots[i]->size())));
        if (got != c.hash) co_return fail(hash_mismatch(c.hash, got));
      }
      append(out, *slots[i], a, b);
    }
    o = saturating_add(o, c.size);
  }
  co_return out;
}

asio::awaitable<Result<Bytes, BlobError>> TreeStore::read_tree_range(const BlobRef& ref, uint64_t start,
                                                                     uint64_t end) {
  const TreeRef* tree = ref.as_tree();
  if (tree == nullptr) co_return fail(backend("read_tree_range: not a Tree reference"));
  // start == end is allowed and gives empty bytes; a non-empty range ending past total_size is
  // refused by walk_tree, not shortened.
  if (end < start) co_return fail(backend("range.start (" + n(start) + ") > range.end (" + n(end) + ")"));
  Bytes out;
  std::vector<Hash> visited;
  // Bytes gathered before an error are dropped with out, so a caller gets the full range or an
  // error.
  auto walked = co_await walk_tree(tree->root_hash, start, end, tree->total_size, tree->depth, out, visited);
  if (!walked) co_return fail(walked.error());
  co_return out;
}

}  // namespace orv::blob
