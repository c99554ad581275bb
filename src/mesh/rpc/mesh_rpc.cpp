#include "mesh/rpc/mesh_rpc.h"

#include <algorithm>
#include <limits>

#include "behavior/capability_filter.h"
#include "common/codec.h"
#include "common/hash.h"
#include "mesh/discovery/announce.h"
#include "mesh/channel/channel_access.h"
#include "org/client_checks.h"
#include "org/org_gate.h"
#include "rpc/blocking_handler.h"
#include "rpc/grant_pump.h"
#include "rpc/org_call.h"
#include "rpc/reply_wait.h"
#include "rpc/request_gate.h"
#include "rpc/response_send.h"
#include "rpc/service_name.h"
#include "rpc/stream_serve.h"
#include "rpc/streaming_server.h"
#include "rpc/unary_serve.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {

using rpc::CallOutcome;
using rpc::CallStatusKind;
using rpc::RpcError;
using rpc::RpcResponse;

uint64_t deadline_ns_from_timeout(std::chrono::steady_clock::time_point deadline, const Clock& clock) {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t wall = clock.wall_ns();
  if (deadline < now) {
    const uint64_t past = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - deadline).count());
    return past >= wall ? 0 : wall - past;
  }
  const uint64_t ahead = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count());
  return ahead > std::numeric_limits<uint64_t>::max() - wall ? std::numeric_limits<uint64_t>::max() : wall + ahead;
}

std::optional<PeerProximity> peer_proximity(MeshNode& node, uint64_t peer_node_id) {
  if (!node.sessions().session_id_of(peer_node_id)) return std::nullopt;
  PeerProximity p;
  p.metric = std::numeric_limits<uint64_t>::max();
  // Liveness entries go with the session; one retired meanwhile reads as
  // alive, which the call itself then finds out.
  if (auto entry = node.sessions().liveness().lookup(peer_node_id)) p.health = uint8_t(entry->state);
  if (auto graphed = node.discovery().proximity().node(node_key(peer_node_id))) p.metric = graphed->latency_us;
  return p;
}

std::optional<Key32> held_entity(MeshNode& node, uint64_t node_id) {
  if (node_id == node.node_id()) return node.identity().entity_id().bytes;
  if (auto proved = node.sessions().peer_entity(node_id)) return *proved;
  if (auto named = node.discovery().announcements().bound_entity(node_id)) return named->bytes;
  return std::nullopt;
}

Result<void, RpcError> check_org_target(MeshNode& node, uint64_t target, const RpcCallOptions& options) {
  if (!options.org_admission) return {};
  auto held = held_entity(node, target);
  const org::PinnedEntityLookup pinned = [&held](uint64_t) -> std::optional<identity::EntityId> {
    if (!held) return std::nullopt;
    return identity::EntityId(*held);
  };
  const uint64_t target_origin = held ? identity::derive_origin_hash(identity::EntityId(*held)) : target;
  auto bound = org::check_provider_binding(pinned, target_origin, options.org_admission->provider);
  if (!bound) return fail(RpcError::codec(rpc::CodecDirection::Encode, bound.error()));
  return {};
}

Result<void, RpcError> check_request_headers(const rpc::RpcRequestEnvelope& request) {
  auto bounds = rpc::check_header_bounds(request.headers);
  if (!bounds) {
    return fail(RpcError::codec(rpc::CodecDirection::Encode, "request exceeds wire bounds: " + bounds.error().message));
  }
  return {};
}

uint64_t pick_service_target(std::atomic<uint64_t>& counter, const std::vector<uint64_t>& candidates,
                             uint64_t policy, uint64_t key, std::span<const uint64_t> metrics) {
  const uint64_t n = candidates.size();
  auto hashed = [](uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
    return hash::xxh3_64(std::span<const uint8_t>(b, 8));
  };
  switch (policy) {
    case 0:
      return candidates[counter.fetch_add(1, std::memory_order_relaxed) % n];
    case 1:
      return candidates[hashed(counter.fetch_add(1, std::memory_order_relaxed)) % n];
    case 2:
      return candidates[hashed(key) % n];
    default: {
      size_t best = 0;
      for (size_t i = 1; i < n && i < metrics.size(); ++i) {
        if (metrics[i] < metrics[best]) best = i;
      }
      return candidates[best];
    }
  }
}

namespace {

// Ends the unary call's pending entry on every path; a call that got no
// response tells the server with one CANCEL.
class PendingCallGuard {
 public:
  PendingCallGuard(std::shared_ptr<MeshRpcHost> host, Runtime* rt, uint64_t target, uint64_t request_hash,
                   uint64_t origin, uint64_t call_id)
      : host_(std::move(host)), rt_(rt), target_(target), hash_(request_hash), origin_(origin), call_id_(call_id) {}
  ~PendingCallGuard() {
    host_->pending().remove(call_id_);
    if (completed || !rt_) return;
    std::vector<uint8_t> frame;
    rpc::encode_frame_prefix(frame, rpc::FrameKind::Cancel, origin_, call_id_, hash_);
    spawn(*rt_, send_cancel(host_, target_, std::move(frame)));
  }
  PendingCallGuard(const PendingCallGuard&) = delete;
  PendingCallGuard& operator=(const PendingCallGuard&) = delete;
  bool completed = false;

