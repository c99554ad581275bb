// Blobs of any size stored as trees of content-addressed chunks, read back by
// walking the tree, and repaired from Reed-Solomon parity: the chunk-level
// half of the mesh blob adapter, over a ChunkStore.
//
// A TreeStore is shared by every task that uses it. Its stripe index is
// guarded by its own mutex; the node cache, the coder table and the repair
// throttle guard themselves; metrics cells are atomics.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blob/blob_ref.h"
#include "blob/byte_stream.h"
#include "blob/chunk_store.h"
#include "blob/chunk_hash.h"
#include "blob/chunking.h"
#include "blob/metrics.h"
#include "blob/node_cache.h"
#include "blob/reed_solomon.h"
#include "blob/stripe_index.h"
#include "blob/tree_builder.h"

namespace orv::blob {

struct TreeStoreOptions {
  std::string adapter_id;
  // Byte budget of the tree-node cache; no cache when absent.
  std::optional<uint64_t> tree_node_cache_bytes;
  std::shared_ptr<const Clock> clock = Clock::system();
};

struct RepairReport {
  uint64_t stripes_walked = 0;
  uint64_t stripes_already_healthy = 0;
  uint64_t stripes_repaired = 0;
  uint64_t chunks_restored = 0;
  uint64_t stripes_unrecoverable = 0;
  uint64_t replicated_stripes_skipped = 0;
  uint64_t replicated_leaves_skipped = 0;
  friend bool operator==(const RepairReport&, const RepairReport&) = default;
};

class TreeStore {
 public:
  TreeStore(std::shared_ptr<ChunkStore> chunks, TreeStoreOptions options = {});

  const std::string& adapter_id() const noexcept { return options_.adapter_id; }
  ChunkStore& chunks() noexcept { return *chunks_; }
  BlobMetrics& metrics() noexcept { return metrics_; }
  RsCoderTable& coders() noexcept { return coders_; }
  RepairThrottle& repair_throttle() noexcept { return throttle_; }

  // Cuts the stream, stores every chunk, parity shard and node, and names the
  // blob. Strategy and encoding are checked before the stream is polled.
  asio::awaitable<Result<BlobRef, BlobError>> store_stream_tree(ChunkingStrategy strategy, ByteStream& stream,
                                                                Encoding encoding);

  // Appends bytes [start, end) of the subtree under `node` to `out` (the
  // range relative to the subtree's first byte), checking sizes and depth
  // against what the parent promised, rebuilding lost chunks of coded
  // stripes. `visited` collects every node and chunk hash obtained.
  asio::awaitable<Result<void, BlobError>> walk_tree(Hash node, uint64_t start, uint64_t end, uint64_t advertised,
                                                     uint8_t residual_depth, Bytes& out, std::vector<Hash>& visited);
  // The data bytes of [start, end) (leaf-relative) that fall in `stripe`,
  // which begins at `stripe_offset` in its leaf.
  asio::awaitable<Result<Bytes, BlobError>> read_stripe_range(const StripeBlock& stripe, uint64_t stripe_offset,
                                                              uint64_t start, uint64_t end,
                                                              std::vector<Hash>& visited);
  // Bytes [start, end) of a Tree blob.
  asio::awaitable<Result<Bytes, BlobError>> read_tree_range(const BlobRef& ref, uint64_t start, uint64_t end);

  // Rebuilds lost data chunks of the tree's coded stripes.
  asio::awaitable<Result<RepairReport, BlobError>> repair_blob(const BlobRef& ref);

  std::string prometheus_text() const;
  std::optional<NodeCacheStats> tree_node_cache_stats() const;

  // The stripe index under its lock.
  template <class F>
  auto with_stripe_index(F&& f) {
    std::lock_guard<std::mutex> lock(stripe_index_mu_);
    return f(stripe_index_);
  }

 private:
  struct Store;  // the working state of one store_stream_tree call
  asio::awaitable<Result<void, BlobError>> store_nodes(std::vector<EmittedNode> nodes);
  asio::awaitable<Result<void, BlobError>> emit_tree_chunk(TreeBuilder& builder, Bytes chunk);
  asio::awaitable<Result<void, BlobError>> store_erasure_leaf(const ClosedStripe& stripe, TreeBuilder& builder,
                                                              uint64_t& data_chunks);
  asio::awaitable<Result<Bytes, BlobError>> recover_stripe(const StripeBlock& stripe, uint64_t stripe_offset,
                                                           uint64_t start, uint64_t end, std::vector<Hash>& visited);
  asio::awaitable<Result<Bytes, BlobError>> node_bytes(const Hash& hash);

  std::shared_ptr<ChunkStore> chunks_;
  TreeStoreOptions options_;
  std::optional<NodeCache> node_cache_;
  BlobMetrics metrics_;
  RsCoderTable coders_;
  RepairThrottle throttle_;
  std::mutex stripe_index_mu_;
  StripeIndex stripe_index_;
};

// BLAKE3 of a chunk, as hash_chunk_bytes hashes it.
asio::awaitable<Hash> hash_chunk(std::shared_ptr<const Bytes> bytes);

}  // namespace orv::blob
