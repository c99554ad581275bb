// Live migration of hosted daemons travels between nodes on subprotocol
// 0x0500. The node itself knows nothing of migrations: the compute layer
// installs a handler that answers each message with the messages to send.
//
// Messages from this node to one peer leave in order on one reliable stream
// per session (retransmitted on loss, delivered in sequence), so a lost or
// reordered datagram can never let a later message overtake an earlier one.
// Bare 0x0500 packets are still taken on the receive path; a node without a
// handler answers the two opening messages with an 11-byte refusal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wire/shared_bytes.h"

namespace orv::mesh {

inline constexpr uint16_t kMigrationSubprotocol = 0x0500;
// The reliable stream that carries migration messages between two nodes.
inline constexpr uint64_t kMigrationStreamId = 0x4d49475200000500ULL;
// Its credit window, and what each end holds behind a gap: a source keeps
// the whole window in flight, so after a loss all of it may arrive first.
inline constexpr uint32_t kMigrationWindowBytes = 1u << 20;
// Messages one received message may make this node address to itself.
inline constexpr int kMaxLocalMigrationRedeliveries = 32;

// (destination node id, encoded message)
using MigrationOutgoing = std::vector<std::pair<uint64_t, std::vector<uint8_t>>>;

class MigrationMessageHandler {
 public:
  virtual ~MigrationMessageHandler() = default;
  // One received message and its sender; what to send in answer. Errors are
  // the handler's to count: the node drops them.
  virtual MigrationOutgoing on_message(std::span<const uint8_t> message, uint64_t from) = 0;
  // The peer's session was declared failed.
  virtual void on_peer_lost(uint64_t peer) { (void)peer; }
  // Messages this node sent the peer were given up on the way (its stream
  // stopped resending them, or could not take them), though its session
  // lives on: what waited for them would wait for good. Those sent before
  // an earlier report was handled are not told again.
  virtual void on_messages_given_up(uint64_t peer, std::span<const wire::SharedBytes> messages) {
    (void)peer;
    (void)messages;
  }
  // The peer gave up messages it sent this node (a hole it closed in its
  // stream), which may have been the very notice that a move ended.
  virtual void on_peer_gave_up(uint64_t peer) { (void)peer; }
};

// The 11-byte refusal a node without a handler gives an opening message
// (TakeSnapshot or SnapshotReady that decodes); nothing for anything else.
std::optional<std::vector<uint8_t>> migration_refusal_for(std::span<const uint8_t> message);

// Bytes one peer's queue holds before a producer that may wait does so.
inline constexpr uint64_t kMigrationOutboxBytes = 4u << 20;

// Per-peer FIFO of messages waiting for the peer's stream; one drain task
// per peer at a time. A whole snapshot passes through here, so a producer on
// a host thread waits for room (the queue drains as the peer acknowledges);
// one on the node's own runtime never waits, since the acknowledgements
// that make room arrive on that runtime. Either way a peer's messages stay
// in the order they were given.
struct MigrationOutbox {
  std::mutex mu;
  std::condition_variable room;
  struct Queue {
    std::deque<std::vector<uint8_t>> items;
    uint64_t bytes = 0;
    bool draining = false;
  };
  std::unordered_map<uint64_t, Queue> peers;
  uint64_t dropped = 0;
  uint64_t peak_bytes = 0;  // the most one peer's queue ever held
};

}  // namespace orv::mesh
