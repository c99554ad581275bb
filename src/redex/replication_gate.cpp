#include "redex/replication_gate.h"

#include <algorithm>
#include <utility>

namespace orv::redex {
namespace {

constexpr uint64_t kSampleEveryNs = 1'000'000;
constexpr auto kConfirmPoll = std::chrono::milliseconds(20);
constexpr auto kFlowPoll = std::chrono::milliseconds(5);
constexpr auto kHoldWait = std::chrono::milliseconds(5);

// The gate whose admitted append this thread is making, if any, and how
// many events it was admitted for.
thread_local const void* admitted_here = nullptr;
thread_local uint64_t admitted_events = 0;

constexpr uint64_t kNoFollower = ~uint64_t{0};

}  // namespace

void ReplicationGate::hold_writers() {
  readers_.fetch_add(1, std::memory_order_seq_cst);
  // An append already admitted finishes first: reading beside it would let
  // it copy the whole heap the read holds views of. A failed append never
  // reports done, so the wait is bounded.
  if (writing_.load(std::memory_order_seq_cst) == 0) return;
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kHoldWait, [&] { return writing_.load(std::memory_order_seq_cst) == 0; });
}

void ReplicationGate::step_aside_locked() noexcept {
  writing_.fetch_sub(1, std::memory_order_seq_cst);
  cv_.notify_all();
}

void ReplicationGate::step_back_locked(std::unique_lock<std::mutex>& lock) {
  for (int i = 0;; ++i) {
    writing_.fetch_add(1, std::memory_order_seq_cst);
    if (readers_.load(std::memory_order_seq_cst) == 0 || i >= 100) return;
    writing_.fetch_sub(1, std::memory_order_acq_rel);
    cv_.wait_for(lock, kFlowPoll, [&] { return readers_.load(std::memory_order_acquire) == 0; });
  }
}

void ReplicationGate::writer_done() noexcept {
  admitted_here = nullptr;
  pending_.fetch_sub(std::exchange(admitted_events, 0), std::memory_order_acq_rel);
  if (writing_.fetch_sub(1, std::memory_order_seq_cst) == 1 && readers_.load(std::memory_order_seq_cst) != 0) {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
}

ReplicationGate::ReplicationGate(std::string channel, std::shared_ptr<const Clock> clock, ReplicationGateTimes times)
    : channel_(std::move(channel)), clock_(std::move(clock)), times_(times) {}

std::string ReplicationGate::not_leader_text(const std::string& channel) {
  return "replicated channel '" + channel + "': this node does not lead its replication group; append on its leader";
}

std::string ReplicationGate::unconfirmed_text(const std::string& channel) {
  return "replicated channel '" + channel +
         "': this node's leadership is not confirmed by a majority of its replication group";
}

bool ReplicationGate::lagging_locked(uint64_t now_ns) {
  next_seq_ = std::max(next_seq_, tail_.load(std::memory_order_acquire));
  bool lagging = false;
  uint64_t slowest = kNoFollower;
  for (const auto& [node, f] : followers_) {
    if (f.live_until_ns <= now_ns) continue;
    slowest = std::min(slowest, f.tail);
    if (lag_locked(f.tail, now_ns) >= times_.lag_bound_ns) lagging = true;
  }
  slowest_.store(slowest, std::memory_order_release);
  return lagging;
}

bool ReplicationGate::reserve(uint64_t count) {
  // The count is checked with the events admitted before and not yet
  // appended, and taken in one step, so writers side by side (or a batch)
  // never carry the leader past the bound between two looks.
  const uint64_t slowest = slowest_.load(std::memory_order_acquire);
  uint64_t pending = pending_.load(std::memory_order_acquire);
  for (;;) {
    const uint64_t tail = tail_.load(std::memory_order_acquire) + pending;
    // A batch larger than the bound goes in only once the followers hold
    // everything admitted before it; any other must fit under the bound.
    const bool fits = slowest == kNoFollower || tail <= slowest ||
                      tail - slowest + count <= times_.lag_bound_events;
    if (!fits) return false;
    if (pending_.compare_exchange_weak(pending, pending + count, std::memory_order_acq_rel)) {
      admitted_events = count;
      return true;
    }
  }
}

Result<void, RedexError> ReplicationGate::admit(uint64_t count) {
  if (admitted_here == this) {
    // This thread's previous append failed and never reported done.
    writer_done();
  }
  for (int i = 0;; ++i) {
    // Each side announces itself before it looks at the other (both in one
    // total order), so a reader and a writer never both go ahead.
    writing_.fetch_add(1, std::memory_order_seq_cst);
    if (readers_.load(std::memory_order_seq_cst) == 0 || i >= 100) break;
    writing_.fetch_sub(1, std::memory_order_acq_rel);
    // Bounded: a reader holds it for one window or one digest.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kFlowPoll, [&] { return readers_.load(std::memory_order_acquire) == 0; });
  }
  admitted_here = this;
  admitted_events = 0;
  auto admitted = admit_confirmed(count);
  if (!admitted) writer_done();
  return admitted;
}

Result<void, RedexError> ReplicationGate::admit_confirmed(uint64_t count) {
  using steady = std::chrono::steady_clock;
  {
    const uint64_t now_ns = clock_->monotonic_ns();
    if (leading_fast_.load(std::memory_order_acquire) && now_ns < lease_end_fast_.load(std::memory_order_acquire)) {
      // Confirmed: the followers' lag is looked at about once a millisecond.
      const uint64_t checked = checked_ns_.load(std::memory_order_relaxed);
      if (now_ns - std::min(now_ns, checked) < kSampleEveryNs && !lagging_.load(std::memory_order_acquire) &&
          reserve(count)) {
        return {};
      }
      checked_ns_.store(now_ns, std::memory_order_relaxed);
    }
  }
  const auto confirm_by = steady::now() + times_.confirm_wait;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!leading_) return fail(RedexError::channel(not_leader_text(channel_)));
    const uint64_t now_ns = clock_->monotonic_ns();
    const auto now = steady::now();
    // The lease is looked at again after every wait for the followers: one
    // that ran out meanwhile (its followers gone quiet, a newer leader
    // elected) acknowledges nothing.
    if (now_ns >= lease_end_ns_) {
      if (now >= confirm_by) return fail(RedexError::channel(unconfirmed_text(channel_)));
      step_aside_locked();
      cv_.wait_for(lock, std::min<steady::duration>(confirm_by - now, kConfirmPoll));
      step_back_locked(lock);
      continue;
    }
    const bool lagging = lagging_locked(now_ns);
    lagging_.store(lagging, std::memory_order_release);
    if (!lagging && reserve(count)) return {};
    // A follower in the group holds the writers until it has caught up or
    // leaves the group; the lease and the followers' liveness are looked at
    // again at least every poll (their clock may not be this one).
    step_aside_locked();
    cv_.wait_for(lock, kFlowPoll);
    step_back_locked(lock);
  }
}

