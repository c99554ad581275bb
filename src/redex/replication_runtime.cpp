#include "redex/replication_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/async.h"
#include "common/hash.h"
#include "common/le.h"
#include "common/random.h"
#include "redex/replication_routing.h"

namespace orv::redex {
namespace {

constexpr uint64_t kSecondNs = 1'000'000'000ull;

uint64_t mul_sat(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? ~uint64_t{0} : r;
}
uint64_t add_capped(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? ~uint64_t{0} : r;
}
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

std::string unknown_peer_text(uint64_t node) { return "replication: peer " + node_id_hex(node) + " unknown"; }

SyncApplyResult apply_sync_response(const SyncResponse& r, RedexFile& file, const ChannelId& expected) {
  using O = SyncApplyOutcome;
  if (r.channel != expected) return {O::ChannelMismatch, 0};
  const uint64_t start = r.start_seq;
  static const std::vector<LostRange> kNoneLost;
  const std::vector<LostRange>& lost = r.ext ? r.ext->lost : kNoneLost;
  const auto& events = r.events;
  if (events.empty() && lost.empty()) {
    const uint64_t next = file.next_seq();
    return start < next ? SyncApplyResult{O::Stale, 0} : SyncApplyResult{O::Applied, next};
  }
  // The events and the seqs the leader lost, in seq order, must cover
  // [start, end) exactly: every seq gets the leader's number or stays lost.
  const bool lost_first = !lost.empty() && (events.empty() || lost.front().first < events.front().seq);
  if ((lost_first ? lost.front().first : events.front().seq) != start) return {O::StartMismatch, 0};
  // Runs of consecutive events [from, to) of `events`, or one lost range.
  struct Run {
    bool lost;
    size_t from, to;
  };
  std::vector<Run> runs;
  uint64_t end = start;
  for (size_t e = 0, l = 0; e < events.size() || l < lost.size();) {
    if (e < events.size() && events[e].seq == end) {
      if (runs.empty() || runs.back().lost) runs.push_back({false, e, e});
      // The last seq there is comes only alone (and the append refuses it).
      if (end == ~uint64_t{0} && (events.size() > 1 || !lost.empty())) return {O::NonContiguous, 0};
      runs.back().to = ++e;
      if (end != ~uint64_t{0}) ++end;
    } else if (l < lost.size() && lost[l].first == end && lost[l].count <= ~uint64_t{0} - end) {
      runs.push_back({true, l, l + 1});
      end += lost[l++].count;
    } else {
      return {O::NonContiguous, 0};
    }
  }
  const uint64_t next = file.next_seq();
  if (start < next) return {O::Stale, 0};
  if (start > next) return {O::Gap, start};
  // Each run is taken at exactly the seq due; one that fails leaves the
  // channel at the end of the runs before it.
  for (const Run& run : runs) {
    Result<void, RedexError> a;
    if (run.lost) {
      a = file.append_replicated_lost(lost[run.from]);
    } else {
      std::vector<Bytes> payloads;
      payloads.reserve(run.to - run.from);
      for (size_t e = run.from; e < run.to; ++e) payloads.push_back(events[e].payload);
      if (auto got = file.append_replicated(payloads, events[run.from].seq); !got) a = fail(std::move(got.error()));
    }
    if (!a) {
      if (a.error().kind != RedexErrorKind::SeqMismatch) return {O::Failed, 0};
      return {O::Gap, run.lost ? lost[run.from].first : events[run.from].seq};
    }
  }
  if (file.is_persistent()) {
    // A replica flushes what it applied whatever its policy: the leader
    // counts it as held once it asks past it.
    if (!file.sync()) return {O::Failed, 0};
  }
  return {O::Applied, end == start ? file.next_seq() : end};
}

ChainState reported_role(ChainState state, uint64_t lease_end_ns, uint64_t now_ns) {
  return state == ChainState::Leader && now_ns >= lease_end_ns ? ChainState::Candidate : state;
}

uint64_t range_digest(RedexFile& file, uint64_t from, uint64_t to) {
  constexpr uint64_t kChunk = 4096;
  uint64_t h = 0;
  std::vector<uint8_t> buf;
  for (uint64_t at = from; at < to;) {
    const uint64_t end = to - at > kChunk ? at + kChunk : to;
    buf.clear();
    file.visit_range(at, end, [&](const RedexEvent& e) {
      const size_t i = buf.size();
      buf.resize(i + 24);
      le::put64(buf.data() + i, e.seq());
      le::put64(buf.data() + i + 8, e.payload.size());
      le::put64(buf.data() + i + 16, hash::xxh3_64(e.payload.span()));
    });
    h = hash::xxh3_64(std::span<const uint8_t>(buf.data(), buf.size()), h ^ (at + 1));
    at = end;
  }
  return h;
}

ReplicationRuntime::ReplicationRuntime(ReplicationSetup setup)
    : setup_(std::move(setup)),
      leader_timeout_ns_(mul_sat(mul_sat(setup_.config.heartbeat_ms, kLeaderTimeoutBeats), 1'000'000)),
      lease_ns_(mul_sat(mul_sat(setup_.config.heartbeat_ms, kLeaseBeats), 1'000'000)) {
  if (const auto* pinned = std::get_if<PlacementPinned>(&setup_.config.placement)) peers_ = pinned->nodes;
  std::optional<std::filesystem::path> dir;
  if (setup_.file->disk()) dir = setup_.file->disk()->dir();
  const uint64_t tail = setup_.file->next_seq();
  history_ = std::make_shared<EpochHistory>(dir, 0, tail);
  digests_ = std::make_shared<BlockDigests>(dir, tail);
  // Sums saved before the files lost events count those events still, and a
  // check against the leader would find the log whole where it is not.
  if (auto lost = setup_.file->lost_at_open(0, tail)) digests_->cut(*lost);
  // What a crash cut from the end of the files: the lost seqs that run up
  // to the tail. A gap further back (the group's own loss of long ago, kept
  // in every member's files) says nothing of how long this log is.
  uint64_t cut_from = tail;
  const auto losses = setup_.file->recovery_losses();
  for (auto it = losses.rbegin(); it != losses.rend() && it->end() >= cut_from; ++it) {
    cut_from = std::min(cut_from, it->first);
  }
  if (cut_from < tail) lost_from_ = cut_from;
  // A node restarted on its files knows the leaderships it saw: it never
  // leads at an epoch it used before, and its log's newest events keep
  // their leadership in an election.
  epoch_ = history_->highest_epoch();
  last_epoch_ = history_->epoch_before(tail);
}

bool ReplicationRuntime::is_peer(uint64_t node) const {
  return std::find(peers_.begin(), peers_.end(), node) != peers_.end();
}

void ReplicationRuntime::log(const std::string& line) const {
  std::fprintf(stderr, "redex replication [%s]: %s\n", setup_.name.c_str(), line.c_str());
}

std::optional<uint64_t> ReplicationRuntime::leader() const {
  std::lock_guard lock(peers_mu_);
  return leader_;
}

uint64_t ReplicationRuntime::epoch() const {
  std::lock_guard lock(peers_mu_);
  return epoch_;
}

uint64_t ReplicationRuntime::lead_epoch() const {
  std::lock_guard lock(peers_mu_);
  return lead_epoch_;
}

bool ReplicationRuntime::prefix_checked() const { return prefix_done_.load(); }

std::optional<ReplicationRuntime::PeerRecord> ReplicationRuntime::peer(uint64_t node) const {
  std::lock_guard lock(peers_mu_);
  auto it = table_.find(node);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::optional<ReplicationRuntime::Backoff> ReplicationRuntime::backoff(uint64_t node) const {
  std::lock_guard lock(backoff_mu_);
  auto it = backoff_.find(node);
  if (it == backoff_.end()) return std::nullopt;
  return it->second;
}

size_t ReplicationRuntime::pending_requests() const {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

// ---- shared tables ----

void ReplicationRuntime::adopt_leader(uint64_t node, uint64_t epoch) {
  leader_ = node;
  leader_epoch_ = epoch;
  leader_synced_ = 0;
  leader_synced_at_ = ~uint64_t{0};
  applied_from_leader_ = 0;
  leader_stamp_ = 0;
  leader_stamp_rx_ns_ = 0;
}

bool ReplicationRuntime::holds_at_least_ours(const std::optional<HeartbeatExt>& ext, uint64_t tail,
                                             uint64_t local) const {
  if (!ext) return true;  // a peer that predates the epochs says nothing of its log
  return ext->synced_epoch > last_epoch_ || (ext->synced_epoch == last_epoch_ && tail >= local);
}

bool ReplicationRuntime::behind_a_live_member(uint64_t node, uint64_t synced, uint64_t tail, uint64_t now_ns) const {
  for (const auto& [m, rec] : table_) {
    if (m == node || m == setup_.local_node || !rec.ext || !is_peer(m)) continue;
    if (since(now_ns, rec.last_heard_ns) >= leader_timeout_ns_) continue;
    // A follower of that node holds what it pulled from its log, and may
    // have pulled past the tail it last reported; one still at an earlier
    // leadership of the node is no different, as the node leads again from
    // its own log. Counting it would have every replica refuse the node's
    // new leadership until the node appends under it, which its writers
    // cannot do without the replicas' confirmations.
    if (rec.ext->leader == node) continue;
    const uint64_t theirs = rec.ext->synced_epoch;
    if (theirs > synced || (theirs == synced && rec.tail_seq > tail)) return true;
  }
  return false;
}

void ReplicationRuntime::observe_heartbeat(uint64_t s, ChainState role, uint64_t tail,
                                           const std::optional<HeartbeatExt>& ext, uint64_t now_ns, uint64_t local) {
  table_[s] = PeerRecord{now_ns, tail, role, ext};
  const uint64_t e = ext ? ext->epoch : 0;
  // A new leadership is followed only when its log holds at least what this
  // one does: a node that stood while cut off, its log behind the group's
  // (say, still catching up after a restart), would otherwise have its
  // followers cut the group's acknowledged events to match it. It learns of
  // the better log and steps down; this node stays with its leader, or
  // stands once it has none.
  // Nor when a live member reported a log ahead of it: a leader cut off
  // from this node but alive holds acknowledged events the new one lacks,
  // and a majority following the new one would have it cut them.
  // Nor while a leader's answer is being written: its events are not in
  // the tail read for this heartbeat yet, and a log that looks as long
  // without them may lack what that leader acknowledged. The next
  // heartbeat asks again. Once none is, the tail is read again, for one
  // written since.
  const bool switching = role == ChainState::Leader && (!leader_ || *leader_ != s);
  const bool answer_written = switching && log_writes_.load(std::memory_order_seq_cst) != 0;
  if (switching && !answer_written) local = std::max(local, local_tail());
  local = standing_tail(local, setup_.coordinator->state());
  if (role == ChainState::Leader && !answer_written && holds_at_least_ours(ext, tail, local) &&
      !(ext && behind_a_live_member(s, ext->synced_epoch, tail, now_ns))) {
    if (!leader_) {
      // A leader older than a leadership already heard of is a stale one
      // (a paused or cut-off node that has not yet learnt it was replaced).
      if (e >= epoch_) adopt_leader(s, e);
    } else if (*leader_ == s) {
      if (e > leader_epoch_) adopt_leader(s, e);  // re-elected: a new leadership
    } else {
      auto cur = table_.find(*leader_);
      const uint64_t cur_tail = cur == table_.end() ? 0 : cur->second.tail_seq;
      if (e > leader_epoch_ || (e == leader_epoch_ && (tail > cur_tail || (tail == cur_tail && s < *leader_)))) {
        adopt_leader(s, e);
      }
    }
  }
  if (leader_ == s && role == ChainState::Leader && ext && e == leader_epoch_) {
    if (ext->synced_epoch > leader_synced_) {
      leader_synced_ = ext->synced_epoch;
      leader_synced_at_ = tail;
    } else if (ext->synced_epoch == leader_synced_) {
      leader_synced_at_ = std::min(leader_synced_at_, tail);
    }
  }
  epoch_ = std::max(epoch_, e);
}

void ReplicationRuntime::note_synced() {
  // A log the leader reported as ending in an event of the leadership it
  // names: once this log is checked against the leader's and is as long,
  // its newest events are of that leadership too. Never more: a replica
  // that only matched a leadership's log (holding none of its events yet)
  // must not outrank, in an election, a longer log of the leadership before.
  if (!prefix_ || !prefix_->done) return;
  const uint64_t local = local_tail();
  std::lock_guard lock(peers_mu_);
  if (!leader_ || *leader_ != prefix_->leader || leader_epoch_ != prefix_->epoch) return;
  if (local >= leader_synced_at_) last_epoch_ = std::max(last_epoch_, leader_synced_);
}

void ReplicationRuntime::forget_leader() {
  std::optional<uint64_t> old;
  {
    std::lock_guard lock(peers_mu_);
    old = std::exchange(leader_, std::nullopt);
    leaderless_since_ns_ = now();
    applied_from_leader_ = 0;
    leader_stamp_ = 0;
  }
  if (!old) return;
  std::lock_guard lock(pending_mu_);
  std::erase_if(pending_, [&](const Pending& p) { return p.node == *old; });
}

bool ReplicationRuntime::confirms_leader(uint64_t now_ns) const {
  // A node that has just joined has not yet heard what the others hold.
  if (since(now_ns, joined_ns_) < leader_timeout_ns_) return false;
  auto it = table_.find(*leader_);
  if (it == table_.end() || !it->second.ext) return true;  // one that predates the epochs never counts it
  // Followed before a longer log was heard of: no lease until it is.
  return !behind_a_live_member(*leader_, it->second.ext->synced_epoch, it->second.tail_seq, now_ns);
}

HeartbeatExt ReplicationRuntime::heartbeat_ext(ChainState state, uint64_t now_ns) {
  const uint64_t local = setup_.local_node;
  if (state == ChainState::Leader) return HeartbeatExt{lead_epoch_, local, now_ns, last_epoch_, kCapHistory};
  uint64_t stamp = 0;
  if (leader_ && *leader_ != local && leader_stamp_ != 0 &&
      (confirmed_leader_ == *leader_ || now_ns >= promise_until_ns_) && confirms_leader(now_ns)) {
    // Confirming a leader promises to follow no other until a leader timeout
    // after the heartbeat confirmed: its lease ends before that.
    confirmed_leader_ = *leader_;
    promise_until_ns_ = std::max(promise_until_ns_, add_capped(leader_stamp_rx_ns_, leader_timeout_ns_));
    stamp = leader_stamp_;
  }
  return HeartbeatExt{leader_ ? leader_epoch_ : epoch_, leader_.value_or(0), stamp, last_epoch_, kCapHistory};
}

void ReplicationRuntime::refresh_lease(uint64_t now_ns) {
  if (!gate_) return;
  uint64_t lease = 0;
  bool leading = setup_.coordinator->state() == ChainState::Leader;
  if (leading) {
    std::lock_guard lock(peers_mu_);
    std::vector<uint64_t> ends;
    const uint64_t local = setup_.local_node;
    if (confirmed_leader_ == local || now_ns >= promise_until_ns_) {
      confirmed_leader_ = local;
      ends.push_back(~uint64_t{0});
    }
    for (uint64_t node : peers_) {
      if (node == local) continue;
      auto it = table_.find(node);
      if (it == table_.end() || !it->second.ext) continue;
      const HeartbeatExt& x = *it->second.ext;
      if (out_of_reach_.contains(node)) continue;
      if (x.leader == local && x.epoch == lead_epoch_ && x.stamp != 0) ends.push_back(add_capped(x.stamp, lease_ns_));
    }
    const size_t need = peers_.size() / 2 + 1;
    std::sort(ends.begin(), ends.end(), std::greater<>());
    if (ends.size() >= need) lease = ends[need - 1];
  }
  setup_.lease_end->store(lease, std::memory_order_release);
  // A leadership's gate starts from the tail its appends follow: read under
  // the channel's lock, as an append under way (one admitted before a stall,
  // say) has taken its seq and may yet be taken back.
  const uint64_t tail = leading && !gate_->leading() ? setup_.file->next_seq() : 0;
  gate_->set_leading(leading, lease, tail);
  if (!leading) {
    paced_epoch_ = 0;
    std::lock_guard lock(peers_mu_);
    out_of_reach_.clear();
    return;
  }
  std::vector<std::pair<uint64_t, uint64_t>> expected;
  {
    std::lock_guard lock(peers_mu_);
    if (paced_epoch_ == lead_epoch_) return;
    paced_epoch_ = lead_epoch_;
    for (uint64_t node : peers_) {
      if (node == setup_.local_node) continue;
      auto it = table_.find(node);
      if (it == table_.end() || !it->second.ext) continue;  // one that predates the checks never confirms
      const uint64_t until = add_capped(it->second.last_heard_ns, leader_timeout_ns_);
      if (until > now_ns) expected.emplace_back(node, until);
    }
  }
  // A new leadership's writers wait for the members heard lately until they
  // confirm where they are: what it acknowledges is held within the bound
  // from its first append.
  for (const auto& [node, until] : expected) gate_->follower_expected(node, until);
}

asio::awaitable<TransitionResult> ReplicationRuntime::transition(ChainState target, uint8_t c) {
  // Leaving the lead closes the gate first: nothing is acknowledged while
  // the change (and its hook) is under way.
  if (target != ChainState::Leader) {
    setup_.lease_end->store(0, std::memory_order_release);
    if (gate_) gate_->set_leading(false, 0, 0);
  }
  const bool was_leader = setup_.coordinator->state() == ChainState::Leader;
  auto r = co_await setup_.coordinator->transition(target, c);
  if (r.applied() && was_leader) {
    std::lock_guard lock(peers_mu_);
    lead_epoch_ = 0;
    if (confirmed_leader_ == setup_.local_node) {
      confirmed_leader_ = 0;
      promise_until_ns_ = 0;
    }
    parked_.clear();
  }
  if (gate_ && !r.applied() && was_leader) refresh_lease(now());
  co_return r;
}

void ReplicationRuntime::remember_request(uint64_t request_id, uint64_t node, uint64_t sent_ns) {
  std::lock_guard lock(pending_mu_);
  std::erase_if(pending_, [&](const Pending& p) { return p.request_id == request_id && p.node == node; });
  if (pending_.size() >= kPendingRequestCapacity) pending_.erase(pending_.begin());
  pending_.push_back(Pending{request_id, node, sent_ns});
}

bool ReplicationRuntime::awaiting_answer(uint64_t node, uint64_t now_ns) const {
  std::lock_guard lock(pending_mu_);
  return std::any_of(pending_.begin(), pending_.end(),
                     [&](const Pending& p) { return p.node == node && since(now_ns, p.sent_ns) < leader_timeout_ns_; });
}

bool ReplicationRuntime::take_fresh_request(uint64_t request_id, uint64_t node, uint64_t now_ns) {
  std::lock_guard lock(pending_mu_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.request_id == request_id && p.node == node; });
  if (it == pending_.end()) return false;
  const uint64_t sent = it->sent_ns;
  pending_.erase(it);
  return since(now_ns, sent) < kAnswerFreshNs;
}

void ReplicationRuntime::record_stall(uint64_t node, uint64_t now_ns) {
  std::lock_guard lock(backoff_mu_);
  auto [it, fresh] = backoff_.try_emplace(node, Backoff{std::nullopt, 1});
  if (fresh) return;
  Backoff& b = it->second;
  if (b.stalls < ~uint32_t{0}) ++b.stalls;
  if (b.stalls < 4) return;
  const uint32_t exponent = std::min<uint32_t>(b.stalls - 4, 20);
  const uint64_t seconds = std::min<uint64_t>(uint64_t{1} << exponent, 30);
  b.not_before_ns = add_capped(now_ns, seconds * kSecondNs);
}

void ReplicationRuntime::clear_backoff(uint64_t node) {
  std::lock_guard lock(backoff_mu_);
  backoff_.erase(node);
}

// ---- the task ----

asio::awaitable<void> ReplicationRuntime::join() {
  // Only a pinned list naming this node makes it a member; other
  // placements stay inert.
  if (!is_peer(setup_.local_node)) co_return;
  {
    std::lock_guard lock(peers_mu_);
    leaderless_since_ns_ = joined_ns_ = now();
  }
  install_gate();
  co_await transition(ChainState::Replica, cause::kJoin);
}

void ReplicationRuntime::install_gate() {
  if (gate_ || !is_peer(setup_.local_node)) return;
  ReplicationGateTimes times;
  // Long enough to ride out a few lost heartbeats on a lossy link before
  // an append is refused.
  times.confirm_wait = std::chrono::nanoseconds(mul_sat(leader_timeout_ns_, 2));
  times.lag_bound_ns = kLagBoundNs;
  times.lag_bound_events = kLagBoundEvents;
  gate_ = std::make_shared<ReplicationGate>(setup_.name, setup_.clock, times);
  gate_->on_append([bell = setup_.doorbell] { (void)bell.try_send(uint8_t{2}); });
  setup_.file->set_append_gate(gate_);
}

asio::awaitable<void> ReplicationRuntime::stop() {
  co_await transition(ChainState::Idle, cause::kWithdraw);
  // The channel is no longer this group's: its appends are its own again.
  // Not so when the node went down under a channel still open: the group
  // goes on without it, and an append taken here would never reach it.
  if (gate_ && !setup_.node_down.is_cancelled()) setup_.file->set_append_gate(nullptr);
}

asio::awaitable<void> ReplicationRuntime::run(std::shared_ptr<ReplicationRuntime> self) {
  co_await self->run_until_stopped(self);
  self->setup_.ended->store(true, std::memory_order_release);
}

asio::awaitable<void> ReplicationRuntime::both_loops(std::shared_ptr<ReplicationRuntime> self) {
  // Both loops on this task's strand: they interleave only where one
  // waits. Either ends when its queues close, and the other with it.
  (void)co_await orv::detail::race(control_loop(self), data_loop(self));
}

bool ReplicationRuntime::closed_and_handed_on(uint64_t closed_at_ns) const {
  if (!setup_.file->is_closed()) return false;
  if (!gate_ || !gate_->leading()) return true;
  // A leader closed straight after an append must not take that append
  // with it: it goes on leading, and serving, until its followers hold it.
  if (gate_->followers_hold(setup_.file->next_seq())) return true;
  const uint64_t now = monotonic_now_ns();
  return now >= closed_at_ns && now - closed_at_ns >= mul_sat(leader_timeout_ns_, 2);
}

asio::awaitable<void> ReplicationRuntime::until_down_or_closed(std::shared_ptr<ReplicationRuntime> self) {
  (void)co_await orv::detail::race(orv::detail::wait_cancelled(self->setup_.node_down),
                                   orv::detail::wait_cancelled(self->setup_.file->stop_token()));
  const uint64_t closed_at = monotonic_now_ns();
  while (!self->setup_.node_down.is_cancelled() && !self->closed_and_handed_on(closed_at)) {
    co_await sleep_for(std::chrono::milliseconds(5));
  }
}

asio::awaitable<void> ReplicationRuntime::run_until_stopped(std::shared_ptr<ReplicationRuntime> self) {
  co_await self->join();
  if (self->setup_.detached_sends) {
    self->split_ = true;
    try {
      // The node's shutdown ends the loops as a closed queue does, and so
      // does the channel's close: a closed channel takes no appends, and a
      // leader that went on leading one would hold its whole group.
      (void)co_await orv::detail::race(both_loops(self), until_down_or_closed(self));
    } catch (const std::system_error&) {
    }
    co_await self->wait_for_side_jobs();
    co_await self->stop();
    co_return;
  }
  const Duration period = interval_from_ms(self->setup_.config.heartbeat_ms);
  uint64_t next_tick = monotonic_now_ns();  // the first tick is due at once
  const auto& answers = self->setup_.answers;
  const auto& requests = self->setup_.requests;
  std::optional<uint64_t> closed_at;
  for (;;) {
    if (!closed_at && self->setup_.file->is_closed()) closed_at = monotonic_now_ns();
    if (closed_at && self->closed_and_handed_on(*closed_at)) break;
    if (auto m = answers.try_receive()) {
      co_await self->process_step(std::move(*m));
      continue;
    } else if (m.error() == TryReceiveError::Closed) {
      break;
    }
    const uint64_t t = monotonic_now_ns();
    if (t >= next_tick) {
      co_await self->tick();
      // Missed ticks are skipped, not caught up in a burst.
      const uint64_t p = uint64_t(period.count());
      next_tick += p * ((t - next_tick) / p + 1);
      continue;
    }
    if (auto m = requests.try_receive()) {
      co_await self->process_step(std::move(*m));
      continue;
    } else if (m.error() == TryReceiveError::Closed) {
      break;
    }
    // Held requests go out as soon as the channel has something new.
    if (!self->parked_.empty()) co_await self->serve_parked(false);
    if (self->setup_.doorbell.is_closed() || self->setup_.node_down.is_cancelled()) break;
    (void)co_await with_timeout(self->setup_.doorbell.receive(), std::chrono::nanoseconds(next_tick - t));
  }
  co_await self->wait_for_side_jobs();
  co_await self->stop();
}

void ReplicationRuntime::want_pull() {
  pull_wanted_ = true;
  (void)data_bell_.try_send(uint8_t{1});
}

asio::awaitable<void> ReplicationRuntime::control_loop(std::shared_ptr<ReplicationRuntime> self) {
  const Duration period = interval_from_ms(self->setup_.config.heartbeat_ms);
  uint64_t next_tick = monotonic_now_ns();  // the first tick is due at once
  const auto& requests = self->setup_.requests;
  for (;;) {
    const uint64_t t = monotonic_now_ns();
    if (t >= next_tick) {
      co_await self->tick();
      // Missed ticks are skipped, not caught up in a burst.
      const uint64_t p = uint64_t(period.count());
      next_tick += p * ((t - next_tick) / p + 1);
      continue;
    }
    for (;;) {
      auto m = requests.try_receive();
      if (!m) {
        if (m.error() == TryReceiveError::Closed) co_return;
        break;
      }
      if (std::holds_alternative<Heartbeat>(m->body)) {
        co_await self->process_step(std::move(*m));
        break;  // a due tick comes before the next one
      }
      // Requests wait for the data loop; a replica asks again if one is
      // dropped here.
      if (self->data_queue_.size() < kRequestQueueCapacity) self->data_queue_.push_back(std::move(*m));
    }
    // Answers, appends (a held request to serve) and requests: the data
    // loop looks.
    (void)self->data_bell_.try_send(uint8_t{1});
    if (self->setup_.doorbell.is_closed()) co_return;
    if (requests.size() != 0) continue;
    const uint64_t now_t = monotonic_now_ns();
    if (now_t >= next_tick) continue;
    (void)co_await with_timeout(self->setup_.doorbell.receive(), std::chrono::nanoseconds(next_tick - now_t));
  }
}

asio::awaitable<void> ReplicationRuntime::data_loop(std::shared_ptr<ReplicationRuntime> self) {
  const auto& answers = self->setup_.answers;
  const auto wait = std::chrono::nanoseconds(interval_from_ms(self->setup_.config.heartbeat_ms));
  for (;;) {
    if (auto m = answers.try_receive()) {
      co_await self->process_step(std::move(*m));
      continue;
    } else if (m.error() == TryReceiveError::Closed) {
      co_return;
    }
    if (!self->data_queue_.empty()) {
      ReplicationMessage m = std::move(self->data_queue_.front());
      self->data_queue_.pop_front();
      co_await self->process_step(std::move(m));
      continue;
    }
    if (std::exchange(self->pull_wanted_, false)) {
      co_await self->pull();
      continue;
    }
    if (std::exchange(self->held_due_, false)) {
      co_await self->serve_parked(true);
      continue;
    }
    // Held requests go out as soon as the channel has something new.
    if (!self->parked_.empty()) co_await self->serve_parked(false);
    self->extend_digests();
    if (answers.size() != 0 || !self->data_queue_.empty() || self->pull_wanted_ || self->held_due_) continue;
    (void)co_await with_timeout(self->data_bell_.receive(), wait);
  }
}

void ReplicationRuntime::extend_digests() {
  // One sum at a time, beside the loop: a request or an answer that comes
  // while blocks are summed is served at once, not after the sum.
  if (summing_.load(std::memory_order_acquire)) return;
  const uint64_t tail = local_tail();
  const uint64_t tried = digests_tried_at_.load(std::memory_order_acquire);
  if (tail < tried + kDigestBlock && tail >= tried) return;
  if (digests_->covered() + kDigestBlock > tail) {
    digests_tried_at_.store(tail, std::memory_order_release);
    return;
  }
  summing_.store(true, std::memory_order_release);
  sum_task_ = spawn(sum_blocks(shared_from_this(), tail));
}

asio::awaitable<void> ReplicationRuntime::sum_blocks(std::shared_ptr<ReplicationRuntime> self, uint64_t tail) {
  auto digests = self->digests_;
  auto file = self->setup_.file;
  auto job = [digests, file, tail]() { return digests->extend(*file, tail, 16); };
  bool more = false;
  try {
    more = co_await spawn_blocking(std::move(job));
  } catch (const std::exception&) {
  }
  // More left (a log summed from its start after a restart): the loop's
  // next turn sums the next few, between its other work.
  self->digests_tried_at_.store(more ? 0 : tail, std::memory_order_release);
  self->summing_.store(false, std::memory_order_release);
  if (more) (void)self->data_bell_.try_send(uint8_t{1});
}

void ReplicationRuntime::ready_heap() {
  // While the next window is on its way, the pages it fills come in beside
  // the loop rather than inside its apply. Mostly they are in already: a
  // heap brings in more than a window each time it grows.
  if (preparing_.load(std::memory_order_acquire) || setup_.file->room_prepared(kSyncRequestMaxBytes)) return;
  if (preparing_.exchange(true, std::memory_order_acq_rel)) return;
  prepare_task_ = spawn(prepare_heap(shared_from_this()));
}

asio::awaitable<void> ReplicationRuntime::prepare_heap(std::shared_ptr<ReplicationRuntime> self) {
  auto file = self->setup_.file;
  auto job = [file]() { file->prepare_room(kSyncRequestMaxBytes); };
  try {
    co_await spawn_blocking(std::move(job));
  } catch (const std::exception&) {
  }
  self->preparing_.store(false, std::memory_order_release);
}

asio::awaitable<void> ReplicationRuntime::wait_for_side_jobs() {
  // The sums write the channel's saved digests: none may go on once the
  // runtime has let the channel go.
  for (JoinHandle* h : {&sum_task_, &prepare_task_}) {
    if (!h->valid()) continue;
    JoinHandle task = std::exchange(*h, JoinHandle());
    (void)co_await task.join();
  }
}

asio::awaitable<void> ReplicationRuntime::tick() {
  const uint64_t now_ns = now();
  {
    std::lock_guard lock(backoff_mu_);
    std::erase_if(backoff_, [&](const auto& kv) {
      return kv.second.not_before_ns && now_ns >= *kv.second.not_before_ns &&
             now_ns - *kv.second.not_before_ns >= kBackoffLifetimeNs;
    });
  }
  const uint64_t local = local_tail();
  const ChainState state = setup_.coordinator->state();

  std::vector<uint64_t> beats;
  std::optional<std::pair<ChainState, uint8_t>> pending;
  bool ask = false;
  std::optional<HeartbeatExt> ext;
  {
    std::lock_guard lock(peers_mu_);
    uint64_t w = local;
    if (state == ChainState::Leader) {
      std::optional<uint64_t> highest;
      for (const auto& [node, rec] : table_) {
        if (node != setup_.local_node) highest = std::max(highest.value_or(0), rec.tail_seq);
      }
      if (highest) w = std::min(local, *highest);
    }
    setup_.coordinator->raise_watermark(w);

    if (state == ChainState::Leader || state == ChainState::Replica) {
      for (uint64_t node : peers_) {
        if (node == setup_.local_node) continue;
        if (std::find(beats.begin(), beats.end(), node) != beats.end()) continue;
        beats.push_back(node);
      }
      // What a leader appended under its leadership is in the log its
      // heartbeat reports.
      if (state == ChainState::Leader && local > lead_from_) last_epoch_ = std::max(last_epoch_, lead_epoch_);
      ext = heartbeat_ext(state, now_ns);
    }
    if (state == ChainState::Replica) {
      if (leader_) {
        auto it = table_.find(*leader_);
        if (it == table_.end() || since(now_ns, it->second.last_heard_ns) >= leader_timeout_ns_) {
          pending = {ChainState::Candidate, cause::kLeaderTimeout};
        } else if (*leader_ != setup_.local_node) {
          ask = true;
        }
      } else if (since(now_ns, leaderless_since_ns_) >= leader_timeout_ns_) {
        // Nobody has led since this node joined or forgot its leader.
        pending = {ChainState::Candidate, cause::kLeaderTimeout};
      }
      if (leader_) {
        if (auto it = table_.find(*leader_); it != table_.end()) {
          setup_.metrics->lag_replica_us.store(lag_us_from_ns(since(now_ns, it->second.last_heard_ns)));
        }
      }
    } else if (state == ChainState::Leader) {
      std::optional<uint64_t> worst;
      for (uint64_t node : peers_) {
        if (node == setup_.local_node) continue;
        if (auto it = table_.find(node); it != table_.end()) {
          worst = std::max(worst.value_or(0), since(now_ns, it->second.last_heard_ns));
        }
      }
      if (worst) setup_.metrics->lag_leader_us.store(lag_us_from_ns(*worst));
    }
  }

  const uint64_t wall_ms = setup_.clock->wall_ns() / 1'000'000;
  for (uint64_t node : beats) {
    Heartbeat beat{setup_.channel_id, standing_tail(local, state), state, wall_ms, ext};
    (void)co_await setup_.transport->send_heartbeat(node, beat);
  }
  if (ask) {
    if (split_) {
      want_pull();
    } else {
      co_await pull();
    }
  }
  if (state == ChainState::Leader) {
    {
      std::lock_guard lock(peers_mu_);
      if (local > lead_from_) last_epoch_ = std::max(last_epoch_, lead_epoch_);
    }
    refresh_lease(now_ns);
    if (split_) {
      held_due_ = true;
      (void)data_bell_.try_send(uint8_t{1});
    } else if (!parked_.empty()) {
      co_await serve_parked(true);
    }
  }
  if (pending) {
    auto r = co_await transition(pending->first, pending->second);
    if (r.applied() && r.to == ChainState::Candidate) co_await elect();
  }
}

asio::awaitable<void> ReplicationRuntime::elect() {
  // An answer still being written would land after the tail read here, and
  // the events it carries would count as written under this node's
  // leadership, outranking the longer log of the leader that sent them.
  while (log_writes_.load(std::memory_order_acquire) != 0) co_await sleep_for(std::chrono::milliseconds(1));
  const uint64_t now_ns = now();
  // Under the channel's lock: an append admitted before this node stopped
  // leading may still hold a seq it is about to give back, and a leadership
  // must begin where its own first event goes.
  const uint64_t local = setup_.file->next_seq();
  struct Candidate {
    uint64_t synced;
    uint64_t tail;
    uint64_t key_ns;
    uint64_t node;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard lock(peers_mu_);
    for (uint64_t node : peers_) {
      if (std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.node == node; })) {
        continue;
      }
      if (node == setup_.local_node) {
        // A node whose files lost events in the middle of its log gives way
        // to a member with as long a log, which holds them.
        const uint64_t key = gives_way(now_ns) || hole_held(std::nullopt, now_ns) ? ~uint64_t{0} : 0;
        candidates.push_back({last_epoch_, standing_tail(local, ChainState::Candidate), key, node});
        continue;
      }
      auto it = table_.find(node);
      if (it == table_.end() || since(now_ns, it->second.last_heard_ns) >= leader_timeout_ns_) continue;
      auto rtt = setup_.round_trip_ns ? setup_.round_trip_ns(node) : std::nullopt;
      const uint64_t synced = it->second.ext ? it->second.ext->synced_epoch : 0;
      candidates.push_back({synced, it->second.tail_seq, rtt.value_or(~uint64_t{0}), node});
    }
  }
  if (candidates.empty()) co_return;  // stays Candidate until someone is heard
  // The log that matched the latest leadership, then the longest, leads: a
  // node holding events the others lack (or a diverged former leader's)
  // never makes the group give up acknowledged ones.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.synced != b.synced) return a.synced > b.synced;
    if (a.tail != b.tail) return a.tail > b.tail;
    return std::tie(a.key_ns, a.node) < std::tie(b.key_ns, b.node);
  });
  if (candidates.front().node == setup_.local_node) {
    uint64_t e;
    {
      std::lock_guard lock(peers_mu_);
      e = add_capped(epoch_, 1);
    }
    // The leadership is in the history before it may write: a log whose
    // newest events were taken for an older leadership's could agree with
    // a log they differ from.
    if (!history_->begin(EpochStart{e, setup_.local_node, local})) {
      log("could not record leadership " + std::to_string(e) + " in the epoch history; not leading");
      co_return;
    }
    {
      std::lock_guard lock(peers_mu_);
      epoch_ = lead_epoch_ = e;
      lead_from_ = local;
    }
    auto r = co_await transition(ChainState::Leader, cause::kElectionWon);
    if (!r.applied()) {
      std::lock_guard lock(peers_mu_);
      lead_epoch_ = 0;
    }
    refresh_lease(now());
  } else {
    co_await transition(ChainState::Replica, cause::kElectionLost);
  }
  forget_leader();
}

