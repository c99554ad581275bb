// Channel operations of a mesh node: publishing one payload to a channel's
// subscribers with a per-subscriber report, the session-bound send each
// subscriber gets, the subscriber side of membership (Subscribe and
// Unsubscribe with their Ack wait), and the channel upkeep loop.
//
// Send interface for other node features: `send_to_subscriber` puts a list
// of events, as one packet, on one stream of a peer's current session
// (subprotocol 0, the node's stream data); `MeshNode::send_to_peer` sends
// one control payload on a subprotocol. Both refuse a packet payload (events
// with their 4-byte length prefixes) above kSinglePacketLimit before
// anything is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "mesh/mesh_node.h"
#include "mesh/stream/stream_types.h"  // parse_reliability
#include "wire/channel_name.h"
#include "wire/shared_bytes.h"

namespace orv::mesh {

inline constexpr uint64_t kSinglePacketLimit = 8108;
inline constexpr uint64_t kPublishStreamBit = uint64_t{1} << 48;

// "publish payload of {} bytes exceeds the 8108-byte single-packet limit; nothing was sent"
std::string oversize_text(uint64_t bytes);

enum class OnFailure : uint8_t { BestEffort = 0, FailFast = 1, Collect = 2 };
std::optional<OnFailure> parse_on_failure(std::string_view text);

struct PublishConfig {
  wire::ChannelName channel{std::string_view("x")};
  uint64_t max_inflight = 32;  // 0 counts as 1
  OnFailure on_failure = OnFailure::BestEffort;
  bool reliable = false;
};

struct PublishError {
  uint64_t node_id = 0;
  AdapterError error;
};
struct PublishReport {
  uint64_t attempted = 0;
  uint64_t delivered = 0;
  std::vector<PublishError> errors;
  // {"attempted":N,"delivered":M,"errors":[{"node_id":..,"message":".."}]}
  std::string to_json() const;
};

// The stream a channel's events travel on: the channel hash with bit 48 set.
inline uint64_t publish_stream_id(uint64_t channel_hash) { return channel_hash | kPublishStreamBit; }

asio::awaitable<MeshResult<PublishReport>> publish(std::shared_ptr<MeshNode> node, PublishConfig config,
                                                   wire::SharedBytes payload);

// One packet of `events` on `stream_id` of the subscriber's current session.
asio::awaitable<MeshResult<void>> send_to_subscriber(MeshNode& node, std::vector<wire::SharedBytes> events,
                                                     uint64_t subscriber, uint64_t channel_hash, uint64_t stream_id,
                                                     bool reliable);

// The events as stream packets on `stream_id` of the session with the peer
// at `peer_addr` (no channel, no access check), packed up to the
// single-packet limit. An event too large for a packet on its own fails the
// push before anything is sent.
asio::awaitable<MeshResult<void>> push_to(MeshNode& node, SocketAddr peer_addr, std::vector<wire::SharedBytes> events,
                                          uint16_t stream_id);

// A queue-group name a face may send: 1 to 255 bytes (the membership
// message's length byte; 0 there means no group). Nothing when it is fine,
// else "queue group must be 1 to 255 bytes, got {n}".
std::optional<std::string> queue_group_problem(std::string_view group);

struct MembershipRequest {
  uint64_t publisher = 0;
  wire::ChannelName channel{std::string_view("x")};
  bool subscribe = true;
  std::optional<std::vector<uint8_t>> token;  // a serialized chain
  std::optional<std::string> queue_group;
};
// Success when the publisher accepted; "membership request rejected: {:?}"
// with the debug form of the reason otherwise.
asio::awaitable<MeshResult<void>> membership_request(std::shared_ptr<MeshNode> node, MembershipRequest request);
// With a token: proves this node's identity to the publisher first (once
// per session), then subscribes presenting the chain. A failed proof ends
// the call only when `proof_required`; by default the request goes out
// anyway and the publisher answers it (IdentityNotEstablished when it needed
// the proof).
// With `queue_group` the node joins that group of the channel instead of
// its plain subscribers.
asio::awaitable<MeshResult<void>> subscribe_with_token(std::shared_ptr<MeshNode> node, uint64_t publisher,
                                                       wire::ChannelName channel, std::vector<uint8_t> token,
                                                       bool proof_required = false,
                                                       std::optional<std::string> queue_group = std::nullopt);

// Every channel_upkeep_interval (0 counts as 1 s): drop subscriptions whose
// token chain no longer holds.
asio::awaitable<void> channel_upkeep_loop(std::weak_ptr<MeshNode> node);

}  // namespace orv::mesh
