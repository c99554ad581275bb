#include "sensing/grant_index.h"

namespace orv::sensing {

void CapabilityGrantIndex::insert(const GrantKey& key, IndexedGrant grant) {
  if (auto it = grants_.find(key); it != grants_.end()) expiry_.erase({it->second.expires_at, key});
  expiry_.insert({grant.expires_at, key});
  members_[key.holder].insert(key);
  grants_.insert_or_assign(key, std::move(grant));
}

size_t CapabilityGrantIndex::member_keys(const identity::EntityId& member) const {
  auto it = members_.find(member);
  return it == members_.end() ? 0 : it->second.size();
}

void CapabilityGrantIndex::apply_floor_updates(std::span<const org::FloorRaise> updates) {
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
    expiry_.erase({grant->second.expires_at, key});
    grants_.erase(grant);
  }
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