// ---- messages ----

asio::awaitable<void> ReplicationRuntime::process_step(ReplicationMessage message) {
  if (!is_peer(message.sender) || message.channel() != setup_.channel_id) co_return;
  const uint64_t sender = message.sender;
  if (auto* h = std::get_if<Heartbeat>(&message.body)) {
    co_await on_heartbeat(sender, *h);
  } else if (auto* q = std::get_if<SyncRequest>(&message.body)) {
    co_await on_sync_request(sender, *q);
  } else if (auto* r = std::get_if<SyncResponse>(&message.body)) {
    co_await on_sync_response(sender, std::move(*r));
  } else {
    co_await on_sync_error(sender, std::get<SyncError>(message.body));
  }
}

asio::awaitable<void> ReplicationRuntime::on_heartbeat(uint64_t sender, const Heartbeat& m) {
  const uint64_t now_ns = now();
  const uint64_t local = local_tail();
  bool confirm = false;
  bool newer = false;
  std::optional<uint64_t> before;
  uint64_t my_lead = 0;
  {
    std::lock_guard lock(peers_mu_);
    before = leader_;
    const uint64_t before_epoch = leader_epoch_;
    observe_heartbeat(sender, m.role, m.tail_seq, m.ext, now_ns, local);
    if (leader_ == sender && m.role == ChainState::Leader && m.ext) {
      leader_stamp_ = m.ext->stamp;
      leader_stamp_rx_ns_ = now_ns;
      confirm = true;
    }
    newer = leader_ != before || (leader_ && leader_epoch_ != before_epoch);
    my_lead = lead_epoch_;
  }
  const ChainState state = setup_.coordinator->state();
  if (state == ChainState::Replica) {
    // Answer the leader at once: its lease runs from the stamp confirmed.
    if (confirm) {
      std::optional<HeartbeatExt> ext;
      {
        std::lock_guard lock(peers_mu_);
        ext = heartbeat_ext(state, now_ns);
      }
      Heartbeat beat{setup_.channel_id, standing_tail(local, state), state, setup_.clock->wall_ns() / 1'000'000, ext};
      (void)co_await setup_.transport->send_heartbeat(sender, beat);
    }
    if (sender == leader()) note_synced();
    if (newer) {
      if (split_) {
        want_pull();
      } else {
        co_await pull();
      }
    }
    co_return;
  }
  if (state != ChainState::Leader || sender == setup_.local_node) co_return;
  const uint64_t theirs = m.ext ? m.ext->epoch : 0;
  if (gate_ && m.ext && m.ext->leader == setup_.local_node && theirs == my_lead && my_lead != 0) {
    gate_->follower_heard(sender, add_capped(now_ns, leader_timeout_ns_));
  }
  // What this leadership appended since the last tick is in the log
  // compared here, as it is in the next heartbeat.
  uint64_t mine_last;
  bool holds_our_hole;
  {
    std::lock_guard lock(peers_mu_);
    if (local > lead_from_) last_epoch_ = std::max(last_epoch_, lead_epoch_);
    mine_last = last_epoch_;
    holds_our_hole = hole_held(sender, now_ns);
  }
  const uint64_t their_last = m.ext ? m.ext->synced_epoch : 0;
  // Of two logs the one whose newest events came from the later
  // leadership, then the longer, holds.
  const bool mine_better = mine_last > their_last || (mine_last == their_last && local > m.tail_seq);
  bool step_down = false;
  if (theirs > my_lead) {
    // A newer leadership exists. A leader deposed by a spurious election
    // (its heartbeats lost a while) takes the lead back over the shorter
    // log instead of giving its events up; a stale one (its events older
    // than the new leader's) steps down.
    if (mine_better) {
      uint64_t e;
      {
        std::lock_guard lock(peers_mu_);
        e = add_capped(std::max(epoch_, theirs), 1);
      }
      // Where its own next event goes, read under the channel's lock as an
      // election reads it.
      const uint64_t from = setup_.file->next_seq();
      if (history_->begin(EpochStart{e, setup_.local_node, from})) {
        {
          std::lock_guard lock(peers_mu_);
          epoch_ = lead_epoch_ = e;
          lead_from_ = from;
        }
        refresh_lease(now_ns);
        co_return;
      }
    }
    step_down = true;
  } else if (held_tail(local) < local &&
             !(mine_last > their_last || (mine_last == their_last && held_tail(local) >= m.tail_seq))) {
    // Elected while no member holding what its files lost was heard: a
    // member holding more of the log than this one holds takes the lead
    // in the election this opens, and this node takes the events back.
    step_down = true;
  } else if ((their_last > mine_last || (their_last == mine_last && m.tail_seq >= local)) &&
             (gives_way(now_ns) || holds_our_hole)) {
    // Events in the middle of this log were lost by its own files, and a
    // member holds as much of it: the member leads (this node gives way to
    // it in the election) and gives them back; leading on, this node would
    // hand the hole to every replica rebuilt from it. Past the time it gives
    // way for, it still does to a member whose check showed it holds them.
    step_down = true;
  } else if (m.role == ChainState::Leader && theirs == my_lead) {
    // Two leaderships under one number, begun apart (a leader woken from a
    // pause stands again while the group elects another): the number
    // cannot order them, their logs can. The one that appended under it
    // holds over a longer log of older events, which were never confirmed
    // past the group's bound; the node id decides only between equal logs.
    step_down = !(mine_better || (mine_last == their_last && local == m.tail_seq && setup_.local_node < sender));
  }
  if (step_down) {
    co_await transition(ChainState::Replica, cause::kStepDown);
    co_return;
  }
  refresh_lease(now_ns);
}

