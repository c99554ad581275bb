// Mesh RPC on a node: unary calls to a named service on a target node,
// service calls that choose their target among the advertisers, and the
// serving of a unary service with the handle that withdraws it again.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/async.h"
#include "mesh/mesh_node.h"
#include "mesh/rpc/mesh_rpc_host.h"
#include "mesh/rpc_stream/mesh_rpc_client_stream.h"
#include "mesh/rpc_stream/mesh_rpc_stream.h"
#include "org/org_admission.h"
#include "rpc/client_stream_server.h"
#include "rpc/server.h"
#include "rpc/streaming_server.h"
#include "rpc/unary_serve.h"

namespace orv::mesh {

struct RpcOrgAdmission {
  identity::EntityId provider;
  // The capability the proof's intent names; a client-streaming or duplex
  // call to another service is refused at its opening.
  std::optional<org::Digest32> capability = std::nullopt;
};

struct RpcCallOptions {
  std::optional<uint64_t> cancel_token;
  std::vector<rpc::Header> request_headers;
  std::optional<rpc::TraceContext> trace_context;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Streaming calls: the response chunks the server may send before the
  // caller grants more; none means no window.
  std::optional<uint32_t> stream_window_initial;
  // Client-streaming calls: the items the caller may send before the
  // server grants more; none means no window.
  std::optional<uint32_t> request_window_initial;
  // Service calls: 0 rotate, 1 spread, 2 keyed, 3 and above lowest metric.
  uint64_t routing_policy = 0;
  uint64_t routing_key = 0;
  // Service calls: leave out advertisers this node holds for failed.
  bool skip_unhealthy = false;
  // Runs on the finished REQUEST (of a streaming upload: its first item)
  // just before it is encoded, with the call's id: what signs the exact
  // request, such as org admission. A failure ends the call with the
  // encode error of its text and nothing is sent.
  std::function<Result<void, std::string>(uint64_t call_id, rpc::RpcRequestEnvelope& request)> finalize_request;
  // An org-protected call (its proof attached by finalize_request): the
  // provider entity the proof is bound to. A service call goes only to an
  // advertiser pinned to that entity, and a streaming service call refuses
  // it.
  std::optional<RpcOrgAdmission> org_admission;
};

using RpcCallResult = Result<rpc::RpcResponse, rpc::RpcError>;
using SharedBody = std::shared_ptr<const std::vector<uint8_t>>;

// The deadline as absolute Unix nanoseconds: below now when it has passed
// (not below 0), all ones when the sum overflows.
// The registration a subnet-exported service is served with: the export's
// access and its binding (the packed subnet path as export id).
org::ServiceRegistration subnet_export_registration(const SubnetExport& exported);
// "invalid protected registration: subnet:unknown_export_name: no
// configured subnet export named {name}".
rpc::ServeError unknown_export_error(std::string_view name);

uint64_t deadline_ns_from_timeout(std::chrono::steady_clock::time_point deadline, const Clock& clock);

// The REQUEST envelope of a streaming call with `flags`: the trace headers,
// the window headers its shape takes (request window first), the caller's
// headers, the deadline. The body is the caller's to add.
rpc::RpcRequestEnvelope streaming_request(std::string service, uint16_t flags, RpcCallOptions& options,
                                          const Clock& clock);

// How this node sees a peer it has a session with: the session's liveness
// (0 alive, 1 suspect, 2 failed; 2 or more is unhealthy) and an ordering
// metric, the proximity graph's latency estimate in microseconds (all ones
// when the graph has none). Nothing without a session.
struct PeerProximity {
  uint8_t health = 0;
  uint64_t metric = 0;
};
std::optional<PeerProximity> peer_proximity(MeshNode& node, uint64_t peer_node_id);

// The entity this node holds for `node_id`: its own, one a session peer
// proved, or the one the node's signed announcement named.
std::optional<Key32> held_entity(MeshNode& node, uint64_t node_id);

// An org call's proof must be bound to the entity this node holds for the
// target; a codec (Encode) error "org admission: target {:#x} has no pinned
// entity to bind the proof to" or "org admission: proof provider does not
// match the pinned entity of target {:#x}" otherwise, the target named by
// its origin hash (by its node id when this node holds no entity for it,
// and so knows no origin). Nothing for a call without org admission.
Result<void, rpc::RpcError> check_org_target(MeshNode& node, uint64_t target, const RpcCallOptions& options);

// A request's headers within the wire's limits: its header count and name
// lengths travel in one byte each, so past them the frame would wrap and the
// server read another request than the one made. A codec (Encode) error
// "request exceeds wire bounds: {limit}" otherwise.
Result<void, rpc::RpcError> check_request_headers(const rpc::RpcRequestEnvelope& request);

// A call that uploads, opened: its record and what it has from its opening.
struct UploadOpening {
  std::shared_ptr<StreamCallRecord> record;
  CallSetup setup;
};
// Opens a call that uploads, of shape `flags`. The org target and the
// intent's capability are checked at once, though the proof is made with
// the first item; a zero initial window is refused (the request window's
// first). An opening that fails after the record exists ends the record
// with its error.
asio::awaitable<Result<UploadOpening, rpc::RpcError>> open_upload_call(MeshNode& node,
                                                                      std::shared_ptr<MeshRpcHost> host,
                                                                      uint64_t target, const std::string& service,
                                                                      const RpcCallOptions& options, uint16_t flags);

// Policies 0 and 1 draw from the node's pick counter; `candidates` is not
// empty. Policy 3 and above takes the first candidate of smallest metric,
// `metrics` holding one per candidate (empty: all unknown).
uint64_t pick_service_target(std::atomic<uint64_t>& counter, const std::vector<uint64_t>& candidates,
                             uint64_t policy, uint64_t key, std::span<const uint64_t> metrics = {});

// A served service; its release withdraws the service (the handler leaves
// the node's table, the service its table, and the node announces without
// it). Requests already queued are still served and answered; a call that
// reaches the node afterwards is refused as the service's gate refuses one
// to a node that does not list the service, so no caller waits for an
// answer.
class ServeHandle {
 public:
  struct State;
  ServeHandle() = default;
  explicit ServeHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  ServeHandle(ServeHandle&&) noexcept = default;
  ServeHandle& operator=(ServeHandle&& o) noexcept;
  ~ServeHandle() { close(); }
  // Once; later calls do nothing.
  void close();
  bool is_open() const { return state_ != nullptr; }
  const std::string& service() const;
  uint64_t handler_id() const;
  // Calls admitted and not yet answered.
  size_t in_flight() const;
  // Requests waiting in the request queue (not one already handed to the
  // waiting request loop).
  size_t queued() const;

