/*
 * Runs the node's control loop on one thread: messages from the source queue change the state and
 * the intents, and a periodic tick compares the two, sends the planned actions to the action queue
 * and publishes a snapshot. Commits pass the freeze gate and the verifier where these apply, are
 * written to the audit ring, and change the state unless rejected. Readers on other threads see
 * the published snapshot and are woken through the change signal. On the way out the loop
 * publishes once more before it closes the queues and the signal.
 */
#include <algorithm>
#include <chrono>
#include "dazade/text.h"

#include "dazade/runtime.h"

namespace orv::dazade {

namespace {

// Both helpers stop at 0 instead of wrapping and cut to whole milliseconds, so 1,999,999 ns counts
// as 1. publish() relies on the 0 when it measures from the loop's start.
uint64_t elapsed_ms(Instant at, Instant since) { return at > since ? (at - since) / 1'000'000 : 0; }
uint64_t ms_left(Instant until, Instant at) { return until > at ? (until - at) / 1'000'000 : 0; }

constexpr uint64_t kLongestIdleWaitNs = uint64_t{3600} * 1'000'000'000;

}  // namespace

void ChangeSignal::bump() {
  {
    // The version changes under the mutex, so a waiter cannot miss it between testing its
    // condition and going to sleep. The notification follows the unlock, which spares the woken
    // thread a wait for the mutex.
    std::lock_guard lock(mu_);
    ++version_;
  }
  cv_.notify_all();
}

void ChangeSignal::close() {
  {
    std::lock_guard lock(mu_);
    // Leaves version_ alone, so a waiter woken by the close gets back the version it already had.
    closed_ = true;
  }
  cv_.notify_all();
}

uint64_t ChangeSignal::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

bool ChangeSignal::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Returns at once if the version has already moved past `seen`. A result equal to `seen` means
// either the deadline or the close, and the caller has to ask closed() to tell them apart.
uint64_t ChangeSignal::wait_change(uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return closed_ || version_ != seen; });
  return version_;
}

// Stops at the first setting that fails, in the order below, so a config with two bad values names
// one. The message starts with the setting's key.
Result<void, DazaDeError> validate_config(const DazaDeConfig& c) {
  auto refuse = [](std::string_view key, std::string_view why) {
    return fail(DazaDeError{"invalid_config", fill("{} {}", key, why)});
  };
  if (c.event_queue_capacity == 0 || c.event_queue_capacity >= kMaxQueueCapacity) {
    return refuse("event_queue_capacity", "must be between 1 and 2^61 - 1");
  }
  if (c.action_queue_capacity == 0 || c.action_queue_capacity >= kMaxQueueCapacity) {
    return refuse("action_queue_capacity", "must be between 1 and 2^61 - 1");
  }
  if (c.tick_interval.secs == 0 && c.tick_interval.nanos == 0) return refuse("tick_interval_ms", "must be at least 1");
  return {};
}

DazaDeEventLoop::DazaDeEventLoop(DazaDeConfig config, std::shared_ptr<Clock> clock,
                                 std::shared_ptr<SourceQueue> source, std::shared_ptr<ActionQueue> actions,
                                 std::shared_ptr<FailureLog> failures, RuntimeHooks hooks, uint64_t epoch_id)
    : config_(config),
      clock_(std::move(clock)),
      source_(std::move(source)),
      actions_(std::move(actions)),
      failures_(std::move(failures)),
      hooks_(std::move(hooks)),
      started_at_(clock_->monotonic_ns()),
      epoch_id_(epoch_id) {
  // An empty snapshot with the epoch id stands in until the first tick, so a reader that comes
  // earlier finds an object and not null.
  auto first = std::make_shared<DazaDeSnapshot>();
  first->runtime_epoch_id = epoch_id;
  snapshot_ = std::make_shared<AtomicSharedPtr<const DazaDeSnapshot>>(std::move(first));
}

