/*
 * Carries a unary service's requests from the inbound handler to its engine, and the engine's
 * responses back to the callers. A request passes the org path or the public gate before the
 * engine runs under its lock; it gets there through the bounded queue, or directly when the
 * request lane is idle. Each response is turned into a reply using the route stored for its call,
 * then sent by the answering task or queued for the responder. Queued lane items are counted
 * before they enter a queue and counted off once dealt with, which is what keeps direct items from
 * overtaking them.
 */
#include "rpc/unary_serve.h"

#include "rpc/response_send.h"
#include "rpc/service_name.h"

namespace orv::rpc {

void offer_request(const RequestQueue& queue, DeliveredMessage message, ServiceMetrics& metrics) {
  // Relaxed order is enough: the counter is a plain tally, and no other data is published through
  // it.
  if (!queue.try_send(std::move(message))) metrics.request_queue_dropped_total.fetch_add(1, std::memory_order_relaxed);
}

bool offer_reply(const ResponseQueue& queue, ServiceReply reply, ServiceMetrics& metrics) {
  if (queue.try_send(std::move(reply))) return true;
  metrics.response_queue_dropped_total.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// Looks up under the lock, parses the name without it, then locks again to insert, so a miss does
// not hold up other callers. An invalid name is not remembered and is parsed again on the next
// call.
std::optional<wire::ChannelName> ReplyChannelCache::get(uint64_t origin) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = map_.find(origin); it != map_.end()) {
      // Splicing relinks the node without invalidating iterators, so the one stored in map_ stays
      // good.
      order_.splice(order_.begin(), order_, it->second);
      return it->second->second;
    }
  }
  auto channel = wire::ChannelName::parse(reply_channel_name(service_, origin));
  if (!channel) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have added this origin while the lock was free. Adding it twice would leave
  // a list node that map_ does not point to, because emplace ignores a duplicate key.
  if (auto it = map_.find(origin); it != map_.end()) {
    it->second->second = *channel;
    order_.splice(order_.begin(), order_, it->second);
    return std::move(*channel);
  }
  if (map_.size() >= kMaxEntries) {
    // The least recently answered origin makes room.
    map_.erase(order_.back().first);
    // Popped only after the erase, which reads its key from this node. At 4096 entries one leaves
    // and one enters, so the size stays at 4096.
    order_.pop_back();
  }
  order_.emplace_front(origin, *channel);
  map_.emplace(origin, order_.begin());
  return std::move(*channel);
}

size_t ReplyChannelCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

std::optional<ServiceReply> make_service_reply(std::string_view service, uint64_t local_origin,
                                               PendingRequestTable& routes, const CallKey& key,
                                               const RpcResponse& response, bool keep_route, bool session_only,
                                               ReplyChannelCache* channels) {
  std::optional<uint64_t> node;
  uint64_t session = key.session_id;
  const PendingRequestTable::Key route_key{key.peer_node, key.origin, key.call_id};
  // A stored route decides node and session; without one, the key's own values serve, with
  // peer_node 0 meaning no known node. Taking the route removes it even if the channel name then
  // proves invalid.
  if (auto route = keep_route ? routes.get(route_key) : routes.take(route_key)) {
    node = route->node;
    session = route->session_id;
  }
  if (!node && key.peer_node != 0) node = key.peer_node;
  std::optional<wire::ChannelName> channel;
  if (channels) {
    channel = channels->get(key.origin);
  } else if (auto parsed = wire::ChannelName::parse(reply_channel_name(service, key.origin))) {
    channel = std::move(*parsed);
  }
  if (!channel) return std::nullopt;
  ServiceReply reply{node, key.origin, session, std::move(*channel),
                     build_response_frame(local_origin, key.call_id, response), session_only};
  reply.fragment = has_fragment_header(response);
  return reply;
}

