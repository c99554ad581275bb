// Per-stream reliability: pure bookkeeping of what was sent and received,
// what to acknowledge and what to retransmit. Never touches the network; the
// node's stream loops frame and send its answers.
//
// Not synchronised: the stream entry's mode lock serialises every call.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "wire/shared_bytes.h"

namespace orv::wire {

// The header fields at offsets 10 and 48 a packet was sent with when they
// were not the session's defaults (a channel event carries the channel key
// and the publisher's origin hash there).
struct SentHeaderWords {
  uint16_t at_10 = 0;
  uint64_t at_48 = 0;
};

// What the sender keeps of a sent packet; the mode reads only `sequence`.
// A stream packet keeps its events, so a retransmission can be sealed
// afresh (the receiver's replay window refuses the original datagram), and
// the header words it was first sent with, so the copy reads the same.
struct SentPacket {
  uint64_t sequence = 0;
  SharedBytes packet;
  uint64_t stream_id = 0;
  uint8_t flags = 0;
  std::vector<SharedBytes> events;
  std::optional<SentHeaderWords> header_words;
  // The send credit the packet was charged, written off if it is abandoned,
  // or pushed out of a full queue and then reported missing.
  uint32_t charge = 0;
};
using SentPacketRef = std::shared_ptr<const SentPacket>;

// A half-open range [start, end) of sequence numbers.
struct SeqRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const SeqRange&) const = default;
};

struct AckBitmap {
  uint64_t cumulative = 0;  // the receiver's next expected sequence (itself missing)
  uint64_t missing = 0;     // bit i: sequence cumulative + 1 + i is missing
  bool operator==(const AckBitmap&) const = default;
};

class ReliabilityMode {
 public:
  virtual ~ReliabilityMode() = default;

  // `window` in packets. Uses the system clock unless given another.
  static std::unique_ptr<ReliabilityMode> make(bool reliable, uint64_t window,
                                               std::shared_ptr<const Clock> clock = nullptr);