// The three commits and the log line return early: commits reach state_ through apply_event(), and
// a log line touches its ring alone. The rest, Tick included, falls through to state_.apply(),
// with intents noted first. Shutdown is caught by run() and post_tick_drain() before it gets here.
void DazaDeEventLoop::handle_source(const DazaDeSource& msg) {
  if (const auto* m = std::get_if<AdminCommit>(&msg)) return commit_admin(*m);
  if (const auto* m = std::get_if<SignedAdminCommit>(&msg)) return commit_signed(*m);
  if (const auto* m = std::get_if<IceCommit>(&msg)) return commit_ice(*m);
  if (const auto* m = std::get_if<DaemonLog>(&msg)) return record_log(*m);
  if (const auto* m = std::get_if<ReplicaTarget>(&msg)) {
    intents_.desired_counts[m->chain] = m->desired;
  } else if (const auto* m = std::get_if<ReplicaIntent>(&msg)) {
    intents_.replica_roles[m->chain] = m->role;
  } else if (const auto* m = std::get_if<DaemonIntent>(&msg)) {
    intents_.daemon_intents[m->daemon] = m->intent;
    // The latest intent replaces the whole placement: one that names no node also removes the node
    // an earlier intent gave.
    if (m->placement) intents_.daemon_placements[m->daemon] = *m->placement;
    else intents_.daemon_placements.erase(m->daemon);
  }
  state_.apply(msg, config_.this_node, now());
  // Has to follow apply(), since it compares the new maintenance code with the last one seen.
  notify_local_maintenance();
}

// Takes accepted, unverified and rejected commits alike. Numbers start at 1, so a stream cursor of
// 0 lies before the first record.
void DazaDeEventLoop::record_audit(const AdminEvent& e, std::vector<uint64_t> operator_ids, AdminOutcome outcome) {
  if (audit_seq_ == UINT64_MAX) bug("admin_audit_seq overflowed u64 — runaway producer or counter corruption");
  AdminAuditRecord r{++audit_seq_, clock_->wall_ms(), e, std::move(operator_ids), std::move(outcome), false};
  audit_.push_back(r);
  // The copy shared with snapshots is stale now. capture() makes a new one when next asked, and
  // ticks without new records go on sharing the same vector.
  audit_copy_.reset();
  while (audit_.size() > kAuditRingCapacity) audit_.pop_front();
  // The sink answers with an error text when it could not take the record. The record then stays
  // in the ring, marked as pending; it is still the last element, as trimming works from the
  // front.
  if (hooks_.admin_chain_sink && hooks_.admin_chain_sink(r)) audit_.back().chain_pending = true;
}

// Follows the same steps as record_audit(), with its own counter and ring. The node id is this
// node's, since the message carries none.
void DazaDeEventLoop::record_log(const DaemonLog& m) {
  if (log_seq_ == UINT64_MAX) bug("log_seq overflowed u64 — runaway producer or counter corruption");
  LogRecord r{++log_seq_, clock_->wall_ms(), m.level, m.daemon_id, config_.this_node, m.message, false};
  logs_.push_back(r);
  logs_copy_.reset();
  while (logs_.size() > kLogRingCapacity) logs_.pop_front();
  if (hooks_.log_chain_sink && hooks_.log_chain_sink(r)) logs_.back().chain_pending = true;
}

// Runs for commits that were not rejected, after their audit record is written. What goes wrong in
// the migration aborter is put in the failure log and does not undo the commit.
void DazaDeEventLoop::apply_event(const AdminEvent& e) {
  if (e.kind == AdminEventKind::DropReplicas && e.node == config_.this_node) {
    for (uint64_t c : e.chains) intents_.replica_roles[c] = 1;
  }
  state_.apply(AdminCommit{e}, config_.this_node, now());
  if (e.kind == AdminEventKind::KillMigration) {
    const std::string source = fill("kill-migration:{}", e.migration);
    if (!hooks_.migration_aborter) {
      // Without an aborter the event has no effect on the migration here; that is reported as a
      // failure while a verifier is set, and passes silently otherwise.
      if (verifier_.load()) {
        failures_->record(source,
                          "no-op migration aborter installed while admin verifier is wired — chain commit landed "
                          "but KillMigration is a no-op on this node");
      }
    } else if (auto err = hooks_.migration_aborter(e.migration)) {
      failures_->record(source, fill("migration-abort dispatcher error: migration-abort dispatcher failed: {}",
                                            *err));
    }
  }
  notify_local_maintenance();
}

void DazaDeEventLoop::commit_admin(const AdminCommit& m) {
  // ICE events skip the gate, which is how a thaw gets through during a freeze. The refused commit
  // is still audited, but apply_event() never sees it.
  if (!m.event.is_ice() && state_.frozen(now())) {
    return record_audit(m.event, {}, AdminOutcome::rejected("freeze_in_effect", std::string(kFreezeMessage)));
  }
  record_audit(m.event, {}, AdminOutcome::unverified());
  apply_event(m.event);
}

