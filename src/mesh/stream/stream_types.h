// The values of the node's stream API: open options and the stream handle,
// the send errors with their texts, the statistics snapshot, the node-wide
// reliability counters, and the four stream control records (credit grant,
// loss report, reset, ack ranges) with their decoders.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/reliability.h"
#include "wire/stream_table.h"

namespace orv::mesh {

inline constexpr uint16_t kStreamCreditAck = 0x0B00;
inline constexpr uint16_t kStreamNack = 0x0B01;
inline constexpr uint16_t kStreamReset = 0x0B02;
inline constexpr uint16_t kStreamAckRanges = 0x0B03;

inline constexpr uint64_t kMaxStreamEvent = 8104;
inline constexpr uint64_t kStreamPacketPayload = 8108;
inline constexpr uint32_t kCreditOverhead = 84;
inline constexpr size_t kMaxAckRanges = 16;
inline constexpr std::string_view kAckRangesTag = "orv.reliable.stream_ack_ranges@1";
inline constexpr std::string_view kCreditStalled =
    "stream credit stalled: receiver granted no credit within the send budget";

struct StreamOpenConfig {
  bool reliable = false;
  uint32_t window_bytes = wire::DEFAULT_STREAM_WINDOW_BYTES;
  uint8_t fairness_weight = 1;
  // Sends hand their packets to the node's fair send scheduler instead of
  // the transport. The faces leave it clear.
  bool fair_queued = false;
  // What this side holds of the peer's packets that arrive ahead of a gap.
  // A peer that keeps more than this in flight has everything past it
  // refused after each loss and sends it all again, so a side that expects
  // a larger send window raises it. Opens only ever raise it.
  uint32_t reorder_cap_bytes = wire::DEFAULT_STREAM_WINDOW_BYTES;
  // The channel key (header bytes 10..11) and origin hash (bytes 48..55)
  // every packet of the handle carries, retransmissions included; zero
  // when unset. A channel's stream names its channel there.
  std::optional<wire::SentHeaderWords> header_words = std::nullopt;
};

// A node or stream id as the error texts show it: 0x and lower-case hex.
std::string lower_hex_id(uint64_t v);

// "reliable" or "fire_and_forget", exactly; nothing for any other text.
std::optional<bool> parse_reliability(std::string_view text);

// A stream to one peer, fenced to the session and the stream incarnation it
// was opened on. A plain value: copying it owns nothing.
struct MeshStream {
  uint64_t peer_node_id = 0;
  uint64_t session_generation = 0;
  uint64_t stream_id = 0;
  uint64_t stream_epoch = 0;
  StreamOpenConfig options;
};

struct StreamError {
  enum class Kind : uint8_t { Backpressure, NotConnected, SessionSuperseded, TransportFailure, EventTooLarge };
  Kind kind = Kind::Backpressure;
  std::string message;  // TransportFailure
  uint64_t length = 0;  // EventTooLarge
  uint64_t limit = 0;

  static StreamError backpressure() { return {Kind::Backpressure, {}, 0, 0}; }
  static StreamError not_connected() { return {Kind::NotConnected, {}, 0, 0}; }
  static StreamError superseded() { return {Kind::SessionSuperseded, {}, 0, 0}; }
  static StreamError transport(std::string m) { return {Kind::TransportFailure, std::move(m), 0, 0}; }
  static StreamError too_large(uint64_t len) { return {Kind::EventTooLarge, {}, len, kMaxStreamEvent}; }

  // The text the Python face raises with.
  std::string text() const;
};
using StreamResult = Result<void, StreamError>;

enum class CloseStreamOutcome : uint8_t { Closed, NothingToClose, SessionSuperseded, OtherIncarnation };

struct StreamStats {
  uint64_t tx_seq = 0;
  uint64_t rx_seq = 0;
  uint64_t inbound_pending = 0;
  uint64_t last_activity_ns = 0;
  bool active = false;
  uint64_t backpressure_events = 0;
  uint32_t tx_credit_remaining = 0;
  uint32_t tx_window = 0;
  uint64_t credit_grants_received = 0;
  uint64_t credit_grants_sent = 0;
  // Events received on the stream that this node lost for want of room in
  // the queue waiting for them, or (a transfer stream on a node with no
  // transfer engine) of anything to take them.
  uint64_t inbound_dropped = 0;
  // Events this node sent on the stream whose packets it gave up
  // retransmitting after their attempts went unanswered; last, so the
  // fields before keep their order.
  uint64_t tx_given_up = 0;
};
// One compact JSON object in the field order above, or "null".
std::string stream_stats_json(const std::optional<StreamStats>& stats);

struct StreamReliabilityCounters {
  std::atomic<uint64_t> grant_packets{0};
  std::atomic<uint64_t> grant_records{0};
  std::atomic<uint64_t> loss_report_packets{0};
  std::atomic<uint64_t> loss_report_records{0};
  std::atomic<uint64_t> reset_packets{0};
  std::atomic<uint64_t> reset_records{0};
  std::atomic<uint64_t> retransmitted_packets{0};
  std::atomic<uint64_t> range_packets{0};
  std::atomic<uint64_t> range_records{0};
  std::atomic<uint64_t> fair_sent_packets{0};
};

// ---- control records ----

struct CreditAckRecord {
  uint64_t stream_id = 0;
  uint64_t consumed = 0;
  uint64_t cumulative_ack = 0;
};
struct NackRecord {
  uint64_t stream_id = 0;
  uint64_t first_missing = 0;
  uint64_t missing_map = 0;
};
struct AckRangesRecord {
  uint64_t stream_id = 0;
  uint64_t cumulative_ack = 0;
  std::vector<wire::SeqRange> ranges;  // highest first
};

std::optional<CreditAckRecord> decode_credit_ack(std::span<const uint8_t> event);
std::optional<NackRecord> decode_nack(std::span<const uint8_t> event);
std::optional<uint64_t> decode_reset(std::span<const uint8_t> event);
// Length 32..272 in steps of 16, every range non-empty, above the
// cumulative acknowledgement and below the range before it.
std::optional<AckRangesRecord> decode_ack_ranges(std::span<const uint8_t> event);

wire::SharedBytes encode_triple(uint64_t a, uint64_t b, uint64_t c);
wire::SharedBytes encode_reset(uint64_t stream_id);

// An empty packet of a sequence the sender gave up: it lets the receiver
// move past the hole.
wire::SentPacketRef filler_packet(uint64_t stream_id, uint64_t sequence);
// The given-up sequences of one stream closed unasked in one retransmit pass.
inline constexpr size_t kForgottenRepeatsPerPass = 64;

}  // namespace orv::mesh
