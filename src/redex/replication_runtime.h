// A replicated channel's member of its replication group: one task per
// channel that exchanges heartbeats with the channel's pinned peers, keeps
// what it last heard from each, elects a leader when the one it follows
// falls silent, pulls missing events from the leader and, as leader, serves
// the others' sync requests under the channel's bandwidth budget.
//
// Joining: a channel whose pinned list holds the local node joins as a
// Replica when its runtime starts; a Replica that has named no leader for
// one leader timeout (three heartbeats) stands for election like one whose
// leader timed out. Every node elects itself first, so several may lead for
// a moment; a leader hearing a leader further ahead (or as far, with a lower
// node id) steps down, which leaves one.
//
// Leadership carries an epoch: an elected node leads at one past the highest
// epoch it has heard of, heartbeats carry it, and a node follows only a
// leader at least as recent as any it knows; a leader hearing of a newer
// epoch steps down. Elections prefer the node whose log last matched the
// most recent leadership, then the longest log. Local appends on a member go
// through a gate (replication_gate.h): only a leader whose lease a majority
// confirms acknowledges them.
//
// Before it pulls past what it holds, a replica checks its log against its
// leader's: it sends a digest of its events over a range and the leader
// compares its own; on a mismatch the range is halved until the first
// differing seq is found, the replica drops its events from there (a former
// leader's events that the group never took, say), logs it, counts it in
// `diverged_total`, and pulls the leader's. The check runs once per
// leadership followed. A leader that keeps an epoch history (its heartbeat
// says so) is first asked where its history and the replica's part: only
// what lies after that point is checked, with digests that block sums make
// cheap, so a check costs what differs, not the log's length. While
// checked, a replica keeps one request at its leader, which holds it until
// it has new events (or a heartbeat passes), and asks again as soon as an
// answer is applied. Seqs the leader's log lost (its own files, or a
// damaged leader before it) that the replica's history says it took from
// the same leadership are probed once the log is found whole: a replica
// holding events there keeps them, and the leader, shown so, gives the
// lead to it once its log is as long, to take them back.
//
// Run as a task, the runtime is two loops on one strand: one takes
// heartbeats, ticks (heartbeats out, the lease, leader timeouts and
// elections) and hands everything else on; the other handles answers and
// sync requests, pulls, serves held requests and sums block digests. What
// reads or writes the log (digests, windows, applying, a cut) runs only on
// the second, so heartbeats go out and the lease holds meanwhile. The shared
// tables each have their own lock, held only for in-memory work.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async_cancel.h"
#include "common/channel.h"
#include "common/clock.h"
#include "redex/chain_coordinator.h"
#include "redex/file.h"
#include "redex/replication_budget.h"
#include "redex/replication_gate.h"
#include "redex/replication_history.h"
#include "redex/replication_messages.h"
#include "redex/replication_metrics.h"
#include "redex/replication_transport.h"

