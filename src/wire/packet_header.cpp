#include "wire/packet_header.h"

#include <cstring>

#include "common/le.h"

namespace orv::wire {

void PacketHeader::write(uint8_t* p) const noexcept {
  le::put16(p + 0, magic);
  p[2] = version;
  p[3] = flags;
  le::put16(p + 4, reserved_4);
  p[6] = reserved_6;
  p[7] = fragment_mark;
  le::put16(p + 8, subprotocol);
  le::put16(p + 10, reserved_10);
  le::put32(p + 12, nonce_prefix);
  le::put64(p + 16, nonce_counter);
  le::put64(p + 24, session_id);
  le::put64(p + 32, stream_id);
  le::put64(p + 40, sequence);
  le::put64(p + 48, reserved_48);
  le::put32(p + 56, reserved_56);
  le::put16(p + 60, fragment_message_id);
  le::put16(p + 62, fragment_offset);
  le::put16(p + 64, payload_len);
  le::put16(p + 66, event_count);
}

PacketHeader PacketHeader::read(const uint8_t* p) noexcept {
  PacketHeader h;
  h.magic = le::u16(p + 0);
  h.version = p[2];
  h.flags = p[3];
  h.reserved_4 = le::u16(p + 4);
  h.reserved_6 = p[6];
  h.fragment_mark = p[7];
  h.subprotocol = le::u16(p + 8);
  h.reserved_10 = le::u16(p + 10);
  h.nonce_prefix = le::u32(p + 12);
  h.nonce_counter = le::u64(p + 16);
  h.session_id = le::u64(p + 24);
  h.stream_id = le::u64(p + 32);
  h.sequence = le::u64(p + 40);
  h.reserved_48 = le::u64(p + 48);
  h.reserved_56 = le::u32(p + 56);
  h.fragment_message_id = le::u16(p + 60);
  h.fragment_offset = le::u16(p + 62);
  h.payload_len = le::u16(p + 64);
  h.event_count = le::u16(p + 66);
  return h;
}

AssociatedData associated_data_of(const uint8_t* header) noexcept {
  AssociatedData ad;
  std::memcpy(ad.data(), header, 12);
  std::memcpy(ad.data() + 12, header + 24, 44);
  ad[6] = 0;
  return ad;
}

AssociatedData PacketHeader::associated_data() const noexcept {
  uint8_t buf[kHeaderLen];
  write(buf);
  return associated_data_of(buf);
}

Nonce packet_nonce(uint32_t prefix, uint64_t counter) noexcept {
  Nonce n;
  le::put32(n.data(), prefix);
  le::put64(n.data() + 4, counter);
  return n;
}

std::optional<ParsedPacket> parse_packet(SharedBytes datagram, PeerEndpoint source) {
  if (datagram.size() < kHeaderLen) return std::nullopt;
  const uint8_t* p = datagram.data();
  if (le::u16(p) != kPacketMagic) return std::nullopt;
  if (p[2] != kPacketVersion) return std::nullopt;
  if (le::u16(p + 64) > kMaxPayloadLen) return std::nullopt;
  if (le::u16(p + 66) > MAX_EVENTS_PER_PACKET) return std::nullopt;
  SharedBytes payload = datagram.slice_from(kHeaderLen);
  return ParsedPacket{PacketHeader::read(p), std::move(datagram), std::move(payload), std::move(source)};
}

SharedBytes handshake_datagram(std::span<const uint8_t> message) {
  PacketHeader h;
  h.flags = FLAG_HANDSHAKE;
  h.payload_len = uint16_t(message.size());
  const size_t n = kHeaderLen + message.size();
  std::shared_ptr<uint8_t[]> block(new uint8_t[n]);
  h.write(block.get());
  if (!message.empty()) std::memcpy(block.get() + kHeaderLen, message.data(), message.size());
  return SharedBytes(std::move(block), 0, n);
}

}  // namespace orv::wire
