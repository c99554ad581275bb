// The gate a member node's replication runtime puts on its channel's local
// appends, so that only a leader whose leadership a majority of the group
// confirms acknowledges anything, and so that its confirmed followers never
// fall more than a bounded time of appends behind.
//
// Confirmation is a lease: a follower's heartbeat echoes the stamp (the
// leader's monotonic clock) of the leader's latest heartbeat it received,
// and the leader holds its lease until the majority-th latest echoed stamp
// plus the lease length. A follower does not follow another leader until a
// leader timeout after the last heartbeat it confirmed, which is longer than
// the lease, so two leaders never hold a lease at once. A leader resumed
// after a pause finds its lease run out and refuses appends until its group
// confirms it again, or it learns of a newer leadership and steps down.
//
// Flow: every follower still in the group paces the writers: while one
// holds less than the leader appended up to the lag bound (a time, and a
// number of events) ago, by the position it confirmed (it holds every event
// below it), appends wait for it. A follower leaves the group, and stops
// holding the writers, only when it is no longer heard (no heartbeat and no
// request for a leader timeout); one merely slow holds them until it has
// caught up. When a node starts to lead, the followers it has heard lately
// hold the writers from the start, until they confirm where they are.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.h"
#include "redex/file.h"

namespace orv::redex {

struct ReplicationGateTimes {
  std::chrono::nanoseconds confirm_wait{0};  // how long an append waits for a lease
  uint64_t lag_bound_ns = 0;
  // Nor more than this many events behind: a burst faster than the
  // followers can pull stays within what they take in well under the bound.
  uint64_t lag_bound_events = ~uint64_t{0};
};

class ReplicationGate final : public AppendGate {
 public:
  ReplicationGate(std::string channel, std::shared_ptr<const Clock> clock, ReplicationGateTimes times);

  Result<void, RedexError> admit(uint64_t count) override;
  Result<void, RedexError> still_admitted() override;
  void appended(uint64_t next_seq) noexcept override;
  void admission_ended() noexcept override;

  // The runtime's side. Each wakes waiting appends.
  // `tail`: the channel's next seq now, taken when a leadership starts.
  void set_leading(bool leading, uint64_t lease_end_ns, uint64_t tail);
  // A follower's confirmed tail (it holds every event below it, as the
  // leader does); `live_until_ns` is when it counts as gone if not heard.
  void follower_at(uint64_t node, uint64_t tail, uint64_t live_until_ns);
  // A follower of this leadership was heard (a heartbeat): it stays in the
  // group until `live_until_ns`. Only one that confirmed a position counts.
  void follower_heard(uint64_t node, uint64_t live_until_ns);
  // A node heard lately that will follow this leadership: until it confirms
  // a position it counts as holding nothing, and holds the writers, until
  // `live_until_ns` at most.
  void follower_expected(uint64_t node, uint64_t live_until_ns);
  // A follower this leader cannot bring up to date: it needs events no
  // longer held here. It leaves the group and paces the writers no more,
  // which it would otherwise hold for good.
  void follower_out_of_reach(uint64_t node);
  void forget_followers();
  // Rung after an append while the runtime holds a request for new events
  // (see want_ring), to wake it.
  void on_append(std::function<void()> ring);
  void want_ring() noexcept { want_ring_.store(true, std::memory_order_release); }
  // While held, local appends wait: the replication's reads of the channel
  // (a window to send, a digest to compare) take the state lock that a
  // writer appending flat out would otherwise keep them from for long.
  class ReadPriority {
   public:
    explicit ReadPriority(ReplicationGate* gate) : gate_(gate) {
      if (gate_) gate_->hold_writers();
    }
    ~ReadPriority() {
      if (gate_ && gate_->readers_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Under the lock: an append about to wait must not miss the wake-up.
        { std::lock_guard lock(gate_->mu_); }
        gate_->cv_.notify_all();
      }
    }
    ReadPriority(const ReadPriority&) = delete;
    ReadPriority& operator=(const ReadPriority&) = delete;

   private:
    ReplicationGate* gate_;
  };

  // How long ago the leader appended the event at `tail` (0 when `tail` is
  // the leader's next seq or beyond).
  uint64_t lag_ns(uint64_t tail) const;
  bool leading() const;
  uint64_t lease_end_ns() const;
  // Whether the follower counts in the group now (its lag paces the writers).
  bool in_group(uint64_t node) const;
  // Whether every follower in the group now holds every event below
  // `next_seq` (one expected but not yet confirmed holds nothing).
  bool followers_hold(uint64_t next_seq) const;

  static std::string not_leader_text(const std::string& channel);
  static std::string unconfirmed_text(const std::string& channel);

 private:
  struct Follower {
    uint64_t tail = 0;
    uint64_t live_until_ns = 0;
    bool confirmed = false;  // its tail came from the follower itself
  };
  uint64_t lag_locked(uint64_t tail, uint64_t now) const;
  // Stops new local appends and waits (briefly) for the one under way.
  void hold_writers();
  Result<void, RedexError> admit_confirmed(uint64_t count);
  // Whether a follower in the group is past the lag bound; also sets where
  // the slowest of them is (mu_ held).
  bool lagging_locked(uint64_t now);
  // Takes `count` events' room under the event bound, if there is room.
  bool reserve(uint64_t count);

  const std::string channel_;
  const std::shared_ptr<const Clock> clock_;
  const ReplicationGateTimes times_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool leading_ = false;
  uint64_t lease_end_ns_ = 0;
  uint64_t next_seq_ = 0;
  // (first seq appended at or after the instant, the instant), one sample
  // a millisecond at most, pruned below the slowest follower.
  std::deque<std::pair<uint64_t, uint64_t>> samples_;
  std::map<uint64_t, Follower> followers_;
  std::function<void()> ring_;
  // Read by appends without the lock: a writer appending flat out takes it
  // about once a millisecond, not once an append.
  std::atomic<bool> leading_fast_{false};
  std::atomic<uint64_t> lease_end_fast_{0};
  std::atomic<uint64_t> checked_ns_{0};
  std::atomic<bool> lagging_{false};
  std::atomic<uint64_t> sampled_ns_{0};
  std::atomic<bool> want_ring_{false};
  std::atomic<uint32_t> readers_{0};
  std::atomic<uint32_t> writing_{0};  // local appends admitted, not yet done
  // The leader's next seq as of its last append, the events admitted and
  // not yet appended, and the slowest confirmed tail in the group (all
  // ones: none), which the event bound is checked against on each append.
  std::atomic<uint64_t> tail_{0};
  std::atomic<uint64_t> pending_{0};
  std::atomic<uint64_t> slowest_{~uint64_t{0}};
  // Ends an admitted append's turn; wakes a reader waiting for it.
  void writer_done() noexcept;
  // An append waiting for its lease or for the followers writes nothing
  // meanwhile: a reader serving those followers must not wait for it (it
  // would hold up the very window the append waits for). It steps back in
  // as an admission does, behind any reader (mu_ held for both).
  void step_aside_locked() noexcept;
  void step_back_locked(std::unique_lock<std::mutex>& lock);
};

}  // namespace orv::redex
