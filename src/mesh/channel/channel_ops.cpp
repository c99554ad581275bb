// Publish fans one shared payload out to the subscribers the guard still
// admits; the membership exchange sends one encoded request up to the
// configured number of times and waits for the publisher's Ack between
// sends; the upkeep loop re-checks token subscriptions on a fixed period.
#include "mesh/channel/channel_ops.h"

#include <cstdio>
#include <cstring>
#include <limits>

// GCC 12 pairs asio's coroutine-frame operator new with the global delete
// after inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/async.h"
#include "common/async_cancel.h"
#include "common/async_oneshot.h"
#include "common/async_semaphore.h"
#include "common/file_io.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/random.h"
#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"
#include "mesh/periodic.h"
#include "wire/cached_clock.h"
#include "wire/membership.h"
#include "wire/transport.h"

namespace orv::mesh {

namespace {

std::string hex_id(uint64_t v) { return hex::id(v); }

AdapterError connection(std::string text) { return AdapterError::connection(std::move(text)); }

constexpr std::chrono::seconds kPushDeadline{5};

// The cached token a publisher presents for a channel: under (own entity,
// channel) and then, once the cache holds wildcard tokens, under (own
// entity, 0), the first one that names this node, carries the publish bit
// for the channel, is valid now within the skew, lives at most a year,
// meets its issuer's floor and verifies. A token of the right key that
// fails (a subscribe-only grant, say) does not hide a usable wildcard one.
std::optional<identity::PermissionToken> cached_publish_token(const identity::TokenCache& cache,
                                                             const identity::EntityId& self, uint64_t hash,
                                                             const TokenCheckSettings& s) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto usable = [&](const identity::PermissionToken& t) {
    if (!(t.subject == self) || !(t.scope & identity::scope::kPublish)) return false;
    if (!(t.scope & identity::scope::kWildcard) && t.channel_hash != hash) return false;
    const uint64_t from = t.not_before > s.skew_secs ? t.not_before - s.skew_secs : 0;
    const uint64_t until = t.not_after > kMax - s.skew_secs ? kMax : t.not_after + s.skew_secs;
    if (s.now_secs < from || s.now_secs >= until) return false;
    if ((t.not_after > t.not_before ? t.not_after - t.not_before : 0) > identity::kMaxTokenTtlSecs) return false;
    if (t.issuer_generation < (s.floors ? s.floors(t.issuer) : 0)) return false;
    return t.verify_signature();
  };
  for (const auto& t : cache.entries(self, hash))
    if (usable(t)) return t;
  if (cache.has_wildcard())
    for (const auto& t : cache.entries(self, 0))
      if (usable(t)) return t;
  return std::nullopt;
}

}  // namespace

std::string oversize_text(uint64_t bytes) {
  return "publish payload of " + std::to_string(bytes) + " bytes exceeds the " + std::to_string(kSinglePacketLimit) +
         "-byte single-packet limit; nothing was sent";
}

std::optional<OnFailure> parse_on_failure(std::string_view text) {
  if (text == "best_effort") return OnFailure::BestEffort;
  if (text == "fail_fast") return OnFailure::FailFast;
  if (text == "collect") return OnFailure::Collect;
  return std::nullopt;
}

std::string PublishReport::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("attempted").value(attempted).key("delivered").value(delivered).key("errors").begin_array();
  for (const auto& e : errors) w.begin_object().key("node_id").value(e.node_id).key("message").value(e.error.to_string()).end_object();
  w.end_array().end_object();
  return out;
}