  virtual void on_send(SentPacketRef packet) = 0;
  virtual bool on_receive(uint64_t seq) = 0;
  virtual bool is_reliable() const = 0;
  virtual std::optional<AckBitmap> ack_bitmap() const = 0;
  virtual bool take_gap_flag() = 0;
  // A loss report: what to send again now.
  virtual std::vector<SentPacketRef> on_nack(uint64_t cumulative, uint64_t missing) = 0;
  virtual std::vector<SentPacketRef> collect_timeouts() = 0;
  // A loss report that names a packet whose copy is still within its repeat
  // pause is kept: unless a later report stops naming it, the copy goes when
  // the pause ends rather than at the next report, which a stalled sender
  // may not get before the receiver's periodic one. `arm_repeat` returns the
  // wait until the first such copy is due, once (nothing while a wake-up is
  // already armed, or nothing is kept); `collect_repeats` takes the copies
  // due now, and sets `next` to the wait for the rest (disarming when none
  // is left).
  virtual std::optional<uint64_t> arm_repeat() = 0;
  // After a cumulative acknowledgement of `ack`: the receiver still expects
  // `ack` itself. When that packet left long enough before (its copy had
  // time to be seen arriving, as for a repeated loss report), or before a
  // copy that has arrived since, it did not arrive or was refused, and it
  // goes again now, answered as a loss report naming it would be; otherwise
  // it is kept for its pause's end (`arm_repeat`). This is what tells the
  // sender of packets the receiver refused while its reorder buffer was
  // full: no loss report can name them, as nothing after them was taken in.
  // A packet a report named that an arrived copy overtook goes now too.
  virtual std::vector<SentPacketRef> resend_still_expected(uint64_t ack) = 0;
  virtual std::vector<SentPacketRef> collect_repeats(std::optional<uint64_t>& next) = 0;
  virtual bool take_gave_up_flag() = 0;
  // The credit charged for packets abandoned since the last call.
  virtual uint64_t take_abandoned_charge() = 0;
  // The events of packets given up since the last call because their
  // attempts went unanswered. Not every abandoned charge is one: a packet
  // pushed out of a full queue may still have arrived, and is not counted.
  virtual uint64_t take_given_up_events() = 0;
  // The packets given up so since the last call, with their events, and
  // those pushed out of a full queue that the peer then reported missing
  // (or that an unasked empty packet may close as a hole): what waits for
  // those events on this side (an RPC upload that sent them) must not end
  // as if they had arrived. Taken under the lock that orders the empty
  // packets closing their holes after it.
  virtual std::vector<SentPacketRef> take_given_up_packets() = 0;
  virtual uint64_t next_expected() const = 0;
  virtual std::optional<uint64_t> last_cumulative_ack() const = 0;
  virtual std::optional<uint64_t> highest_abandoned() const = 0;
  virtual void on_cumulative_ack(uint64_t ack) = 0;
  virtual void on_range_ack(uint64_t ack, std::span<const SeqRange> ranges) = 0;
  virtual std::vector<SeqRange> ack_ranges(size_t max) const = 0;
  virtual bool can_send() const = 0;
  virtual std::optional<uint64_t> send_window_left() const = 0;
  virtual bool has_unacked() const = 0;
  virtual void reset_receive() = 0;
  virtual std::optional<uint64_t> receive_position() const = 0;
  virtual void set_receive_position(uint64_t seq) = 0;
  virtual bool advance_receive_to(uint64_t seq) = 0;
  virtual bool has_gaps() const = 0;
  virtual std::string_view name() const = 0;
  // A sequence this side will never send again: given up, pushed out of a
  // full queue, or reserved and never sent. The receiver would wait for it
  // for good unless the hole is closed.
  virtual void forget_sequence(uint64_t seq) = 0;
  // Of the sequences a loss report names (c, then c + 1 + i for each bit i
  // of the map), those forgotten: the sender closes each with an empty
  // packet of that sequence. A packet pushed out of a full queue that the
  // report names never arrived, so its charge is written off by that
  // report (`on_nack`).
  virtual std::vector<uint64_t> forgotten_in(uint64_t cumulative, uint64_t missing) const = 0;
  // The given-up sequences the peer has not acknowledged past, at most
  // `max` of the lowest, once every longest timeout after a give-up: closed
  // with empty packets unasked. Without them a peer that lost the stream's
  // last packets and the reset, the path being down, never learns of the
  // hole, and whatever waits for those events waits for good.
  virtual std::vector<uint64_t> collect_forgotten_repeats(size_t max) = 0;
  // A sequence a closing stream leaves unsettled: a packet sent and not
  // acknowledged, or a sequence forgotten and not acknowledged (no packet).
  struct Unsettled {
    uint64_t sequence = 0;
    SentPacketRef packet;
  };
  virtual std::vector<Unsettled> unsettled() const = 0;
  // What a closed stream under this id left unsettled, taken over by the
  // stream opened again on it: its packets are sent again until the peer
  // acknowledges them or they are given up (and counted) as any of this
  // stream's own; its forgotten sequences stay forgotten, so their holes
  // close. The packets' credit was the closed stream's and is not charged
  // again.
  virtual void take_over_unsettled(std::span<const Unsettled> left) = 0;
};

