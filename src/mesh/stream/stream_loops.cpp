// The two stream reliability loops and what they share. The flush loop turns
// the acknowledgements the receive path owes into credit grants, loss
// reports and ack ranges within about a millisecond, and drains the fair
// send scheduler; the retransmit loop makes a pass every 25 ms: due
// retransmissions, resets for streams whose sender gave up,
// and loss reports while a gap lasts.
//
// Ack ranges go only to a peer whose capability tags carry the ack-range
// tag; the answer is cached per peer for 5 seconds.
#include <algorithm>

#include "behavior/capability_view.h"
#include "behavior/fold_envelope.h"
#include "common/async.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/mesh_node.h"
#include "wire/cached_clock.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {

namespace {

constexpr size_t kGrantsPerPacket = 289;
constexpr size_t kFairBatch = 64;
constexpr uint64_t kSupportCacheNs = 5'000'000'000;
// The retransmit loop's pause between passes.
constexpr uint64_t kRetransmitPauseNs = 25'000'000;

// A range record: the lowest ranges the mode keeps, written highest first.
wire::SharedBytes range_record(uint64_t stream_id, uint64_t cumulative, std::vector<wire::SeqRange> ranges) {
  std::reverse(ranges.begin(), ranges.end());
  auto bytes = wire::encode_range_ack(stream_id, cumulative, ranges);
  return wire::SharedBytes::copy_of(std::span<const uint8_t>(bytes));
}

struct StreamReport {
  std::optional<wire::AckBitmap> loss;
  std::vector<wire::SeqRange> ranges;
  uint64_t cumulative = 0;
};

// Read for the acknowledgement about to go out.
StreamReport read_report(wire::StreamEntry& e, bool with_ranges) {
  StreamReport r;
  std::lock_guard lock(e.mode_mu);
  r.loss = e.mode->ack_bitmap();
  r.cumulative = e.mode->is_reliable() ? e.mode->next_expected() : 0;
  if (with_ranges) r.ranges = e.mode->ack_ranges(kMaxAckRanges);
  return r;
}

}  // namespace

struct NodeStreams::AckPacket {
  Outbound out;
  wire::SharedBytes datagram;
  uint16_t subprotocol = 0;
  size_t records = 0;
  std::vector<uint64_t> granted;  // grants: the streams whose grant count it raises
};

bool NodeStreams::peer_supports_ack_ranges(uint64_t session_id) {
  auto peer = node_.sessions().peer_of_session(session_id);
  if (!peer) return false;
  const uint64_t now = node_.clock_->monotonic_ns();
  if (auto cached = state_->ack_ranges_support.get(*peer)) {
    if (cached->stored_ns > now || now - cached->stored_ns < kSupportCacheNs) return cached->supported;
  }
  // The tags of every capability announcement the node holds for the peer,
  // and those indexed for it by hand.
  bool supported = false;
  if (auto view = behavior::node_view(node_.islands().folds().capability, *peer)) {
    for (const behavior::Tag* tag : view->sorted_tags()) supported = supported || tag->render() == kAckRangesTag;
  }
  if (auto tags = state_->peer_tags.get(*peer))
    supported = supported || std::find(tags->begin(), tags->end(), kAckRangesTag) != tags->end();
  state_->ack_ranges_support.insert(*peer, AckRangeSupport{supported, now});
  return supported;
}

void NodeStreams::index_peer_tags(uint64_t peer_node_id, std::vector<std::string> tags) {
  state_->peer_tags.insert(peer_node_id, std::move(tags));
  forget_ack_range_answer(peer_node_id);
}

void NodeStreams::forget_ack_range_answer(uint64_t peer_node_id) { state_->ack_ranges_support.remove(peer_node_id); }

void NodeStreams::control_packets(const Outbound& out, std::span<const wire::SharedBytes> records, uint16_t subprotocol,
                                  std::vector<AckPacket>& into) {
  size_t i = 0;
  while (i < records.size()) {
    size_t used = 0, j = i;
    while (j < records.size() && (j == i || used + records[j].size() + 4 <= kStreamPacketPayload)) {
      used += records[j].size() + 4;
      ++j;
    }
    std::span<const wire::SharedBytes> chunk(records.data() + i, j - i);
    wire::SharedBytes datagram;
    {
      auto builder = out.session->pool().acquire();
      datagram = builder.build_subprotocol(kAllOnesStream, out.session->control_sequence.fetch_add(1), chunk, 0,
                                           subprotocol);
    }
    if (out.route) datagram = route_wrapped(*out.route, datagram);
    into.push_back(AckPacket{out, std::move(datagram), subprotocol, j - i, {}});
    i = j;
  }
}

