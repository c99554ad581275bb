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
// A node whose log runs past its leader's reported tail (a former leader
// restarted with events the group never acknowledged) withdraws instead of
// appending over them, logs it and counts it in `diverged_total`.
//
// Events are handled one at a time on the runtime's task: answers first,
// then a due tick, then heartbeats and requests. The shared tables each have
// their own lock, held only for in-memory work.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/clock.h"
#include "redex/chain_coordinator.h"
#include "redex/file.h"
#include "redex/replication_budget.h"
#include "redex/replication_messages.h"
#include "redex/replication_metrics.h"
#include "redex/replication_transport.h"

namespace orv::redex {

inline constexpr uint32_t kSyncRequestMaxBytes = 0x40000;
inline constexpr size_t kPendingRequestCapacity = 256;
inline constexpr uint64_t kAnswerFreshNs = 30'000'000'000ull;
inline constexpr uint64_t kBackoffLifetimeNs = 60'000'000'000ull;
inline constexpr uint64_t kLeaderTimeoutBeats = 3;
// The accounted size of an answer: what the budget is charged and
// sync_bytes_total counts.
inline constexpr uint64_t kAnswerAccountedBase = 47;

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
  // Where the runtime counts its withdrawals from a diverged log.
  std::shared_ptr<std::atomic<uint64_t>> diverged = std::make_shared<std::atomic<uint64_t>>(0);
};

enum class SyncApplyOutcome : uint8_t { Applied, Gap, Failed, Stale, StartMismatch, NonContiguous, ChannelMismatch };
struct SyncApplyResult {
  SyncApplyOutcome outcome = SyncApplyOutcome::Failed;
  uint64_t value = 0;  // Applied: next seq afterwards; Gap: the response's first seq
};
// Appends a response's events when they continue the channel exactly.
// Blocking (appends, and flushes a persistent channel).
SyncApplyResult apply_sync_response(const SyncResponse& response, RedexFile& file, const ChannelId& expected);

class ReplicationRuntime : public std::enable_shared_from_this<ReplicationRuntime> {
 public:
  struct PeerRecord {
    uint64_t last_heard_ns = 0;
    uint64_t tail_seq = 0;
    ChainState role = ChainState::Idle;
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

 private:
  uint64_t now() const { return setup_.clock->monotonic_ns(); }
  bool is_peer(uint64_t node) const;
  uint64_t local_tail() { return setup_.file->next_seq(); }

  void observe_heartbeat(uint64_t sender, ChainState role, uint64_t tail, uint64_t now_ns);  // peer lock held
  void forget_leader();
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
  // The furthest this leader's answers brought the channel; a stale
  // heartbeat overtaken by an answer is not a divergence.
  uint64_t applied_from_leader_ = 0;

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
