// The tokens an identity has received, keyed by (subject, channel key).
//
// Bounded (65,536 keys, 32 tokens per key, one token per scope value per
// key), in memory only. Thread-safe: a sharded map with one reader/writer
// lock per shard; no operation holds two shard locks at once. install does
// not verify; lookup returns only a token that verifies and is valid now.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "identity/permission_token.h"

namespace orv::identity {

class TokenCache {
 public:
  static constexpr size_t kMaxKeys = 65'536;
  static constexpr size_t kMaxTokensPerKey = 32;
  static constexpr size_t kShards = 64;

  explicit TokenCache(std::shared_ptr<const Clock> clock = Clock::system());
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // Same scope under the key: replaced in place (newest wins). Otherwise
  // appended while the key holds fewer than 32, else dropped silently. A new
  // key beyond the 65,536th is removed again at once.
  void install(const PermissionToken& token);
  // The first token under (subject, channel_hash) that verifies and is
  // valid at the clock's current second; none otherwise (never an expired or
  // badly signed fallback). A wildcard token is found only with channel 0.
  std::optional<PermissionToken> lookup(const EntityId& subject, uint64_t channel_hash) const;
  std::optional<PermissionToken> lookup_at(const EntityId& subject, uint64_t channel_hash, uint64_t now_secs) const;
  // Total tokens over all keys.
  size_t len() const;
  // Set the first time a wildcard token is installed; never cleared. Read
  // without a lock: may be seen late, never falsely cleared.
  bool has_wildcard() const noexcept { return has_wildcard_.load(std::memory_order_acquire); }
  // A copy of one key's list, unjudged, in install order.
  std::vector<PermissionToken> entries(const EntityId& subject, uint64_t channel_key) const;

 private:
  struct Key {
    EntityId subject;
    uint64_t channel_key;
    uint64_t hash;  // keyed SipHash of (subject, channel_key), computed once
    bool operator==(const Key& o) const noexcept { return channel_key == o.channel_key && subject == o.subject; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept { return static_cast<size_t>(k.hash); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<Key, std::vector<PermissionToken>, KeyHash> map;
  };

  static Key make_key(const EntityId& subject, uint64_t channel_key);
  Shard& shard_of(const Key& k) const noexcept { return shards_[(k.hash >> 32) & (kShards - 1)]; }

  std::shared_ptr<const Clock> clock_;
  mutable std::array<Shard, kShards> shards_;
  std::atomic<size_t> key_count_{0};
  std::atomic<bool> has_wildcard_{false};
};

}  // namespace orv::identity