void NodeStreams::count_sent(const AckPacket& p) {
  auto& c = state_->counters;
  auto add = [&](std::atomic<uint64_t>& packets, std::atomic<uint64_t>& records) {
    packets.fetch_add(1, std::memory_order_relaxed);
    records.fetch_add(p.records, std::memory_order_relaxed);
  };
  switch (p.subprotocol) {
    case kStreamCreditAck:
      for (uint64_t id : p.granted) {
        if (auto e = p.out.session->streams().get(id)) e->credit_grants_sent.fetch_add(1);
      }
      add(c.grant_packets, c.grant_records);
      break;
    case kStreamNack:
      add(c.loss_report_packets, c.loss_report_records);
      break;
    case kStreamReset:
      add(c.reset_packets, c.reset_records);
      break;
    case kStreamAckRanges:
      add(c.range_packets, c.range_records);
      break;
    default:
      break;
  }
}

asio::awaitable<void> NodeStreams::send_ack_packets(std::vector<AckPacket> packets) {
  for (auto& p : packets) {
    if (co_await node_.transport_->send_to_peer(p.out.destination, p.datagram)) count_sent(p);
  }
}

asio::awaitable<void> NodeStreams::send_control_records(const Outbound& out, std::vector<wire::SharedBytes> records,
                                                        uint16_t subprotocol) {
  std::vector<AckPacket> packets;
  control_packets(out, records, subprotocol, packets);
  co_await send_ack_packets(std::move(packets));
}

bool NodeStreams::reset_stream(uint64_t peer_node_id, uint64_t stream_id) {
  auto out = node_.sessions().outbound_for(peer_node_id);
  if (!out) return false;
  // Closed before the record goes: a packet of the stream that comes in
  // meanwhile meets no state this side still keeps for it.
  out->session->streams().close_stream(stream_id, false);
  spawn([](std::shared_ptr<MeshNode> node, Outbound o, uint64_t id) -> asio::awaitable<void> {
    std::vector<wire::SharedBytes> records;
    records.push_back(encode_reset(id));
    co_await node->streams().send_control_records(o, std::move(records), kStreamReset);
  }(node_.shared_from_this(), std::move(*out), stream_id));
  return true;
}

std::vector<wire::SharedBytes> NodeStreams::stream_copies(const Outbound& out,
                                                         const std::vector<wire::SentPacketRef>& packets) {
  std::vector<wire::SharedBytes> datagrams;
  datagrams.reserve(packets.size());
  for (const auto& p : packets) {
    wire::SharedBytes datagram;
    {
      auto builder = out.session->pool().acquire();
      // The copy carries what the first send put in the header (a channel
      // event's channel key and publisher), which receivers read from it.
      if (p->header_words) builder.get().set_header_words(p->header_words->at_10, p->header_words->at_48);
      datagram = builder.build(p->stream_id, p->sequence, p->events, p->flags);
    }
    if (out.route) datagram = route_wrapped(*out.route, datagram);
    datagrams.push_back(std::move(datagram));
  }
  return datagrams;
}

void NodeStreams::resend_stream_packets_now(Outbound out, std::vector<wire::SentPacketRef> packets) {
  if (!out.destination.is_direct()) {
    spawn([](std::shared_ptr<MeshNode> node, Outbound o, std::vector<wire::SentPacketRef> list) -> asio::awaitable<void> {
      co_await node->streams().resend_stream_packets(std::move(o), std::move(list));
    }(node_.shared_from_this(), std::move(out), std::move(packets)));
    return;
  }
  auto datagrams = stream_copies(out, packets);
  const wire::BatchSent r = node_.transport_->try_send_batch(datagrams, out.destination.direct_addr());
  state_->counters.retransmitted_packets.fetch_add(r.sent, std::memory_order_relaxed);
  // A copy the socket refused is passed over, as on the task.
  const size_t done = r.would_block ? r.sent : std::min(datagrams.size(), r.sent + (r.error ? 1 : 0));
  if (done >= datagrams.size() || (!r.would_block && !r.error)) return;
  packets.erase(packets.begin(), packets.begin() + ptrdiff_t(done));
  spawn([](std::shared_ptr<MeshNode> node, Outbound o, std::vector<wire::SentPacketRef> list) -> asio::awaitable<void> {
    co_await node->streams().resend_stream_packets(std::move(o), std::move(list));
  }(node_.shared_from_this(), std::move(out), std::move(packets)));
}

