#include "rpc/org_request_path.h"

#include <algorithm>
#include <mutex>

#include "rpc/unary_serve.h"

namespace orv::rpc {
namespace {

void refuse(UnaryReplySender& replies, ServiceMetrics& metrics, const CapabilityView& view,
            const DeliveredMessage& m, const RpcFrameHeader& header, uint8_t cls) {
  uint64_t origin = header.origin;
  if (m.sender_node != 0) {
    if (auto pinned = view.pinned_origin(m.sender_node)) origin = *pinned;
  }
  metrics.admission_refusals_total.fetch_add(1, std::memory_order_relaxed);
  const CallKey key{m.sender_node, m.session_id, origin, header.call_id};
  if (!replies.queue_response(key, admission_refusal_response(cls), true)) {
    metrics.admission_refusals_dropped_total.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

bool node_lists_capability_tag(const CapabilityView& view, std::string_view tag) {
  for (const AnnouncementView& a : view.announcements_of(view.local_node_id())) {
    if (std::find(a.tags.begin(), a.tags.end(), tag) != a.tags.end()) return true;
  }
  return false;
}

void org_request_step(const DeliveredMessage& m, std::string_view service, std::string_view tag, const OrgServe& org,
                      const CapabilityView& view, PendingRequestTable& routes, ServiceMetrics& metrics,
                      LockedServer& server, UnaryReplySender& replies) {
  auto header = peek_frame_header(m, service, metrics);
  if (!header) return;
  const std::span<const uint8_t> frame = m.bytes();
  if (!header->is(FrameKind::Request)) {
    // Chunks, grants and cancels of calls already admitted: the engine
    // finds them by key, and a frame of no admitted call finds nothing.
    std::lock_guard<std::mutex> lock(server.mu);
    server.server->set_current_session(m.session_id);
    server.server->on_request(m.sender_node, frame);
    return;
  }
  // The caller must be the node its origin names: a frame of this node
  // itself or of an unpinned sender is nobody's.
  std::optional<uint64_t> pinned;
  if (!m.local && m.sender_node != 0) pinned = view.pinned_origin(m.sender_node);
  if (!pinned || *pinned != header->origin) {
    refuse(replies, metrics, view, m, *header, 0);
    return;
  }
  if (!node_lists_capability_tag(view, tag)) {
    refuse(replies, metrics, view, m, *header, 0);
    return;
  }
  if (frame.size() < kFramePayloadOffset) return;
  const uint64_t wall = org.clock->wall_ns();
  const uint64_t mono = org.clock->monotonic_ns();
  OrgAdmitResult admitted = org.gate->admit(m, *header, org.shape, wall, mono);
  if (auto* code = std::get_if<uint8_t>(&admitted)) {
    if (*code == org_code::kRateLimited) {
      // Throttled: counted with the gate's denials and not charged again,
      // so whole seconds of refill let the caller in.
      metrics.capability_denied_total.fetch_add(1, std::memory_order_relaxed);
    } else if (*code != org_code::kBindFailed) {
      org.gate->charge(m.sender_node, mono);
    }
    refuse(replies, metrics, view, m, *header, refusal_class(*code));
    return;
  }
  auto& call = std::get<OrgAdmitted>(admitted);
  routes.record_route(m, view);
  OrgHandover handover{std::move(call.call), OrgTimePolicy{}};
  handover.policy.bounds = std::move(call.bounds);
  handover.policy.now_ns = wall;
  handover.policy.mono_ns = mono;
  uint8_t code;
  {
    std::lock_guard<std::mutex> lock(server.mu);
    server.server->set_current_session(m.session_id);
    code = server.server->on_admitted_request(m.sender_node, frame, std::move(handover));
  }
  if (code != org_code::kAdmitted) {
    // The route recorded for the call leaves with the refusal.
    refuse(replies, metrics, view, m, *header, refusal_class(code));
  }
}

}  // namespace orv::rpc