std::optional<SemaphorePermit> QueueLane::try_direct() {
  std::lock_guard<std::mutex> lock(mu_);
  // The count is checked and the permit taken under one lock, so note_queued cannot slip in
  // between. With one item queued and the permit free, a new item is still refused here and goes
  // behind it.
  if (queued_ != 0) return std::nullopt;
  auto permit = turn_.try_acquire();
  if (!permit) return std::nullopt;
  return std::move(*permit);
}

void QueueLane::note_queued() {
  std::lock_guard<std::mutex> lock(mu_);
  ++queued_;
}

void QueueLane::done() {
  std::lock_guard<std::mutex> lock(mu_);
  --queued_;
}

namespace {

// Counts an item of the queue off however dealing with it ends, or the lane
// would stay closed to direct items for good.
struct CountOff {
  QueueLane& lane;
  ~CountOff() { lane.done(); }
};

}  // namespace

// The reply is taken by value, so its channel, passed on by reference, lives in this coroutine
// until the send completes. Either session_only flag is enough to bind the reply to its session.
asio::awaitable<void> send_service_reply(RpcTransport& transport, ServiceReply reply, bool session_only) {
  ResponseRoute route{reply.caller_node, reply.caller_origin, reply.session_id, session_only || reply.session_only};
  co_await send_response_on_session(transport, route, reply.reply_channel, std::move(reply.frame), reply.fragment);
}

bool UnaryReplySender::queue_reply(ServiceReply reply) {
  if (!lane_) return offer_reply(queue_, std::move(reply), *metrics_);
  reply.on_lane = true;
  // Counted before the offer: the responder may take the reply at once, and counting it off first
  // would wrap queued_ from 0 to the largest size_t.
  lane_->note_queued();
  if (offer_reply(queue_, std::move(reply), *metrics_)) return true;
  lane_->done();
  return false;
}

// Goes through the queue even when the lane is idle, since this is no coroutine and cannot wait
// for a send.
bool UnaryReplySender::queue_response(const CallKey& key, const RpcResponse& response, bool session_only) {
  // A unary call has one reply (or fragments, which keep the route until
  // the large-response path takes it), so the route leaves with it.
  auto reply =
      make_service_reply(service_, local_origin_, *routes_, key, response, has_fragment_header(response), session_only,
                         &channels_);
  return reply && queue_reply(std::move(*reply));
}

asio::awaitable<void> UnaryReplySender::send_response(const CallKey& key, RpcResponse response) {
  static const std::function<void()> nothing = [] {};
  co_await send_final_response(key, std::move(response), nothing);
}

asio::awaitable<void> UnaryReplySender::send_final_response(const CallKey& key, RpcResponse response,
                                                            const std::function<void()>& settled) {
  auto reply =
      make_service_reply(service_, local_origin_, *routes_, key, response, has_fragment_header(response), false,
                         &channels_);
  if (reply && lane_ && transport_) {
    if (auto permit = lane_->try_direct()) {
      // The permit is already held, so a reply that follows once settled has run cannot pass this
      // one. On the queue path settled runs after the offer, even when the reply was dropped or
      // could not be built.
      settled();
      co_await send_service_reply(*transport_, std::move(*reply), false);
      co_return;
    }
  }
  if (reply) queue_reply(std::move(*reply));
  settled();
}

std::shared_ptr<const std::vector<uint8_t>> normalize_request_flags(std::shared_ptr<const std::vector<uint8_t>> frame,
                                                                    uint16_t kind_flags) {
  // The size is tested before the first byte is read. Frames that are short, of another kind,
  // undecodable or already flagged come back as the same pointer; the shared original is never
  // modified.
  if (kind_flags == 0 || frame->size() < kFramePayloadOffset || (*frame)[0] != uint8_t(FrameKind::Request)) {
    return frame;
  }
  auto env = decode_request_envelope(std::span<const uint8_t>(*frame).subspan(kFramePayloadOffset));
  if (!env || env->flags != 0) return frame;
  env->flags = kind_flags;
  auto out = std::make_shared<std::vector<uint8_t>>(frame->begin(), frame->begin() + kFramePayloadOffset);
  env->encode(*out);
  return out;
}

