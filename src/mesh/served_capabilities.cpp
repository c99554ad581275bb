// Served services in this node's capabilities: the tags the announce run
// adds, and the rebuild of the node's own index entry the moment a service
// is served or withdrawn, before any announcement goes out.
#include "behavior/announcement.h"
#include "mesh/announce.h"

namespace orv::mesh {

namespace {
std::string service_tag(std::string_view service) { return "orvrpc:" + std::string(service); }
}  // namespace

void add_service_tags(behavior::CapabilitySet& set, const ServiceTable& services) {
  for (const auto& [name, audience] : services.services()) {
    if (audience == 0) set.insert_parsed(service_tag(name));
  }
}

void AnnouncementService::index_served_services() {
  auto node = node_.lock();
  if (!node) return;
  std::lock_guard own_entry(own_entry_mu_);
  behavior::CapabilitySet set = local_capability_set();
  for (const auto& [name, audience] : node->services().services()) set.insert_parsed(service_tag(name));
  merge_extra_capabilities(set);
  behavior::CapabilityAnnouncement a;
  a.node_id = node->node_id();
  a.entity_id = node->identity().entity_id();
  a.version = version_.fetch_add(1, std::memory_order_acq_rel) + 1;
  a.timestamp_ns = Clock::system()->wall_ns();
  a.ttl_secs = 300;
  a.capabilities = std::move(set);
  a.sign(node->identity());
  self_index(a);
}

void MeshNode::update_local_capabilities() { announcements().index_served_services(); }

}  // namespace orv::mesh
