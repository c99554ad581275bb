// A session's streams: per-stream send sequence, reliability mode, activity
// stamp, optional inbox and the send-credit account that implements
// per-stream flow control, plus tombstones of recently closed streams.
//
// Shared by every task of the session: the map is sharded (one lock per
// shard, held only for a lookup, insertion or removal), entry counters are
// atomics (credit changes by compare-and-swap, so it never goes below 0 nor
// wraps), the mode lock serialises the reliability mode and the inbox lock
// guards the inbox.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async_oneshot.h"
#include "common/async_waiter.h"
#include "common/clock.h"
#include "wire/packet_header.h"
#include "wire/reliability.h"
#include "wire/send_pacer.h"
#include "wire/sharded_map.h"

namespace orv::wire {

inline constexpr uint32_t DEFAULT_STREAM_WINDOW_BYTES = 65536;
inline constexpr uint64_t kNoSequence = ~uint64_t{0};
// Streams the table opens on its own track reliability over 128 packets.
inline constexpr uint64_t kTableModeWindow = 128;
// How long a closed stream's late packets are recognised as such.
inline constexpr uint64_t kTombstoneNs = 2'000'000'000;
// Closed streams whose next send sequence a reopen carries on from.
inline constexpr size_t kMaxResumePoints = 4096;

// Where received events go when the application opened an inbox on the
// stream; the node's stream layer supplies the real thing.
class StreamInbox {
 public:
  virtual ~StreamInbox() = default;
};

// A packet of an ordered stream that arrived ahead of a gap, held until the
// gap is filled.
struct HeldStreamPacket {
  PacketHeader header;
  std::vector<SharedBytes> events;
  size_t size = 0;
};

struct StreamEntry {
  std::atomic<uint64_t> send_sequence{0};
  std::atomic<uint64_t> highest_received{0};
  std::mutex mode_mu;
  std::unique_ptr<ReliabilityMode> mode;  // guarded by mode_mu
  // Fed by the send path from the mode's round trip and window.
  SendPacer pacer;
  std::atomic<uint64_t> last_activity{0};
  std::atomic<uint64_t> receive_anchor{0};
  std::atomic<uint64_t> first_sent_sequence{kNoSequence};
  std::atomic<uint64_t> bytes_in_flight{0};
  std::atomic<uint64_t> credit_debt{0};
  std::atomic<uint64_t> backpressure_events{0};
  uint64_t generation = 0;
  std::mutex inbox_mu;
  std::shared_ptr<StreamInbox> inbox;  // guarded by inbox_mu
  std::atomic<uint32_t> credit_window{DEFAULT_STREAM_WINDOW_BYTES};
  // Bytes of packets that arrived ahead of a gap the receive gate holds
  // before it refuses more.
  std::atomic<uint32_t> reorder_cap{DEFAULT_STREAM_WINDOW_BYTES};
  std::atomic<uint32_t> credit{0};
  std::atomic<uint8_t> reliable{0};
  std::atomic<uint8_t> anchored{0};
  std::atomic<uint8_t> fairness_weight{1};
  // Set by the first local open (the peer's packets, or an inbox, may have
  // made the entry before).
  std::atomic<uint8_t> opened_locally{0};
  // Where receive tracking starts when the stream turns reliable without an
  // anchor: the receive position of the closed stream this one replaced.
  // Set before the entry is published.
  uint64_t resumed_receive = 0;
  std::shared_ptr<const Clock> clock;

