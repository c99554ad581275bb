#include "redex/replication_gate.h"

#include <algorithm>

namespace orv::redex {
namespace {

constexpr uint64_t kSampleEveryNs = 1'000'000;
constexpr auto kConfirmPoll = std::chrono::milliseconds(20);
constexpr auto kFlowPoll = std::chrono::milliseconds(5);

}  // namespace

ReplicationGate::ReplicationGate(std::string channel, std::shared_ptr<const Clock> clock, ReplicationGateTimes times)
    : channel_(std::move(channel)), clock_(std::move(clock)), times_(times) {}

std::string ReplicationGate::not_leader_text(const std::string& channel) {
  return "replicated channel '" + channel + "': this node does not lead its replication group; append on its leader";
}

std::string ReplicationGate::unconfirmed_text(const std::string& channel) {
  return "replicated channel '" + channel +
         "': this node's leadership is not confirmed by a majority of its replication group";
}

Result<void, RedexError> ReplicationGate::admit(uint64_t) {
  using steady = std::chrono::steady_clock;
  const auto confirm_by = steady::now() + times_.confirm_wait;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!leading_) return fail(RedexError::channel(not_leader_text(channel_)));
    if (clock_->monotonic_ns() < lease_end_ns_) break;
    const auto now = steady::now();
    if (now >= confirm_by) return fail(RedexError::channel(unconfirmed_text(channel_)));
    cv_.wait_for(lock, std::min<steady::duration>(confirm_by - now, kConfirmPoll));
  }
  const auto flow_by = steady::now() + times_.lag_wait;
  for (;;) {
    const uint64_t now_ns = clock_->monotonic_ns();
    Follower* worst = nullptr;
    uint64_t worst_lag = 0;
    for (auto& [node, f] : followers_) {
      if (!f.in_sync || f.live_until_ns <= now_ns) continue;
      const uint64_t lag = lag_locked(f.tail, now_ns);
      if (!worst || lag > worst_lag) {
        worst = &f;
        worst_lag = lag;
      }
    }
    if (!worst || worst_lag < times_.lag_bound_ns) return {};
    const auto now = steady::now();
    if (now >= flow_by) {
      // It does not keep up even with the writers held back: it drops out
      // of the set that paces them until it has caught up again.
      worst->in_sync = false;
      return {};
    }
    cv_.wait_for(lock, std::min<steady::duration>(flow_by - now, kFlowPoll));
    if (!leading_) return fail(RedexError::channel(not_leader_text(channel_)));
  }
}

void ReplicationGate::appended(uint64_t next_seq) noexcept {
  std::function<void()> ring;
  {
    std::lock_guard lock(mu_);
    const uint64_t first = next_seq_;
    next_seq_ = std::max(next_seq_, next_seq);
    const uint64_t now = clock_->monotonic_ns();
    if (followers_.empty() && samples_.size() > 1) samples_.erase(samples_.begin(), samples_.end() - 1);
    if (samples_.empty() || now - samples_.back().second >= kSampleEveryNs) samples_.emplace_back(first, now);
    ring = ring_;
  }
  if (ring) ring();
}

uint64_t ReplicationGate::lag_locked(uint64_t tail, uint64_t now) const {
  if (tail >= next_seq_) return 0;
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
    next_seq_ = std::max(next_seq_, tail);
    if (leading && !leading_) {
      // A new leadership starts its samples from its own tail.
      next_seq_ = tail;
      samples_.clear();
      followers_.clear();
    }
    leading_ = leading;
    lease_end_ns_ = leading ? lease_end_ns : 0;
  }
  cv_.notify_all();
}

void ReplicationGate::follower_at(uint64_t node, uint64_t tail, uint64_t live_until_ns) {
  {
    std::lock_guard lock(mu_);
    Follower& f = followers_[node];
    f.tail = tail;
    f.live_until_ns = live_until_ns;
    const uint64_t now = clock_->monotonic_ns();
    if (lag_locked(tail, now) < times_.lag_bound_ns) f.in_sync = true;
    uint64_t slowest = next_seq_;
    for (const auto& [n, g] : followers_) {
      if (g.live_until_ns > now) slowest = std::min(slowest, g.tail);
    }
    while (samples_.size() > 1 && samples_[1].first <= slowest) samples_.pop_front();
  }
  cv_.notify_all();
}

void ReplicationGate::forget_followers() {
  {
    std::lock_guard lock(mu_);
    followers_.clear();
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

bool ReplicationGate::in_sync(uint64_t node) const {
  std::lock_guard lock(mu_);
  auto it = followers_.find(node);
  return it != followers_.end() && it->second.in_sync;
}

}  // namespace orv::redex
