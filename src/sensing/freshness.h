// Whether a signed attestation is new, a repeat, older than what is known, or
// a conflicting second statement for a position already taken, per producer
// and interest digest. Memory stays bounded under floods of distinct keys;
// conflicts are remembered longer than ordinary entries.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "sensing/keys.h"

namespace orv::sensing {

enum class Freshness : uint8_t {
  kAccepted = 0,
  kRepeat = 1,
  kOlderEpoch = 2,
  kConflict = 3,
  kRefused = 4,
};

class AttestationFreshnessTable {
 public:
  static constexpr size_t kMaxEntries = 8192;
  static constexpr size_t kTrimTo = 6144;

  // The caller serialises calls (the owner's lock).
  Freshness apply(uint64_t origin, const Digest32& subject, uint64_t epoch, uint64_t sequence, const Digest32& digest);
  size_t size() const noexcept { return entries_.size(); }
  bool contains(uint64_t origin, const Digest32& subject) const { return entries_.contains({origin, subject}); }

 private:
  struct Entry {
    uint64_t epoch = 0;
    uint64_t sequence = 0;
    Digest32 digest{};
    bool conflicted = false;
    uint64_t conflict_epoch = 0;
    uint64_t last_touch = 0;
  };
  void trim();

  std::unordered_map<std::pair<uint64_t, Digest32>, Entry, KeyedHash> entries_;
  uint64_t tick_ = 0;
};

}  // namespace orv::sensing