class FireAndForget final : public ReliabilityMode {
 public:
  void on_send(SentPacketRef) override {}
  bool on_receive(uint64_t seq) override;
  bool is_reliable() const override { return false; }
  std::optional<AckBitmap> ack_bitmap() const override { return std::nullopt; }
  bool take_gap_flag() override { return false; }
  std::vector<SentPacketRef> on_nack(uint64_t, uint64_t) override { return {}; }
  std::vector<SentPacketRef> collect_timeouts() override { return {}; }
  std::optional<uint64_t> arm_repeat() override { return std::nullopt; }
  std::vector<SentPacketRef> resend_still_expected(uint64_t) override { return {}; }
  std::vector<SentPacketRef> collect_repeats(std::optional<uint64_t>& next) override {
    next.reset();
    return {};
  }
  bool take_gave_up_flag() override { return false; }
  uint64_t take_abandoned_charge() override { return 0; }
  uint64_t take_given_up_events() override { return 0; }
  std::vector<SentPacketRef> take_given_up_packets() override { return {}; }
  uint64_t next_expected() const override { return 0; }
  std::optional<uint64_t> last_cumulative_ack() const override { return std::nullopt; }
  std::optional<uint64_t> highest_abandoned() const override { return std::nullopt; }
  void on_cumulative_ack(uint64_t) override {}
  void on_range_ack(uint64_t, std::span<const SeqRange>) override {}
  std::vector<SeqRange> ack_ranges(size_t) const override { return {}; }
  bool can_send() const override { return true; }
  std::optional<uint64_t> send_window_left() const override { return std::nullopt; }
  bool has_unacked() const override { return false; }
  void reset_receive() override;
  std::optional<uint64_t> receive_position() const override;
  void set_receive_position(uint64_t) override {}
  bool advance_receive_to(uint64_t) override { return false; }
  bool has_gaps() const override { return false; }
  std::string_view name() const override { return "fire-and-forget"; }
  void forget_sequence(uint64_t) override {}
  std::vector<uint64_t> forgotten_in(uint64_t, uint64_t) const override { return {}; }
  std::vector<uint64_t> collect_forgotten_repeats(size_t) override { return {}; }
  std::vector<Unsettled> unsettled() const override { return {}; }
  void take_over_unsettled(std::span<const Unsettled>) override {}

 private:
  uint64_t next_expected_ = 0;
  bool received_anything_ = false;
};

class ReliableStream final : public ReliabilityMode {
 public:
  static constexpr size_t kMaxRanges = 32;
  static constexpr uint8_t kRetryLimit = 7;
  static constexpr uint64_t kInitialRtoNs = 50'000'000;
  static constexpr uint64_t kMinRtoNs = 10'000'000;
  static constexpr uint64_t kMaxRtoNs = 2'000'000'000;
  // The least time from a packet's first send to its give-up: every attempt
  // at the shortest timeout, each wait twice the last, and the last wait.
  static constexpr uint64_t kLeastGiveUpNs = kMinRtoNs * ((uint64_t{2} << kRetryLimit) - 1);
  // What the receiver's acknowledgements may lag behind an arrival.
  static constexpr uint64_t kAckDelayNs = 1'000'000;
  // The shortest pause before a packet already sent again is sent again for
  // a loss report that names it once more.
  static constexpr uint64_t kMinRepeatNs = 2'000'000;
  // The least a packet's copy must have left before one that arrived for
  // the copy to count as lost: what the path may reorder, and what a copy's
  // send may lag the moment it was counted as sent.
  static constexpr uint64_t kMinReorderNs = 250'000;

  ReliableStream(uint64_t window, std::shared_ptr<const Clock> clock);

