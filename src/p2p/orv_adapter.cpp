#include "p2p/orv_adapter.h"

#include "bus/orv_adapter_hook.h"
#include "p2p/adapter_state.h"
#include "wire/cached_clock.h"
#include "wire/packet_header.h"
#include "wire/reliability.h"

namespace orv::p2p {
namespace {

using bus::AdapterError;
using bus::AdapterResult;

uint64_t timeout_ns(Duration d) { return d.count() <= 0 ? 0 : uint64_t(d.count()); }

bus::AdapterResult<std::shared_ptr<bus::Adapter>> build_for_bus(const OrvAdapterConfig& config) {
  auto made = OrvAdapter::create(config);
  if (!made) return fail(std::move(made.error()));
  return std::shared_ptr<bus::Adapter>(std::move(*made));
}

// Packets sealed before any of them is sent, so that they leave with one
// system call (and the peer wakes once for them): 64 packets, eight GSO sends
// of eight. The builder splits them off blocks of eight packets, which are
// reused once the packets are gone.
constexpr size_t kGroupPackets = 64;
constexpr size_t kBlockPackets = 8;

struct OutgoingPackets {
  std::vector<wire::SharedBytes> packets;
  std::vector<uint64_t> sequences;
  std::vector<size_t> event_counts;
  size_t sent = 0;  // packets at the front already gone

  void clear() {
    packets.clear();
    sequences.clear();
    event_counts.clear();
    sent = 0;
  }
};

void seal_packet(wire::PooledBuilder& b, wire::StreamEntry& entry, uint64_t stream_id, bool reliable,
                 const std::vector<std::span<const uint8_t>>& events, OutgoingPackets& out) {
  entry.last_activity.store(wire::cached_unix_nanos());
  const uint64_t seq = entry.send_sequence.fetch_add(1);
  out.packets.push_back(b.build(stream_id, seq, events, reliable ? wire::FLAG_RELIABLE : 0));
  out.sequences.push_back(seq);
  out.event_counts.push_back(events.size());
}

// One on_batch in progress: the events are sealed a group at a time and each
// group sent before the next is sealed. Everything up to a full socket runs
// on whatever thread calls; only the wait for room needs the runtime, after
// which the same state carries on, so a batch is sent once whichever way it
// goes.
struct BatchSend {
  std::shared_ptr<OrvAdapter::Shared> s;
  std::shared_ptr<Link> link;
  std::shared_ptr<wire::Transport> t;
  std::shared_ptr<const bus::Batch> batch;
  std::shared_ptr<wire::StreamEntry> entry;
  std::optional<wire::PooledBuilder> builder;
  SocketAddr to;
  uint64_t stream_id = 0;
  bool reliable = false;
  size_t next_event = 0;
  uint64_t oversized = 0;
  std::vector<std::span<const uint8_t>> list;
  OutgoingPackets out;

  // Counts what went (and hands it to a reliable stream's mode).
  void sent(size_t n) {
    if (n == 0) return;
    const size_t first = out.sent;
    uint64_t events = 0;
    for (size_t i = first; i < first + n; ++i) events += out.event_counts[i];
    bump(s->counters.packets_sent, n);
    bump(s->counters.events_sent, events);
    link->unheard.fetch_add(events);
    if (reliable) {
      std::lock_guard lock(entry->mode_mu);
      for (size_t i = first; i < first + n; ++i) {
        auto record = std::make_shared<wire::SentPacket>();
        record->sequence = out.sequences[i];
        record->packet = out.packets[i];
        entry->mode->on_send(std::move(record));
      }
    }
    out.sent += n;
  }

  AdapterResult<void> failed(const std::error_code& error) {
    // The packet whose send failed keeps its sequence, as a packet built and
    // sent alone would; the ones sealed after it never left, and their
    // sequences are handed back when no other batch took one since.
    if (out.sent < out.sequences.size()) {
      uint64_t expected = out.sequences.back() + 1;
      entry->send_sequence.compare_exchange_strong(expected, out.sequences[out.sent] + 1);
    }
    out.clear();
    builder.reset();
    return fail(AdapterError::connection("send failed: " + error.message()));
  }

