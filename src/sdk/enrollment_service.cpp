/*
 * Offers device enrollment on a mesh node as two RPC services, one for joins and one for renewals.
 * Both are built from the same handler, which runs the operator's decision on the blocking pool
 * and returns the resulting bytes as the response body. The caller gets one handle that holds both
 * registrations, or the error of the first that failed.
 */
#include "sdk/enrollment_service.h"

#include "common/async.h"

namespace orv::sdk {

Result<EnrollmentServeHandle, rpc::ServeError> EnrollmentService::serve(const std::shared_ptr<mesh::MeshNode>& node,
                                                                        std::shared_ptr<OperatorEnrollment> op,
                                                                        uint64_t grant_ttl_secs, uint8_t max_depth,
                                                                        Runtime* runtime) {
  auto service = std::make_shared<const EnrollmentService>(EnrollmentService{std::move(op), grant_ttl_secs, max_depth});
  node->channels().channel_guard().set_permissive(true);
  mesh::MeshRpc rpc(node);
  // The decisions block on the registry's file lock and file I/O: run them
  // on the blocking pool, never on the node's workers.
  auto handler = [service](bool renewal) -> rpc::RpcHandler {
    return [service, renewal](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
      // The job takes the body and its own share of the service, so the decision on the other
      // thread depends on neither `ctx` nor this handler.
      auto job = [service, renewal, body = std::move(ctx.body)]() {
        return renewal ? service->op->handle_renewal(body, service->grant_ttl_secs, service->max_depth)
                       : service->op->handle_join_request(body, service->grant_ttl_secs, service->max_depth);
      };
      std::vector<uint8_t> outcome = co_await spawn_blocking(std::move(job));
      co_return rpc::RpcResponse{0, {}, std::move(outcome)};
    };
  };
  auto enroll = rpc.serve(std::string(kEnrollService), handler(false), runtime);
  if (!enroll) return fail(enroll.error());
  auto renew = rpc.serve(std::string(kRenewService), handler(true), runtime);
  if (!renew) return fail(renew.error());
  return EnrollmentServeHandle(std::move(*enroll), std::move(*renew));
}

}  // namespace orv::sdk