void DazaDeEventLoop::commit_signed(const SignedAdminCommit& m) {
  // The freeze comes before the signature: during one, a badly signed ordinary commit is recorded
  // as freeze_in_effect and the verifier is not asked.
  if (!m.event.is_ice() && state_.frozen(now())) {
    return record_audit(m.event, {m.signature.operator_id},
                        AdminOutcome::rejected("freeze_in_effect", std::string(kFreezeMessage)));
  }
  // Stays unverified when no verifier is set, and an unverified commit is applied; a rejection
  // alone holds it back.
  AdminOutcome outcome = AdminOutcome::unverified();
  if (auto v = verifier_.load()) {
    auto r = v->check_admin(m.event, m.signature, m.issued_at_ms, clock_->wall_ms());
    outcome = r ? AdminOutcome::accepted()
                : AdminOutcome::rejected(std::string(r.error().kind_text()), r.error().message);
  }
  // Taken now, because the next line moves the outcome away.
  const bool rejected = outcome.kind == AdminOutcomeKind::Rejected;
  record_audit(m.event, {m.signature.operator_id}, std::move(outcome));
  if (!rejected) apply_event(m.event);
}

// Has no freeze gate. The verifier gets the whole set of signatures with the action, its issue
// time and the blast hash, and the audit record lists the ids of the signers even when the commit
// is rejected.
void DazaDeEventLoop::commit_ice(const IceCommit& m) {
  AdminOutcome outcome = AdminOutcome::unverified();
  if (auto v = verifier_.load()) {
    auto r = v->check_ice(m.signatures, m.action, m.issued_at_ms, m.blast_hash, clock_->wall_ms());
    outcome = r ? AdminOutcome::accepted()
                : AdminOutcome::rejected(std::string(r.error().kind_text()), r.error().message);
  }
  std::vector<uint64_t> ids;
  ids.reserve(m.signatures.size());
  for (const auto& s : m.signatures) ids.push_back(s.operator_id);
  const bool rejected = outcome.kind == AdminOutcomeKind::Rejected;
  record_audit(m.action.event(), std::move(ids), std::move(outcome));
  if (!rejected) apply_event(m.action.event());
}

void DazaDeEventLoop::notify_local_maintenance() {
  const uint8_t idx = state_.local_maintenance.code;
  // The code is tracked without an observer too. An unchanged code is not reported again, so
  // entering maintenance twice gives one call.
  if (!hooks_.maintenance_observer || idx == last_maintenance_) {
    last_maintenance_ = idx;
    return;
  }
  if (idx == 1) {
    const Instant deadline = state_.local_maintenance.deadline.value_or(
        add_ns(state_.clock_or(now()), config_.default_drain_window_ns));
    hooks_.maintenance_observer(1, deadline);
  } else if (last_maintenance_ == 1 && (idx == 2 || idx == 4)) {
    hooks_.maintenance_observer(2, 0);
  }
  last_maintenance_ = idx;
}

