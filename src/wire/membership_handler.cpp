/*
 * Turns received membership events into roster changes, policy calls and Ack answers. An event is
 * decoded and dispatched by type: a Subscribe passes the replay cache, the throttle, the channel
 * limit and the policy in that order before the roster changes, an Unsubscribe goes straight
 * through, and an Ack completes a request in the pending table. A fresh refusal goes through one
 * function that feeds both the replay cache and the throttle, which later Subscribes consult
 * first. A replayed refusal bypasses that function, so a retry is not counted twice.
 */
#include "wire/membership_handler.h"

#include <limits>

#include "common/error.h"

namespace orv::wire {

// ---- PendingAcks ----

void PendingAcks::insert(uint64_t nonce, uint64_t publisher, Completion done) {
  // The completion sits behind a shared_ptr so that apply_ack can still hold it once the entry has
  // left the table.
  pending_.insert(nonce, Pending{publisher, std::make_shared<Completion>(std::move(done))});
}

void PendingAcks::remove(uint64_t nonce) { pending_.remove(nonce); }

bool PendingAcks::apply_ack(uint64_t peer, const AckMsg& ack) {
  std::shared_ptr<Completion> done;
  // Matching the publisher and removing the entry are one table operation, so when two matching
  // Acks race only one of them obtains the completion.
  pending_.remove_if(ack.nonce, [&](const Pending& p) {
    if (p.publisher != peer) return false;
    done = p.done;
    return true;
  });
  if (!done) return false;
  // Runs after remove_if has returned, so the callback may itself insert or remove requests. An
  // entry with an empty function is still removed and reported as completed.
  if (*done) (*done)(ack.ack, ack.reason);
  return true;
}

// ---- SubscribeThrottle ----

SubscribeThrottle::SubscribeThrottle(ThrottleSettings settings, std::shared_ptr<const Clock> clock)
    : s_(settings), clock_(clock ? std::move(clock) : Clock::system()) {}

void SubscribeThrottle::record_refusal(uint64_t peer) {
  if (s_.threshold == 0xFFFF) return;
  const uint64_t now = clock_->monotonic_ns();
  entries_.with_entry_locked(
      peer, [] { return Entry{}; },
      [&](Entry& e) {
        // A window start later than now counts as no time elapsed.
        const uint64_t elapsed = e.window_start && now > *e.window_start ? now - *e.window_start : 0;
        // The window is fixed at its first refusal and does not slide: with 60 s, refusals at 0 s
        // and 59 s count as two, and one at 60 s opens a new window with count 1.
        if (!e.window_start || elapsed >= s_.window_ns) {
          e.window_start = now;
          e.count = 0;
        }
        // Saturates, because wrapping to 0 would put a blocked peer below the threshold again.
        if (e.count != 0xFFFF) ++e.count;
        if (e.count >= s_.threshold) {
          // Tested by subtraction, since a wrapped sum would give a block end that already lies in
          // the past.
          if (now > std::numeric_limits<uint64_t>::max() - s_.block_ns)
            fatal("overflow when adding duration to instant");
          e.blocked_until = now + s_.block_ns;
        }
      });
}

bool SubscribeThrottle::is_throttled(uint64_t peer) {
  if (s_.threshold == 0xFFFF) return false;
  const uint64_t now = clock_->monotonic_ns();
  bool throttled = false;
  // Asking never creates a record: only a recorded refusal does. A block
  // that has run out resets the record.
  entries_.update_locked(peer, [&](Entry& e) {
    if (!e.blocked_until) return;
    if (now < *e.blocked_until) {
      throttled = true;
      return;
    }
    // The count goes too: left at the threshold, it would let the next refusal in the same window
    // block the peer at once.
    e = Entry{};
  });
  return throttled;
}

// ---- MembershipHandler ----

MembershipHandler::MembershipHandler(MembershipSettings settings, std::shared_ptr<ChannelRoster> roster,
                                     std::shared_ptr<SubscribePolicy> policy, std::shared_ptr<AckSender> acks,
                                     std::shared_ptr<PendingAcks> pending, std::shared_ptr<const Clock> clock)
    : settings_(settings),
      roster_(std::move(roster)),
      policy_(std::move(policy)),
      acks_(std::move(acks)),
      pending_(std::move(pending)),
      clock_(clock ? std::move(clock) : Clock::system()),
      throttle_(settings.throttle, clock_) {}

void MembershipHandler::apply(uint64_t peer, std::span<const uint8_t> event) {
  auto msg = decode_membership(event);
  // The first test catches a decode error, the second an empty payload.
  if (!msg || !*msg) return;
  apply(peer, **msg);
}

void MembershipHandler::apply(uint64_t peer, const MembershipMessage& msg) {
  if (auto* s = std::get_if<SubscribeMsg>(&msg))
    subscribe(peer, *s);
  else if (auto* u = std::get_if<UnsubscribeMsg>(&msg))
    unsubscribe(peer, *u);
  else if (pending_)
    pending_->apply_ack(peer, std::get<AckMsg>(msg));
}

void MembershipHandler::unsubscribe(uint64_t peer, const UnsubscribeMsg& msg) {
  if (policy_) policy_->on_unsubscribed(peer, msg.channel);
  roster_->remove(msg.channel, peer);
  if (acks_) acks_->send_ack(peer, AckMsg{msg.nonce, true, std::nullopt});
}

void MembershipHandler::subscribe(uint64_t peer, const SubscribeMsg& msg) {
  const uint64_t now = clock_->monotonic_ns();
  const ReplayKey key{peer, msg.nonce};
  if (auto cached = replay_.get(key)) {
    // With a window of 0 the difference is never below it, so each repeat is evaluated again.
    if (now - cached->at_ns < settings_.replay_window_ns) {
      if (acks_) acks_->send_ack(peer, AckMsg{msg.nonce, false, cached->reason});
      return;
    }
    replay_.remove(key);
  }
  if (throttle_.is_throttled(peer)) return refuse(peer, msg.nonce, AckReason::RateLimited);

  auto mine = roster_->channels_of(peer);
  const bool already = mine && mine->contains(msg.channel);
  const uint64_t count = mine ? mine->size() : 0;
  // A peer at its limit may still renew a channel it holds, for example to change its queue group.
  if (!already && count >= settings_.channel_limit) return refuse(peer, msg.nonce, AckReason::TooManyChannels);

  if (policy_) {
    if (auto reason = policy_->authorize(peer, msg)) return refuse(peer, msg.nonce, *reason);
    policy_->on_accepted(peer, msg);
  }
  roster_->add(msg.channel, peer, msg.queue_group);
  throttle_.clear(peer);
  if (acks_) acks_->send_ack(peer, AckMsg{msg.nonce, true, std::nullopt});
}

void MembershipHandler::refuse(uint64_t peer, uint64_t nonce, AckReason reason) {
  const uint64_t now = clock_->monotonic_ns();
  bool room = true;
  // The sweep visits the whole cache, so it runs only at the limit. If nothing is stale, the
  // refusal is still sent but not remembered.
  if (replay_.size() >= kReplayCacheLimit) {
    replay_.retain_not(
        [&](const ReplayKey&, const Refusal& r) { return now - r.at_ns >= settings_.replay_window_ns; });
    room = replay_.size() < kReplayCacheLimit;
  }
  if (room) replay_.insert(ReplayKey{peer, nonce}, Refusal{now, reason});
  // Subscribes refused during a block are not counted; otherwise each retry would push the end of
  // the block further out.
  if (reason != AckReason::RateLimited && reason != AckReason::TooManyChannels) throttle_.record_refusal(peer);
  if (acks_) acks_->send_ack(peer, AckMsg{nonce, false, reason});
}

}  // namespace orv::wire