asio::awaitable<uint64_t> ReplicationRuntime::digest_async(uint64_t from, uint64_t to, uint8_t form) {
  auto file = setup_.file;
  auto gate = gate_;
  auto digests = digests_;
  auto job = [file, gate, digests, from, to, form]() {
    ReplicationGate::ReadPriority first(gate.get());
    return form == kDigestSummed ? digests->digest(*file, from, to) : range_digest(*file, from, to);
  };
  try {
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return ~uint64_t{0};
  }
}

asio::awaitable<void> ReplicationRuntime::on_sync_request(uint64_t sender, const SyncRequest& m) {
  if (setup_.coordinator->state() != ChainState::Leader || (m.ext && m.ext->epoch != lead_epoch())) {
    // Not this leadership: the requester forgets it and follows the one it
    // hears next.
    SyncError refusal{setup_.channel_id, m.since_seq, SyncErrorKind::NotLeader, 0, m.request_id, {}};
    (void)co_await setup_.transport->send_sync_error(sender, std::move(refusal));
    co_return;
  }
  if (m.ext && m.ext->history && m.ext->history->ask) {
    // Where the requester's history and this leader's part: its log
    // matches this one below that point, and only what lies after needs a
    // check.
    auto mine = history_->entries();
    const uint64_t agree = histories_agree_to(m.ext->history->entries, m.since_seq, mine, local_tail());
    if (mine.size() > kMaxHistoryEntries) mine.erase(mine.begin(), mine.end() - kMaxHistoryEntries);
    SyncRequest probe = m;
    probe.since_seq = ~uint64_t{0} - 1;  // an empty window, for the first retained seq
    auto first = setup_.file->read_sync_window(probe, setup_.channel_id);
    // With the seqs this log holds lost below that point: the requester's
    // log may hold their events, which it then tells by a probe.
    const uint64_t first_retained = first ? first->first_retained_seq : 0;
    SyncWindow w{{}, setup_.channel_id, m.since_seq, first_retained, m.request_id,
                 SyncResponseExt{lead_epoch(), PrefixCheck::None, own_holes(agree, first_retained),
                                 HistoryAnswer{agree, std::move(mine)}}};
    (void)co_await setup_.transport->send_sync_response(sender, std::move(w));
    co_return;
  }
  PrefixCheck check = PrefixCheck::None;
  if (m.ext && m.ext->verify_from < m.ext->verify_to) {
    const uint8_t form = m.ext->history ? m.ext->history->form : kDigestChained;
    // A range reaching past this log's tail names seqs this log never
    // wrote, so the requester's log is not this one there; and the chained
    // digest would take a step per 4,096 seqs of whatever the request
    // names, past the tail as well.
    if (m.ext->verify_to > local_tail()) {
      check = PrefixCheck::Mismatch;
    } else {
      const uint64_t mine = co_await digest_async(m.ext->verify_from, m.ext->verify_to, form);
      check = mine == m.ext->digest ? PrefixCheck::Match : PrefixCheck::Mismatch;
      if (check == PrefixCheck::Mismatch) note_hole_held(sender, m.ext->verify_from, m.ext->verify_to);
    }
    if (check == PrefixCheck::Mismatch || m.ext->verify_to != m.since_seq) {
      SyncRequest probe = m;
      probe.since_seq = ~uint64_t{0} - 1;  // an empty window, for the first retained seq
      auto first = setup_.file->read_sync_window(probe, setup_.channel_id);
      SyncWindow w{{}, setup_.channel_id, m.since_seq, first ? first->first_retained_seq : 0, m.request_id,
                   SyncResponseExt{lead_epoch(), check}};
      (void)co_await setup_.transport->send_sync_response(sender, std::move(w));
      co_return;
    }
  }
  if (m.ext && (check == PrefixCheck::Match || m.ext->verify_from == m.ext->verify_to)) {
    // A checked follower holds every event below its since_seq. It stays
    // in the group (and paces the writers) while it is heard.
    bool reachable = true;
    {
      std::lock_guard lock(peers_mu_);
      if (auto it = out_of_reach_.find(sender); it != out_of_reach_.end()) {
        if (m.since_seq < it->second) {
          reachable = false;
        } else {
          out_of_reach_.erase(it);
        }
      }
    }
    if (gate_ && reachable) gate_->follower_at(sender, m.since_seq, add_capped(now(), leader_timeout_ns_));
    if (m.ext->wait && check == PrefixCheck::None && m.since_seq >= local_tail()) {
      parked_[sender] = Parked{m, now()};
      if (gate_) gate_->want_ring();
      // An append between the look at the tail and the wish to be woken
      // rang nobody.
      if (local_tail() > m.since_seq) co_await serve_parked(false);
      co_return;
    }
  }
  co_await serve(sender, m, check);
}

