// The settings of the point-to-point adapter: one UDP peer reached over one
// encrypted session. A plain value, copied into the adapter and never changed
// afterwards; `validate` holds the rules every adapter is built under, each
// with one fixed text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/secret.h"
#include "common/socket_addr.h"

namespace orv::p2p {

using Duration = std::chrono::nanoseconds;
using PublicKey32 = std::array<uint8_t, 32>;

enum class AdapterRole : uint8_t { Initiator = 0, Responder = 1 };
// The adapter only tells None from the two reliable levels.
enum class ReliabilityLevel : uint8_t { None = 0, Light = 1, Full = 2 };

// An X25519 keypair: the responder's long-term handshake key.
struct OrvKeypair {
  SecretKey32 secret_key;
  PublicKey32 public_key{};
};

inline constexpr uint64_t kMaxPacketPoolSize = 16384;
inline constexpr uint64_t kMaxHandshakeRetries = 1024;
inline constexpr Duration kMinHeartbeatInterval = std::chrono::milliseconds(10);
// Requested for both socket buffers unless both sizes are configured.
inline constexpr uint64_t kDefaultSocketBuffer = 64ull << 20;
// Events one receive queue holds before further arrivals are counted as dropped.
inline constexpr uint64_t kDefaultReceiveQueueCapacity = 1ull << 18;

struct OrvAdapterConfig {
  SocketAddr bind_addr;
  // The initiator's handshake target; a responder replaces it by the address
  // the accepted handshake came from.
  SocketAddr peer_addr;
  SecretKey32 psk;
  AdapterRole role = AdapterRole::Initiator;
  std::optional<OrvKeypair> static_keypair;   // required for a responder
  std::optional<PublicKey32> peer_static_pubkey;  // required for an initiator
  ReliabilityLevel reliability = ReliabilityLevel::None;
  Duration heartbeat_interval = std::chrono::seconds(5);
  Duration session_timeout = std::chrono::seconds(30);
  Duration handshake_timeout = std::chrono::seconds(5);
  uint64_t handshake_retries = 3;  // attempts; at least one is always made
  uint64_t packet_pool_size = 64;
  uint16_t num_shards = 1;
  bool batched_io = false;  // stored only
  std::optional<uint64_t> recv_buffer_size;
  std::optional<uint64_t> send_buffer_size;
  // Bound of each shard's receive queue, in events. The faces never set it.
  uint64_t receive_queue_capacity = kDefaultReceiveQueueCapacity;

  // The first broken rule's text, without the "invalid config: " prefix.
  Result<void, std::string> validate() const;
};

// "9ms", "1.5s", "250µs": a duration in its short debug form.
std::string format_duration(Duration d);

}  // namespace orv::p2p
