/*
 * Checks a requested role change against a fixed table, records it, and carries it to the mesh
 * hooks, the counters and the observer, in that order. One asynchronous permit covers the whole
 * sequence, so a second request is checked against the role the first one left. The role has a
 * mutex of its own, held only for the check and the store, so reading it never waits for a hook.
 * The role is stored before the hook runs and stays stored if the hook fails. The last two
 * functions write and recognise the tag text of a chain.
 */
#include "redex/chain_coordinator.h"

#include <cstdio>

#include "common/atomic_max.h"

namespace orv::redex {

// The pair of roles is judged before the cause: a pair outside the table is Illegal whatever the
// cause, while a pair in it with the wrong cause is CauseMismatch. Replica to Leader is Illegal
// even with kElectionWon, since the path leads through Candidate.
TransitionOutcome check_transition(ChainState from, ChainState to, uint8_t c) noexcept {
  using S = ChainState;
  auto needs = [c](std::initializer_list<uint8_t> causes) {
    for (uint8_t allowed : causes) {
      if (allowed == c) return TransitionOutcome::Applied;
    }
    return TransitionOutcome::CauseMismatch;
  };
  switch (from) {
    case S::Idle:
      if (to == S::Replica) return needs({cause::kJoin});
      // Withdrawing an idle node gets an outcome of its own, which is not Applied, so transition()
      // returns before any hook, counter or event.
      if (to == S::Idle) return c == cause::kWithdraw ? TransitionOutcome::AlreadyIdle : TransitionOutcome::CauseMismatch;
      return TransitionOutcome::Illegal;
    case S::Replica:
      if (to == S::Candidate) return needs({cause::kLeaderTimeout});
      if (to == S::Idle) return needs({cause::kReplicaUnderCapacity, cause::kWithdraw});
      return TransitionOutcome::Illegal;
    case S::Candidate:
      if (to == S::Leader) return needs({cause::kElectionWon});
      if (to == S::Replica) return needs({cause::kElectionLost});
      if (to == S::Idle) return needs({cause::kCandidateUnderCapacity, cause::kWithdraw});
      return TransitionOutcome::Illegal;
    case S::Leader:
      if (to == S::Replica) return needs({cause::kStepDown});
      if (to == S::Idle) return needs({cause::kLeaderRetire, cause::kLeaderUnderCapacity, cause::kWithdraw});
      return TransitionOutcome::Illegal;
  }
  // Reached only when `from` holds a value outside the enumerators.
  return TransitionOutcome::Illegal;
}

// `hooks` and `clock` may be null: transitions then skip the mesh, or take the time from
// monotonic_now_ns(). `metrics` is dereferenced without a check and must be set.
ChainCoordinator::ChainCoordinator(RedexReplicationConfig config, uint64_t chain_id, std::shared_ptr<ChainHooks> hooks,
                                   std::shared_ptr<ReplicationMetrics> metrics, std::shared_ptr<const Clock> clock)
    : config_(std::move(config)),
      chain_id_(chain_id),
      hooks_(std::move(hooks)),
      metrics_(std::move(metrics)),
      clock_(std::move(clock)) {}

ChainState ChainCoordinator::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

void ChainCoordinator::raise_watermark(uint64_t w) {
  raise_to(watermark_, w, std::memory_order_acq_rel, std::memory_order_acquire);
}

// The exclusive lock waits for an observer call in progress, so the replaced observer is not
// running once this returns. An empty function turns events off.
void ChainCoordinator::set_observer(ChainObserver observer) {
  std::unique_lock lock(observer_mu_);
  observer_ = std::move(observer);
}

// HookFailed does not mean the change was refused: the role is already `target` by then, although
// applied() is false. Callers that need the role after a failure must look at the outcome or at
// state().
asio::awaitable<TransitionResult> ChainCoordinator::transition(ChainState target, uint8_t c) {
  auto permit = co_await transition_lock_.acquire();
  if (!permit) bug("ChainCoordinator: the transition lock is never closed");
  TransitionResult result;
  result.to = target;
  result.cause = c;
  {
    // Scoped to end before the first hook is awaited: a std::mutex must be unlocked by the thread
    // that locked it, and a coroutine may resume on another.
    std::lock_guard lock(state_mu_);
    result.from = state_;
    result.outcome = check_transition(state_, target, c);
    if (result.outcome != TransitionOutcome::Applied) co_return result;
    state_ = target;
  }
  const ChainState from = result.from;
  // Counted before the hook runs, so a leader whose announcement fails still counts.
  if (target == ChainState::Leader) ReplicationMetrics::add(metrics_->leader_changes_total);
  if (c == cause::kLeaderTimeout) ReplicationMetrics::add(metrics_->election_thrash_total);

  std::optional<Result<void, std::string>> hook;
  if (hooks_) {
    if ((from == ChainState::Idle && target == ChainState::Replica) ||
        (from == ChainState::Candidate && target == ChainState::Leader)) {
      // The watermark is read here, after the role change, so the tag carries raises made while
      // this call waited for its permit.
      hook = co_await hooks_->announce_chain(chain_id_, watermark());
    } else if (target == ChainState::Idle) {
      hook = co_await hooks_->withdraw_chain(chain_id_);
    }
  }
  // An empty `hook` means the change needed no mesh call, as with Candidate to Replica; only a
  // call that returned an error stops here.
  if (hook && !*hook) {
    // The role changed but the mesh may still advertise the old one; a
    // stale "holds the chain" is what readers must be told about.
    if (target == ChainState::Idle) ReplicationMetrics::add(metrics_->announce_divergence_total);
    result.outcome = TransitionOutcome::HookFailed;
    result.hook_error = std::move(hook->error());
    co_return result;
  }
  std::optional<uint8_t> event;
  if (from == ChainState::Idle && target == ChainState::Replica) event = chain_event::kJoined;
  if ((from == ChainState::Replica || from == ChainState::Candidate) && target == ChainState::Idle) {
    event = chain_event::kLeft;
  }
  if (from == ChainState::Candidate && target == ChainState::Leader) event = chain_event::kBecameLeader;
  if (from == ChainState::Leader && target == ChainState::Replica) event = chain_event::kSteppedDown;
  if (from == ChainState::Leader && target == ChainState::Idle) event = chain_event::kLeaderLeft;
  // Replica to Candidate and a lost election set no event.
  if (event) {
    std::shared_lock lock(observer_mu_);
    // Runs under the shared lock and with the permit still held: an observer must not call
    // set_observer() or block on another transition of this coordinator.
    if (observer_) observer_(*event, chain_id_, clock_ ? clock_->monotonic_ns() : monotonic_now_ns());
  }
  co_return result;
}

std::string chain_tag_text(uint64_t chain_id, uint64_t watermark) {
  char buf[64];
  // The longest text is 7 + 16 + 1 + 20 = 44 characters, so it fits the buffer.
  int n = std::snprintf(buf, sizeof buf, "causal:%016llx:%llu", static_cast<unsigned long long>(chain_id),
                        static_cast<unsigned long long>(watermark));
  return std::string(buf, size_t(n));
}

bool is_chain_tag(std::string_view tag, uint64_t chain_id) noexcept {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(chain_id));
  const size_t head = kChainTagPrefix.size() + 16;
  // The length test comes first so that substr() stays in range. With a 7-character prefix `head`
  // is 23, the index of the first character after the id.
  if (tag.size() < head || !tag.starts_with(kChainTagPrefix) || tag.substr(kChainTagPrefix.size(), 16) != hex) {
    return false;
  }
  return tag.size() == head || tag[head] == '[' || tag[head] == ':';
}

}  // namespace orv::redex
