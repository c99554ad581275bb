// How a replication runtime reaches its peers: four sends, one per message,
// each taking its record by value so nothing the caller holds is borrowed
// while it runs. The mesh node implements it; tests record or loop back.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "redex/replication_messages.h"
#include "redex/sync_window.h"

namespace orv::redex {

class ReplicationTransport {
 public:
  using SendResult = Result<void, std::string>;
  virtual ~ReplicationTransport() = default;
  virtual asio::awaitable<SendResult> send_heartbeat(uint64_t to, Heartbeat message) = 0;
  virtual asio::awaitable<SendResult> send_sync_request(uint64_t to, SyncRequest message) = 0;
  // A window of any size: one that does not fit a packet still reaches the
  // peer whole, or the send fails.
  virtual asio::awaitable<SendResult> send_sync_response(uint64_t to, SyncWindow window) = 0;
  virtual asio::awaitable<SendResult> send_sync_error(uint64_t to, SyncError message) = 0;
};

// "replication: peer 0x2a unknown"
std::string unknown_peer_text(uint64_t node);

}  // namespace orv::redex
