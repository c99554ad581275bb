// The node's 0x0C04 branch: the checks, replay guard and relay of
// scoped_relay.h over the node's peers, and the hand-over of new records
// to the org layer. Until an org layer is attached every record counts as
// refused: it is still relayed once, never flooded again.
#pragma once

#include <functional>
#include <memory>

#include "common/atomic_shared_ptr.h"
#include "common/clock.h"
#include "mesh/mesh_node.h"
#include "mesh/org/org_routing_host.h"
#include "mesh/relay/scoped_relay.h"

namespace orv::mesh {

// The org-scoped companions of the node's own announcements: the owner
// audience's record for its same-org services, then one record per usable
// grant audience for its granted services; none while the node carries no
// owner certificate. Built for announcement `version` at `now_secs`.
AnnounceCompanions org_scoped_companions(const MeshNode& node, const org::OrgAuthoritySlots& slots,
                                           const OrgRoutingHost* routing, uint64_t version, uint64_t now_secs,
                                           uint64_t ttl_secs);

class OrgScopedBranch final : public SubprotocolHandler {
 public:
  // False when the org layer refused the record.
  using Apply = std::function<bool(const org::OrgScopedAnnouncement&, uint64_t sender)>;

  OrgScopedBranch(std::weak_ptr<MeshNode> node, std::shared_ptr<const Clock> clock)
      : node_(std::move(node)), clock_(std::move(clock)) {}

  void on_packet(uint64_t peer, const wire::PacketHeader& header,
                 const std::vector<wire::SharedBytes>& events) override;
  void set_apply(Apply apply);
  const ScopedAnnouncementReplayGuard& replay() const { return replay_; }
  // A node with an installed org commits records to its own routing host;
  // the node runs the host's tasks from start to shutdown.
  void host_routing(std::shared_ptr<OrgRoutingHost> host);
  std::shared_ptr<OrgRoutingHost> routing() const { return routing_.load(); }

 private:
  std::weak_ptr<MeshNode> node_;
  std::shared_ptr<const Clock> clock_;
  ScopedAnnouncementReplayGuard replay_;
  AtomicSharedPtr<const Apply> apply_;
  AtomicSharedPtr<OrgRoutingHost> routing_;  // hosted at creation or at a later authority install
};

}  // namespace orv::mesh