asio::awaitable<MeshResult<void>> send_to_subscriber(MeshNode& node, std::vector<wire::SharedBytes> events,
                                                     uint64_t subscriber, uint64_t channel_hash, uint64_t stream_id,
                                                     bool reliable) {
  using R = MeshResult<void>;
  auto out = node.sessions().outbound_for(subscriber);
  if (!out) co_return R(fail(connection("publish: no session for subscriber " + hex_id(subscriber))));
  uint64_t size = 0;
  for (const auto& e : events) size += 4 + uint64_t(e.size());
  if (size > kSinglePacketLimit) co_return R(fail(connection(oversize_text(size))));
  if (node.sessions().is_blocked(out->destination))
    co_return R(fail(connection("publish: peer " + hex_id(subscriber) + " is partitioned")));
  wire::MeshPeerSession& session = *out->session;
  auto& streams = session.streams();
  const uint64_t epoch = streams.get_or_open(stream_id, reliable, 1, 65'536);
  auto entry = streams.get(stream_id);
  if (!entry || entry->generation != epoch) co_return R(fail(connection("publish: stream " + hex_id(stream_id) + " closed")));
  const auto backpressured = [&] { return R(fail(connection("publish: stream " + hex_id(stream_id) + " backpressured"))); };
  // A reliable publish is retransmitted by the stream's reliability mode,
  // which takes no more packets than its window; a refusal for want of it
  // counts as one for want of credit does.
  if (reliable) {
    std::lock_guard lock(entry->mode_mu);
    if (!entry->mode->can_send() || entry->mode->send_window_left().value_or(1) < 1) {
      entry->backpressure_events.fetch_add(1);
      co_return backpressured();
    }
  }
  const uint32_t charge = uint32_t(size + kCreditOverhead);
  auto reserve = [&] {
    return reliable ? streams.reserve_for_send(stream_id, streams.session_id(), epoch, charge, 1, true)
                    : streams.try_reserve_credit(stream_id, charge);
  };
  auto reserved = reserve();
  // Lost fire-and-forget publishes are never reported consumed: once the
  // subscriber was heard from well after they left, their charge is settled.
  if (reserved.status == wire::ReserveStatus::Backpressure &&
      presume_settled_before(*entry, session.last_received.load(std::memory_order_acquire)))
    reserved = reserve();
  switch (reserved.status) {
    case wire::ReserveStatus::Reserved:
      break;
    case wire::ReserveStatus::Backpressure:
      co_return backpressured();
    default:
      co_return R(fail(connection("publish: stream " + hex_id(stream_id) + " closed")));
  }
  const uint8_t flags =
      reliable ? uint8_t(wire::FLAG_RELIABLE | (reserved.is_first ? wire::FLAG_STREAM_START : 0)) : uint8_t{0};
  const uint64_t sequence = reserved.permit.sequence();
  // The receiver reads the channel (low 16 bits of its hash) and who
  // published (this node's origin hash) from the authenticated header; a
  // retransmission carries the same.
  const wire::SentHeaderWords words{uint16_t(channel_hash), node.identity().origin_hash()};
  wire::SharedBytes datagram;
  {
    auto builder = session.pool().acquire();
    builder.get().set_header_words(words.at_10, words.at_48);
    datagram = builder.build_subprotocol(stream_id, sequence, events, flags, kStreamData);
  }
  if (out->route) datagram = route_wrapped(*out->route, datagram);
  std::optional<Result<size_t, wire::TransportError>> sent;
  try {
    sent.emplace(co_await node.transport()->send_to_peer(out->destination, std::move(datagram)));
  } catch (...) {
    // A publish dropped by its caller while this datagram waited to leave:
    // the charge goes back, or the channel's stream to this subscriber
    // would lose that much of its window for good.
    reserved.permit.grant_credit();
    throw;
  }
  if (!*sent) {
    reserved.permit.grant_credit();
    co_return R(fail(connection("publish send failed: " + sent->error().message)));
  }
  session.last_activity.store(wire::cached_unix_nanos(), std::memory_order_relaxed);
  if (auto now = streams.get(stream_id); now && now->generation == epoch) {
    if (reliable) {
      auto packet = std::make_shared<wire::SentPacket>();
      packet->sequence = sequence;
      packet->stream_id = stream_id;
      packet->flags = flags;
      packet->events = std::move(events);
      packet->header_words = words;
      packet->charge = charge;
      {
        std::lock_guard lock(now->mode_mu);
        now->mode->on_send(std::move(packet));
      }
      node.streams().wake_retransmit_loop();
    } else {
      note_unconfirmed_send(*now);
    }
  }
  co_return R{};
}

asio::awaitable<MeshResult<void>> push_to(MeshNode& node, SocketAddr peer_addr, std::vector<wire::SharedBytes> events,
                                          uint16_t stream_id) {
  using R = MeshResult<void>;
  // Receivers drop an event that does not fit a packet: refuse it whole.
  for (const auto& e : events)
    if (4 + uint64_t(e.size()) > kSinglePacketLimit) co_return R(fail(connection(oversize_text(4 + e.size()))));
  auto peer = node.sessions().peer_at(PeerEndpoint::direct(peer_addr));
  if (!peer) co_return R(fail(connection("unknown peer")));
  auto out = node.sessions().outbound_for(*peer);
  if (!out) co_return R(fail(connection("unknown peer")));
  // A blocked address gets nothing; the push still succeeds.
  if (node.sessions().is_blocked(out->destination)) co_return R{};
  wire::MeshPeerSession& session = *out->session;
  auto stream = session.streams().open_stream(stream_id);
  uint8_t flags = 0;
  {
    std::lock_guard lock(stream->mode_mu);
    if (stream->mode && stream->mode->is_reliable()) flags = wire::FLAG_RELIABLE;
  }
  auto transport = node.transport();
  size_t begin = 0;
  while (begin < events.size()) {
    size_t end = begin;
    uint64_t size = 0;
    while (end < events.size() && (end == begin || size + 4 + events[end].size() <= kSinglePacketLimit))
      size += 4 + events[end++].size();
    const std::vector<wire::SharedBytes> packet(events.begin() + long(begin), events.begin() + long(end));
    stream->last_activity.store(wire::cached_unix_nanos(), std::memory_order_relaxed);
    const uint64_t sequence = stream->send_sequence.fetch_add(1);
    wire::SharedBytes datagram;
    {
      auto builder = session.pool().acquire();
      datagram = builder.build_subprotocol(stream_id, sequence, packet, flags, kStreamData);
    }
    if (out->route) datagram = route_wrapped(*out->route, datagram);
    // A push is bounded like any single send: a socket or tunnel that
    // stays full fails it after the datagram deadline.
    auto sent = co_await transport->send_routed(out->destination, std::move(datagram), kPushDeadline);
    if (!sent) co_return R(fail(connection(sent.error().message)));
    begin = end;
  }
  co_return R{};
}

asio::awaitable<MeshResult<PublishReport>> publish(std::shared_ptr<MeshNode> node, PublishConfig config,
                                                   wire::SharedBytes payload) {
  using R = MeshResult<PublishReport>;
  ChannelGuard& guard = node->channels().channel_guard();
  std::optional<ResolvedChannel> resolved;
  if (auto registry = guard.registry()) resolved = registry->lookup(config.channel.str());

  if (resolved && (resolved->config.publish_caps || resolved->config.token_enforced())) {
    const auto& cfg = resolved->config;
    const identity::EntityId self = node->identity().entity_id();
    // The node's own capabilities, as it last announced them.
    bool allowed = !cfg.publish_caps || cfg.publish_caps->matches(node->discovery().announcements().local_capability_set());
    if (allowed && cfg.token_enforced()) {
      const TokenCheckSettings settings = guard.check_settings(true);
      auto chain = guard.held_publish_chain(config.channel.hash());
      if (!chain) {
        if (auto cached = cached_publish_token(guard.token_cache(), self, config.channel.hash(), settings))
          chain.emplace(1, *cached);
      }
      allowed = chain && !chain->empty() && !cfg.token_roots.empty() &&
                check_token_chain(*chain, identity::scope::kPublish, config.channel.hash(), self, cfg.token_roots,
                                  settings) == kTokenOk;
    }
    if (!allowed) co_return R(fail(connection("channel: publish denied by channel ACL")));
  }

  std::vector<uint64_t> subscribers;
  for (uint64_t peer : node->channels().roster().subscribers_of(config.channel))
    if (guard.is_granted(peer, config.channel, resolved)) subscribers.push_back(peer);

  PublishReport report;
  report.attempted = subscribers.size();
  if (subscribers.empty()) co_return R(std::move(report));

  const uint64_t stream = publish_stream_id(config.channel.hash());
  const uint64_t hash = config.channel.hash();
  std::vector<wire::SharedBytes> events{payload};

  if (config.on_failure == OnFailure::FailFast) {
    for (uint64_t peer : subscribers) {
      auto sent = co_await send_to_subscriber(*node, events, peer, hash, stream, config.reliable);
      if (!sent) {
        report.errors.push_back({peer, std::move(sent.error())});
        break;
      }
      ++report.delivered;
    }
    co_return R(std::move(report));
  }

  // The sends run on this publish's own task, started in subscriber order
  // with at most max_inflight of them under way: with one, each starts only
  // once the one before has ended. Dropping the publish drops them all, a
  // send in the middle of its datagram included.
  const size_t limit = size_t(std::clamp<uint64_t>(config.max_inflight, 1, uint64_t{1} << 60));
  std::vector<std::optional<AdapterError>> outcomes(subscribers.size());
  std::function<asio::awaitable<bool>(size_t)> send_one = [&](size_t i) -> asio::awaitable<bool> {
    auto sent = co_await send_to_subscriber(*node, events, subscribers[i], hash, stream, config.reliable);
    if (!sent) outcomes[i] = std::move(sent.error());
    co_return true;
  };
  co_await for_each_bounded(subscribers.size(), limit, std::move(send_one));
  for (size_t i = 0; i < subscribers.size(); ++i) {
    if (outcomes[i]) {
      report.errors.push_back({subscribers[i], std::move(*outcomes[i])});
    } else {
      ++report.delivered;
    }
  }
  if (config.on_failure == OnFailure::BestEffort && report.delivered == 0 && !report.errors.empty()) {
    const auto& first = report.errors.front();
    co_return R(fail(connection("all " + std::to_string(report.attempted) + " peers failed (first: " +
                                hex_id(first.node_id) + ": " + first.error.to_string() + ")")));
  }
  co_return R(std::move(report));
}

asio::awaitable<MeshResult<void>> membership_request(std::shared_ptr<MeshNode> node, MembershipRequest request) {
  using R = MeshResult<void>;
  if (!node->sessions().peer(request.publisher)) co_return R(fail(connection("no session to publisher " + hex_id(request.publisher))));
  uint64_t nonce = 0;
  {
    uint8_t drawn[8];
    if (const int err = random::try_fill(drawn); err != 0)
      co_return R(fail(connection("membership nonce generation failed: " + fio::IoError::os(err).to_string())));
    std::memcpy(&nonce, drawn, sizeof nonce);
  }
  wire::MembershipMessage msg;
  if (request.subscribe) {
    msg = wire::SubscribeMsg{nonce, request.channel, std::move(request.token), std::move(request.queue_group)};
  } else {
    msg = wire::UnsubscribeMsg{nonce, request.channel};
  }
  const auto encoded = wire::encode_membership(msg);
  const auto bytes = wire::SharedBytes::copy_of(std::span<const uint8_t>(encoded));

  using Answer = std::pair<bool, std::optional<wire::AckReason>>;
  OneShot<Answer> answer;
  auto& pending = node->channels().pending_acks();
  pending.insert(nonce, request.publisher,
                 [answer](bool ack, std::optional<wire::AckReason> reason) { answer.set(Answer{ack, reason}); });
  struct Forget {
    wire::PendingAcks& pending;
    uint64_t nonce;
    ~Forget() { pending.remove(nonce); }
  } forget{pending, nonce};

  const MeshConfig& cfg = node->config();
  const uint32_t attempts = std::max<uint32_t>(cfg.membership_attempts, 1);
  const auto per_attempt = std::chrono::nanoseconds(cfg.membership_timeout) / attempts;
  for (uint32_t a = 0; a < attempts; ++a) {
    auto sent = co_await node->sessions().send_to_peer(request.publisher, kMembership, bytes);
    if (!sent) co_return R(fail(std::move(sent.error())));
    auto got = co_await with_timeout(answer.wait(), per_attempt);
    if (!got) continue;
    if (!*got) co_return R(fail(connection("membership ack channel closed")));
    const Answer& a2 = **got;
    if (a2.first) co_return R{};
    co_return R(fail(connection("membership request rejected: " + wire::ack_reason_debug(a2.second))));
  }
  co_return R(fail(connection("membership ack timeout (" +
                              wire::format_deadline(std::chrono::nanoseconds(cfg.membership_timeout)) + ", " +
                              std::to_string(attempts) + " attempts) for channel " + std::string(request.channel.str()))));
}

std::optional<std::string> queue_group_problem(std::string_view group) {
  // The wire would cut a longer name and read an empty one as no group:
  // either would put the subscriber somewhere it did not ask to be.
  if (group.empty() || group.size() > 255)
    return "queue group must be 1 to 255 bytes, got " + std::to_string(group.size());
  return std::nullopt;
}

asio::awaitable<MeshResult<void>> subscribe_with_token(std::shared_ptr<MeshNode> node, uint64_t publisher,
                                                       wire::ChannelName channel, std::vector<uint8_t> token,
                                                       bool proof_required, std::optional<std::string> queue_group) {
  using R = MeshResult<void>;
  // Without a peer entry there is nothing to prove to: the membership
  // request reports the missing session itself.
  const auto session = node->sessions().session_id_of(publisher);
  if (!session && proof_required) co_return R(fail(connection("no session to publisher " + hex_id(publisher))));
  if (node->sessions().peer(publisher) && (!session || node->proofs().proven_verifier_session(publisher) != session)) {
    auto proven = co_await node->proofs().identity_proof_exchange(publisher);
    if (!proven && proof_required) co_return R(fail(connection(std::move(proven.error()))));
  }
  // A named request: GCC 12 destroys a braced temporary in a co_await operand twice.
  MembershipRequest request{publisher, std::move(channel), true, std::move(token), std::move(queue_group)};
  co_return co_await membership_request(std::move(node), std::move(request));
}

asio::awaitable<void> channel_upkeep_loop(std::weak_ptr<MeshNode> weak) {
  ShutdownWatch watch;
  Duration period;
  {
    auto node = weak.lock();
    if (!node) co_return;
    watch = node->shutdown_watch();
    period = node->config().channel_upkeep_interval;
  }
  PeriodicTicks ticks(period);
  for (;;) {
    if (watch.raised()) co_return;
    if (!co_await ticks.next(watch.token)) co_return;
    auto node = weak.lock();
    if (!node) co_return;
    node->channels().channel_guard().upkeep_pass();
  }
}

}  // namespace orv::mesh