namespace orv::redex {

inline constexpr uint32_t kSyncRequestMaxBytes = 0x40000;
inline constexpr size_t kPendingRequestCapacity = 256;
inline constexpr uint64_t kAnswerFreshNs = 30'000'000'000ull;
inline constexpr uint64_t kBackoffLifetimeNs = 60'000'000'000ull;
inline constexpr uint64_t kLeaderTimeoutBeats = 3;
// A leader's lease runs this many heartbeats past the stamp its followers
// confirm: less than the leader timeout after which they may follow another.
inline constexpr uint64_t kLeaseBeats = 2;
// Confirmed followers are kept within this much of the leader's appends.
inline constexpr uint64_t kLagBoundNs = 500'000'000;
inline constexpr uint64_t kLagBoundEvents = 4096;
// The accounted size of an answer: what the budget is charged and
// sync_bytes_total counts.
inline constexpr uint64_t kAnswerAccountedBase = 47;
// A rejoining member probes at most this many ranges of seqs its leader's
// files lost (it needs to show the leader one).
inline constexpr size_t kMaxHoleProbes = 16;

struct ReplicationSetup {
  ChannelId channel_id{};
  std::string name;
  uint64_t local_node = 0;
  RedexReplicationConfig config;
  std::shared_ptr<RedexFile> file;
  std::shared_ptr<ReplicationTransport> transport;
  std::shared_ptr<ChainCoordinator> coordinator;
  std::shared_ptr<ReplicationBudget> budget;
  std::shared_ptr<ReplicationMetrics> metrics;
  std::shared_ptr<const Clock> clock;
  // The smallest round trip the mesh measured to a node, in nanoseconds.
  std::function<std::optional<uint64_t>(uint64_t)> round_trip_ns;
  Channel<ReplicationMessage> requests{1};
  Channel<ReplicationMessage> answers{1};
  // Rung after every push to either queue, so the task wakes for both.
  Channel<uint8_t> doorbell{1};
  // Windows are sent by tasks of their own, so a slow send (a window cut
  // into many packets, a lossy link) never holds up heartbeats or the
  // other followers. Tests that drive the steps one by one leave it off.
  bool detached_sends = false;
  // Where the runtime counts the divergences it found and repaired.
  std::shared_ptr<std::atomic<uint64_t>> diverged = std::make_shared<std::atomic<uint64_t>>(0);
  // Where the runtime publishes until when its group confirms it as leader
  // (0 while it does not lead): the status a user reads names only the
  // node that would take an append as the leader.
  std::shared_ptr<std::atomic<uint64_t>> lease_end = std::make_shared<std::atomic<uint64_t>>(0);
  // Runs on the blocking thread before an answer's events are appended
  // (tests hold an apply there).
  std::function<void()> before_apply;
  // Cancelled when the node the group speaks over shuts down: the task
  // ends, and the channel's appends stay refused (nobody can confirm this
  // node's lead any more), while reads go on locally.
  CancellationToken node_down;
  // Set once the task has ended, its last step taken.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

enum class SyncApplyOutcome : uint8_t { Applied, Gap, Failed, Stale, StartMismatch, NonContiguous, ChannelMismatch };
struct SyncApplyResult {
  SyncApplyOutcome outcome = SyncApplyOutcome::Failed;
  uint64_t value = 0;  // Applied: next seq afterwards; Gap: the response's first seq
};
// Appends a response's events when they continue the channel exactly.
// Blocking (appends, and flushes a persistent channel).
SyncApplyResult apply_sync_response(const SyncResponse& response, RedexFile& file, const ChannelId& expected);

// The role a node's status reports: Leader only while the lease its group
// confirms runs (the node that takes appends, one at a time); a node that
// leads unconfirmed (every node does for a moment when a group opens or
// loses its leader, and a deposed one until it hears of the next) is still
// standing, Candidate.
ChainState reported_role(ChainState state, uint64_t lease_end_ns, uint64_t now_ns);

// A digest of the events held in [from, to): seq, length and payload hash
// of each, in order. Blocking (reads the channel).
uint64_t range_digest(RedexFile& file, uint64_t from, uint64_t to);

class ReplicationRuntime : public std::enable_shared_from_this<ReplicationRuntime> {
 public:
  struct PeerRecord {
    uint64_t last_heard_ns = 0;
    uint64_t tail_seq = 0;
    ChainState role = ChainState::Idle;
    std::optional<HeartbeatExt> ext;  // absent from a peer that predates it
  };
  struct Backoff {
    std::optional<uint64_t> not_before_ns;
    uint32_t stalls = 0;
  };

  explicit ReplicationRuntime(ReplicationSetup setup);

  // The task: joins, then handles answers, ticks and requests until the
  // queues close, then withdraws.
  static asio::awaitable<void> run(std::shared_ptr<ReplicationRuntime> self);

