// The quote service's memory of accepted (caller, nonce) pairs with the time
// until which each request could still be presented. Bounded by a total
// capacity and a per-caller share; the sweep drops expired entries and
// rebuilds the bookkeeping. Not thread-safe: the owner holds its lock around
// every call.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "identity/entity_id.h"

namespace orv::payments {

class QuoteReplayGuard {
 public:
  // Stored expiry = the request's expiry plus this tolerance (saturating).
  static constexpr uint64_t kClockToleranceNs = 5'000'000'000ULL;

  QuoteReplayGuard(uint64_t capacity, uint64_t per_caller_share, uint64_t initial_threshold);

  // Drops entries whose expiry is <= now, rebuilds the per-caller counts and
  // the earliest expiry, and resets the sweep threshold.
  void sweep(uint64_t now_ns);

  // Bookkeeping the quote service's admission reads and fills.
  struct Key {
    identity::EntityId caller;
    std::string nonce;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct CallerHash {
    std::size_t operator()(const identity::EntityId& id) const noexcept;
  };

  std::unordered_map<Key, uint64_t, KeyHash> entries;
  std::unordered_map<identity::EntityId, uint64_t, CallerHash> per_caller;
  uint64_t earliest_expiry = UINT64_MAX;
  uint64_t capacity;
  uint64_t per_caller_share;
  uint64_t sweep_threshold;
};

}  // namespace orv::payments
