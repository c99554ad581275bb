#include "redex/replication_runtime.h"

#include <algorithm>
#include <cstdio>

#include "common/async.h"
#include "common/random.h"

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

std::string hex_node(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::string unknown_peer_text(uint64_t node) { return "replication: peer " + hex_node(node) + " unknown"; }

SyncApplyResult apply_sync_response(const SyncResponse& r, RedexFile& file, const ChannelId& expected) {
  using O = SyncApplyOutcome;
  if (r.channel != expected) return {O::ChannelMismatch, 0};
  const uint64_t start = r.start_seq;
  if (r.events.empty()) {
    const uint64_t next = file.next_seq();
    return start < next ? SyncApplyResult{O::Stale, 0} : SyncApplyResult{O::Applied, next};
  }
  if (r.events.front().seq != start) return {O::StartMismatch, 0};
  if (start == ~uint64_t{0} && r.events.size() > 1) return {O::NonContiguous, 0};
  for (size_t k = 1; k < r.events.size(); ++k) {
    if (r.events[k].seq != start + k) return {O::NonContiguous, 0};
  }
  const uint64_t next = file.next_seq();
  if (start < next) return {O::Stale, 0};
  if (start > next) return {O::Gap, start};
  std::vector<Bytes> payloads;
  payloads.reserve(r.events.size());
  for (const auto& e : r.events) payloads.push_back(e.payload);
  if (auto a = file.append_batch_expecting(payloads, start); !a) {
    return a.error().kind == RedexErrorKind::SeqMismatch ? SyncApplyResult{O::Gap, start} : SyncApplyResult{O::Failed, 0};
  }
  if (file.is_persistent()) {
    // A replica flushes what it applied whatever its policy: the leader
    // counts it as held once it asks past it.
    if (!file.sync()) return {O::Failed, 0};
  }
  uint64_t end;
  if (__builtin_add_overflow(start, uint64_t(r.events.size()), &end)) end = file.next_seq();
  return {O::Applied, end};
}

ReplicationRuntime::ReplicationRuntime(ReplicationSetup setup)
    : setup_(std::move(setup)),
      leader_timeout_ns_(mul_sat(mul_sat(setup_.config.heartbeat_ms, kLeaderTimeoutBeats), 1'000'000)) {
  if (const auto* pinned = std::get_if<PlacementPinned>(&setup_.config.placement)) peers_ = pinned->nodes;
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

void ReplicationRuntime::observe_heartbeat(uint64_t s, ChainState role, uint64_t tail, uint64_t now_ns) {
  table_[s] = PeerRecord{now_ns, tail, role};
  if (role != ChainState::Leader) return;
  if (!leader_) {
    leader_ = s;
    applied_from_leader_ = 0;
    return;
  }
  if (*leader_ == s) return;
  auto cur = table_.find(*leader_);
  const uint64_t cur_tail = cur == table_.end() ? 0 : cur->second.tail_seq;
  if (tail > cur_tail || (tail == cur_tail && s < *leader_)) {
    leader_ = s;
    applied_from_leader_ = 0;
  }
}

void ReplicationRuntime::forget_leader() {
  std::optional<uint64_t> old;
  {
    std::lock_guard lock(peers_mu_);
    old = std::exchange(leader_, std::nullopt);
    leaderless_since_ns_ = now();
    applied_from_leader_ = 0;
  }
  if (!old) return;
  std::lock_guard lock(pending_mu_);
  std::erase_if(pending_, [&](const Pending& p) { return p.node == *old; });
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
    leaderless_since_ns_ = now();
  }
  co_await setup_.coordinator->transition(ChainState::Replica, cause::kJoin);
}

asio::awaitable<void> ReplicationRuntime::stop() {
  co_await setup_.coordinator->transition(ChainState::Idle, cause::kWithdraw);
}

asio::awaitable<void> ReplicationRuntime::run(std::shared_ptr<ReplicationRuntime> self) {
  const Duration period = interval_from_ms(self->setup_.config.heartbeat_ms);
  co_await self->join();
  uint64_t next_tick = monotonic_now_ns();  // the first tick is due at once
  const auto& answers = self->setup_.answers;
  const auto& requests = self->setup_.requests;
  for (;;) {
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
    if (self->setup_.doorbell.is_closed()) break;
    (void)co_await with_timeout(self->setup_.doorbell.receive(), std::chrono::nanoseconds(next_tick - t));
  }
  co_await self->stop();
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

  struct Action {
    bool heartbeat;
    uint64_t node;
  };
  std::vector<Action> actions;
  std::optional<std::pair<ChainState, uint8_t>> pending;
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
        if (std::any_of(actions.begin(), actions.end(), [&](const Action& a) { return a.node == node; })) continue;
        actions.push_back(Action{true, node});
      }
    }
    if (state == ChainState::Replica) {
      if (leader_) {
        auto it = table_.find(*leader_);
        if (it == table_.end() || since(now_ns, it->second.last_heard_ns) >= leader_timeout_ns_) {
          pending = {ChainState::Candidate, cause::kLeaderTimeout};
        } else if (*leader_ != setup_.local_node && it->second.tail_seq > local) {
          actions.push_back(Action{false, *leader_});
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
  for (const Action& a : actions) {
    if (a.heartbeat) {
      (void)co_await setup_.transport->send_heartbeat(a.node, Heartbeat{setup_.channel_id, local, state, wall_ms});
      continue;
    }
    if (auto b = backoff(a.node); b && b->not_before_ns && now_ns < *b->not_before_ns) continue;
    // One request in flight per leader: a window slower than a tick (a
    // large one on a lossy link) is not asked for again and again, which
    // would have the leader ship the same bytes over and over and starve
    // the link. An unanswered request is superseded after a leader timeout.
    if (awaiting_answer(a.node, now_ns)) continue;
    const uint64_t request_id = random::u64();
    remember_request(request_id, a.node, now_ns);
    (void)co_await setup_.transport->send_sync_request(
        a.node, SyncRequest{setup_.channel_id, local, request_id, kSyncRequestMaxBytes,
                            uint8_t(setup_.config.sync_class)});
  }
  if (pending) {
    auto r = co_await setup_.coordinator->transition(pending->first, pending->second);
    if (r.applied() && r.to == ChainState::Candidate) co_await elect();
  }
}

asio::awaitable<void> ReplicationRuntime::elect() {
  const uint64_t now_ns = now();
  std::vector<uint64_t> live;
  {
    std::lock_guard lock(peers_mu_);
    for (const auto& [node, rec] : table_) {
      if (since(now_ns, rec.last_heard_ns) < leader_timeout_ns_) live.push_back(node);
    }
  }
  struct Candidate {
    uint64_t key_ns;
    uint64_t node;
  };
  std::vector<Candidate> candidates;
  for (uint64_t node : peers_) {
    if (std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& c) { return c.node == node; })) continue;
    if (node == setup_.local_node) {
      candidates.push_back({0, node});
    } else if (std::find(live.begin(), live.end(), node) != live.end()) {
      auto rtt = setup_.round_trip_ns ? setup_.round_trip_ns(node) : std::nullopt;
      candidates.push_back({rtt.value_or(~uint64_t{0}), node});
    }
  }
  if (candidates.empty()) co_return;  // stays Candidate until someone is heard
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return std::tie(a.key_ns, a.node) < std::tie(b.key_ns, b.node); });
  if (candidates.front().node == setup_.local_node) {
    co_await setup_.coordinator->transition(ChainState::Leader, cause::kElectionWon);
  } else {
    co_await setup_.coordinator->transition(ChainState::Replica, cause::kElectionLost);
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
  bool diverged = false;
  const uint64_t local = local_tail();
  {
    std::lock_guard lock(peers_mu_);
    observe_heartbeat(sender, m.role, m.tail_seq, now());
    diverged = leader_ == sender && m.role == ChainState::Leader && sender != setup_.local_node &&
               local > m.tail_seq && local > applied_from_leader_;
  }
  const ChainState state = setup_.coordinator->state();
  if (diverged && state == ChainState::Replica) {
    // Appending after the leader's tail would reuse seqs this node already
    // holds with other payloads: leave the chain rather than diverge.
    setup_.diverged->fetch_add(1, std::memory_order_relaxed);
    log("local log runs to seq " + std::to_string(local) + " past leader " + hex_node(sender) + "'s tail " +
        std::to_string(m.tail_seq) + "; these events were never acknowledged by the group, withdrawing");
    co_await setup_.coordinator->transition(ChainState::Idle, cause::kWithdraw);
    co_return;
  }
  if (m.role != ChainState::Leader || state != ChainState::Leader || sender == setup_.local_node) co_return;
  if (local > m.tail_seq || (local == m.tail_seq && setup_.local_node < sender)) co_return;
  co_await setup_.coordinator->transition(ChainState::Replica, cause::kStepDown);
}

