#include "mesh/org/owner_floors.h"

#include <mutex>
#include <vector>

#include "org/owner_binding.h"

namespace orv::mesh {
namespace {

// The capability fold as retraction sees it: the owner of each of a node's
// entries, under the fold's write lock.
class FoldOwners final : public org::OwnerBindingIndex {
 public:
  explicit FoldOwners(behavior::Fold& fold) : core_(*fold.core()) {}

  void visit_bindings(uint64_t node_id, const std::function<void(std::optional<behavior::OwnerBinding>&)>& visit) override {
    std::lock_guard lock(core_.state_lock);
    auto keys = core_.by_publisher.find(node_id);
    if (keys == core_.by_publisher.end()) return;
    for (const auto& key : keys->second) {
      auto it = core_.entries.find(key);
      if (it == core_.entries.end()) continue;
      if (auto* e = std::get_if<behavior::CapabilityEntry>(&it->second.payload); e && e->owner) visit(e->owner);
    }
  }
  // The retraction is seen in the entries themselves; nobody reads the event.
  void emit(uint8_t, std::string_view, std::string, std::string) override {}

 private:
  behavior::FoldCore& core_;
};

}  // namespace

std::shared_ptr<const org::FloorsMap> installed_floors(const org::OrgAuthoritySlots& slots) {
  auto view = slots.revocation_view.load();
  return view && view->core ? view->core->floors() : nullptr;
}

size_t apply_owner_floors(behavior::Fold& capability, std::span<const org::FloorRaise> raises,
                          const org::FloorsMap* floors) {
  std::vector<org::FloorRaise> all;
  if (raises.empty() && floors) {
    all.reserve(floors->size());
    for (const auto& [key, floor] : *floors) all.push_back({org::floor_org(key), org::floor_member(key), floor});
    raises = all;
  }
  FoldOwners owners(capability);
  size_t cleared = 0;
  for (const auto& r : raises) cleared += org::retract_ownership(owners, r.member, r.org, r.floor);
  // Readers that wait on the fold hear of the change.
  if (cleared > 0) capability.core()->revision.bump();
  return cleared;
}

}  // namespace orv::mesh
