/*
 * Handles org-scoped announcements in both directions for a node. Incoming events go through one
 * receive routine with two hooks, one committing a record through the installed closure and one
 * relaying a copy, and an admitted record then refreshes org sensing. For sending, the node's
 * services are sorted by audience and turned into frames, using the owner state and the grant
 * audiences held by the routing host.
 */
#include "mesh/org/org_scoped_branch.h"

#include "mesh/sensing/sensing_node.h"
#include "org/scoped_announcer.h"

namespace orv::mesh {

void OrgScopedBranch::set_apply(Apply apply) {
  apply_.store(apply ? std::make_shared<const Apply>(std::move(apply)) : nullptr);
}

void OrgScopedBranch::host_routing(std::shared_ptr<OrgRoutingHost> host) {
  // The apply closure holds the host weakly; the branch holds it.
  std::weak_ptr<OrgRoutingHost> weak = host;
  // The weak pointer has to be made before this move empties `host`. Once the host is gone the
  // closure returns false, the same answer as for a record that was not stored.
  routing_.store(std::move(host));
  set_apply([weak](const org::OrgScopedAnnouncement& record, uint64_t) {
    auto h = weak.lock();
    return h && h->apply(record);
  });
}

void OrgScopedBranch::on_packet(uint64_t peer, const wire::PacketHeader&,
                                const std::vector<wire::SharedBytes>& events) {
  auto node = node_.lock();
  if (!node) return;
  std::vector<std::span<const uint8_t>> spans;
  spans.reserve(events.size());
  for (const auto& e : events) spans.push_back(e.span());
  // Loaded once, so the whole packet uses one closure even if `set_apply` swaps it meanwhile. With
  // none set, no record is admitted.
  const auto apply = apply_.load();
  bool admitted = false;
  ScopedAnnouncementHooks hooks{
      [&apply, &admitted](const org::OrgScopedAnnouncement& record, uint64_t from) {
        const bool ok = apply && (*apply)(record, from);
        // Stays true for the rest of the packet, so several admitted records still cause a single
        // refresh.
        admitted = admitted || ok;
        return ok;
      },
      [&node](std::vector<uint8_t> copy, uint64_t from) {
        node->sessions().spawn_org_announcement_relay(wire::SharedBytes::copy_of(std::span<const uint8_t>(copy)), from);
      }};
  receive_scoped_announcements(replay_, hooks, peer, spans, clock_->wall_ns() / 1'000'000'000ULL);
  // An admitted grant may add a holder to a capability the org senses.
  if (admitted) {
    if (auto* sensing = node->sensing()) sensing->refresh_org_sensing();
  }
}

AnnounceCompanions org_scoped_companions(const MeshNode& node, const org::OrgAuthoritySlots& slots,
                                         const OrgRoutingHost* routing, uint64_t version, uint64_t now_secs,
                                         uint64_t ttl_secs) {
  AnnounceCompanions out;
  auto owner = slots.owner_state.load();
  if (!owner) return out;
  auto cert = org::verify_owner_cert(slots, *owner, now_secs);
  if (!cert) return out;
  std::vector<std::string> same_org, granted;
  // Services a, b and c with audiences 1, 2 and 0 give `same_org` {a} and `granted` {b}; c gets no
  // frame here.
  for (auto& [name, audience] : node.rpc().services().services()) {
    if (audience == 1) same_org.push_back(name);
    if (audience == 2) granted.push_back(name);
  }
  if (!same_org.empty()) {
    if (auto f = org::OrgScopedAnnouncer::owner_audience_frame(node.identity(), *owner, *cert, same_org, version,
                                                                now_secs, ttl_secs)) {
      out.frames.push_back(std::move(*f));
      out.authority = owner;
    }
  }
  if (!granted.empty() && routing) {
    if (auto grants = routing->grant_audiences()) {
      auto more = org::OrgScopedAnnouncer::announce(node.identity(), *owner, *cert, *grants, granted, version,
                                                    now_secs, ttl_secs);
      // Set only when grant frames were built, and to the very snapshot they were built from;
      // `authority` likewise goes with the owner frame.
      if (!more.empty()) out.grants = grants;
      for (auto& f : more) out.frames.push_back(std::move(f));
    }
  }
  return out;
}

}  // namespace orv::mesh