asio::awaitable<void> ReplicationRuntime::on_sync_request(uint64_t sender, const SyncRequest& m) {
  auto refuse = [&](SyncErrorKind kind, uint64_t first_retained, std::string text) {
    return setup_.transport->send_sync_error(
        sender, SyncError{setup_.channel_id, m.since_seq, kind, first_retained, m.request_id, std::move(text)});
  };
  if (setup_.coordinator->state() != ChainState::Leader) {
    (void)co_await refuse(SyncErrorKind::NotLeader, 0, {});
    co_return;
  }
  auto window = setup_.file->read_sync_window(m, setup_.channel_id);
  if (!window) {
    (void)co_await refuse(SyncErrorKind(window.error().kind), window.error().first_retained_seq,
                          std::move(window.error().message));
    co_return;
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
  if (co_await setup_.transport->send_sync_response(sender, std::move(*window))) {
    ReplicationMetrics::add(setup_.metrics->sync_bytes_total, accounted);
  } else {
    // Nothing reached the peer: it costs nothing and counts nothing.
    setup_.budget->refund(accounted);
  }
}

asio::awaitable<SyncApplyResult> ReplicationRuntime::apply_async(SyncResponse response) {
  auto file = setup_.file;
  const ChannelId expected = setup_.channel_id;
  auto job = [response = std::move(response), file, expected]() {
    return apply_sync_response(response, *file, expected);
  };
  try {
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::exception&) {
    co_return SyncApplyResult{SyncApplyOutcome::Failed, 0};
  }
}

void ReplicationRuntime::cannot_skip(uint64_t leader, uint64_t next, uint64_t target) {
  record_stall(leader, now());
  std::lock_guard lock(backoff_mu_);
  if (std::exchange(told_cannot_skip_, true)) return;
  log("leader " + hex_node(leader) + " no longer holds seq " + std::to_string(next) +
      " (it starts at " + std::to_string(target) + "); a persistent channel cannot skip ahead, backing off");
}

asio::awaitable<void> ReplicationRuntime::on_sync_response(uint64_t sender, SyncResponse m) {
  const uint64_t now_ns = now();
  if (!take_fresh_request(m.request_id, sender, now_ns)) co_return;
  if (leader() != sender) co_return;
  if (setup_.coordinator->state() != ChainState::Replica) co_return;
  const uint64_t before = local_tail();
  auto result = co_await apply_async(m);
  switch (result.outcome) {
    case SyncApplyOutcome::Applied: {
      setup_.coordinator->raise_watermark(result.value);
      {
        std::lock_guard lock(peers_mu_);
        if (leader_ == sender) applied_from_leader_ = std::max(applied_from_leader_, result.value);
      }
      if (result.value > before) {
        clear_backoff(sender);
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
      co_await setup_.coordinator->transition(ChainState::Idle, cause::kWithdraw);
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
  co_await setup_.coordinator->transition(ChainState::Idle, c);
}

}  // namespace orv::redex
