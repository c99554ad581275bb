// The caller's side of the "fold.query" and "aggregator.registry" services:
// one unary mesh call per operation under a per-call deadline, typed
// failures, and (fold query) a per-target cache of the latest summaries.
//
// Both clients are small values: copying one gives a snapshot that shares the
// node and (fold query) the cache but keeps its own deadline and TTL, so a
// face can change settings under its own lock while earlier calls run on.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "mesh/rpc/mesh_rpc.h"
#include "rpc_clients/query_records.h"
#include "rpc/rpc_error.h"

namespace orv::rpc {

inline constexpr std::chrono::nanoseconds kDefaultQueryDeadline = std::chrono::seconds(3);
inline constexpr std::chrono::nanoseconds kDefaultFoldQueryTtl = std::chrono::seconds(5);

// The request could not be encoded or the reply not decoded; the text is the
// codec's (or the "unexpected response for ..." text of the registry).
struct CodecFailure {
  std::string text;
};

struct FoldQueryClientError {
  std::variant<RpcError, CodecFailure, FoldQueryServiceError> value;
  // "transport", "codec" or "unknown-kind".
  std::string kind() const;
  // The RPC error's text, the codec text, "server-decode: {reason}" or
  // "0x{kind:04x}".
  std::string server_detail() const;
};

struct RegistryClientError {
  std::variant<RpcError, CodecFailure, RegistryServiceError> value;
  // "transport", "codec", "unknown-template", "duplicate-group-name", ...
  std::string kind() const;
  std::string server_detail() const;
};

template <class T>
using FoldQueryResult = Result<T, FoldQueryClientError>;
template <class T>
using RegistryResult = Result<T, RegistryClientError>;

// The cache of QueryLatest answers by (target node id, fold kind). Lookups
// share the lock; stores, sweeps and invalidations take it alone. Every store
// first drops the entries that have reached the TTL; nothing else bounds it.
class FoldQueryCache {
 public:
  explicit FoldQueryCache(std::shared_ptr<const Clock> clock = Clock::system());

  // A copy of the entry's summaries when it is younger than `ttl`.
  std::optional<std::vector<FoldSummary>> lookup(uint64_t target, uint16_t kind, std::chrono::nanoseconds ttl) const;
  void store(uint64_t target, uint16_t kind, const std::vector<FoldSummary>& summaries, std::chrono::nanoseconds ttl);
  void invalidate_all();
  void invalidate_target(uint64_t target);
  size_t size() const;

 private:
  struct Key {
    uint64_t target;
    uint16_t kind;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept { return std::hash<uint64_t>()(k.target * 0x10001 + k.kind); }
  };
  struct Entry {
    std::vector<FoldSummary> summaries;
    uint64_t stored_ns;
  };
  uint64_t age(const Entry& e, uint64_t now) const noexcept { return now >= e.stored_ns ? now - e.stored_ns : 0; }

  std::shared_ptr<const Clock> clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
};

class FoldQueryClient {
 public:
  explicit FoldQueryClient(std::shared_ptr<mesh::MeshNode> node,
                           std::shared_ptr<FoldQueryCache> cache = std::make_shared<FoldQueryCache>());

  // Zero turns the cache off (no lookup, no store); entries stay. Copies of
  // a client share its TTL, so a call already waiting for its answer stores
  // it under the TTL set meanwhile.
  void set_ttl(std::chrono::nanoseconds ttl) { ttl_->store(ttl.count(), std::memory_order_relaxed); }
  void set_deadline(std::chrono::nanoseconds deadline) { deadline_ = deadline; }
  std::chrono::nanoseconds ttl() const { return std::chrono::nanoseconds(ttl_->load(std::memory_order_relaxed)); }
  std::chrono::nanoseconds deadline() const { return deadline_; }

  // The cached answer while it is younger than the TTL (never with TTL 0).
  std::optional<std::vector<FoldSummary>> cached(uint64_t target, uint16_t kind) const {
    const auto ttl = this->ttl();
    if (ttl.count() <= 0) return std::nullopt;
    return cache_->lookup(target, kind, ttl);
  }
  // From the cache while its entry is younger than the TTL, else one call;
  // a failed call leaves the cache as it was.
  asio::awaitable<FoldQueryResult<std::vector<FoldSummary>>> query_latest(uint64_t target, uint16_t kind) const;
  // Always one call; the cache is neither read nor written.
  asio::awaitable<FoldQueryResult<std::vector<FoldSummary>>> query_summarize_now(uint64_t target,
                                                                                  uint16_t kind) const;
  void invalidate_cache() const { cache_->invalidate_all(); }
  void invalidate_target(uint64_t target) const { cache_->invalidate_target(target); }

  const std::shared_ptr<FoldQueryCache>& cache() const { return cache_; }

 private:
  asio::awaitable<FoldQueryResult<std::vector<FoldSummary>>> call(uint64_t target, FoldQueryRequest request) const;

  mesh::MeshRpc rpc_;
  std::shared_ptr<FoldQueryCache> cache_;
  std::shared_ptr<std::atomic<int64_t>> ttl_ =
      std::make_shared<std::atomic<int64_t>>(std::chrono::nanoseconds(kDefaultFoldQueryTtl).count());
  std::chrono::nanoseconds deadline_ = kDefaultQueryDeadline;
};

class RegistryClient {
 public:
  explicit RegistryClient(std::shared_ptr<mesh::MeshNode> node) : rpc_(std::move(node)) {}

  void set_deadline(std::chrono::nanoseconds deadline) { deadline_ = deadline; }
  std::chrono::nanoseconds deadline() const { return deadline_; }

  // Names and counts go to the service unchecked: it judges them.
  asio::awaitable<RegistryResult<std::vector<RegistryGroupSummary>>> list(uint64_t target) const;
  asio::awaitable<RegistryResult<RegistryGroupSummary>> spawn(uint64_t target, std::string template_name,
                                                              std::string group_name, uint8_t replica_count) const;
  // True when the group was found and removed.
  asio::awaitable<RegistryResult<bool>> unregister(uint64_t target, std::string group_name) const;

 private:
  asio::awaitable<RegistryResult<RegistryResponse>> call(uint64_t target, RegistryRequest request) const;

  mesh::MeshRpc rpc_;
  std::chrono::nanoseconds deadline_ = kDefaultQueryDeadline;
};

}  // namespace orv::rpc
