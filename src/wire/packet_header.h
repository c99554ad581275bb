// The 68-byte header every packet of the mesh starts with, the three packet
// kinds built on it, and the bytes of it that the AEAD authenticates.
//
// Layout (little-endian): 0 magic u16, 2 version, 3 flags, 4 reserved u16
// (authenticated), 6 reserved byte (never authenticated), 7 fragment mark,
// 8 subprotocol u16, 10 reserved u16, 12 nonce prefix u32, 16 nonce counter
// u64, 24 session id, 32 stream id, 40 sequence, 48 reserved u64, 56 reserved
// u32, 60 fragment message id u16, 62 fragment offset u16, 64 payload length
// u16, 66 event count u16.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "wire/peer_endpoint.h"
#include "wire/shared_bytes.h"

namespace orv::wire {

inline constexpr uint16_t kPacketMagic = 0x4F52;
inline constexpr uint8_t kPacketVersion = 1;
inline constexpr size_t kHeaderLen = 68;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kAssociatedDataLen = 56;
inline constexpr size_t kMaxPacketLen = 8192;
inline constexpr size_t kMaxPayloadLen = 8108;
// Every event takes at least its 4-byte length prefix.
inline constexpr uint16_t MAX_EVENTS_PER_PACKET = uint16_t(kMaxPayloadLen / 4);
// Largest chunk of one event the stream sender puts in a packet: the payload
// less the event's length prefix.
inline constexpr size_t kMaxChunkLen = kMaxPayloadLen - 4;

inline constexpr uint8_t FLAG_RELIABLE = 0x01;
inline constexpr uint8_t FLAG_HANDSHAKE = 0x10;
inline constexpr uint8_t FLAG_HEARTBEAT = 0x20;
inline constexpr uint8_t FLAG_STREAM_START = 0x40;

// Fragment marks at offset 7 on chunks of one event.
inline constexpr uint8_t kFragmentMore = 1;
inline constexpr uint8_t kFragmentLast = 3;

using AssociatedData = std::array<uint8_t, kAssociatedDataLen>;
using Nonce = std::array<uint8_t, 12>;

struct PacketHeader {
  uint16_t magic = kPacketMagic;
  uint8_t version = kPacketVersion;
  uint8_t flags = 0;
  uint16_t reserved_4 = 0;       // authenticated
  uint8_t reserved_6 = 0;        // never authenticated
  uint8_t fragment_mark = 0;
  uint16_t subprotocol = 0;
  uint16_t reserved_10 = 0;      // authenticated
  uint32_t nonce_prefix = 0;
  uint64_t nonce_counter = 0;
  uint64_t session_id = 0;
  uint64_t stream_id = 0;
  uint64_t sequence = 0;
  uint64_t reserved_48 = 0;      // authenticated
  uint32_t reserved_56 = 0;      // authenticated
  uint16_t fragment_message_id = 0;
  uint16_t fragment_offset = 0;
  uint16_t payload_len = 0;
  uint16_t event_count = 0;

  bool is_handshake() const noexcept { return flags & FLAG_HANDSHAKE; }
  bool is_heartbeat() const noexcept { return flags & FLAG_HEARTBEAT; }
  bool is_data() const noexcept { return !(flags & (FLAG_HANDSHAKE | FLAG_HEARTBEAT)); }

  void write(uint8_t* out) const noexcept;                // 68 bytes
  static PacketHeader read(const uint8_t* in) noexcept;   // 68 bytes, no checks
  // Header bytes 0..12 then 24..68, with 0 in place of byte 6.
  AssociatedData associated_data() const noexcept;

  bool operator==(const PacketHeader&) const = default;
};

// The same associated data taken straight from header bytes.
AssociatedData associated_data_of(const uint8_t* header) noexcept;
// Low 32 bits of the session id XOR its high 32 bits.
inline uint32_t nonce_prefix_of(uint64_t session_id) noexcept {
  return uint32_t(session_id) ^ uint32_t(session_id >> 32);
}
// The AEAD nonce: prefix (LE) then counter (LE), as header bytes 12..24.
Nonce packet_nonce(uint32_t prefix, uint64_t counter) noexcept;

// A datagram that passed the header checks.
struct ParsedPacket {
  PacketHeader header;
  SharedBytes datagram;  // the whole datagram
  SharedBytes payload;   // bytes after the header (ciphertext and tag of a data packet)
  PeerEndpoint source;
};

// The receive-side header checks: at least 68 bytes, magic, version 1,
// payload length <= 8108, event count <= 2027. Anything else yields nothing.
std::optional<ParsedPacket> parse_packet(SharedBytes datagram, PeerEndpoint source);

// A handshake datagram: the header with only the handshake flag and the
// payload length, then the Noise message in clear.
SharedBytes handshake_datagram(std::span<const uint8_t> message);

// A data packet must carry exactly payload length + 16 bytes after its header.
inline bool data_length_matches(const ParsedPacket& p) noexcept {
  return p.payload.size() == size_t(p.header.payload_len) + kTagLen;
}

}  // namespace orv::wire
