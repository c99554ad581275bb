// The request path of an org-protected service: instead of the public
// capability gate, each REQUEST must come from the node whose identity the
// caller's origin names, the node must announce the service's tag, and org
// admission (the org layer's `OrgGate`) must let it in; an admitted REQUEST
// is handed to the engine under the server lock. Every refusal is status 9
// with a one-byte class, queued on the service's response queue without
// waiting, so a stalled caller never holds the loop up and one service's
// refusals leave in the order they were made. Callers whose admissions keep
// failing are charged a penalty token each time and are throttled once
// their bucket is empty.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "rpc/org_call.h"
#include "rpc/request_gate.h"

namespace orv::rpc {

struct LockedServer;
class UnaryReplySender;

struct OrgAdmitted {
  std::unique_ptr<AdmittedCall> call;
  std::vector<std::pair<uint8_t, uint64_t>> bounds;  // the admission's own time bounds
};
// An admitted call, or the refusal code (255: the caller is throttled).
using OrgAdmitResult = std::variant<OrgAdmitted, uint8_t>;

// Org admission as the request path asks it. Called on the request loop
// only, one message at a time.
class OrgGate {
 public:
  virtual ~OrgGate() = default;
  // `frame` is the whole REQUEST frame; `shape` the service's call shape.
  virtual OrgAdmitResult admit(const DeliveredMessage& message, const RpcFrameHeader& header, uint8_t shape,
                               uint64_t wall_ns, uint64_t mono_ns) = 0;
  // Takes a penalty token from the sending node for a refused admission.
  virtual void charge(uint64_t sender_node, uint64_t mono_ns) = 0;
};

struct OrgServe {
  std::shared_ptr<OrgGate> gate;
  uint8_t shape = kShapeUnary;
  std::shared_ptr<Clock> clock = Clock::system();
};

// Whether this node's own announcements list `tag`.
bool node_lists_capability_tag(const CapabilityView& view, std::string_view tag);

// One message of an org-protected service's request loop.
void org_request_step(const DeliveredMessage& message, std::string_view service, std::string_view tag,
                      const OrgServe& org, const CapabilityView& view, PendingRequestTable& routes,
                      ServiceMetrics& metrics, LockedServer& server, UnaryReplySender& replies);

}  // namespace orv::rpc