// Builds a full snapshot in which ages and remaining times are measured against `at`. publish()
// calls it twice, once with the present and once with the loop's start, so it must not depend on
// being called once per tick.
DazaDeSnapshot DazaDeEventLoop::capture(Instant at) const {
  DazaDeSnapshot s;
  for (const auto& [ref, d] : state_.daemons) {
    DaemonStatus st;
    st.name = ref.name;
    st.lifecycle = d.lifecycle;
    if (d.health) st.health = HealthStatus{d.health->kind, d.health->reason};
    st.saturation = static_cast<float>(d.saturation);
    st.restart = d.restart;
    if (d.restart != RestartKind::Idle) st.restart_until_ms = ms_left(d.restart_until, at);
    st.placement = config_.this_node;
    if (d.lifecycle == 0 && (d.stopped_at || d.crashed_at)) {
      // Counts from the later of the two: stopped at 5 s and crashed at 8 s gives 2000 ms at 10 s.
      st.age_ms = elapsed_ms(at, std::max(d.stopped_at.value_or(0), d.crashed_at.value_or(0)));
    } else {
      st.age_ms = d.running_since ? elapsed_ms(at, *d.running_since) : 0;
    }
    s.daemons[ref.id] = std::move(st);
  }
  for (const auto& [chain, hs] : state_.replica_holders) s.replicas[chain].holders.assign(hs.begin(), hs.end());
  // Creates the entry for a chain that has a target but no holder yet. A leader, by contrast, is
  // added just to chains already listed by their holders or target.
  for (const auto& [chain, n] : intents_.desired_counts) s.replicas[chain].desired_count = n;
  for (auto& [chain, r] : s.replicas) {
    if (auto it = state_.replica_leaders.find(chain); it != state_.replica_leaders.end()) r.leader = it->second;
  }
  // A peer appears as soon as one of these four maps knows it; what the others do not know keeps
  // its default.
  for (const auto& [node, rtt] : state_.peer_rtt) s.peers[node].rtt_ms = duration_ms(rtt);
  for (const auto& [node, h] : state_.peer_health) s.peers[node].health = h;
  for (const auto& [node, m] : state_.node_maintenance) s.peers[node].maintenance = m;
  for (const auto& [node, r] : state_.peer_resources) {
    PeerStatus& p = s.peers[node];
    p.cpu_load_1m = r.cpu_load_1m;
    p.mem_used_bytes = r.mem_used_bytes;
    p.mem_total_bytes = r.mem_total_bytes;
    p.disk_used_bytes = r.disk_used_bytes;
    p.disk_total_bytes = r.disk_total_bytes;
    p.saturation_trend = r.saturation_trend;
    p.capability_set = r.capability_set;
    p.software_version = r.software_version;
    p.forked_from = r.forked_from;
  }
  for (const auto& [node, entry] : state_.avoid_list) {
    s.avoid_list[node] = AvoidEntry{entry.first, ms_left(entry.second, at)};
  }
  const MaintenanceState& m = state_.local_maintenance;
  s.local_maintenance.code = m.code;
  if (m.code != 0) s.local_maintenance.since_ms = elapsed_ms(at, m.since);
  if (m.code == 1 && m.deadline) s.local_maintenance.deadline_remaining_ms = ms_left(*m.deadline, at);
  if (m.code == 4) s.local_maintenance.reason = m.reason;
  for (const auto& e : dispatched_) {
    s.recently_emitted.push_back({e.action_id, std::string(e.action.kind_name()), elapsed_ms(at, e.emitted_at)});
  }
  s.recent_failures = failures_->records();
  if (state_.freeze_deadline) s.freeze_remaining_ms = ms_left(*state_.freeze_deadline, at);
  if (!audit_copy_) audit_copy_ = std::make_shared<const std::vector<AdminAuditRecord>>(audit_.begin(), audit_.end());
  if (!logs_copy_) logs_copy_ = std::make_shared<const std::vector<LogRecord>>(logs_.begin(), logs_.end());
  s.admin_audit = audit_copy_;
  s.log_ring = logs_copy_;
  if (hooks_.migrations) s.in_flight_migrations = hooks_.migrations();
  s.runtime_epoch_id = epoch_id_;
  return s;
}

// The order matters: time and fresh observations go into the state first, then the plan is made
// from them, then the plan's own effects are noted, and the snapshot comes last so that it shows
// the result.
void DazaDeEventLoop::run_tick() {
  handle_source(Tick{});
  observe_nodes(*sources_, state_);
  run_tick_drains(*drains_);
  const Instant t = now();
  if (auto oracle = oracle_.load()) {
    std::map<uint64_t, uint64_t> placement;
    for (const auto& [ref, node] : intents_.daemon_placements) placement[ref.id] = node;
    sample_scores(scores_, *oracle, state_.daemon_data_keys, placement, config_.this_node, t,
                  config_.score_resample_interval_ns);
  }
  const std::shared_ptr<const HeatInput> heat = heat_.load();
  std::vector<DazaDeAction> planned = reconcile(state_, intents_, config_.this_node, config_.reconcile, t, heat.get());
  // Noted before the actions are sent, and so also for those a full queue then drops. The next
  // plan sees these entries and the heat phase, for one, leaves the chain alone.
  for (const auto& a : planned) {
    if (a.kind == ActionKind::RequestEviction) {
      eviction_requested_at_[a.node] = t;
      // Any eviction moves the chain: the heat phase leaves it alone for a
      // cooldown.
      state_.heat_moves[a.chain] = t;
    } else if (a.kind == ActionKind::MarkAvoid) {
      // An avoidance too long for the clock ends now rather than never.
      state_.avoid_list[a.node] = {a.reason, hold_until(t, duration_ns(a.ttl))};
    } else if (a.kind == ActionKind::ApplyBackoff) {
      state_.restart_gates[a.daemon] = a.until;
    }
  }
  state_.pending_evictions.clear();
  state_.pending_cutovers.clear();
  tick_count_.fetch_add(1, std::memory_order_relaxed);
  uint64_t lost = 0;
  for (auto& a : planned) {
    ActionEnvelope env{std::move(a), t, action_seq_++};
    // Copied before the send, so the log entry does not depend on what try_send leaves in `env`.
    // The id is used up even if the send fails: with ids 1 and 2 and room for one, the next action
    // is 3.
    ActionEnvelope copy = env;
    if (actions_->try_send(env)) {
      ++lost;
    } else {
      dispatched_.push_back(std::move(copy));
    }
  }
  if (lost) actions_dropped_->fetch_add(lost, std::memory_order_relaxed);

  // Comes before the trimming, so the snapshot lists all that this tick dispatched, even when the
  // log is over its limit for the moment.
  publish();
  while (dispatched_.size() > config_.action_queue_capacity) dispatched_.pop_front();
}

