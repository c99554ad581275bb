// The adapter's two background tasks. The receive task owns the socket's
// receive side: it opens data packets and heartbeats, queues events, and
// completes handshakes that replace an expired session (the responder
// answers message 1, the initiator reads message 2). That work runs on the
// transport's own receive thread, inline on each batch read; the task only
// installs it and takes it away again. The heartbeat task keeps the session
// alive, retires it after silence and, on the initiator, drives the attempts
// of a replacement handshake.
#include <algorithm>
#include <unordered_map>

#include "common/clock.h"
#include "common/le.h"
#include "p2p/adapter_state.h"
#include "wire/cached_clock.h"

namespace orv::p2p {
namespace {

using Shared = OrvAdapter::Shared;

// A conforming peer sends on one stream per shard id, and shard ids are 16-bit.
constexpr size_t kMaxReceiveStreams = size_t{1} << 16;

// Adds without wrapping: a peer's sequence jumps can claim up to 2^64 lost
// packets per stream, and a wrapped sum would report a count near nothing.
void add_saturating(std::atomic<uint64_t>& c, uint64_t n) {
  uint64_t cur = c.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = cur > UINT64_MAX - n ? UINT64_MAX : cur + n;
  } while (!c.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

// Per stream of the current session: the highest sequence delivered, so that
// sequences skipped below it are counted as lost (and uncounted when they
// arrive late).
class LossTracker {
 public:
  void on_delivered(uint64_t session_id, uint64_t stream_id, uint64_t seq, std::atomic<uint64_t>& lost) {
    if (session_id != session_id_) {
      streams_.clear();
      session_id_ = session_id;
    }
    auto [it, fresh] = streams_.try_emplace(stream_id, seq);
    uint64_t& highest = it->second;
    if (fresh) {
      if (seq > 0) add_saturating(lost, seq);
    } else if (seq > highest) {
      if (seq - highest > 1) add_saturating(lost, seq - highest - 1);
      highest = seq;
    } else {
      uint64_t cur = lost.load(std::memory_order_relaxed);
      while (cur > 0 && !lost.compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
      }
    }
  }

 private:
  uint64_t session_id_ = 0;
  std::unordered_map<uint64_t, uint64_t> streams_;
};

// Whether `seq` has not been received yet, by the mode's own bookkeeping.
bool is_new(const wire::ReliabilityMode& mode, uint64_t seq) {
  const auto position = mode.receive_position();
  if (position && seq < *position) return false;
  for (const auto& r : mode.ack_ranges(SIZE_MAX))
    if (r.start <= seq && seq < r.end) return false;
  return true;
}

// The mode's on_receive, except that a reliable stream's full list of holes
// does not refuse a new packet. Nothing on this adapter retransmits, so the
// holes will never fill, while refusing the packet would lose events that
// did arrive: the oldest hole is given up (already counted lost) instead.
bool accept_received(wire::ReliabilityMode& mode, uint64_t seq) {
  if (mode.on_receive(seq)) return true;
  if (!mode.is_reliable() || seq == UINT64_MAX || !mode.has_gaps() || !is_new(mode, seq)) return false;
  const auto oldest = mode.ack_ranges(1);
  mode.advance_receive_to(oldest.front().start);
  return mode.on_receive(seq);
}

struct Reply {
  wire::SharedBytes bytes;
  SocketAddr to;
};

// How long the receive thread waits for room to send a reply before it gives
// the reply up, so that a full socket never holds up receiving for long. A
// reply only answers a handshake datagram: a responder's message 2, which the
// initiator's next attempt asks for again, or an initiator's first heartbeat
// on a new session, which the heartbeat task repeats every interval.
constexpr auto kReplyRoomWait = std::chrono::milliseconds(100);

// Received events are copied into slabs of this size, shared by the packets
// that fit: one allocation for dozens of packets, freed with its last event.
constexpr size_t kSlabEvents = 1024;
constexpr size_t kSlabBytes = 60 * 1024;

// Splits a plaintext into at most `count` length-prefixed events, appended to
// `out`; a record that runs past the end stops the split and what remains is
// discarded. Returns how many were appended.
size_t split_into(std::span<const uint8_t> plain, uint16_t count, std::optional<bus::SharedBytesSlab>& slab,
                  std::vector<bus::SharedBytes>& out) {
  if (count == 0) return 0;
  if (!slab || !slab->has_room(count, plain.size())) {
    slab.reset();
    slab.emplace(std::max<size_t>(kSlabEvents, count), std::max(kSlabBytes, plain.size()));
  }
  const size_t before = out.size();
  size_t pos = 0;
  while (out.size() - before < count && plain.size() - pos >= 4) {
    const uint32_t len = le::u32(plain.data() + pos);
    pos += 4;
    if (plain.size() - pos < len) break;
    out.push_back(slab->add(plain.subspan(pos, len)));
    pos += len;
  }
  return out.size() - before;
}

std::optional<Reply> on_initiator_handshake(Shared& s, const wire::ParsedPacket& p, const SocketAddr& from) {
  if (from != s.config.peer_addr) return std::nullopt;
  std::lock_guard lock(s.mu);
  if (!s.rehandshake) return std::nullopt;
  if (!s.rehandshake->state.read_message(p.payload.span())) return std::nullopt;
  auto keys = s.rehandshake->state.finish();
  s.rehandshake.reset();
  if (!keys) return std::nullopt;
  std::shared_ptr<Link> link = s.make_link(HandshakeOutcome{std::move(*keys), from, {}, {}});
  // Message 2 proves the responder holds the keys.
  link->confirmed.store(true);
  // Replacing a silent session waits for the responder to use the new one:
  // it does at once when it restarted (the new session is its only one),
  // never when it still holds the old session (then this probe was a false
  // alarm and the old session goes on).
  s.add_link_locked(link);
  // A new current session is made known to the responder right away.
  if (s.current != link) return std::nullopt;
  return Reply{link->session->pool().build_heartbeat(), from};
}

std::optional<Reply> on_responder_handshake(Shared& s, const wire::ParsedPacket& p, const SocketAddr& from) {
  const auto message1 = p.payload.span();
  {
    std::lock_guard lock(s.mu);
    // A duplicate of a message 1 already answered gets the same answer again
    // (the first may have been lost), unless its session is in use.
    auto same = [&](const std::shared_ptr<Link>& l) { return l && std::ranges::equal(message1, l->message1); };
    if (same(s.current)) {
      if (s.current->confirmed.load()) return std::nullopt;
      return Reply{s.current->reply, from};
    }
    for (const auto& l : s.pending)
      if (same(l)) return Reply{l->reply, from};
  }
  if (!s.pacer.allow(from)) {
    bump(s.counters.handshake_paced_drops);
    return std::nullopt;
  }
  const auto& keypair = *s.config.static_keypair;
  auto built = wire::NoiseHandshake::build_responder(s.config.psk.span(), keypair.secret_key.span(), {});
  if (!built) return std::nullopt;
  if (!built->read_message(message1)) {
    bump(s.counters.handshake_decrypt_failures);
    return std::nullopt;
  }
  auto message2 = built->write_message({});
  if (!message2) return std::nullopt;
  auto keys = built->finish();
  if (!keys) return std::nullopt;
  std::shared_ptr<Link> link =
      s.make_link(HandshakeOutcome{std::move(*keys), from, {message1.begin(), message1.end()}, wire::handshake_datagram(*message2)});
  Reply reply{link->reply, from};
  {
    std::lock_guard lock(s.mu);
    if (s.shutdown_flag.load()) return std::nullopt;
    s.add_link_locked(std::move(link));
  }
  return reply;
}

struct Receiver {
  explicit Receiver(Shared& shared) : s(shared) {}

  Shared& s;
  LossTracker loss;
  // Accepted packets' events not yet queued: the packets of one receive are
  // queued together, so the queue's lock is taken once per receive rather
  // than once per packet.
  std::vector<ReceiveQueues::PacketEvents> packets;
  std::vector<bus::SharedBytes> events;
  std::vector<uint8_t> plain = std::vector<uint8_t>(wire::kMaxPayloadLen);
  std::optional<bus::SharedBytesSlab> slab;

  std::optional<Reply> on_datagram(wire::Datagram d) {
    auto parsed = wire::parse_packet(std::move(d.bytes), wire::PeerEndpoint::direct(d.from));
    if (!parsed) return reject();
    const wire::PacketHeader& h = parsed->header;
    if (h.is_handshake()) {
      if (s.config.role == AdapterRole::Initiator) return on_initiator_handshake(s, *parsed, d.from);
      return on_responder_handshake(s, *parsed, d.from);
    }
    std::shared_ptr<Link> link = s.link_for(h.session_id);
    if (!link) return reject();
    wire::MeshPeerSession& session = *link->session;
    if (h.is_heartbeat()) {
      const auto& ep = session.endpoint();
      if (!ep.is_direct() || ep.direct_addr() != d.from || !session.verify_heartbeat(*parsed)) return reject();
      s.heard(link);
      return std::nullopt;
    }
    auto plain_len = session.open_data_packet_into(*parsed, plain);
    if (!plain_len) return reject();
    const bool in_use = s.heard(link);
    const uint16_t shard = uint16_t(h.stream_id % s.config.num_shards);
    auto entry = session.streams().get(h.stream_id);
    if (!entry) {
      // Each stream costs memory for the session's lifetime, and the peer
      // picks the ids: bound them at what a conforming peer can use.
      if (session.streams().size() >= kMaxReceiveStreams) return reject();
      entry = session.streams().open_stream(h.stream_id);
    }
    bool accepted;
    {
      std::lock_guard lock(entry->mode_mu);
      accepted = accept_received(*entry->mode, h.sequence);
    }
    entry->last_activity.store(wire::cached_unix_nanos());
    entry->note_received(h.sequence);
    if (!accepted) return reject();
    // Gaps are counted on the session in use; late packets of the one it
    // replaced are taken but say nothing about them.
    if (in_use) loss.on_delivered(session.session_id(), h.stream_id, h.sequence, s.counters.packets_lost);
    const size_t n = split_into(std::span<const uint8_t>(plain.data(), *plain_len), h.event_count, slab, events);
    packets.push_back(ReceiveQueues::PacketEvents{shard, h.sequence, n});
    session.last_activity.store(wire::cached_unix_nanos());
    return std::nullopt;
  }

  // Queues the events of the packets accepted since the last call.
  void flush() {
    if (packets.empty()) return;
    const uint64_t dropped = s.queues.push_all(packets, events);
    if (dropped > 0) s.events_lost->fetch_add(dropped, std::memory_order_relaxed);
    bump(s.counters.packets_received, packets.size());
    bump(s.counters.events_received, events.size() - dropped);
    packets.clear();
    events.clear();
  }

  std::optional<Reply> reject() {
    bump(s.counters.packets_rejected);
    return std::nullopt;
  }
};

// The initiator's next handshake datagram due at `now`, if any: after
// expiry, and while the live session has heard nothing for longer than two
// heartbeat intervals (the peer may have restarted and lost it; a peer that
// still holds it only keeps the probe's session pending).
std::optional<wire::SharedBytes> rehandshake_step(Shared& s, uint64_t now) {
  std::lock_guard lock(s.mu);
  if (std::shared_ptr<Link> live = s.live_link_locked()) {
    if (!s.quiet(*live)) {
      s.rehandshake.reset();
      return std::nullopt;
    }
    if (!s.rehandshake && now < s.next_probe_ns) return std::nullopt;
  }
  if (!s.rehandshake) {
    auto built = wire::NoiseHandshake::build_initiator(s.config.psk.span(), *s.config.peer_static_pubkey, {});
    if (!built) return std::nullopt;
    auto message1 = built->write_message({});
    if (!message1) return std::nullopt;
    s.rehandshake.emplace(Rehandshake{std::move(*built), wire::handshake_datagram(*message1), 0, false, 0, now});
  }
  Rehandshake& r = *s.rehandshake;
  if (r.in_attempt && now >= r.attempt_deadline_ns) {
    r.in_attempt = false;
    const uint64_t pause_ns = std::min<uint64_t>(r.attempt * 100, 5000) * 1'000'000;
    r.next_attempt_ns = now + pause_ns / std::max<uint64_t>(s.options.pause_divisor, 1);
  }
  if (r.in_attempt || now < r.next_attempt_ns) return std::nullopt;
  ++r.attempt;
  bump(s.counters.handshake_attempts);
  r.in_attempt = true;
  const uint64_t timeout = uint64_t(std::max<int64_t>(s.config.handshake_timeout.count(), 0));
  r.attempt_deadline_ns = now + timeout;
  // A probe answered by a peer that still uses the live session is not
  // repeated before another attempt would be.
  s.next_probe_ns = now + timeout;
  return r.packet;
}

// What the heartbeat task sends on: the live session and, while the peer has
// not yet used it, the pending ones too, so a peer that lost the live session
// (a replayed message 1 made it) finds the one it made.
std::vector<std::shared_ptr<Link>> heartbeat_links(Shared& s) {
  std::lock_guard lock(s.mu);
  std::vector<std::shared_ptr<Link>> out;
  std::shared_ptr<Link> live = s.live_link_locked();
  if (!live) return out;
  out.push_back(live);
  if (!live->confirmed.load()) out.insert(out.end(), s.pending.begin(), s.pending.end());
  return out;
}

}  // namespace

namespace {

// What the receive thread runs on every batch: every datagram read with one
// call is handled there, with no hand-off between reading and queueing. It
// holds the shared state, so the state outlives any call of it.
struct ThreadReceive {
  ThreadReceive(std::shared_ptr<Shared> shared, wire::Transport& transport)
      : s(std::move(shared)), t(transport), rx(*s) {}

