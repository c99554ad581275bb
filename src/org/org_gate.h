// Org admission as an org-protected service's request path asks it: each
// REQUEST is checked by `OrgAdmission::verify_request` against the node's
// installed authority, and an admitted call is handed to the engine with
// the caller's verified ids, the credential expiries as the call's time
// bounds, and the registry's hold on the call: its counts, the byte budget
// each queued request chunk is charged to, and, at each later chunk, whether
// the authority still admits the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "org/org_admission.h"
#include "rpc/org_request_path.h"

namespace orv::org {

// What the gates of one node share. The pieces live as long as the gate and
// every call it admitted.
struct OrgGateNode {
  EntityId entity;
  std::shared_ptr<OrgAuthoritySlots> slots;
  std::shared_ptr<CallRegistry> registry;
  // The node's penalty buckets, keyed by the sending node.
  std::shared_ptr<AdmissionRateLimiter> penalties;
  std::shared_ptr<AdmissionReplayGuard> replay_guard;
  std::shared_ptr<const SubnetExports> exports;  // null: the node exports nothing
  // What admission reads again when it commits a call (the service's clock).
  std::shared_ptr<Clock> clock;
  // The node's session with `sender_node` as admission binds to it; none
  // when the node holds no session with it.
  std::function<std::optional<CallerSession>(uint64_t sender_node, uint64_t session_id)> session_of;
};

class OrgServiceGate final : public rpc::OrgGate {
 public:
  OrgServiceGate(std::shared_ptr<OrgGateNode> node, ServiceRegistration registration)
      : node_(std::move(node)), registration_(std::move(registration)) {}

  rpc::OrgAdmitResult admit(const rpc::DeliveredMessage& message, const rpc::RpcFrameHeader& header, uint8_t shape,
                            uint64_t wall_ns, uint64_t mono_ns) override;
  void charge(uint64_t sender_node, uint64_t mono_ns) override;

 private:
  std::shared_ptr<OrgGateNode> node_;
  ServiceRegistration registration_;
};

}  // namespace orv::org
