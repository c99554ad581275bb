// What a fold keeps per key, and the keys themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "behavior/fold_envelope.h"

namespace orv::behavior {

class CapabilityView;

// (class, publisher node id) for capability entries; (0, island id) for the
// other folds.
struct EntryKey {
  uint64_t class_id = 0;
  uint64_t id = 0;
  friend bool operator==(const EntryKey&, const EntryKey&) = default;
};

// Keyed with a per-process random value, so peers cannot aim keys at one
// bucket.
struct EntryKeyHash {
  std::size_t operator()(const EntryKey& k) const noexcept;
};

using KeySet = std::unordered_set<EntryKey, EntryKeyHash>;

struct FoldEntry {
  FoldPayload payload;
  uint64_t applied_at_ns = 0;  // monotonic
  uint64_t expires_at_ns = 0;  // monotonic
  uint64_t publisher = 0;
  uint64_t generation = 0;
  // Capability entries: the payload's tags parsed once, when the entry was
  // accepted; entries are never changed in place, so it stays current.
  std::shared_ptr<const CapabilityView> view;
};

using FoldEntries = std::unordered_map<EntryKey, FoldEntry, EntryKeyHash>;

}  // namespace orv::behavior
