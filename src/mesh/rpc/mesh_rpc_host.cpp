#include "mesh/rpc/mesh_rpc_host.h"

#include <algorithm>

#include "behavior/fold.h"
#include "common/async.h"
#include "common/le.h"
#include "mesh/discovery/announce.h"
#include "mesh/channel/channel_ops.h"
#include "rpc/frame.h"
#include "rpc/request_envelope.h"
#include "rpc/response.h"
#include "rpc/transport.h"
#include "rpc/unary_serve.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {

namespace {

// The channel word every RPC event carries after its 24-byte header.
std::optional<uint64_t> event_channel_hash(std::span<const uint8_t> event) {
  if (event.size() < rpc::kFramePayloadOffset) return std::nullopt;
  return le::u64(event.data() + rpc::kFrameHeaderLen);
}

// A pointer the holder does not own: the host owns what it hands it to.
template <class T>
std::shared_ptr<T> unowned(T* p) {
  return std::shared_ptr<T>(std::shared_ptr<void>(), p);
}

// Why a send the node's shutdown ended failed: one bound to a session
// finds that session retired.
std::string_view stopped_text(const std::optional<uint64_t>& required_session) {
  return required_session ? rpc::kSessionRetired : std::string_view("runtime is shutting down");
}

}  // namespace

std::shared_ptr<MeshRpcHost> NodeRpc::rpc_host() {
  std::lock_guard lock(state_.rpc_host_mu_);
  if (!state_.rpc_host_) {
    state_.rpc_host_ = std::make_shared<MeshRpcHost>(node_.shared_from_this());
    // A reply given up on its channel's stream would leave its call waiting
    // for good: the call ends as one whose reply cannot come.
    std::weak_ptr<MeshRpcHost> host = state_.rpc_host_;
    node_.streams().set_publish_gap_handler(std::make_shared<const NodeStreams::PublishGapHandler>(
        [host](uint64_t peer, uint64_t stream_id) {
          if (auto h = host.lock()) h->on_publish_gap(peer, stream_id);
        }));
    node_.streams().set_given_up_handler(std::make_shared<const NodeStreams::GivenUpHandler>(
        [host](uint64_t peer, uint64_t, std::span<const wire::SentPacketRef> packets) {
          if (auto h = host.lock()) h->on_request_items_given_up(peer, packets);
        }));
  }
  return state_.rpc_host_;
}

std::shared_ptr<MeshRpcHost> NodeRpc::rpc_host_if_made() {
  std::lock_guard lock(state_.rpc_host_mu_);
  return state_.rpc_host_;
}

MeshRpcHost::MeshRpcHost(const std::shared_ptr<MeshNode>& node, MeshRpcSettings settings)
    : node_(node),
      node_id_(node->node_id()),
      origin_(identity::derive_origin_hash(node->identity().entity_id())),
      settings_(settings),
      channels_(origin_) {
  subscriptions_ = std::make_unique<rpc::ReplySubscriptions>(unowned<rpc::SubscriptionTransport>(this),
                                                             std::make_shared<rpc::ReannounceLimiter>(clock_));
  fragment_pool_ = std::make_shared<rpc::FragmentSenderPool>(unowned<rpc::RpcTransport>(this), clock_,
                                                            settings_.fragments);
}

bool MeshRpcHost::shutting_down() const {
  auto node = node_.lock();
  return !node || node->is_shut_down();
}

void MeshRpcHost::on_publish_gap(uint64_t peer, uint64_t stream_id) {
  const uint64_t now = clock_->monotonic_ns();
  constexpr uint64_t least = wire::ReliableStream::kLeastGiveUpNs;
  bool in_run = false;
  {
    std::lock_guard lock(gaps_mu_);
    auto [it, fresh] = last_gap_ns_.try_emplace({peer, stream_id}, now);
    in_run = !fresh && now - it->second < least;
    it->second = now;
    if (last_gap_ns_.size() > kGapRunsKept)
      std::erase_if(last_gap_ns_, [&](const auto& e) { return now - e.second >= least; });
  }
  pending_->drop_calls_to(peer, [&](const rpc::CallChannels& c) {
    const bool on_stream = c.reply != 0 && publish_stream_id(c.reply) == stream_id;
    // The holes of one outage come one packet at a time: a call opened
    // after the first of them cannot have lost its own events to the rest
    // unless it is older than a give-up takes.
    return on_stream && (!in_run || now - c.opened_ns >= least);
  });
}

