// The one owner of a node's role for one replicated channel. The runtime and
// its message handler ask for a role change by naming the target and a cause;
// the coordinator checks the pair against a fixed table, records the new
// role, counts it, and tells the mesh whether this node holds the channel's
// chain by announcing or withdrawing a "causal:<chain id>:<watermark>"
// capability tag. It decides nothing itself.
//
// Transitions of one coordinator never interleave: each holds an
// asynchronous lock from its check to the end of its hook call. state() only
// takes a small lock and never waits for a transition in progress.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/async_semaphore.h"
#include "common/clock.h"
#include "common/error.h"
#include "redex/config.h"
#include "redex/replication_messages.h"
#include "redex/replication_metrics.h"

namespace orv::redex {

// The mesh side of chain membership.
class ChainHooks {
 public:
  virtual ~ChainHooks() = default;
  virtual asio::awaitable<Result<void, std::string>> announce_chain(uint64_t chain_id, uint64_t watermark) = 0;
  virtual asio::awaitable<Result<void, std::string>> withdraw_chain(uint64_t chain_id) = 0;
};

// Causes a role change is requested with.
namespace cause {
inline constexpr uint8_t kJoin = 0;
inline constexpr uint8_t kLeaderTimeout = 1;
inline constexpr uint8_t kElectionWon = 2;
inline constexpr uint8_t kElectionLost = 3;
inline constexpr uint8_t kLeaderRetire = 4;
inline constexpr uint8_t kReplicaUnderCapacity = 5;
inline constexpr uint8_t kLeaderUnderCapacity = 6;
inline constexpr uint8_t kCandidateUnderCapacity = 7;
inline constexpr uint8_t kWithdraw = 8;
inline constexpr uint8_t kStepDown = 9;
}  // namespace cause

enum class TransitionOutcome : uint8_t { Applied, AlreadyIdle, Illegal, CauseMismatch, HookFailed };

struct TransitionResult {
  TransitionOutcome outcome = TransitionOutcome::Illegal;
  ChainState from = ChainState::Idle;
  ChainState to = ChainState::Idle;
  uint8_t cause = 0;
  std::string hook_error;  // HookFailed only
  bool applied() const { return outcome == TransitionOutcome::Applied; }
};

// What the table says of (from, to, cause) before anything changes: Applied
// for an allowed change, else the refusal.
TransitionOutcome check_transition(ChainState from, ChainState to, uint8_t cause) noexcept;

// Observer events, sent after a transition whose hook (if any) succeeded.
namespace chain_event {
inline constexpr uint8_t kJoined = 0;
inline constexpr uint8_t kLeft = 1;
inline constexpr uint8_t kBecameLeader = 2;
inline constexpr uint8_t kSteppedDown = 3;
inline constexpr uint8_t kLeaderLeft = 4;
}  // namespace chain_event
using ChainObserver = std::function<void(uint8_t event, uint64_t chain_id, uint64_t monotonic_ns)>;

class ChainCoordinator {
 public:
  ChainCoordinator(RedexReplicationConfig config, uint64_t chain_id, std::shared_ptr<ChainHooks> hooks,
                   std::shared_ptr<ReplicationMetrics> metrics, std::shared_ptr<const Clock> clock);

  asio::awaitable<TransitionResult> transition(ChainState target, uint8_t cause);
  ChainState state() const;

  const RedexReplicationConfig& config() const { return config_; }
  uint64_t chain_id() const { return chain_id_; }
  uint64_t watermark() const { return watermark_.load(std::memory_order_acquire); }
  // Never lowers it.
  void raise_watermark(uint64_t w);
  void set_observer(ChainObserver observer);
  ReplicationMetrics& metrics() const { return *metrics_; }

 private:
  const RedexReplicationConfig config_;
  const uint64_t chain_id_;
  const std::shared_ptr<ChainHooks> hooks_;
  const std::shared_ptr<ReplicationMetrics> metrics_;
  const std::shared_ptr<const Clock> clock_;
  std::atomic<uint64_t> watermark_{0};
  Semaphore transition_lock_{1};
  mutable std::mutex state_mu_;
  ChainState state_ = ChainState::Idle;
  mutable std::shared_mutex observer_mu_;
  ChainObserver observer_;
};

// Chain tags. "causal:" followed by the chain id as 16 lower-case hex digits;
// a tag belongs to the chain when that is followed by nothing, '[' or ':'.
inline constexpr std::string_view kChainTagPrefix = "causal:";
std::string chain_tag_text(uint64_t chain_id, uint64_t watermark);
bool is_chain_tag(std::string_view tag, uint64_t chain_id) noexcept;

}  // namespace orv::redex