asio::awaitable<void> ReplicationRuntime::serve(uint64_t sender, const SyncRequest& m, PrefixCheck check) {
  auto refuse = [&](SyncErrorKind kind, uint64_t first_retained, std::string text) {
    return setup_.transport->send_sync_error(
        sender, SyncError{setup_.channel_id, m.since_seq, kind, first_retained, m.request_id, std::move(text)});
  };
  std::optional<Result<SyncWindow, SyncWindowError>> read;
  {
    ReplicationGate::ReadPriority first(gate_.get());
    read.emplace(setup_.file->read_sync_window(m, setup_.channel_id));
    // The window's payloads are views into the channel's heap, which the
    // next append would copy whole while any view lives: copy the window out
    // instead, before a writer may append again.
    if (*read && gate_) {
      // Into one buffer: a window of small events is one allocation.
      size_t total = 0;
      for (const auto& [seq, payload] : (*read)->events) total += payload.size();
      ByteHeap copy = ByteHeap::transient(total);
      for (const auto& [seq, payload] : (*read)->events) copy.append(payload.span());
      size_t at = 0;
      for (auto& [seq, payload] : (*read)->events) {
        const size_t n = payload.size();
        payload = copy.view(at, n);
        at += n;
      }
    }
  }
  auto& window = *read;
  if (!window) {
    (void)co_await refuse(SyncErrorKind(window.error().kind), window.error().first_retained_seq,
                          std::move(window.error().message));
    co_return;
  }
  if (m.ext && window->start_seq > m.since_seq) {
    // The events from since_seq on are no longer all here: the requester
    // can only skip past them, which a persistent one cannot.
    {
      std::lock_guard lock(peers_mu_);
      out_of_reach_[sender] = window->start_seq;
    }
    if (gate_) gate_->follower_out_of_reach(sender);
  }
  uint64_t accounted = kAnswerAccountedBase;
  for (const auto& [seq, payload] : window->events) accounted += kSyncEventHeader + payload.size();
  // The requester names its class; Bypass skips the bucket's pacing.
  const BudgetClass cls = m.sync_class <= 2 ? BudgetClass(m.sync_class) : BudgetClass::Normal;
  if (!setup_.budget->try_admit(accounted, cls, now(), setup_.config.background_fraction)) {
    (void)co_await refuse(SyncErrorKind::Throttled, 0, {});
    co_return;
  }
  if (setup_.coordinator->state() != ChainState::Leader) {
    (void)co_await refuse(SyncErrorKind::NotLeader, 0, {});
    co_return;
  }
  if (m.ext) {
    window->ext = SyncResponseExt{lead_epoch(), check, std::move(window->lost)};
    if (m.ext->history) {
      // The leaderships of what the window covers, for the requester's
      // history.
      uint64_t end = window->start_seq;
      if (!window->events.empty()) end = std::max(end, window->events.back().first + 1);
      for (const LostRange& r : window->ext->lost) end = std::max(end, r.end());
      window->ext->history = HistoryAnswer{std::nullopt, history_->covering(window->start_seq, end)};
    }
  }
  // Counted as served when the answer goes out; the charge stays spent
  // whatever becomes of the send.
  ReplicationMetrics::add(setup_.metrics->sync_bytes_total, accounted);
  auto self = shared_from_this();
  auto sending = send_window(self, sender, std::move(*window));
  if (setup_.detached_sends) {
    spawn(std::move(sending));
    co_return;
  }
  co_await std::move(sending);
}

