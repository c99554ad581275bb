// The blob store that lives in a node's Redex log: every chunk of every blob
// (and every node of a blob tree) is the content of its own channel,
// "duzarirad/blob/<64 hex digits of its BLAKE3>", so whoever holds a hash can
// name the chunk and a chunk stored twice is stored once.
//
// Reads and presence probes never create a channel: a peer asking for a
// random hash must not grow the log. A channel's chunk is its latest event;
// a fresh chunk channel holds exactly one, and repair appends the rebuilt
// bytes after damaged ones.
//
// One adapter is shared by every task and face that uses it. The open-channel
// cache sits behind one mutex held only for lookups and puts; the overflow
// record behind a reader-writer lock; the heat table behind its own mutex;
// counters are atomics.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "blob/chunk_store.h"
#include "blob/overflow_config.h"
#include "blob/tree_store.h"
#include "redex/config.h"

namespace orv::redex {
class Redex;
class RedexFile;
}  // namespace orv::redex

namespace orv::blob {

inline constexpr std::string_view kChunkChannelPrefix = "duzarirad/blob/";
inline constexpr size_t kOpenChunkCacheCapacity = 64;
inline constexpr uint64_t kBulkFetchCap = 268435456;
inline constexpr uint64_t kRangeFetchCap = 1073741824;
// Chunk writes of one Manifest store, and chunk reads of one fetch, in flight.
inline constexpr size_t kChunkOpsInFlight = 16;

// "duzarirad/blob/" and the hex of `hash`.
std::string chunk_channel_name(const Hash& hash);

// Chunk hashes are uniformly distributed: their first bytes are a hash already.
struct ChunkHashKey {
  size_t operator()(const Hash& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

struct ChunkChannelSettings {
  bool persistent = false;
  std::optional<redex::RedexReplicationConfig> replication;
  std::optional<uint64_t> sizing;  // the channel's heap capacity; 0 when unset
};

// Chunk channels as Redex channels, through a cache of the 64 most recently
// used handles.
class RedexChunkChannels final : public ChunkChannels {
 public:
  RedexChunkChannels(std::shared_ptr<redex::Redex> redex, ChunkChannelSettings settings);
  ~RedexChunkChannels() override;

  asio::awaitable<Result<uint64_t, BlobError>> count(const Hash& hash) override;
  asio::awaitable<Result<uint64_t, BlobError>> first_size(const Hash& hash) override;
  asio::awaitable<Result<void, BlobError>> append(const Hash& hash, std::span<const uint8_t> data) override;
  asio::awaitable<Result<std::optional<Bytes>, BlobError>> read_first(const Hash& hash) override;
  // A view of the channel's own bytes: no copy.
  asio::awaitable<Result<std::optional<SharedChunk>, BlobError>> read_first_shared(const Hash& hash) override;
  asio::awaitable<Result<void, BlobError>> replace(const Hash& hash, std::span<const uint8_t> data) override;

  // The channel, created when absent.
  Result<std::shared_ptr<redex::RedexFile>, BlobError> open(const Hash& hash);
  // The channel when it exists; nothing otherwise, and nothing is created.
  Result<std::shared_ptr<redex::RedexFile>, BlobError> find(const Hash& hash);
  bool cached(const Hash& hash) const;
  size_t cache_size() const;

 private:
  redex::RedexFileConfig channel_config() const;
  std::shared_ptr<redex::RedexFile> cache_get(const Hash& hash);
  void cache_put(const Hash& hash, std::shared_ptr<redex::RedexFile> file);

  std::shared_ptr<redex::Redex> redex_;
  ChunkChannelSettings settings_;
  mutable std::mutex cache_mu_;
  std::list<std::pair<Hash, std::shared_ptr<redex::RedexFile>>> lru_;  // most recent first
  std::unordered_map<Hash, decltype(lru_)::iterator, ChunkHashKey> by_hash_;
};

struct MeshBlobAdapterOptions {
  std::string id;
  ChunkChannelSettings chunks;
  std::optional<uint64_t> tree_node_cache_bytes;
  OverflowConfig overflow;
  // Decay constant of the access-heat table; no table when absent.
  std::optional<std::chrono::nanoseconds> heat_tau;
  std::shared_ptr<const Clock> clock = Clock::system();
};

class MeshBlobAdapter {
 public:
  // Refuses overflow settings that validate_overflow refuses.
  static Result<std::shared_ptr<MeshBlobAdapter>, std::string> create(std::shared_ptr<redex::Redex> redex,
                                                                     MeshBlobAdapterOptions options);

  const std::string& id() const noexcept { return options_.id; }

  // Small or Manifest bytes against their reference; Tree is refused.
  asio::awaitable<Result<void, BlobError>> store(const BlobRef& ref, std::span<const uint8_t> data);
  asio::awaitable<Result<Bytes, BlobError>> fetch(const BlobRef& ref);
  asio::awaitable<Result<Bytes, BlobError>> fetch_range(const BlobRef& ref, uint64_t start, uint64_t end);
  asio::awaitable<Result<bool, BlobError>> exists(const BlobRef& ref);

  // Chunk level: the transfer holder serves these.
  asio::awaitable<Result<void, BlobError>> store_chunk(const Hash& hash, std::span<const uint8_t> data);
  asio::awaitable<Result<Bytes, BlobError>> read_chunk(const Hash& hash);
  // The same bytes, checked alike, as a view of the stored copy.
  asio::awaitable<Result<SharedChunk, BlobError>> read_chunk_shared(const Hash& hash);
  asio::awaitable<Result<bool, BlobError>> chunk_exists(const Hash& hash);

  // Streamed tree stores, tree ranges, repair and metrics text.
  TreeStore& trees() noexcept { return *trees_; }
  RedexChunkChannels& channels() noexcept { return *channels_; }
  const ChannelChunkStore& chunk_store() const noexcept { return *store_; }
  BlobMetrics& metrics() noexcept { return trees_->metrics(); }

  OverflowConfig overflow() const;
  // Refused settings leave the record unchanged.
  Result<void, std::string> set_overflow(const OverflowConfig& config);
  void set_overflow_enabled(bool enabled);
  bool overflow_active() const noexcept { return overflow_active_.load(std::memory_order_acquire); }

  // The heat of a chunk as last recorded (not decayed to now); nothing
  // without a heat table or an entry.
  std::optional<double> heat(const Hash& hash) const;

 private:
  MeshBlobAdapter(std::shared_ptr<redex::Redex> redex, MeshBlobAdapterOptions options);
  void record_heat(std::span<const Hash> touched);

  MeshBlobAdapterOptions options_;
  std::shared_ptr<RedexChunkChannels> channels_;
  std::shared_ptr<ChannelChunkStore> store_;
  std::unique_ptr<TreeStore> trees_;
  mutable std::shared_mutex overflow_mu_;
  OverflowConfig overflow_;
  std::atomic<bool> overflow_active_{false};
  struct Heat {
    double heat = 0;
    uint64_t last_ns = 0;
  };
  mutable std::mutex heat_mu_;
  std::unordered_map<Hash, Heat, ChunkHashKey> heat_;
};

}  // namespace orv::blob