  void on_send(SentPacketRef packet) override;
  bool on_receive(uint64_t seq) override;
  bool is_reliable() const override { return true; }
  std::optional<AckBitmap> ack_bitmap() const override;
  bool take_gap_flag() override { return std::exchange(new_gap_, false); }
  // Each loss report is answered with what it names: a loss named for the
  // first time at once, a packet already sent again only once its copy had
  // time to arrive (the repeat pause), so a lost copy costs no timeout. A
  // report older than one already acted on is stale.
  std::vector<SentPacketRef> on_nack(uint64_t cumulative, uint64_t missing) override;
  std::vector<SentPacketRef> collect_timeouts() override;
  std::optional<uint64_t> arm_repeat() override;
  std::vector<SentPacketRef> resend_still_expected(uint64_t ack) override;
  std::vector<SentPacketRef> collect_repeats(std::optional<uint64_t>& next) override;
  bool take_gave_up_flag() override { return std::exchange(gave_up_, false); }
  uint64_t take_abandoned_charge() override { return std::exchange(abandoned_charge_, 0); }
  uint64_t take_given_up_events() override { return std::exchange(given_up_events_, 0); }
  std::vector<SentPacketRef> take_given_up_packets() override { return std::exchange(given_up_packets_, {}); }
  uint64_t next_expected() const override { return next_expected_; }
  std::optional<uint64_t> last_cumulative_ack() const override { return last_cumulative_ack_; }
  std::optional<uint64_t> highest_abandoned() const override { return highest_abandoned_; }
  void on_cumulative_ack(uint64_t ack) override;
  void on_range_ack(uint64_t ack, std::span<const SeqRange> ranges) override;
  std::vector<SeqRange> ack_ranges(size_t max) const override;
  bool can_send() const override { return cwnd_ > double(unacked_.size()); }
  std::optional<uint64_t> send_window_left() const override;
  bool has_unacked() const override { return !unacked_.empty(); }
  void reset_receive() override;
  std::optional<uint64_t> receive_position() const override { return next_expected_; }
  void set_receive_position(uint64_t seq) override;
  bool advance_receive_to(uint64_t seq) override;
  bool has_gaps() const override { return !ranges_.empty(); }
  std::string_view name() const override { return "reliable"; }
  void forget_sequence(uint64_t seq) override;
  std::vector<uint64_t> forgotten_in(uint64_t cumulative, uint64_t missing) const override;
  std::vector<uint64_t> collect_forgotten_repeats(size_t max) override;
  std::vector<Unsettled> unsettled() const override;
  void take_over_unsettled(std::span<const Unsettled> left) override;
  // Forgotten sequences are kept until acknowledged, at most this many.
  static constexpr size_t kMaxForgotten = 16384;
  // How far ahead of the next expected sequence a packet may arrive before
  // the receiver gives up on what is missing a window behind it: the largest
  // window a sender keeps (a stream's mode window is at most this many
  // packets, whatever the receiver's own), so nothing the sender may still
  // retransmit is ever given up. The sender keeps what it has in flight
  // within this span of sequences.
  static constexpr uint64_t kReceiveReach = 16384;

  // Counters and estimator state, for statistics and tests.
  uint64_t out_of_order() const { return out_of_order_; }
  // Packets that arrived more than the receive window ahead of the next
  // expected sequence and moved the window forward.
  uint64_t beyond_window() const { return beyond_window_; }
  // Sequences given up as lost by the receiver when the window moved past them.
  uint64_t lost() const { return lost_; }
  uint64_t too_many_ranges() const { return too_many_ranges_; }
  uint64_t peer_acknowledged() const { return peer_acknowledged_; }
  uint64_t evicted() const { return evicted_; }
  uint64_t rto_ns() const { return rto_ns_; }
  uint64_t rtt_var_ns() const { return rtt_var_ns_; }
  std::optional<uint64_t> srtt_ns() const { return srtt_ns_; }
  double cwnd() const { return cwnd_; }
  double ssthresh() const { return ssthresh_; }
  uint64_t window() const { return window_; }
  size_t unacked_count() const { return unacked_.size(); }
  const std::deque<SeqRange>& received_ranges() const { return ranges_; }

 private:
  struct Unacked {
    uint64_t sent_at_ns;
    SentPacketRef packet;
    uint8_t retries;
    // Timeouts in a row with nothing heard from the peer since the attempt.
    uint8_t silent = 0;
    // The latest loss report that spoke of it named it missing while its
    // copy was within the repeat pause.
    bool named = false;
  };
  uint64_t now() const { return clock_->monotonic_ns(); }
  void update_rto(uint64_t sample_ns);
  void grow_cwnd();
  // Declares every sequence below `seq` that has not arrived as lost.
  void give_up_below(uint64_t seq);
  uint64_t timeout_of(const Unacked& e) const;
  // A packet sent again is not sent again for a repeated loss report
  // before this long, the time its copy needs to be seen arriving.
  uint64_t repeat_after_ns() const;
  // How long after its last copy a packet may go again for a loss report.
  // Sends `e` again now: its copy goes into `out`, and it waits afresh.
  void resend(Unacked& e, uint64_t t, std::vector<SentPacketRef>& out);
  // Copies sent again for a loss halve the window, as a loss report does.
  void halve_after_loss(const std::vector<SentPacketRef>& resent);
  uint64_t repeat_wait_of(const Unacked& e, uint64_t repeat_after) const;
  // The wait until the first kept repeat is due, if any is kept.
  std::optional<uint64_t> next_repeat_in(uint64_t t) const;
  bool repeat_armed_ = false;
  // Whether a packet sent after this entry's last copy (by more than what
  // the path may reorder) was acknowledged: then the copy is lost.
  bool overtaken(const Unacked& e) const;
  void note_delivered(const Unacked& e);
  // When the newest copy acknowledged so far left.
  std::optional<uint64_t> delivered_sent_at_ns_;