 private:
  std::shared_ptr<State> state_;
};

class MeshRpc {
 public:
  explicit MeshRpc(std::shared_ptr<MeshNode> node) : node_(std::move(node)), host_(node_->rpc().rpc_host()) {}
  // Services served through this object read `serve_clock` instead of the
  // node's RPC clock: their deadlines, time bounds and org admission (tests
  // hand in a manual clock).
  MeshRpc(std::shared_ptr<MeshNode> node, std::shared_ptr<Clock> serve_clock)
      : node_(std::move(node)), host_(node_->rpc().rpc_host()), serve_clock_(std::move(serve_clock)) {}

  asio::awaitable<RpcCallResult> call_unary(uint64_t target, std::string service, SharedBody body,
                                            RpcCallOptions options = {}) const;
  asio::awaitable<RpcCallResult> call_service(std::string service, SharedBody body,
                                              RpcCallOptions options = {}) const;
  // Nodes whose capability entries carry "orvrpc:{service}", ascending.
  std::vector<uint64_t> find_service_nodes(std::string_view service) const;

  // Registers the service and starts its tasks on `runtime`, or on the
  // calling thread's runtime when none is given. Errors: "invalid service
  // name: {}", "already serving service `{}` on this node".
  Result<ServeHandle, rpc::ServeError> serve(std::string service, rpc::RpcHandler handler,
                                             Runtime* runtime = nullptr) const;
  // The same for a server-streaming service; closing its handle ends the
  // calls still streaming.
  Result<ServeHandle, rpc::ServeError> serve_streaming(std::string service, rpc::StreamingHandler handler,
                                                       Runtime* runtime = nullptr) const;
  // The same for a client-streaming service, with the pump that returns
  // upload credit to callers that asked for a window.
  Result<ServeHandle, rpc::ServeError> serve_client_stream(std::string service, rpc::ClientStreamHandler handler,
                                                           Runtime* runtime = nullptr) const;
  // And for a duplex service.
  Result<ServeHandle, rpc::ServeError> serve_duplex(std::string service, rpc::DuplexHandler handler,
                                                    Runtime* runtime = nullptr) const;

  // Org-protected serving, one per call shape: no public capability gate;
  // each REQUEST must come from the node its origin names and pass org
  // admission against the node's installed authority under `registration`
  // (access same-org or granted), and the handler sees the caller's
  // verified ids. Refusals are status 9 with a one-byte class. Errors as
  // serve's, and "protected service `{}` requires an installed node
  // authority; adopt one before serving", "invalid protected registration:
  // {}" (access none).
  Result<ServeHandle, rpc::ServeError> serve_org(std::string service, org::ServiceRegistration registration,
                                                 rpc::RpcHandler handler, Runtime* runtime = nullptr) const;
  Result<ServeHandle, rpc::ServeError> serve_org_streaming(std::string service, org::ServiceRegistration registration,
                                                           rpc::StreamingHandler handler,
                                                           Runtime* runtime = nullptr) const;
  Result<ServeHandle, rpc::ServeError> serve_org_client_stream(std::string service,
                                                               org::ServiceRegistration registration,
                                                               rpc::ClientStreamHandler handler,
                                                               Runtime* runtime = nullptr) const;
  Result<ServeHandle, rpc::ServeError> serve_org_duplex(std::string service, org::ServiceRegistration registration,
                                                        rpc::DuplexHandler handler, Runtime* runtime = nullptr) const;

