#include "sdk/enrollment_client.h"

#include <charconv>

#include "common/hex.h"
#include "sdk/enrollment_service.h"

namespace orv::sdk {
namespace {

EnrollError enroll_error(EnrollErrorKind kind, std::string_view detail = {}) {
  EnrollError e;
  e.kind = kind;
  switch (kind) {
    case EnrollErrorKind::InvalidInvite: e.message = "invalid invite string: " + std::string(detail); break;
    case EnrollErrorKind::NoDeviceIdentity:
      e.message = "this mesh has no device identity to enroll (build it with an identity)";
      break;
    case EnrollErrorKind::Transport: e.message = "enrollment transport failed: " + std::string(detail); break;
    case EnrollErrorKind::Delegation: e.message = std::string(detail); break;
  }
  return e;
}

EnrollError delegation_error(DelegationError d) {
  EnrollError e = enroll_error(EnrollErrorKind::Delegation, d.message);
  e.delegation = std::move(d);
  return e;
}

EnrollError read_only_identity() {
  EnrollError e;
  e.kind = EnrollErrorKind::NoDeviceIdentity;
  e.message = "this mesh's device identity holds no secret key and cannot sign an enrollment request";
  return e;
}

// Steps 8 and 9 of both operations: the reply as an outcome, then the
// device's own acceptance of it.
Result<identity::DelegationChain, EnrollError> accept(const std::vector<uint8_t>& reply, const EntityId& device,
                                                      const EntityId& root) {
  auto outcome = JoinOutcome::from_bytes(reply);
  if (!outcome) return fail(delegation_error(std::move(outcome.error())));
  auto chain = outcome->into_chain(device, root);
  if (!chain) return fail(delegation_error(std::move(chain.error())));
  return std::move(*chain);
}

}  // namespace

std::optional<RendezvousLocator> RendezvousLocator::parse(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    pieces.push_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (pieces.size() != 3 || pieces[0].empty() || pieces[1].size() != 64) return std::nullopt;
  RendezvousLocator out;
  out.address = std::string(pieces[0]);
  if (!hex::decode_into(pieces[1], out.static_key)) return std::nullopt;
  std::string_view id = pieces[2];
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), out.node_id, 10);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return out;
}

std::string RendezvousLocator::to_string() const {
  return address + "|" + hex::encode(static_key) + "|" + std::to_string(node_id);
}

asio::awaitable<Result<void, SdkError>> EnrollmentMesh::connect_peer_addr(std::string address,
                                                                          std::array<uint8_t, 32> key,
                                                                          uint64_t node_id) const {
  auto addr = SocketAddr::parse(address);
  if (!addr) co_return fail(sdk_config_error("invalid relay address: " + addr.error()));
  // A live session already reaches the operator (an earlier join or
  // renewal): a second handshake would only race it.
  if (node->sessions().session_of(node_id)) co_return Result<void, SdkError>{};
  auto connected = co_await node->handshakes().connect_via(*addr, key, node_id);
  if (!connected) co_return fail(sdk_adapter_error(connected.error().to_string()));
  co_return Result<void, SdkError>{};
}

asio::awaitable<Result<identity::DelegationChain, EnrollError>> EnrollmentClient::enroll(
    EnrollmentMesh mesh, std::string invite_text, std::string name, std::vector<std::string> tags) {
  auto invite = InviteToken::decode(invite_text);
  if (!invite) co_return fail(enroll_error(EnrollErrorKind::InvalidInvite, invite.error().message));
  if (!mesh.identity) co_return fail(enroll_error(EnrollErrorKind::NoDeviceIdentity));
  auto locator = RendezvousLocator::parse(invite->rendezvous);
  if (!locator) co_return fail(enroll_error(EnrollErrorKind::Transport, "malformed rendezvous locator"));
  auto connected = co_await mesh.connect_peer_addr(locator->address, locator->static_key, locator->node_id);
  if (!connected) co_return fail(enroll_error(EnrollErrorKind::Transport, "connect: " + connected.error().message));
  auto request = JoinRequest::create(*mesh.identity, *invite, std::move(name), std::move(tags));
  if (!request) co_return fail(read_only_identity());
  auto reply = co_await MeshRpcClient::call_bytes(mesh.node, locator->node_id, std::string(kEnrollService),
                                                  request->to_bytes());
  if (!reply) co_return fail(enroll_error(EnrollErrorKind::Transport, "call: " + reply.error().message));
  co_return accept(*reply, mesh.identity->entity_id(), invite->root);
}

asio::awaitable<Result<identity::DelegationChain, EnrollError>> EnrollmentClient::renew(
    EnrollmentMesh mesh, std::string rendezvous, identity::DelegationChain chain) {
  if (!mesh.identity) co_return fail(enroll_error(EnrollErrorKind::NoDeviceIdentity));
  auto locator = RendezvousLocator::parse(rendezvous);
  if (!locator) co_return fail(enroll_error(EnrollErrorKind::Transport, "malformed rendezvous locator"));
  // A failed connect does not stop the renewal: an existing session may
  // still carry it, and a missing one shows up at the call.
  (void)co_await mesh.connect_peer_addr(locator->address, locator->static_key, locator->node_id);
  auto request = RenewalRequest::create(*mesh.identity, chain, identity::unix_now_secs());
  if (!request) co_return fail(read_only_identity());
  auto reply = co_await MeshRpcClient::call_bytes(mesh.node, locator->node_id, std::string(kRenewService),
                                                  request->to_bytes());
  if (!reply) co_return fail(enroll_error(EnrollErrorKind::Transport, "call: " + reply.error().message));
  co_return accept(*reply, mesh.identity->entity_id(), chain.root());
}

}  // namespace orv::sdk
