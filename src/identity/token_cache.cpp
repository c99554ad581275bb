/*
 * Caches permission tokens by subject and channel, split over shards that each have their own
 * lock. Installing and looking up build the same hashed key, which selects the shard and then the
 * token list. Shared state beyond the shards is a key counter that bounds the number of keys and a
 * flag recording that a wildcard token was offered.
 */
#include "identity/token_cache.h"

#include <algorithm>
#include <mutex>

#include "common/hash.h"
#include "common/le.h"
#include "common/random.h"

namespace orv::identity {
namespace {

struct SipKeys {
  uint64_t k0, k1;
};

// Drawn once per process so that outside peers cannot aim subjects at one shard.
const SipKeys& sip_keys() {
  static const SipKeys keys{random::u64(), random::u64()};
  return keys;
}

}  // namespace

TokenCache::TokenCache(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {
  if (!clock_) bug("TokenCache needs a clock");
}

// Hashes 40 bytes, the 32-byte subject followed by the channel key in little-endian, and stores
// the hash in the key beside both values.
TokenCache::Key TokenCache::make_key(const EntityId& subject, uint64_t channel_key) {
  std::array<uint8_t, 40> buf{};
  std::copy(subject.bytes.begin(), subject.bytes.end(), buf.begin());
  le::put64(buf.data() + 32, channel_key);
  const SipKeys& k = sip_keys();
  return Key{subject, channel_key, hash::siphash13(k.k0, k.k1, buf)};
}

void TokenCache::install(const PermissionToken& token) {
  // Set before the token enters its shard, so a thread that finds the token under the shard lock
  // also sees the flag.
  if (token.scope & scope::kWildcard) has_wildcard_.store(true, std::memory_order_release);
  Key key = make_key(token.subject, token.channel_key());
  Shard& shard = shard_of(key);
  bool new_key = false;
  {
    std::unique_lock lock(shard.mu);
    auto [it, inserted] = shard.map.try_emplace(key);
    auto& list = it->second;
    new_key = inserted;
    // One token is kept per exact scope value: publish alone does not replace publish plus
    // subscribe. A full list still takes a replacement but ignores a new scope.
    auto same = std::find_if(list.begin(), list.end(), [&](const PermissionToken& t) { return t.scope == token.scope; });
    if (same != list.end()) {
      *same = token;
    } else if (list.size() < kMaxTokensPerKey) {
      list.push_back(token);
    }
  }
  if (!new_key) return;
  // Counting first gives simultaneous newcomers different totals; one that lands above kMaxKeys
  // takes its key back out. The counter drops only if the erase removed something.
  if (key_count_.fetch_add(1, std::memory_order_acq_rel) + 1 > kMaxKeys) {
    std::unique_lock lock(shard.mu);
    if (shard.map.erase(key) > 0) key_count_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

std::optional<PermissionToken> TokenCache::lookup(const EntityId& subject, uint64_t channel_hash) const {
  // Division truncates to whole seconds, so 1,999,999,999 ns counts as second 1.
  return lookup_at(subject, channel_hash, clock_->wall_ns() / 1'000'000'000ULL);
}

std::optional<PermissionToken> TokenCache::lookup_at(const EntityId& subject, uint64_t channel_hash,
                                                     uint64_t now_secs) const {
  // Signature checks are slow next to a map probe: judge a copy outside the
  // shard lock so writers of the shard are not held up.
  for (const auto& t : entries(subject, channel_hash)) {
    if (t.is_usable_at(now_secs)) return t;
  }
  return std::nullopt;
}

// Locks one shard at a time, so with concurrent installs the sum may match no single moment.
size_t TokenCache::len() const {
  size_t n = 0;
  for (auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [k, list] : shard.map) n += list.size();
  }
  return n;
}

std::vector<PermissionToken> TokenCache::entries(const EntityId& subject, uint64_t channel_key) const {
  Key key = make_key(subject, channel_key);
  Shard& shard = shard_of(key);
  std::shared_lock lock(shard.mu);
  auto it = shard.map.find(key);
  if (it == shard.map.end()) return {};
  // Returns a copy of the list, made while the shared lock is still held, so callers can use it
  // after writers resume.
  return it->second;
}

}  // namespace orv::identity
