// Handshake answers handed to the connect that waits for them, whoever reads
// the socket: a connect registers an inbox under the endpoint it dialled;
// accepts, other connects and the receive path give that inbox the Noise
// message of every handshake datagram from the endpoint.
//
// Thread-safe: the table is a sharded map (delivery under the shard's read
// lock, then the inbox's own lock); each inbox wakes its one waiter through
// a semaphore used as a notification.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

#include "common/async_semaphore.h"
#include "mesh/session/endpoint_hash.h"
#include "wire/peer_endpoint.h"
#include "wire/shared_bytes.h"
#include "wire/sharded_map.h"

namespace orv::mesh {

class HandshakeInbox {
 public:
  static constexpr size_t kCapacity = 8;

  HandshakeInbox() : wake_(0) {}

  // Queues the message (the oldest goes when 8 wait); false once closed.
  bool deliver(wire::SharedBytes message);
  // Drops everything queued and ends the wait; idempotent.
  void close();
  bool closed() const;
  // The oldest queued message, or nothing once closed.
  asio::awaitable<std::optional<wire::SharedBytes>> recv();
  // Without waiting: a message, or nothing (`closed` tells which).
  std::optional<wire::SharedBytes> try_take(bool& closed);

 private:
  mutable std::mutex mu_;
  std::deque<wire::SharedBytes> queue_;
  bool closed_ = false;
  Semaphore wake_;
};

class PendingHandshakes {
 public:
  // Registers a fresh inbox under `endpoint`; an inbox already there is
  // closed (its connect fails that attempt as displaced).
  std::shared_ptr<HandshakeInbox> register_inbox(const wire::PeerEndpoint& endpoint);
  // Removes the entry when it still holds `inbox`, then closes `inbox`.
  void release(const wire::PeerEndpoint& endpoint, const std::shared_ptr<HandshakeInbox>& inbox);
  // True when a waiting, open inbox took the message.
  bool deliver(const wire::PeerEndpoint& endpoint, wire::SharedBytes message) const;
  size_t size() const { return table_.size(); }

 private:
  wire::ShardedMap<wire::PeerEndpoint, std::shared_ptr<HandshakeInbox>, EndpointHash> table_;
};

}  // namespace orv::mesh