  // The steps the task takes, callable one by one (tests drive them with a
  // manual clock).
  asio::awaitable<void> join();
  // Puts the gate on the channel's local appends, shut until this node
  // leads under a confirmed lease. The opener calls it before it hands the
  // channel out, so no append is taken before the group has formed; join
  // does it too for a runtime built without it.
  void install_gate();
  asio::awaitable<void> tick();
  asio::awaitable<void> process_step(ReplicationMessage message);
  asio::awaitable<void> stop();

  // Views for tests and diagnostics.
  std::optional<uint64_t> leader() const;
  std::optional<PeerRecord> peer(uint64_t node) const;
  std::optional<Backoff> backoff(uint64_t node) const;
  size_t pending_requests() const;
  uint64_t leader_timeout_ns() const { return leader_timeout_ns_; }
  uint64_t diverged_total() const { return setup_.diverged->load(std::memory_order_relaxed); }
  const std::vector<uint64_t>& peers() const { return peers_; }
  // The highest epoch known, the epoch this node leads at (0 when it does
  // not), and whether its log has been checked against the leader followed.
  uint64_t epoch() const;
  uint64_t lead_epoch() const;
  bool prefix_checked() const;
  // The gate of local appends (installed when the node joins).
  const std::shared_ptr<ReplicationGate>& gate() const { return gate_; }
  const std::shared_ptr<EpochHistory>& history() const { return history_; }
  const std::shared_ptr<BlockDigests>& digests() const { return digests_; }

 private:
  static asio::awaitable<void> run_until_stopped(std::shared_ptr<ReplicationRuntime> self);
  static asio::awaitable<void> both_loops(std::shared_ptr<ReplicationRuntime> self);
  // Ends when the node goes down, or once the channel is closed and, if
  // this node leads, its followers hold what it acknowledged (or a bounded
  // wait for them is over).
  static asio::awaitable<void> until_down_or_closed(std::shared_ptr<ReplicationRuntime> self);
  // Whether a closed channel's replication may end now (see above).
  bool closed_and_handed_on(uint64_t closed_at_ns) const;
  uint64_t now() const { return setup_.clock->monotonic_ns(); }
  bool is_peer(uint64_t node) const;
  // Read without the channel's state lock, which a writer appending flat
  // out would keep the runtime queueing for.
  uint64_t local_tail() { return setup_.file->next_seq_unlocked(); }
  // The tail this node's log stands on in an election and in what it tells
  // its peers while it does not lead: a log whose files lost their last
  // events still counts their seqs, yet holds nothing from the first of
  // them until a check against a leader gave them back.
  uint64_t held_tail(uint64_t local) const {
    if (!lost_from_ || lost_given_back_.load()) return local;
    return std::min(local, *lost_from_);
  }
  // Events this node's own files lost (damaged, not a loss the group
  // shares) that no check against a leader has given back yet: while a
  // member holds as much of the log, that member should lead.
  bool damage_pending() const {
    const auto first = setup_.file->first_damaged();
    if (!first) return false;
    return *first != checked_damage_.load(std::memory_order_acquire) ||
           setup_.file->losses_found_by_reads() != checked_reads_.load(std::memory_order_acquire);
  }
  // Whether this node gives way now for its pending damage. It does for two
  // leader time-outs from the first time it would (again for damage found
  // since): when every member's files lost the same events (the group's
  // own loss, damaged alike on each), all give way at first, none can give
  // them back, and after the window the longest log leads as ever.
  bool gives_way(uint64_t now_ns) {
    if (!damage_pending()) return false;
    const uint64_t mark = setup_.file->first_damaged().value_or(0) ^ (setup_.file->losses_found_by_reads() << 1);
    if (yield_mark_.exchange(mark, std::memory_order_acq_rel) != mark || yield_from_ns_.load() == 0)
      yield_from_ns_.store(std::max<uint64_t>(now_ns, 1));
    const uint64_t window = leader_timeout_ns_ > (~uint64_t{0}) / 2 ? ~uint64_t{0} : leader_timeout_ns_ * 2;
    return now_ns - std::min(now_ns, yield_from_ns_.load()) < window;
  }
  // Whether a member heard within a leader timeout showed, at its check,
  // that it holds events this node's log lost (peer lock held; the member
  // named, or any): lost by its own files, or taken as lost from a damaged
  // leader, while those seqs are lost here still.
  bool hole_held(std::optional<uint64_t> by, uint64_t now_ns) const {
    if (!hole_holder_ || (by && *by != *hole_holder_)) return false;
    if (!damage_pending() && !setup_.file->lost_at_open(hole_from_, hole_to_)) return false;
    auto it = table_.find(*hole_holder_);
    return it != table_.end() && now_ns - std::min(now_ns, it->second.last_heard_ns) < leader_timeout_ns_;
  }
  // Leader: the seqs [from, to), all lost in this node's log, where a
  // member's log holds events (a check's probe of them mismatched).
  void note_hole_held(uint64_t member, uint64_t from, uint64_t to);
  // Leader: the seqs from `from` below `below` this log holds lost (by its
  // own files or as lost records from its leaders), which a rejoining
  // member may hold, for its check.
  std::vector<LostRange> own_holes(uint64_t below, uint64_t from) const;
  // Replica: the leader's holes this log could still hold (those below its
  // tail), clipped to it.
  void trim_holes(uint64_t local);
  uint64_t standing_tail(uint64_t local, ChainState state) const {
    return state == ChainState::Leader ? local : held_tail(local);
  }

