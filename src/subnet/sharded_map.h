// A concurrent hash map split into shards, each behind its own reader-writer
// lock, keyed with a random SipHash key. Callers work on one entry at a time
// under its shard's lock; a walk visits the shards one after another, so it
// sees each shard at one moment but the map as a whole is not frozen.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "subnet/bytes.h"

namespace orv::subnet {

template <class K, class V, size_t Shards = 16>
class ShardedMap {
 public:
  using Map = std::unordered_map<K, V, KeyedHasher>;

  // Runs f(Map&, const K&) under the write lock of the key's shard.
  template <class F>
  decltype(auto) with_write(const K& key, F&& f) {
    Shard& s = shard_of(key);
    std::unique_lock lock(s.mu);
    return std::forward<F>(f)(s.map, key);
  }
  // Runs f(const V*) under the read lock of the key's shard (nullptr: absent).
  template <class F>
  decltype(auto) with_read(const K& key, F&& f) const {
    const Shard& s = shard_of(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    return std::forward<F>(f)(it == s.map.end() ? nullptr : &it->second);
  }
  // Visits every entry, shard by shard, under each shard's read lock.
  template <class F>
  void for_each(F&& f) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }
  // Removes every entry for which pred(key, value) is true; returns how many.
  template <class P>
  size_t erase_if(P&& pred) {
    size_t n = 0;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      n += std::erase_if(s.map, [&](const auto& kv) { return pred(kv.first, kv.second); });
    }
    return n;
  }
  bool erase(const K& key) {
    Shard& s = shard_of(key);
    std::unique_lock lock(s.mu);
    return s.map.erase(key) > 0;
  }
  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }
  bool empty() const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      if (!s.map.empty()) return false;
    }
    return true;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    Map map;
  };
  Shard& shard_of(const K& key) { return shards_[pick_(key) % Shards]; }
  const Shard& shard_of(const K& key) const { return shards_[pick_(key) % Shards]; }

  KeyedHasher pick_;
  std::array<Shard, Shards> shards_;
};

}  // namespace orv::subnet