void DazaDeEventLoop::publish() {
  // Stored before the bump below, so a woken reader loads this snapshot or a newer one. It is
  // replaced on each call, changed or not.
  snapshot_->store(std::make_shared<const DazaDeSnapshot>(capture(now())));
  // Measured from the start of the loop, the passing of time drops out: ages become 0 and a
  // remaining time becomes a fixed distance. A hold ending 8.5 s after the start reads 8500 here
  // on each tick, while the published value counts down. The comparison thus wakes readers for
  // real changes.
  DazaDeSnapshot summary = capture(started_at_);
  if (!last_summary_ || !(*last_summary_ == summary)) {
    last_summary_ = std::move(summary);
    change_->bump();
  }
}

// Returns true when the loop has to stop. The limit per call keeps a steady flow of messages from
// putting off the next tick; what is left waits in the queue.
bool DazaDeEventLoop::post_tick_drain() {
  for (size_t handled = 0; handled < kPostTickDrain;) {
    auto msg = source_->try_receive();
    if (!msg) return source_->closed_and_empty();
    if (std::holds_alternative<Shutdown>(*msg)) return true;
    handle_source(*msg);
    ++handled;
  }
  return false;
}

uint64_t DazaDeEventLoop::run() {
  const uint64_t period = std::max<uint64_t>(duration_ns(config_.tick_interval), 1);
  TickSchedule ticks{add_ns(now(), period), period};
  for (;;) {
    if (ticks.due(now())) {
      // Marked as taken before the tick runs, so the next one is due a period after this one
      // began, however long the tick takes.
      ticks.taken(now());
      run_tick();
      if (post_tick_drain()) break;
      continue;
    }
    const Instant t = now();
    // A tick centuries away (a huge tick_interval_ms saturates the schedule)
    // is waited for in slices: the whole distance would not fit the clock's
    // signed nanoseconds and would turn into a wait that is already over,
    // spinning the thread instead of sleeping until a message comes.
    const uint64_t left = ticks.next > t ? std::min(ticks.next - t, kLongestIdleWaitNs) : 0;
    // Only the distance is carried over to the steady clock the queue waits on; clock_ may have
    // another origin.
    auto wake = std::chrono::steady_clock::now() + std::chrono::nanoseconds(left);
    auto msg = source_->receive_until(wake);
    if (!msg) {
      // Nothing received means that the wait ran out or that the queue was closed; the loop ends
      // for the second alone.
      if (source_->closed_and_empty()) break;
      continue;
    }
    if (std::holds_alternative<Shutdown>(*msg)) break;
    handle_source(*msg);
  }
  // What was handled since the last tick (commands answered with a receipt,
  // log lines accepted) is published once more: no tick would show it now.
  publish();
  // Later sends see loop_closed; queued messages go with the queue; the
  // executor drains what it has and ends.
  source_->close(true);
  actions_->close();
  // Closed after the last publish, so a record stream that sees the end can still walk the final
  // snapshot.
  change_->close();
  return tick_count_.load();
}

}  // namespace orv::dazade