 private:
  static asio::awaitable<void> send_cancel(std::shared_ptr<MeshRpcHost> host, uint64_t target,
                                           std::vector<uint8_t> frame) {
    (void)co_await host->send_event(target, std::nullopt, frame);
  }
  std::shared_ptr<MeshRpcHost> host_;
  Runtime* rt_;
  uint64_t target_, hash_, origin_, call_id_;
};

uint32_t clamp32(uint64_t v) { return uint32_t(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max())); }

std::string body_text(const std::vector<uint8_t>& body) {
  if (codec::valid_utf8(body)) return std::string(body.begin(), body.end());
  return "<" + std::to_string(body.size()) + " bytes of non-utf8 body>";
}

struct CallEvents {
  const MeshRpcHost& host;
  uint64_t callee;
  const std::string& service;
  uint64_t start_ns;
  uint32_t request_bytes;

  void emit(CallStatusKind status, std::string message = {}, uint32_t response_bytes = 0) const {
    auto observer = host.observer();
    if (!observer) return;
    rpc::RpcCallEvent e;
    e.caller = host.local_node_id();
    e.callee = callee;
    e.method = service;
    e.latency_ms = clamp32((host.clock()->monotonic_ns() - start_ns) / 1'000'000);
    e.status = status;
    if (status == CallStatusKind::Error) e.status_message = std::move(message);
    e.request_bytes = request_bytes;
    e.response_bytes = response_bytes;
    e.ts_unix_ms = host.clock()->wall_ns() / 1'000'000;
    observer->offer(std::move(e));
  }
};

using ReplyOutcome = OneShot<RpcResponse>::Outcome;

// The REQUEST event of a unary call, encoded in this thread's scratch buffer
// and copied once into the block the send keeps.
wire::SharedBytes request_event(const rpc::RpcRequestEnvelope& env, uint64_t origin, uint64_t call_id,
                                uint64_t request_hash, std::span<const uint8_t> body) {
  // Behind a pointer: the module's thread-local block must stay within the
  // loader's static reserve (test_module_tls.py).
  thread_local std::unique_ptr<std::vector<uint8_t>> scratch_owner;
  if (!scratch_owner) scratch_owner = std::make_unique<std::vector<uint8_t>>();
  std::vector<uint8_t>& scratch = *scratch_owner;
  scratch.clear();
  scratch.reserve(rpc::kFramePayloadOffset + env.encoded_size() + (env.body.empty() ? body.size() : 0));
  rpc::encode_frame_prefix(scratch, rpc::FrameKind::Request, origin, call_id, request_hash);
  env.encode_with_body(scratch, body);
  wire::SharedBytes event = rpc::shared_event(std::span<const uint8_t>(scratch));
  // A large body once does not keep its buffer for good.
  if (scratch.capacity() > 64 * 1024) std::vector<uint8_t>().swap(scratch);
  return event;
}

}  // namespace

