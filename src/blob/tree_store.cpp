/*
 * Cuts a byte stream into chunks, stores them by hash and links them into a tree whose root hash
 * names the blob. store_stream_tree vets its parameters first, then feeds the stream through a
 * cutter. A finished chunk goes either straight to the tree builder or, with Reed-Solomon coding,
 * through a striper whose closed stripes each become a leaf. Nodes are stored as the builder emits
 * them, after the chunks and nodes they name. An error ends the call at once and leaves in the
 * store what was already written.
 */
#include "blob/tree_store.h"

#include "blob/decimal.h"
#include "common/async.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::blob {
namespace {

using detail::n;

constexpr const char* kRsPrefix = "store_stream_tree_rs_internal: ";

// What a store_stream_tree call checks before it polls the stream.
struct Plan {
  std::unique_ptr<Cutter> cutter;
  std::shared_ptr<const RsEncoder> encoder;  // Reed-Solomon only
  bool cdc = false;
};

}  // namespace

asio::awaitable<Hash> hash_chunk(std::shared_ptr<const Bytes> bytes) {
  // Taken before the pointer is moved, since the order in which call arguments are evaluated is
  // unspecified. It outlives the move because the bytes sit in the shared object, not in the
  // pointer.
  const std::span<const uint8_t> view(*bytes);
  co_return co_await hash_chunk_bytes(std::move(bytes), view);
}

TreeStore::TreeStore(std::shared_ptr<ChunkStore> chunks, TreeStoreOptions options)
    : chunks_(std::move(chunks)), options_(std::move(options)), throttle_(options_.clock) {
  // A budget of 0 still makes a cache, so lookups are counted; only an absent budget means no
  // cache and no statistics.
  if (options_.tree_node_cache_bytes) node_cache_.emplace(*options_.tree_node_cache_bytes);
}

std::string TreeStore::prometheus_text() const {
  return blob::prometheus_text(options_.adapter_id, metrics_, chunks_->gc_pending());
}

std::optional<NodeCacheStats> TreeStore::tree_node_cache_stats() const {
  if (!node_cache_) return std::nullopt;
  return node_cache_->stats();
}

// The vector is taken by value so the nodes live in the coroutine frame across the awaits. Stops
// at the first failure; an empty vector succeeds without a store call.
asio::awaitable<Result<void, BlobError>> TreeStore::store_nodes(std::vector<EmittedNode> nodes) {
  for (const EmittedNode& node : nodes) {
    auto stored = co_await chunks_->store_chunk(node.hash, node.bytes);
    if (!stored) co_return fail(stored.error());
  }
  co_return Result<void, BlobError>{};
}

asio::awaitable<Result<void, BlobError>> TreeStore::emit_tree_chunk(TreeBuilder& builder, Bytes chunk) {
  if (chunk.empty()) co_return fail(backend("emit_tree_chunk: zero-byte chunk"));
  if (chunk.size() > kMaxTreeChunkBytes) {
    co_return fail(backend("emit_tree_chunk: chunk " + n(chunk.size()) + " bytes exceeds leaf cap " +
                           n(kMaxTreeChunkBytes)));
  }
  // Shared ownership lets the hashing keep the bytes for as long as it needs them, even if the
  // caller stops waiting.
  auto shared = std::make_shared<const Bytes>(std::move(chunk));
  Hash h = co_await hash_chunk(shared);
  auto stored = co_await chunks_->store_chunk(h, *shared);
  if (!stored) co_return fail(stored.error());
  // Runs after the chunk is stored, so a node returned here names only chunks the store already
  // has. The vector may be empty when no node filled up.
  auto nodes = builder.push_chunk(h, shared->size());
  if (!nodes) co_return fail(nodes.error());
  co_return co_await store_nodes(std::move(*nodes));
}

