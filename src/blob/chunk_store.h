// Where the chunks of tree blobs live, addressed by the BLAKE3 of their
// bytes. Two layers:
//
//  - ChunkChannels is the storage seam: one append-only channel per hash
//    whose first entry is the chunk (the mesh blob adapter backs it with one
//    Redex channel per chunk, "duzarirad/blob/<hex>"). MemoryChunkChannels
//    keeps them in memory.
//  - ChunkStore is what the tree code calls: store-if-absent, verified read,
//    presence and, for repair, replacement of damaged content.
//    ChannelChunkStore implements it over a ChunkChannels.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "blob/blob_error.h"
#include "common/clock.h"

namespace orv::blob {

using Bytes = std::vector<uint8_t>;

// A stored chunk's bytes without a copy: a view that `owner` keeps alive.
struct SharedChunk {
  std::shared_ptr<const void> owner;
  std::span<const uint8_t> bytes;
};

class ChunkChannels {
 public:
  virtual ~ChunkChannels() = default;
  // Entries in the channel of `hash`, creating the empty channel if needed.
  virtual asio::awaitable<Result<uint64_t, BlobError>> count(const Hash& hash) = 0;
  // Length of the first entry; called only when count > 0.
  virtual asio::awaitable<Result<uint64_t, BlobError>> first_size(const Hash& hash) = 0;
  virtual asio::awaitable<Result<void, BlobError>> append(const Hash& hash, std::span<const uint8_t> data) = 0;
  // The first entry; nothing when the channel is empty.
  virtual asio::awaitable<Result<std::optional<Bytes>, BlobError>> read_first(const Hash& hash) = 0;
  // The same entry as a view of the stored bytes, where the channels keep
  // them in a form a view can share; otherwise a copy the view owns.
  virtual asio::awaitable<Result<std::optional<SharedChunk>, BlobError>> read_first_shared(const Hash& hash);
  // Makes `data` the channel's only entry. Repair uses it for a chunk whose
  // stored bytes no longer hash to its name.
  virtual asio::awaitable<Result<void, BlobError>> replace(const Hash& hash, std::span<const uint8_t> data) = 0;
};

// In-memory channels. Thread-safe (one mutex). The test hooks damage and
// remove entries behind the store's back.
class MemoryChunkChannels final : public ChunkChannels {
 public:
  asio::awaitable<Result<uint64_t, BlobError>> count(const Hash& hash) override;
  asio::awaitable<Result<uint64_t, BlobError>> first_size(const Hash& hash) override;
  asio::awaitable<Result<void, BlobError>> append(const Hash& hash, std::span<const uint8_t> data) override;
  asio::awaitable<Result<std::optional<Bytes>, BlobError>> read_first(const Hash& hash) override;
  asio::awaitable<Result<std::optional<SharedChunk>, BlobError>> read_first_shared(const Hash& hash) override;
  asio::awaitable<Result<void, BlobError>> replace(const Hash& hash, std::span<const uint8_t> data) override;

  uint64_t entries(const Hash& hash) const;
  std::optional<Bytes> first(const Hash& hash) const;
  // Channels holding at least one entry.
  size_t occupied() const;
  uint64_t appends() const;
  // Every occupied channel's hash and first entry.
  std::vector<std::pair<Hash, Bytes>> all() const;
  void erase(const Hash& hash);
  void overwrite(const Hash& hash, Bytes data);

 private:
  mutable std::mutex mu_;
  std::map<Hash, std::vector<std::shared_ptr<const Bytes>>> channels_;
  uint64_t appends_ = 0;
};

class ChunkStore {
 public:
  virtual ~ChunkStore() = default;
  // Writes `data` under `hash` (its BLAKE3, which the caller computed)
  // unless the chunk is present. Present with another length: HashMismatch
  // with 32 zero bytes as actual; nothing is written.
  virtual asio::awaitable<Result<void, BlobError>> store_chunk(const Hash& hash, std::span<const uint8_t> data) = 0;
  // The bytes, checked against `hash`. Absent: NotFound "mesh://<hex>".
  virtual asio::awaitable<Result<Bytes, BlobError>> read_chunk(const Hash& hash) = 0;
  virtual asio::awaitable<Result<bool, BlobError>> chunk_exists(const Hash& hash) = 0;
  // Puts verified `data` in place of damaged content under `hash`.
  virtual asio::awaitable<Result<void, BlobError>> replace_chunk(const Hash& hash, std::span<const uint8_t> data) = 0;
  // Ledger entries whose refcount is 0 (chunks waiting for collection).
  virtual uint64_t gc_pending() const { return 0; }
};

struct ChunkIndexEntry {
  std::optional<uint64_t> size;
  uint64_t first_seen_ms = 0;
  uint64_t last_touched_ms = 0;
  uint32_t refcount = 0;
  uint8_t flag = 0;
};

// The ledger of stored chunks, sharded, each shard under its own mutex.
class ChunkIndex {
 public:
  void record_stored(const Hash& hash, uint64_t size, uint64_t now_ms);
  std::optional<ChunkIndexEntry> get(const Hash& hash) const;
  // Entries whose refcount is 0, counted shard by shard.
  uint64_t zero_refcount() const;

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::mutex mu;
    std::map<Hash, ChunkIndexEntry> entries;
  };
  Shard& shard(const Hash& h) { return shards_[h[0] % kShards]; }
  const Shard& shard(const Hash& h) const { return shards_[h[0] % kShards]; }
  Shard shards_[kShards];
};

// Store-if-absent over channels: stores of one hash run one after another
// (an asynchronous lock per hash, held across the whole store), stores of
// different hashes run concurrently. Reads take no lock.
class ChannelChunkStore final : public ChunkStore {
 public:
  explicit ChannelChunkStore(std::shared_ptr<ChunkChannels> channels, std::shared_ptr<const Clock> clock = Clock::system());
  ~ChannelChunkStore() override;

  asio::awaitable<Result<void, BlobError>> store_chunk(const Hash& hash, std::span<const uint8_t> data) override;
  asio::awaitable<Result<Bytes, BlobError>> read_chunk(const Hash& hash) override;
  // read_chunk's bytes, checked alike, as a view of the stored copy.
  asio::awaitable<Result<SharedChunk, BlobError>> read_chunk_shared(const Hash& hash);
  asio::awaitable<Result<bool, BlobError>> chunk_exists(const Hash& hash) override;
  asio::awaitable<Result<void, BlobError>> replace_chunk(const Hash& hash, std::span<const uint8_t> data) override;
  uint64_t gc_pending() const override { return index_.zero_refcount(); }

  const ChunkIndex& index() const noexcept { return index_; }
  // Hashes with a store running or waiting.
  size_t in_flight() const;

  struct Lanes;  // the per-hash locks, created while a store of the hash runs

 private:
  asio::awaitable<Result<void, BlobError>> store_locked(const Hash& hash, std::span<const uint8_t> data);

  std::shared_ptr<ChunkChannels> channels_;
  std::shared_ptr<const Clock> clock_;
  ChunkIndex index_;
  std::unique_ptr<Lanes> lanes_;
};

// "mesh://" followed by the hex of `hash`.
std::string mesh_uri(const Hash& hash);

}  // namespace orv::blob