asio::awaitable<RpcCallResult> MeshRpc::call_unary(uint64_t target, std::string service, SharedBody body,
                                                   RpcCallOptions options) const {
  std::shared_ptr<MeshRpcHost> host = host_;
  const Clock& clock = *host->clock();
  // The call's one copy of the name is the envelope's.
  rpc::RpcRequestEnvelope env;
  env.service = std::move(service);
  const std::string& name = env.service;
  const CallEvents events{*host, target, name, clock.monotonic_ns(), clamp32(body ? body->size() : 0)};
  Runtime* rt = Runtime::current();

  auto channels = host->channel_cache().get(name);
  if (!channels) co_return fail(RpcError::no_route(target, channels.error()));
  const uint64_t origin = host->local_origin();
  const uint64_t call_id = rpc::next_call_id();
  const uint64_t request_hash = (*channels)->request.hash();

  env.flags = rpc::FLAG_RPC_ACCEPTS_FRAGMENTS;
  if (options.trace_context) {
    env.headers = rpc::trace_context_headers(*options.trace_context);
    env.flags |= rpc::FLAG_RPC_TRACE_CONTEXT;
  }
  for (auto& h : options.request_headers) env.headers.push_back(std::move(h));
  env.deadline_ns = options.deadline ? deadline_ns_from_timeout(*options.deadline, clock) : 0;
  // The body goes into the frame straight from the caller's buffer, unless
  // the request's finalizer must see it in the envelope.
  if (body && options.finalize_request) env.body = *body;
  // The org admission proof, bound to the target, before anything is
  // counted or subscribed; its failure sends nothing and reports no event.
  if (auto bound = check_org_target(*node_, target, options); !bound) co_return fail(std::move(bound.error()));
  if (options.finalize_request) {
    if (auto ok = options.finalize_request(call_id, env); !ok) {
      co_return fail(RpcError::codec(rpc::CodecDirection::Encode, ok.error()));
    }
  }
  if (auto ok = check_request_headers(env); !ok) co_return fail(std::move(ok.error()));

  rpc::InFlightGuard guard(host->metrics().get_or_create(name), clock);
  auto subscribed = co_await host->subscriptions().subscribe(target, name, (*channels)->reply);
  if (!subscribed) {
    guard.set_outcome(CallOutcome::NoRoute);
    events.emit(CallStatusKind::Error, subscribed.error().message);
    co_return fail(std::move(subscribed.error()));
  }
  // A session lost since the subscription is no call made: nothing is
  // counted but the in-flight count's return, and no event is reported.
  auto session = host->session_of(target);
  if (!session) co_return fail(RpcError::no_route(target, "RPC target session retired before dispatch"));
  // A call that waits with no deadline or cancel token of its own needs no
  // race around its wait: the host watches its session.
  const bool plain_wait = rt != nullptr && !options.cancel_token && !options.deadline;
  auto rx = host->pending().register_call(call_id, target, rpc::PendingKind::UnaryBound, session->id, plain_wait,
                                          rpc::CallChannels{(*channels)->reply.hash(), clock.monotonic_ns()});
  PendingCallGuard pending(host, rt, target, request_hash, origin, call_id);

  const wire::SharedBytes event = request_event(env, origin, call_id, request_hash,
                                                options.finalize_request || !body ? std::span<const uint8_t>(env.body)
                                                                                  : std::span<const uint8_t>(*body));
  const uint64_t dispatched = clock.monotonic_ns();
  auto sent = co_await host->send_events(target, std::nullopt, std::span<const wire::SharedBytes>(&event, 1));
  if (!sent || *sent == rpc::SendOutcome::NoSession) {
    RpcError e = !sent ? std::move(sent.error())
                       : RpcError::no_route(target, no_session_text(target));
    guard.set_outcome(e.kind == rpc::RpcErrorKind::NoRoute ? CallOutcome::NoRoute : CallOutcome::Transport);
    events.emit(CallStatusKind::Error, e.message);
    co_return fail(std::move(e));
  }

  auto finish_timed_out = [&] {
    host->cancels().unwatch(options.cancel_token);
    guard.set_outcome(CallOutcome::Timeout);
    events.emit(CallStatusKind::Timeout);
    return RpcCallResult(fail(RpcError::timeout((clock.monotonic_ns() - dispatched) / 1'000'000)));
  };
  std::optional<ReplyOutcome> got;
  if (plain_wait) {
    host->watch_waiting_calls(*rt);
    // Removal closes the slot, so a session gone already ends the wait at once.
    if (rpc::session_lost(*host, target, session->id)) host->pending().remove(call_id);
    got = co_await rx.wait();
  }
  auto note = plain_wait ? nullptr : host->cancels().watch(options.cancel_token);
  bool cancelled = !plain_wait && note->try_take();
  bool timed_out = false;
  if (!plain_wait && !cancelled) {
    auto wait = orv::detail::race_against<ReplyOutcome, Cancelled>(
        rpc::await_reply(rx, *host, target, session->id, host->pending(), call_id, host->settings().session_check),
        note->wait());
    if (options.deadline) {
      const auto left = *options.deadline - std::chrono::steady_clock::now();
      // A deadline already behind us ends the call as soon as it waits,
      // even when the reply is quicker than a timer.
      if (left <= std::chrono::steady_clock::duration::zero()) co_return finish_timed_out();
      auto timed = co_await with_timeout(std::move(wait), left);
      if (!timed) {
        timed_out = true;
      } else if (!*timed) {
        cancelled = true;
      } else {
        got = std::move(**timed);
      }
    } else {
      auto r = co_await std::move(wait);
      if (!r) {
        cancelled = true;
      } else {
        got = std::move(*r);
      }
    }
  }
  if (!plain_wait) host->cancels().unwatch(options.cancel_token);

  if (cancelled) {
    guard.set_outcome(CallOutcome::Transport);
    events.emit(CallStatusKind::Canceled);
    co_return fail(RpcError::cancelled());
  }
  if (timed_out) co_return finish_timed_out();
  if (!*got) {
    guard.set_outcome(CallOutcome::Transport);
    RpcError e = RpcError::transport(rpc::kPendingSenderDropped);
    events.emit(CallStatusKind::Error, e.message);
    co_return fail(std::move(e));
  }
  pending.completed = true;
  RpcResponse response = std::move(**got);
  if (response.status == rpc::status::kOk) {
    guard.set_outcome(CallOutcome::Ok);
    events.emit(CallStatusKind::Ok, {}, clamp32(response.body.size()));
    co_return response;
  }
  guard.set_outcome(CallOutcome::ServerStatus);
  RpcError e = response.status == rpc::status::kCapabilityDenied
                   ? RpcError::capability_denied(target, name)
                   : RpcError::server_error(response.status, body_text(response.body));
  for (auto& h : response.headers) e.reply_headers.emplace_back(std::move(h.name), std::move(h.value));
  events.emit(CallStatusKind::Error, e.message, clamp32(response.body.size()));
  co_return fail(std::move(e));
}

std::vector<uint64_t> MeshRpc::find_service_nodes(std::string_view service) const {
  behavior::CapabilityFilter filter;
  filter.require_tags.push_back("orvrpc:" + std::string(service));
  return node_->discovery().announcements().find_nodes(filter);
}

