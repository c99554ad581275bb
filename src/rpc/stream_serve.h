// The reply sink of a served streaming service: every response of a call
// (its chunks and its terminal) leaves on the service's one response queue,
// in order, routed by the session the call's REQUEST arrived on. A chunk
// waits for room in the queue instead of being dropped, so a slow path
// holds the call's pump back rather than losing its output.
#pragma once

#include "rpc/unary_serve.h"

namespace orv::rpc {

class StreamReplySender final : public ResponseSender {
 public:
  StreamReplySender(std::string service, uint64_t local_origin, std::shared_ptr<PendingRequestTable> routes,
                    ResponseQueue queue, std::shared_ptr<ServiceMetrics> metrics)
      : service_(std::move(service)),
        local_origin_(local_origin),
        routes_(std::move(routes)),
        queue_(std::move(queue)),
        metrics_(std::move(metrics)) {}
  asio::awaitable<void> send_response(const CallKey& key, RpcResponse response) override;

 private:
  std::string service_;
  uint64_t local_origin_;
  std::shared_ptr<PendingRequestTable> routes_;
  ResponseQueue queue_;
  std::shared_ptr<ServiceMetrics> metrics_;
};

}  // namespace orv::rpc
