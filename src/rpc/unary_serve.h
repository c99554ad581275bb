// The serving side of one unary service between the mesh's delivery and the
// mesh's sends: the bounded request queue the inbound handler fills, the
// request loop (gate, then the engine under its lock), the reply sender the
// engine answers through, and the responder that drains the bounded
// response queue in order. Nothing that is dropped goes uncounted.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/async_semaphore.h"
#include "common/channel.h"
#include "rpc/org_request_path.h"
#include "rpc/request_gate.h"
#include "rpc/server.h"
#include "rpc/service_metrics.h"
#include "rpc/transport.h"

namespace orv::rpc {

inline constexpr size_t kServeQueueCapacity = 1024;

// One finished response on its way to a caller.
struct ServiceReply {
  std::optional<uint64_t> caller_node;
  uint64_t caller_origin = 0;
  uint64_t session_id = 0;
  wire::ChannelName reply_channel;
  std::vector<uint8_t> frame;  // header and record, without channel word
  bool session_only = false;   // never published on the reply channel
  bool on_lane = false;        // counted by the service's reply lane
  std::optional<bool> fragment = std::nullopt;  // whether the record is a fragment, when known
};

// The parsed reply channels of one service's callers, by caller origin, so
// a reply does not build and check its channel's name again. Holds the
// kMaxEntries most recently answered origins. Thread-safe.
class ReplyChannelCache {
 public:
  static constexpr size_t kMaxEntries = 4096;
  explicit ReplyChannelCache(std::string service) : service_(std::move(service)) {}
  // Nothing when the name is invalid.
  std::optional<wire::ChannelName> get(uint64_t origin);
  size_t size() const;

 private:
  using Order = std::list<std::pair<uint64_t, wire::ChannelName>>;
  std::string service_;
  mutable std::mutex mu_;
  Order order_;                                          // most recent first; guarded by mu_
  std::unordered_map<uint64_t, Order::iterator> map_;    // guarded by mu_
};

using RequestQueue = Channel<DeliveredMessage>;
using ResponseQueue = Channel<ServiceReply>;

// What keeps a unary service's requests, or its replies, in order when the
// hand-off through their queue is skipped: an item may be dealt with by the
// task that brings it (a request served by the inbound handler, a reply sent
// by the answering task) only while none is queued or being dealt with from
// the queue; otherwise it queues behind them. Every item, direct or from the
// queue, is dealt with under the lane's one permit, so they go one after
// another in the order they came, as through the queue alone. Thread-safe.
class QueueLane {
 public:
  // A permit to deal with an item now, when nothing is queued or under way.
  std::optional<SemaphorePermit> try_direct();
  // Counts an item about to be queued; `done` counts it off once it has
  // been dealt with from the queue, or right away when the queue refused it.
  void note_queued();
  void done();
  // The permit for an item taken from the queue.
  asio::awaitable<Result<SemaphorePermit, SemaphoreError>> permit() const { return turn_.acquire(); }

 private:
  std::mutex mu_;
  size_t queued_ = 0;  // guarded by mu_
  Semaphore turn_{1};
};

// Puts one reply on the caller's way back.
asio::awaitable<void> send_service_reply(RpcTransport& transport, ServiceReply reply, bool session_only);

// The inbound handler's step: enqueue without waiting; a full or closed
// queue drops the message and counts it.
void offer_request(const RequestQueue& queue, DeliveredMessage message, ServiceMetrics& metrics);
// The same for replies and refusals on the response queue; false when the
// reply was dropped.
bool offer_reply(const ResponseQueue& queue, ServiceReply reply, ServiceMetrics& metrics);

// The reply frame of `response` on its way to the caller of `key`, routed by
// the session its request arrived on; `keep_route` leaves the route for the
// call's later responses. Nothing when the reply channel name is invalid.
std::optional<ServiceReply> make_service_reply(std::string_view service, uint64_t local_origin,
                                               PendingRequestTable& routes, const CallKey& key,
                                               const RpcResponse& response, bool keep_route, bool session_only,
                                               ReplyChannelCache* channels = nullptr);

// The engine's reply sink of a served unary service. With a lane, a reply
// leaves through `transport` from the answering task itself when the lane
// lets it.
class UnaryReplySender final : public ResponseSender {
 public:
  UnaryReplySender(std::string service, uint64_t local_origin, std::shared_ptr<PendingRequestTable> routes,
                   ResponseQueue queue, std::shared_ptr<ServiceMetrics> metrics,
                   std::shared_ptr<QueueLane> lane = nullptr, std::shared_ptr<RpcTransport> transport = nullptr)
      : service_(std::move(service)),
        local_origin_(local_origin),
        routes_(std::move(routes)),
        queue_(std::move(queue)),
        metrics_(std::move(metrics)),
        lane_(std::move(lane)),
        transport_(std::move(transport)) {}
  asio::awaitable<void> send_response(const CallKey& key, RpcResponse response) override;
  asio::awaitable<void> send_final_response(const CallKey& key, RpcResponse response,
                                            const std::function<void()>& settled) override;
  // The same step without suspending, for refusals of the request loop;
  // false when nothing was queued (full or closed queue, invalid channel).
  bool queue_response(const CallKey& key, const RpcResponse& response, bool session_only = false);