Result<uint64_t, RpcError> MeshRpc::choose_service_target(const std::string& service,
                                                          const RpcCallOptions& options) const {
  const std::string tag = "orvrpc:" + service;
  std::vector<uint64_t> candidates = find_service_nodes(service);
  if (candidates.empty()) {
    return fail(RpcError::no_route(0, "no nodes advertise `" + tag +
                                          "` (have any servers for this service called serve_rpc + "
                                          "announce_capabilities?)"));
  }
  if (options.skip_unhealthy) {
    std::erase_if(candidates, [&](uint64_t id) {
      auto seen = peer_proximity(*node_, id);
      return seen && seen->health >= 2;
    });
    if (candidates.empty()) {
      return fail(RpcError::no_route(0, "every node advertising `" + tag +
                                            "` is marked unhealthy by the local proximity graph"));
    }
  }
  std::sort(candidates.begin(), candidates.end());
  std::vector<uint64_t> admitted;
  if (options.org_admission) {
    // The proof names its provider: no other advertiser could admit it,
    // whatever its capability gate says.
    const auto& provider = options.org_admission->provider.bytes;
    for (uint64_t id : candidates) {
      auto pinned = held_entity(*node_, id);
      if (pinned && *pinned == provider) admitted.push_back(id);
    }
    if (admitted.empty()) {
      return fail(RpcError::codec(rpc::CodecDirection::Encode,
                                  "org admission: no advertising candidate for `" + tag +
                                      "` matches the proof's bound provider"));
    }
  } else {
    const uint64_t first = candidates.front();
    const std::vector<bool> visible = rpc::filter_visible_service_candidates(*host_, candidates, tag);
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (visible[i]) admitted.push_back(candidates[i]);
    }
    if (admitted.empty()) return fail(RpcError::capability_denied(first, service));
  }
  std::vector<uint64_t> metrics;
  if (options.routing_policy >= 3) {
    metrics.reserve(admitted.size());
    for (uint64_t id : admitted) {
      auto seen = peer_proximity(*node_, id);
      metrics.push_back(seen ? seen->metric : std::numeric_limits<uint64_t>::max());
    }
  }
  return pick_service_target(host_->pick_counter(), admitted, options.routing_policy, options.routing_key, metrics);
}

asio::awaitable<RpcCallResult> MeshRpc::call_service(std::string service, SharedBody body,
                                                     RpcCallOptions options) const {
  auto target = choose_service_target(service, options);
  if (!target) co_return fail(std::move(target.error()));
  co_return co_await call_unary(*target, std::move(service), std::move(body), std::move(options));
}

asio::awaitable<Result<RpcStream, RpcError>> MeshRpc::call_service_streaming(std::string service, SharedBody body,
                                                                            RpcCallOptions options) const {
  if (options.org_admission) {
    co_return fail(RpcError::codec(rpc::CodecDirection::Encode,
                                   "org admission (org_proof_intent) is unary-only; use `call_service` for a "
                                   "protected service"));
  }
  auto target = choose_service_target(service, options);
  if (!target) co_return fail(std::move(target.error()));
  co_return co_await call_streaming(*target, std::move(service), std::move(body), std::move(options));
}

// ---- serving ----

// What a withdrawn service still answers. A REQUEST gets the refusal the
// service's own gate gives once the node no longer lists the service:
// status 8 from the public gate, status 9 of class 0 from org admission,
// sent over the caller's session only, as the gate sends it. Other frames
// belong to calls that have ended already; they are dropped and counted.
struct WithdrawnService {
  std::string service;
  bool org = false;
  std::shared_ptr<rpc::ServiceMetrics> metrics;
  std::weak_ptr<MeshRpcHost> host;
  // Refusals on their way: past the response queue's capacity more are
  // dropped and counted, so a flood costs no more than it would a served
  // service.
  mutable std::atomic<size_t> sending{0};
};

struct ServeHandle::State {
  std::shared_ptr<MeshNode> node;
  std::shared_ptr<MeshRpcHost> host;
  Runtime* runtime = nullptr;
  std::string service;
  uint64_t channel_hash = 0;
  uint64_t handler_id = 0;
  std::shared_ptr<const WithdrawnService> withdrawn;
  std::shared_ptr<rpc::ServedListingView> view;
  rpc::RequestQueue requests{rpc::kServeQueueCapacity};
  rpc::ResponseQueue responses{rpc::kServeQueueCapacity};
  std::shared_ptr<rpc::LockedServer> server;
  std::shared_ptr<rpc::QueueLane> request_lane;
  JoinHandle loop;
  JoinHandle responder;
};