asio::awaitable<void> ReplicationRuntime::send_window(std::shared_ptr<ReplicationRuntime> self, uint64_t to,
                                                      SyncWindow window) {
  auto transport = self->setup_.transport;
  // A failed send is dropped: the requester asks again when its wait ends.
  (void)co_await transport->send_sync_response(to, std::move(window));
}

asio::awaitable<void> ReplicationRuntime::serve_parked(bool all) {
  const uint64_t now_ns = now();
  const uint64_t tail = local_tail();
  const uint64_t hold_ns = mul_sat(setup_.config.heartbeat_ms, 1'000'000);
  std::vector<std::pair<uint64_t, SyncRequest>> due;
  for (auto it = parked_.begin(); it != parked_.end();) {
    const bool ready = tail > it->second.request.since_seq || (all && since(now_ns, it->second.since_ns) >= hold_ns);
    if (ready) {
      due.emplace_back(it->first, it->second.request);
      it = parked_.erase(it);
    } else {
      ++it;
    }
  }
  if (!parked_.empty() && gate_) gate_->want_ring();
  for (const auto& [sender, request] : due) co_await serve(sender, request, PrefixCheck::None);
}

bool ReplicationRuntime::keeps_history(uint64_t node) const {
  auto it = table_.find(node);
  return it != table_.end() && it->second.ext && (it->second.ext->caps & kCapHistory) != 0;
}