  // Seals the next group of packets; false when no events are left.
  bool seal_group() {
    out.clear();
    size_t used = 0;
    const auto& events = batch->events;
    for (; next_event < events.size(); ++next_event) {
      const bus::QueuedEvent& ev = events[next_event];
      const size_t need = ev.payload.size() + 4;
      if (need > wire::kMaxPayloadLen) {
        // No receiver accepts a payload over the budget and events are not
        // split: sending it would only have it dropped on arrival. The bus
        // counts it as dropped.
        bump(s->counters.events_oversize_skipped);
        ++oversized;
        continue;
      }
      if (!list.empty() && used + need > wire::kMaxPayloadLen) {
        seal_packet(*builder, *entry, stream_id, reliable, list, out);
        list.clear();
        used = 0;
        if (out.packets.size() == kGroupPackets) break;
      }
      list.push_back(ev.payload.span());
      used += need;
    }
    if (next_event == events.size() && !list.empty()) {
      seal_packet(*builder, *entry, stream_id, reliable, list, out);
      list.clear();
    }
    return !out.packets.empty();
  }

  AdapterResult<void> finish() {
    builder.reset();
    link->session->last_activity.store(wire::cached_unix_nanos());
    batch->oversized.store(oversized, std::memory_order_relaxed);
    return {};
  }