  std::shared_ptr<Shared> s;
  wire::Transport& t;  // the transport that calls this: it outlives every call
  Receiver rx;

  void handle(std::vector<wire::Datagram>& batch) {
    if (s->shutdown_flag.load(std::memory_order_acquire)) return;
    for (wire::Datagram& d : batch) {
      std::optional<Reply> reply = rx.on_datagram(std::move(d));
      if (!reply) continue;
      rx.flush();
      if (!t.send_datagram_within(reply->bytes, reply->to, kReplyRoomWait)) bump(s->counters.handshake_replies_unsent);
    }
    rx.flush();
  }
};

// Takes the receiver off the transport when the task's frame goes, however
// it goes (a runtime that shuts down drops unfinished frames): once this has
// run, no call of it is running or will start.
struct ReceiverInstalled {
  wire::Transport& t;
  ~ReceiverInstalled() { (void)t.set_receiver(nullptr); }
};

}  // namespace

asio::awaitable<void> receive_task(std::shared_ptr<Shared> s, std::shared_ptr<wire::Transport> t,
                                   CancellationToken stop) {
  auto state = std::make_shared<ThreadReceive>(s, *t);
  wire::Transport::Receiver receiver = [state](std::vector<wire::Datagram>& batch) { state->handle(batch); };
  state.reset();
  if (!t->set_receiver(std::move(receiver))) bug("the adapter's transport has no receive thread");
  ReceiverInstalled installed{*t};
  co_await cancelled(std::move(stop));
}

asio::awaitable<void> heartbeat_task(std::shared_ptr<Shared> s, std::shared_ptr<wire::Transport> t,
                                     CancellationToken stop) {
  auto loop = [](std::shared_ptr<Shared> s, std::shared_ptr<wire::Transport> t) -> asio::awaitable<void> {
    const auto interval = s->config.heartbeat_interval;
    auto next = std::chrono::steady_clock::now();
    while (!s->shutdown_flag.load(std::memory_order_acquire)) {
      for (const std::shared_ptr<Link>& link : heartbeat_links(*s)) {
        wire::SharedBytes beat = link->session->pool().build_heartbeat();
        (void)co_await t->send_datagram(beat, link->session->endpoint().direct_addr());
      }
      if (s->config.role == AdapterRole::Initiator) {
        if (auto packet = rehandshake_step(*s, monotonic_now_ns()))
          (void)co_await t->send_datagram(*packet, s->config.peer_addr);
      }
      const auto now = std::chrono::steady_clock::now();
      // Saturate: a configured interval of centuries must not wrap the clock
      // into the past and turn the loop into a busy one.
      next = (interval > std::chrono::steady_clock::time_point::max() - next) ? std::chrono::steady_clock::time_point::max()
                                                                             : next + interval;
      if (next < now) next = now;
      co_await sleep_for(std::chrono::duration_cast<std::chrono::nanoseconds>(next - now));
    }
  };
  (void)co_await with_cancel(std::move(stop), loop(s, t));
}

}  // namespace orv::p2p
