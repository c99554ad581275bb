// Fold records and islands on one node: the node's folds (capability,
// island, resource) and their expiry tasks, the numbering and publication
// of the node's own island and reservation records, the receive branches of
// raw frames (0x0F00) and island traffic (0x1000) with their handler slots
// and counters, and the hosts never matched.
//
// Holdings. The folds, the sequence counters, the two handler slots, the
// traffic counters, the excluded hosts and the test failure of
// publications (island_node_state.h). The object is a member of its node
// and lives exactly as long; it reaches the node's identity, clock, peers
// and send queue through the node.
//
// Locks. Each handler slot has its own reader-writer lock: the receive path
// holds it shared across the events of one packet, with the lookup of the
// sender's entity and whatever the handler locks taken under it, so an
// install (exclusive) waits for the packet in hand. The sequence counters
// lock one shard per use; the folds lock themselves. No lock is held across
// a suspension.
//
// Thread safety. Every method but the two of construction may be called
// from any thread; those run once each, before the node is shared, and the
// folds are never replaced after. A caller of publish_fold_record keeps the
// node alive until it returns. The receive handlers run on the receive
// task, from both receive loops at once, and never wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include <asio/awaitable.hpp>

#include "behavior/fold.h"
#include "bus/adapter.h"
#include "common/async_cancel.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/runtime.h"
#include "mesh/islands/fold_exchange.h"
#include "mesh/islands/island_node_state.h"
#include "mesh/islands/sequence_counters.h"
#include "wire/packet_header.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {

class MeshNode;

class NodeIslands {
 public:
  // Keeps the node only: the node is still being built.
  explicit NodeIslands(MeshNode& node) : node_(node) {}
  NodeIslands(const NodeIslands&) = delete;
  NodeIslands& operator=(const NodeIslands&) = delete;

  // ---- construction (node_construction.cpp) ----
  // The folds and their expiry tasks on `runtime`.
  void create_folds(Runtime& runtime, std::shared_ptr<const Clock> clock);
  // Once the node's id is known: the folds' own publisher, and the fold
  // registry as the handler of island traffic.
  void bind_local_publisher(uint64_t node_id);

  const behavior::NodeFolds& folds() const { return *state_.folds_; }
  // What a peer announced leaves the capability fold with it, and comes
  // back should the peer be heard again on the same session.
  using TakenEntries = std::vector<std::pair<behavior::EntryKey, behavior::FoldEntry>>;
  TakenEntries take_capability_publisher(uint64_t peer) { return state_.folds_->capability.take_publisher(peer); }
  void put_back_capability_publisher(uint64_t peer, TakenEntries taken) {
    (void)state_.folds_->capability.put_back(peer, std::move(taken));
  }

  // ---- fold records and islands (fold_exchange.cpp; island_ops.h) ----
  uint64_t next_sequence(uint16_t kind, uint64_t key);
  // Signs the record (kind 3 or 4, keyed by island id) with the next
  // sequence, applies it to the node's own fold and, when the fold took it
  // or `send_when_stale`, hands the wire bytes to the send queue for every
  // peer. Errors are connection-kind with the texts of the record's kind.
  asio::awaitable<Result<FoldPublication, bus::AdapterError>> publish_fold_record(behavior::FoldPayload payload,
                                                                                 bool send_when_stale);
  void set_raw_frame_handler(std::shared_ptr<RawFrameHandler> handler) { state_.raw_frames_.install(std::move(handler)); }
  void set_island_message_handler(std::shared_ptr<IslandMessageHandler> handler) {
    state_.island_messages_.install(std::move(handler));
  }
  const IslandTrafficCounters& island_counters() const { return state_.island_counters_; }
  // Hosts whose islands are never matched; replaced whole.
  std::shared_ptr<const std::unordered_set<uint64_t>> excluded_hosts() const { return state_.excluded_hosts_.load(); }
  void set_excluded_hosts(std::unordered_set<uint64_t> hosts) {
    state_.excluded_hosts_.store(std::make_shared<const std::unordered_set<uint64_t>>(std::move(hosts)));
  }
  // Test setting: publications fail with "<kind>: sign failed: <text>";
  // nothing resets it.
  void fail_fold_publications_for_testing(std::string text) {
    state_.fold_failure_.store(std::make_shared<const std::string>(std::move(text)));
  }

  // ---- started by the node's lifecycle ----
  std::shared_ptr<SequenceCounters> sequence_counters() const { return state_.sequence_counters_; }
  static asio::awaitable<void> sequence_sweep_loop(std::shared_ptr<std::atomic<bool>> flag, CancellationToken stop,
                                                   std::shared_ptr<SequenceCounters> counters,
                                                   std::shared_ptr<const Clock> clock);

  // ---- called by the receive path ----
  void receive_raw_frames(const wire::PacketHeader& header, const wire::SharedBytes& plaintext, uint64_t sender);
  void receive_island_messages(const wire::PacketHeader& header, const wire::SharedBytes& plaintext,
                               uint64_t sender);

 private:
  MeshNode& node_;
  IslandNodeState state_;
};

}  // namespace orv::mesh
