// The 24-byte frame header every RPC message starts with, the channel word
// that follows it on the wire, and the identity of a call on the server.
//
// Header: kind (u8), two reserved fields (u8, u16), origin (u64), call_id
// (u64), a reserved u32; little-endian. On the wire bytes 24..31 hold the
// XXH3-64 hash of the channel the frame travels on, and every kind's payload
// starts at offset 32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "wire/shared_bytes.h"

namespace orv::rpc {

enum class FrameKind : uint8_t {
  Request = 0x10,
  Response = 0x11,
  Cancel = 0x12,
  RequestGrant = 0x14,
  RequestChunk = 0x15,
  UploadGrant = 0x16,
};

// Appends `v` little-endian: every RPC encoder writes its integers this way.
template <class T>
inline void append_le(std::vector<uint8_t>& out, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline constexpr size_t kFrameHeaderLen = 24;
inline constexpr size_t kFramePayloadOffset = 32;
// Credit grants: REQUEST_GRANT (caller to server) is the 32-byte prefix and
// a big-endian u32 count; UPLOAD_GRANT (server to caller) repeats the call
// id before its count and travels as 44 bytes with the channel word.
inline constexpr size_t kRequestGrantLen = 36;
inline constexpr size_t kUploadGrantLen = 44;
// Largest event (frame plus channel word) one mesh packet carries.
inline constexpr size_t kSinglePacketEventLimit = 8104;

struct RpcFrameHeader {
  uint8_t kind = 0;
  uint64_t origin = 0;
  uint64_t call_id = 0;
  // Reserved fields, carried unchanged by whoever only peeks.
  uint8_t reserved1 = 0;
  uint16_t reserved2 = 0;
  uint32_t reserved3 = 0;

  // Nothing when the frame is shorter than the header.
  static std::optional<RpcFrameHeader> peek(std::span<const uint8_t> frame) noexcept;
  // Appends the 24 bytes, reserved fields as zero.
  void encode(std::vector<uint8_t>& out) const;
  bool is(FrameKind k) const noexcept { return kind == static_cast<uint8_t>(k); }
};

// Header then channel word: the first 32 bytes of a caller's frame.
void encode_frame_prefix(std::vector<uint8_t>& out, FrameKind kind, uint64_t origin, uint64_t call_id,
                         uint64_t channel_hash);

// The frame's first 24 bytes, the hash, then the rest of the frame.
std::vector<uint8_t> insert_channel_hash(std::span<const uint8_t> frame, uint64_t channel_hash);
// The same event in one shared block, which a send keeps without copying it
// again.
wire::SharedBytes shared_event(std::span<const uint8_t> frame, uint64_t channel_hash);
// A finished event (frame and channel word) in one shared block.
wire::SharedBytes shared_event(std::span<const uint8_t> event);

// A call on the server: every frame of one call arrives with the same four.
struct CallKey {
  uint64_t peer_node = 0;
  uint64_t session_id = 0;
  uint64_t origin = 0;
  uint64_t call_id = 0;
  bool operator==(const CallKey&) const = default;
};

struct CallKeyHash {
  size_t operator()(const CallKey& k) const noexcept;
};

}  // namespace orv::rpc