namespace {

// The call id of an upload's frame (a chunk, its end, or the REQUEST of a
// client-streaming or duplex call) as a caller sends it; nothing for any
// other frame.
std::optional<uint64_t> upload_frame_call(std::span<const uint8_t> event) {
  auto header = rpc::RpcFrameHeader::peek(event);
  if (!header || event.size() < rpc::kFramePayloadOffset || header->call_id == 0) return std::nullopt;
  if (header->is(rpc::FrameKind::RequestChunk)) return header->call_id;
  if (!header->is(rpc::FrameKind::Request)) return std::nullopt;
  // The envelope: service length and name, deadline, then the flags.
  const size_t at = rpc::kFramePayloadOffset + 1 + size_t(event[rpc::kFramePayloadOffset]) + 8;
  if (event.size() < at + 2) return std::nullopt;
  const uint16_t flags = le::u16(event.data() + at);
  if ((flags & rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST) == 0) return std::nullopt;
  return header->call_id;
}

asio::awaitable<void> send_cancel(std::shared_ptr<MeshRpcHost> host, uint64_t peer, std::vector<uint8_t> frame) {
  (void)co_await host->send_event(peer, std::nullopt, frame);
}

}  // namespace

void MeshRpcHost::on_request_items_given_up(uint64_t peer, std::span<const wire::SentPacketRef> packets) {
  auto node = node_.lock();
  Runtime* rt = node ? node->started_runtime() : nullptr;
  for (const auto& packet : packets) {
    for (const auto& e : packet->events) {
      const std::span<const uint8_t> event = e.span();
      const auto call_id = upload_frame_call(event);
      if (!call_id) continue;
      // Only a call still waiting for its end: once ended, its entry is
      // gone, and a second frame of the same call finds nothing.
      if (!pending_->remove_stream_to(*call_id, peer, rpc::request_stream_lost_response())) continue;
      if (!rt) continue;
      // The server's handler goes on with what reached it otherwise, and a
      // server waiting for an end that was given up waits for it for good.
      const auto header = rpc::RpcFrameHeader::peek(event);
      std::vector<uint8_t> cancel;
      rpc::encode_frame_prefix(cancel, rpc::FrameKind::Cancel, header->origin, *call_id,
                               le::u64(event.data() + rpc::kFrameHeaderLen));
      spawn(*rt, send_cancel(shared_from_this(), peer, std::move(cancel)));
    }
  }
}

std::optional<rpc::SessionView> MeshRpcHost::session_of(uint64_t node_id) const {
  auto node = node_.lock();
  if (!node) return std::nullopt;
  if (node_id == node_id_) return rpc::SessionView{kLocalSession, false};
  auto id = node->sessions().session_id_of(node_id);
  if (!id) return std::nullopt;
  // A peer declared failed reads as a closing session, so a reply wait on it
  // ends then instead of at the session's eviction, thirty timeouts later.
  return rpc::SessionView{*id, node->sessions().declared_failed(node_id, *id)};
}

std::optional<uint64_t> MeshRpcHost::node_for_origin(uint64_t origin) const {
  auto node = node_.lock();
  if (!node) return std::nullopt;
  for (uint64_t peer : node->sessions().peer_ids()) {
    if (pinned_origin(peer) == origin) return peer;
  }
  return std::nullopt;
}

asio::awaitable<Result<rpc::SendOutcome, rpc::RpcError>> MeshRpcHost::send_event(
    uint64_t node_id, std::optional<uint64_t> required_session, std::span<const uint8_t> event) {
  const wire::SharedBytes bytes = rpc::shared_event(event);
  co_return co_await send_events(node_id, required_session, std::span<const wire::SharedBytes>(&bytes, 1));
}