  std::optional<uint64_t> last_nack_;
  std::optional<uint64_t> last_cumulative_ack_;
  std::optional<uint64_t> highest_abandoned_;
  uint64_t abandoned_charge_ = 0;
  uint64_t given_up_events_ = 0;
  std::vector<SentPacketRef> given_up_packets_;
  // Packets pushed out of a full queue whose fate is not known yet, by
  // sequence: given up once the peer names them missing, dropped once it
  // reports them received.
  std::map<uint64_t, SentPacketRef> unsure_;
  void give_up_unsure(uint64_t seq);
  // When the peer last reported on the stream (an acknowledgement or loss
  // report, also one that moved nothing): a packet is given up only after
  // its attempts went unanswered, not because it sat behind a gap or was
  // refused while the peer was busy. A report from behind what the peer
  // already acknowledged is not the stream this side is sending (the peer
  // closed it and late packets opened a fresh one) and does not count.
  std::optional<uint64_t> last_heard_ns_;
  void heard_at(uint64_t position) {
    if (!last_cumulative_ack_ || position >= *last_cumulative_ack_) last_heard_ns_ = now();
  }
  std::deque<SeqRange> ranges_;
  std::vector<SeqRange> peer_ranges_;
  std::deque<Unacked> unacked_;
  // Forgotten sequence to the charge of a packet pushed out of a full queue
  // whose fate is not known yet: written off when a loss report names it,
  // dropped when the peer reports it received (its consumption then covers it).
  std::map<uint64_t, uint32_t> forgotten_;
  void forget_sequence(uint64_t seq, uint32_t unsettled_charge);
  // Drops a forgotten entry, writing off what it still held.
  void drop_forgotten_oldest();
  uint64_t rto_ns_ = kInitialRtoNs;
  uint64_t rtt_var_ns_ = 0;
  std::optional<uint64_t> srtt_ns_;
  uint64_t next_expected_ = 0;
  uint64_t out_of_order_ = 0;
  uint64_t beyond_window_ = 0;
  uint64_t lost_ = 0;
  uint64_t too_many_ranges_ = 0;
  uint64_t peer_acknowledged_ = 0;
  uint64_t window_;
  uint64_t evicted_ = 0;
  double cwnd_ = 32.0;
  double ssthresh_;
  bool new_gap_ = false;
  bool gave_up_ = false;
  // When the given-up sequences are next closed unasked; 0 until a give-up.
  uint64_t forgotten_repeat_at_ns_ = 0;
  // One past the highest sequence sent.
  uint64_t send_mark_ = 0;
  uint8_t retry_limit_ = kRetryLimit;
  std::shared_ptr<const Clock> clock_;
};

// Mode window in packets for a stream whose credit window is `window_bytes`:
// clamp(window_bytes / 512, 32, 16384), and 32 for an unbounded (0) window.
uint64_t mode_window_for_bytes(uint64_t window_bytes) noexcept;

// The range acknowledgement: stream id, cumulative (the receiver's next
// expected sequence), then up to 16 [start, end) pairs, all u64 LE.
std::vector<uint8_t> encode_range_ack(uint64_t stream_id, uint64_t cumulative, std::span<const SeqRange> ranges);

}  // namespace orv::wire
