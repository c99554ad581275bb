// Fold records on the mesh: the node's numbering and publication of island
// and reservation records, their receive branch, the raw-frame branch, and
// the sweep of idle sequence counters.
#include "mesh/islands/fold_exchange.h"

#include <algorithm>
#include <chrono>

#include "common/async.h"
#include "mesh/discovery/announce.h"
#include "mesh/islands/node_islands.h"
#include "mesh/mesh_node.h"
#include "mesh/periodic.h"
#include "mesh/session/peer_send.h"
#include "mesh/session/wire_forms.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::mesh {

namespace {

using behavior::FoldKind;
using behavior::IslandRecord;
using behavior::ReservationRecord;

// With a round every five minutes, an unused counter can outlive the idle limit by about that long
// before it is dropped.
constexpr std::chrono::seconds kSequenceSweepPeriod{300};

// The island traffic the node installs at creation: every event goes to the
// fold registry, which checks it against the sender's entity and applies it.
class FoldRegistryHandler final : public IslandMessageHandler {
 public:
  FoldRegistryHandler(std::shared_ptr<behavior::NodeFolds> folds, std::atomic<uint64_t>* refused)
      : folds_(std::move(folds)), refused_(refused) {}
  // Dispatch checks the record against the entity the receive path settled on for the sending
  // peer, so a genuine record passed on by another peer is refused.
  void handle(const std::array<uint8_t, 32>& sender_entity, std::span<const uint8_t> event) override {
    auto outcome = folds_->registry.dispatch(event, identity::EntityId(sender_entity));
    // A failed dispatch and a stale record each add one refusal. The caller learns of neither, so
    // the remaining events of the packet are still handled.
    if (!outcome || *outcome == behavior::ApplyOutcome::Stale) refused_->fetch_add(1, std::memory_order_relaxed);
  }

 private:
  // Shared ownership keeps the folds alive for as long as this handler can be called.
  std::shared_ptr<behavior::NodeFolds> folds_;
  std::atomic<uint64_t>* refused_;  // the node's counter; the node owns this handler's slot
};

}  // namespace

// The counter is held as a bare pointer, so it must outlive the returned handler.
std::shared_ptr<IslandMessageHandler> make_fold_registry_handler(std::shared_ptr<behavior::NodeFolds> folds,
                                                                 std::atomic<uint64_t>* refused) {
  return std::make_shared<FoldRegistryHandler>(std::move(folds), refused);
}

// Must run before bind_local_publisher, which dereferences folds_. The expiry tasks start on folds
// that already exist.
void NodeIslands::create_folds(Runtime& runtime, std::shared_ptr<const Clock> clock) {
  state_.folds_ = std::make_shared<behavior::NodeFolds>(std::move(clock));
  state_.fold_tasks_.push_back(behavior::FoldExpiryTask::start(runtime, state_.folds_->capability));
  state_.fold_tasks_.push_back(behavior::FoldExpiryTask::start(runtime, state_.folds_->island));
  state_.fold_tasks_.push_back(behavior::FoldExpiryTask::start(runtime, state_.folds_->resource));
}

// Installing replaces whatever the slot held, so a custom handler has to be set after this call,
// not before it.
void NodeIslands::bind_local_publisher(uint64_t node_id) {
  state_.folds_->set_local_publisher(node_id);
  state_.island_messages_.install(make_fold_registry_handler(state_.folds_, &state_.island_counters_.refused));
}

// Numbers run separately for each pair of kind and key: island 7 as an island record and island 7
// as a reservation count independently. The wall time marks the counter as used, which is what the
// sweep goes by.
uint64_t NodeIslands::next_sequence(uint16_t kind, uint64_t key) {
  return state_.sequence_counters_->next(kind, key, node_.clock_->wall_us());
}

