/*
 * Feeds received org-scoped frames through the shared relay routine, giving it one hook that
 * applies a record and one that sends copies on. The apply handler can be swapped while packets
 * arrive; each packet loads it once and uses that one throughout.
 */
#include "mesh/org_scoped_branch.h"

namespace orv::mesh {

void OrgScopedBranch::set_apply(Apply apply) {
  // An empty function is stored as null, which on_packet reports as a refusal.
  apply_.store(apply ? std::make_shared<const Apply>(std::move(apply)) : nullptr);
}

void OrgScopedBranch::host_routing(std::shared_ptr<OrgRoutingHost> host) {
  routing_ = std::move(host);
  set_apply([host = routing_.get()](const org::OrgScopedAnnouncement& record, uint64_t) { return host->apply(record); });
  routing_->start();
}

void OrgScopedBranch::on_packet(uint64_t peer, const wire::PacketHeader&,
                                const std::vector<wire::SharedBytes>& events) {
  auto node = node_.lock();
  if (!node) return;
  std::vector<std::span<const uint8_t>> spans;
  spans.reserve(events.size());
  for (const auto& e : events) spans.push_back(e.span());
  const auto apply = apply_.load();
  ScopedAnnouncementHooks hooks{
      [&apply](const org::OrgScopedAnnouncement& record, uint64_t from) { return apply && (*apply)(record, from); },
      [&node](std::vector<uint8_t> copy, uint64_t from) {
        // Copied once, then shared by the sends to all peers.
        const auto bytes = wire::SharedBytes::copy_of(std::span<const uint8_t>(copy));
        // Each send is its own task: one slow peer holds up no other.
        for (uint64_t id : node->peer_ids()) {
          if (id != from) node->spawn_send(id, kOrgAnnouncement, bytes);
        }
      }};
  receive_scoped_announcements(replay_, hooks, peer, spans, clock_->wall_ns() / 1'000'000'000ULL);
}

}  // namespace orv::mesh
