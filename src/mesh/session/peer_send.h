// Sends to one peer that the caller does not wait for: a detached task per
// packet (spawn_peer_send), or the node's one send queue drained in order by
// a single sender (queue_peer_send). Both prepare a sealed packet of one
// event on `stream_id` of the peer's current session, charging no credit;
// a packet that never leaves gives its sequence number back. Nothing is
// reported to the caller; the queue's counters say what became of its
// items.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "common/async.h"
#include "common/async_cancel.h"
#include "wire/shared_bytes.h"
#include "wire/transport.h"

namespace orv::mesh {

class MeshNode;

// The node's send queue and its sender task, made on first use.
class NodeSendQueue {
 public:
  // Takes a prepared job; false when the node has stopped the queue.
  bool enqueue(const std::shared_ptr<wire::Transport>& transport, wire::SendJob job);
  // Closes the queue, lets the sender finish within `grace`, then aborts it
  // and drops (and counts) what is left.
  asio::awaitable<void> stop(std::chrono::nanoseconds grace);
  // The same without waiting, for the node's final release: the sender is
  // aborted at once, so it no longer holds the transport (and its socket).
  void close_now();
  // Counters of the queue; nothing before first use.
  std::shared_ptr<wire::SendTally> tally() const;
  std::shared_ptr<wire::SendQueue> queue() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<wire::SendQueue> queue_;
  JoinHandle sender_;
  std::shared_ptr<CancellationSource> abort_;
};

// False when nothing was prepared: no session for the destination nor for
// the next hop of its best route, or a blocked address.
bool spawn_peer_send(MeshNode& node, uint64_t destination, uint64_t stream_id, uint16_t subprotocol,
                     wire::SharedBytes payload);
bool queue_peer_send(MeshNode& node, uint64_t destination, uint64_t stream_id, uint16_t subprotocol,
                     wire::SharedBytes payload);
// The same packet sent by the caller, who waits for the transport; false
// when nothing was prepared or the send failed.
asio::awaitable<bool> await_peer_send(MeshNode& node, uint64_t destination, uint64_t stream_id,
                                      uint16_t subprotocol, wire::SharedBytes payload);

}  // namespace orv::mesh