  // Credit feedback: grants in both directions, and how much of what this
  // side charged the peer has confirmed consumed.
  std::atomic<uint64_t> credit_grants_received{0};
  std::atomic<uint64_t> credit_grants_sent{0};
  std::atomic<uint64_t> bytes_confirmed{0};
  // The most the peer has reported consumed, and the charges of packets
  // given up as lost, which the peer will never report.
  std::atomic<uint64_t> peer_consumed{0};
  std::atomic<uint64_t> bytes_written_off{0};
  // Fire-and-forget sends on a stream with a window: when each packet left
  // (cached wall clock) and what had been charged up to it, oldest first. A
  // lost packet is never reported consumed, so its charge is presumed
  // settled once the peer was heard from well after it left.
  std::mutex unconfirmed_mu;
  std::deque<std::pair<uint64_t, uint64_t>> unconfirmed;  // guarded by unconfirmed_mu
  std::atomic<uint64_t> bytes_presumed{0};
  // Receive side: bytes taken in (what the grants report back), and the
  // packets held behind a gap. The reorder lock is taken before the mode
  // lock, never the other way round.
  std::atomic<uint64_t> bytes_consumed{0};
  std::mutex reorder_mu;
  std::map<uint64_t, HeldStreamPacket> held;  // guarded by reorder_mu
  size_t held_bytes = 0;                      // guarded by reorder_mu
  std::atomic<uint64_t> held_events{0};
  // Events that came through the gate and were acknowledged, and that the
  // consumer's queue (a shard queue or an inbox) had no room for: the sender
  // saw them delivered, so this count is the only trace of them.
  std::atomic<uint64_t> inbound_dropped{0};
  // Send side: events in packets given up after their attempts went
  // unanswered. The caller was told they were sent; this is where they went.
  std::atomic<uint64_t> tx_given_up{0};

  // Raises highest_received to `seq` (atomic maximum).
  void note_received(uint64_t seq) noexcept;
};

// Turns the stream reliable (and, with `anchored`, fixes where its receive
// tracking starts). True when anything changed.
bool upgrade_to_reliable(StreamEntry& entry, bool anchored, uint64_t anchor);

class StreamTable;

// Credit and a sequence reserved on one stream. Dropping it without release
// or grant_credit leaves the credit spent (a completed send).
class StreamSendPermit {
 public:
  StreamSendPermit() = default;
  StreamSendPermit(StreamSendPermit&&) noexcept = default;
  StreamSendPermit& operator=(StreamSendPermit&&) noexcept = default;

  uint64_t stream_id() const { return stream_id_; }
  uint64_t generation() const { return generation_; }
  uint64_t sequence() const { return sequence_; }
  uint32_t bytes() const { return bytes_; }
  bool active() const { return table_ != nullptr; }

  // Gives the credit back (paying debt first) and rolls the send sequence
  // back when no later sequence was taken. Does nothing the second time, or
  // when the stream is gone or was reopened.
  void release();
  // Gives the credit back without touching the sequence.
  void grant_credit();

 private:
  friend class StreamTable;
  StreamSendPermit(std::shared_ptr<StreamTable> t, uint64_t id, uint64_t gen, uint64_t seq, uint32_t bytes)
      : table_(std::move(t)), stream_id_(id), generation_(gen), sequence_(seq), bytes_(bytes) {}
  std::shared_ptr<StreamTable> table_;
  uint64_t stream_id_ = 0;
  uint64_t generation_ = 0;
  uint64_t sequence_ = 0;
  uint32_t bytes_ = 0;
};

enum class ReserveStatus { Reserved, Backpressure, StreamGone, SessionMismatch };

// A sender's wait for room whose next step can run on the thread that opens
// the window (SendRoomSignal::add_stepper). The sender parks on waiter();
// while it is parked, a wake inside a receive batch's WakeStepScope runs
// the step there, and the sender is woken only when the step returns true
// (it left the sender something to do); a step that returns false leaves
// it parked, with its deadline and cancellation as they were, for the next
// wake. A wake outside such a scope, past the scope's budget, or before
// the sender is parked, wakes the sender instead, which then looks itself.
class RoomStepper {
 public:
  explicit RoomStepper(std::function<bool()> step);
  RoomStepper(const RoomStepper&) = delete;
  RoomStepper& operator=(const RoomStepper&) = delete;
  const std::shared_ptr<detail::Waiter>& waiter() const { return waiter_; }
  // Ends the registration: waits for a step that is running, and no step
  // runs after it. Called before the sender reads anything a step writes,
  // and on every way out of the wait (a frame destroyed at shutdown too).
  void close();

