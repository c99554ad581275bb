#include "wire/reliability.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "common/le.h"

namespace orv::wire {

namespace {
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

bool in_ranges(std::span<const SeqRange> ranges, uint64_t seq) {
  for (const auto& r : ranges)
    if (r.start <= seq && seq < r.end) return true;
  return false;
}
}  // namespace

uint64_t mode_window_for_bytes(uint64_t window_bytes) noexcept {
  if (window_bytes == 0) return 32;
  return std::clamp<uint64_t>(window_bytes / 512, 32, 16384);
}

std::unique_ptr<ReliabilityMode> ReliabilityMode::make(bool reliable, uint64_t window,
                                                       std::shared_ptr<const Clock> clock) {
  if (!reliable) return std::make_unique<FireAndForget>();
  return std::make_unique<ReliableStream>(window, std::move(clock));
}

// ---- FireAndForget ----

bool FireAndForget::on_receive(uint64_t seq) {
  if (seq == next_expected_) ++next_expected_;
  received_anything_ = true;
  return true;
}

void FireAndForget::reset_receive() {
  next_expected_ = 0;
  received_anything_ = false;
}

std::optional<uint64_t> FireAndForget::receive_position() const {
  if (!received_anything_) return std::nullopt;
  return next_expected_;
}

// ---- ReliableStream ----

ReliableStream::ReliableStream(uint64_t window, std::shared_ptr<const Clock> clock)
    : window_(window), ssthresh_(std::numeric_limits<double>::max()), clock_(std::move(clock)) {
  if (!clock_) clock_ = Clock::system();
}

void ReliableStream::set_window(uint64_t window) {
  window_ = window;
  cwnd_ = std::min(cwnd_, double(window_));
}

void ReliableStream::on_send(SentPacketRef packet) {
  while (!unacked_.empty() && unacked_.size() >= window_) {
    // Its charge stays open until the peer says whether it arrived: a
    // received packet's charge comes back with the peer's consumption, a
    // missing one's when a loss report names it.
    const SentPacket& oldest = *unacked_.front().packet;
    forget_sequence(oldest.sequence, oldest.charge);
    drop_unacked(unacked_.begin());
    evicted_ = sat_add(evicted_, 1);
  }
  send_mark_ = std::max(send_mark_, sat_add(packet->sequence, 1));
  unacked_.push_back(Unacked{now(), std::move(packet), 0});
}

std::deque<ReliableStream::Unacked>::iterator ReliableStream::drop_unacked(std::deque<Unacked>::iterator it) {
  if (it->sacked) --sacked_;
  return unacked_.erase(it);
}

void ReliableStream::give_up_below(uint64_t target) {
  uint64_t missing = target - next_expected_;
  for (const auto& r : ranges_) {
    if (r.start >= target) break;
    missing -= std::min(r.end, target) - std::max(r.start, next_expected_);
  }
  lost_ = sat_add(lost_, missing);
  advance_receive_to(target);
}

bool ReliableStream::on_receive(uint64_t seq) {
  if (seq < next_expected_) return false;
  if (seq == kU64Max) return false;  // cannot be the start of a [start, end) range
  if (seq == next_expected_) {
    next_expected_ = seq + 1;
    if (!ranges_.empty() && ranges_.front().start == next_expected_) {
      next_expected_ = ranges_.front().end;
      ranges_.pop_front();
    }
    return true;
  }
  // Measured against the largest window any sender keeps, not this side's
  // own: the peer may have opened the stream far wider, and giving up on
  // what it still retransmits would lose those packets for good.
  const uint64_t w = kReceiveReach;
  if (seq - next_expected_ > w) {
    // The sender keeps what it has in flight within a window of sequences,
    // so nothing this far behind `seq` can still be retransmitted: waiting
    // for it would stall the stream for good. Count the holes as lost and
    // move on.
    ++beyond_window_;
    give_up_below(seq - w);
    return on_receive(seq);
  }
  // The last range whose start <= seq.
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), seq,
                                [](uint64_t s, const SeqRange& r) { return s < r.start; });
  if (after != ranges_.begin()) {
    auto it = std::prev(after);
    if (seq < it->end) return false;
    if (seq == it->end) {
      it->end = seq + 1;
      if (after != ranges_.end() && after->start == seq + 1) {
        it->end = after->end;
        ranges_.erase(after);
      }
      ++out_of_order_;
      return true;
    }
  }
  if (after != ranges_.end() && after->start == seq + 1) {
    after->start = seq;
    ++out_of_order_;
    return true;
  }
  if (ranges_.size() >= kMaxRanges) {
    ++too_many_ranges_;
    return false;
  }
  ranges_.insert(after, SeqRange{seq, seq + 1});
  new_gap_ = true;
  ++out_of_order_;
  return true;
}

