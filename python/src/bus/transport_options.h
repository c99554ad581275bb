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
#include "p2p/orv_adapter_config.h"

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

// The adapter settings the keywords make: the Orv class starts from
// reliability none, a 5 s heartbeat, a 30 s session timeout, batched I/O off,
// 64 packet builders, a 5 s handshake timeout with 3 retries and one adapter
// shard; the keywords change the first five.
using TransportOptions = orv::p2p::OrvAdapterConfig;

// Requires kw.bind_addr. The error is the ValueError text of the first
// failing check. Values that only the adapter itself checks (pool size,
// heartbeat and session bounds) pass through unchecked.
Result<TransportOptions, std::string> parse_transport_options(const TransportKeywords& kw);

// Milliseconds as a duration, saturated at the largest one representable.
std::chrono::nanoseconds millis(std::uint64_t ms) noexcept;

}  // namespace orv::py::bus
