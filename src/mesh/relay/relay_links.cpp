/*
 * Turns what registered relay servers send into relayed datagrams or queued control messages. The
 * sender's address selects a link; a data frame yields its inner bytes with a circuit as source,
 * while other kinds are checked against a table of exact lengths and field positions and queued on
 * that link. Each link has two bounded queues, one of parsed messages and one of raw 16-byte
 * records. A frame that is malformed, or finds its queue full or closed, adds one to the link's
 * lost count.
 */
#include "mesh/relay/relay_links.h"

#include <algorithm>

namespace orv::mesh {
namespace {

struct Field {
  uint8_t offset;
  uint8_t width;
  bool big_endian = false;
};

struct Layout {
  size_t length = 0;
  std::span<const Field> fields;
};

// Integer fields of each control kind, in order.
constexpr Field kKind1[] = {{1, 1}, {2, 2}, {4, 4}, {8, 8}, {16, 8}, {24, 8}, {32, 1}};
constexpr Field kKind2[] = {{1, 1}, {2, 2}, {4, 4}, {8, 8}, {16, 1}};  // then address 17..32, port 33 BE
constexpr Field kKind3[] = {{1, 4},  {5, 2},  {7, 1},  {8, 8},  {16, 1}, {17, 1}, {18, 1}, {19, 1}, {20, 4},
                            {24, 8}, {32, 1}, {33, 1}, {34, 2}, {36, 4}, {40, 8}, {48, 1}, {49, 1}, {50, 2}};
constexpr Field kKind4[] = {{1, 4}, {5, 8}, {13, 4}, {17, 2, true}};
constexpr Field kKind5[] = {{1, 1}, {2, 2}, {4, 4}, {8, 8}, {16, 1}};
constexpr Field kKind6[] = {{1, 8}, {9, 8}, {17, 4, true}};
constexpr Field kKind7[] = {{1, 1}};
constexpr Field kKind8[] = {{1, 1}, {2, 2}, {4, 4}, {8, 8}, {16, 1}};

Layout layout(uint8_t kind) {
  switch (kind) {
    case 1: return {65, kKind1};
    case 2: return {35, kKind2};
    case 3: return {113, kKind3};
    case 4: return {19, kKind4};
    case 5: return {33, kKind5};
    case 6: return {21, kKind6};
    case 7: return {2, kKind7};
    case 8: return {17, kKind8};
    default: return {};
  }
}

// Shifts bytes in from the most significant end, so only the starting index depends on byte order:
// little-endian 34 12 reads index 1 first, giving 0x12, then 0x1234.
uint64_t read_int(const uint8_t* p, const Field& f) {
  uint64_t v = 0;
  for (size_t i = 0; i < f.width; ++i) {
    const size_t at = f.big_endian ? i : f.width - 1 - i;
    v = v << 8 | p[f.offset + at];
  }
  return v;
}

SocketAddr read_address(const uint8_t* ip, uint16_t port) {
  const bool mapped = std::all_of(ip, ip + 10, [](uint8_t b) { return b == 0; }) && ip[10] == 0xFF && ip[11] == 0xFF;
  if (mapped) return SocketAddr::v4({ip[12], ip[13], ip[14], ip[15]}, port);
  std::array<uint8_t, 16> v6;
  std::copy_n(ip, 16, v6.begin());
  return SocketAddr::v6(v6, port);
}

}  // namespace

size_t relay_control_length(uint8_t kind) { return layout(kind).length; }

std::optional<RelayControlMessage> read_relay_control(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  const Layout l = layout(bytes[0]);
  // This exact match is the only bounds check: the field reads and fixed offsets below stay inside
  // the table's length for their kind, so a changed layout must keep its length in step.
  if (l.length == 0 || bytes.size() != l.length) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (p[0] == 7 && (p[1] < 1 || p[1] > 4)) return std::nullopt;
  RelayControlMessage m;
  m.kind = p[0];
  // Kind 3 fills all 18 slots of `values`; a layout with more fields needs a larger array.
  for (const Field& f : l.fields) m.values[m.count++] = read_int(p, f);
  if (m.kind == 2) m.address = read_address(p + 17, uint16_t(p[33] << 8 | p[34]));
  if (m.kind == 3) {
    std::copy_n(p + 52, 32, m.key.begin());
    std::copy_n(p + 84, 29, m.tail.begin());
  }
  return m;
}

// With a capacity of 0 the record queue still holds one entry.
RelayLink::RelayLink(SocketAddr server, size_t capacity)
    : server_(server), control_(capacity), records_capacity_(std::max<size_t>(capacity, 1)) {}

bool RelayLink::offer_control(RelayControlMessage message) {
  if (closed() || !control_.try_push(message)) {
    note_lost();
    return false;
  }
  return true;
}

bool RelayLink::offer_record(const RelayRecord& record) {
  {
    std::lock_guard lock(records_mu_);
    // A full queue refuses the newcomer and keeps the older records.
    if (!closed() && records_.size() < records_capacity_) {
      records_.push_back(record);
      return true;
    }
  }
  note_lost();
  return false;
}

std::optional<RelayControlMessage> RelayLink::take_control() { return control_.try_pop(); }

std::optional<RelayRecord> RelayLink::take_record() {
  std::lock_guard lock(records_mu_);
  if (records_.empty()) return std::nullopt;
  RelayRecord r = records_.front();
  records_.pop_front();
  return r;
}

// Stops new offers but leaves queued entries in place, and the take methods do not check the flag,
// so a holder can still drain them.
void RelayLink::close() { closed_.store(true, std::memory_order_release); }

std::optional<UnwrappedDatagram> unwrap_relay_frame(const RelayLinks& links, wire::SharedBytes datagram,
                                                    const wire::PeerEndpoint& source) {
  // A source that is already relayed is not unwrapped a second time, even if its bytes look like a
  // frame.
  if (!source.is_direct()) return UnwrappedDatagram{std::move(datagram), source};
  auto link = links.get(source.direct_addr());
  if (!link || !*link) return UnwrappedDatagram{std::move(datagram), source};
  RelayLink& l = **link;
  if (datagram.empty()) {
    l.note_lost();
    return std::nullopt;
  }
  const uint8_t kind = datagram[0];
  if (kind == kRelayDataFrame) {
    if (datagram.size() < kRelayDataHeaderLen) {
      l.note_lost();
      return std::nullopt;
    }
    const uint32_t circuit =
        uint32_t(datagram[1]) << 24 | uint32_t(datagram[2]) << 16 | uint32_t(datagram[3]) << 8 | datagram[4];
    return UnwrappedDatagram{datagram.slice_from(kRelayDataHeaderLen),
                             wire::PeerEndpoint::via_relay(source.direct_addr(), circuit)};
  }
  auto message = read_relay_control(datagram.span());
  if (!message) {
    l.note_lost();
    return std::nullopt;
  }
  // Parsing kind 8 serves only to validate it; the record is copied from the raw bytes.
  if (message->kind == 8) {
    RelayRecord r;
    std::copy_n(datagram.data() + 1, r.size(), r.begin());
    l.offer_record(r);
  } else {
    // The result is ignored because a refused offer has already counted its own loss.
    l.offer_control(std::move(*message));
  }
  return std::nullopt;
}

}  // namespace orv::mesh
