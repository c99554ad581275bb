// NAT traversal building blocks that need no node: the NAT classes with
// their names and announcement tags, the pair-type matrix, the 19-byte
// address form, the 14-byte punch probe, the four rendezvous messages, the
// traversal error with its C status, the fixed-window rate limiter of the
// rendezvous traffic and the node's traversal counters with their snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/socket_addr.h"
#include "mesh/duration.h"
#include "wire/sharded_map.h"

namespace orv::mesh {

inline constexpr uint16_t kReflexProbe = 0x0D00;
inline constexpr uint16_t kRendezvous = 0x0D01;
inline constexpr size_t kWireAddrLen = 19;
inline constexpr size_t kPunchProbeLen = 14;

// Fixed when the node is built; tests shorten them.
struct TraversalSettings {
  std::chrono::nanoseconds punch_window = std::chrono::seconds(5);      // rendezvous wait, punch wait, probing
  std::chrono::nanoseconds rendezvous_lead = std::chrono::milliseconds(500);
  std::chrono::nanoseconds rate_window = std::chrono::seconds(10);
  uint32_t punch_request_limit = 4;  // per requester and window, at a coordinator
  uint32_t introduction_limit = 4;   // unsolicited introductions per coordinator and window
  uint64_t max_active_punches = 8;   // responder punches at once; 0: no cap
  std::chrono::nanoseconds reflex_probe_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds nat_sweep_timeout = std::chrono::seconds(5);
};

enum class NatClass : uint8_t { Unknown = 0, Open = 1, Cone = 2, Symmetric = 3 };
// A stored byte of 4 or more reads as unknown.
inline NatClass nat_class_of(uint8_t stored) { return stored < 4 ? NatClass(stored) : NatClass::Unknown; }
std::string_view nat_class_name(NatClass c);  // "unknown", "open", "cone", "symmetric"
std::string_view nat_class_tag(NatClass c);   // "nat:unknown", ...
std::optional<NatClass> nat_class_from_tag(std::string_view tag);

enum class PairAction : uint8_t { DirectFirst, PunchFirst, RelayOnly };
PairAction pair_action(NatClass own, NatClass peer);

// Family byte, 16 address bytes (IPv4 in the first four, then zeros), port
// big-endian. Reading takes family 4 or 6 only; IPv4 ignores bytes 5..16.
void write_wire_addr(const SocketAddr& a, uint8_t* out);
std::vector<uint8_t> wire_addr_bytes(const SocketAddr& a);
std::optional<SocketAddr> read_wire_addr(std::span<const uint8_t> bytes);
// Same family and IP; the port is not compared.
bool same_ip(const SocketAddr& a, const SocketAddr& b);

// "PH", the sender's node id little-endian, four zero bytes.
std::vector<uint8_t> punch_probe(uint64_t node_id);
// The sender's node id of a 14-byte datagram that starts with "PH".
std::optional<uint64_t> read_punch_probe(std::span<const uint8_t> bytes);

struct PunchRequest {
  uint64_t target = 0;
  uint32_t attempt = 0;
  SocketAddr claimed;
};
struct PunchIntroduction {
  uint64_t peer = 0;
  SocketAddr address;
  uint64_t start_ms = 0;
};
struct PunchConfirmation {
  uint64_t first = 0;
  uint64_t second = 0;
  uint32_t attempt = 0;
};
struct PunchRejection {
  uint64_t target = 0;
  uint32_t attempt = 0;
  uint8_t reason = 0;
};
using RendezvousMessage = std::variant<PunchRequest, PunchIntroduction, PunchConfirmation, PunchRejection>;
// 32, 36, 21 or 14 bytes; integers big-endian.
std::vector<uint8_t> encode_rendezvous(const RendezvousMessage& m);
// Exactly one of those lengths for its kind byte and a known address family.
std::optional<RendezvousMessage> decode_rendezvous(std::span<const uint8_t> bytes);

enum RejectReason : uint8_t { kRateLimited = 1, kUnknownTargetReflex = 2, kNoSessionWithTarget = 3, kReflexMismatch = 4 };
// A received reason byte: 1..4 kept, anything else 255.
inline uint8_t received_reason(uint8_t b) { return b >= 1 && b <= 4 ? b : 255; }
// "rate-limited", "unknown-target-reflex", "no-session-with-target",
// "reflex-mismatch", else "unspecified".
std::string_view reject_reason_text(uint8_t reason);

enum class TraversalErrorKind : uint8_t {
  ReflexTimeout = 0,
  PeerNotReachable = 1,
  Transport = 2,
  RendezvousNoRelay = 3,
  RendezvousRejected = 4,
  PunchFailed = 5,
  PortMapUnavailable = 6,
  Unsupported = 7,
};
struct TraversalError {
  TraversalErrorKind kind = TraversalErrorKind::Unsupported;
  std::string detail;  // transport: the adapter error text; rejected: the reason text
  // "traversal: reflex-timeout", "traversal: transport: connection error: ...".
  std::string to_string() const;
  int c_status() const { return -130 - int(kind); }
};

// Fixed windows per key: a window opens with the first event after the
// previous one ran out; limit 0 never refuses. Entries stay for the life of
// the limiter (keys are node ids of peers with sessions).
class TraversalRateLimiter {
 public:
  bool try_acquire(uint64_t key, uint64_t window_ns, uint32_t limit, uint64_t now_ns);

