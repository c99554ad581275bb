/*
 * Turns an opened org call into one mesh RPC. OrgClient plans the call from the service name,
 * options_for copies the plan into RPC options, and MeshRpc sends to the node the plan chose. The
 * admission header can't be built up front, because it needs the call id and the request envelope,
 * so the options carry a finalizer that MeshRpc runs once both exist. A planning error returns
 * before MeshRpc is touched, and an error from the RPC call itself goes through
 * org_error_from_rpc.
 */
#include "sdk/org_calls.h"

#include <utility>

#include "mesh/mesh_node.h"
#include "org/admission_header.h"
#include "rpc/org_call.h"

namespace orv::sdk {
namespace {

// Reads from `call` without moving out of it, so callers can still ask the same opened call for
// its target node. `shape` must match the MeshRpc method the options are passed to, since it goes
// into the admission header.
mesh::RpcCallOptions options_for(std::shared_ptr<mesh::MeshNode> node, const OpenedOrgCall& call, uint8_t shape) {
  mesh::RpcCallOptions o;
  o.deadline = call.deadline;
  o.cancel_token = call.cancel_token;
  o.finalize_request = org_admission_finalizer(std::move(node), call.intent, shape);
  o.org_admission = mesh::RpcOrgAdmission{call.intent.plan.entity, call.intent.plan.capability};
  return o;
}

}  // namespace

std::function<Result<void, std::string>(uint64_t, rpc::RpcRequestEnvelope&)> org_admission_finalizer(
    std::shared_ptr<mesh::MeshNode> node, const OrgProofIntent& intent, uint8_t shape) {
  const uint64_t target = intent.target_node();
  const uint64_t origin = identity::derive_origin_hash(intent.plan.entity);
  // Captures values taken from the intent, never a reference to it, because the finalizer can run
  // after the function that opened the call has returned. The shared node pointer keeps the node
  // alive until then.
  return [node = std::move(node), credentials = intent.call_credentials(), target, origin, shape](
             uint64_t call_id, rpc::RpcRequestEnvelope& request) -> Result<void, std::string> {
    org::AttachNode attach;
    // A stream's proof binds the session it rides: the current one to the
    // provider.
    attach.handshake_hash = [node, target](uint64_t) -> std::optional<org::Digest32> {
      // Looked up when the header is attached, not when the finalizer is made, so a session
      // replaced in between is seen as it is now. With no peer or no session there is no hash to
      // give.
      auto peer = node->sessions().peer(target);
      if (!peer || !peer->session) return std::nullopt;
      return peer->incarnation;
    };
    return org::OrgAdmissionHeader::attach(attach, origin, call_id, credentials, request, shape);
  };
}

namespace {

// Takes its arguments by value because the coroutine frame must own them across the co_await.
// `rpc` is only a reference and has to outlive the call.
asio::awaitable<Result<std::vector<uint8_t>, OrgError>> send_unary(const mesh::MeshRpc& rpc, std::string service,
                                                                   std::vector<uint8_t> request, OpenedOrgCall opened) {
  auto options = options_for(rpc.node(), opened, rpc::kShapeUnary);
  auto body = std::make_shared<const std::vector<uint8_t>>(std::move(request));
  auto reply = co_await rpc.call_unary(opened.intent.target_node(), std::move(service), std::move(body),
                                       std::move(options));
  if (!reply) co_return fail(org_error_from_rpc(std::move(reply.error())));
  co_return std::move(reply->body);
}

}  // namespace

asio::awaitable<Result<std::vector<uint8_t>, OrgError>> org_call_exported(const OrgClient& client,
                                                                          const mesh::MeshRpc& rpc,
                                                                          std::string service,
                                                                          std::vector<uint8_t> request) {
  // Planning reads `service` before it is moved into the send below; swapping the two would plan
  // with a moved-from name.
  auto opened = client.open_exported_call(service);
  if (!opened) co_return fail(std::move(opened.error()));
  co_return co_await send_unary(rpc, std::move(service), std::move(request), std::move(*opened));
}

asio::awaitable<Result<std::vector<uint8_t>, OrgError>> org_call(const OrgClient& client, const mesh::MeshRpc& rpc,
                                                                 std::string service, std::vector<uint8_t> request) {
  // Planning sees no deadline; the request still gets the default lifetime,
  // so a silent provider ends the call with a timeout instead of a hang.
  auto opened = client.open_call(service, 0, 0);
  if (!opened) co_return fail(std::move(opened.error()));
  co_return co_await send_unary(rpc, std::move(service), std::move(request), std::move(*opened));
}

asio::awaitable<Result<mesh::RpcStream, OrgError>> org_call_streaming(const OrgClient& client,
                                                                      const mesh::MeshRpc& rpc, std::string service,
                                                                      std::vector<uint8_t> request,
                                                                      uint64_t deadline_ms, uint64_t cancel_token) {
  // The caller's deadline and cancel token go into planning here, unlike in org_call, so a
  // deadline that can't be planned fails before any request is built.
  auto opened = client.open_call(service, deadline_ms, cancel_token);
  if (!opened) co_return fail(std::move(opened.error()));
  auto body = std::make_shared<const std::vector<uint8_t>>(std::move(request));
  auto stream = co_await rpc.call_streaming(opened->intent.target_node(), std::move(service), std::move(body),
                                            options_for(rpc.node(), *opened, rpc::kShapeServerStreaming));
  // Only a failure to open the stream gets its org form here; later errors come straight from the
  // returned RpcStream.
  if (!stream) co_return fail(org_error_from_rpc(std::move(stream.error())));
  co_return std::move(*stream);
}

asio::awaitable<Result<mesh::ClientStreamCall, OrgError>> org_call_client_stream(const OrgClient& client,
                                                                                 const mesh::MeshRpc& rpc,
                                                                                 std::string service,
                                                                                 uint64_t deadline_ms,
                                                                                 uint64_t cancel_token) {
  auto opened = client.open_call(service, deadline_ms, cancel_token);
  if (!opened) co_return fail(std::move(opened.error()));
  // No request body exists yet: the finalizer runs with the first item sent. A refused proof
  // therefore shows up as an error of that send, not as an error of this function.
  auto call = co_await rpc.call_client_stream(opened->intent.target_node(), std::move(service),
                                              options_for(rpc.node(), *opened, rpc::kShapeClientStreaming));
  if (!call) co_return fail(org_error_from_rpc(std::move(call.error())));
  co_return std::move(*call);
}

asio::awaitable<Result<mesh::DuplexCall, OrgError>> org_call_duplex(const OrgClient& client, const mesh::MeshRpc& rpc,
                                                                    std::string service, uint64_t deadline_ms,
                                                                    uint64_t cancel_token) {
  auto opened = client.open_call(service, deadline_ms, cancel_token);
  if (!opened) co_return fail(std::move(opened.error()));
  // Both arguments only read `opened`, so the order in which they are evaluated doesn't matter.
  auto call = co_await rpc.call_duplex(opened->intent.target_node(), std::move(service),
                                       options_for(rpc.node(), *opened, rpc::kShapeDuplex));
  if (!call) co_return fail(org_error_from_rpc(std::move(call.error())));
  co_return std::move(*call);
}

}  // namespace orv::sdk