 private:
  friend class SendRoomSignal;
  struct Shared;
  // Runs the step for a wake, or wakes the sender (see the class comment).
  static void step_or_wake(const std::shared_ptr<RoomStepper>& self, const std::shared_ptr<Shared>& room);

  std::shared_ptr<detail::Waiter> waiter_ = std::make_shared<detail::Waiter>();
  std::mutex mu_;  // held while the step runs
  std::function<bool()> step_;    // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  std::weak_ptr<Shared> room_;    // set once, before the stepper is shared
};

// Wakes the senders of one session that were refused for want of send window
// or credit. A sender takes a ticket (or registers a stepper) before it
// tries, so a change that comes between its try and its wait still wakes
// it. Waking costs an atomic load while nobody waits. Once retired (the
// session is gone) every ticket, also a later one, is ready at once, and
// every stepper's sender is woken.
class SendRoomSignal {
 public:
  using Ticket = OneShot<bool>;
  SendRoomSignal();
  SendRoomSignal(const SendRoomSignal&) = delete;
  SendRoomSignal& operator=(const SendRoomSignal&) = delete;
  ~SendRoomSignal() { retire(); }

  Ticket ticket();
  // Registers a sender's step until the stepper is closed (see RoomStepper).
  std::shared_ptr<RoomStepper> add_stepper(std::function<bool()> step);
  // Something may have opened a window: every ticket out so far is woken,
  // and every stepper registered so far steps or is woken.
  void wake();
  void retire();
  bool retired() const;

 private:
  // Shared with the steps a wake defers to the end of its receive batch,
  // which may come after the session (and this signal) went.
  std::shared_ptr<RoomStepper::Shared> s_;
};

struct ReserveResult {
  ReserveStatus status = ReserveStatus::StreamGone;
  StreamSendPermit permit;   // when Reserved
  bool is_first = false;     // this reservation carries the stream's first sent sequence
};

class StreamTable : public std::enable_shared_from_this<StreamTable> {
 public:
  static std::shared_ptr<StreamTable> make(uint64_t session_id, bool default_reliable,
                                           std::shared_ptr<const Clock> clock = nullptr);

  uint64_t session_id() const { return session_id_; }

  // The entry, created when absent with the session's default reliability,
  // mode window 128, credit window 65536 and weight 1.
  std::shared_ptr<StreamEntry> open_stream(uint64_t stream_id);
  // Opens (or upgrades, when `reliable`) and returns the stream's generation.
  // An existing stream keeps the window and weight it was made with.
  uint64_t get_or_open(uint64_t stream_id, bool reliable, uint8_t fairness_weight, uint32_t window_bytes);
  // Raises the send window of the stream's `generation` to `window_bytes`
  // (never lowers it, and leaves a stream without flow control as it is),
  // adding the difference to its credit. For a sender whose stream the
  // peer's first packet made with the default window before the sender
  // opened it. True when the window grew.
  bool raise_window(uint64_t stream_id, uint64_t generation, uint32_t window_bytes);
  std::shared_ptr<StreamEntry> get(uint64_t stream_id) const;
  // Moves whenever a stream is opened or closed: an entry get() gave is
  // still the one it gives while this stays the same.
  uint64_t stream_changes() const { return streams_.writes(); }

  ReserveResult reserve_for_send(uint64_t stream_id, uint64_t session_id, uint64_t generation, uint32_t bytes,
                                 uint32_t packets, bool mark_first);
  ReserveResult try_reserve_credit(uint64_t stream_id, uint32_t bytes);
  // Forced reservation: opens the stream if needed and never refuses; what
  // the credit cannot cover becomes debt.
  StreamSendPermit commit(uint64_t stream_id, uint32_t bytes);