 private:
  bool queue_reply(ServiceReply reply);

  std::string service_;
  uint64_t local_origin_;
  std::shared_ptr<PendingRequestTable> routes_;
  ResponseQueue queue_;
  std::shared_ptr<ServiceMetrics> metrics_;
  std::shared_ptr<QueueLane> lane_;
  std::shared_ptr<RpcTransport> transport_;
  ReplyChannelCache channels_{service_};
};

// The engine of the service and the lock the loop holds around each frame.
struct LockedServer {
  std::mutex mu;
  std::shared_ptr<FrameServer> server;
};

struct RequestLoop {
  std::string service;
  RequestQueue requests;
  std::shared_ptr<const CapabilityView> view;
  std::shared_ptr<PendingRequestTable> routes;
  std::shared_ptr<ServiceMetrics> metrics;
  std::shared_ptr<LockedServer> server;
  std::shared_ptr<UnaryReplySender> replies;
  // The flags a streaming service gives a REQUEST that carries none (0 for
  // a unary service, whose REQUESTs pass untouched).
  uint16_t kind_flags = 0;
  // Set for an org-protected service: its REQUESTs take the org path
  // instead of the public gate.
  std::shared_ptr<const OrgServe> org = nullptr;
  // Set for a public unary service whose inbound handler may serve a
  // request itself (serve_or_queue_request); every request of the queue
  // then came through the lane.
  std::shared_ptr<QueueLane> lane = nullptr;
};

// "orvrpc:{service}", the capability a request of `service` is gated on.
std::string capability_tag_of(std::string_view service);

// One request of the loop: the org path or the public gate (`tag` being the
// service's capability tag), then the engine under its lock.
void serve_one_request(const RequestLoop& loop, std::string_view tag, DeliveredMessage& m);

// The inbound handler's step for a loop with a lane: serves the request at
// once when `here` (the handler runs where the service's tasks run), the
// lane lets it and the queue is open, else queues it. Returns what queuing
// it returned (success when it was served). Once the queue is closed,
// taking the lane's permit waits out any request still being served this
// way.
Result<void, TrySendError> serve_or_queue_request(const RequestLoop& loop, std::string_view tag, DeliveredMessage& m,
                                                  bool here);

// `frame` itself, or a copy whose flag-less REQUEST carries `kind_flags`.
std::shared_ptr<const std::vector<uint8_t>> normalize_request_flags(std::shared_ptr<const std::vector<uint8_t>> frame,
                                                                    uint16_t kind_flags);

// Takes the queued messages one at a time until the queue is closed and
// empty. A denied caller gets status 8 through the response queue.
asio::awaitable<void> serve_request_loop_task(RequestLoop loop);

// Sends each queued reply in order until the queue is closed and empty,
// each under the lane's send permit when it came through `lane`.
asio::awaitable<void> serve_responder_task(ResponseQueue queue, std::shared_ptr<RpcTransport> transport,
                                           bool session_only, std::shared_ptr<QueueLane> lane = nullptr);

}  // namespace orv::rpc