namespace {

asio::awaitable<void> send_withdrawn_refusal(std::shared_ptr<MeshRpcHost> host,
                                             std::shared_ptr<const WithdrawnService> w, rpc::ResponseRoute route,
                                             wire::ChannelName reply_channel, std::vector<uint8_t> frame) {
  (void)co_await rpc::send_response_on_session(*host, route, reply_channel, std::move(frame));
  w->sending.fetch_sub(1, std::memory_order_relaxed);
}

void refuse_withdrawn(const std::shared_ptr<const WithdrawnService>& w, const std::shared_ptr<MeshRpcHost>& host,
                      const rpc::DeliveredMessage& m) {
  rpc::ServiceMetrics& metrics = *w->metrics;
  metrics.note_called();
  auto header = rpc::peek_frame_header(m, w->service, metrics);
  if (!header) return;
  if (!header->is(rpc::FrameKind::Request)) {
    metrics.request_queue_dropped_total.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  uint64_t origin = header->origin;
  if (m.sender_node != 0) {
    if (auto pinned = host->pinned_origin(m.sender_node)) origin = *pinned;
  }
  (w->org ? metrics.admission_refusals_total : metrics.capability_denied_total)
      .fetch_add(1, std::memory_order_relaxed);
  auto dropped = [&] {
    metrics.response_queue_dropped_total.fetch_add(1, std::memory_order_relaxed);
    if (w->org) metrics.admission_refusals_dropped_total.fetch_add(1, std::memory_order_relaxed);
  };
  auto reply_channel = wire::ChannelName::parse(rpc::reply_channel_name(w->service, origin));
  Runtime* rt = Runtime::current();
  if (!reply_channel || !rt) return dropped();
  if (w->sending.fetch_add(1, std::memory_order_relaxed) >= rpc::kServeQueueCapacity) {
    w->sending.fetch_sub(1, std::memory_order_relaxed);
    return dropped();
  }
  const rpc::RpcResponse refusal =
      w->org ? rpc::admission_refusal_response(0) : rpc::capability_denied_response(w->service);
  rpc::ResponseRoute route;
  if (m.sender_node != 0) route.caller_node = m.sender_node;
  route.caller_origin = origin;
  route.session_id = m.session_id;
  route.session_only = true;
  spawn(*rt, send_withdrawn_refusal(host, w, route, std::move(*reply_channel),
                                    rpc::build_response_frame(host->local_origin(), header->call_id, refusal)));
}

// The origin the messages of `d` carry as the mesh stamped it.
uint64_t delivery_origin(const MeshRpcHost& host, const ChannelDelivery& d) {
  return d.local ? host.local_origin() : host.stamped_origin(d.peer_node_id);
}

rpc::DeliveredMessage delivered(const ChannelDelivery& d, uint64_t origin, const wire::SharedBytes& e) {
  return rpc::DeliveredMessage{std::make_shared<const std::vector<uint8_t>>(e.span().begin(), e.span().end()),
                               d.session_id, origin, d.peer_node_id, d.local};
}

std::shared_ptr<const ChannelHandler> withdrawn_handler(std::shared_ptr<const WithdrawnService> w) {
  return std::make_shared<const ChannelHandler>([w = std::move(w)](const ChannelDelivery& d) {
    auto host = w->host.lock();
    if (!host) return;
    const uint64_t origin = delivery_origin(*host, d);
    for (const auto& e : d.events) refuse_withdrawn(w, host, delivered(d, origin, e));
  });
}

// The request channel and the caller-bound reply family in the node's
// channel registry; what the host registered itself stays as it is.
void register_rpc_channels(MeshNode& node, const std::string& service, const wire::ChannelName& request) {
  ChannelConfigRegistry& registry = node.channels().channel_guard().ensure_registry();
  const std::string prefix = service + ".replies.";
  if (registry.longest_prefix(rpc::reply_channel_name(service, 0)) != prefix) {
    ChannelConfig family;
    family.name = *wire::ChannelName::parse(prefix + "prefix");
    family.origin_scoped = true;
    registry.register_prefix(prefix, std::move(family));
  }
  auto existing = registry.lookup(request.str());
  if (!existing || existing->prefix) {
    ChannelConfig config;
    config.name = request;
    registry.register_exact(std::move(config));
  }
}

// Re-announces the node once; a failure changes nothing for serving. It
// holds the node until it has run, so the announcement goes out even when
// the host lets go of the node meanwhile.
asio::awaitable<void> serve_announce_task(std::shared_ptr<MeshNode> node) {
  (void)co_await node->discovery().announcements().announce_for_rpc();
}

// After the request loop ended, the last replies of calls still running
// go out before the response queue closes.
asio::awaitable<void> finish_serving(std::shared_ptr<ServeHandle::State> s, JoinHandle loop) {
  if (loop.valid()) (void)co_await loop.join();
  // A request the inbound handler was serving itself has started its call.
  if (s->request_lane) auto served = co_await s->request_lane->permit();
  // A call with an upload (client-streaming or duplex) whose REQUEST was
  // queued before the close started only now, and its later items go to
  // the withdrawn service: it ends as the calls in flight at the close
  // did, not at its handler's time limit.
  s->server->server->retire_open_uploads(rpc::kServiceWithdrawn);
  while (s->server->server->in_flight() > 0) co_await sleep_for(std::chrono::milliseconds(20));
  s->responses.close();
}

}  // namespace

namespace {

// The engines of the four call shapes, built from a serve's parts (a
// generic lambda: the parts are the serve's own private record).
auto unary_engine(rpc::RpcHandler& handler) {
  return [&handler](const auto& p) -> std::shared_ptr<rpc::FrameServer> {
    auto replies = std::make_shared<rpc::UnaryReplySender>(p.service, p.local_origin, p.routes, p.responses, p.metrics,
                                                           p.lane, p.transport);
    rpc::RpcServerOptions options;
    options.clock = p.clock;
    options.metrics = p.metrics;
    options.large_sender = std::make_shared<rpc::FragmentSender>(p.service, p.fragment_pool, p.routes);
    return rpc::RpcServer::create(p.runtime, std::move(handler), replies, options);
  };
}

auto streaming_engine(rpc::StreamingHandler& handler) {
  return [&handler](const auto& p) -> std::shared_ptr<rpc::FrameServer> {
    auto replies =
        std::make_shared<rpc::StreamReplySender>(p.service, p.local_origin, p.routes, p.responses, p.metrics);
    rpc::RpcServerOptions options;
    options.clock = p.clock;
    options.metrics = p.metrics;
    return rpc::StreamingServer::create(p.runtime, std::move(handler), replies, options);
  };
}

auto client_stream_engine(rpc::ClientStreamHandler& handler) {
  return [&handler](const auto& p) -> std::shared_ptr<rpc::FrameServer> {
    auto replies = std::make_shared<rpc::UnaryReplySender>(p.service, p.local_origin, p.routes, p.responses, p.metrics);
    auto grants = rpc::spawn_request_grant_pump(p.runtime, p.transport, p.service, p.local_origin);
    rpc::RpcServerOptions options;
    options.clock = p.clock;
    options.metrics = p.metrics;
    return rpc::ClientStreamServer::create(p.runtime, std::move(handler), replies, std::move(grants), options);
  };
}

auto duplex_engine(rpc::DuplexHandler& handler) {
  return [&handler](const auto& p) -> std::shared_ptr<rpc::FrameServer> {
    auto replies =
        std::make_shared<rpc::StreamReplySender>(p.service, p.local_origin, p.routes, p.responses, p.metrics);
    auto grants = rpc::spawn_request_grant_pump(p.runtime, p.transport, p.service, p.local_origin);
    rpc::RpcServerOptions options;
    options.clock = p.clock;
    options.metrics = p.metrics;
    return rpc::StreamingServer::create_duplex(p.runtime, std::move(handler), replies, std::move(grants), options);
  };
}

constexpr uint16_t kStreamingFlags = rpc::FLAG_RPC_STREAMING_RESPONSE;
constexpr uint16_t kClientStreamFlags = rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST;
constexpr uint16_t kDuplexFlags = rpc::FLAG_RPC_STREAMING_RESPONSE | rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST;

}  // namespace

Result<ServeHandle, rpc::ServeError> MeshRpc::serve(std::string service, rpc::RpcHandler handler,
                                                    Runtime* runtime) const {
  return serve_engine(std::move(service), unary_engine(handler), true, 0, runtime);
}

Result<ServeHandle, rpc::ServeError> MeshRpc::serve_streaming(std::string service, rpc::StreamingHandler handler,
                                                              Runtime* runtime) const {
  return serve_engine(std::move(service), streaming_engine(handler), false, kStreamingFlags, runtime);
}

Result<ServeHandle, rpc::ServeError> MeshRpc::serve_client_stream(std::string service,
                                                                  rpc::ClientStreamHandler handler,
                                                                  Runtime* runtime) const {
  return serve_engine(std::move(service), client_stream_engine(handler), false, kClientStreamFlags, runtime);
}

Result<ServeHandle, rpc::ServeError> MeshRpc::serve_duplex(std::string service, rpc::DuplexHandler handler,
                                                           Runtime* runtime) const {
  return serve_engine(std::move(service), duplex_engine(handler), false, kDuplexFlags, runtime);
}

Result<ServeHandle, rpc::ServeError> MeshRpc::serve_org(std::string service, org::ServiceRegistration registration,
                                                        rpc::RpcHandler handler, Runtime* runtime) const {
  return serve_engine(std::move(service), unary_engine(handler), true, 0, runtime,
                      OrgServeSpec{std::move(registration), rpc::kShapeUnary});
}

Result<ServeHandle, rpc::ServeError> MeshRpc::serve_org_streaming(std::string service,
                                                                  org::ServiceRegistration registration,
                                                                  rpc::StreamingHandler handler,
                                                                  Runtime* runtime) const {
  return serve_engine(std::move(service), streaming_engine(handler), false, kStreamingFlags, runtime,
                      OrgServeSpec{std::move(registration), rpc::kShapeServerStreaming});
}

Result<ServeHandle, rpc::ServeError> MeshRpc::serve_org_client_stream(std::string service,
                                                                      org::ServiceRegistration registration,
                                                                      rpc::ClientStreamHandler handler,
                                                                      Runtime* runtime) const {
  return serve_engine(std::move(service), client_stream_engine(handler), false, kClientStreamFlags, runtime,
                      OrgServeSpec{std::move(registration), rpc::kShapeClientStreaming});
}

Result<ServeHandle, rpc::ServeError> MeshRpc::serve_org_duplex(std::string service,
                                                               org::ServiceRegistration registration,
                                                               rpc::DuplexHandler handler, Runtime* runtime) const {
  return serve_engine(std::move(service), duplex_engine(handler), false, kDuplexFlags, runtime,
                      OrgServeSpec{std::move(registration), rpc::kShapeDuplex});
}

org::ServiceRegistration subnet_export_registration(const SubnetExport& exported) {
  org::ServiceRegistration r;
  r.access = exported.access == SubnetExportAccess::SameOrg ? org::OrgAccess::SameOrg : org::OrgAccess::Granted;
  r.export_binding = org::SubnetExportBinding{exported.authority, exported.subnet.value(), exported.topology_epoch};
  return r;
}

rpc::ServeError unknown_export_error(std::string_view name) {
  return rpc::ServeError::invalid_protected_registration(
      std::string(subnet::to_string(subnet::SubnetError::unknown_export_name)) + ": no configured subnet export named " + std::string(name));
}

namespace {

Result<void, rpc::ServeError> export_gate(const MeshNode& node, std::string_view service,
                                          const org::SubnetExportBinding& binding, uint64_t now_ns) {
  auto exports = node.org().subnet_export_state();
  if (!exports || !org::check_exported_service(*exports, binding, now_ns)) {
    return fail(rpc::ServeError::subnet_export_not_authorized(std::string(service) +
                                                              ": ProviderAuthorityUnavailable"));
  }
  return {};
}

}  // namespace

Result<void, rpc::ServeError> MeshRpc::check_subnet_export(std::string_view service,
                                                           const org::SubnetExportBinding& binding) const {
  return export_gate(*node_, service, binding, (serve_clock_ ? serve_clock_ : host_->clock())->wall_ns());
}

Result<ServeHandle, rpc::ServeError> MeshRpc::serve_subnet_exported(std::string service,
                                                                    std::string_view export_name,
                                                                    rpc::RpcHandler handler, Runtime* runtime) const {
  const SubnetExportMap& exports = node_->org().exports();
  auto it = exports.find(std::string(export_name));
  if (it == exports.end()) return fail(unknown_export_error(export_name));
  if (!node_->org().org_slots().owner_state.load()) return fail(rpc::ServeError::node_authority_required(service));
  org::ServiceRegistration registration = subnet_export_registration(it->second);
  if (auto gate = check_subnet_export(service, *registration.export_binding); !gate) return fail(gate.error());
  return serve_org(std::move(service), std::move(registration), std::move(handler), runtime);
}

Result<ServeHandle, rpc::ServeError> MeshRpc::serve_engine(
    std::string service, const std::function<std::shared_ptr<rpc::FrameServer>(const ServeParts&)>& make_server,
    bool announce, uint16_t kind_flags, Runtime* runtime, std::optional<OrgServeSpec> org) const {
  if (auto valid = rpc::validate_served_service(service); !valid) return fail(std::move(valid.error()));
  // An org-protected service answers only through admission: without an
  // installed authority it could admit nobody, so it is not served at all.
  std::shared_ptr<rpc::OrgServe> org_serve;
  uint8_t audience = 0;
  std::shared_ptr<Clock> clock = serve_clock_ ? serve_clock_ : host_->clock();
  // An access that admits nobody is refused once the channel is taken, so
  // that a name already served is reported as such first.
  bool admits_nobody = false;
  if (org) {
    const org::OrgAccess access = org->registration.access;
    if (!node_->org().org_slots().owner_state.load()) return fail(rpc::ServeError::node_authority_required(service));
    admits_nobody = access != org::OrgAccess::SameOrg && access != org::OrgAccess::Granted;
  }
  if (org && !admits_nobody) {
    const org::OrgAccess access = org->registration.access;
    if (const auto& binding = org->registration.export_binding) {
      // Exported to other subnets: announced publicly, the callers proving
      // org authority instead of joining this node's subnet.
      if (auto gate = export_gate(*node_, service, *binding, clock->wall_ns()); !gate) return fail(gate.error());
      audience = 0;
    } else {
      audience = access == org::OrgAccess::SameOrg ? 1 : 2;
    }
    auto gate_node = node_->org().org_gate_node();
    gate_node->clock = clock;
    org_serve = std::make_shared<rpc::OrgServe>();
    org_serve->gate = std::make_shared<org::OrgServiceGate>(std::move(gate_node), std::move(org->registration));
    org_serve->shape = org->shape;
    org_serve->clock = clock;
  }
  Runtime* rt = runtime ? runtime : Runtime::current();
  if (!rt) bug("MeshRpc::serve called outside a runtime");
  auto request = wire::ChannelName::parse(rpc::request_channel_name(service));
  register_rpc_channels(*node_, service, *request);

  auto s = std::make_shared<ServeHandle::State>();
  s->node = node_;
  s->host = host_;
  s->runtime = rt;
  s->service = service;
  s->channel_hash = request->hash();
  auto routes = std::make_shared<rpc::PendingRequestTable>();
  auto metrics = host_->metrics().get_or_create(service);
  const bool unary = kind_flags == 0;
  // A protected service's replies never fall back to a publish on the
  // reply channel: only the caller's session carries them.
  const bool session_only = org.has_value();
  // A public unary service's replies may leave from the answering task
  // itself while none waits in the response queue, and its requests be
  // served by the inbound handler while none waits in the request queue. A
  // protected one's all go through the queues, whose tasks hold its rules.
  auto lane = unary && !session_only ? std::make_shared<rpc::QueueLane>() : nullptr;
  auto request_lane = lane ? std::make_shared<rpc::QueueLane>() : nullptr;
  // The request loop's own refusals (capability denied) leave as whole replies.
  auto replies =
      std::make_shared<rpc::UnaryReplySender>(service, host_->local_origin(), routes, s->responses, metrics, lane);
  s->server = std::make_shared<rpc::LockedServer>();
  s->server->server = make_server(ServeParts{*rt, service, host_->local_origin(), routes, s->responses, metrics,
                                             clock, host_->fragment_pool(), host_, lane});
  host_->track_server(s->server);

  auto withdrawn = std::make_shared<WithdrawnService>();
  withdrawn->service = service;
  withdrawn->org = org.has_value();
  withdrawn->metrics = metrics;
  withdrawn->host = host_;
  s->withdrawn = std::move(withdrawn);

  s->view = std::make_shared<rpc::ServedListingView>(host_);
  auto loop = std::make_shared<rpc::RequestLoop>(
      rpc::RequestLoop{service, s->requests, s->view, routes, metrics, s->server, replies, kind_flags});
  loop->org = std::move(org_serve);
  loop->lane = request_lane;
  s->request_lane = request_lane;

  // The inbound handler runs on a receive task: it enqueues, or, on a
  // thread of the service's own runtime, serves a public unary request
  // itself when the lane lets it (the gate and the engine's start; the
  // handler runs in its own task as ever). A message that finds the queue
  // closed came in while the handle was closing, and is answered as the
  // withdrawn service answers.
  auto inbound = std::make_shared<const ChannelHandler>(
      [requests = s->requests, w = s->withdrawn, direct = request_lane ? loop : nullptr,
       tag = rpc::capability_tag_of(service), rt](const ChannelDelivery& d) {
        auto host = w->host.lock();
        if (!host) return;
        w->metrics->note_called();
        const uint64_t origin = delivery_origin(*host, d);
        const bool here = Runtime::current() == rt;
        for (const auto& e : d.events) {
          rpc::DeliveredMessage m = delivered(d, origin, e);
          auto offered = direct ? rpc::serve_or_queue_request(*direct, tag, m, here) : requests.try_send(std::move(m));
          if (offered) continue;
          if (offered.error() == TrySendError::Closed) {
            refuse_withdrawn(w, host, m);
          } else {
            w->metrics->request_queue_dropped_total.fetch_add(1, std::memory_order_relaxed);
          }
        }
      });
  // The streaming kinds start their responder before anything is
  // registered; a serve refused from here on closes its queue, and the
  // responder ends on its own.
  if (!unary) s->responder = spawn(*rt, rpc::serve_responder_task(s->responses, host_, session_only));
  bool took_withdrawn = false;
  auto added = host_->serve_channel(*node_, s->channel_hash, std::move(inbound), &took_withdrawn);
  if (!added.added) {
    s->responses.close();
    return fail(rpc::ServeError::already_serving(service));
  }
  s->handler_id = added.owner;
  node_->rpc().services().register_service(service, s->handler_id, audience);
  node_->rpc().update_local_capabilities();
  // Rolled back: the channel gets back what it had (nothing, or the
  // refusals of the service withdrawn from it), and the node's own entry is
  // rebuilt without the name, which it would otherwise keep listing.
  auto roll_back = [&] {
    if (took_withdrawn) {
      host_->withdraw_channel(*node_, s->channel_hash, s->handler_id, withdrawn_handler(s->withdrawn));
    } else {
      (void)node_->channels().service_registrations().remove(s->channel_hash, s->handler_id);
    }
    node_->rpc().services().unregister_service(service, s->handler_id);
    node_->rpc().update_local_capabilities();
    s->responses.close();
  };
  if (admits_nobody) {
    roll_back();
    return fail(rpc::ServeError::invalid_protected_registration(rpc::kNotOrgProtected));
  }
  // A service whose tag the node's announcement cannot carry would never be
  // found, and would have every later announcement refused, so that peers
  // let the node lapse while it lives.
  if (auto too_large = node_->discovery().announcements().too_large_now()) {
    roll_back();
    return fail(rpc::ServeError::invalid_service_name("serving `" + service + "` makes this node's announcement " +
                                                      *too_large + "; nothing was served"));
  }

  s->loop = spawn(*rt, rpc::serve_request_loop_task(*loop));
  if (unary) s->responder = spawn(*rt, rpc::serve_responder_task(s->responses, host_, session_only, lane));
  if (announce) spawn(*rt, serve_announce_task(node_));
  return ServeHandle(std::move(s));
}

ServeHandle& ServeHandle::operator=(ServeHandle&& o) noexcept {
  if (this != &o) {
    close();
    state_ = std::move(o.state_);
  }
  return *this;
}

void ServeHandle::close() {
  auto s = std::move(state_);
  if (!s) return;
  MeshNode& node = *s->node;
  // The requests already queued were taken while the service was listed:
  // they are still served, whatever the withdrawal does to the listing.
  s->view->hold_own_listing();
  s->host->withdraw_channel(node, s->channel_hash, s->handler_id, withdrawn_handler(s->withdrawn));
  if (node.rpc().services().unregister_service(s->service, s->handler_id)) {
    // Withdrawn at once from this node's own entry, and from peers' with the
    // next announcement, which the moved generation sends without delay.
    node.rpc().update_local_capabilities();
    spawn(*s->runtime, serve_announce_task(s->node));
  }
  s->requests.close();
  // Streams in flight end now; unary calls in flight still answer.
  s->server->server->retire_all(rpc::kServiceWithdrawn);
  JoinHandle loop = std::move(s->loop);
  spawn(*s->runtime, finish_serving(s, std::move(loop)));
}

const std::string& ServeHandle::service() const {
  static const std::string none;
  return state_ ? state_->service : none;
}

uint64_t ServeHandle::handler_id() const { return state_ ? state_->handler_id : 0; }

size_t ServeHandle::in_flight() const { return state_ ? state_->server->server->in_flight() : 0; }

size_t ServeHandle::queued() const { return state_ ? state_->requests.size() : 0; }

}  // namespace orv::mesh