// Numbers, signs and applies the record to the node's own fold, then sends it to the peers. The
// local verdict comes first because a stale record is normally not sent at all; send_when_stale
// lifts that. Failure to sign, apply or encode ends the call with an error before anything is
// sent.
asio::awaitable<MeshResult<FoldPublication>> NodeIslands::publish_fold_record(behavior::FoldPayload payload,
                                                                              bool send_when_stale) {
  using R = MeshResult<FoldPublication>;
  const bool island = std::holds_alternative<IslandRecord>(payload);
  if (!island && !std::holds_alternative<ReservationRecord>(payload)) bug("publish_fold_record: not an island record");
  const FoldKind kind = island ? FoldKind::Island : FoldKind::Resource;
  // Both kinds are keyed by island id; the kind keeps their numbering apart.
  const uint64_t key = island ? std::get<IslandRecord>(payload).id : std::get<ReservationRecord>(payload).island;
  const std::string_view area = island ? "island" : "reservation";

  behavior::FoldEnvelope env;
  env.kind = static_cast<uint16_t>(kind);
  env.publisher = node_.node_id();
  // The number is taken before signing because the signature covers it. A publication that fails
  // later has still used its number, which leaves a gap.
  env.generation = next_sequence(env.kind, key);
  env.published_at_unix_us = node_.clock_->wall_us();
  env.payload = std::move(payload);
  // The kind, publisher, generation, time and payload must all be set by now: a change after this
  // point would no longer match the signature.
  auto signing = env.signed_bytes();
  // A text stored in fold_failure_ makes the publication fail here with that text as the signing
  // error, even when the bytes to sign were produced.
  std::shared_ptr<const std::string> injected = state_.fold_failure_.load();
  if (!signing || injected) {
    const std::string why = injected ? *injected : signing.error().message;
    co_return R(fail(AdapterError::connection(std::string(area) + ": sign failed: " + why)));
  }
  const auto signature = node_.identity().sign(*signing);
  env.signature.assign(signature.begin(), signature.end());

  behavior::Fold& fold = island ? state_.folds_->island : state_.folds_->resource;
  auto applied = fold.apply(env);
  if (!applied) {
    co_return R(fail(AdapterError::connection(std::string(area) + ": apply failed: " + applied.error().message)));
  }
  FoldPublication pub;
  pub.outcome = *applied;
  // The outcome goes back with sent still 0, and neither publication counter moves.
  if (pub.outcome == behavior::ApplyOutcome::Stale && !send_when_stale) co_return pub;

  std::vector<uint8_t> bytes;
  codec::Writer w(bytes);
  env.encode(w);
  if (auto status = w.status(); !status) {
    co_return R(fail(AdapterError::connection("fold: encode failed: " + status.error().message)));
  }
  // One target per peer entry that has a UDP address on record; every send
  // goes at once, and the count is of those that succeeded.
  const auto shared = wire::SharedBytes::copy_of(bytes);
  // Addresses are copied out during the walk over the peers, and the sends start once the walk is
  // over.
  std::vector<PeerEndpoint> targets;
  node_.sessions().for_each_peer([&](const uint64_t&, const PeerEntry& e) {
    if (e.path.endpoint.is_direct()) targets.push_back(e.path.endpoint);
  });
  // Shared with the send tasks, which finish in no fixed order and may add to it at the same time.
  auto succeeded = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<JoinHandle> sends;
  sends.reserve(targets.size());
  for (const auto& to : targets) {
    // The lambda captures nothing and takes its values as parameters, which the coroutine frame
    // copies. Captures would live in the lambda object, which is gone before the spawned task
    // ends.
    sends.push_back(spawn([](std::shared_ptr<MeshNode> n, SocketAddr addr, wire::SharedBytes payload,
                             std::shared_ptr<std::atomic<uint64_t>> ok) -> asio::awaitable<void> {
      if (co_await n->sessions().send_to_peer_addr(addr, kIslandMessages, std::move(payload)))
        ok->fetch_add(1, std::memory_order_relaxed);
    }(node_.shared_from_this(), to.direct_addr(), shared, succeeded)));
  }
  // The count is complete only after the last join, so it is read below this loop.
  for (auto& h : sends) (void)co_await h.join();
  pub.sent = succeeded->load(std::memory_order_relaxed);
  state_.island_counters_.publications_sent.fetch_add(pub.sent, std::memory_order_relaxed);
  // A send adds at most one success, so the subtraction cannot wrap: 3 targets with 2 successes
  // give 2 sent and 1 unsent.
  state_.island_counters_.publications_unsent.fetch_add(targets.size() - pub.sent, std::memory_order_relaxed);
  co_return pub;
}

// Unlike island messages, raw frames need no entity, just a nonzero sender id. Without an
// installed handler they are dropped and not counted.
void NodeIslands::receive_raw_frames(const wire::PacketHeader& header, const wire::SharedBytes& plaintext,
                                     uint64_t sender) {
  auto events = packet_events(plaintext, header.event_count);
  if (events.empty() || sender == 0) return;
  state_.raw_frames_.with_handler([&](RawFrameHandler& h) {
    for (const auto& e : events) h.handle(sender, e.span());
  });
}

void NodeIslands::receive_island_messages(const wire::PacketHeader& header, const wire::SharedBytes& plaintext,
                                          uint64_t sender) {
  auto events = packet_events(plaintext, header.event_count);
  if (events.empty()) return;
  // The slot's read lock is held until the last event is handled, so an install waits for the
  // packet to finish, and a handler must not install into its own slot from within handle.
  const bool installed = state_.island_messages_.with_handler([&](IslandMessageHandler& h) {
    // Records are checked against the entity the sender proved, else the one
    // its signed announcement named; a peer with neither cannot have any
    // record applied.
    std::optional<Key32> entity;
    // The proved entity takes precedence; the announcement is consulted only when there is none.
    // Sender 0 skips both lookups and ends up among the unproved.
    if (sender != 0) entity = node_.sessions().peer_entity(sender);
    if (!entity && sender != 0) {
      if (auto named = node_.discovery().announcements().bound_entity(sender)) entity = named->bytes;
    }
    if (!entity) {
      // Counted once for the packet, however many events it carries.
      state_.island_counters_.unproved_senders.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    for (const auto& e : events) {
      // Counts events handed over, whatever the handler decides, so refused ones are included.
      state_.island_counters_.events.fetch_add(1, std::memory_order_relaxed);
      h.handle(*entity, e.span());
    }
  });
  // An unproved sender does not end up here: with_handler returns true whenever a handler was
  // present, even if the callback returned early.
  if (!installed) state_.island_counters_.no_handler.fetch_add(1, std::memory_order_relaxed);
}

// Holds its own references to the counters and the clock, so the loop does not need the node to
// stay alive.
asio::awaitable<void> NodeIslands::sequence_sweep_loop(std::shared_ptr<std::atomic<bool>> flag,
                                                       CancellationToken stop,
                                                       std::shared_ptr<SequenceCounters> counters,
                                                       std::shared_ptr<const Clock> clock) {
  PeriodicTicks ticks(kSequenceSweepPeriod);
  for (;;) {
    // Checked again before each wait, so a flag raised during a sweep ends the loop without
    // another tick.
    if (flag->load(std::memory_order_acquire)) co_return;
    if (!co_await ticks.next(stop)) co_return;
    counters->sweep(clock->wall_us());
  }
}

}  // namespace orv::mesh
