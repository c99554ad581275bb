// The node's links to relay servers, and the unwrapping of what a relay
// server sends: a data frame becomes its peer's datagram with a relayed
// source, a control message goes to the queue of the link it speaks to.
// Traffic from any address that is not a registered relay server passes
// through unchanged.
//
// Relay datagrams start with a kind byte. Kind 16 is a data frame (circuit
// id big-endian at 1..4, the inner datagram from 5 on); kinds 1 to 8 are
// control messages of one exact length each. Integers are little-endian
// except where the layout table in relay_links.cpp says big-endian.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/socket_addr.h"
#include "wire/addr_hash.h"
#include "wire/bounded_queue.h"
#include "wire/peer_endpoint.h"
#include "wire/shared_bytes.h"
#include "wire/sharded_map.h"

namespace orv::mesh {

inline constexpr uint8_t kRelayDataFrame = 16;
inline constexpr size_t kRelayDataHeaderLen = 5;

// One control message with its fields read out in layout order. Integer
// fields fill `values`; kind 2's address and port become `address`; kind
// 3's two byte strings are `key` (32 bytes) and `tail` (29 bytes).
struct RelayControlMessage {
  uint8_t kind = 0;
  std::array<uint64_t, 18> values{};
  uint8_t count = 0;
  std::optional<SocketAddr> address;
  std::array<uint8_t, 32> key{};
  std::array<uint8_t, 29> tail{};
};

// A kind-8 message as kept: its bytes 1..16.
using RelayRecord = std::array<uint8_t, 16>;

// The exact length of control kind `kind`, or 0 for a kind that is not one.
size_t relay_control_length(uint8_t kind);
// The control message in `bytes` (kind byte first), or nothing when the
// kind, the length or (kind 7) the value is not one the link takes.
std::optional<RelayControlMessage> read_relay_control(std::span<const uint8_t> bytes);

class RelayLink {
 public:
  explicit RelayLink(SocketAddr server, size_t capacity = 256);

  const SocketAddr& server() const { return server_; }

  // Offered without waiting: false (and counted in `lost`) when the queue
  // is full or the link closed.
  bool offer_control(RelayControlMessage message);
  bool offer_record(const RelayRecord& record);
  std::optional<RelayControlMessage> take_control();
  std::optional<RelayRecord> take_record();
  void close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Frames from this server that were consumed without reaching anyone:
  // unknown kinds, wrong lengths, and messages that found no room.
  uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }
  void note_lost() { lost_.fetch_add(1, std::memory_order_relaxed); }

 private:
  SocketAddr server_;
  wire::BoundedQueue<RelayControlMessage> control_;
  mutable std::mutex records_mu_;
  std::deque<RelayRecord> records_;
  size_t records_capacity_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> lost_{0};
};

using RelayLinks = wire::ShardedMap<SocketAddr, std::shared_ptr<RelayLink>, wire::KeyedAddrHash>;

struct UnwrappedDatagram {
  wire::SharedBytes datagram;
  wire::PeerEndpoint source;
};

// Nothing when the datagram was a relay server's and has been consumed
// (handed to its link, or lost); otherwise what the triage is to see. A data
// frame's inner datagram is a view of the received buffer.
std::optional<UnwrappedDatagram> unwrap_relay_frame(const RelayLinks& links, wire::SharedBytes datagram,
                                                    const wire::PeerEndpoint& source);

}  // namespace orv::mesh
