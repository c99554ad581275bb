/*
 * Keeps three views of the same grants in step: the grants by key, each holder's keys, and a
 * schedule ordered by expiry. Inserting, erasing and revoking each update all three, while lookups
 * by capability scan the whole grant map. Of the changes made here, only a revocation by rising
 * floors moves the generations and feeds the change logs.
 */
#include "sensing/grant_index.h"

#include <algorithm>

#include "org/revocation_state_file.h"

namespace orv::sensing {

void CapabilityGrantIndex::insert(const GrantKey& key, IndexedGrant grant) {
  // The schedule sorts by expiry and key together, so a replaced grant's old pair must go first.
  // Replacing expiry 100 with 200 would otherwise leave both pairs behind.
  if (auto it = grants_.find(key); it != grants_.end()) expiry_.erase({it->second.expires_at, key});
  expiry_.insert({grant.expires_at, key});
  members_[key.holder].insert(key);
  grants_.insert_or_assign(key, std::move(grant));
}

bool CapabilityGrantIndex::erase(const GrantKey& key) {
  auto it = grants_.find(key);
  if (it == grants_.end()) return false;
  expiry_.erase({it->second.expires_at, key});
  if (auto m = members_.find(key.holder); m != members_.end()) {
    m->second.erase(key);
    // A holder whose last key goes loses its entry too, so no empty sets pile up.
    if (m->second.empty()) members_.erase(m);
  }
  grants_.erase(it);
  return true;
}

std::vector<GrantKey> CapabilityGrantIndex::keys_covering(const Digest32& capability) const {
  std::vector<GrantKey> out;
  for (const auto& [key, grant] : grants_) {
    if (std::find(grant.capabilities.begin(), grant.capabilities.end(), capability) != grant.capabilities.end())
      out.push_back(key);
  }
  return out;
}

std::vector<identity::EntityId> CapabilityGrantIndex::holders(const Digest32& capability, uint64_t now_secs,
                                                              const org::FloorsMap* floors) const {
  std::vector<identity::EntityId> out;
  for (const auto& [key, grant] : grants_) {
    if (grant.expires_at <= now_secs) continue;
    if (std::find(grant.capabilities.begin(), grant.capabilities.end(), capability) == grant.capabilities.end())
      continue;
    // The floor is that of the grant's own org for this holder; a generation equal to it still
    // counts.
    if (floors && grant.generation < org::floor_of(*floors, grant.org, key.holder)) continue;
    out.push_back(key.holder);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

size_t CapabilityGrantIndex::member_keys(const identity::EntityId& member) const {
  auto it = members_.find(member);
  return it == members_.end() ? 0 : it->second.size();
}

void CapabilityGrantIndex::apply_floor_updates(std::span<const org::FloorRaise> updates) {
  // Keys are gathered first and removed afterwards, because removal edits the sets this loop
  // walks. A grant hit by two updates lands here once, so each lookup in the removal loop finds
  // its grant.
  std::set<GrantKey> revoked;
  for (const auto& update : updates) {
    auto member = members_.find(update.member);
    if (member == members_.end()) continue;
    for (const auto& key : member->second) {
      auto grant = grants_.find(key);
      if (grant != grants_.end() && grant->second.org == update.org && grant->second.generation < update.floor) {
        revoked.insert(key);
      }
    }
  }
  std::vector<Digest32> changed;
  std::vector<Digest32> changed_kind1;
  for (const auto& key : revoked) {
    auto grant = grants_.find(key);
    const auto& caps = grant->second.capabilities;
    changed.insert(changed.end(), caps.begin(), caps.end());
    if (key.kind == 1) changed_kind1.insert(changed_kind1.end(), caps.begin(), caps.end());
    if (auto member = members_.find(key.holder); member != members_.end()) {
      member->second.erase(key);
      if (member->second.empty()) members_.erase(member);
    }
    // The schedule pair is built from the grant's expiry, so the grant itself is erased last.
    expiry_.erase({grant->second.expires_at, key});
    grants_.erase(grant);
  }
  // One call advances each generation at most once, however many grants fell.
  if (!changed.empty()) {
    advance_generation(capability_generation_, exhausted_);
    changes_.merge(changed);
  }
  if (!changed_kind1.empty()) {
    advance_generation(kind1_generation_, exhausted_);
    kind1_changes_.merge(changed_kind1);
  }
}

}  // namespace orv::sensing
