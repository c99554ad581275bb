/*
 * Tracks when each peer was last heard and turns silence into liveness states. record_heard
 * creates or refreshes a peer's entry and brings a failed one back to Alive; pass measures the
 * silence of the entries and moves them to Suspect or Failed. Both draw a new epoch from one
 * shared counter when a peer enters or leaves Failed, so an event can later be checked with
 * is_current_epoch. Callbacks run after the walk or update of the entries has returned.
 */
#include "mesh/session/peer_liveness.h"

namespace orv::mesh {

PeerLivenessTable::PeerLivenessTable(uint64_t interval_ns, uint32_t fail_threshold, uint32_t suspect_threshold,
                                     std::shared_ptr<const Clock> clock)
    : interval_ns_(interval_ns),
      fail_threshold_(fail_threshold),
      suspect_threshold_(suspect_threshold),
      clock_(clock ? std::move(clock) : Clock::system()) {}

void PeerLivenessTable::set_callbacks(Callback on_failure, Callback on_recovery) {
  on_failure_ = std::make_shared<const Callback>(std::move(on_failure));
  on_recovery_ = std::make_shared<const Callback>(std::move(on_recovery));
}

void PeerLivenessTable::record_heard(uint64_t node_id, const wire::PeerEndpoint& endpoint, uint64_t session_id,
                                     std::optional<uint64_t> now_ns, uint64_t times) {
  const uint64_t now = now_ns ? *now_ns : clock_->monotonic_ns();
  std::shared_ptr<PeerLivenessEvent> recovered;
  bool created = false;
  entries_.with_entry_locked(
      node_id,
      [&] {
        created = true;
        LivenessEntry e;
        e.last_heard = e.first_heard = now;
        e.session_id = session_id;
        e.endpoint = endpoint;
        return e;
      },
      [&](LivenessEntry& e) {
        // The factory above has already stamped a new entry, so only the count is left to set; a
        // first hearing is never a recovery.
        if (created) {
          e.heard_count = times;
          return;
        }
        const LivenessState was = e.state;
        e.last_heard = now;
        e.heard_count += times;
        e.endpoint = endpoint;
        e.state = LivenessState::Alive;
        e.missed = 0;
        // Zero means the caller names no session: the id already stored is kept.
        if (session_id != 0) e.session_id = session_id;
        if (was == LivenessState::Failed) {
          e.liveness_epoch = next_epoch_.fetch_add(1, std::memory_order_relaxed);
          recovered = std::make_shared<PeerLivenessEvent>(
              PeerLivenessEvent{node_id, e.session_id, e.liveness_epoch, endpoint, 1});
        }
      });
  if (created) new_peers_.fetch_add(1, std::memory_order_relaxed);
  if (recovered) {
    recoveries_.fetch_add(1, std::memory_order_relaxed);
    if (auto cb = on_recovery_; cb && *cb) (*cb)(recovered);
  }
}

// False for an unknown peer too. A failure's epoch goes stale as soon as the peer is heard again.
bool PeerLivenessTable::is_current_epoch(uint64_t node_id, uint64_t epoch) const {
  bool current = false;
  entries_.read_locked(node_id, [&](const LivenessEntry& e) { current = e.liveness_epoch == epoch; });
  return current;
}

std::vector<std::shared_ptr<const PeerLivenessEvent>> PeerLivenessTable::pass() {
  const uint64_t now = clock_->monotonic_ns();
  const uint64_t divisor = interval_ns_ == 0 ? 1 : interval_ns_;
  std::vector<std::shared_ptr<const PeerLivenessEvent>> failed;
  entries_.update_all([&](const uint64_t& id, LivenessEntry& e) {
    // A peer may be heard after `now` was read; the subtraction would then wrap to a huge silence.
    const uint64_t elapsed = now > e.last_heard ? now - e.last_heard : 0;
    if (elapsed <= interval_ns_) return false;
    // Whole intervals, rounded down: with a 5 s interval and a fail threshold of 3, 14.9 s of
    // silence gives 2 and 15 s gives 3, which fails the peer.
    e.missed = uint32_t(elapsed / divisor);
    const LivenessState was = e.state;
    if (e.missed >= fail_threshold_) {
      e.state = LivenessState::Failed;
    } else if (e.missed >= suspect_threshold_) {
      e.state = LivenessState::Suspect;
    }
    // Only the step into Failed is reported, so a peer that stays silent yields one event, not one
    // per pass.
    if (was != LivenessState::Failed && e.state == LivenessState::Failed) {
      e.liveness_epoch = next_epoch_.fetch_add(1, std::memory_order_relaxed);
      failed.push_back(std::make_shared<const PeerLivenessEvent>(
          PeerLivenessEvent{id, e.session_id, e.liveness_epoch, e.endpoint, 0}));
    }
    return false;
  });
  failures_.fetch_add(failed.size(), std::memory_order_relaxed);
  if (auto cb = on_failure_; cb && *cb) {
    for (const auto& ev : failed) (*cb)(ev);
  }
  return failed;
}

std::vector<uint64_t> PeerLivenessTable::failed_peers() const {
  std::vector<uint64_t> out;
  entries_.for_each([&](const uint64_t& id, const LivenessEntry& e) {
    if (e.state == LivenessState::Failed) out.push_back(id);
  });
  return out;
}

// The id must match, so a late removal for a replaced session leaves its successor's entry in
// place.
void PeerLivenessTable::remove_if_session(uint64_t node_id, uint64_t session_id) {
  entries_.remove_if(node_id, [&](const LivenessEntry& e) { return e.session_id == session_id; });
}

}  // namespace orv::mesh
