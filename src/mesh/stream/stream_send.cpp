// The sending side of streams: open (local, idempotent), send with byte
// credit, the retrying send, close, statistics, and opening inboxes.
//
// A handle is fenced twice: to the session it was opened on (its session id
// is the generation) and to the stream incarnation (the entry's epoch), so a
// handle never reaches a newer session or a reopened stream.
#include <algorithm>
#include <exception>
#include <limits>

#include <asio/this_coro.hpp>

#include "common/async.h"
#include "common/atomic_max.h"
#include "mesh/mesh_node.h"
#include "wire/cached_clock.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = std::chrono::nanoseconds(5ms);
constexpr auto kMaxBackoff = std::chrono::nanoseconds(200ms);
constexpr uint64_t kCreditBudgetNs = 30'000'000'000;
// Sealed packets go to the socket in bursts (or once the credit runs out).
// A sender on its own task, or the only one a receive batch steps, is held
// by its window's turn: bursts of a quarter of the window let the receiver
// open and grant the first while the rest is sealed. Where a batch steps
// several senders, that one thread's time holds them all: bursts of half a
// window take half the system calls. Within these bounds for very small and
// unbounded windows.
constexpr size_t kMinSendBurstBytes = 16 * 1024;
constexpr size_t kMaxSendBurstBytes = 512 * 1024;
size_t send_burst_bytes(uint32_t window, bool stepped_with_others) {
  if (window == 0) return kMaxSendBurstBytes;
  return std::clamp<size_t>(stepped_with_others ? window / 2 : window / 4, kMinSendBurstBytes, kMaxSendBurstBytes);
}

uint64_t clock_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

std::chrono::steady_clock::time_point steady_at(uint64_t ns) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ns)));
}

// Whether a send refused for want of room could go now: the stream is gone
// or was reopened (the next try says so), or the window and the credit its
// first packet needs are there. Looks only; it reserves nothing.
bool room_now(wire::StreamEntry* e, uint64_t epoch, bool reliable, size_t packets, uint32_t charge) {
  if (e == nullptr || e->generation != epoch) return true;
  if (reliable) {
    std::lock_guard lock(e->mode_mu);
    if (!e->mode->can_send()) return false;
    if (auto left = e->mode->send_window_left(); left && *left < packets) return false;
  }
  return e->credit_window.load() == 0 || e->credit.load() >= charge;
}

// Whether a reliable stream's pacer lets its next burst start now.
bool pace_allows(wire::StreamEntry& e) {
  const uint64_t now = e.clock ? e.clock->monotonic_ns() : clock_ns();
  // Charged and not yet settled (the charge count only grows, but for
  // reservations given back).
  const bool out = e.bytes_in_flight.load(std::memory_order_relaxed) > e.bytes_confirmed.load(std::memory_order_relaxed);
  return e.pacer.allows(now, out);
}

// What the pacer paces to: the mode's smoothed round trip, and the credit
// window (a reliable stream's only bound within a call). A stream without
// one keeps no account of what is out, and is not paced. Under the mode
// lock.
void feed_pacer(wire::StreamEntry& e) {
  const auto* mode = dynamic_cast<const wire::ReliableStream*>(e.mode.get());
  if (mode == nullptr) return;
  e.pacer.observe(mode->srtt_ns(), e.credit_window.load());
}

