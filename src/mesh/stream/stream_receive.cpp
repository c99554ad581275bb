// The receiving side of streams: the ordered gate for stream data (duplicates
// refused, early packets held until the gap before them fills, every
// counted packet owed back to the sender as credit), delivery to the service
// registrations of the packet's channel key, the transfer sink, an inbox or
// the shard queues, and the four control messages a sender gets back.
//
// A control message only ever acts on the stream it names within the session
// it arrived on, and never on what this side has not sent yet: an
// acknowledgement, loss report or range naming a sequence at or beyond the
// stream's next send sequence is ignored whole.
#include <algorithm>
#include <array>

#include "common/async.h"
#include "common/atomic_max.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/receive/event_observer.h"
#include "mesh/mesh_node.h"
#include "mesh/receive/receive_batch_clock.h"
#include "mesh/stream/stream_inbox.h"
#include "mesh/stream/transfer_stream.h"
#include "wire/cached_clock.h"

namespace orv::mesh {

namespace {

// Send marks kept per fire-and-forget stream, each covering what left within
// 5 ms: some 20 s of sending to a peer that reports nothing.
constexpr size_t kMaxUnconfirmedMarks = 4096;
constexpr uint64_t kMarkSpanNs = 5'000'000;

// The streams of the node whose receive batch runs on this thread, and
// whether the batch owes acknowledgements. A batch sends what it owes itself
// when it ends, and before that once two default windows have been taken in
// since they last went (so that senders get credit back while the rest of a
// long batch is opened); one acknowledgement per stream then answers every
// packet the batch took in. Going at every half window was slower where
// batches are long (large windows, many streams): each acknowledgement is
// one more packet for the sender's receive thread to take in, and the
// batch's own sends come between its packets. A lone stream of the default
// window is as fast either way.
constexpr uint64_t kBatchAckBytes = wire::DEFAULT_STREAM_WINDOW_BYTES * 2;
// The send-room signals the batch's acknowledgements and grants opened
// (held in the batch's record, `ReceiveBatchClock::room_wakes`) are woken
// each once when the batch ends, one wake for the whole batch's
// acknowledgements instead of one per packet. A waiter that took its ticket
// before an acknowledgement is still woken after it; one that takes it
// later sees the opened window when it tries.

// The hop limit of the route header on copies sent again for a loss report.
constexpr uint8_t kRetransmitHopLimit = 8;

// Adds up to the window, saturating. The window is read on every try: one
// raised meanwhile (`StreamTable::raise_window`) changes the credit too, so a
// try capped by the old window fails and goes again under the new.
void add_credit_capped(std::atomic<uint32_t>& credit, uint64_t bytes, const std::atomic<uint32_t>& window) {
  uint32_t cur = credit.load();
  uint32_t next;
  do {
    const uint64_t sum = std::min<uint64_t>(uint64_t(cur) + bytes, std::numeric_limits<uint32_t>::max());
    next = uint32_t(std::min<uint64_t>(sum, window.load()));
  } while (!credit.compare_exchange_weak(cur, next));
}

// Who sent a packet of `session`, for the registrations: the node the
// session is bound to; otherwise the peer found at the session's address,
// if its entry holds this session; otherwise any peer whose entry holds it.
std::optional<uint64_t> sender_of(const NodeSessions& sessions, const wire::MeshPeerSession& session) {
  const uint64_t id = session.session_id();
  if (auto bound = sessions.peer_of_session(id)) return bound;
  auto holds = [&](uint64_t peer) {
    bool held = false;
    sessions.read_peer(peer, [&](const PeerEntry& e) { held = e.session && e.session->session_id() == id; });
    return held;
  };
  if (auto at = sessions.peer_at(session.endpoint()); at && holds(*at)) return at;
  for (uint64_t peer : sessions.peer_ids())
    if (holds(peer)) return peer;
  return std::nullopt;
}

}  // namespace

void settle_stream_credit(wire::StreamEntry& e) {
  if (e.credit_window == 0) return;
  // Both are lower bounds of what is done with: reported consumed or given
  // up, and (fire-and-forget) everything that left long enough before the
  // peer last spoke. The larger holds; adding them would count twice.
  const uint64_t settled =
      std::max(e.peer_consumed.load() + e.bytes_written_off.load(), e.bytes_presumed.load());
  uint64_t confirmed = e.bytes_confirmed.load();
  uint64_t fresh = 0;
  for (;;) {
    // Never more than was charged: a packet written off that did arrive is
    // also in what the peer reports.
    const uint64_t target = std::min(e.bytes_in_flight.load(), settled);
    if (target <= confirmed) break;
    if (e.bytes_confirmed.compare_exchange_weak(confirmed, target)) {
      fresh = target - confirmed;
      break;
    }
  }
  if (fresh == 0) return;
  uint64_t debt = e.credit_debt.load();
  uint64_t paid;
  do {
    paid = std::min(debt, fresh);
  } while (!e.credit_debt.compare_exchange_weak(debt, debt - paid));
  if (fresh > paid) add_credit_capped(e.credit, fresh - paid, e.credit_window);
}

void write_off_stream_credit(wire::StreamEntry& e, uint64_t charge) {
  if (charge == 0) return;
  e.bytes_written_off.fetch_add(charge);
  settle_stream_credit(e);
}

void note_unconfirmed_send(wire::StreamEntry& e) {
  if (e.credit_window.load() == 0) return;
  const uint64_t now = wire::cached_unix_nanos();
  const uint64_t charged = e.bytes_in_flight.load();
  std::lock_guard lock(e.unconfirmed_mu);
  // Packets that leave within a few milliseconds share one mark, which may
  // settle the later of them that much early, a sliver of the grace.
  if (!e.unconfirmed.empty() && now - std::min(now, e.unconfirmed.back().first) < kMarkSpanNs) {
    e.unconfirmed.back().second = std::max(e.unconfirmed.back().second, charged);
    return;
  }
  // Dropping the oldest mark only delays what the next one settles.
  if (e.unconfirmed.size() >= kMaxUnconfirmedMarks) e.unconfirmed.pop_front();
  e.unconfirmed.emplace_back(now, charged);
}

bool presume_settled_before(wire::StreamEntry& e, uint64_t heard_ns) {
  if (heard_ns < kUnconfirmedGraceNs) return false;
  const uint64_t cutoff = heard_ns - kUnconfirmedGraceNs;
  uint64_t settled = 0;
  {
    std::lock_guard lock(e.unconfirmed_mu);
    while (!e.unconfirmed.empty() && e.unconfirmed.front().first <= cutoff) {
      settled = std::max(settled, e.unconfirmed.front().second);
      e.unconfirmed.pop_front();
    }
  }
  if (settled == 0) return false;
  raise_to(e.bytes_presumed, settled);
  const uint32_t before = e.credit.load();
  settle_stream_credit(e);
  return e.credit.load() != before;
}

void NodeStreams::receive_stream_data(const wire::PacketHeader& header, const wire::SharedBytes& plaintext,
                                      uint64_t peer_node_id, const std::shared_ptr<wire::MeshPeerSession>& session) {
  auto* batch_clock = tl_receive_batch_clock;
  if (batch_clock && batch_clock->owner != &node_.receive()) batch_clock = nullptr;
  // A run of one stream's packets finds its entry once, while the table
  // opens or closes no stream; the count is read before the look-up, so a
  // change made meanwhile has the next packet look again.
  const auto& table = session->shared_streams();
  const uint64_t table_changes = table->stream_changes();
  std::shared_ptr<wire::StreamEntry> entry;
  if (batch_clock && batch_clock->run_stream && batch_clock->run_stream_table == table &&
      batch_clock->run_stream_id == header.stream_id && batch_clock->run_stream_changes == table_changes) {
    entry = batch_clock->run_stream;
  } else {
    entry = table->get(header.stream_id);
    if (entry && batch_clock) {
      batch_clock->run_stream_table = table;
      batch_clock->run_stream_id = header.stream_id;
      batch_clock->run_stream_changes = table_changes;
      batch_clock->run_stream = entry;
    }
  }
  if (!entry) {
    // Late packets of a stream this side just closed are dropped, not taken
    // as the start of a new one.
    if (session->streams().recently_closed(header.stream_id)) {
      node_.counters_.stream_gate_rejects.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    entry = session->streams().open_stream(header.stream_id);
    if (header.stream_id == kMigrationStreamId) raise_to(entry->reorder_cap, kMigrationWindowBytes);
  }
  if (header.flags & wire::FLAG_STREAM_START) {
    wire::upgrade_to_reliable(*entry, true, header.sequence);
  } else if (header.flags & wire::FLAG_RELIABLE) {
    wire::upgrade_to_reliable(*entry, false, 0);
  }
  const uint64_t seq = header.sequence;
  const size_t size = plaintext.size() + kCreditOverhead;
  // Each packet delivered with its own header: one that waited behind a gap
  // keeps the channel key and origin it was sent with, whatever the packet
  // that closed the gap carries (an empty filler carries none). Within a
  // batch the list reuses the room the previous packet's list left.
  struct ReadyList {
    ReceiveBatchClock* batch;
    std::vector<ReadyStreamPacket> list;
    ~ReadyList() {
      if (!batch || batch->spare_ready.capacity() != 0) return;
      list.clear();
      batch->spare_ready.swap(list);
    }
  } ready_list{batch_clock, {}};
  if (batch_clock) ready_list.list.swap(batch_clock->spare_ready);
  auto& ready = ready_list.list;
  {
    // Every ordering decision of the stream under one lock, so packets leave
    // in sequence order whichever receive task took them.
    std::lock_guard reorder(entry->reorder_mu);
    const bool reliable = entry->reliable.load() != 0;
    bool accepted;
    uint64_t next;
    {
      std::lock_guard mode(entry->mode_mu);
      const uint64_t before = entry->mode->receive_position().value_or(0);
      // A full reorder buffer refuses every early packet; the first early
      // packet of a stream is held whatever its size.
      if (reliable && seq > before && !entry->held.empty() &&
          entry->held_bytes + size > std::max<size_t>(entry->reorder_cap.load(), 8192)) {
        accepted = false;
      } else {
        accepted = entry->mode->on_receive(seq);
      }
      next = entry->mode->receive_position().value_or(0);
    }
    if (!accepted) {
      node_.counters_.stream_gate_rejects.fetch_add(1, std::memory_order_relaxed);
      // A duplicate of a reliable stream is acknowledged again: the sender
      // may have lost the earlier acknowledgement.
      if (reliable) owe_stream_ack(session, header.stream_id, entry->bytes_consumed.load(), 0, entry);
      return;
    }
    entry->last_activity.store(batch_clock ? batch_clock->unix_ns : wire::cached_unix_nanos(),
                               std::memory_order_relaxed);
    entry->note_received(seq);
    owe_stream_ack(session, header.stream_id, entry->bytes_consumed.fetch_add(size) + size, size, entry);
    // Within a batch the list reuses the room the previous packet's list left.
    std::vector<wire::SharedBytes> events;
    if (batch_clock) events.swap(batch_clock->spare_events);
    packet_events_into(plaintext, header.event_count, events);
    if (reliable && seq >= next) {
      // A gap: loss reports go out from the retransmit loop while it lasts.
      wake_retransmit_loop();
      entry->held_bytes += size;
      entry->held_events.fetch_add(events.size());
      entry->held.emplace(seq, wire::HeldStreamPacket{header, std::move(events), size});
      return;
    }
    ready.push_back(ReadyStreamPacket{seq, header, std::move(events)});
    while (!entry->held.empty() && entry->held.begin()->first < next) {
      auto node = entry->held.extract(entry->held.begin());
      entry->held_bytes -= node.mapped().size;
      entry->held_events.fetch_sub(node.mapped().events.size());
      ready.push_back(ReadyStreamPacket{node.key(), node.mapped().header, std::move(node.mapped().events)});
    }
    // Transfer streams belong to the installed transfer sink, and to
    // nothing else when none is installed.
    std::shared_ptr<TransferStreamSink> transfers;
    const bool transfer = is_transfer_stream_id(header.stream_id);
    if (transfer) transfers = transfer_sink();
    // Delivery never waits (a full inbox or shard queue drops), so it stays
    // under the lock that orders it. Facts on the subnet control stream are
    // applied in stream order first; their outcome is not the sender's
    // business, and the events are delivered like any others.
    const bool control = node_.control_channel_id_ && header.stream_id == *node_.control_channel_id_;
    // Channel events are offered to the observer (the greedy cache) with the
    // channel key and origin the publisher stamped into the header. Only a
    // channel's publish stream carries them: point-to-point stream data and
    // the frames of service registrations (RPC requests and replies) are
    // the two parties' own and are never offered to a cache that keeps and
    // announces what it is given.
    std::shared_ptr<EventObserver> observer = transfer ? nullptr : node_.receive().event_observer();
    std::shared_ptr<const behavior::CapabilitySet> publisher;
    std::shared_ptr<InboundEventHook> hook;
    std::shared_ptr<InboundPeerState> hook_state;
    // The migration stream is the migration handler's alone; its messages
    // are handled in stream order.
    if (header.stream_id == kMigrationStreamId) {
      for (auto& r : ready) {
        // A hole the sender closed: messages it gave up are gone, told in
        // their place, before any message it sent after them.
        if (r.events.empty()) node_.migration().peer_gave_up_messages(peer_node_id);
        else node_.migration().receive_migration_messages(r.events, peer_node_id);
      }
      return;
    }
    // The origin the hook state was looked up for.
    std::optional<uint64_t> hook_state_of;
    const ServiceRegistrationTable& registrations = node_.channels().service_registrations();
    // A channel publish travels on the channel's publish stream (its hash
    // with bit 48 set) and names the same channel key in its header.
    const bool channel_stream = (header.stream_id & kPublishStreamBit) != 0;
    auto offer = [&](const wire::PacketHeader& h, const std::vector<wire::SharedBytes>& events) {
      if (!observer || !channel_stream || events.empty() || uint16_t(h.stream_id) != h.reserved_10) return;
      // The publisher's view is that of the node the session authenticates:
      // the origin word is the sender's to write, so it names no one whose
      // tags the sender could borrow.
      if (!publisher) publisher = node_.receive().publisher_view(peer_node_id);
      for (const auto& event : events) observer->observe_event(h.reserved_10, h.reserved_48, publisher, event);
    };
    // A hole the sender closed on a channel's stream, told once the events
    // after it, taken in the same turn, are delivered.
    bool gap = false;
    for (auto& [sequence, h, batch] : ready) {
      if (batch.empty() && channel_stream) gap = true;
      if (control)
        for (const auto& fact : batch) (void)node_.org().apply_control_fact(fact.span());
      // A registration under the packet's channel key takes all of its
      // events, whatever the stream. An entry left without registrations
      // takes them too, and so does one whose sender is not known: they are
      // dropped.
      if (auto list = registrations.lookup(h.reserved_10)) {
        if (h.reserved_10 != 0) {
          if (list->empty() || batch.empty()) continue;
          const auto sender = sender_of(node_.sessions(), *session);
          if (!sender) continue;
          ServiceRegistrationTable::deliver(*list, batch,
                                            ChannelDelivery{*sender, session->session_id(), {}, false, 0, h.reserved_48});
          continue;
        }
        // Key 0 is also what every packet that is not channel traffic
        // carries (inboxes, transfers, plain stream data). A registration
        // whose channel key happens to be 0 takes only the frames addressed
        // to it by its full id; everything else goes on as if the key had no
        // entry, or that registration would swallow all of it.
        std::vector<wire::SharedBytes> addressed, rest;
        for (auto& e : batch) (ServiceRegistrationTable::addressed_to_one(*list, e) ? addressed : rest).push_back(e);
        if (!addressed.empty()) {
          if (const auto sender = sender_of(node_.sessions(), *session))
            ServiceRegistrationTable::deliver(
                *list, addressed, ChannelDelivery{*sender, session->session_id(), {}, false, 0, h.reserved_48});
          if (rest.empty()) continue;
          batch = std::move(rest);
        }
      }
      offer(h, batch);
      if (transfer) {
        // With no engine to take them the events are lost here, after the
        // sender was told they arrived: the stream's statistics count them.
        // An empty frame goes to the engine too: it is a hole the sender
        // closed, a part of the answer given up that will never come.
        if (transfers) {
          transfers->on_frame(peer_node_id, h.stream_id, sequence, batch);
        } else {
          entry->inbound_dropped.fetch_add(batch.size(), std::memory_order_relaxed);
        }
        continue;
      }
      if (batch.empty()) continue;  // a hole the sender closed: nothing to deliver
      // What a full queue drops was acknowledged to the sender already:
      // the stream's statistics are where it is counted.
      if (auto lost = state_->inboxes.deliver(h.stream_id, peer_node_id, batch)) {
        if (*lost > 0) entry->inbound_dropped.fetch_add(*lost, std::memory_order_relaxed);
        continue;
      }
      if (!hook) hook = node_.receive().inbound_hook().hook();
      if (hook) {
        // The sender as the origin stamped in the header names it, once per
        // origin the packets carry.
        if (hook_state_of != h.reserved_48) {
          hook_state = node_.receive().inbound_hook().state_for(*hook, h.reserved_48, [this](uint64_t origin) {
            return node_.sessions().peer_of_origin(origin);
          });
          hook_state_of = h.reserved_48;
        }
        for (const auto& event : batch) hook->on_event(h.reserved_10, h.reserved_48, *hook_state, event);
      }
      if (const uint64_t lost = node_.receive().deliver_stream_events(h, batch); lost > 0)
        entry->inbound_dropped.fetch_add(lost, std::memory_order_relaxed);
    }
    if (gap) report_publish_gap(peer_node_id, header.stream_id);
    if (batch_clock && batch_clock->spare_events.capacity() == 0) {
      ready.front().events.clear();
      batch_clock->spare_events.swap(ready.front().events);
    }
  }
}

void NodeStreams::owe_stream_ack(const std::shared_ptr<wire::MeshPeerSession>& session, uint64_t stream_id,
                                 uint64_t consumed, uint64_t taken, const std::shared_ptr<wire::StreamEntry>& entry) {
  {
    std::lock_guard lock(state_->acks_mu);
    auto& owed = state_->owed_acks[{session->session_id(), stream_id}];
    if (owed.session != session) owed.session = session;
    owed.consumed = consumed;
    if (owed.entry != entry) owed.entry = entry;
    state_->owed_bytes += taken;
  }
  if (auto* batch = tl_receive_batch_clock; batch && batch->streams == this) {
    batch->owes = true;
    return;
  }
  wake_stream_loop();
}

void NodeReceive::handle_datagrams(std::vector<wire::Datagram>& batch) {
  // Closed last: the inboxes' receivers wake once the batch and the
  // acknowledgements it sent are done.
  InboxWakeBatch inbox_wakes;
  // Woken when the batch ends, also when it ends early.
  struct RoomWakes {
    std::vector<std::shared_ptr<wire::StreamTable>> tables;
    ~RoomWakes() {
      for (auto& t : tables) t->send_room().wake();
    }
  } room_wakes;
  // One reading of each clock for the whole batch.
  ReceiveBatchClock batch_clock{this, node_.clock_->monotonic_ns(), wire::cached_unix_nanos(), &room_wakes.tables,
                                &node_.streams()};
  struct BatchClock {
    ReceiveBatchClock* outer;
    ~BatchClock() { tl_receive_batch_clock = outer; }
  } clock_scope{std::exchange(tl_receive_batch_clock, &batch_clock)};
  // The last run's liveness stamp, also when the batch ends early.
  struct RunEnd {
    NodeReceive& receive;
    ~RunEnd() { receive.end_receive_run(); }
  } run_end{*this};
  // Session packets decrypted side by side, on the runtime's workers while
  // this thread takes each in its turn, the replay window and everything
  // after it in arrival order.
  AheadBatch ahead;
  decrypt_ahead(batch, ahead);
  for (size_t i = 0; i < batch.size(); ++i) {
    auto& d = batch[i];
    // A relay link that came up since the batch was read takes the
    // datagram through the relay path, as on any other turn.
    DecryptedAhead* item = node_.relays().has_relay_links() ? nullptr : ahead.ready(i);
    if (item) {
      handle_decrypted(*item);
      *item = DecryptedAhead{};
      d.bytes = wire::SharedBytes{};
    } else {
      handle_datagram(std::move(d.bytes), d.from);
    }
    if (node_.streams().owed_bytes() >= kBatchAckBytes) node_.streams().flush_owed_acks_now();
  }
  ahead.close();
  end_receive_run();
  if (batch_clock.owes) node_.streams().flush_owed_acks_now();
}

void NodeStreams::on_stream_control(uint16_t id, const std::vector<wire::SharedBytes>& events, uint64_t peer_node_id,
                                    const std::shared_ptr<wire::MeshPeerSession>& session, const PeerEndpoint& source) {
  auto& table = session->streams();
  // The stream a message may act on: known, not closed, and with nothing
  // named at or past what was sent.
  auto live_entry = [&](uint64_t stream_id) -> std::shared_ptr<wire::StreamEntry> {
    if (table.recently_closed(stream_id)) return nullptr;
    return table.get(stream_id);
  };
  std::vector<wire::SentPacketRef> resend;
  // Streams whose mode kept a report for copies still in their repeat
  // pause, with the wait until the first is due.
  std::vector<std::tuple<uint64_t, std::shared_ptr<wire::StreamEntry>, uint64_t>> repeats;
  // An acknowledgement or grant may open a window a sender waits for.
  bool room = false;
  for (const auto& ev : events) {
    switch (id) {
      case kStreamCreditAck: {
        auto m = decode_credit_ack(ev.span());
        if (!m) break;
        auto e = live_entry(m->stream_id);
        if (!e || m->cumulative_ack > e->send_sequence.load()) break;
        e->credit_grants_received.fetch_add(1);
        raise_to(e->peer_consumed, m->consumed);
        settle_stream_credit(*e);
        // The peer speaks: what left long enough before now was consumed or lost.
        if (!e->reliable.load()) presume_settled_before(*e, wire::cached_unix_nanos());
        std::lock_guard lock(e->mode_mu);
        e->mode->on_cumulative_ack(m->cumulative_ack);
        auto again = e->mode->resend_still_expected(m->cumulative_ack);
        resend.insert(resend.end(), again.begin(), again.end());
        if (auto wait = e->mode->arm_repeat()) repeats.emplace_back(m->stream_id, e, *wait);
        room = true;
        break;
      }
      case kStreamNack: {
        auto m = decode_nack(ev.span());
        if (!m) break;
        auto e = live_entry(m->stream_id);
        if (!e) break;
        const uint64_t sent = e->send_sequence.load();
        if (m->first_missing >= sent) break;
        if (m->missing_map != 0) {
          const int top = 63 - std::countl_zero(m->missing_map);
          if (sent - m->first_missing - 1 <= uint64_t(top)) break;  // names first_missing + 1 + top >= sent
        }
        std::vector<wire::SentPacketRef> picked;
        std::vector<uint64_t> holes;
        uint64_t abandoned = 0;
        {
          std::lock_guard lock(e->mode_mu);
          picked = e->mode->on_nack(m->first_missing, m->missing_map);
          holes = e->mode->forgotten_in(m->first_missing, m->missing_map);
          // Packets pushed out of a full queue that the report names missing
          // will never be reported consumed: their credit comes back now.
          abandoned = e->mode->take_abandoned_charge();
          if (auto wait = e->mode->arm_repeat()) repeats.emplace_back(m->stream_id, e, *wait);
          // Told before the empty packets closing their holes leave.
          if (auto given_up = e->mode->take_given_up_packets();
              !given_up.empty() && reports_given_up(m->stream_id))
            report_given_up(peer_node_id, m->stream_id, given_up);
        }
        write_off_stream_credit(*e, abandoned);
        room = true;  // it acknowledges what came before the gap
        resend.insert(resend.end(), picked.begin(), picked.end());
        // What this side gave up is lost; an empty packet of its number
        // lets the receiver move past it. Asked again while the hole lasts.
        for (uint64_t seq : holes) resend.push_back(filler_packet(m->stream_id, seq));
        break;
      }
      case kStreamReset: {
        // The sender gave packets up. Its numbering goes on where it was,
        // so the receive side keeps its place: rewinding it to sequence 0
        // would stall the stream for good. The holes close with the empty
        // packets the sender answers loss reports with.
        auto stream_id = decode_reset(ev.span());
        if (!stream_id) break;
        if (is_transfer_stream_id(*stream_id)) {
          if (auto sink = transfer_sink()) sink->on_reset(peer_node_id, *stream_id);
        }
        // What the sender gave up may have been the stream's last events,
        // with no later packet to show this side the hole.
        if ((*stream_id & kPublishStreamBit) != 0) report_publish_gap(peer_node_id, *stream_id);
        auto e = table.get(*stream_id);
        if (!e) break;
        e->last_activity.store(wire::cached_unix_nanos());
        break;
      }
      case kStreamAckRanges: {
        auto m = decode_ack_ranges(ev.span());
        if (!m) break;
        auto e = live_entry(m->stream_id);
        if (!e) break;
        const uint64_t sent = e->send_sequence.load();
        if (m->cumulative_ack > sent || m->ranges.front().end > sent) break;
        std::lock_guard lock(e->mode_mu);
        e->mode->on_range_ack(m->cumulative_ack, m->ranges);
        room = true;
        break;
      }
      default:
        break;
    }
  }
  if (room) {
    const auto* batch = tl_receive_batch_clock;
    if (batch && batch->streams == this && batch->room_wakes) {
      auto& wakes = *batch->room_wakes;
      if (std::none_of(wakes.begin(), wakes.end(), [&](const auto& t) { return t.get() == &table; }))
        wakes.push_back(session->shared_streams());
    } else {
      table.send_room().wake();
    }
  }
  if (resend.empty() && repeats.empty()) return;
  // The copies go where the loss report came from: on the peer's own path
  // when that is where it came from (wrapped for a routed peer), else bare
  // to the report's source.
  Outbound out{session, source, std::nullopt};
  if (auto entry = node_.sessions().outbound_for(peer_node_id); entry && entry->destination == source) {
    out.route = entry->route;
    if (out.route) out.route->ttl = kRetransmitHopLimit;
  }
  for (auto& [stream_id, e, wait] : repeats)
    spawn(repeat_when_due(node_.weak_from_this(), node_.shutdown_token(), out, stream_id, std::move(e), wait));
  if (resend.empty()) return;
  resend_stream_packets_now(std::move(out), std::move(resend));
}

asio::awaitable<void> NodeStreams::repeat_when_due(std::weak_ptr<MeshNode> weak, CancellationToken stop, Outbound out,
                                                   uint64_t stream_id, std::shared_ptr<wire::StreamEntry> entry,
                                                   uint64_t wait_ns) {
  for (;;) {
    if (!co_await with_cancel(stop, sleep_for(std::chrono::nanoseconds(wait_ns)))) co_return;
    auto node = weak.lock();
    if (!node) co_return;
    // A closed or reopened stream keeps nothing of this one's reports.
    if (out.session->streams().get(stream_id) != entry) co_return;
    std::vector<wire::SentPacketRef> due;
    std::optional<uint64_t> next;
    {
      std::lock_guard lock(entry->mode_mu);
      due = entry->mode->collect_repeats(next);
    }
    if (!due.empty()) co_await node->streams().resend_stream_packets(out, std::move(due));
    if (!next) co_return;
    wait_ns = *next;
  }
}

}  // namespace orv::mesh
