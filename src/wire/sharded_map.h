// A concurrent hash map split into shards, each with its own reader-writer
// lock. Every operation holds exactly one shard lock, and only for its own
// duration (or, for the *_locked visitors, for the callback's duration: the
// callback must not touch another shard of the same map).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace orv::wire {

// A power of two above 1, from the processor count (as the map's default).
// Computed once: the processor count is read from the system on every call,
// and maps are made per session.
inline size_t default_shard_count() {
  static const size_t count = [] {
    size_t n = std::max<size_t>(std::thread::hardware_concurrency(), 1) * 4;
    size_t p = 2;
    while (p < n) p <<= 1;
    return p;
  }();
  return count;
}

// CountWrites: every change to the map also moves a counter (writes()), so
// that a reader which keeps what it looked up can tell, with one load,
// whether the map may have changed since.
template <class K, class V, class Hash = std::hash<K>, bool CountWrites = false>
class ShardedMap {
 public:
  explicit ShardedMap(size_t shards = default_shard_count(), Hash hash = Hash())
      : shards_(shards), hash_(std::move(hash)) {}

  size_t shard_count() const { return shards_.size(); }
  // Moves after each change is made (under the changed shard's lock): a
  // reader that read it before a look-up and reads the same value later
  // knows the look-up would still give the same answer.
  uint64_t writes() const
    requires CountWrites
  {
    return writes_.value.load(std::memory_order_acquire);
  }

  std::optional<V> get(const K& k) const {
    auto& s = shard(k);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const K& k) const {
    auto& s = shard(k);
    std::shared_lock lock(s.mu);
    return s.map.contains(k);
  }
  // Inserts or replaces.
  void insert(const K& k, V v) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(k, std::move(v));
    wrote();
  }
  // Returns the value for k, inserting make() when absent; `inserted` tells which.
  template <class Make>
  V get_or_insert_with(const K& k, Make&& make, bool* inserted = nullptr) {
    auto& s = shard(k);
    {
      std::shared_lock lock(s.mu);
      auto it = s.map.find(k);
      if (it != s.map.end()) {
        if (inserted) *inserted = false;
        return it->second;
      }
    }
    std::unique_lock lock(s.mu);
    auto [it, ins] = s.map.try_emplace(k);
    if (ins) it->second = make();
    if (inserted) *inserted = ins;
    if (ins) wrote();
    return it->second;
  }
  std::optional<V> remove(const K& k) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    V v = std::move(it->second);
    s.map.erase(it);
    wrote();
    return v;
  }
  // Removes k when pred(value) holds, under the shard's write lock.
  template <class Pred>
  bool remove_if(const K& k, Pred&& pred) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end() || !pred(it->second)) return false;
    s.map.erase(it);
    wrote();
    return true;
  }
  // Calls f(value&) under the shard's write lock, with the entry created by
  // make() when absent.
  template <class Make, class F>
  auto with_entry_locked(const K& k, Make&& make, F&& f) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    auto [it, ins] = s.map.try_emplace(k);
    if (ins) it->second = make();
    struct After {
      ShardedMap& m;
      ~After() { m.wrote(); }
    } after{*this};
    return f(it->second);
  }
  // Calls f(value&) under the shard's write lock when k is present; never
  // creates an entry.
  template <class F>
  bool update_locked(const K& k, F&& f) {
    auto& s = shard(k);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return false;
    f(it->second);
    wrote();
    return true;
  }
  // Calls f(value const&) under the shard's read lock when k is present.
  template <class F>
  bool read_locked(const K& k, F&& f) const {
    auto& s = shard(k);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return false;
    f(it->second);
    return true;
  }
  // Visits every entry, one shard at a time under its read lock.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) f(k, v);
    }
  }
  // Removes every entry for which pred(key, value) holds, one shard at a
  // time under its write lock; returns how many went.
  template <class Pred>
  size_t retain_not(Pred&& pred) {
    size_t removed = 0;
    for (auto& s : shards_) {
      std::unique_lock lock(s.mu);
      const size_t gone = std::erase_if(s.map, [&](auto& kv) { return pred(kv.first, kv.second); });
      if (gone > 0) wrote();
      removed += gone;
    }
    return removed;
  }
  // Visits every entry, one shard at a time under its write lock; f(key,
  // value&) may change the value and returns true to remove the entry.
  // Returns how many went.
  template <class F>
  size_t update_all(F&& f) {
    size_t removed = 0;
    for (auto& s : shards_) {
      std::unique_lock lock(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (f(it->first, it->second)) {
          it = s.map.erase(it);
          ++removed;
        } else {
          ++it;
        }
      }
      // f may have changed any value it visited.
      if (!s.map.empty() || removed > 0) wrote();
    }
    return removed;
  }
  std::vector<K> keys() const {
    std::vector<K> out;
    for_each([&](const K& k, const V&) { out.push_back(k); });
    return out;
  }
  size_t size() const {
    size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }
  bool empty() const { return size() == 0; }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& k) const {
    size_t h = hash_(k);
    // Mix so that hashes equal in their low bits still spread.
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 32;
    return const_cast<Shard&>(shards_[h & (shards_.size() - 1)]);
  }

  void wrote() {
    if constexpr (CountWrites) writes_.value.fetch_add(1, std::memory_order_release);
  }
  struct Empty {};
  struct Counter {
    std::atomic<uint64_t> value{0};
  };

  std::vector<Shard> shards_;
  Hash hash_;
  [[no_unique_address]] std::conditional_t<CountWrites, Counter, Empty> writes_;
};

}  // namespace orv::wire