std::vector<LostRange> ReplicationRuntime::own_holes(uint64_t below, uint64_t from) const {
  // Every seq this log holds lost, not only those its own files lost: a
  // lost record taken from a damaged leader names an event the requester
  // may hold as well, and leading on, this node would hand the hole on.
  std::vector<LostRange> out;
  for (const LostRange& r : setup_.file->recovery_losses()) {
    const uint64_t a = std::max(r.first, from), b = std::min(r.end(), below);
    if (a >= b) continue;
    if (!out.empty() && out.back().end() == a) {
      out.back().count += b - a;
      continue;
    }
    if (out.size() == kMaxHoleProbes) break;
    out.push_back(LostRange{a, b - a, r.reason});
  }
  return out;
}

void ReplicationRuntime::note_hole_held(uint64_t member, uint64_t from, uint64_t to) {
  if (from >= to) return;
  // Every seq of the range lost here: the member's digest of it differs
  // from that of nothing, so its log holds events there.
  uint64_t at = from;
  for (const LostRange& r : setup_.file->recovery_losses()) {
    if (r.end() <= at) continue;
    if (r.first > at) break;
    at = r.end();
    if (at >= to) break;
  }
  if (at < to) return;
  {
    std::lock_guard lock(peers_mu_);
    if (hole_holder_ == member && hole_from_ == from && hole_to_ == to) return;
    hole_holder_ = member;
    hole_from_ = from;
    hole_to_ = to;
  }
  log("member " + node_id_hex(member) + " holds events at seqs " + std::to_string(from) + ".." + std::to_string(to) +
      " that this node's log lost; it takes the lead once its log is as long as this one, and gives them back");
}