asio::awaitable<void> NodeStreams::resend_stream_packets(Outbound out, std::vector<wire::SentPacketRef> packets) {
  auto datagrams = stream_copies(out, packets);
  auto& resent = state_->counters.retransmitted_packets;
  if (out.destination.is_direct()) {
    // Together where the kernel allows; a copy the socket refuses is passed
    // over and the rest still go.
    std::span<const wire::SharedBytes> rest(datagrams);
    while (!rest.empty()) {
      const wire::BatchSent r = co_await node_.transport_->send_batch(rest, out.destination.direct_addr());
      resent.fetch_add(r.sent, std::memory_order_relaxed);
      rest = rest.subspan(std::min(rest.size(), r.sent + 1));
      if (!r.error) break;
    }
    co_return;
  }
  for (auto& datagram : datagrams) {
    if (co_await node_.transport_->send_to_peer(out.destination, std::move(datagram)))
      resent.fetch_add(1, std::memory_order_relaxed);
  }
}

std::vector<NodeStreams::AckPacket> NodeStreams::owed_ack_packets() {
  std::map<std::pair<uint64_t, uint64_t>, OwedStreamAck> taken;
  {
    std::lock_guard lock(state_->acks_mu);
    taken.swap(state_->owed_acks);
    state_->owed_bytes.store(0, std::memory_order_relaxed);
  }
  std::vector<AckPacket> packets;
  if (taken.empty()) return packets;
  struct Owed {
    uint64_t stream_id;
    uint64_t consumed;
    std::shared_ptr<wire::StreamEntry> entry;
  };
  struct Group {
    std::shared_ptr<wire::MeshPeerSession> session;
    std::vector<Owed> streams;
  };
  std::map<uint64_t, Group> groups;
  for (auto& [key, owed] : taken) {
    auto& g = groups[key.first];
    if (!g.session) g.session = owed.session;
    g.streams.push_back(Owed{key.second, owed.consumed, std::move(owed.entry)});
  }
  for (auto& [session_id, g] : groups) {
    // A peer cut off from this node is sent nothing; what it was owed this
    // pass is gone with the pass.
    if (node_.sessions().is_blocked(g.session->endpoint())) continue;
    // Through the peer's relay route when its entry is at this address;
    // straight to the address otherwise.
    Outbound out{g.session, g.session->endpoint(), std::nullopt};
    if (auto peer = node_.sessions().peer_of_session(session_id)) {
      if (auto o = node_.sessions().outbound_for(*peer); o && o->destination == out.destination) out.route = o->route;
    }
    const bool ranges = node_.config_.stream_ack_ranges && peer_supports_ack_ranges(session_id);
    std::vector<wire::SharedBytes> grants, losses, range_records;
    for (const auto& [stream_id, consumed, entry] : g.streams) {
      auto e = entry ? entry : g.session->streams().get(stream_id);
      StreamReport r;
      if (e) r = read_report(*e, ranges);
      grants.push_back(encode_triple(stream_id, consumed, r.cumulative));
      if (r.loss) losses.push_back(encode_triple(stream_id, r.loss->cumulative, r.loss->missing));
      if (!r.ranges.empty()) range_records.push_back(range_record(stream_id, r.cumulative, std::move(r.ranges)));
    }
    for (size_t i = 0; i < grants.size(); i += kGrantsPerPacket) {
      const size_t n = std::min(kGrantsPerPacket, grants.size() - i);
      std::span<const wire::SharedBytes> chunk(grants.data() + i, n);
      wire::SharedBytes datagram;
      {
        auto builder = g.session->pool().acquire();
        datagram = builder.build_subprotocol(kAllOnesStream, g.session->control_sequence.fetch_add(1), chunk, 0,
                                             kStreamCreditAck);
      }
      if (out.route) datagram = route_wrapped(*out.route, datagram);
      std::vector<uint64_t> granted;
      granted.reserve(n);
      for (size_t k = i; k < i + n; ++k) granted.push_back(g.streams[k].stream_id);
      packets.push_back(AckPacket{out, std::move(datagram), kStreamCreditAck, n, std::move(granted)});
    }
    control_packets(out, losses, kStreamNack, packets);
    control_packets(out, range_records, kStreamAckRanges, packets);
  }
  return packets;
}