  // Goes as far as it can without waiting: the result when done, nullopt at
  // a full socket (the group in hand partly sent).
  std::optional<AdapterResult<void>> advance() {
    for (;;) {
      if (out.sent == out.packets.size() && !seal_group()) return finish();
      const auto rest = std::span<const wire::SharedBytes>(out.packets).subspan(out.sent);
      const wire::BatchSent r = t->try_send_batch(rest, to);
      sent(r.sent);
      if (r.would_block) return std::nullopt;
      if (r.error) return failed(r.error);
    }
  }
};

// The rest of a batch whose socket filled: waits for room as often as needed.
asio::awaitable<AdapterResult<void>> finish_batch(std::unique_ptr<BatchSend> b) {
  for (;;) {
    const auto rest = std::span<const wire::SharedBytes>(b->out.packets).subspan(b->out.sent);
    const wire::BatchSent r = co_await b->t->send_batch(rest, b->to);
    b->sent(r.sent);
    if (r.error) co_return b->failed(r.error);
    if (auto done = b->advance()) co_return std::move(*done);
  }
}

}  // namespace

OrvAdapter::Shared::Shared(OrvAdapterConfig c, Options o)
    : config(std::move(c)),
      options(std::move(o)),
      queues(config.receive_queue_capacity),
      pacer(wire::HandshakePacerConfig{}, options.pacer_clock) {}

std::shared_ptr<Link> OrvAdapter::Shared::live_link() {
  std::lock_guard lock(mu);
  return live_link_locked();
}

bool OrvAdapter::Shared::quiet(const Link& link) const {
  const uint64_t last = link.session->last_received.load();
  const uint64_t wall = wire::cached_unix_nanos();
  const uint64_t silent = wall > last ? wall - last : 0;
  const uint64_t interval = uint64_t(std::max<int64_t>(config.heartbeat_interval.count(), 0));
  return silent > (interval > UINT64_MAX / 2 ? UINT64_MAX : 2 * interval);
}

std::shared_ptr<Link> OrvAdapter::Shared::live_link_locked() {
  if (!current) return nullptr;
  // Liveness is what arrives from the peer: our own sends prove nothing
  // about whether anyone is listening.
  const uint64_t now = wire::cached_unix_nanos();
  const uint64_t last = current->session->last_received.load();
  const uint64_t elapsed = now > last ? now - last : 0;
  if (timeout_ns(config.session_timeout) < elapsed) {
    current->session->active.store(false);
    note_unconfirmed(current->unheard.exchange(0));
    current.reset();
    bump(counters.sessions_expired);
    return nullptr;
  }
  if (!current->session->active.load()) return nullptr;
  return current;
}

std::shared_ptr<Link> OrvAdapter::Shared::make_link(const HandshakeOutcome& outcome) const {
  auto link = std::make_shared<Link>();
  link->session = wire::MeshPeerSession::make(outcome.keys, wire::PeerEndpoint::direct(outcome.peer),
                                              config.packet_pool_size, config.reliability != ReliabilityLevel::None);
  link->message1 = outcome.message1;
  link->reply = outcome.reply;
  return link;
}

void OrvAdapter::Shared::make_current_locked(std::shared_ptr<Link> link) {
  if (current && current != link) {
    current->session->active.store(false);
    note_unconfirmed(current->unheard.exchange(0));
  }
  if (rx && rx != link) previous = rx;
  current = link;
  rx = std::move(link);
  pending.clear();
  bump(counters.sessions_established);
}

void OrvAdapter::Shared::add_link_locked(std::shared_ptr<Link> link) {
  if (!live_link_locked()) {
    make_current_locked(std::move(link));
    return;
  }
  if (pending.size() >= kMaxPendingLinks) pending.pop_front();
  pending.push_back(std::move(link));
}

bool OrvAdapter::Shared::heard(const std::shared_ptr<Link>& link) {
  link->unheard.store(0);
  link->confirmed.store(true);
  std::lock_guard lock(mu);
  if (std::find(pending.begin(), pending.end(), link) != pending.end() && !shutdown_flag.load())
    make_current_locked(link);
  return rx == link;
}

std::shared_ptr<Link> OrvAdapter::Shared::link_for(uint64_t session_id) {
  std::lock_guard lock(mu);
  if (rx && rx->session->session_id() == session_id) return rx;
  if (previous && previous->session->session_id() == session_id) return previous;
  for (const auto& p : pending)
    if (p->session->session_id() == session_id) return p;
  return nullptr;
}

bus::AdapterResult<std::shared_ptr<OrvAdapter>> OrvAdapter::create(OrvAdapterConfig config, Options options) {
  if (auto v = config.validate(); !v) return fail(AdapterError::fatal("invalid config: " + v.error()));
  auto shared = std::make_shared<Shared>(std::move(config), std::move(options));
  return std::shared_ptr<OrvAdapter>(new OrvAdapter(std::move(shared)));
}

OrvAdapter::OrvAdapter(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

OrvAdapter::~OrvAdapter() {
  // Tasks hold the shared state, not the adapter: tell them to end.
  s_->shutdown_flag.store(true);
  CancellationSource stop;
  {
    std::lock_guard lock(s_->mu);
    stop = s_->stop;
  }
  stop.cancel();
}

const OrvAdapterConfig& OrvAdapter::config() const { return s_->config; }

std::optional<SocketAddr> OrvAdapter::local_addr() const {
  std::lock_guard lock(s_->mu);
  return s_->local;
}

wire::UdpOffload OrvAdapter::udp_offload() const {
  std::lock_guard lock(s_->mu);
  return s_->socket ? s_->socket->offload() : wire::UdpOffload{};
}

void OrvAdapter::stop_next_send_for_testing(size_t packets, std::error_code error) {
  std::lock_guard lock(s_->mu);
  if (s_->socket) s_->socket->stop_next_send_for_testing(packets, error);
}

std::vector<std::chrono::milliseconds> OrvAdapter::handshake_pauses() const {
  std::lock_guard lock(s_->mu);
  return s_->pauses;
}

OrvAdapterStats OrvAdapter::stats() const {
  const auto& c = s_->counters;
  auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  OrvAdapterStats out;
  out.handshake_decrypt_failures = get(c.handshake_decrypt_failures);
  out.handshake_paced_drops = get(c.handshake_paced_drops);
  out.handshake_attempts = get(c.handshake_attempts);
  out.handshake_replies_unsent = get(c.handshake_replies_unsent);
  out.sessions_established = get(c.sessions_established);
  out.sessions_expired = get(c.sessions_expired);
  out.packets_sent = get(c.packets_sent);
  out.packets_received = get(c.packets_received);
  out.packets_rejected = get(c.packets_rejected);
  out.packets_lost = get(c.packets_lost);
  out.events_sent = get(c.events_sent);
  out.events_received = get(c.events_received);
  out.events_queue_dropped = s_->queues.dropped();
  out.events_oversize_skipped = get(c.events_oversize_skipped);
  out.events_unconfirmed = s_->events_unconfirmed.load(std::memory_order_relaxed);
  return out;
}

asio::awaitable<AdapterResult<void>> OrvAdapter::init() {
  using R = AdapterResult<void>;
  std::shared_ptr<Shared> s = s_;
  if (s->connected.load()) co_return R{};
  Runtime* rt = Runtime::current();
  if (rt == nullptr) co_return R(fail(AdapterError::fatal("init must run on a runtime")));
  {
    // A fixed port is still held by the socket of an earlier run.
    std::lock_guard lock(s->mu);
    s->socket.reset();
  }
  const auto& c = s->config;
  const bool sized = c.recv_buffer_size && c.send_buffer_size;
  auto bound = wire::Transport::bind(rt->io_context(), c.bind_addr, sized ? *c.recv_buffer_size : kDefaultSocketBuffer,
                                     sized ? *c.send_buffer_size : kDefaultSocketBuffer,
                                     wire::TransportOptions{.udp_offload = s->options.udp_offload,
                                                            .own_receive_thread = true});
  if (!bound) co_return R(fail(AdapterError::connection("socket creation failed: " + bound.error().message())));
  std::shared_ptr<wire::Transport> t = *bound;
  {
    std::lock_guard lock(s->mu);
    s->socket = t;
    s->local = t->bound_address();
  }
  s->shutdown_flag.store(false);
  auto outcome = co_await run_handshake(s, t);
  if (!outcome) co_return R(fail(std::move(outcome.error())));
  std::shared_ptr<Link> link = s->make_link(**outcome);
  // Message 2 proves the responder holds the keys; the responder learns the
  // same of the initiator from its first packet.
  link->confirmed.store(c.role == AdapterRole::Initiator);
  CancellationSource stop;
  {
    std::lock_guard lock(s->mu);
    s->make_current_locked(std::move(link));
    s->rehandshake.reset();
    s->stop = stop;
  }
  JoinHandle rx = spawn(*rt, receive_task(s, t, stop.token()));
  JoinHandle hb = spawn(*rt, heartbeat_task(s, t, stop.token()));
  {
    std::lock_guard lock(s->mu);
    s->tasks.push_back(std::move(rx));
    s->tasks.push_back(std::move(hb));
  }
  s->connected.store(true);
  co_return R{};
}

bus::Begun<AdapterResult<void>> OrvAdapter::on_batch_inline(std::shared_ptr<const bus::Batch> batch) {
  using B = bus::Begun<AdapterResult<void>>;
  std::shared_ptr<Shared> s = s_;
  std::shared_ptr<Link> link = s->live_link();
  std::shared_ptr<wire::Transport> t;
  {
    std::lock_guard lock(s->mu);
    t = s->socket;
  }
  if (!link) {
    // After expiry the batch cannot reach anyone until a new session is
    // made; saying so lets the bus retry or count it instead of losing it
    // behind a success.
    if (s->connected.load()) return B::finished(fail(AdapterError::transient("session expired")));
    return B::finished(fail(AdapterError::connection("not connected")));
  }
  if (!t) return B::finished(fail(AdapterError::connection("socket not initialized")));
  wire::MeshPeerSession* session = link->session.get();
  if (!session->endpoint().is_direct()) return B::finished(fail(AdapterError::connection("peer is not a UDP endpoint")));
  auto b = std::make_unique<BatchSend>();
  b->to = session->endpoint().direct_addr();
  b->stream_id = batch->shard_id;
  b->entry = session->streams().open_stream(b->stream_id);
  {
    std::lock_guard lock(b->entry->mode_mu);
    b->reliable = b->entry->mode->is_reliable();
  }
  b->builder.emplace(session->pool().acquire());
  b->builder->get().set_block_size(kBlockPackets * wire::kMaxPacketLen);
  b->list.reserve(64);
  b->s = std::move(s);
  b->link = std::move(link);
  b->t = std::move(t);
  b->batch = std::move(batch);
  if (auto done = b->advance()) return B::finished(std::move(*done));
  return B::later(finish_batch(std::move(b)));
}

asio::awaitable<AdapterResult<void>> OrvAdapter::on_batch(std::shared_ptr<const bus::Batch> batch) {
  auto begun = on_batch_inline(std::move(batch));
  if (begun.done) co_return std::move(*begun.done);
  co_return co_await std::move(*begun.rest);
}

asio::awaitable<AdapterResult<void>> OrvAdapter::flush() { co_return AdapterResult<void>{}; }

asio::awaitable<AdapterResult<void>> OrvAdapter::shutdown() {
  std::shared_ptr<Shared> s = s_;
  s->shutdown_flag.store(true);
  CancellationSource stop;
  std::vector<JoinHandle> tasks;
  {
    std::lock_guard lock(s->mu);
    stop = s->stop;
    // Giving up a session whose peer has gone quiet is as final as its
    // expiry: what the peer has not answered since its last word is counted
    // as possibly lost. A peer heard within its heartbeat spacing is alive,
    // and what went to it went as on any live session.
    if (s->current) {
      s->current->session->active.store(false);
      if (s->quiet(*s->current)) s->note_unconfirmed(s->current->unheard.exchange(0));
    }
    s->current.reset();
    s->pending.clear();
    s->rehandshake.reset();
    tasks = std::move(s->tasks);
    s->tasks.clear();
  }
  stop.cancel();
  for (auto& task : tasks) (void)co_await task.join();
  std::shared_ptr<wire::Transport> socket;
  {
    // Nothing of the socket may outlive the runtime that made it.
    std::lock_guard lock(s->mu);
    socket = std::move(s->socket);
    s->socket.reset();
  }
  // Its receive thread ends here, not whenever the last send in flight lets
  // the transport go.
  if (socket) socket->stop_receive_thread();
  s->connected.store(false);
  co_return AdapterResult<void>{};
}

asio::awaitable<AdapterResult<bus::ShardPollResult>> OrvAdapter::poll_shard(uint16_t shard_id,
                                                                             std::optional<std::string> from_id,
                                                                             size_t limit) {
  co_return s_->queues.poll(shard_id, from_id, limit);
}

AdapterResult<bus::ShardPollResult> OrvAdapter::poll_shard_inline(uint16_t shard_id,
                                                                 const std::optional<std::string>& from_id,
                                                                 size_t limit) {
  // The queues are locked for any thread: the receive task fills them while
  // callers read them, on the runtime or not.
  return s_->queues.poll(shard_id, from_id, limit);
}

std::shared_ptr<const std::atomic<uint64_t>> OrvAdapter::events_lost_later() const { return s_->events_lost; }

asio::awaitable<bool> OrvAdapter::is_healthy() {
  if (!s_->connected.load()) co_return false;
  co_return s_->live_link() != nullptr;
}

bus::AdapterConfig orv_adapter_config(OrvAdapterConfig config) {
  bus::set_orv_adapter_builder(&build_for_bus);
  return bus::OrvAdapterConfigRef{std::make_shared<const OrvAdapterConfig>(std::move(config))};
}

}  // namespace orv::p2p
