// A capability set parsed once and shared read-only: the set itself (tags
// and metadata) with the typed parts node search and best-node scoring read
// (tags in tag order, the hardware record, the models), decoded up front.
// Each capability fold entry carries the view of its own tags, so searches
// and per-packet lookups never parse a node's tags again; a newer
// publication replaces the entry, and its view with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "behavior/capability_records.h"
#include "behavior/capability_set.h"
#include "behavior/fold_entry.h"

namespace orv::behavior {

struct CapabilityEntry;
class Fold;

class CapabilityView {
 public:
  explicit CapabilityView(CapabilitySet set);
  // Pointers into the set are kept: a view never moves once built.
  CapabilityView(const CapabilityView&) = delete;
  CapabilityView& operator=(const CapabilityView&) = delete;

  // An entry's tags parsed, with its metadata.
  static std::shared_ptr<const CapabilityView> of_entry(const CapabilityEntry& entry);

  const CapabilitySet& set() const noexcept { return set_; }
  // Every tag of the set, sorted by the tag order.
  const std::vector<const Tag*>& sorted_tags() const noexcept { return sorted_; }
  // From the hardware-axis tags; additional GPUs and accelerators stay empty.
  const HardwareCapabilities& hardware() const noexcept { return hardware_; }
  // In ascending model index.
  const std::vector<ModelCapability>& models() const noexcept { return models_; }

 private:
  CapabilitySet set_;
  std::vector<const Tag*> sorted_;
  HardwareCapabilities hardware_;
  std::vector<ModelCapability> models_;
};

// A node's view from its capability entries (`keys`, looked up in
// `entries`): the tags of all of them, and their metadata, a later entry's
// value winning a key. The entry's own view when it is the only one; none
// when no entry is live. Called under the fold's state lock.
std::shared_ptr<const CapabilityView> node_view_locked(const FoldEntries& entries, const KeySet& keys);
// The same from the fold, taking its state lock shared.
std::shared_ptr<const CapabilityView> node_view(const Fold& capability_fold, uint64_t node_id);

}  // namespace orv::behavior
