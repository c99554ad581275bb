/*
 * Keeps maps from tag, derived key, region and state to entry keys, and answers queries by
 * intersecting those sets. Insert and remove derive the same values from an entry, so the maps
 * stay right only if both are given the same contents. A query hands out one of the index's own
 * sets where a single criterion decides it. Otherwise it copies a starting set, chosen by the
 * kinds of criteria present, and strikes out the keys that fail the rest.
 */
#include "behavior/capability_index.h"

#include <algorithm>

#include "behavior/capability_set.h"

namespace orv::behavior {

namespace {

// Each step can be undone, so different inputs never share an output.
uint64_t fmix64(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Intersects `set` with `other` in place.
void keep_only(KeySet& set, const KeySet* other) {
  // Null means that no entry has the value, so nothing can stay.
  if (!other) {
    set.clear();
    return;
  }
  std::erase_if(set, [&](const EntryKey& k) { return !other->contains(k); });
}

void file(std::unordered_map<std::string, KeySet, TextHash, std::equal_to<>>& m, std::string_view value,
          const EntryKey& key) {
  // Looked up by view first, so a string is built only for a value not yet in the map.
  auto it = m.find(value);
  if (it == m.end()) it = m.emplace(std::string(value), KeySet{}).first;
  it->second.insert(key);
}

void unfile(std::unordered_map<std::string, KeySet, TextHash, std::equal_to<>>& m, std::string_view value,
            const EntryKey& key) {
  auto it = m.find(value);
  if (it == m.end()) return;
  it->second.erase(key);
  // Emptied sets are dropped, or the map would keep growing with values that no entry has.
  if (it->second.empty()) m.erase(it);
}

}  // namespace

std::size_t EntryKeyHash::operator()(const EntryKey& k) const noexcept {
  const MapHashKey& m = map_hash_key();
  // The product binds tighter than ^, so the id's half alone is multiplied, which keeps the two
  // halves from playing the same part. The key differs between processes, so set order must not be
  // relied on.
  return static_cast<std::size_t>(fmix64(k.class_id ^ m.k0) ^ fmix64(k.id ^ m.k1) * 0x9e3779b97f4a7c15ULL);
}

std::size_t TextHash::operator()(std::string_view s) const noexcept { return keyed_text_hash(s); }

std::vector<std::string> index_keys_of(const CapabilityEntry& entry) {
  std::vector<std::string> keys;
  for (const std::string& text : entry.tags) {
    const TagParts t = read_tag(text);
    if (t.kind != Tag::Kind::KeyValue || t.axis != TagAxis::Software) continue;
    if (is_named_field(t.first, "model.", "id")) keys.push_back("model:" + std::string(t.second));
    if (is_named_field(t.first, "tool.", "tool_id")) keys.push_back("tool:" + std::string(t.second));
  }
  if (entry.hardware) {
    // A vendor without a count is enough for gpu:present.
    if (entry.hardware->gpu_vendor || entry.hardware->gpu_count >= 1) keys.emplace_back("gpu:present");
    if (entry.hardware->gpu_vendor) keys.push_back("gpu:vendor:" + *entry.hardware->gpu_vendor);
  }
  std::sort(keys.begin(), keys.end());
  // std::unique drops neighbouring repeats only, hence the sort. Two models with the same id give
  // one key.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

void CapabilityIndex::insert(const EntryKey& key, const CapabilityEntry& entry) {
  for (const std::string& t : entry.tags) file(tags_, t, key);
  for (const std::string& k : index_keys_of(entry)) file(index_keys_, k, key);
  if (entry.region) file(regions_, *entry.region, key);
  states_[static_cast<uint8_t>(entry.state)].insert(key);
}

// Pass the entry as it was inserted: if its tags or state have changed since, the key stays filed
// under the old values.
void CapabilityIndex::remove(const EntryKey& key, const CapabilityEntry& entry) {
  for (const std::string& t : entry.tags) unfile(tags_, t, key);
  for (const std::string& k : index_keys_of(entry)) unfile(index_keys_, k, key);
  if (entry.region) unfile(regions_, *entry.region, key);
  // Uses find, as operator[] would create an empty set for an unknown state.
  if (auto it = states_.find(static_cast<uint8_t>(entry.state)); it != states_.end()) {
    it->second.erase(key);
    if (it->second.empty()) states_.erase(it);
  }
}

const KeySet* CapabilityIndex::find(const TextMap& m, std::string_view value) {
  auto it = m.find(value);
  return it == m.end() ? nullptr : &it->second;
}

KeySetRef CapabilityIndex::query(const FoldEntries& entries, const CapabilityIndexQuery& q) const {
  // Static, because its address is handed out in the answer and must outlive the call.
  static const KeySet kEmpty;
  auto borrow = [](const KeySet* s) { return KeySetRef::borrowed(s ? s : &kEmpty); };
  auto state_set = [&](uint8_t s) -> const KeySet* {
    auto it = states_.find(s);
    return it == states_.end() ? nullptr : &it->second;
  };
  const bool groups_set =
      std::any_of(q.tag_groups.begin(), q.tag_groups.end(), [](const auto& g) { return !g.empty(); });

  // Short cuts: the index's own set answers the whole query.
  if (!q.class_id && q.any_tags.empty() && !groups_set) {
    if (q.required_tags.empty() && !q.state && q.region) return borrow(find(regions_, *q.region));
    if (q.required_tags.empty() && !q.region && q.state) return borrow(state_set(*q.state));
    if (q.required_tags.size() == 1 && !q.region && !q.state) return borrow(find(tags_, q.required_tags[0]));
  }

  // Joins the sets of each group's keys. A group whose keys are all unknown still adds an empty
  // set, so it fails the query and is not skipped.
  auto build_groups = [&] {
    std::vector<KeySet> sets;
    for (const auto& group : q.tag_groups) {
      if (group.empty()) continue;
      KeySet u;
      for (const std::string& k : group) {
        if (const KeySet* s = find(index_keys_, k)) u.insert(s->begin(), s->end());
        if (q.groups_take_tags) {
          if (const KeySet* s = find(tags_, k)) u.insert(s->begin(), s->end());
        }
      }
      sets.push_back(std::move(u));
    }
    return sets;
  };

  KeySet result;
  std::vector<KeySet> groups;
  if (!q.required_tags.empty()) {
    std::vector<const std::string*> order;
    for (const std::string& t : q.required_tags) order.push_back(&t);
    auto size_of = [&](const std::string* t) {
      const KeySet* s = find(tags_, *t);
      return s ? s->size() : 0;
    };
    // Rarest tag first keeps the copied set small. An unknown tag has size 0, comes first and ends
    // the query.
    std::stable_sort(order.begin(), order.end(), [&](auto* a, auto* b) { return size_of(a) < size_of(b); });
    const KeySet* first = find(tags_, *order[0]);
    if (!first) return KeySetRef::owned({});
    result = *first;
    for (size_t i = 1; i < order.size() && !result.empty(); ++i) keep_only(result, find(tags_, *order[i]));
    if (!result.empty()) groups = build_groups();
  } else if (groups_set) {
    groups = build_groups();
    // groups_set ensures at least one set here, so the iterator can be dereferenced.
    auto smallest = std::min_element(groups.begin(), groups.end(),
                                     [](const KeySet& a, const KeySet& b) { return a.size() < b.size(); });
    result = std::move(*smallest);
    // The moved-from set must go, or the last loop would intersect the result with it.
    groups.erase(smallest);
  } else if (q.state) {
    if (const KeySet* s = state_set(*q.state)) result = *s;
  } else if (q.region) {
    if (const KeySet* s = find(regions_, *q.region)) result = *s;
  } else {
    // The full walk is left for queries with no required tag, group, state or region; any_tags
    // alone ends up here too.
    for (const auto& [key, _] : entries) {
      if (!q.class_id || key.class_id == *q.class_id) result.insert(key);
    }
  }

  if (!result.empty() && q.class_id) {
    std::erase_if(result, [&](const EntryKey& k) { return k.class_id != *q.class_id; });
  }
  if (!result.empty() && q.state) keep_only(result, state_set(*q.state));
  if (!result.empty() && q.region) keep_only(result, find(regions_, *q.region));
  if (!result.empty() && !q.any_tags.empty()) {
    std::erase_if(result, [&](const EntryKey& k) {
      return std::none_of(q.any_tags.begin(), q.any_tags.end(), [&](const std::string& t) {
        const KeySet* s = find(tags_, t);
        return s && s->contains(k);
      });
    });
  }
  for (const KeySet& g : groups) {
    if (result.empty()) break;
    keep_only(result, &g);
  }
  return KeySetRef::owned(std::move(result));
}

}  // namespace orv::behavior
