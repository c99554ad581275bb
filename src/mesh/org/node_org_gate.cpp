// The node's side of org admission for the services it serves: its slots,
// registry, penalty buckets and replay guard handed to the org gate, and
// the session a request arrived on as admission binds to it.
#include "mesh/mesh_node.h"
#include "mesh/org/node_org.h"
#include "org/org_gate.h"

namespace orv::mesh {

std::shared_ptr<org::OrgGateNode> NodeOrg::org_gate_node() {
  std::shared_ptr<MeshNode> self = node_.shared_from_this();
  auto g = std::make_shared<org::OrgGateNode>();
  g->entity = node_.identity().entity_id();
  g->slots = std::shared_ptr<org::OrgAuthoritySlots>(self, &state_.org_slots_);
  g->registry = node_.sessions().call_registry();
  g->penalties = std::shared_ptr<org::AdmissionRateLimiter>(self, state_.rate_limiter_.get());
  g->replay_guard = std::shared_ptr<org::AdmissionReplayGuard>(self, state_.replay_guard_.get());
  g->exports = state_.subnet_exports_;
  std::weak_ptr<MeshNode> weak = self;
  g->session_of = [weak](uint64_t sender_node, uint64_t session_id) -> std::optional<org::CallerSession> {
    auto node = weak.lock();
    if (!node) return std::nullopt;
    auto entry = node->sessions().peer(sender_node);
    auto entity = node->sessions().peer_entity(sender_node);
    // A session without a proven entity binds no caller.
    if (!entry || !entity) return std::nullopt;
    const uint64_t current = entry->session->session_id();
    org::CallerSession s;
    s.session_key = call_session_key(sender_node, session_id, entry->incarnation);
    s.peer_entity = identity::EntityId(*entity);
    s.current = current == session_id;
    if (s.current) s.handshake_hash = entry->incarnation;
    return s;
  };
  return g;
}

}  // namespace orv::mesh