Result<void, RedexError> ReplicationGate::still_admitted() {
  if (leading_fast_.load(std::memory_order_acquire) &&
      clock_->monotonic_ns() < lease_end_fast_.load(std::memory_order_acquire)) {
    return {};
  }
  if (admitted_here == this) writer_done();
  std::lock_guard lock(mu_);
  return fail(RedexError::channel(leading_ ? unconfirmed_text(channel_) : not_leader_text(channel_)));
}

void ReplicationGate::appended(uint64_t next_seq) noexcept {
  // The tail first: an admitted append leaves the count of those pending
  // only once its events are in the tail.
  uint64_t tail = tail_.load(std::memory_order_acquire);
  while (tail < next_seq && !tail_.compare_exchange_weak(tail, next_seq, std::memory_order_acq_rel)) {
  }
  if (admitted_here == this) writer_done();
  const uint64_t now = clock_->monotonic_ns();
  const bool sample = now - std::min(now, sampled_ns_.load(std::memory_order_relaxed)) >= kSampleEveryNs;
  const bool ring = want_ring_.exchange(false, std::memory_order_acq_rel);
  if (!sample && !ring) return;
  std::function<void()> ringer;
  {
    std::lock_guard lock(mu_);
    if (sample) {
      sampled_ns_.store(now, std::memory_order_relaxed);
      if (followers_.empty() && samples_.size() > 1) samples_.erase(samples_.begin(), samples_.end() - 1);
      // The events since the previous sample were appended at or after it.
      samples_.emplace_back(next_seq_, now);
    }
    next_seq_ = std::max(next_seq_, next_seq);
    if (ring) ringer = ring_;
  }
  if (ringer) ringer();
}

void ReplicationGate::admission_ended() noexcept {
  if (admitted_here == this) writer_done();
}