void ReplicationRuntime::trim_holes(uint64_t local) {
  auto& holes = prefix_->holes;
  std::erase_if(holes, [&](const LostRange& r) { return r.first >= local; });
  for (LostRange& r : holes) r.count = std::min(r.end(), local) - r.first;
}

void ReplicationRuntime::finish_check() {
  {
    // This log now holds what the leader's does: what its files lost has
    // been taken back, or the group lacks it.
    std::lock_guard lock(peers_mu_);
    hole_holder_.reset();
  }
  prefix_->done = true;
  prefix_done_.store(true);
  lost_given_back_.store(true);
  // The log now matches the leader's from where they agree: what the files
  // lost of it has been taken back, or the leader lacks it too.
  checked_reads_.store(setup_.file->losses_found_by_reads(), std::memory_order_release);
  checked_damage_.store(setup_.file->first_damaged().value_or(~uint64_t{0}), std::memory_order_release);
  // What this log holds from where the histories parted on now matches the
  // leader's: so do their leaderships.
  if (prefix_->summed && prefix_->agreed) {
    const uint64_t local = local_tail();
    if (!history_->adopt(prefix_->leader_history, prefix_->agree, local)) {
      log("could not record the leaderships of seqs " + std::to_string(prefix_->agree) + ".." +
          std::to_string(local) + " in the epoch history");
    }
  }
  note_synced();
}

asio::awaitable<void> ReplicationRuntime::pull() {
  if (setup_.coordinator->state() != ChainState::Replica) co_return;
  const uint64_t now_ns = now();
  uint64_t leader = 0, epoch = 0;
  bool modern = false;
  uint64_t leader_tail = 0;
  bool summed = false;
  {
    std::lock_guard lock(peers_mu_);
    if (!leader_ || *leader_ == setup_.local_node) co_return;
    auto it = table_.find(*leader_);
    if (it == table_.end()) co_return;
    leader = *leader_;
    epoch = leader_epoch_;
    modern = it->second.ext.has_value();
    summed = keeps_history(leader);
    leader_tail = it->second.tail_seq;
  }
  const uint64_t local = local_tail();
  const uint64_t losses = setup_.file->losses_found_by_reads();
  if (modern && prefix_ && losses != prefix_losses_) {
    // A read found events the files lost after the open trusted them: the
    // log is checked against the leader's again, at once (the request held
    // at the leader until it has news answers nothing the check asks), and
    // the check gives them back.
    if (auto lost = setup_.file->lost_at_open(0, local)) digests_->cut(*lost);
    prefix_.reset();
    std::lock_guard lock(pending_mu_);
    std::erase_if(pending_, [&](const Pending& p) { return p.node == leader; });
  }
  // A leader that predates the checks is asked only when it is ahead, as
  // it would answer at once.
  if (!modern && leader_tail <= local) co_return;
  if (auto b = backoff(leader); b && b->not_before_ns && now_ns < *b->not_before_ns) co_return;
  // One request in flight per leader: a window slower than a tick (a
  // large one on a lossy link) is not asked for again and again, which
  // would have the leader ship the same bytes over and over and starve
  // the link. An unanswered request is superseded after a leader timeout.
  if (awaiting_answer(leader, now_ns)) co_return;
  const uint64_t request_id = random::u64();
  std::optional<SyncRequestExt> ext;
  if (modern) {
    if (!prefix_ || prefix_->leader != leader || prefix_->epoch != epoch) {
      prefix_losses_ = losses;
      prefix_ = PrefixState{leader, epoch, 0, std::nullopt, 0, local == 0, 0, false, false, 0, {}};
      prefix_->summed = summed;
      prefix_done_.store(prefix_->done);
      if (prefix_->done) note_synced();
    }
    // To a leader that keeps a history: digests summed, and its history's
    // entries in every answer.
    std::optional<HistoryQuery> query;
    if (prefix_->summed) query = HistoryQuery{kDigestSummed, false, {}};
    const bool found_whole = !prefix_->done && (!prefix_->summed || prefix_->agreed) && !prefix_->bad &&
                             prefix_->good >= local;
    if (found_whole) {
      trim_holes(local);
      if (prefix_->holes.empty()) finish_check();
    }
    if (prefix_->done) {
      ext = SyncRequestExt{epoch, 0, 0, 0, true, query};
    } else if (prefix_->summed && !prefix_->agreed) {
      // First where the two histories part: the check starts there.
      query->ask = true;
      query->entries = history_->entries();
      if (query->entries.size() > kMaxHistoryEntries) {
        query->entries.erase(query->entries.begin(), query->entries.end() - kMaxHistoryEntries);
      }
      prefix_->probe_request = request_id;
      ext = SyncRequestExt{epoch, 0, 0, 0, false, std::move(query)};
    } else if (found_whole) {
      // The log is found whole but for the leader's holes: the next of them.
      const LostRange h = prefix_->holes.front();
      prefix_->probe_to = h.end();
      prefix_->probe_request = request_id;
      prefix_->probing_hole = true;
      const uint64_t digest = co_await digest_async(h.first, h.end(), summed ? kDigestSummed : kDigestChained);
      ext = SyncRequestExt{epoch, h.first, h.end(), digest, false, query};
    } else {
      const uint64_t to = prefix_->bad ? prefix_->good + (*prefix_->bad - prefix_->good) / 2 : local;
      prefix_->probe_to = to;
      prefix_->probe_request = request_id;
      const uint64_t digest = co_await digest_async(prefix_->good, to, summed ? kDigestSummed : kDigestChained);
      ext = SyncRequestExt{epoch, prefix_->good, to, digest, false, query};
    }
  }
  remember_request(request_id, leader, now_ns);
  SyncRequest request{setup_.channel_id, local, request_id, kSyncRequestMaxBytes,
                      uint8_t(setup_.config.sync_class), ext};
  (void)co_await setup_.transport->send_sync_request(leader, request);
}

asio::awaitable<bool> ReplicationRuntime::repair_from(uint64_t leader, uint64_t seq) {
  const uint64_t before = local_tail();
  auto file = setup_.file;
  auto digests = digests_;
  auto job = [file, digests, seq]() -> std::optional<std::string> {
    // Before and after: a sum of blocks read meanwhile is dropped too.
    digests->cut(seq);
    auto r = file->truncate_from(seq);
    digests->cut(seq);
    if (!r) return r.error().to_string();
    return std::nullopt;
  };
  std::optional<std::string> failed;
  try {
    failed = co_await spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    failed = std::string(e.what());
  }
  if (failed) {
    log("log differs from leader " + node_id_hex(leader) + "'s from seq " + std::to_string(seq) +
        " but could not be cut back: " + *failed);
    co_return false;
  }
  history_->cut(seq);
  setup_.diverged->fetch_add(1, std::memory_order_relaxed);
  log("log differed from leader " + node_id_hex(leader) + "'s from seq " + std::to_string(seq) + "; dropped seqs " +
      std::to_string(seq) + ".." + std::to_string(before) + " to take the leader's");
  co_return true;
}

asio::awaitable<SyncApplyResult> ReplicationRuntime::apply_async(SyncResponse response) {
  auto file = setup_.file;
  const ChannelId expected = setup_.channel_id;
  auto job = [response = std::move(response), file, expected, hook = setup_.before_apply]() {
    if (hook) hook();
    return apply_sync_response(response, *file, expected);
  };
  try {
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return SyncApplyResult{SyncApplyOutcome::Failed, 0};
  }
}

void ReplicationRuntime::cannot_skip(uint64_t leader, uint64_t next, uint64_t target) {
  // The replica stays where it is and asks again at its next tick; the
  // operator is told once that it cannot catch up this way.
  std::lock_guard lock(backoff_mu_);
  if (std::exchange(told_cannot_skip_, true)) return;
  log("leader " + node_id_hex(leader) + " no longer holds seq " + std::to_string(next) +
      " (it starts at " + std::to_string(target) + "); a persistent channel cannot skip ahead");
}