asio::awaitable<Result<rpc::SendOutcome, rpc::RpcError>> MeshRpcHost::send_events(
    uint64_t node_id, std::optional<uint64_t> required_session, std::span<const wire::SharedBytes> events) {
  using R = Result<rpc::SendOutcome, rpc::RpcError>;
  if (events.empty()) co_return rpc::SendOutcome::Sent;
  auto hash = event_channel_hash(events.front().span());
  if (!hash) co_return R(fail(rpc::RpcError::transport("RPC event shorter than its frame header")));
  const uint64_t stream_id = publish_stream_id(*hash);
  // Once refused: this sender's place at the head of the stream's line of
  // refused senders, held until it is done.
  SemaphorePermit turn;
  for (;;) {
    auto node = node_.lock();
    if (!node) co_return R(fail(rpc::RpcError::transport("runtime is shutting down")));
    if (node->is_shut_down()) co_return R(fail(rpc::RpcError::transport(stopped_text(required_session))));
    if (node_id == node_id_) {
      if (required_session && *required_session != kLocalSession)
        co_return R(fail(rpc::RpcError::transport(rpc::kSessionRetired)));
      // A call to this node itself: straight to the channel's
      // registrations, as a packet from a peer would reach them.
      const ServiceRegistrationTable& registrations = node->channels().service_registrations();
      auto list = registrations.lookup(uint16_t(*hash));
      if (!list || !registrations.contains(*hash)) co_return rpc::SendOutcome::NoSession;
      ServiceRegistrationTable::deliver(*list, events, ChannelDelivery{node_id_, kLocalSession, {}, true, 0, origin_});
      co_return rpc::SendOutcome::Sent;
    }
    auto session = node->sessions().session_of(node_id);
    // A peer given up for silence counts as gone: its stream would never
    // take the event, and the wait below would last until its eviction.
    if (session && node->sessions().declared_failed(node_id, session->session_id())) session.reset();
    if (required_session && (!session || session->session_id() != *required_session))
      co_return R(fail(rpc::RpcError::transport(rpc::kSessionRetired)));
    if (!session) co_return rpc::SendOutcome::NoSession;
    // Taken before the try: an acknowledgement, grant, closed stream or
    // retired session after it wakes the wait below.
    auto room = session->streams().send_room().ticket();
    // A reliable stream per channel: a lost packet is sent again, so a
    // request or reply cut in fragments survives a lossy path.
    // Every packet names the channel in its header (the low 16 bits of its
    // hash) and this node as its origin: the receiver hands the channel's
    // packets to the registrations of that key.
    auto stream = node->streams().open_stream(
        node_id, stream_id,
        StreamOpenConfig{.reliable = true, .header_words = wire::SentHeaderWords{uint16_t(*hash), origin_}});
    if (!stream) co_return rpc::SendOutcome::NoSession;
    auto sent = co_await node->streams().send_events(*stream, events);
    if (sent) co_return rpc::SendOutcome::Sent;
    switch (sent.error().kind) {
      case StreamError::Kind::Backpressure:
        break;
      case StreamError::Kind::NotConnected:
      case StreamError::Kind::SessionSuperseded:
        if (required_session) co_return R(fail(rpc::RpcError::transport(rpc::kSessionRetired)));
        break;
      case StreamError::Kind::TransportFailure:
      case StreamError::Kind::EventTooLarge:
        co_return R(fail(rpc::RpcError::transport(sent.error().text())));
    }
    // Wait for the receiver's acknowledgement or credit (or the next
    // session), then try again. A caller that drops or cancels its task
    // ends the wait, the node's shutdown ends it here, and a peer given up
    // for silence at the next try; a call's deadline is looked at only once
    // the request is sent.
    auto stop = node->shutdown_token();
    node.reset();
    session.reset();
    if (turn.count() == 0) {
      // The ticket taken before the try stays good while this sender waits
      // in line: room that came meanwhile has readied it already.
      std::shared_ptr<const Semaphore> line = send_turn(node_id, stream_id);
      auto got = co_await with_cancel(stop, line->acquire());
      if (!got || !*got) co_return R(fail(rpc::RpcError::transport(stopped_text(required_session))));
      turn = std::move(**got);
    }
    if (!co_await with_cancel(std::move(stop), room.wait()))
      co_return R(fail(rpc::RpcError::transport(stopped_text(required_session))));
  }
}

std::shared_ptr<const Semaphore> MeshRpcHost::send_turn(uint64_t node_id, uint64_t stream_id) {
  std::lock_guard lock(send_turns_mu_);
  auto& slot = send_turns_[{node_id, stream_id}];
  auto line = slot.lock();
  if (!line) {
    line = std::make_shared<const Semaphore>(1);
    slot = line;
  }
  if (send_turns_.size() >= send_turns_sweep_at_) {
    std::erase_if(send_turns_, [](const auto& e) { return e.second.expired(); });
    send_turns_sweep_at_ = std::max<size_t>(64, 2 * send_turns_.size());
  }
  return line;
}

