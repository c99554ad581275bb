#include "mesh/stream/stream_types.h"

#include <cstdio>

#include "common/hex.h"
#include "common/json.h"
#include "common/le.h"

namespace orv::mesh {

std::string lower_hex_id(uint64_t v) { return hex::id(v); }

std::optional<bool> parse_reliability(std::string_view text) {
  if (text == "reliable") return true;
  if (text == "fire_and_forget") return false;
  return std::nullopt;
}

std::string StreamError::text() const {
  switch (kind) {
    case Kind::Backpressure:
      return "stream would block (queue full)";
    case Kind::NotConnected:
      return "stream not connected";
    case Kind::SessionSuperseded:
      return "stream's session has been replaced by a successor";
    case Kind::TransportFailure:
      return "stream transport error: " + message;
    case Kind::EventTooLarge:
      return "stream event of " + std::to_string(length) + " bytes exceeds the " + std::to_string(limit) +
             "-byte per-event limit; nothing was sent";
  }
  return {};
}

std::string stream_stats_json(const std::optional<StreamStats>& s) {
  if (!s) return "null";
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("tx_seq").value(s->tx_seq);
  w.key("rx_seq").value(s->rx_seq);
  w.key("inbound_pending").value(s->inbound_pending);
  w.key("last_activity_ns").value(s->last_activity_ns);
  w.key("active").value(s->active);
  w.key("backpressure_events").value(s->backpressure_events);
  w.key("tx_credit_remaining").value(uint64_t(s->tx_credit_remaining));
  w.key("tx_window").value(uint64_t(s->tx_window));
  w.key("credit_grants_received").value(s->credit_grants_received);
  w.key("credit_grants_sent").value(s->credit_grants_sent);
  w.key("inbound_dropped").value(s->inbound_dropped);
  w.key("tx_given_up").value(s->tx_given_up);
  w.end_object();
  return out;
}

std::optional<CreditAckRecord> decode_credit_ack(std::span<const uint8_t> e) {
  if (e.size() != 24) return std::nullopt;
  return CreditAckRecord{le::u64(e.data()), le::u64(e.data() + 8), le::u64(e.data() + 16)};
}

std::optional<NackRecord> decode_nack(std::span<const uint8_t> e) {
  if (e.size() != 24) return std::nullopt;
  return NackRecord{le::u64(e.data()), le::u64(e.data() + 8), le::u64(e.data() + 16)};
}

std::optional<uint64_t> decode_reset(std::span<const uint8_t> e) {
  if (e.size() != 8) return std::nullopt;
  return le::u64(e.data());
}

std::optional<AckRangesRecord> decode_ack_ranges(std::span<const uint8_t> e) {
  if (e.size() < 32 || e.size() > 16 + 16 * kMaxAckRanges || e.size() % 16 != 0) return std::nullopt;
  AckRangesRecord r{le::u64(e.data()), le::u64(e.data() + 8), {}};
  const size_t n = (e.size() - 16) / 16;
  r.ranges.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const wire::SeqRange range{le::u64(e.data() + 16 + 16 * k), le::u64(e.data() + 24 + 16 * k)};
    if (range.start >= range.end || range.start <= r.cumulative_ack) return std::nullopt;
    if (k > 0 && range.end >= r.ranges.back().start) return std::nullopt;
    r.ranges.push_back(range);
  }
  return r;
}

wire::SharedBytes encode_triple(uint64_t a, uint64_t b, uint64_t c) {
  uint8_t buf[24];
  le::put64(buf, a);
  le::put64(buf + 8, b);
  le::put64(buf + 16, c);
  return wire::SharedBytes::copy_of(std::span<const uint8_t>(buf, 24));
}

wire::SharedBytes encode_reset(uint64_t stream_id) {
  uint8_t buf[8];
  le::put64(buf, stream_id);
  return wire::SharedBytes::copy_of(std::span<const uint8_t>(buf, 8));
}

wire::SentPacketRef filler_packet(uint64_t stream_id, uint64_t sequence) {
  auto filler = std::make_shared<wire::SentPacket>();
  filler->sequence = sequence;
  filler->stream_id = stream_id;
  filler->flags = wire::FLAG_RELIABLE;
  return filler;
}

}  // namespace orv::mesh