  // peer lock held; `local`: this node's tail
  void observe_heartbeat(uint64_t sender, ChainState role, uint64_t tail, const std::optional<HeartbeatExt>& ext,
                         uint64_t now_ns, uint64_t local);
  // Whether a leader's log, as its heartbeat tells (the leadership its
  // newest events came from, then its length), holds at least what this
  // node's does (peer lock held).
  bool holds_at_least_ours(const std::optional<HeartbeatExt>& ext, uint64_t tail, uint64_t local) const;
  // Whether a member heard within a leader timeout, other than `node` and
  // those following it (at any of its leaderships), reported a log ahead of
  // (`synced`, `tail`) (peer lock held). Events only such a member holds
  // were acknowledged by a leader still alive: following `node` would cut
  // them.
  bool behind_a_live_member(uint64_t node, uint64_t synced, uint64_t tail, uint64_t now_ns) const;
  // Replica: raises the leadership this log's newest events came from to
  // the followed leader's, once the log is checked and as long as its.
  void note_synced();
  void adopt_leader(uint64_t node, uint64_t epoch);  // peer lock held
  void forget_leader();
  HeartbeatExt heartbeat_ext(ChainState state, uint64_t now_ns);  // peer lock held
  // Whether this node may confirm the leader it follows now (peer lock held).
  bool confirms_leader(uint64_t now_ns) const;
  // Leader: the lease its followers' confirmations give it, handed to the gate.
  void refresh_lease(uint64_t now_ns);
  asio::awaitable<TransitionResult> transition(ChainState target, uint8_t cause);
  // Replica: the next request to the leader, unless one is awaited.
  asio::awaitable<void> pull();
  asio::awaitable<void> serve(uint64_t sender, const SyncRequest& m, PrefixCheck check);
  static asio::awaitable<void> send_window(std::shared_ptr<ReplicationRuntime> self, uint64_t to, SyncWindow window);
  asio::awaitable<void> serve_parked(bool all);
  asio::awaitable<uint64_t> digest_async(uint64_t from, uint64_t to, uint8_t form);
  // Starts summing the block digests of what the log gained (a few blocks
  // a turn) unless a sum is under way.
  void extend_digests();
  static asio::awaitable<void> sum_blocks(std::shared_ptr<ReplicationRuntime> self, uint64_t tail);
  // Replica: readies the channel's heap for the next window, beside the
  // loop, unless that is under way.
  void ready_heap();
  static asio::awaitable<void> prepare_heap(std::shared_ptr<ReplicationRuntime> self);
  // Waits for the sum and the heap work started beside the loops.
  asio::awaitable<void> wait_for_side_jobs();
  // The check against the leader is done: the leader's history holds for
  // what this log took from it.
  void finish_check();
  // Whether the leader followed keeps an epoch history (peer lock held).
  bool keeps_history(uint64_t node) const;
  static asio::awaitable<void> control_loop(std::shared_ptr<ReplicationRuntime> self);
  static asio::awaitable<void> data_loop(std::shared_ptr<ReplicationRuntime> self);
  // In the two loops: work the control side hands the data side.
  void want_pull();
  asio::awaitable<bool> repair_from(uint64_t leader, uint64_t seq);
  void remember_request(uint64_t request_id, uint64_t node, uint64_t sent_ns);
  bool take_fresh_request(uint64_t request_id, uint64_t node, uint64_t now_ns);
  bool awaiting_answer(uint64_t node, uint64_t now_ns) const;
  void record_stall(uint64_t node, uint64_t now_ns);
  void clear_backoff(uint64_t node);
  asio::awaitable<void> elect();