asio::awaitable<void> ReplicationRuntime::on_sync_response(uint64_t sender, SyncResponse m) {
  // Read by an election and by the heartbeats' choice of a leader, which
  // may run on another thread. Counted before the look at the leader: a
  // choice that saw no answer being written has set its leader by then,
  // and this answer is dropped unless it came from that one.
  struct Writing {
    std::atomic<unsigned>& n;
    explicit Writing(std::atomic<unsigned>& c) : n(c) { n.fetch_add(1, std::memory_order_seq_cst); }
    ~Writing() { n.fetch_sub(1, std::memory_order_seq_cst); }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;
  };
  std::optional<Writing> writing(std::in_place, log_writes_);
  const uint64_t now_ns = now();
  if (!take_fresh_request(m.request_id, sender, now_ns)) co_return;
  if (leader() != sender) co_return;
  if (setup_.coordinator->state() != ChainState::Replica) co_return;
  if (m.ext) {
    uint64_t epoch;
    {
      std::lock_guard lock(peers_mu_);
      epoch = leader_epoch_;
    }
    // Only what the leadership followed sent is applied, and only once this
    // log is being checked against it: an answer to a request asked under
    // an earlier leadership of the same node (held at the leader while this
    // node followed another) would continue a log never compared with it.
    if (m.ext->epoch != epoch) co_return;
    if (!prefix_ || prefix_->leader != sender || prefix_->epoch != epoch) co_return;
    if (!prefix_->done && prefix_->summed && !prefix_->agreed) {
      // Only the answer to the history query speaks of where to check.
      if (m.request_id != prefix_->probe_request || !m.ext->history || !m.ext->history->agree_to) co_return;
      const uint64_t local = local_tail();
      prefix_->agreed = true;
      prefix_->leader_history = std::move(m.ext->history->entries);
      prefix_->good = prefix_->agree = std::min(*m.ext->history->agree_to, local);
      // The histories tell which leadership wrote a seq, not that this log
      // still holds its event: from the first seq its files lost (a crash's
      // unflushed tail, say) the log is checked against the leader's, which
      // gives those events back.
      if (auto lost = setup_.file->lost_at_open(0, prefix_->good)) prefix_->good = *lost;
      if (m.first_retained_seq > prefix_->good && m.first_retained_seq <= local) {
        // Below its first retained event the leader can tell nothing.
        prefix_->good = m.first_retained_seq;
      }
      // Seqs the leader's log holds lost where both histories name one
      // leadership: an event this log holds there is the one the leader
      // lost. It is kept, and the leader is shown it (a probe of those
      // seqs) once the log is found whole, to take it back.
      for (const LostRange& r : m.ext->lost) {
        const uint64_t a = std::max(r.first, m.first_retained_seq), b = std::min(r.end(), prefix_->agree);
        if (a < b && prefix_->holes.size() < kMaxHoleProbes) prefix_->holes.push_back(LostRange{a, b - a, r.reason});
      }
      trim_holes(local);
      if (prefix_->good >= local && prefix_->holes.empty()) finish_check();
      co_await pull();
      co_return;
    }
    if (!prefix_->done) {
      if (m.ext->check == PrefixCheck::None) co_return;
      // A late answer to a probe asked before (its answer seemed lost, and
      // the check went on without it) speaks of another range: taken for
      // the range asked now, it would cut events that match.
      if (m.request_id != prefix_->probe_request) co_return;
      if (std::exchange(prefix_->probing_hole, false)) {
        if (!prefix_->holes.empty() && m.ext->check == PrefixCheck::Mismatch) {
          // This log holds events there that the leader's log lost: it
          // keeps them, and the leader, shown them by this probe, takes the
          // lead from this node's log once it is as long, and them with it.
          const LostRange h = prefix_->holes.front();
          log("holds events at seqs " + std::to_string(h.first) + ".." + std::to_string(h.end()) + " that leader " +
              node_id_hex(sender) + "'s log lost; keeps them for it to take back");
          prefix_->holes.clear();
        } else if (!prefix_->holes.empty()) {
          prefix_->holes.erase(prefix_->holes.begin());
        }
      } else if (m.ext->check == PrefixCheck::Mismatch) {
        if (m.first_retained_seq > prefix_->good) {
          // Below its first retained event the leader can tell nothing.
          prefix_->good = m.first_retained_seq;
          prefix_->bad.reset();
        } else {
          prefix_->bad = prefix_->probe_to;
        }
      } else {
        prefix_->good = prefix_->probe_to;
      }
      const uint64_t local = local_tail();
      bool done = !prefix_->bad && prefix_->good >= local;
      if (prefix_->bad && *prefix_->bad - prefix_->good <= 1) {
        // The first event that differs: the leader's log holds from here on.
        if (!co_await repair_from(sender, prefix_->good)) co_return;
        prefix_->bad.reset();
        done = true;
      }
      if (done) {
        // What is left of the leader's holes in this log is probed first.
        trim_holes(local_tail());
        done = prefix_->holes.empty();
      }
      if (done) finish_check();
      if ((m.events.empty() && m.ext->lost.empty()) || !done) {
        co_await pull();
        co_return;
      }
    }
  }
  const uint64_t before = local_tail();
  if (m.start_seq == before && (!m.events.empty() || (m.ext && !m.ext->lost.empty()))) {
    // The leaderships of what is taken go into the history before the
    // events do (none known from a leader that tells none).
    uint64_t end = m.start_seq;
    if (!m.events.empty()) end = std::max(end, m.events.back().seq + 1);
    if (m.ext) {
      for (const LostRange& r : m.ext->lost) end = std::max(end, r.end());
    }
    static const std::vector<EpochStart> kUnknown;
    const auto& entries = m.ext && m.ext->history ? m.ext->history->entries : kUnknown;
    if (!history_->adopt(entries, m.start_seq, end)) {
      log("could not record the leaderships of seqs " + std::to_string(m.start_seq) + ".." + std::to_string(end) +
          " in the epoch history; not taking them");
      co_return;
    }
  }
  auto result = co_await apply_async(m);
  switch (result.outcome) {
    case SyncApplyOutcome::Applied: {
      writing.reset();
      setup_.coordinator->raise_watermark(result.value);
      {
        std::lock_guard lock(peers_mu_);
        if (leader_ == sender) applied_from_leader_ = std::max(applied_from_leader_, result.value);
      }
      if (result.value > before) {
        clear_backoff(sender);
        // The leaderships of what was taken came with it: its newest
        // events are of the one the history names for them, which the
        // next heartbeat may tell long after (or, lost, never), while a
        // longer log of an older leadership would outrank them meanwhile.
        const uint64_t newest = history_->epoch_before(result.value);
        {
          std::lock_guard lock(peers_mu_);
          last_epoch_ = std::max(last_epoch_, newest);
        }
        note_synced();
        co_await pull();
        ready_heap();
        co_return;
      }
      bool stalled = false;
      {
        std::lock_guard lock(peers_mu_);
        auto it = table_.find(sender);
        stalled = it != table_.end() && it->second.tail_seq > result.value &&
                  since(now_ns, it->second.last_heard_ns) < leader_timeout_ns_;
      }
      if (stalled) record_stall(sender, now_ns);
      // A held request that came back empty: ask again at once.
      if (m.ext && !stalled) co_await pull();
      co_return;
    }
    case SyncApplyOutcome::Gap: {
      ReplicationMetrics::add(setup_.metrics->skip_ahead_total);
      if (!setup_.file->skip_to(result.value)) {
        if (setup_.file->is_persistent()) cannot_skip(sender, before, result.value);
        co_return;
      }
      auto again = co_await apply_async(std::move(m));
      if (again.outcome == SyncApplyOutcome::Applied) {
        setup_.coordinator->raise_watermark(again.value);
        std::lock_guard lock(peers_mu_);
        if (leader_ == sender) applied_from_leader_ = std::max(applied_from_leader_, again.value);
      }
      co_return;
    }
    case SyncApplyOutcome::Failed:
      writing.reset();
      co_await handle_under_capacity();
      co_return;
    default:
      co_return;
  }
}

asio::awaitable<void> ReplicationRuntime::on_sync_error(uint64_t sender, const SyncError& m) {
  if (leader() != sender) co_return;
  if (!take_fresh_request(m.request_id, sender, now())) co_return;
  switch (m.kind) {
    case SyncErrorKind::NotLeader:
      forget_leader();
      break;
    case SyncErrorKind::WindowNotServable: {
      ReplicationMetrics::add(setup_.metrics->skip_ahead_total);
      const uint64_t target = m.first_retained_seq != 0 ? m.first_retained_seq : add_capped(m.since_seq, 1);
      const uint64_t before = local_tail();
      if (!setup_.file->skip_to(target) && setup_.file->is_persistent()) cannot_skip(sender, before, target);
      break;
    }
    case SyncErrorKind::Throttled:
      break;
    case SyncErrorKind::ChannelMismatch:
      co_await transition(ChainState::Idle, cause::kWithdraw);
      break;
  }
}

asio::awaitable<void> ReplicationRuntime::handle_under_capacity() {
  ReplicationMetrics::add(setup_.metrics->under_capacity_total);
  if (setup_.config.on_under_capacity == OnUnderCapacity::EvictOldest) {
    setup_.file->enforce_retention();
    co_return;
  }
  uint8_t c = cause::kWithdraw;
  switch (setup_.coordinator->state()) {
    case ChainState::Leader:
      c = cause::kLeaderUnderCapacity;
      break;
    case ChainState::Replica:
      c = cause::kReplicaUnderCapacity;
      break;
    case ChainState::Candidate:
      c = cause::kCandidateUnderCapacity;
      break;
    case ChainState::Idle:
      break;
  }
  co_await transition(ChainState::Idle, c);
}

}  // namespace orv::redex