  // A unary org-protected service exported to other subnets under the
  // node's configured export `export_name`: callers outside this node's
  // subnet prove org authority under the export's access, and the service
  // is announced publicly. Besides the node authority, the node must hold
  // gateway credentials and boundaries covering the export, at every
  // request as at registration. Errors in this order: "invalid protected
  // registration: subnet:unknown_export_name: no configured subnet export
  // named {}", serve_org's authority error, "subnet export not authorized:
  // {service}: ProviderAuthorityUnavailable", then serve's. A registration
  // of serve_org with an export binding is served the same way.
  Result<ServeHandle, rpc::ServeError> serve_subnet_exported(std::string service, std::string_view export_name,
                                                             rpc::RpcHandler handler,
                                                             Runtime* runtime = nullptr) const;
  // The export gate alone: whether the node may serve `binding` now.
  Result<void, rpc::ServeError> check_subnet_export(std::string_view service,
                                                    const org::SubnetExportBinding& binding) const;

  // A server-streaming call: the REQUEST has left when the stream is returned.
  asio::awaitable<Result<RpcStream, rpc::RpcError>> call_streaming(uint64_t target, std::string service,
                                                                  SharedBody body, RpcCallOptions options = {}) const;
  // A server-streaming call to a node that advertises the service, chosen
  // as call_service chooses. Org admission is refused: "org admission
  // (org_proof_intent) is unary-only; use `call_service` for a protected
  // service".
  asio::awaitable<Result<RpcStream, rpc::RpcError>> call_service_streaming(std::string service, SharedBody body,
                                                                          RpcCallOptions options = {}) const;
  // A client-streaming call: nothing is sent until its first item or its end.
  asio::awaitable<Result<ClientStreamCall, rpc::RpcError>> call_client_stream(uint64_t target, std::string service,
                                                                             RpcCallOptions options = {}) const;
  // A duplex call: nothing is sent until its first item or its end.
  asio::awaitable<Result<DuplexCall, rpc::RpcError>> call_duplex(uint64_t target, std::string service,
                                                                RpcCallOptions options = {}) const;

  // One event per finished call from now on; nothing replaces the observer
  // but another call (empty: no observer).
  void set_observer(std::shared_ptr<rpc::QueuedCallObserver> observer) const { host_->set_observer(std::move(observer)); }
  rpc::CancelRegistry& cancels() const { return host_->cancels(); }
  std::vector<std::pair<std::string, std::shared_ptr<rpc::ServiceMetrics>>> metrics() const {
    return host_->metrics().entries();
  }
  const std::shared_ptr<MeshNode>& node() const { return node_; }
  const std::shared_ptr<MeshRpcHost>& host() const { return host_; }

 private:
  // What a serve builds its engine from.
  struct ServeParts {
    Runtime& runtime;
    const std::string& service;
    uint64_t local_origin;
    std::shared_ptr<rpc::PendingRequestTable> routes;
    rpc::ResponseQueue responses;
    std::shared_ptr<rpc::ServiceMetrics> metrics;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<const rpc::FragmentSenderPool> fragment_pool;
    std::shared_ptr<rpc::RpcTransport> transport;
    std::shared_ptr<rpc::QueueLane> lane;  // unary services only
  };
  // An org-protected serve's admission and the call shape it binds.
  struct OrgServeSpec {
    org::ServiceRegistration registration;
    uint8_t shape = 0;
  };
  Result<ServeHandle, rpc::ServeError> serve_engine(
      std::string service, const std::function<std::shared_ptr<rpc::FrameServer>(const ServeParts&)>& make_server,
      bool announce, uint16_t kind_flags, Runtime* runtime = nullptr, std::optional<OrgServeSpec> org = {}) const;

  // The advertiser a service call goes to, or why there is none.
  Result<uint64_t, rpc::RpcError> choose_service_target(const std::string& service,
                                                        const RpcCallOptions& options) const;

  std::shared_ptr<MeshNode> node_;
  std::shared_ptr<MeshRpcHost> host_;
  std::shared_ptr<Clock> serve_clock_;  // none: the host's
};

}  // namespace orv::mesh