  asio::awaitable<void> on_heartbeat(uint64_t sender, const Heartbeat& m);
  asio::awaitable<void> on_sync_request(uint64_t sender, const SyncRequest& m);
  asio::awaitable<void> on_sync_response(uint64_t sender, SyncResponse m);
  asio::awaitable<void> on_sync_error(uint64_t sender, const SyncError& m);
  asio::awaitable<SyncApplyResult> apply_async(SyncResponse response);
  asio::awaitable<void> handle_under_capacity();
  // A persistent replica cannot skip a gap: it backs off and says so once.
  void cannot_skip(uint64_t leader, uint64_t next, uint64_t target);
  void log(const std::string& line) const;

  ReplicationSetup setup_;
  std::vector<uint64_t> peers_;
  uint64_t leader_timeout_ns_;

  mutable std::mutex peers_mu_;
  std::optional<uint64_t> leader_;
  std::map<uint64_t, PeerRecord> table_;
  uint64_t leaderless_since_ns_ = 0;
  uint64_t applied_from_leader_ = 0;
  uint64_t epoch_ = 0;         // the highest epoch heard of
  uint64_t leader_epoch_ = 0;  // the epoch of leader_
  uint64_t lead_epoch_ = 0;    // while this node leads
  // The leadership this log's newest events came from (as far as this
  // node knows: 0 after a restart), and the tail this node led from.
  uint64_t last_epoch_ = 0;
  uint64_t lead_from_ = 0;
  // The leadership leader_'s newest events came from, as its heartbeats
  // tell, and the shortest log it reported that with: a log that matches
  // the leader's and is at least that long holds an event of it.
  uint64_t leader_synced_ = 0;
  uint64_t leader_synced_at_ = ~uint64_t{0};
  // The stamp of the latest heartbeat of leader_, and when it came.
  uint64_t leader_stamp_ = 0;
  uint64_t leader_stamp_rx_ns_ = 0;
  // The leader this node last confirmed, and until when it may confirm no
  // other (the confirmed heartbeat's arrival plus a leader timeout).
  uint64_t confirmed_leader_ = 0;
  uint64_t promise_until_ns_ = 0;
  // When this node joined: it confirms no leader until it has listened a
  // leader timeout, so that it knows what every live member holds.
  uint64_t joined_ns_ = 0;
  uint64_t lease_ns_;

