/*
 * Lays out and parses byte forms at fixed offsets, with multi-byte integers going through the
 * little-endian helpers. A route header is written in front of a packet by route_wrapped and
 * recovered by RouteHeader::read, so write and read must agree on every offset. Event lists are
 * cut into slices of the payload.
 */
#include "mesh/session/wire_forms.h"

#include <algorithm>
#include <cstring>

#include "common/le.h"
#include "wire/packet_header.h"

namespace orv::mesh {

std::array<uint8_t, 32> handshake_prologue(uint64_t initiator, uint64_t responder) {
  std::array<uint8_t, 32> p{};
  std::memcpy(p.data(), kHandshakeLabel.data(), 16);
  // Ids that differ only above bit 31 give the same prologue: 0x100000002 is written as 2.
  le::put64(p.data() + 16, initiator & 0xFFFF'FFFFu);
  le::put64(p.data() + 24, responder & 0xFFFF'FFFFu);
  return p;
}

void RouteHeader::write(uint8_t* out) const noexcept {
  le::put16(out, kRouteMagic);
  out[2] = ttl;
  out[3] = hops;
  out[4] = flags;
  out[5] = reserved;
  le::put32(out + 6, source);
  le::put64(out + 10, destination);
}

std::optional<RouteHeader> RouteHeader::read(std::span<const uint8_t> b) noexcept {
  // The size test must come first, because the magic test already reads two bytes. Bytes past the
  // header are ignored.
  if (b.size() < kRouteHeaderLen || le::u16(b.data()) != kRouteMagic) return std::nullopt;
  RouteHeader h;
  h.ttl = b[2];
  h.hops = b[3];
  h.flags = b[4];
  h.reserved = b[5];
  h.source = le::u32(b.data() + 6);
  h.destination = le::u64(b.data() + 10);
  return h;
}

wire::SharedBytes route_wrapped(const RouteHeader& header, std::span<const uint8_t> packet) {
  const size_t n = kRouteHeaderLen + packet.size();
  std::shared_ptr<uint8_t[]> block(new uint8_t[n]);
  header.write(block.get());
  if (!packet.empty()) std::memcpy(block.get() + kRouteHeaderLen, packet.data(), packet.size());
  return wire::SharedBytes(std::move(block), 0, n);
}

std::vector<wire::SharedBytes> packet_events(const wire::SharedBytes& payload, uint16_t event_count) {
  std::vector<wire::SharedBytes> out;
  packet_events_into(payload, event_count, out);
  return out;
}

void packet_events_into(const wire::SharedBytes& payload, uint16_t event_count, std::vector<wire::SharedBytes>& out) {
  out.clear();
  // Each event takes at least its 4-byte length: no more room than the
  // payload could fill.
  out.reserve(std::min<size_t>(event_count, payload.size() / 4));
  size_t pos = 0;
  // pos never passes payload.size(), so the unsigned subtraction cannot wrap. With 10 bytes and a
  // first length of 4, pos goes 0, 4, 8, and the 2 bytes left end the loop.
  while (out.size() < event_count && payload.size() - pos >= 4) {
    const uint32_t len = le::u32(payload.data() + pos);
    pos += 4;
    if (len > payload.size() - pos) break;
    out.push_back(payload.slice(pos, len));
    pos += len;
  }
}

}  // namespace orv::mesh
