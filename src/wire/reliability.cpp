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

void ReliableStream::on_send(SentPacketRef packet) {
  while (!unacked_.empty() && unacked_.size() >= window_) {
    // Its charge stays open until the peer says whether it arrived: a
    // received packet's charge comes back with the peer's consumption, a
    // missing one's when a loss report names it.
    const SentPacket& oldest = *unacked_.front().packet;
    forget_sequence(oldest.sequence, oldest.charge);
    if (forgotten_.contains(oldest.sequence)) unsure_.insert_or_assign(oldest.sequence, unacked_.front().packet);
    unacked_.pop_front();
    evicted_ = sat_add(evicted_, 1);
  }
  send_mark_ = std::max(send_mark_, sat_add(packet->sequence, 1));
  unacked_.push_back(Unacked{now(), std::move(packet), 0});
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
  last_cumulative_ack_ = std::max(last_cumulative_ack_.value_or(0), ack);
  const uint64_t t = now();
  std::optional<uint64_t> sample;
  size_t removed = 0;
  while (!unacked_.empty() && unacked_.front().packet->sequence < ack) {
    const Unacked& e = unacked_.front();
    if (e.retries == 0 && t >= e.sent_at_ns) sample = t - e.sent_at_ns;
    note_delivered(e);
    unacked_.pop_front();
    ++removed;
  }
  // Entries are in send order, and a sequence below the acknowledgement can
  // still sit behind a later one only if sequences were sent out of order.
  for (auto it = unacked_.begin(); it != unacked_.end();) {
    if (it->packet->sequence < ack) {
      if (it->retries == 0 && t >= it->sent_at_ns) sample = t - it->sent_at_ns;
      note_delivered(*it);
      it = unacked_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (sample) update_rto(*sample);
  for (size_t i = 0; i < removed; ++i) grow_cwnd();
  if (last_nack_ && *last_nack_ < ack) last_nack_.reset();
  forgotten_.erase(forgotten_.begin(), forgotten_.lower_bound(ack));
  unsure_.erase(unsure_.begin(), unsure_.lower_bound(ack));
}

void ReliableStream::on_range_ack(uint64_t ack, std::span<const SeqRange> ranges) {
  on_cumulative_ack(ack);
  peer_ranges_.assign(ranges.begin(), ranges.end());
  const uint64_t t = now();
  std::optional<uint64_t> sample;
  size_t removed = 0;
  for (auto it = unacked_.begin(); it != unacked_.end();) {
    if (in_ranges(peer_ranges_, it->packet->sequence)) {
      if (it->retries == 0 && t >= it->sent_at_ns) sample = t - it->sent_at_ns;
      note_delivered(*it);
      it = unacked_.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (sample) update_rto(*sample);
  for (auto it = forgotten_.begin(); it != forgotten_.end();)
    it = in_ranges(peer_ranges_, it->first) ? forgotten_.erase(it) : std::next(it);
  for (auto it = unsure_.begin(); it != unsure_.end();)
    it = in_ranges(peer_ranges_, it->first) ? unsure_.erase(it) : std::next(it);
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

uint64_t ReliableStream::repeat_after_ns() const {
  if (!srtt_ns_) return std::max(rto_ns_, kMinRepeatNs);
  return std::max(sat_add(sat_add(*srtt_ns_, *srtt_ns_ / 2), kAckDelayNs), kMinRepeatNs);
}

std::vector<SentPacketRef> ReliableStream::on_nack(uint64_t c, uint64_t m) {
  std::vector<SentPacketRef> out;
  heard_at(c);
  // What was pushed out of the full queue and is named here gets its empty
  // packet (`forgotten_in`), stale report or not.
  if (!unsure_.empty()) {
    give_up_unsure(c);
    for (int i = 0; i < 64; ++i)
      if (m & (uint64_t{1} << i)) give_up_unsure(sat_add(sat_add(c, 1), uint64_t(i)));
  }
  if (last_nack_ && c < *last_nack_) return out;  // older than one acted on
  last_nack_ = c;
  const uint64_t t = now();
  const uint64_t repeat_after = repeat_after_ns();
  // This report speaks for c and the 64 sequences after it: what it does
  // not name there has arrived (or lies past what the peer has seen), and
  // what it names is decided below.
  const uint64_t span_end = sat_add(c, 64);
  for (auto& e : unacked_)
    if (e.packet->sequence <= span_end) e.named = false;
  auto retransmit = [&](uint64_t seq) {
    if (in_ranges(peer_ranges_, seq)) {
      peer_acknowledged_ = sat_add(peer_acknowledged_, 1);
      return;
    }
    for (auto& e : unacked_) {
      if (e.packet->sequence != seq) continue;
      // A packet already sent again is named again by every report until
      // its copy arrives: it goes again only once the copy had time to be
      // seen arriving, as the report may predate it or the copy was lost.
      // The report is kept meanwhile: if no later one says the copy
      // arrived, the pause's end sends it (`collect_repeats`).
      //
      // A packet past its retry limit is still sent again, a timeout apart:
      // the report shows the peer alive and still without it. Copies the
      // peer refused for now (held back behind an earlier gap) spend the
      // limit without any loss on the path, and left to the longest timer
      // every such packet would cost seconds once it reached the front.
      const bool spent = e.retries >= retry_limit_;
      if ((spent || e.retries > 0) && t - e.sent_at_ns < repeat_wait_of(e, repeat_after) && !overtaken(e)) {
        e.named = true;
        return;
      }
      resend(e, t, out);
      return;
    }
  };
  // A packet pushed out of the full queue that the peer names missing never
  // arrived: its charge will never come back as consumed.
  auto settle_forgotten = [&](uint64_t seq) {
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
  halve_after_loss(out);
  return out;
}

void ReliableStream::resend(Unacked& e, uint64_t t, std::vector<SentPacketRef>& out) {
  out.push_back(e.packet);
  // Past the limit a copy still goes, counted no further.
  if (e.retries < retry_limit_) ++e.retries;
  e.sent_at_ns = t;
  e.named = false;
}

void ReliableStream::halve_after_loss(const std::vector<SentPacketRef>& resent) {
  if (!resent.empty()) cwnd_ = ssthresh_ = std::max(cwnd_ / 2.0, 2.0);
}

uint64_t ReliableStream::repeat_wait_of(const Unacked& e, uint64_t repeat_after) const {
  return e.retries >= retry_limit_ ? std::max(repeat_after, rto_ns_) : repeat_after;
}

std::optional<uint64_t> ReliableStream::next_repeat_in(uint64_t t) const {
  const uint64_t repeat_after = repeat_after_ns();
  std::optional<uint64_t> soonest;
  for (const auto& e : unacked_) {
    if (!e.named) continue;
    const uint64_t due = sat_add(e.sent_at_ns, repeat_wait_of(e, repeat_after));
    const uint64_t in = due > t ? due - t : 0;
    soonest = std::min(soonest.value_or(in), in);
  }
  return soonest;
}

bool ReliableStream::overtaken(const Unacked& e) const {
  if (!delivered_sent_at_ns_) return false;
  const uint64_t slack = std::max(srtt_ns_.value_or(0) / 4, kMinReorderNs);
  return sat_add(e.sent_at_ns, slack) < *delivered_sent_at_ns_;
}

void ReliableStream::note_delivered(const Unacked& e) {
  delivered_sent_at_ns_ = std::max(delivered_sent_at_ns_.value_or(0), e.sent_at_ns);
}

std::vector<SentPacketRef> ReliableStream::resend_still_expected(uint64_t ack) {
  std::vector<SentPacketRef> out;
  // An acknowledgement older than one already seen says nothing of now.
  if (last_cumulative_ack_ != ack) return out;
  const uint64_t t = now();
  const uint64_t repeat_after = repeat_after_ns();
  for (auto& e : unacked_) {
    const bool expected = e.packet->sequence == ack;
    if (!expected && !e.named) continue;
    if (in_ranges(peer_ranges_, e.packet->sequence)) continue;
    // A packet sent after this copy has arrived: the copy, sent before it
    // on the same path, is lost (or was refused), and waiting for the
    // pause would only hold the window.
    if (!overtaken(e)) {
      if (!expected) continue;
      // Not yet known lost: kept for the pause's end, which sends it
      // unless an acknowledgement or report says it arrived meanwhile.
      if (t - e.sent_at_ns < repeat_wait_of(e, repeat_after)) {
        e.named = true;
        continue;
      }
    }
    resend(e, t, out);
  }
  halve_after_loss(out);
  return out;
}

std::optional<uint64_t> ReliableStream::arm_repeat() {
  if (repeat_armed_) return std::nullopt;
  auto in = next_repeat_in(now());
  if (in) repeat_armed_ = true;
  return in;
}

std::vector<SentPacketRef> ReliableStream::collect_repeats(std::optional<uint64_t>& next) {
  std::vector<SentPacketRef> out;
  const uint64_t t = now();
  const uint64_t repeat_after = repeat_after_ns();
  for (auto& e : unacked_) {
    if (!e.named || t - e.sent_at_ns < repeat_wait_of(e, repeat_after)) continue;
    // Answered as the report would have been, had it come now.
    e.named = false;
    if (in_ranges(peer_ranges_, e.packet->sequence)) continue;
    resend(e, t, out);
  }
  halve_after_loss(out);
  next = next_repeat_in(t);
  repeat_armed_ = next.has_value();
  return out;
}

std::vector<SentPacketRef> ReliableStream::collect_timeouts() {
  std::vector<SentPacketRef> out;
  const uint64_t t = now();
  for (auto it = unacked_.begin(); it != unacked_.end();) {
    if (t - it->sent_at_ns > timeout_of(*it)) {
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
          it->named = false;
          ++it;
          continue;
        }
        gave_up_ = true;
        if (forgotten_repeat_at_ns_ == 0) forgotten_repeat_at_ns_ = sat_add(t, kMaxRtoNs);
        highest_abandoned_ = std::max(highest_abandoned_.value_or(0), it->packet->sequence);
        forget_sequence(it->packet->sequence);
        abandoned_charge_ = sat_add(abandoned_charge_, it->packet->charge);
        given_up_events_ = sat_add(given_up_events_, uint64_t(it->packet->events.size()));
        given_up_packets_.push_back(it->packet);
        it = unacked_.erase(it);
        continue;
      }
      out.push_back(it->packet);
      ++it->retries;
      it->sent_at_ns = t;
      it->named = false;
    }
    ++it;
  }
  if (!out.empty()) {
    ssthresh_ = std::max(cwnd_ / 2.0, 2.0);
    cwnd_ = 2.0;
  }
  return out;
}

void ReliableStream::forget_sequence(uint64_t seq) { forget_sequence(seq, 0); }

void ReliableStream::give_up_unsure(uint64_t seq) {
  auto it = unsure_.find(seq);
  if (it == unsure_.end()) return;
  given_up_packets_.push_back(std::move(it->second));
  unsure_.erase(it);
}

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
  give_up_unsure(forgotten_.begin()->first);
  forgotten_.erase(forgotten_.begin());
}

std::vector<uint64_t> ReliableStream::collect_forgotten_repeats(size_t max) {
  std::vector<uint64_t> out;
  if (forgotten_repeat_at_ns_ == 0) return out;
  if (forgotten_.empty()) {
    forgotten_repeat_at_ns_ = 0;
    return out;
  }
  const uint64_t t = now();
  if (t < forgotten_repeat_at_ns_) return out;
  forgotten_repeat_at_ns_ = sat_add(t, kMaxRtoNs);
  for (auto it = forgotten_.begin(); it != forgotten_.end() && out.size() < max; ++it) {
    out.push_back(it->first);
    // Its hole may close on the peer with this empty packet, unasked.
    give_up_unsure(it->first);
  }
  return out;
}

std::vector<ReliabilityMode::Unsettled> ReliableStream::unsettled() const {
  std::vector<Unsettled> out;
  out.reserve(unacked_.size() + forgotten_.size());
  for (const Unacked& u : unacked_) out.push_back({u.packet->sequence, u.packet});
  for (const auto& [seq, charge] : forgotten_) {
    (void)charge;
    out.push_back({seq, nullptr});
  }
  return out;
}

void ReliableStream::take_over_unsettled(std::span<const Unsettled> left) {
  const uint64_t t = now();
  for (const Unsettled& u : left) {
    if (!u.packet) {
      forget_sequence(u.sequence);
      continue;
    }
    auto copy = std::make_shared<SentPacket>(*u.packet);
    copy->charge = 0;
    send_mark_ = std::max(send_mark_, sat_add(copy->sequence, 1));
    unacked_.push_back(Unacked{t, std::move(copy), 0});
  }
  std::sort(unacked_.begin(), unacked_.end(),
            [](const Unacked& x, const Unacked& y) { return x.packet->sequence < y.packet->sequence; });
  // A forgotten sequence a peer with none of the later packets never
  // reports is closed unasked, as after a give-up.
  if (!forgotten_.empty() && forgotten_repeat_at_ns_ == 0) forgotten_repeat_at_ns_ = sat_add(t, kMaxRtoNs);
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