asio::awaitable<Result<void, rpc::RpcError>> MeshRpcHost::publish_event(const wire::ChannelName& channel,
                                                                        std::span<const uint8_t> event) {
  auto node = node_.lock();
  if (!node) co_return fail(rpc::RpcError::transport("runtime is shutting down"));
  PublishConfig config;
  config.channel = channel;
  config.reliable = true;
  auto done = co_await publish(node, std::move(config), wire::SharedBytes::copy_of(event));
  if (!done) co_return fail(rpc::RpcError::transport(done.error().to_string()));
  co_return Result<void, rpc::RpcError>{};
}

std::vector<rpc::AnnouncementView> MeshRpcHost::announcements_of(uint64_t node_id) const {
  auto node = node_.lock();
  if (!node) return {};
  return node->islands().folds().capability.read_publishers(
      [&](const behavior::FoldEntries& entries, const auto& by_publisher) -> std::vector<rpc::AnnouncementView> {
        std::vector<rpc::AnnouncementView> out;
        auto keys = by_publisher.find(node_id);
        if (keys == by_publisher.end()) return out;
        for (const auto& key : keys->second) {
          auto it = entries.find(key);
          if (it == entries.end()) continue;
          const auto* e = std::get_if<behavior::CapabilityEntry>(&it->second.payload);
          if (!e) continue;
          out.push_back(rpc::AnnouncementView{e->tags, e->allowed_nodes,
                                              !e->allowed_subnets.empty() || !e->allowed_groups.empty()});
        }
        return out;
      });
}

std::optional<uint64_t> MeshRpcHost::pinned_origin(uint64_t node_id) const {
  if (node_id == node_id_) return origin_;
  auto node = node_.lock();
  if (!node) return std::nullopt;
  auto entity = node->sessions().peer_entity(node_id);
  if (!entity) return std::nullopt;
  return identity::derive_origin_hash(identity::EntityId(*entity));
}

uint64_t MeshRpcHost::stamped_origin(uint64_t peer) const { return pinned_origin(peer).value_or(0); }

// The task behind watch_waiting_calls. It stops once no watched call is
// left; a call that registers meanwhile either is seen by the last look or
// finds the flag cleared and starts the task again. Should the task be
// dropped unfinished (its runtime stopping), the flag is cleared all the
// same, so a later call starts a new one.
struct WaitingCallsWatch {
  std::weak_ptr<MeshRpcHost> host;
  bool owns = true;
  ~WaitingCallsWatch() {
    if (!owns) return;
    if (auto h = host.lock()) h->watch_running_.store(false);
  }

  static asio::awaitable<void> run(std::weak_ptr<MeshRpcHost> weak) {
    WaitingCallsWatch self{weak};
    for (;;) {
      std::chrono::nanoseconds period{};
      {
        auto h = weak.lock();
        if (!h) co_return;
        const size_t left = h->pending().drop_lost_watched(
            [&](uint64_t target, uint64_t session) { return rpc::session_lost(*h, target, session); });
        if (left == 0) {
          h->watch_running_.store(false);
          if (!h->pending().has_watched() || h->watch_running_.exchange(true)) {
            self.owns = false;
            co_return;
          }
        }
        period = h->settings().session_check;
      }
      co_await sleep_for(period);
    }
  }
};

void MeshRpcHost::watch_waiting_calls(Runtime& rt) {
  if (watch_running_.exchange(true)) return;
  spawn(rt, WaitingCallsWatch::run(weak_from_this()));
}

ServiceRegistrationTable::Added MeshRpcHost::serve_channel(MeshNode& node, uint64_t channel_hash,
                                                           std::shared_ptr<const ChannelHandler> handler,
                                                           bool* took_withdrawn) {
  std::lock_guard lock(withdrawn_mu_);
  if (took_withdrawn) *took_withdrawn = false;
  if (auto it = withdrawn_.find(channel_hash); it != withdrawn_.end()) {
    const uint64_t refusing = it->second;
    withdrawn_.erase(it);
    // In one step, so that no frame arriving meanwhile finds the channel
    // without a handler and falls to the shard queues.
    auto replaced = node.channels().service_registrations().replace(channel_hash, refusing, handler);
    if (replaced.added) {
      if (took_withdrawn) *took_withdrawn = true;
      return replaced;
    }
  }
  return node.channels().service_registrations().add(channel_hash, std::move(handler));
}