asio::awaitable<void> NodeStreams::stream_ack_flush_pass() {
  auto packets = owed_ack_packets();
  if (packets.empty()) co_return;
  co_await send_ack_packets(std::move(packets));
  // The repeats of these acknowledgements are the timer side's.
  wake_retransmit_loop();
}

void NodeStreams::flush_owed_acks_now() {
  auto packets = owed_ack_packets();
  if (packets.empty()) return;
  // Runs of packets to one address go with one call that does not wait; a
  // refused packet is lost as it would be on the loop (the receiver's next
  // acknowledgement carries the newer position). What a full socket or a
  // relay would make this thread wait for goes to a task instead.
  size_t i = 0;
  while (i < packets.size()) {
    if (!packets[i].out.destination.is_direct()) break;
    const SocketAddr& to = packets[i].out.destination.direct_addr();
    size_t j = i;
    std::vector<wire::SharedBytes> run;
    while (j < packets.size() && packets[j].out.destination.is_direct() &&
           packets[j].out.destination.direct_addr() == to)
      run.push_back(packets[j++].datagram);
    const wire::BatchSent r = node_.transport_->try_send_batch(run, to);
    for (size_t k = 0; k < r.sent; ++k) count_sent(packets[i + k]);
    if (r.would_block) {
      i += r.sent;
      break;
    }
    i += r.error ? r.sent + 1 : run.size();
  }
  if (i < packets.size()) {
    std::vector<AckPacket> rest(std::make_move_iterator(packets.begin() + ptrdiff_t(i)),
                                std::make_move_iterator(packets.end()));
    spawn([](std::shared_ptr<MeshNode> node, std::vector<AckPacket> rest) -> asio::awaitable<void> {
      co_await node->streams().send_ack_packets(std::move(rest));
    }(node_.shared_from_this(), std::move(rest)));
  }
  wake_retransmit_loop();
}

asio::awaitable<void> NodeStreams::stream_retransmit_pass() {
  struct Job {
    Outbound out;
    std::vector<wire::SentPacketRef> due;
    std::vector<wire::SharedBytes> resets, losses, ranges;
  };
  std::vector<Job> jobs;
  for (uint64_t peer : node_.sessions().peer_ids()) {
    auto out = node_.sessions().outbound_for(peer);
    if (!out) continue;
    // A peer cut off from this node is left out of every pass: what is due
    // for it stays due until it is back.
    if (node_.sessions().is_blocked(out->destination)) continue;
    Job job{std::move(*out), {}, {}, {}, {}};
    auto& session = *job.out.session;
    const bool with_ranges = node_.config_.stream_ack_ranges && peer_supports_ack_ranges(session.session_id());
    std::vector<uint64_t> reset_ids;
    bool room = false;
    session.streams().for_each([&](uint64_t id, const std::shared_ptr<wire::StreamEntry>& e) {
      std::lock_guard lock(e->mode_mu);
      auto due = e->mode->collect_timeouts();
      job.due.insert(job.due.end(), due.begin(), due.end());
      for (uint64_t seq : e->mode->collect_forgotten_repeats(kForgottenRepeatsPerPass))
        job.due.push_back(filler_packet(id, seq));
      if (e->mode->take_gave_up_flag()) {
        reset_ids.push_back(id);
        room = true;  // the packets given up left the window
      }
      const uint64_t abandoned = e->mode->take_abandoned_charge();
      room = room || abandoned != 0;
      write_off_stream_credit(*e, abandoned);
      if (const uint64_t lost = e->mode->take_given_up_events(); lost != 0)
        e->tx_given_up.fetch_add(lost, std::memory_order_relaxed);
      // Told before the lock goes: the peer learns of the holes only from
      // the empty packets a loss report gets, which this lock orders after.
      if (auto given_up = e->mode->take_given_up_packets(); !given_up.empty() && reports_given_up(id))
        report_given_up(peer, id, given_up);
      // Sent every pass while the gap lasts; the peer acts on a report only
      // when its cumulative acknowledgement moved on.
      if (auto loss = e->mode->ack_bitmap()) {
        job.losses.push_back(encode_triple(id, loss->cumulative, loss->missing));
        if (with_ranges) {
          auto r = e->mode->ack_ranges(kMaxAckRanges);
          if (!r.empty()) job.ranges.push_back(range_record(id, e->mode->next_expected(), std::move(r)));
        }
      }
    });
    if (room) session.streams().send_room().wake();
    for (uint64_t id : reset_ids) job.resets.push_back(encode_reset(id));
    if (!job.due.empty() || !job.resets.empty() || !job.losses.empty()) jobs.push_back(std::move(job));
  }
  for (auto& job : jobs)
    if (!job.due.empty()) co_await resend_stream_packets(job.out, std::move(job.due));
  for (auto& job : jobs)
    if (!job.resets.empty()) co_await send_control_records(job.out, std::move(job.resets), kStreamReset);
  for (auto& job : jobs) {
    if (!job.losses.empty()) co_await send_control_records(job.out, std::move(job.losses), kStreamNack);
    if (!job.ranges.empty()) co_await send_control_records(job.out, std::move(job.ranges), kStreamAckRanges);
  }
}

