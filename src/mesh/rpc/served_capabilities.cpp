// Served services in this node's capabilities: the tags the announce run
// adds, and the rebuild of the node's own index entry the moment a service
// is served or withdrawn, before any announcement goes out.
#include "behavior/announcement.h"
#include "mesh/discovery/announce.h"

#include <algorithm>

namespace orv::mesh {

namespace {
std::string service_tag(std::string_view service) { return "orvrpc:" + std::string(service); }
}  // namespace

void add_service_tags(behavior::CapabilitySet& set, const ServiceTable& services) {
  std::vector<behavior::Tag> hidden;
  for (const auto& [name, audience] : services.services()) {
    if (audience == 0) {
      set.insert_parsed(service_tag(name));
    } else if (auto tag = behavior::Tag::parse(service_tag(name))) {
      hidden.push_back(std::move(*tag));
    }
  }
  // A protected service stays out of what every peer reads even when the
  // host's own set names it.
  if (std::none_of(hidden.begin(), hidden.end(), [&](const behavior::Tag& t) { return set.contains(t); })) return;
  erase_tags_if(set, [&](const behavior::Tag& t) { return std::find(hidden.begin(), hidden.end(), t) != hidden.end(); });
}

void erase_tags_if(behavior::CapabilitySet& set, const std::function<bool(const behavior::Tag&)>& drop) {
  behavior::CapabilitySet kept;
  for (const auto& t : set.tags()) {
    if (!drop(t)) kept.insert(t);
  }
  kept.metadata() = std::move(set.metadata());
  set = std::move(kept);
}

void AnnouncementService::index_served_services() {
  auto node = node_.lock();
  if (!node) return;
  std::lock_guard own_entry(own_entry_mu_);
  behavior::CapabilitySet set = local_capability_set();
  for (const auto& [name, audience] : node->rpc().services().services()) set.insert_parsed(service_tag(name));
  behavior::CapabilityAnnouncement a;
  a.node_id = node->node_id();
  a.entity_id = node->identity().entity_id();
  a.version = version_.fetch_add(1, std::memory_order_acq_rel) + 1;
  a.timestamp_ns = Clock::system()->wall_ns();
  a.ttl_secs = 300;
  a.capabilities = std::move(set);
  // The entry replaces the one the last announcement wrote: without the
  // certificate the node would stop being its org's member in its own
  // index until the next announcement.
  a.owner_cert = current_owner_cert(node->org().org_slots(), Clock::system()->wall_ns() / 1'000'000'000);
  a.sign(node->identity());
  self_index(a);
}

void NodeRpc::update_local_capabilities() { node_.discovery().announcements().index_served_services(); }

}  // namespace orv::mesh
