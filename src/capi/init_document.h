// The configuration document of orv_init, read into plain settings before any
// bus type is involved. Absent settings stay empty; the bus fills its
// defaults and runs its own validation afterwards.
//
// Reading rules: keys not listed are ignored at every level; a repeated key
// keeps its last value; an "integer" is a JSON number without fraction,
// exponent or minus sign that fits in 64 bits, and a member that should be one
// but is not counts as absent (except where a refusal is listed).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"
#include "common/socket_addr.h"

namespace orv::capi {

struct BackpressureChoice {
  enum class Kind : uint8_t { DropNewest, DropOldest, FailProducer, Sample };
  Kind kind = Kind::DropOldest;
  uint32_t rate = 0;  // Sample only, 1..2^32-1
  bool operator==(const BackpressureChoice&) const = default;
};

struct RedisSection {
  std::string url;
  std::string prefix = "orv";
  std::optional<uint64_t> max_stream_len;
  uint64_t pipeline_size = 1000;
};

// The encrypted UDP peer adapter's section, read and checked.
struct OrvSection {
  enum class Role : uint8_t { Initiator, Responder };
  enum class Reliability : uint8_t { None = 0, Light = 1, Full = 2 };

  SocketAddr bind_addr;
  SocketAddr peer_addr;
  SecretKey32 psk;
  Role role = Role::Initiator;
  std::array<uint8_t, 32> peer_public_key{};  // initiator
  SecretKey32 secret_key;                     // responder
  std::array<uint8_t, 32> public_key{};       // responder
  Reliability reliability = Reliability::None;
  uint64_t packet_pool_size = 64;
  uint64_t heartbeat_interval_ms = 5000;
  uint64_t session_timeout_ms = 30000;
  bool batched_io = false;
};

struct InitDocument {
  std::optional<uint64_t> num_shards;  // at most 65535 once read
  std::optional<uint64_t> ring_buffer_capacity;
  std::optional<BackpressureChoice> backpressure_mode;
  std::optional<RedisSection> redis;
  // Replaces the Redis adapter when both sections are present.
  std::optional<OrvSection> orv;
};

inline constexpr uint64_t kMaxPacketPoolSize = 16384;
inline constexpr uint64_t kMinHeartbeatMs = 10;

// Reads the document text (NUL-terminated by the caller; null or empty means
// every key absent). The error says why it was refused; orv_init reports
// only NULL.
Result<InitDocument, std::string> read_init_document(const char* text);

}  // namespace orv::capi