  // The prefix check against the leader followed (runtime task only):
  // [from, good) matched; [good, bad) holds a difference when bad is set.
  struct PrefixState {
    uint64_t leader = 0;
    uint64_t epoch = 0;
    uint64_t good = 0;
    std::optional<uint64_t> bad;
    uint64_t probe_to = 0;
    bool done = false;
    // The request that asked about [good, probe_to): only its answer speaks
    // of that range.
    uint64_t probe_request = 0;
    // Against a leader that keeps a history: whether it told where the
    // histories part (from there on the check runs), and its history.
    bool summed = false;
    bool agreed = false;
    uint64_t agree = 0;
    std::vector<EpochStart> leader_history;
    // Seqs the leader's log holds lost that both histories say this log
    // took from the same leadership (so an event held here is the one the
    // leader lost): each is probed once the log is found whole, and a
    // mismatch tells the leader this node holds them, to take them back.
    std::vector<LostRange> holes = {};
    bool probing_hole = false;
  };
  // Leader, peer lock held: followers that asked for events below what this
  // log still holds (a retention pass dropped them), by the first seq it
  // holds. A persistent one cannot skip them: it stays where it is, holding
  // none of this leadership's events, so it neither paces the writers nor
  // confirms the lease until it asks from there on.
  std::map<uint64_t, uint64_t> out_of_reach_;
  std::optional<PrefixState> prefix_;
  std::atomic<bool> prefix_done_{false};
  // How many events reads had found lost when the check began: a read
  // that finds another once the check found the log whole starts it again.
  uint64_t prefix_losses_ = 0;
  // The first of the seqs the files named lost at open that run up to the
  // tail, and whether a finished check has made the log from there the
  // leader's.
  std::optional<uint64_t> lost_from_;
  std::atomic<bool> lost_given_back_{false};
  // What the files' own damage stood at when a check against a leader last
  // completed: damage since (or never checked) is still to be taken back.
  std::atomic<uint64_t> checked_damage_{~uint64_t{0}};
  std::atomic<uint64_t> checked_reads_{0};
  // When this node began to give way for its damage, and for which.
  std::atomic<uint64_t> yield_from_ns_{0};
  std::atomic<uint64_t> yield_mark_{~uint64_t{0}};
  // Leader, peer lock held: the member that showed it holds events this
  // node's log lost, and where. It gives the lead to that member once its
  // log is as long (there is no time limit on this, unlike the giving way
  // above: the member holds them, so it can give them back) and takes them
  // back.
  std::optional<uint64_t> hole_holder_;
  uint64_t hole_from_ = 0, hole_to_ = 0;

  // Leader: requests held until there is something new to send.
  struct Parked {
    SyncRequest request;
    uint64_t since_ns;
  };
  std::map<uint64_t, Parked> parked_;
  std::shared_ptr<ReplicationGate> gate_;
  // The leadership whose writers the gate paces by the members heard when
  // it began (runtime task only).
  uint64_t paced_epoch_ = 0;
  std::shared_ptr<EpochHistory> history_;
  std::shared_ptr<BlockDigests> digests_;
  std::atomic<uint64_t> digests_tried_at_{0};  // the tail at the last sum of blocks
  std::atomic<bool> summing_{false};           // a sum of blocks is under way
  JoinHandle sum_task_;                        // the latest sum (the data loop's task only)
  std::atomic<bool> preparing_{false};         // the heap is being readied
  JoinHandle prepare_task_;                    // the latest of that (the runtime's task only)

  // Run as two loops (the task's own strand): sync requests the control
  // loop took, the data loop's wake-up, and the work asked of it.
  bool split_ = false;
  // Answers from the leader being written to the log (history, repair,
  // apply), counted by both loops, which may run on two threads at once:
  // an election waits for them, so that the tail a new leadership starts
  // from is the log's own and no event the old leader sent is later taken
  // for the new one's.
  std::atomic<unsigned> log_writes_{0};
  std::deque<ReplicationMessage> data_queue_;
  Channel<uint8_t> data_bell_{1};
  bool pull_wanted_ = false;
  bool held_due_ = false;

  mutable std::mutex backoff_mu_;
  std::map<uint64_t, Backoff> backoff_;
  bool told_cannot_skip_ = false;

  struct Pending {
    uint64_t request_id;
    uint64_t node;
    uint64_t sent_ns;
  };
  mutable std::mutex pending_mu_;
  std::vector<Pending> pending_;  // least recently used first
};

}  // namespace orv::redex
