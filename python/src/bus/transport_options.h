// The orv_ keyword family of the bus constructor: the settings of the
// encrypted point-to-point UDP transport adapter, parsed and checked in a
// fixed order so that one call reports one fault, the first.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"
#include "common/socket_addr.h"

namespace orv::py::bus {

struct TransportKeywords {
  std::optional<std::string_view> bind_addr;  // selects the family
  std::optional<std::string_view> peer_addr;
  std::optional<std::string_view> psk;
  std::optional<std::string_view> role;
  std::optional<std::string_view> peer_public_key;
  std::optional<std::string_view> secret_key;
  std::optional<std::string_view> public_key;
  std::optional<std::string_view> reliability;
  std::optional<std::uint64_t> heartbeat_interval_ms;
  std::optional<std::uint64_t> session_timeout_ms;
  std::optional<bool> batched_io;
  std::optional<std::uint64_t> packet_pool_size;
};

struct TransportOptions {
  enum class Role : std::uint8_t { Initiator, Responder };
  enum class Reliability : std::uint8_t { None, Light, Full };

  SocketAddr bind_addr;
  SocketAddr peer_addr;
  SecretKey32 psk;
  Role role = Role::Initiator;
  std::optional<std::array<std::uint8_t, 32>> peer_public_key;  // initiator
  std::optional<SecretKey32> secret_key;                        // responder
  std::optional<std::array<std::uint8_t, 32>> public_key;       // responder
  Reliability reliability = Reliability::None;
  std::chrono::nanoseconds heartbeat_interval = std::chrono::seconds(5);
  std::chrono::nanoseconds session_timeout = std::chrono::seconds(30);
  bool batched_io = false;
  std::uint64_t packet_pool_size = 64;
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);
  std::uint32_t handshake_retries = 3;
  std::uint16_t num_shards = 1;
};

// Requires kw.bind_addr. The error is the ValueError text of the first
// failing check. Values that only the adapter itself checks (pool size,
// heartbeat and session bounds) pass through unchecked.
Result<TransportOptions, std::string> parse_transport_options(const TransportKeywords& kw);

// Milliseconds as a duration, saturated at the largest one representable.
std::chrono::nanoseconds millis(std::uint64_t ms) noexcept;

}  // namespace orv::py::bus