  bool attach_inbox(uint64_t stream_id, std::shared_ptr<StreamInbox> inbox);
  // `keep_receive` false, for a stream this side reset (the peer starts it
  // again from its first packet, a copy of a request, say): nothing of what
  // it received is kept for an entry made again.
  void close_stream(uint64_t stream_id, bool keep_receive = true);
  enum class FencedClose : uint8_t { Closed, Absent, OtherGeneration };
  // Closes the stream only while it is the incarnation `generation`: the
  // check and the removal hold the shard's write lock together, so a stream
  // reopened under the same id in between is never taken.
  // `keep_receive` as for close_stream.
  FencedClose close_stream_if(uint64_t stream_id, uint64_t generation, bool keep_receive = true);
  bool recently_closed(uint64_t stream_id);
  bool has_inbox(uint64_t stream_id) const;
  uint64_t inbox_count() const { return inbox_count_.load(); }
  // Woken by what may let a refused send through: acknowledgements and
  // grants (the stream layer), credit given back and streams closed (here),
  // and retired with the session.
  SendRoomSignal& send_room() { return send_room_; }

  // What this session's streams, open or closed, sent and never had
  // settled, and what they had counted given up, in events, by stream id:
  // for a session replaced by a new one, whose peer starts its receive ends
  // afresh and can take none of those packets.
  std::map<uint64_t, uint64_t> events_left_unsettled();
  // The same counts taken over by this (new) session: a stream opened here
  // under one of those ids starts with them counted given up.
  void carry_given_up(const std::map<uint64_t, uint64_t>& events);
  // The node stopped resending: what each open stream sent and never had
  // settled is counted given up on it, once.
  void give_up_unsettled();

  template <class F>
  void for_each(F&& f) const {
    streams_.for_each([&](uint64_t id, const std::shared_ptr<StreamEntry>& e) { f(id, e); });
  }
  size_t size() const { return streams_.size(); }

 private:
  // After removal: the closed-stream stamp and the inbox let go.
  void retire(uint64_t stream_id, StreamEntry& e, bool keep_receive = true);
  // A stream opened again here goes on from the sequence its closed
  // predecessor reached: the peer keeps its own end (a close sends nothing),
  // and a reliable end there takes a sequence it has passed for a duplicate,
  // acknowledges it and delivers nothing.
  void resume_sequence(uint64_t stream_id, StreamEntry& e);
  // The receiving half of the same: an entry made again, by the peer's
  // packets or a local open, goes on from the receive position and the bytes
  // consumed its closed predecessor reached. The peer's end goes on sending
  // from where it was; tracking from 0 would hold all of it behind a gap
  // that never fills, and consumption reported from 0 would grant it no
  // credit. Called on an entry not yet published.
  void resume_receive(uint64_t stream_id, StreamEntry& e);
  // Drops the oldest resume points past the bound; under resume_mu_.
  void bound_resume_points();
  friend class StreamSendPermit;
  StreamTable(uint64_t session_id, bool default_reliable, std::shared_ptr<const Clock> clock);
  std::shared_ptr<StreamEntry> new_entry(bool reliable, uint64_t mode_window, uint32_t credit_window,
                                         uint8_t weight);
  std::shared_ptr<StreamEntry> entry_of(const StreamSendPermit& p) const;

  const uint64_t session_id_;
  const bool default_reliable_;
  std::shared_ptr<const Clock> clock_;
  std::atomic<uint64_t> next_generation_{1};
  std::atomic<uint64_t> inbox_count_{0};
  ShardedMap<uint64_t, std::shared_ptr<StreamEntry>, std::hash<uint64_t>, true> streams_;
  ShardedMap<uint64_t, uint64_t> tombstones_;
  std::mutex resume_mu_;
  std::atomic<bool> gave_up_unsettled_{false};
  // What each closed stream reached, and the order they closed in (oldest
  // first) for the bound. A point goes once both halves are taken.
  struct ResumePoint {
    uint64_t send_next = 0;  // 0: nothing to take
    bool receive = false;
    uint64_t receive_next = 0;
    uint64_t consumed = 0;
    // What the closed stream sent and had not settled, and the events it
    // had counted given up: the stream opened again goes on with them.
    std::vector<ReliabilityMode::Unsettled> unsettled;
    uint64_t given_up = 0;
  };
  std::map<uint64_t, ResumePoint> resume_points_;  // guarded by resume_mu_
  std::deque<uint64_t> resume_order_;           // guarded by resume_mu_
  SendRoomSignal send_room_;
};

}  // namespace orv::wire