 private:
  struct Window {
    uint64_t start_ns = 0;
    uint32_t count = 0;
  };
  wire::ShardedMap<uint64_t, Window> windows_;
};

struct TraversalStatsSnapshot {
  uint64_t punches_attempted = 0;
  uint64_t punches_succeeded = 0;
  uint64_t punches_failed = 0;  // attempted minus succeeded, floored at 0
  uint64_t relay_fallbacks = 0;
  uint64_t punch_timeouts = 0;
  uint64_t punch_rejections = 0;
  uint64_t rendezvous_no_relay = 0;
  uint64_t upgrades_attempted = 0;
  uint64_t upgrades_succeeded = 0;
  uint64_t upgrades_deferred_busy = 0;
  bool port_mapping_active = false;
  std::optional<SocketAddr> port_mapping_external;
  uint64_t port_mapping_renewals = 0;
};

// Monotonic for the node's life. Port mapping is not built, so its fields
// stay at their zero values.
struct TraversalStats {
  std::atomic<uint64_t> punches_attempted{0};
  std::atomic<uint64_t> punches_succeeded{0};
  std::atomic<uint64_t> relay_fallbacks{0};
  std::atomic<uint64_t> punch_timeouts{0};
  std::atomic<uint64_t> punch_rejections{0};
  std::atomic<uint64_t> rendezvous_no_relay{0};
  std::atomic<uint64_t> upgrades_attempted{0};
  std::atomic<uint64_t> upgrades_succeeded{0};
  std::atomic<uint64_t> upgrades_deferred_busy{0};
  TraversalStatsSnapshot snapshot() const;
};

inline void bump(std::atomic<uint64_t>& c) { c.fetch_add(1, std::memory_order_relaxed); }

// What the direct-path upgrade does for a pair of classes.
enum class UpgradeAction : uint8_t { Attempt, ShortDefer, LongDefer };
UpgradeAction upgrade_action(NatClass own, NatClass peer);
// `base_ns` less up to a quarter, by a jitter drawn from the ordered pair of
// node ids (and, for the failure back-off, the failure count).
uint64_t pair_jittered(uint64_t own, uint64_t peer, uint64_t base_ns, std::optional<uint32_t> failures);
// Streams whose traffic keeps a session from switching paths: any but the
// all-ones id and the node's own control and internal ids.
bool is_application_stream(uint64_t stream_id);

// Classification of a sweep's observations (peer, observed address) against
// the bound local address; fewer than two distinct peers is unknown.
NatClass classify_observations(std::span<const std::pair<uint64_t, SocketAddr>> observations,
                               const SocketAddr& local);

}  // namespace orv::mesh