// How long a stream its pacer holds waits at most before it looks again
// (an acknowledgement that steps the call ends the wait sooner).
std::chrono::nanoseconds pace_wait(wire::StreamEntry& e) {
  return std::chrono::nanoseconds(std::clamp<uint64_t>(e.pacer.wait_ns(), 20'000, 5'000'000));
}

// One backoff of a send refused for want of room: until `backoff` has
// passed (never past `deadline`), or sooner once what frees room (an
// acknowledgement, a credit grant, a closed stream, the session's end)
// makes `room` true. False when the calling task was cancelled.
template <class Room>
asio::awaitable<bool> wait_for_room(wire::SendRoomSignal& signal, std::optional<detail::ParkDeadline>& timer,
                                    std::chrono::nanoseconds backoff, uint64_t deadline, Room room) {
  const uint64_t until = std::min(clock_ns() + uint64_t(backoff.count()), deadline);
  if (!timer) timer.emplace(co_await asio::this_coro::executor);
  for (;;) {
    // Taken before the look, so that a change after it still ends the wait.
    auto ticket = signal.ticket();
    if (room()) co_return true;
    const auto end = co_await ticket.wait_until_quietly(*timer, steady_at(until));
    if (end == detail::ParkEnd::Cancelled) co_return false;
    if (end == detail::ParkEnd::TimedOut || signal.retired() || clock_ns() >= until) co_return true;
  }
}

// As wait_for_room, for a call whose next step (`step`) a receive batch that
// may have opened the window runs on its own thread while the task stays
// suspended (see wire::RoomStepper): the task wakes once a step returns
// true, at its deadline, when cancelled, or on a wake from outside a
// receive batch. So a grant that lets the next burst leave costs no wake-up
// of the task, nor does a step that used the credit up again.
template <class Room>
asio::awaitable<bool> wait_for_room_stepped(wire::SendRoomSignal& signal, std::optional<detail::ParkDeadline>& timer,
                                            std::chrono::nanoseconds backoff, uint64_t deadline, Room room,
                                            std::function<bool()> step) {
  const uint64_t until = std::min(clock_ns() + uint64_t(backoff.count()), deadline);
  if (!timer) timer.emplace(co_await asio::this_coro::executor);
  struct Closing {
    std::shared_ptr<wire::RoomStepper> stepper;
    // Also when the frame is destroyed at shutdown: no step may run after.
    ~Closing() { stepper->close(); }
  };
  for (;;) {
    // Registered before the look, so that a change after it still reaches
    // the call.
    Closing closing{signal.add_stepper(step)};
    if (room()) co_return true;
    const auto end = co_await timer->park(closing.stepper->waiter(), steady_at(until));
    // Before anything a step writes is read.
    closing.stepper->close();
    if (end == detail::ParkEnd::Cancelled) co_return false;
    if (end == detail::ParkEnd::TimedOut || signal.retired() || clock_ns() >= until) co_return true;
  }
}

// Runs `body`, whose waits meet a cancellation of the call as a value (the
// body then returns nothing), so the reservations it strands go back by the
// ordinary paths and nothing unwinds through a send's packet loop. The
// setting belongs to the calling task and is put back before this returns,
// also when something inside (a relay tunnel's own wait) throws.
template <class T>
asio::awaitable<std::optional<T>> quietly_cancelled(asio::awaitable<std::optional<T>> body) {
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<T> r;
  std::exception_ptr thrown;
  try {
    r = co_await std::move(body);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (thrown) std::rethrow_exception(thrown);
  co_return r;
}

}  // namespace

MeshResult<MeshStream> NodeStreams::open_stream(uint64_t peer_node_id, uint64_t stream_id,
                                                const StreamOpenConfig& options) {
  auto session = node_.sessions().session_of(peer_node_id);
  if (!session) return fail(AdapterError::connection("open_stream: no session for peer " + lower_hex_id(peer_node_id)));
  auto& table = session->streams();
  const uint64_t epoch =
      table.get_or_open(stream_id, options.reliable, std::max<uint8_t>(options.fairness_weight, 1), options.window_bytes);
  // The entry keeps the weight of its first open.
  if (auto e = table.get(stream_id)) raise_to(e->reorder_cap, options.reorder_cap_bytes);
  // The scheduler's queue is keyed by stream id alone and weighted by the
  // latest open.
  state_->fair.open_queue(stream_id, options.fairness_weight);
  // Over the per-session limit the least recently active streams go, but
  // never the one this open returns: its entry is stamped with the cached
  // clock, which streams used since (or a wall clock set back) can match or
  // pass, and a handle whose stream is already gone would be an open that
  // failed reported as a success.
  const uint64_t limit = node_.config_.max_streams_per_session;
  if (table.size() > limit) {
    std::vector<std::pair<uint64_t, uint64_t>> by_age;
    table.for_each([&](uint64_t id, const std::shared_ptr<wire::StreamEntry>& e) {
      if (id != stream_id) by_age.emplace_back(e->last_activity.load(), id);
    });
    std::sort(by_age.begin(), by_age.end());
    for (size_t i = 0; i < by_age.size() && table.size() > limit; ++i) table.close_stream(by_age[i].second);
  }
  return MeshStream{peer_node_id, session->session_id(), stream_id, epoch, options};
}

asio::awaitable<StreamResult> NodeStreams::send_on_stream(MeshStream s, std::vector<wire::SharedBytes> events) {
  co_return co_await send_events(s, events);
}

asio::awaitable<StreamResult> NodeStreams::send_events(MeshStream s, std::span<const wire::SharedBytes> events) {
  auto r = co_await quietly_cancelled(send_packets(s, events));
  // A send cancelled from outside ends as every cancelled task does.
  if (!r) detail::throw_cancelled();
  co_return std::move(*r);
}

asio::awaitable<std::optional<StreamResult>> NodeStreams::send_packets(MeshStream s,
                                                                       std::span<const wire::SharedBytes> events) {
  using R = StreamResult;
  for (const auto& e : events)
    if (e.size() > kMaxStreamEvent) co_return R(fail(StreamError::too_large(e.size())));
  auto out = node_.sessions().outbound_for(s.peer_node_id);
  if (!out) co_return R(fail(StreamError::not_connected()));
  if (out->session->session_id() != s.session_generation) co_return R(fail(StreamError::superseded()));
  // A blocked address is cut off: the events are dropped, and neither
  // credit nor a sequence number is used.
  if (node_.sessions().is_blocked(out->destination)) co_return R{};
  auto& table = out->session->streams();
  auto entry = table.get(s.stream_id);
  if (!entry || entry->generation != s.stream_epoch) co_return R(fail(StreamError::not_connected()));
  const bool reliable = s.options.reliable || entry->first_sent_sequence.load() != wire::kNoSequence;
  if (reliable) {
    const size_t needed = wire::packets_needed_for_batch(events, false);
    std::lock_guard lock(entry->mode_mu);
    if (!entry->mode->can_send()) co_return R(fail(StreamError::backpressure()));
    if (auto left = entry->mode->send_window_left(); left && *left < needed)
      co_return R(fail(StreamError::backpressure()));
  }
  const uint8_t base_flags = reliable ? wire::FLAG_RELIABLE : 0;
  auto transport = node_.transport_;
  bool sent_any = false;
  // Set when a wait of this call ended because the call was cancelled.
  bool cancelled = false;
  auto was_cancelled = [&]() -> asio::awaitable<bool> {
    auto state = co_await asio::this_coro::cancellation_state;
    cancelled = cancelled || state.cancelled() != asio::cancellation_type::none;
    co_return cancelled;
  };

  // Sealed packets whose reservation is taken and that have not been handed
  // to the socket yet. Straight to a peer they leave together, in order,
  // with as few system calls as the kernel allows; each keeps what is needed
  // to give its reservation back or (reliable: its events) to record it for
  // retransmission.
  struct Sealed {
    wire::SharedBytes datagram;
    wire::StreamSendPermit permit;
    uint64_t sequence = 0;
    uint8_t flags = 0;
    uint32_t charge = 0;
    std::vector<wire::SharedBytes> events;
  };
  std::vector<Sealed> sealed;
  // Seals one packet (with the stream's header words, inside the route's
  // envelope when there is one) and keeps it for the socket; a reliable
  // stream keeps its events too, for a resend.
  auto seal = [&](wire::StreamSendPermit&& permit, uint64_t seq, uint8_t flags, uint32_t charge,
                  std::span<const wire::SharedBytes> batch) {
    wire::SharedBytes datagram;
    {
      auto builder = out->session->pool().acquire();
      if (const auto& words = s.options.header_words) builder.get().set_header_words(words->at_10, words->at_48);
      datagram = builder.build(s.stream_id, seq, batch, flags);
    }
    if (out->route) datagram = route_wrapped(*out->route, datagram);
    sealed.push_back(Sealed{std::move(datagram), std::move(permit), seq, flags, charge, {}});
    if (reliable) sealed.back().events.assign(batch.begin(), batch.end());
  };
  // What has not left gives its reservation back, the last first, so that
  // the sequence rolls back as far as nothing was sent: on every path that
  // stops short, and on the way out when a relay tunnel's wait throws.
  auto give_back = [&](size_t from) {
    for (size_t i = sealed.size(); i-- > from;) sealed[i].permit.release();
    sealed.resize(std::min(from, sealed.size()));
  };
  struct GiveBackOnUnwind {
    decltype(give_back)& f;
    ~GiveBackOnUnwind() { f(0); }
  } unwind{give_back};
  size_t sealed_bytes = 0;
  std::vector<wire::SharedBytes> datagrams;
  // The credit waits' deadlines, on one timer for the whole call.
  std::optional<detail::ParkDeadline> credit_timer;
  const bool batched = !s.options.fair_queued && out->destination.is_direct();
  const uint32_t window = entry->credit_window.load();

  // Sent packets: a reliable one is kept for retransmission; a
  // fire-and-forget one is noted, so its charge is settled even if it is
  // lost.
  auto record_sent = [&](size_t went) {
    if (went == 0) return;
    sent_any = true;
    auto now = table.get(s.stream_id);
    if (!now || now->generation != s.stream_epoch) return;
    if (!reliable) {
      note_unconfirmed_send(*now);
      return;
    }
    {
      std::lock_guard lock(now->mode_mu);
      feed_pacer(*now);
      for (size_t i = 0; i < went; ++i) {
        auto& p = sealed[i];
        auto packet = std::make_shared<wire::SentPacket>();
        packet->sequence = p.sequence;
        packet->stream_id = s.stream_id;
        packet->flags = p.flags;
        packet->events = std::move(p.events);
        packet->header_words = s.options.header_words;
        packet->charge = p.charge;
        now->mode->on_send(std::move(packet));
        now->pacer.sent(p.charge);
      }
    }
    wake_retransmit_loop();
  };
  // Hands the sealed packets to the socket: at once as far as the socket
  // takes them, waiting for room only for the rest.
  auto flush = [&]() -> asio::awaitable<R> {
    if (sealed.empty()) co_return R{};
    sealed_bytes = 0;
    datagrams.clear();
    for (const auto& p : sealed) datagrams.push_back(p.datagram);
    const SocketAddr& to = out->destination.direct_addr();
    wire::BatchSent r = transport->try_send_batch(datagrams, to);
    if (r.would_block) {
      const wire::BatchSent rest = co_await transport->send_batch(std::span(datagrams).subspan(r.sent), to);
      r.sent += rest.sent;
      r.error = rest.error;
    }
    const size_t went = std::min(r.sent, sealed.size());
    record_sent(went);
    give_back(went);
    sealed.clear();
    if (went < datagrams.size()) {
      if (co_await was_cancelled()) co_return R{};
      co_return R(fail(StreamError::transport("send failed: " + r.error.message())));
    }
    co_return R{};
  };
  // An outcome that ends the call: what was sealed before it goes first, as
  // it would have gone before this packet was tried.
  auto after_flush = [&](R outcome) -> asio::awaitable<R> {
    auto flushed = co_await flush();
    if (!flushed || cancelled) co_return flushed;
    co_return outcome;
  };

  if (batched) {
    // Straight to a peer: `advance` reserves, seals and hands the packets to
    // the socket in bursts without ever waiting, and stops where the call
    // must wait (for credit or socket room) or an outcome ends it. While the
    // call waits for credit, the receive thread that brings a grant runs
    // `advance` itself while this task stays suspended (the state is then
    // the step's alone): the next burst leaves with no hand-off to a
    // worker, and the task wakes only once a step leaves it something.
    // Paced: the stream's pacer holds the next packet.
    enum class Stop : uint8_t { Done, NoCredit, Paced, SocketFull, Ended };
    size_t next = 0;        // the first event not in a sealed or sent packet
    uint32_t charge = 0;    // the charge of the packet `next` starts, once refused
    std::optional<R> ended;
    // A hand-off the socket refused with an error; what was sealed stays.
    std::optional<std::error_code> send_error;
    Stop stepped = Stop::NoCredit;
    const SocketAddr& to = out->destination.direct_addr();
    // Hands the sealed packets to the socket as far as it takes them now.
    auto try_flush = [&]() -> bool {
      datagrams.clear();
      for (const auto& p : sealed) datagrams.push_back(p.datagram);
      const wire::BatchSent r = transport->try_send_batch(datagrams, to);
      const size_t went = std::min(r.sent, sealed.size());
      record_sent(went);
      sealed.erase(sealed.begin(), sealed.begin() + ptrdiff_t(went));
      sealed_bytes = 0;
      for (const auto& p : sealed) sealed_bytes += p.datagram.size();
      if (r.would_block) return false;
      if (!sealed.empty()) {
        send_error = r.error;
        return false;
      }
      return true;
    };
    auto advance = [&]() -> Stop {
      // Whether this step shares its round with others stays so for the run.
      const size_t burst = send_burst_bytes(window, detail::WakeStepScope::round_size() > 1);
      for (;;) {
        if (send_error) return Stop::SocketFull;
        if (next >= events.size()) return Stop::Done;
        if (node_.sessions().session_id_of(s.peer_node_id) != s.session_generation) {
          ended.emplace(fail(StreamError::superseded()));
          return Stop::Ended;
        }
        // Packed greedily in order.
        size_t end = next, payload = 0;
        for (; end < events.size(); ++end) {
          const size_t len = events[end].size() + 4;
          if (end > next && payload + len > kStreamPacketPayload) break;
          payload += len;
        }
        charge = uint32_t(std::min<uint64_t>(uint64_t(payload) + kCreditOverhead, std::numeric_limits<uint32_t>::max()));
        if (reliable && sealed.empty() && !pace_allows(*entry)) return Stop::Paced;
        auto r = table.reserve_for_send(s.stream_id, table.session_id(), s.stream_epoch, charge, 1, reliable);
        if (r.status == wire::ReserveStatus::Backpressure &&
            presume_settled_before(*entry, out->session->last_received.load(std::memory_order_acquire)))
          r = table.reserve_for_send(s.stream_id, table.session_id(), s.stream_epoch, charge, 1, reliable);
        if (r.status == wire::ReserveStatus::StreamGone || r.status == wire::ReserveStatus::SessionMismatch) {
          ended.emplace(fail(StreamError::not_connected()));
          return Stop::Ended;
        }
        if (r.status == wire::ReserveStatus::Backpressure) {
          // Credit comes back only for what has left: that goes first.
          if (!sealed.empty()) {
            if (!try_flush()) return Stop::SocketFull;
            continue;
          }
          return Stop::NoCredit;
        }
        const uint64_t seq = r.permit.sequence();
        const uint8_t flags = uint8_t(base_flags | (r.is_first ? wire::FLAG_STREAM_START : 0));
        const auto batch = events.subspan(next, end - next);
        seal(std::move(r.permit), seq, flags, charge, batch);
        next = end;
        sealed_bytes += sealed.back().datagram.size();
        if (sealed_bytes >= burst && !try_flush()) return Stop::SocketFull;
      }
    };
    // The packet whose credit the call waits for, with that wait's budget.
    size_t waiting_at = events.size();
    auto backoff = kFirstBackoff;
    uint64_t deadline = 0;
    for (;;) {
      const Stop stop = advance();
      if (stop == Stop::Done) break;
      if (stop == Stop::SocketFull) {
        if (send_error) {
          give_back(0);
          if (co_await was_cancelled()) co_return std::nullopt;
          co_return R(fail(StreamError::transport("send failed: " + send_error->message())));
        }
        auto flushed = co_await flush();
        if (cancelled) co_return std::nullopt;
        if (!flushed) co_return flushed;
        continue;
      }
      if (stop == Stop::Ended) {
        auto flushed = co_await flush();
        if (cancelled) co_return std::nullopt;
        if (!flushed) co_return flushed;
        co_return std::move(*ended);
      }
      // A paced call waits whether or not anything of it went yet: the
      // pacer holds a stream only while it has packets out.
      const bool paced = stop == Stop::Paced;
      if (!paced && !sent_any) co_return R(fail(StreamError::backpressure()));
      if (waiting_at != next) {
        waiting_at = next;
        backoff = kFirstBackoff;
        deadline = clock_ns() + kCreditBudgetNs;
      }
      if (clock_ns() >= deadline) co_return R(fail(StreamError::transport(std::string(kCreditStalled))));
      // The backoff spaces the looks (for the pacer: until its bucket fills
      // again); a grant that brings the credit this packet needs, or the
      // acknowledgement that lets the pacer go on, ends it early, as does a
      // step that got further.
      stepped = Stop::NoCredit;
      auto current = table.get(s.stream_id);
      auto held = [](Stop st) { return st == Stop::NoCredit || st == Stop::Paced; };
      const bool waited = co_await wait_for_room_stepped(
          table.send_room(), credit_timer, paced ? pace_wait(*entry) : backoff, deadline,
          [&] {
            if (!held(stepped)) return true;
            if (!room_now(current.get(), s.stream_epoch, false, 1, charge)) return false;
            return !paced || current == nullptr || current->generation != s.stream_epoch ||
                   pace_allows(*current);
          },
          [&] {
            stepped = advance();
            // The call's last packets leave from here as well: waiting for
            // the task would hold them back a wake-up.
            if (stepped == Stop::Done && !sealed.empty()) try_flush();
            return !held(stepped);
          });
      if (!waited) co_return std::nullopt;
      if (!paced) backoff = std::min(backoff * 2, kMaxBackoff);
    }
    auto r = co_await flush();
    if (cancelled) co_return std::nullopt;
    co_return r;
  }

  // Through the fair send queue or a relay: one packet at a time. Reserve
  // credit (waiting for it once something of this call has gone out), seal,
  // then queue it or send it; a failed send gives the reservation back.
  auto send_packet = [&](std::span<const wire::SharedBytes> batch, size_t payload) -> asio::awaitable<R> {
    const uint32_t charge =
        uint32_t(std::min<uint64_t>(uint64_t(payload) + kCreditOverhead, std::numeric_limits<uint32_t>::max()));
    auto backoff = kFirstBackoff;
    const uint64_t deadline = clock_ns() + kCreditBudgetNs;
    bool first_mark = false;
    for (;;) {
      if (node_.sessions().session_id_of(s.peer_node_id) != s.session_generation) {
        R superseded(fail(StreamError::superseded()));
        co_return co_await after_flush(std::move(superseded));
      }
      auto r = table.reserve_for_send(s.stream_id, table.session_id(), s.stream_epoch, charge, 1, reliable);
      if (r.status == wire::ReserveStatus::Backpressure &&
          presume_settled_before(*entry, out->session->last_received.load(std::memory_order_acquire)))
        r = table.reserve_for_send(s.stream_id, table.session_id(), s.stream_epoch, charge, 1, reliable);
      if (r.status == wire::ReserveStatus::StreamGone || r.status == wire::ReserveStatus::SessionMismatch) {
        R gone(fail(StreamError::not_connected()));
        co_return co_await after_flush(std::move(gone));
      }
      if (r.status == wire::ReserveStatus::Backpressure) {
        // Credit comes back only for what has left: that goes first.
        if (!sealed.empty()) {
          auto flushed = co_await flush();
          if (!flushed || cancelled) co_return flushed;
          continue;
        }
        if (!sent_any) co_return R(fail(StreamError::backpressure()));
        if (clock_ns() >= deadline) co_return R(fail(StreamError::transport(std::string(kCreditStalled))));
        // The backoff spaces the looks; a grant that brings the credit this
        // packet needs ends it early.
        auto current = table.get(s.stream_id);
        const bool waited = co_await wait_for_room(table.send_room(), credit_timer, backoff, deadline, [&] {
          return room_now(current.get(), s.stream_epoch, false, 1, charge);
        });
        if (!waited) {
          cancelled = true;
          co_return R{};
        }
        backoff = std::min(backoff * 2, kMaxBackoff);
        continue;
      }
      first_mark = first_mark || r.is_first;
      const uint64_t seq = r.permit.sequence();
      const uint8_t flags = uint8_t(base_flags | (first_mark ? wire::FLAG_STREAM_START : 0));
      seal(std::move(r.permit), seq, flags, charge, batch);
      if (s.options.fair_queued) {
        FairRecord record{clock_ns(), sealed.back().datagram, out->destination, s.stream_id};
        if (!state_->fair.enqueue(std::move(record))) {
          // A full queue counts as no credit: refused for the first packet,
          // waited out for a later one.
          give_back(0);
          if (!sent_any) co_return R(fail(StreamError::backpressure()));
          if (clock_ns() >= deadline) co_return R(fail(StreamError::transport(std::string(kCreditStalled))));
          bool slept = false;
          co_await detail::stop_after(backoff, slept);
          if (!slept) {
            cancelled = true;
            co_return R{};
          }
          backoff = std::min(backoff * 2, kMaxBackoff);
          continue;
        }
        wake_stream_loop();
        record_sent(1);
        sealed.clear();
        co_return R{};
      }
      auto sent = co_await transport->send_to_peer(out->destination, sealed.back().datagram);
      if (!sent) {
        give_back(0);
        if (co_await was_cancelled()) co_return R{};
        co_return R(fail(StreamError::transport("send failed: " + sent.error().message)));
      }
      record_sent(1);
      sealed.clear();
      co_return R{};
    }
  };

  // Packed greedily in order: [first, i) is the packet being filled.
  size_t first = 0, used = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const size_t len = events[i].size() + 4;
    if (i > first && used + len > kStreamPacketPayload) {
      auto r = co_await send_packet(events.subspan(first, i - first), used);
      if (cancelled) co_return std::nullopt;
      if (!r) co_return r;
      first = i;
      used = 0;
    }
    used += len;
  }
  if (first < events.size()) {
    auto r = co_await send_packet(events.subspan(first), used);
    if (cancelled) co_return std::nullopt;
    if (!r) co_return r;
  }
  auto r = co_await flush();
  if (cancelled) co_return std::nullopt;
  co_return r;
}

asio::awaitable<StreamResult> NodeStreams::send_with_retry(MeshStream s, std::vector<wire::SharedBytes> events,
                                                           uint64_t max_retries) {
  auto r = co_await quietly_cancelled(retry_packets(s, events, max_retries));
  if (!r) detail::throw_cancelled();
  co_return std::move(*r);
}

asio::awaitable<std::optional<StreamResult>> NodeStreams::retry_packets(MeshStream s,
                                                                        std::span<const wire::SharedBytes> events,
                                                                        uint64_t max_retries) {
  const uint64_t allowed = max_retries == std::numeric_limits<uint64_t>::max() ? max_retries : max_retries + 1;
  auto backoff = kFirstBackoff;
  StreamError last = StreamError::backpressure();
  std::optional<detail::ParkDeadline> timer;
  const size_t packets = wire::packets_needed_for_batch(events, false);
  uint32_t first_charge = 0;
  {
    size_t used = 0;
    for (size_t i = 0; i < events.size(); ++i) {
      if (i > 0 && used + events[i].size() + 4 > kStreamPacketPayload) break;
      used += events[i].size() + 4;
    }
    first_charge = uint32_t(std::min<uint64_t>(uint64_t(used) + kCreditOverhead, std::numeric_limits<uint32_t>::max()));
  }
  for (uint64_t made = 0; made < allowed; ++made) {
    auto r = co_await send_packets(s, events);
    if (!r || r->has_value()) co_return r;
    if (r->error().kind != StreamError::Kind::Backpressure) co_return r;
    last = r->error();
    // A backoff follows every refusal, the last one too. It ends early once
    // the window and credit the call needs first are there, so the next
    // attempt is not one more refusal. A full fair send queue is a refusal
    // no grant announces, and without the session there is nothing to
    // watch: those sleep the whole backoff.
    auto session = node_.sessions().session_of(s.peer_node_id);
    if (s.options.fair_queued || !session || session->session_id() != s.session_generation) {
      bool slept = false;
      co_await detail::stop_after(backoff, slept);
      if (!slept) co_return std::nullopt;
    } else {
      auto& table = session->streams();
      auto entry = table.get(s.stream_id);
      const bool reliable = s.options.reliable || (entry && entry->first_sent_sequence.load() != wire::kNoSequence);
      const bool waited = co_await wait_for_room(table.send_room(), timer, backoff, ~uint64_t{0}, [&] {
        return room_now(entry.get(), s.stream_epoch, reliable, packets, first_charge);
      });
      if (!waited) co_return std::nullopt;
    }
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
  co_return StreamResult(fail(std::move(last)));
}

CloseStreamOutcome NodeStreams::close_stream(const MeshStream& s, bool keep_receive) {
  auto session = node_.sessions().session_of(s.peer_node_id);
  if (!session) return CloseStreamOutcome::NothingToClose;
  if (session->session_id() != s.session_generation) return CloseStreamOutcome::SessionSuperseded;
  // A sender waiting for credit sees the stream gone at its next try.
  switch (session->streams().close_stream_if(s.stream_id, s.stream_epoch, keep_receive)) {
    case wire::StreamTable::FencedClose::Closed: return CloseStreamOutcome::Closed;
    case wire::StreamTable::FencedClose::Absent: return CloseStreamOutcome::NothingToClose;
    case wire::StreamTable::FencedClose::OtherGeneration: return CloseStreamOutcome::OtherIncarnation;
  }
  return CloseStreamOutcome::NothingToClose;
}

std::optional<StreamStats> NodeStreams::stream_stats(uint64_t peer_node_id, uint64_t stream_id) const {
  auto session = node_.sessions().session_of(peer_node_id);
  if (!session) return std::nullopt;
  auto e = session->streams().get(stream_id);
  if (!e) return std::nullopt;
  StreamStats st;
  st.tx_seq = e->send_sequence.load();
  st.rx_seq = e->highest_received.load();
  st.inbound_pending = e->held_events.load();
  st.last_activity_ns = e->last_activity.load();
  st.active = true;  // the entry's flag, set when it was made
  st.backpressure_events = e->backpressure_events.load();
  st.tx_credit_remaining = e->credit_window == 0 ? 0 : e->credit.load();
  st.tx_window = e->credit_window;
  st.credit_grants_received = e->credit_grants_received.load();
  st.credit_grants_sent = e->credit_grants_sent.load();
  st.inbound_dropped = e->inbound_dropped.load();
  st.tx_given_up = e->tx_given_up.load();
  return st;
}

std::unique_ptr<StreamInbox> NodeStreams::open_stream_inbox(uint64_t stream_id, uint64_t capacity) {
  auto queue = std::make_shared<InboxQueue>(capacity);
  auto number = state_->inboxes.add(stream_id, queue);
  if (!number) return nullptr;
  return std::make_unique<StreamInbox>(node_.weak_from_this(), std::move(queue), stream_id, *number);
}

}  // namespace orv::mesh