void MeshRpcHost::withdraw_channel(MeshNode& node, uint64_t channel_hash, uint64_t handler_id,
                                   std::shared_ptr<const ChannelHandler> refusals) {
  std::lock_guard lock(withdrawn_mu_);
  auto replaced = node.channels().service_registrations().replace(channel_hash, handler_id, std::move(refusals));
  if (replaced.added) withdrawn_[channel_hash] = replaced.owner;
}

void MeshRpcHost::track_server(const std::shared_ptr<rpc::LockedServer>& server) {
  std::lock_guard lock(servers_mu_);
  std::erase_if(servers_, [](const std::weak_ptr<rpc::LockedServer>& w) { return w.expired(); });
  servers_.push_back(server);
}

void MeshRpcHost::retire_caller_session(uint64_t peer_node, uint64_t session_id) {
  std::vector<std::shared_ptr<rpc::LockedServer>> live;
  {
    std::lock_guard lock(servers_mu_);
    for (const auto& w : servers_) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (const auto& s : live) {
    if (s->server) s->server->retire_caller_session(peer_node, session_id);
  }
}

uint64_t MeshRpcHost::session_epoch(uint64_t target) const {
  auto node = node_.lock();
  if (!node || target == node_id_) return kLocalSession;
  return node->sessions().session_id_of(target).value_or(0);
}

asio::awaitable<Result<void, rpc::SubscribeFailure>> MeshRpcHost::subscribe_reply_channel(
    uint64_t target, const wire::ChannelName& channel) {
  using R = Result<void, rpc::SubscribeFailure>;
  auto node = node_.lock();
  if (!node) co_return R(fail(rpc::SubscribeFailure{false, "runtime is shutting down"}));
  if (target == node_id_) co_return R{};  // our own replies need no subscription
  // The reply channel is bound to this node's identity: the target must
  // hold it proven on the current session before it lets us subscribe.
  auto session = node->sessions().session_id_of(target);
  if (session && node->proofs().proven_verifier_session(target) != session) {
    auto proven = co_await node->proofs().identity_proof_exchange(target);
    if (!proven) co_return R(fail(rpc::SubscribeFailure{false, "identity proof failed: " + proven.error()}));
  }
  MembershipRequest request;
  request.publisher = target;
  request.channel = channel;
  auto done = co_await membership_request(node, std::move(request));
  if (!done) {
    std::string text = done.error().to_string();
    const bool unauthorized = text.find("(Unauthorized)") != std::string::npos;
    co_return R(fail(rpc::SubscribeFailure{unauthorized, std::move(text)}));
  }
  co_return R{};
}

asio::awaitable<bool> MeshRpcHost::announce_to(uint64_t, std::chrono::seconds duration) {
  auto node = node_.lock();
  if (!node) co_return false;
  // A fresh signed announcement, past the broadcast pacing, so that the
  // refusing target pins this node's identity now rather than at the next
  // periodic announcement; it goes to every peer, the target among them.
  AnnounceRequest request;
  request.ttl = duration;
  request.sign = true;
  request.force = true;
  auto announced = co_await node->discovery().announcements().announce_with_retry(std::move(request));
  co_return announced.has_value();
}

void MeshRpcHost::ensure_reply_handler(const wire::ChannelName& channel) {
  auto node = node_.lock();
  if (!node || node->channels().service_registrations().contains(channel.hash())) return;
  auto replies = std::make_shared<rpc::ReplyChannelHandler>(router_);
  std::weak_ptr<MeshRpcHost> self = weak_from_this();
  auto handler = std::make_shared<const ChannelHandler>([replies, self](const ChannelDelivery& d) {
    auto host = self.lock();
    if (!host) return;
    const uint64_t origin = d.local ? host->local_origin() : host->stamped_origin(d.peer_node_id);
    for (const auto& e : d.events) (*replies)(rpc::ReplyEvent{e.span(), d.session_id, origin, d.peer_node_id});
  });
  (void)node->channels().service_registrations().add(channel.hash(), std::move(handler));
}

}  // namespace orv::mesh