std::string capability_tag_of(std::string_view service) { return "orvrpc:" + std::string(service); }

void serve_one_request(const RequestLoop& loop, std::string_view tag, DeliveredMessage& m) {
  if (loop.org) {
    org_request_step(m, loop.service, tag, *loop.org, *loop.view, *loop.routes, *loop.metrics, *loop.server,
                     *loop.replies);
    return;
  }
  GateVerdict verdict = capability_auth_gate(m, loop.service, tag, *loop.view, *loop.routes, *loop.metrics);
  if (auto* denied = std::get_if<GateDenied>(&verdict)) {
    loop.metrics->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
    uint64_t origin = denied->origin;
    // The pinned origin, when there is one, replaces the one from the denied request, so it picks
    // the reply channel and the route. The refusal is session-only.
    if (auto pinned = loop.view->pinned_origin(denied->sender_node)) origin = *pinned;
    loop.replies->queue_response(CallKey{denied->sender_node, m.session_id, origin, denied->call_id},
                                 capability_denied_response(loop.service), true);
    return;
  }
  auto* forward = std::get_if<GateForward>(&verdict);
  if (!forward) return;
  if ((loop.kind_flags & FLAG_RPC_CLIENT_STREAMING_REQUEST) &&
      reject_unverified_window_request(*loop.view, *loop.metrics, m)) {
    return;
  }
  // One lock covers both calls, so no other request can change the current session between them.
  // The frame is a temporary that lives until on_request returns.
  std::lock_guard<std::mutex> lock(loop.server->mu);
  loop.server->server->set_current_session(m.session_id);
  loop.server->server->on_request(m.sender_node, *normalize_request_flags(forward->frame, loop.kind_flags));
}

Result<void, TrySendError> serve_or_queue_request(const RequestLoop& loop, std::string_view tag, DeliveredMessage& m,
                                                  bool here) {
  // Checked under the permit: a closer that takes the permit after closing
  // the queue has waited out every request served this way.
  if (auto permit = here ? loop.lane->try_direct() : std::nullopt; permit && !loop.requests.is_closed()) {
    serve_one_request(loop, tag, m);
    return {};
  }
  // Counted first, as in queue_reply, and taken back if the queue refuses.
  loop.lane->note_queued();
  auto offered = loop.requests.try_send(std::move(m));
  if (!offered) loop.lane->done();
  return offered;
}

// The loop is passed by value, so the coroutine keeps the service's shared objects alive while it
// runs.
asio::awaitable<void> serve_request_loop_task(RequestLoop loop) {
  const std::string tag = capability_tag_of(loop.service);
  for (;;) {
    auto next = co_await loop.requests.receive();
    if (!next) break;
    if (!loop.lane) {
      serve_one_request(loop, tag, *next);
      continue;
    }
    // Declared before the permit, so the item stays counted while the task waits for it; a direct
    // request arriving meanwhile has to queue.
    CountOff count_off{*loop.lane};
    auto permit = co_await loop.lane->permit();
    serve_one_request(loop, tag, *next);
  }
}

asio::awaitable<void> serve_responder_task(ResponseQueue queue, std::shared_ptr<RpcTransport> transport,
                                           bool session_only, std::shared_ptr<QueueLane> lane) {
  for (;;) {
    auto next = co_await queue.receive();
    if (!next) break;
    // A reply not marked on_lane was never counted, so it must not be counted off either.
    if (!lane || !next->on_lane) {
      co_await send_service_reply(*transport, std::move(*next), session_only);
      continue;
    }
    CountOff count_off{*lane};
    auto permit = co_await lane->permit();
    co_await send_service_reply(*transport, std::move(*next), session_only);
  }
}

}  // namespace orv::rpc