// Finishes a closed stripe. Its data chunks were stored as they arrived, so what remains is the
// parity, the leaf node and the builder's totals.
asio::awaitable<Result<void, BlobError>> TreeStore::store_erasure_leaf(const ClosedStripe& stripe, TreeBuilder& builder,
                                                                       uint64_t& data_chunks) {
  const StripeBlock& block = stripe.block;
  size_t parity_index = 0;
  for (const TreeChunk& c : block.chunks) {
    if (c.is_data()) continue;
    // Parity buffers are matched to descriptors by order alone: the first non-data entry of the
    // block takes parity[0], the next parity[1].
    auto stored = co_await chunks_->store_chunk(c.hash, stripe.parity[parity_index++]);
    if (!stored) co_return fail(stored.error());
  }
  uint64_t data = 0;
  for (const TreeChunk& c : block.chunks) data += c.is_data();
  data_chunks = saturating_add(data_chunks, data);
  // The replicated tail stripe is left out of the index, as it has no parity to rebuild from.
  if (block.encoding.reed_solomon) {
    std::vector<Hash> hashes;
    for (const TreeChunk& c : block.chunks) hashes.push_back(c.hash);
    with_stripe_index([&](StripeIndex& index) { index.record_stripe(hashes, block.encoding.k); });
  }
  TreeNode leaf{ErasureLeafNode{{block}}};
  auto bytes = leaf.encode();
  if (!bytes) co_return fail(bytes.error());
  Hash leaf_hash = hash::blake3(*bytes);
  auto stored = co_await chunks_->store_chunk(leaf_hash, *bytes);
  if (!stored) co_return fail(stored.error());
  // Counts data bytes, not parity: an RS(4, 2) leaf of 1000-byte chunks lists six chunks but
  // covers 4000 bytes.
  uint64_t covered = leaf.covered_size();
  // The builder did not see these chunks through push_chunk, so their bytes and count are added by
  // hand before the leaf is pushed.
  builder.add_totals(covered, data);
  auto nodes = builder.push_node(0, leaf_hash, covered);
  if (!nodes) co_return fail(nodes.error());
  co_return co_await store_nodes(std::move(*nodes));
}

