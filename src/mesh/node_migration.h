// Migration messages on one node (migration_slot.h says what travels): the
// slot of the handler the compute layer installs, the inbound branch that
// hands each message to it (or refuses the opening ones without it), and
// the per-peer queues its answers wait in for their reliable stream.
//
// Holdings. The handler slot, the mutex installs and removals take, and
// the per-peer outbox (migration_state.h). The object is a member of its
// node and lives exactly as long; it reaches the sessions, the streams and
// the runtime through the node. The outbox is shared with the drain tasks,
// which hold only a weak reference to the node.
//
// Locks. Installs and removals take the install mutex; the handler is read
// without it. The outbox has one mutex for all its queues, never held while
// a handler runs or a message is sent, nor across a suspension.
//
// Thread safety. Every method may be called from any thread.
// dispatch_migration_messages called from a host thread may wait (up to
// the node's shutdown, the end of the peer's session or the caller's giving
// up) for room in a peer's queue; called on one of the
// node's runtime threads it never waits. The receive handler runs on the
// receive task and never waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mesh/migration_slot.h"
#include "mesh/migration_state.h"
#include "wire/reliability.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {

class MeshNode;

class NodeMigration {
 public:
  // Keeps the node only: the node is still being built.
  explicit NodeMigration(MeshNode& node) : node_(node) {}
  NodeMigration(const NodeMigration&) = delete;
  NodeMigration& operator=(const NodeMigration&) = delete;

  // Puts the handler in the slot, in place of any there.
  void install_migration_handler(std::shared_ptr<MigrationMessageHandler> handler);
  // Empties the slot when it still holds `handler`.
  void remove_migration_handler(const MigrationMessageHandler* handler);
  std::shared_ptr<MigrationMessageHandler> migration_handler() const { return state_.migration_handler_.load(); }
  // Sends each message: to a peer in order on its migration stream, to this
  // node through the handler (at most 32 such re-deliveries per call, with
  // what they answer handled the same way). False when a remote message
  // found no session for its destination. With `handler`, the re-deliveries
  // go to it rather than to the one installed at that moment. Once
  // `abandoned` answers true (asked before each message to a peer and while
  // waiting for room), or a wait finds the destination's session gone, that
  // message and the rest are not sent (false).
  bool dispatch_migration_messages(MigrationOutgoing messages,
                                   std::shared_ptr<MigrationMessageHandler> handler = nullptr,
                                   const std::function<bool()>& abandoned = {});
  // Messages dropped because their peer had no session or its stream failed,
  // or because one received message made this node address itself too often.
  uint64_t migration_messages_dropped() const;
  // The most bytes one peer's migration queue has held.
  uint64_t migration_outbox_peak_bytes() const;

  // ---- called by the receive path ----
  void receive_migration_messages(const std::vector<wire::SharedBytes>& events, uint64_t from);
  // The peer closed a hole in its migration stream to this node: it gave
  // up messages of it. Told to the handler at once, in stream order.
  void peer_gave_up_messages(uint64_t from);
  // ---- called by the streams, under a stream's lock: never waits ----
  // Tells the handler, on the runtime, that the messages these packets of
  // the peer's migration stream carry were given up.
  void report_packets_given_up(uint64_t peer, std::span<const wire::SentPacketRef> packets);

 private:
  void drain_migration_outbox(uint64_t peer);
  // `top`: the highest stream sequence among them (none: never sent).
  void report_messages_given_up(uint64_t peer, std::vector<wire::SharedBytes> messages, std::optional<uint64_t> top);

  MeshNode& node_;
  MigrationNodeState state_;
};

}  // namespace orv::mesh