// The node's stream send loop. A pass runs a millisecond after the last
// one ended, or at once when the receive path signals an owed
// acknowledgement: it sends what is owed, then takes one batch of the fair
// send scheduler's packets in their weighted turns; while packets wait it
// goes round again without sleeping. (A receive batch sends what it owes
// itself, when it ends and after every two default windows it takes in.)
asio::awaitable<void> NodeStreams::stream_ack_flush_loop(std::weak_ptr<MeshNode> weak) {
  ShutdownWatch watch;
  std::shared_ptr<StreamNodeState> state;
  {
    auto node = weak.lock();
    if (!node) co_return;
    watch = node->shutdown_watch();
    state = node->streams().state_;
  }
  for (;;) {
    if (watch.raised()) co_return;
    if (state->fair.queued() == 0) {
      // The tick ends the wait as a value: a quiet millisecond throws
      // nothing. Shutdown closes the wake-up's channel, which ends the wait
      // at once without a second wait raced against this one every tick.
      auto woken =
          co_await state->stream_wake.receive_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
      if (woken && !*woken) co_return;
    }
    state->stream_wake_pending.store(false, std::memory_order_release);
    auto node = weak.lock();
    if (!node) co_return;
    co_await node->streams().stream_ack_flush_pass();
    co_await node->streams().fair_send_pass();
  }
}

// A send that fails is dropped: a reliable stream retransmits it, a
// fire-and-forget stream accepted the loss when it was queued.
asio::awaitable<void> NodeStreams::fair_send_pass() {
  for (auto& record : state_->fair.take(kFairBatch)) {
    if (co_await node_.transport_->send_to_peer(record.to, std::move(record.packet)))
      state_->counters.fair_sent_packets.fetch_add(1, std::memory_order_relaxed);
  }
}

void NodeStreams::end_stream_loop_wait() { state_->stream_wake.close(); }

void NodeStreams::wake_stream_loop() {
  if (!state_->stream_wake_pending.exchange(true, std::memory_order_acq_rel))
    (void)state_->stream_wake.try_send(uint8_t{1});
}

const FairSendScheduler& NodeStreams::fair_scheduler() const { return state_->fair; }

bool NodeStreams::ack_range_answer_cached(uint64_t peer_node_id) const {
  return state_->ack_ranges_support.get(peer_node_id).has_value();
}

void NodeStreams::forget_peer_streams(uint64_t peer_node_id) { forget_ack_range_answer(peer_node_id); }

// A pass every 25 ms, the pause starting when the previous pass ended.
asio::awaitable<void> NodeStreams::stream_retransmit_loop(std::weak_ptr<MeshNode> weak) {
  ShutdownWatch watch;
  {
    auto node = weak.lock();
    if (!node) co_return;
    watch = node->shutdown_watch();
  }
  for (;;) {
    if (watch.raised()) co_return;
    if (!co_await with_cancel(watch.token, sleep_for(std::chrono::nanoseconds(kRetransmitPauseNs)))) co_return;
    auto node = weak.lock();
    if (!node) co_return;
    co_await node->streams().stream_retransmit_pass();
  }
}

void NodeStreams::wake_retransmit_loop() {
  if (!state_->retransmit_wake_pending.exchange(true, std::memory_order_acq_rel))
    (void)state_->retransmit_wake.try_send(uint8_t{1});
}

}  // namespace orv::mesh