std::optional<AckBitmap> ReliableStream::ack_bitmap() const {
  if (ranges_.empty()) return std::nullopt;
  const uint64_t base = next_expected_;
  uint64_t received = 0;
  bool beyond = false;
  for (const auto& r : ranges_) {
    // Positions i cover sequences base + 1 + i for i in 0..63.
    if (r.end - 1 > sat_add(base, 64)) beyond = true;
    uint64_t lo = std::max(r.start, sat_add(base, 1));
    uint64_t hi = std::min(r.end, sat_add(base, 65));
    for (uint64_t s = lo; s < hi; ++s) received |= uint64_t{1} << (s - base - 1);
  }
  if (received == 0) return AckBitmap{base, kU64Max};
  uint64_t missing = ~received;
  if (!beyond) {
    int highest = 63 - std::countl_zero(received);
    missing &= highest == 0 ? 0 : (uint64_t{1} << highest) - 1;
  }
  return AckBitmap{base, missing};
}

void ReliableStream::update_rto(uint64_t r) {
  if (!srtt_ns_) {
    srtt_ns_ = r;
    rtt_var_ns_ = r / 2;
  } else {
    uint64_t s = *srtt_ns_;
    uint64_t diff = s > r ? s - r : r - s;
    rtt_var_ns_ = (3 * rtt_var_ns_ + diff) / 4;
    srtt_ns_ = (7 * s + r) / 8;
  }
  uint64_t rto = sat_add(*srtt_ns_, rtt_var_ns_ > kU64Max / 4 ? kU64Max : 4 * rtt_var_ns_);
  rto_ns_ = std::clamp(rto, kMinRtoNs, kMaxRtoNs);
  recent_rtt_ns_[recent_next_] = r;
  recent_next_ = (recent_next_ + 1) % kRecentSamples;
  recent_count_ = std::min(recent_count_ + 1, kRecentSamples);
}

uint64_t ReliableStream::path_rtt_ns() const {
  uint64_t least = srtt_ns_.value_or(kU64Max);
  for (size_t i = 0; i < recent_count_; ++i) least = std::min(least, recent_rtt_ns_[i]);
  return least;
}

void ReliableStream::grow_cwnd() {
  if (cwnd_ < ssthresh_)
    cwnd_ += 1.0;
  else
    cwnd_ += 1.0 / cwnd_;
  cwnd_ = std::min(cwnd_, double(window_));
}

void ReliableStream::on_cumulative_ack(uint64_t ack) {
  heard_at(ack);
  acknowledge_below(ack, true);
}