uint64_t ReplicationGate::lag_locked(uint64_t tail, uint64_t now) const {
  if (tail >= next_seq_ && (samples_.empty() || tail >= samples_.back().first)) return 0;
  // Too many events behind counts as past the bound, however recent.
  if (next_seq_ - std::min(next_seq_, tail) > times_.lag_bound_events) return ~uint64_t{0} - 1;
  // The last sample at or below the tail: that event was appended no
  // earlier than the sample's instant.
  auto it = std::upper_bound(samples_.begin(), samples_.end(), tail,
                             [](uint64_t t, const std::pair<uint64_t, uint64_t>& s) { return t < s.first; });
  if (it == samples_.begin()) return ~uint64_t{0};  // older than anything sampled
  --it;
  return now > it->second ? now - it->second : 0;
}

uint64_t ReplicationGate::lag_ns(uint64_t tail) const {
  std::lock_guard lock(mu_);
  return lag_locked(tail, clock_->monotonic_ns());
}

void ReplicationGate::set_leading(bool leading, uint64_t lease_end_ns, uint64_t tail) {
  {
    std::lock_guard lock(mu_);
    // Only a new leadership takes the runtime's tail; after that the appends
    // tell it. A tail the runtime read while an append was under way counts
    // that append's seq, and were the append taken back, every follower
    // would look behind for good and hold the writers that could catch up.
    if (leading && !leading_) {
      // A new leadership starts its samples from its own tail.
      next_seq_ = tail;
      tail_.store(tail, std::memory_order_release);
      slowest_.store(kNoFollower, std::memory_order_release);
      samples_.clear();
      followers_.clear();
    }
    leading_ = leading;
    lease_end_ns_ = leading ? lease_end_ns : 0;
    leading_fast_.store(leading_, std::memory_order_release);
    lease_end_fast_.store(lease_end_ns_, std::memory_order_release);
  }
  cv_.notify_all();
}

void ReplicationGate::follower_at(uint64_t node, uint64_t tail, uint64_t live_until_ns) {
  {
    std::lock_guard lock(mu_);
    Follower& f = followers_[node];
    f.tail = tail;
    f.confirmed = true;
    f.live_until_ns = std::max(f.live_until_ns, live_until_ns);
    const uint64_t now = clock_->monotonic_ns();
    uint64_t slowest = next_seq_;
    for (const auto& [n, g] : followers_) {
      if (g.live_until_ns > now) slowest = std::min(slowest, g.tail);
    }
    while (samples_.size() > 1 && samples_[1].first <= slowest) samples_.pop_front();
    lagging_.store(lagging_locked(now), std::memory_order_release);
  }
  cv_.notify_all();
}

void ReplicationGate::follower_heard(uint64_t node, uint64_t live_until_ns) {
  std::lock_guard lock(mu_);
  auto it = followers_.find(node);
  if (it != followers_.end() && it->second.confirmed) {
    it->second.live_until_ns = std::max(it->second.live_until_ns, live_until_ns);
  }
}

void ReplicationGate::follower_expected(uint64_t node, uint64_t live_until_ns) {
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = followers_.try_emplace(node);
    if (!fresh) return;
    it->second.live_until_ns = live_until_ns;
    lagging_.store(lagging_locked(clock_->monotonic_ns()), std::memory_order_release);
  }
  cv_.notify_all();
}

void ReplicationGate::follower_out_of_reach(uint64_t node) {
  {
    std::lock_guard lock(mu_);
    if (followers_.erase(node) == 0) return;
    lagging_.store(lagging_locked(clock_->monotonic_ns()), std::memory_order_release);
  }
  cv_.notify_all();
}

void ReplicationGate::forget_followers() {
  {
    std::lock_guard lock(mu_);
    followers_.clear();
    lagging_.store(false, std::memory_order_release);
    slowest_.store(kNoFollower, std::memory_order_release);
  }
  cv_.notify_all();
}

void ReplicationGate::on_append(std::function<void()> ring) {
  std::lock_guard lock(mu_);
  ring_ = std::move(ring);
}

bool ReplicationGate::leading() const {
  std::lock_guard lock(mu_);
  return leading_;
}

uint64_t ReplicationGate::lease_end_ns() const {
  std::lock_guard lock(mu_);
  return lease_end_ns_;
}

bool ReplicationGate::in_group(uint64_t node) const {
  std::lock_guard lock(mu_);
  auto it = followers_.find(node);
  return it != followers_.end() && it->second.live_until_ns > clock_->monotonic_ns();
}

bool ReplicationGate::followers_hold(uint64_t next_seq) const {
  std::lock_guard lock(mu_);
  const uint64_t now = clock_->monotonic_ns();
  for (const auto& [node, f] : followers_) {
    if (f.live_until_ns > now && f.tail < next_seq) return false;
  }
  return true;
}

}  // namespace orv::redex
