// The index kept beside the capability fold: every entry key filed under its
// tag texts, its derived index keys ("model:x", "tool:y", "gpu:present",
// "gpu:vendor:v"), its region and its state, so that searches start from the
// rarest named value instead of walking the fold.
//
// Not synchronised itself: the fold guards it with its index lock, taken
// after the fold's state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "behavior/fold_entry.h"

namespace orv::behavior {

// Hashes texts (with string_view lookup) under the per-process key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
};

// The question put to the index; unset criteria set no condition.
struct CapabilityIndexQuery {
  std::optional<uint64_t> class_id;
  std::vector<std::string> required_tags;
  std::vector<std::string> any_tags;
  // Keys within a group are alternatives; every non-empty group must hold.
  std::vector<std::vector<std::string>> tag_groups;
  // A group's key may also be a tag the entry carries (island host groups
  // are of host tags), not only one of its derived keys.
  bool groups_take_tags = false;
  std::optional<std::string> region;
  std::optional<uint8_t> state;
};

// A query's answer: the index's own set where one answers it whole, else a
// set built for the query. Valid while the caller holds the fold's locks.
class KeySetRef {
 public:
  static KeySetRef borrowed(const KeySet* s) { return KeySetRef(s); }
  static KeySetRef owned(KeySet s) { return KeySetRef(std::move(s)); }
  const KeySet& get() const { return borrowed_ ? *borrowed_ : owned_; }
  bool is_borrowed() const { return borrowed_ != nullptr; }

 private:
  explicit KeySetRef(const KeySet* s) : borrowed_(s) {}
  explicit KeySetRef(KeySet s) : owned_(std::move(s)) {}
  const KeySet* borrowed_ = nullptr;
  KeySet owned_;
};

class CapabilityIndex {
 public:
  void insert(const EntryKey& key, const CapabilityEntry& entry);
  void remove(const EntryKey& key, const CapabilityEntry& entry);

  // Exactly the entry keys meeting every set criterion. `entries` are the
  // capability fold's, for the criteria no map answers.
  KeySetRef query(const FoldEntries& entries, const CapabilityIndexQuery& q) const;

 private:
  using TextMap = std::unordered_map<std::string, KeySet, TextHash, std::equal_to<>>;
  static const KeySet* find(const TextMap& m, std::string_view value);

  TextMap tags_;
  TextMap index_keys_;
  TextMap regions_;
  std::unordered_map<uint8_t, KeySet> states_;
};

// The index keys an entry is filed under.
std::vector<std::string> index_keys_of(const CapabilityEntry& entry);

}  // namespace orv::behavior
