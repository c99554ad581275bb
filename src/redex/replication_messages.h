// The four messages replication runtimes of one channel exchange, each the
// single event of a mesh packet on subprotocol 0x0E00: HEARTBEAT,
// SYNC_REQUEST, SYNC_RESPONSE and SYNC_ERROR. Fixed little-endian layout,
// every message starting with the subprotocol id repeated (bytes 00 0E), a
// kind byte and the 32-byte channel id.
//
// Decoding takes untrusted bytes from a peer: anything malformed, truncated,
// of an unknown kind or with the wrong tag decodes to nothing, never to a
// partial message. Bytes beyond the fields read are ignored so later
// versions may append fields.
//
// Appended fields (an extension: a version byte, 1, then the fields), which a
// peer that predates them ignores and which decode as absent from such a
// peer: a heartbeat's leadership fields after byte 52, a request's epoch,
// prefix digest and wait flag after byte 56, an answer's epoch and prefix
// check after its last event, then (when the window holds any) the seqs the
// leader lost. After those, later fields again: a heartbeat's capability
// byte; a request's history query (tag 2, digest form, flags, a 2-byte count
// and that many (epoch, leader, start) entries); an answer's history answer
// (after a lost list, written, if empty, as a zero count: tag 2, flags, the
// seq where histories part, a 2-byte count and the entries).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "redex/channel_id.h"
#include "redex/bytes.h"
#include "redex/config.h"
#include "redex/sync_window.h"

namespace orv::redex {

inline constexpr uint16_t kReplicationSubprotocol = 0x0E00;

// The node's role for one channel; the same values travel as the heartbeat's
// role byte.
enum class ChainState : uint8_t { Leader = 0, Replica = 1, Candidate = 2, Idle = 3 };
const char* chain_state_name(ChainState s) noexcept;

enum class ReplicationKind : uint8_t { SyncRequest = 0x20, SyncResponse = 0x21, Heartbeat = 0x22, SyncError = 0x23 };

enum class SyncErrorKind : uint8_t { NotLeader = 1, WindowNotServable = 2, Throttled = 3, ChannelMismatch = 4 };

inline constexpr size_t kReplicationPrefix = 35;
inline constexpr size_t kHeartbeatSize = 52;
inline constexpr size_t kSyncRequestSize = 56;
inline constexpr size_t kSyncResponseHeader = 63;
inline constexpr size_t kSyncErrorHeader = 62;
inline constexpr size_t kSyncEventHeader = 12;
inline constexpr size_t kMaxSyncErrorText = 65535;
// However many events a response claims, decoding reserves room for at most
// this many up front.
inline constexpr size_t kMaxResponsePrealloc = 4096;

inline constexpr uint8_t kExtensionVersion = 1;
// The tag of the fields a later version appends to an extension.
inline constexpr uint8_t kHistoryTag = 2;
// A heartbeat's capability bit: the sender keeps an epoch history and
// answers history queries and summed digests.
inline constexpr uint8_t kCapHistory = 1;
inline constexpr size_t kEpochStartSize = 24;
// However many entries a history field claims, decoding takes at most this many.
inline constexpr size_t kMaxHistoryEntries = 4096;
inline constexpr size_t kHeartbeatExtSize = 1 + 4 * 8;
inline constexpr size_t kSyncRequestExtSize = 1 + 4 * 8 + 1;
inline constexpr size_t kSyncResponseExtSize = 1 + 8 + 1;
// An answer's lost ranges follow its extension: a 4-byte count, then per
// range its first seq (8), count (8) and reason (1).
inline constexpr size_t kLostListHeader = 4;
inline constexpr size_t kLostRangeSize = kSyncLostRangeOverhead;

// A heartbeat's leadership fields.
struct HeartbeatExt {
  // A leader's own epoch; any other node's, the highest it has followed.
  uint64_t epoch = 0;
  // The node the sender follows (itself when it leads); 0 for none.
  uint64_t leader = 0;
  // A leader: its monotonic clock at sending. A follower: the stamp of its
  // leader's latest heartbeat, confirming that leadership until that stamp
  // plus the lease; 0 confirms nothing.
  uint64_t stamp = 0;
  // The epoch of the leadership the sender's newest events came from.
  uint64_t synced_epoch = 0;
  // What else the sender speaks (kCapHistory); sent only when not 0.
  uint8_t caps = 0;
  bool operator==(const HeartbeatExt&) const = default;
};

struct Heartbeat {
  ChannelId channel{};
  uint64_t tail_seq = 0;
  ChainState role = ChainState::Idle;
  uint64_t sent_at_ms = 0;
  std::optional<HeartbeatExt> ext;
  bool operator==(const Heartbeat&) const = default;
};

struct SyncEvent {
  uint64_t seq = 0;
  Bytes payload;
  bool operator==(const SyncEvent&) const = default;
};

struct SyncResponse {
  ChannelId channel{};
  uint64_t start_seq = 0;
  uint64_t first_retained_seq = 0;
  uint64_t request_id = 0;
  std::vector<SyncEvent> events;
  std::optional<SyncResponseExt> ext;
  bool operator==(const SyncResponse&) const = default;
};

struct SyncError {
  ChannelId channel{};
  uint64_t since_seq = 0;
  SyncErrorKind kind = SyncErrorKind::NotLeader;
  uint64_t first_retained_seq = 0;
  uint64_t request_id = 0;
  std::string text;
  bool operator==(const SyncError&) const = default;
};

using ReplicationBody = std::variant<Heartbeat, SyncRequest, SyncResponse, SyncError>;

// A decoded message with the node id of the session it arrived on.
struct ReplicationMessage {
  uint64_t sender = 0;
  ReplicationBody body;
  const ChannelId& channel() const;  // whichever variant it is
  // Heartbeats and sync requests share the large inbound queue; answers
  // (responses and errors) the small one.
  bool is_answer() const {
    return std::holds_alternative<SyncResponse>(body) || std::holds_alternative<SyncError>(body);
  }
};

// One event of a window to encode, borrowing its payload.
struct SyncEventView {
  uint64_t seq = 0;
  std::span<const uint8_t> payload;
};

std::vector<uint8_t> encode_heartbeat(const Heartbeat& m);
std::vector<uint8_t> encode_sync_request(const SyncRequest& m);
std::vector<uint8_t> encode_sync_response(const ChannelId& channel, uint64_t start_seq, uint64_t first_retained_seq,
                                          uint64_t request_id, std::span<const SyncEventView> events,
                                          const std::optional<SyncResponseExt>& ext = std::nullopt);
std::vector<uint8_t> encode_sync_response(const SyncResponse& m);
// The text is cut to at most 65535 bytes, on a UTF-8 character boundary.
std::vector<uint8_t> encode_sync_error(const SyncError& m);

// The encoded size of a response carrying `events`: 63 plus 12 and the
// payload per event (and the extension when one is sent).
uint64_t sync_response_size(std::span<const SyncEventView> events) noexcept;

std::optional<ReplicationMessage> decode_replication_message(uint64_t sender, std::span<const uint8_t> bytes);
// The same, a response's payloads sharing `bytes` (one buffer for a whole
// window) instead of each copied on its own.
std::optional<ReplicationMessage> decode_replication_message(uint64_t sender, const Bytes& bytes);

}  // namespace orv::redex
