/*
 * Decodes a capability set once into a read-only view and finds the view that stands for a whole
 * node. A fold entry gets its view from of_entry before it is stored. A lookup by node id takes
 * the node's key set under the fold's state lock, then shares the view of a lone entry or merges
 * several entries into a new one.
 */
#include "behavior/capability_view.h"

#include <variant>

#include "behavior/fold.h"
#include "behavior/tag_codec.h"

namespace orv::behavior {

CapabilityView::CapabilityView(CapabilitySet set) : set_(std::move(set)) {
  // The codec reads the set held here, so its tag pointers stay valid for
  // the view's life.
  TagCodec codec(set_);
  sorted_ = codec.sorted_tags();
  hardware_ = codec.hardware();
  models_ = codec.models();
}

std::shared_ptr<const CapabilityView> CapabilityView::of_entry(const CapabilityEntry& entry) {
  CapabilitySet set;
  for (const std::string& t : entry.tags) set.insert_parsed(t);
  set.metadata() = entry.metadata;
  return std::make_shared<const CapabilityView>(std::move(set));
}

std::shared_ptr<const CapabilityView> node_view_locked(const FoldEntries& entries, const KeySet& keys) {
  std::shared_ptr<const CapabilityView> only;
  size_t live = 0;
  for (const EntryKey& key : keys) {
    auto it = entries.find(key);
    if (it == entries.end() || !std::holds_alternative<CapabilityEntry>(it->second.payload)) continue;
    if (++live == 1) only = it->second.view;
  }
  if (live == 0) return nullptr;
  // The stored view is shared as it is, so the common single-entry lookup parses and copies no
  // tags.
  if (live == 1 && only) return only;
  // Several entries (or one without a view): merged from their parsed tags.
  CapabilitySet merged;
  for (const EntryKey& key : keys) {
    auto it = entries.find(key);
    if (it == entries.end()) continue;
    const auto* entry = std::get_if<CapabilityEntry>(&it->second.payload);
    if (entry == nullptr) continue;
    if (const auto& view = it->second.view) {
      for (const Tag& t : view->set().tags()) merged.insert(t);
    } else {
      for (const std::string& t : entry->tags) merged.insert_parsed(t);
    }
    // Later means later in the walk over the keys, not newer by generation.
    for (const auto& [k, v] : entry->metadata) merged.metadata().insert_or_assign(k, v);
  }
  return std::make_shared<const CapabilityView>(std::move(merged));
}

std::shared_ptr<const CapabilityView> node_view(const Fold& fold, uint64_t node_id) {
  // The entries and key sets are referenced only inside the callback, while the lock is held; the
  // returned pointer owns its view and outlives the lock.
  return fold.read_publishers(
      [&](const FoldEntries& entries, const auto& by_publisher) -> std::shared_ptr<const CapabilityView> {
        auto keys = by_publisher.find(node_id);
        if (keys == by_publisher.end()) return nullptr;
        return node_view_locked(entries, keys->second);
      });
}

}  // namespace orv::behavior