asio::awaitable<Result<BlobRef, BlobError>> TreeStore::store_stream_tree(ChunkingStrategy strategy,
                                                                          ByteStream& stream, Encoding encoding) {
  // 1. Everything that can be refused is refused before the stream is polled.
  Plan plan;
  plan.cdc = strategy.kind == ChunkingStrategy::Kind::Cdc;
  if (encoding.reed_solomon) {
    if (auto v = validate_rs_params(encoding.k, encoding.m); !v) co_return fail(v.error());
    auto coder = coders_.coder(encoding.k, encoding.m);
    if (!coder) co_return fail(coder.error());
    plan.encoder = std::move(*coder);
    if (!plan.cdc) {
      // With erasure coding a fixed size may be anything but 0; the exact-size rule below holds
      // for replicated blobs only.
      if (strategy.size == 0) co_return fail(backend(std::string(kRsPrefix) + "Fixed chunk size must be > 0"));
      plan.cutter = std::make_unique<FixedCutter>(strategy.size);
    } else {
      auto c = CdcChunker::create(strategy.min, strategy.avg, strategy.max);
      if (!c) co_return fail(c.error());
      plan.cutter = std::make_unique<CdcChunker>(std::move(*c));
    }
  } else if (!plan.cdc) {
    if (strategy.size != kBlobChunkSizeBytes) {
      co_return fail(backend("store_stream_tree: ChunkingStrategy::Fixed { size: " + n(strategy.size) +
                             " } does not match v0.2-compatible BLOB_CHUNK_SIZE_BYTES (" + n(kBlobChunkSizeBytes) +
                             "); other fixed sizes break chunk-level dedup with v0.2 blobs"));
    }
    plan.cutter = std::make_unique<FixedCutter>(strategy.size);
  } else {
    if (strategy != ChunkingStrategy::production_cdc()) {
      co_return fail(backend("store_stream_tree: ChunkingStrategy::Cdc { min: " + n(strategy.min) + ", avg: " +
                             n(strategy.avg) + ", max: " + n(strategy.max) +
                             " } does not match the v0.3 production parameter triple (min=" + n(kProductionCdcMin) +
                             ", avg=" + n(kProductionCdcAvg) + ", max=" + n(kProductionCdcMax) +
                             "); arbitrary CDC params break cross-blob dedup on the cluster"));
    }
    auto c = CdcChunker::create(strategy.min, strategy.avg, strategy.max);
    if (!c) co_return fail(c.error());
    plan.cutter = std::make_unique<CdcChunker>(std::move(*c));
  }

  TreeBuilder builder;
  std::optional<RsStriper> striper;
  if (plan.encoder) striper.emplace(plan.encoder);
  uint64_t data_chunks = 0;

  // Chunks are hashed, stored and fed to the tree strictly in stream order.
  auto place = [&](Bytes chunk) -> asio::awaitable<Result<void, BlobError>> {
    // The lambda captures locals by reference, which holds because each call is awaited to its end
    // before the next begins.
    if (!striper) co_return co_await emit_tree_chunk(builder, std::move(chunk));
    auto shared = std::make_shared<const Bytes>(std::move(chunk));
    Hash h = co_await hash_chunk(shared);
    auto stored = co_await chunks_->store_chunk(h, *shared);
    if (!stored) co_return fail(stored.error());
    TreeChunk descriptor{h, static_cast<uint32_t>(shared->size()), std::nullopt};
    auto closed = striper->push_chunk(shared, descriptor);
    if (!closed) co_return fail(closed.error());
    // The stripe is still filling; its descriptors stay in the striper until enough chunks arrive
    // or finish() closes it.
    if (!*closed) co_return Result<void, BlobError>{};
    auto leaf = co_await store_erasure_leaf(**closed, builder, data_chunks);
    // The parity buffers go back only after the leaf call, which reads them, has finished. This
    // happens on failure too, before the result is returned.
    striper->recycle(std::move((*closed)->parity));
    co_return leaf;
  };

  while (true) {
    auto item = co_await stream.next();
    if (!item) break;
    if (!*item) co_return fail(item->error());
    // A view into item, so item has to stay alive until the inner loop has taken all it can from
    // this piece.
    std::span<const uint8_t> piece = **item;
    while (auto chunk = plan.cutter->next(piece)) {
      auto placed = co_await place(std::move(*chunk));
      if (!placed) co_return fail(placed.error());
    }
  }
  // Bytes the cutter still holds come out here. For 9500 bytes cut at 1000, the last 500 can only
  // be released once the stream is known to have ended.
  while (auto chunk = plan.cutter->flush()) {
    auto placed = co_await place(std::move(*chunk));
    if (!placed) co_return fail(placed.error());
  }
  if (striper) {
    // Closes a stripe that did not fill. Ten chunks under RS(4, 2) give two coded stripes and a
    // tail of two replicated chunks.
    if (auto tail = striper->finish()) {
      auto stored = co_await store_erasure_leaf(*tail, builder, data_chunks);
      if (!stored) co_return fail(stored.error());
    }
    // Checked after finish(), because a stream shorter than one stripe has no data chunks counted
    // until its tail is stored.
    if (data_chunks == 0) {
      co_return fail(backend(std::string(kRsPrefix) + "empty stream; use BlobRef::Small for zero-byte payloads"));
    }
  } else if (builder.chunk_count() == 0) {
    co_return fail(backend(plan.cdc ? "store_stream_tree (CDC): empty stream; use BlobRef::Small for zero-byte payloads"
                                    : "store_stream_tree: empty stream; use BlobRef::Small for zero-byte payloads"));
  }

  // 5. The tree's remaining nodes, then the root unless a push already
  // stored it.
  auto tree = std::move(builder).finalize();
  if (!tree) co_return fail(tree.error());
  auto stored = co_await store_nodes(std::move(tree->emitted));
  if (!stored) co_return fail(stored.error());
  if (!tree->root_bytes.empty()) {
    auto root = co_await chunks_->store_chunk(tree->root_hash, tree->root_bytes);
    if (!root) co_return fail(root.error());
  }
  // The reference carries the encoding asked for, even when the last stripe, or the only one, was
  // stored replicated.
  co_return BlobRef::tree(mesh_uri(tree->root_hash), encoding, tree->root_hash, tree->total_size, tree->depth);
}

}  // namespace orv::blob
