// The receive path of a started node: triage by length and leading bytes,
// session packets opened under their session's key and replay window,
// routed packets forwarded or stripped, and the dispatcher that hands each
// opened packet's events to the branch of its subprotocol id.
//
// Only traffic that passes authentication counts for a peer: an opened
// packet or heartbeat refreshes the session's stamps and the liveness
// record; anything else changes nothing. Everything here runs inside the
// receiving task and never waits; replies go out from detached tasks. A
// large batch's session packets may be decrypted ahead on the runtime's
// workers; each is still accepted (replay window, stamps) and dispatched in
// its turn, in arrival order, on the receiving thread.
#include <algorithm>
#include <atomic>
#include <functional>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "common/done_flags.h"
#include "common/runtime.h"
#include "mesh/mesh_node.h"
#include "mesh/receive/receive_batch_clock.h"
#include "mesh/sensing/sensing_node.h"
#include "wire/cached_clock.h"
#include "wire/route_hop.h"
#include "common/le.h"

namespace orv::mesh {
namespace {

constexpr size_t kMinRoutedLen = kRouteHeaderLen + wire::kHeaderLen;  // 86
constexpr uint16_t kRouteHopMagic = 0x5248;                           // "HR"

}  // namespace

std::optional<uint64_t> NodeReceive::batch_monotonic_ns() const {
  const auto* c = tl_receive_batch_clock;
  if (!c || c->owner != this) return std::nullopt;
  return c->monotonic_ns;
}

std::optional<uint64_t> NodeReceive::batch_unix_ns() const {
  const auto* c = tl_receive_batch_clock;
  if (!c || c->owner != this) return std::nullopt;
  return c->unix_ns;
}

void NodeReceive::handle_datagram(wire::SharedBytes datagram, const SocketAddr& source) {
  node_.counters_.datagrams.fetch_add(1, std::memory_order_relaxed);
  const PeerEndpoint from = PeerEndpoint::direct(source);
  if (!node_.relays().has_relay_links()) return triage(std::move(datagram), from);
  end_receive_run();
  auto unwrapped = unwrap_relay_frame(node_.relays().relay_links(), std::move(datagram), from);
  if (unwrapped) triage(std::move(unwrapped->datagram), unwrapped->source);
}

void NodeReceive::triage(wire::SharedBytes datagram, const PeerEndpoint& from) {
  // Nothing from an address the node has cut off is looked at.
  if (node_.sessions().is_blocked(from)) return;
  const size_t n = datagram.size();
  const uint16_t lead = n >= 2 ? le::u16(datagram.data()) : 0;
  // Only a session packet may go on a run of stream packets; what is
  // handled otherwise sees the run's effects first.
  if (lead != wire::kPacketMagic) end_receive_run();
  if (n == kPingwaveLen && lead != wire::kPacketMagic && datagram[63] < 4) {
    node_.discovery().handle_pingwave(datagram, from);
    return;
  }
  if (n == kPunchProbeLen && datagram[0] == 'P' && datagram[1] == 'H') {
    // Punch waiters wait for a direct address: a relayed probe matches none.
    if (from.is_direct()) node_.traversal().on_punch_probe(datagram.span(), from.direct_addr());
    return;
  }
  if (n < 2) return;
  if (lead == wire::kPacketMagic) {
    handle_packet(std::move(datagram), from);
  } else if (lead == kRouteMagic && n >= kMinRoutedLen) {
    handle_routed(std::move(datagram), from);
  } else if (lead == kRouteHopMagic) {
    // Route-hop envelopes are for subnet gateways; any other node drops them.
    auto config = node_.relays().subnet_gateway_config();
    if (!config || n < wire::kHopEnvelopeOverhead || datagram[18] != 'R' || datagram[19] != 'T') return;
    node_.relays().handle_route_hop_envelope(datagram, *config);
  }
}

std::shared_ptr<wire::MeshPeerSession> NodeReceive::look_up_session(const PeerEndpoint& source, uint64_t session_id,
                                                                 uint64_t& peer_node_id) const {
  std::shared_ptr<wire::MeshPeerSession> found;
  // Only the peer whose current session carries the id can open the packet,
  // however it is looked up: by the session id first (the cheaper key),
  // then by the source, which also finds a peer the session-id index
  // does not (yet) name.
  auto session_of_peer = [&](uint64_t peer) {
    node_.sessions().read_peer(peer, [&](const PeerEntry& e) {
      if (e.session && e.session->session_id() == session_id) found = e.session;
    });
    if (found) peer_node_id = peer;
    return found != nullptr;
  };
  if (auto peer = node_.sessions().peer_of_session(session_id); peer && session_of_peer(*peer)) return found;
  if (auto peer = node_.sessions().peer_at(source); peer && session_of_peer(*peer)) return found;
  return found;
}

std::shared_ptr<wire::MeshPeerSession> NodeReceive::find_session(const PeerEndpoint& source, uint64_t session_id,
                                                                 uint64_t& peer_node_id) const {
  ReceiveBatchClock* batch = tl_receive_batch_clock;
  if (!batch || batch->owner != this) return look_up_session(source, session_id, peer_node_id);
  // Read before the look-up: a change made while it runs moves it past
  // what is kept, and the next packet looks again.
  const uint64_t writes = node_.sessions().session_index_writes();
  if (batch->run_session && batch->run_session_id == session_id && batch->run_index_writes == writes &&
      batch->run_source == source) {
    peer_node_id = batch->run_peer;
    return batch->run_session;
  }
  auto found = look_up_session(source, session_id, peer_node_id);
  if (found) {
    batch->run_session = found;
    batch->run_session_id = session_id;
    batch->run_source = source;
    batch->run_peer = peer_node_id;
    batch->run_index_writes = writes;
  }
  return found;
}

void NodeReceive::end_receive_run() const {
  ReceiveBatchClock* batch = tl_receive_batch_clock;
  if (!batch || batch->owner != this) return;
  batch->heard_open = false;
  if (batch->heard_times == 0) return;
  const uint64_t times = std::exchange(batch->heard_times, 0);
  node_.sessions().liveness().record_heard(batch->heard_peer, batch->heard_source, batch->heard_session_id,
                                           batch->monotonic_ns, times);
}

void NodeReceive::handle_packet(wire::SharedBytes datagram, const PeerEndpoint& source) {
  auto parsed = wire::parse_packet(std::move(datagram), source);
  if (!parsed) return;
  if (parsed->header.is_handshake()) {
    end_receive_run();
    // After start a direct handshake datagram answers a connect, or is a
    // message 1 an accept answered whose answer was lost; one that comes
    // before its connect waits is held with the opening.
    if (node_.handshakes().deliver_to_pending_handshake(source, parsed->payload)) return;
    if (node_.handshakes().answer_again(source, parsed->payload)) return;
    node_.handshakes().hold_answer(source, std::move(parsed->payload), node_.clock_->monotonic_ns());
    return;
  }
  uint64_t peer_node_id = 0;
  auto session = find_session(source, parsed->header.session_id, peer_node_id);
  if (!session) return;
  if (parsed->header.is_heartbeat()) {
    if (!session->active.load(std::memory_order_acquire)) return;
    if (session->verify_heartbeat(*parsed, batch_unix_ns())) {
      node_.counters_.heartbeats_received.fetch_add(1, std::memory_order_relaxed);
      note_peer_activity(peer_node_id, source, *session);
    }
    return;
  }
  if (open_session_packet(*parsed, peer_node_id, session))
    note_peer_activity(peer_node_id, source, *session, parsed->header.subprotocol == kStreamData);
}

void NodeReceive::note_peer_activity(uint64_t peer_node_id, const PeerEndpoint& source,
                                     const wire::MeshPeerSession& session, bool stream_data) {
  // The liveness table runs on the node's clock, the batch's reading too.
  const std::optional<uint64_t> batch_now = batch_monotonic_ns();
  if (ReceiveBatchClock* run = batch_now ? tl_receive_batch_clock : nullptr; run && stream_data) {
    // The run's first packet is stamped as it comes (a recovery is told
    // where it would be one packet at a time); the ones after it are heard
    // at the batch's same reading, so only their number is left, and it is
    // added once when the run ends.
    if (!run->heard_open || run->heard_session != &session || run->heard_peer != peer_node_id ||
        run->heard_session_id != session.session_id() || run->heard_source != source) {
      end_receive_run();
      run->heard_open = true;
      run->heard_peer = peer_node_id;
      run->heard_session = &session;
      run->heard_session_id = session.session_id();
      run->heard_source = source;
      node_.sessions().liveness().record_heard(peer_node_id, source, session.session_id(), batch_now);
    } else {
      ++run->heard_times;
    }
  } else {
    end_receive_run();
    node_.sessions().liveness().record_heard(peer_node_id, source, session.session_id(), batch_now);
  }
  // A neighbour heard where its session runs keeps its route fresh; the
  // write is made at most once a second (or a quarter of the route lifetime).
  if (session.endpoint() != source) return;
  ReceiveBatchClock* batch = batch_now ? tl_receive_batch_clock : nullptr;
  if (batch && batch->route_fresh_session == &session && batch->route_fresh_peer == peer_node_id &&
      batch->route_fresh_source == source)
    return;
  auto fresh_for_batch = [&] {
    if (!batch) return;
    batch->route_fresh_peer = peer_node_id;
    batch->route_fresh_session = &session;
    batch->route_fresh_source = source;
  };
  const uint64_t now = batch_now ? *batch_now : node_.clock_->monotonic_ns();
  auto entry = node_.sessions().routes().entry(peer_node_id);
  if (entry && entry->neighbour_route && entry->neighbour_route->next_hop == source &&
      now - std::min(now, entry->neighbour_route->set_ns) < std::min<uint64_t>(1'000'000'000, node_.sessions().routes().lifetime_ns() / 4)) {
    fresh_for_batch();
    return;
  }
  if (auto p = node_.sessions().peer(peer_node_id); p && p->session.get() == &session && p->path.is_direct()) {
    node_.sessions().routes().set_neighbour_route(peer_node_id, source, peer_node_id);
    fresh_for_batch();
  }
}

bool NodeReceive::open_session_packet(const wire::ParsedPacket& packet, uint64_t peer_node_id,
                                      const std::shared_ptr<wire::MeshPeerSession>& session,
                                      const std::optional<wire::SharedBytes>* decrypted) {
  if (!session->active.load(std::memory_order_acquire)) return false;
  std::optional<wire::SharedBytes> plaintext;
  if (!decrypted) {
    plaintext = session->open_data_packet(packet, batch_unix_ns());
  } else if (*decrypted && session->accept_decrypted(packet, batch_unix_ns())) {
    plaintext = **decrypted;
  }
  if (!plaintext) {
    node_.counters_.packets_refused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  node_.counters_.packets_opened.fetch_add(1, std::memory_order_relaxed);
  if (packet.header.subprotocol != kStreamData) end_receive_run();
  // A failed peer heard again gets back what its failure withdrew before
  // this packet is handled, not after: the packet may be a call that needs
  // its proven entity. (It is heard again after it as every packet is.)
  if (session->peer_withdrawn.load(std::memory_order_relaxed)) [[unlikely]]
    node_.sessions().liveness().record_heard(peer_node_id, packet.source, session->session_id(), batch_monotonic_ns());
  dispatch_inbound(packet.header, *plaintext, peer_node_id, session, packet.source);
  return true;
}

namespace {

// A batch's decryption is shared out only when it carries at least two
// shares of session data in packets of at least kDecryptAheadPacket bytes,
// one helper per share: below that, handing the work over costs about what
// it saves. A lone stream's default window is less than one share, so its
// packets stay on the receive thread.
constexpr size_t kDecryptShareBytes = 96 * 1024;
constexpr size_t kDecryptAheadPacket = 1024;
constexpr size_t kMaxDecryptHelpers = 3;

}  // namespace

// What the receive thread and the helpers share: which packet is claimed
// next and which are decrypted. Items are claimed one at a time, so a
// helper that starts late finds fewer (or none). A helper holds this, not
// the items: once claims are closed it touches nothing but the counters.
struct NodeReceive::AheadBatch::Claims {
  explicit Claims(size_t count) : n(count), done(count) {}
  // Far past any count, so that claims made after closing find nothing
  // however many helpers still try.
  static constexpr size_t kClosed = size_t(1) << 62;
  const size_t n;
  std::atomic<size_t> next{0};
  DoneFlags done;  // set once the packet is decrypted
  std::vector<DecryptedAhead*> order;  // the items in claim order; read only before closing

  // Decrypts the next unclaimed packet; false when none is left.
  bool claim_one() {
    const size_t k = next.fetch_add(1, std::memory_order_relaxed);
    if (k >= n) return false;
    DecryptedAhead& item = *order[k];
    item.plaintext = item.session->decrypt_data_packet(*item.packet);
    done.set(k);
    return true;
  }
  // Starts a helper on the runtime's workers, and `helpers - 1` more after
  // it, each started by the one before.
  static void start_helpers(Runtime& runtime, std::shared_ptr<Claims> claims, size_t helpers) {
    asio::post(runtime.io_context(), [&runtime, claims = std::move(claims), helpers]() mutable {
      // None is started once every packet is claimed.
      if (helpers > 1 && claims->next.load(std::memory_order_relaxed) < claims->n)
        start_helpers(runtime, claims, helpers - 1);
      while (claims->claim_one()) {
      }
    });
  }
  void wait_done(size_t k) {
    while (!done.is_set(k)) {
      // Rather than wait, decrypt one that is still unclaimed.
      if (claim_one()) continue;
      done.wait(k);
    }
  }
};

NodeReceive::DecryptedAhead* NodeReceive::AheadBatch::ready(size_t i) {
  if (i >= items_.size() || !items_[i].packet || !claims_) return nullptr;
  claims_->wait_done(items_[i].claim);
  return &items_[i];
}

void NodeReceive::AheadBatch::close() {
  if (!claims_) return;
  const size_t claimed = std::min(claims_->next.exchange(Claims::kClosed, std::memory_order_acq_rel), claims_->n);
  // Claims are closed, so this only waits for the helpers' packets.
  for (size_t k = 0; k < claimed; ++k) claims_->wait_done(k);
  claims_.reset();
  items_.clear();
}

void NodeReceive::decrypt_ahead(const std::vector<wire::Datagram>& batch, AheadBatch& ahead) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr || runtime->worker_count() < 2 || batch.size() < 2) return;
  // Relayed datagrams are unwrapped first on their turn; nothing is taken
  // ahead of that.
  if (node_.relays().has_relay_links()) return;
  // A batch of small packets is not worth the parsing twice.
  size_t offered = 0;
  for (const auto& d : batch)
    if (d.bytes.size() >= kDecryptAheadPacket) offered += d.bytes.size();
  if (offered < 2 * kDecryptShareBytes) return;
  std::vector<size_t> picked;
  size_t bytes = 0;
  std::vector<DecryptedAhead> items(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& d = batch[i];
    if (d.bytes.size() < kDecryptAheadPacket || le::u16(d.bytes.data()) != wire::kPacketMagic) continue;
    auto parsed = wire::parse_packet(d.bytes, PeerEndpoint::direct(d.from));
    if (!parsed || !parsed->header.is_data() || !wire::data_length_matches(*parsed)) continue;
    uint64_t peer_node_id = 0;
    auto session = find_session(parsed->source, parsed->header.session_id, peer_node_id);
    if (!session || !session->active.load(std::memory_order_acquire)) continue;
    bytes += parsed->header.payload_len;
    items[i].packet = std::move(parsed);
    items[i].session = std::move(session);
    items[i].claim = picked.size();
    picked.push_back(i);
  }
  const size_t helpers = std::min({bytes / kDecryptShareBytes, kMaxDecryptHelpers, runtime->worker_count() - 1,
                                   picked.size() - std::min<size_t>(picked.size(), 1)});
  if (helpers == 0) return;
  auto claims = std::make_shared<AheadBatch::Claims>(picked.size());
  claims->order.reserve(picked.size());
  for (size_t i : picked) claims->order.push_back(&items[i]);
  ahead.items_ = std::move(items);  // the elements stay where `order` points
  ahead.claims_ = claims;
  // The receive thread starts one helper; each helper starts the next
  // before it sets to work, so the wake-ups are the workers' cost, not the
  // receive thread's.
  AheadBatch::Claims::start_helpers(*runtime, std::move(claims), helpers);
}

void NodeReceive::handle_decrypted(DecryptedAhead& item) {
  node_.counters_.datagrams.fetch_add(1, std::memory_order_relaxed);
  const wire::ParsedPacket& packet = *item.packet;
  if (node_.sessions().is_blocked(packet.source)) return;
  // The tables may have changed since (an earlier packet of the batch ended
  // or replaced the session): the session is looked up again on its turn,
  // and a packet whose session is no longer the one it was decrypted under
  // is opened afresh under the current one.
  uint64_t peer_node_id = 0;
  auto session = find_session(packet.source, packet.header.session_id, peer_node_id);
  if (!session) return;
  const bool same = session == item.session;
  if (open_session_packet(packet, peer_node_id, session, same ? &item.plaintext : nullptr))
    note_peer_activity(peer_node_id, packet.source, *session, packet.header.subprotocol == kStreamData);
}

void NodeReceive::handle_routed(wire::SharedBytes datagram, const PeerEndpoint& source) {
  end_receive_run();
  auto header = RouteHeader::read(datagram.span());
  if (!header) return;
  if (header->destination == node_.node_id_) {
    auto parsed = wire::parse_packet(datagram.slice_from(kRouteHeaderLen), source);
    if (!parsed) return;
    // A heartbeat with the handshake flag too is neither.
    if (parsed->header.is_heartbeat() && parsed->header.is_handshake()) return;
    if (parsed->header.is_handshake()) {
      node_.handshakes().handle_handshake_init(*parsed, *header, source);
      return;
    }
    auto peer = node_.sessions().peer_of_session(parsed->header.session_id);
    if (!peer) return;
    auto session = node_.sessions().session_of(*peer);
    if (!session || session->session_id() != parsed->header.session_id) return;
    if (parsed->header.is_heartbeat()) {
      // A peer reached through a relay is heard by its heartbeats as a
      // neighbour is: when only data counted, a routed peer that went quiet
      // past its failure stayed failed, each side waiting for the other's
      // data, and its subscriptions took nothing from then on.
      if (!session->active.load(std::memory_order_acquire)) return;
      if (session->verify_heartbeat(*parsed, batch_unix_ns())) {
        node_.counters_.heartbeats_received.fetch_add(1, std::memory_order_relaxed);
        note_peer_activity(*peer, source, *session);
      }
      return;
    }
    if (open_session_packet(*parsed, *peer, session)) note_peer_activity(*peer, source, *session);
    return;
  }
  if (header->ttl == 0) return;
  // A gateway carries others' routed traffic only inside route-hop envelopes.
  if (node_.relays().subnet_gateway_config()) return;
  auto hop = node_.sessions().routes().best(header->destination);
  if (!hop || node_.sessions().is_blocked(hop->next_hop)) return;
  RouteHeader next = *header;
  next.ttl = uint8_t(header->ttl - 1);
  next.hops = header->hops == 255 ? 255 : uint8_t(header->hops + 1);
  next.flags = header->flags & 0x0F;
  wire::SharedBytes out;
  if (uint8_t* p = datagram.unique_data()) {
    next.write(p);
    out = std::move(datagram);
  } else {
    out = route_wrapped(next, datagram.span().subspan(kRouteHeaderLen));
  }
  node_.counters_.forwarded.fetch_add(1, std::memory_order_relaxed);
  spawn([](std::shared_ptr<wire::Transport> t, PeerEndpoint to, wire::SharedBytes bytes) -> asio::awaitable<void> {
    co_await t->send_to_peer(to, std::move(bytes));
  }(node_.transport_, hop->next_hop, std::move(out)));
}

void NodeReceive::set_subprotocol_handler(uint16_t id, std::shared_ptr<SubprotocolHandler> handler) {
  std::unique_lock lock(state_.handlers_mu_);
  if (handler) {
    state_.handlers_[id] = std::move(handler);
  } else {
    state_.handlers_.erase(id);
  }
}

std::shared_ptr<SubprotocolHandler> NodeReceive::subprotocol_handler(uint16_t id) const {
  std::shared_lock lock(state_.handlers_mu_);
  if (auto it = state_.handlers_.find(id); it != state_.handlers_.end()) return it->second;
  return nullptr;
}

bool NodeReceive::stream_receive_gate(const wire::PacketHeader& header, size_t size, bool ordered,
                                      const std::shared_ptr<wire::MeshPeerSession>& session) {
  auto stream = session->streams().open_stream(header.stream_id);
  if (header.flags & wire::FLAG_STREAM_START) {
    wire::upgrade_to_reliable(*stream, true, header.sequence);
  } else if (header.flags & wire::FLAG_RELIABLE) {
    wire::upgrade_to_reliable(*stream, false, 0);
  }
  const bool reliable = stream->reliable.load() != 0;
  bool accepted;
  {
    std::lock_guard lock(stream->mode_mu);
    accepted = stream->mode && stream->mode->on_receive(header.sequence);
  }
  if (!accepted) {
    node_.counters_.stream_gate_rejects.fetch_add(1, std::memory_order_relaxed);
    // A duplicate of a reliable stream is acknowledged again: the sender
    // may have lost the earlier acknowledgement.
    if (reliable) node_.streams().owe_stream_ack(session, header.stream_id, stream->bytes_consumed.load(), 0, stream);
    return false;
  }
  const auto batch_wall = batch_unix_ns();
  stream->last_activity.store(batch_wall ? *batch_wall : wire::cached_unix_nanos(), std::memory_order_relaxed);
  stream->note_received(header.sequence);
  // What is counted is owed back to the sender as credit; a stream control
  // message is acknowledged without being counted.
  if (ordered) {
    node_.streams().owe_stream_ack(session, header.stream_id, stream->bytes_consumed.fetch_add(size) + size, size,
                                   stream);
  } else {
    node_.streams().owe_stream_ack(session, header.stream_id, stream->bytes_consumed.load(), 0, stream);
  }
  return true;
}

uint64_t NodeReceive::deliver_stream_events(const wire::PacketHeader& header,
                                            std::vector<wire::SharedBytes>& events) {
  // Stream inboxes and service registrations take their events here first
  // once the stream layer installs them; everything else waits for the host.
  // A node built without shards keeps every event on shard 0.
  const uint16_t shards = node_.config_.num_shards;
  const uint16_t shard = shards == 0 ? 0 : uint16_t(header.stream_id % shards);
  // The insertion timestamp is the packet's sequence number: no clock read.
  return state_.shard_queues_->push_moving(shard, events, header.sequence);
}

namespace {

enum class Gate { None, Ordered, Unordered };

// Which packets the stream gate sees before their branch: those of these
// ids that carry a stream id. Stream data (0x0000) has its own gate.
Gate gate_of(uint16_t id) {
  switch (id) {
    case 0x0400: case 0x0401: case 0x0500: case 0x0600: case 0x0700: case 0x0701: case 0x0702:
    case 0x0800: case 0x0801: case 0x0900: case 0x0A00: case 0x0C00: case 0x0C01: case 0x0C04:
    case 0x0D00: case 0x0D01: case 0x0E00: case 0x0F00: case 0x1000: case 0x1100:
      return Gate::Ordered;
    case 0x0B00: case 0x0B01: case 0x0B02: case 0x0B03:
      return Gate::Unordered;
    default:
      return Gate::None;
  }
}

}  // namespace

void NodeReceive::dispatch_inbound(const wire::PacketHeader& header, const wire::SharedBytes& plaintext,
                                   uint64_t peer_node_id, const std::shared_ptr<wire::MeshPeerSession>& session,
                                   const PeerEndpoint& source) {
  const uint16_t id = header.subprotocol;
  if (id == kStreamData) {
    // Streams: ordered gate, then an inbox or the shard queues.
    node_.streams().receive_stream_data(header, plaintext, peer_node_id, session);
    return;
  }
  if (const Gate gate = gate_of(id);
      gate != Gate::None && header.stream_id != kAllOnesStream && !(header.flags & wire::FLAG_HANDSHAKE) &&
      !stream_receive_gate(header, plaintext.size() + kCreditOverhead, gate == Gate::Ordered, session))
    return;
  switch (id) {
    case kStreamCreditAck:
    case kStreamNack:
    case kStreamReset:
    case kStreamAckRanges:
      node_.streams().on_stream_control(id, packet_events(plaintext, header.event_count), peer_node_id, session,
                                        source);
      return;
    case kMembership:
      for (const auto& event : packet_events(plaintext, header.event_count)) node_.channels().membership().apply(peer_node_id, event);
      return;
    case kIdentitySubprotocol:
      node_.proofs().on_identity_events(peer_node_id, packet_events(plaintext, header.event_count));
      return;
    case kSubnetAdmission:
      node_.org().on_admission_events(peer_node_id, packet_events(plaintext, header.event_count));
      return;
    case kReflexProbe:
      node_.traversal().receive_reflex_probes(packet_events(plaintext, header.event_count), peer_node_id);
      return;
    case kRouteWithdrawal:
      node_.relays().receive_route_withdrawals(peer_node_id, packet_events(plaintext, header.event_count));
      return;
    case kRendezvous:
      node_.traversal().receive_rendezvous(packet_events(plaintext, header.event_count), peer_node_id);
      return;
    case kRawFrames:
      node_.islands().receive_raw_frames(header, plaintext, peer_node_id);
      return;
    case kIslandMessages:
      node_.islands().receive_island_messages(header, plaintext, peer_node_id);
      return;
    case kMigrationSubprotocol:
      node_.migration().receive_migration_messages(packet_events(plaintext, header.event_count), peer_node_id);
      return;
    case sensing::kSensingControlSubprotocol:
      if (!node_.sensing_ || peer_node_id == 0) return;
      node_.sensing_->on_control(peer_node_id, packet_events(plaintext, header.event_count));
      return;
    case sensing::kSensingAttestationSubprotocol:
      if (!node_.sensing_ || peer_node_id == 0) return;
      node_.sensing_->on_attestations(peer_node_id, header.stream_id, packet_events(plaintext, header.event_count));
      return;
    default:
      break;
  }
  // The branches installed into the node (announcements, org-scoped
  // announcements, replication, blob-transfer control); any other id,
  // and one whose component is not installed, is dropped.
  if (gate_of(id) == Gate::None) return;
  auto handler = subprotocol_handler(id);
  if (!handler) return;
  handler->on_packet(peer_node_id, header, packet_events(plaintext, header.event_count));
}

void NodeReceive::inject_receive_error_for_testing(std::error_code error) {
  std::lock_guard lock(injected_mu_);
  injected_receive_error_ = error;
  receive_error_injected_.store(true, std::memory_order_release);
}

bool NodeReceive::take_injected_receive_error() {
  if (!receive_error_injected_.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(injected_mu_);
  const bool taken = std::exchange(injected_receive_error_, std::nullopt).has_value();
  receive_error_injected_.store(false, std::memory_order_release);
  if (taken) note_receive_error();
  return taken;
}

void NodeReceive::note_receive_error() { node_.counters_.receive_errors.fetch_add(1, std::memory_order_relaxed); }

}  // namespace orv::mesh