void ReliableStream::acknowledge_below(uint64_t ack, bool sample) {
  last_cumulative_ack_ = std::max(last_cumulative_ack_.value_or(0), ack);
  const uint64_t t = now();
  // The round trip is the newest packet's, and only while nothing the
  // acknowledgement covers was sent again: a packet that waited at the
  // receiver behind a lost one, or whose own acknowledgement came only with
  // a copy's, would count the recovery as path delay and stretch every timer.
  std::optional<uint64_t> newest_seq, newest_sent_ns;
  bool clean = true;
  size_t removed = 0;
  for (auto it = unacked_.begin(); it != unacked_.end();) {
    if (it->packet->sequence < ack) {
      // Sent again, or reported received long before this acknowledgement.
      if (it->retries != 0 || it->probed != 0 || it->sacked) clean = false;
      if (!newest_seq || it->packet->sequence > *newest_seq) {
        newest_seq = it->packet->sequence;
        newest_sent_ns = it->sent_at_ns;
      }
      it = drop_unacked(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (sample && clean && newest_sent_ns && t >= *newest_sent_ns) update_rto(t - *newest_sent_ns);
  for (size_t i = 0; i < removed; ++i) grow_cwnd();
  if (last_nack_ && *last_nack_ < ack) last_nack_.reset();
  if (recovery_until_ && ack >= *recovery_until_) recovery_until_.reset();
  forgotten_.erase(forgotten_.begin(), forgotten_.lower_bound(ack));
}

void ReliableStream::on_range_ack(uint64_t ack, std::span<const SeqRange> ranges) {
  on_cumulative_ack(ack);
  peer_ranges_.assign(ranges.begin(), ranges.end());
  const uint64_t t = now();
  std::optional<uint64_t> sample;
  size_t removed = 0;
  for (auto it = unacked_.begin(); it != unacked_.end();) {
    if (in_ranges(peer_ranges_, it->packet->sequence)) {
      if (it->retries == 0 && it->probed == 0 && !it->sacked) sample = t - it->sent_at_ns;
      it = drop_unacked(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (sample) update_rto(*sample);
  for (auto it = forgotten_.begin(); it != forgotten_.end();)
    it = in_ranges(peer_ranges_, it->first) ? forgotten_.erase(it) : std::next(it);
  size_t grow = std::min<size_t>(removed, std::max<size_t>(size_t(std::trunc(cwnd_)), 1));
  for (size_t i = 0; i < grow; ++i) grow_cwnd();
}

std::vector<SeqRange> ReliableStream::ack_ranges(size_t max) const {
  size_t n = std::min(max, ranges_.size());
  return std::vector<SeqRange>(ranges_.begin(), ranges_.begin() + ptrdiff_t(n));
}

uint64_t ReliableStream::timeout_of(const Unacked& e) const {
  unsigned shift = std::min<unsigned>(e.retries, 16);
  uint64_t timeout = rto_ns_ > (kU64Max >> shift) ? kU64Max : rto_ns_ << shift;
  return std::min(timeout, kMaxRtoNs);
}

uint64_t ReliableStream::probe_after_ns() const {
  // Without a round-trip sample there is nothing to set a probe by before
  // the retransmission timer itself.
  if (!srtt_ns_) return kU64Max;
  const uint64_t rtt = path_rtt_ns();
  return std::max(sat_add(sat_add(rtt, rtt), kAckDelayNs), kMinProbeNs);
}

uint64_t ReliableStream::repeat_after_ns() const {
  if (!srtt_ns_) return std::max(rto_ns_, kMinRepeatNs);
  const uint64_t rtt = path_rtt_ns();
  return std::max(sat_add(sat_add(rtt, rtt / 2), kAckDelayNs), kMinRepeatNs);
}

// The newest packet, unanswered for about two round trips since it (or its
// last probe) went out: nothing sent after it can reveal its loss (or the
// loss of its acknowledgement), so a copy goes out before the
// retransmission timer, up to kMaxProbes times.
bool ReliableStream::probe_due(const Unacked& tail, uint64_t t) const {
  if (tail.probed >= kMaxProbes || tail.retries != 0 || tail.sacked) return false;
  const uint64_t after = probe_after_ns();
  return after < timeout_of(tail) && t - tail.sent_at_ns >= after;
}

void ReliableStream::cut_window(bool to_floor) {
  if (recovery_until_ && last_cumulative_ack_.value_or(0) < *recovery_until_) return;
  recovery_until_ = send_mark_;
  ++window_cuts_;
  if (to_floor) {
    ssthresh_ = std::max(cwnd_ / 2.0, 2.0);
    cwnd_ = 2.0;
  } else {
    // A reported loss came with later packets delivered: the path works,
    // and on a lossy one halving to 2 under every loss would leave a
    // packet or two in flight. Halved, but not below kLossCutFloor.
    const double floor = std::min({kLossCutFloor, cwnd_, double(window_)});
    cwnd_ = ssthresh_ = std::max({cwnd_ / 2.0, floor, 2.0});
  }
}

std::vector<SentPacketRef> ReliableStream::on_nack(uint64_t c, uint64_t m) {
  std::vector<SentPacketRef> out;
  heard_at(c);
  // Everything below the first missing sequence arrived: the report is an
  // acknowledgement of it too, so a lost acknowledgement costs no timeout.
  // Its timing is the timer side's, no round-trip sample.
  acknowledge_below(c, false);
  if (!last_nack_ || c > *last_nack_) last_nack_ = c;
  const uint64_t t = now();
  const uint64_t repeat_after = repeat_after_ns();
  auto retransmit = [&](uint64_t seq) {
    // Below a cumulative value the peer reported, everything arrived: this
    // report is older than one already acted on.
    if (seq < *last_nack_) return;
    if (in_ranges(peer_ranges_, seq)) {
      peer_acknowledged_ = sat_add(peer_acknowledged_, 1);
      return;
    }
    for (auto& e : unacked_) {
      if (e.packet->sequence != seq) continue;
      // Named missing after all: the peer no longer holds it.
      if (e.sacked) {
        e.sacked = false;
        --sacked_;
      }
      // A first report of the loss is answered at once. A report naming
      // a packet already sent again is answered only once that copy had
      // time to arrive: the report may predate it, or the copy was lost
      // too and waiting for the doubled timer would stall the stream.
      //
      // A packet past its retry limit is still sent again, a timeout apart:
      // the report shows the peer alive and still without it. Copies the
      // peer refused for now (held back behind an earlier gap) spend the
      // limit without any loss on the path, and left to the longest timer
      // every such packet would cost seconds once it reached the front.
      const bool spent = e.retries >= retry_limit_;
      const uint64_t wait = spent ? std::max(repeat_after, rto_ns_) : repeat_after;
      if ((spent || e.retries > 0 || e.probed != 0) && t - e.sent_at_ns < wait) return;
      out.push_back(e.packet);
      if (!spent) ++e.retries;
      e.sent_at_ns = t;
      return;
    }
  };
  // A packet pushed out of the full queue that the peer names missing never
  // arrived: its charge will never come back as consumed.
  auto settle_forgotten = [&](uint64_t seq) {
    if (seq < *last_nack_) return;
    auto it = forgotten_.find(seq);
    if (it == forgotten_.end() || it->second == 0) return;
    abandoned_charge_ = sat_add(abandoned_charge_, it->second);
    it->second = 0;
  };
  retransmit(c);
  settle_forgotten(c);
  for (int i = 0; i < 64; ++i) {
    if (!(m & (uint64_t{1} << i))) continue;
    const uint64_t seq = sat_add(sat_add(c, 1), uint64_t(i));
    retransmit(seq);
    settle_forgotten(seq);
  }
  if (c >= *last_nack_) mark_reported_received(c, m, t);
  if (!out.empty()) cut_window(false);
  return out;
}

void ReliableStream::mark_reported_received(uint64_t c, uint64_t m, uint64_t t) {
  // Bit i stands for c + 1 + i. The receiver names the missing ones below
  // the highest it holds, so every bit clear up to one past the highest
  // named one is a packet it holds; past that the report says nothing.
  const int top = m == 0 ? -1 : 63 - std::countl_zero(m);
  if (top == 63) return;
  const uint64_t first = sat_add(c, 1);
  const uint64_t last = sat_add(first, uint64_t(top + 1));  // inclusive
  for (auto& e : unacked_) {
    const uint64_t seq = e.packet->sequence;
    if (e.sacked || seq < first || seq > last) continue;
    if (seq < last && (m & (uint64_t{1} << (seq - first)))) continue;
    e.sacked = true;
    e.sacked_at_ns = t;
    ++sacked_;
  }
}

std::vector<SentPacketRef> ReliableStream::collect_timeouts() {
  std::vector<SentPacketRef> out;
  const uint64_t t = now();
  bool timed_out = false;
  for (auto it = unacked_.begin(); it != unacked_.end();) {
    if (it->sacked) {
      // Held by the peer: sent again only if the gap has not closed in the
      // longest timeout (the peer forgot it), and that says nothing of
      // congestion.
      if (t - it->sacked_at_ns > kMaxRtoNs) {
        it->sacked = false;
        --sacked_;
        out.push_back(it->packet);
        it->sent_at_ns = t;
      }
      ++it;
      continue;
    }
    // A tail whose timer came before its probe (a late pass) is probed
    // first all the same: its loss alone says nothing of congestion.
    if (std::next(it) == unacked_.end() && probe_due(*it, t)) break;
    if (t - it->sent_at_ns > timeout_of(*it)) {
      timed_out = true;
      if (last_heard_ns_ && *last_heard_ns_ >= it->sent_at_ns)
        it->silent = 0;
      else if (it->silent < std::numeric_limits<uint8_t>::max())
        ++it->silent;
      if (it->retries >= retry_limit_) {
        // A peer that answered since one of the last attempts is alive: the
        // packet sat behind a gap, was refused for now, or one copy was
        // lost, and giving it up would tear a hole in the stream the
        // receiver can never close. Keep sending it at the longest timeout
        // until as many attempts in a row as the limit allows go unanswered.
        if (it->silent <= retry_limit_) {
          out.push_back(it->packet);
          it->sent_at_ns = t;
          ++it;
          continue;
        }
        gave_up_ = true;
        highest_abandoned_ = std::max(highest_abandoned_.value_or(0), it->packet->sequence);
        forget_sequence(it->packet->sequence);
        abandoned_charge_ = sat_add(abandoned_charge_, it->packet->charge);
        it = drop_unacked(it);
        continue;
      }
      out.push_back(it->packet);
      ++it->retries;
      it->sent_at_ns = t;
    }
    ++it;
  }
  if (timed_out) cut_window(true);
  // The probe is a copy, not a sign of congestion: the window stays.
  if (!unacked_.empty() && probe_due(unacked_.back(), t)) {
    auto& tail = unacked_.back();
    out.push_back(tail.packet);
    ++tail.probed;
    tail.sent_at_ns = t;
    ++probes_;
  }
  return out;
}

void ReliableStream::on_ack_sent() {
  last_ack_sent_ns_ = now();
  ack_repeats_ = 0;
}

std::optional<uint64_t> ReliableStream::ack_repeat_due_ns() const {
  if (!last_ack_sent_ns_ || ack_repeats_ >= kAckRepeats) return std::nullopt;
  return sat_add(*last_ack_sent_ns_, kAckRepeatNs << ack_repeats_);
}

bool ReliableStream::take_ack_repeat() {
  auto due = ack_repeat_due_ns();
  const uint64_t t = now();
  if (!due || t < *due) return false;
  last_ack_sent_ns_ = t;
  ++ack_repeats_;
  return true;
}

std::optional<AckBitmap> ReliableStream::periodic_loss_report() {
  if (ranges_.empty()) return std::nullopt;
  const uint64_t t = now();
  if (last_loss_report_ns_ && t - *last_loss_report_ns_ < kLossReportIntervalNs) return std::nullopt;
  last_loss_report_ns_ = t;
  return ack_bitmap();
}

std::optional<uint64_t> ReliableStream::next_due_in_ns() const {
  const uint64_t t = now();
  std::optional<uint64_t> at;
  auto due = [&](uint64_t when) { at = std::min(at.value_or(kU64Max), when); };
  for (const auto& e : unacked_)
    due(e.sacked ? sat_add(sat_add(e.sacked_at_ns, kMaxRtoNs), 1) : sat_add(sat_add(e.sent_at_ns, timeout_of(e)), 1));
  if (!unacked_.empty() && unacked_.back().probed < kMaxProbes && unacked_.back().retries == 0 && !unacked_.back().sacked &&
      probe_after_ns() < timeout_of(unacked_.back()))
    due(sat_add(unacked_.back().sent_at_ns, probe_after_ns()));
  if (!ranges_.empty()) due(last_loss_report_ns_ ? sat_add(*last_loss_report_ns_, kLossReportIntervalNs) : t);
  if (auto repeat = ack_repeat_due_ns()) due(*repeat);
  if (!at) return std::nullopt;
  return *at > t ? *at - t : 0;
}

void ReliableStream::forget_sequence(uint64_t seq) { forget_sequence(seq, 0); }

void ReliableStream::forget_sequence(uint64_t seq, uint32_t unsettled_charge) {
  if (last_cumulative_ack_ && seq < *last_cumulative_ack_) return;
  auto [it, fresh] = forgotten_.try_emplace(seq, unsettled_charge);
  if (!fresh) it->second = std::max(it->second, unsettled_charge);
  while (forgotten_.size() > kMaxForgotten) drop_forgotten_oldest();
}

void ReliableStream::drop_forgotten_oldest() {
  // Past the limit nothing can tell any more whether it arrived; its charge
  // is given back rather than lost from the window for good.
  abandoned_charge_ = sat_add(abandoned_charge_, forgotten_.begin()->second);
  forgotten_.erase(forgotten_.begin());
}

std::vector<uint64_t> ReliableStream::forgotten_in(uint64_t c, uint64_t m) const {
  std::vector<uint64_t> out;
  if (forgotten_.empty()) return out;
  if (forgotten_.contains(c)) out.push_back(c);
  for (int i = 0; i < 64; ++i) {
    if (!(m & (uint64_t{1} << i))) continue;
    const uint64_t seq = sat_add(sat_add(c, 1), uint64_t(i));
    if (forgotten_.contains(seq)) out.push_back(seq);
  }
  return out;
}

std::optional<uint64_t> ReliableStream::send_window_left() const {
  uint64_t left = window_ > unacked_.size() ? window_ - unacked_.size() : 0;
  // What is in flight also stays within the receiver's reach of sequences
  // (acknowledged ranges taken out of the middle would otherwise let it
  // spread further), so the receiver never gives up on a packet this side
  // still retransmits.
  if (!unacked_.empty()) {
    const uint64_t oldest = unacked_.front().packet->sequence;
    const uint64_t spread = send_mark_ > oldest ? send_mark_ - oldest : 0;
    left = std::min(left, spread < kReceiveReach ? kReceiveReach - spread : 0);
  }
  return left;
}

void ReliableStream::reset_receive() {
  next_expected_ = 0;
  ranges_.clear();
}

void ReliableStream::set_receive_position(uint64_t seq) {
  next_expected_ = seq;
  ranges_.clear();
}

bool ReliableStream::advance_receive_to(uint64_t seq) {
  if (seq <= next_expected_) return false;
  next_expected_ = seq;
  while (!ranges_.empty()) {
    const SeqRange r = ranges_.front();
    if (r.start > next_expected_) break;
    if (r.end > next_expected_) next_expected_ = r.end;
    ranges_.pop_front();
  }
  return true;
}

std::vector<uint8_t> encode_range_ack(uint64_t stream_id, uint64_t cumulative, std::span<const SeqRange> ranges) {
  std::vector<uint8_t> out(16 + 16 * ranges.size());
  le::put64(out.data(), stream_id);
  le::put64(out.data() + 8, cumulative);
  for (size_t i = 0; i < ranges.size(); ++i) {
    le::put64(out.data() + 16 + 16 * i, ranges[i].start);
    le::put64(out.data() + 24 + 16 * i, ranges[i].end);
  }
  return out;
}

}  // namespace orv::wire
