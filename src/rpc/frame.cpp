/*
 * Converts between header fields and raw bytes, puts the channel word into finished frames, and
 * hashes call keys. Frames started with encode_frame_prefix already hold the word; a bare header
 * plus payload gets it from insert_channel_hash or the two-argument shared_event, which yield the
 * same byte order in a vector and in a shared block. Nothing here keeps state between calls.
 */
#include "rpc/frame.h"

#include <cstring>
#include <memory>

#include "common/le.h"

namespace orv::rpc {

// The kind is copied without a check, so an unknown value still yields a header and the caller
// must test it.
std::optional<RpcFrameHeader> RpcFrameHeader::peek(std::span<const uint8_t> f) noexcept {
  if (f.size() < kFrameHeaderLen) return std::nullopt;
  RpcFrameHeader h;
  h.kind = f[0];
  h.reserved1 = f[1];
  h.reserved2 = le::load<uint16_t>(f.data() + 2);
  h.origin = le::load<uint64_t>(f.data() + 4);
  h.call_id = le::load<uint64_t>(f.data() + 12);
  h.reserved3 = le::load<uint32_t>(f.data() + 20);
  return h;
}

void RpcFrameHeader::encode(std::vector<uint8_t>& out) const {
  out.push_back(kind);
  out.push_back(0);
  append_le<uint16_t>(out, 0);
  append_le<uint64_t>(out, origin);
  append_le<uint64_t>(out, call_id);
  append_le<uint32_t>(out, 0);
}

void encode_frame_prefix(std::vector<uint8_t>& out, FrameKind kind, uint64_t origin, uint64_t call_id,
                         uint64_t channel_hash) {
  // Positional initialisation relies on kind, origin and call_id being the first three members;
  // swapping the two u64 fields would still compile.
  RpcFrameHeader{static_cast<uint8_t>(kind), origin, call_id}.encode(out);
  append_le<uint64_t>(out, channel_hash);
}

std::vector<uint8_t> insert_channel_hash(std::span<const uint8_t> frame, uint64_t channel_hash) {
  std::vector<uint8_t> out;
  out.reserve(frame.size() + 8);
  // A frame shorter than the header is kept whole with the hash right after it: 10 bytes in give
  // 18 out, hash at offset 10.
  size_t head = frame.size() < kFrameHeaderLen ? frame.size() : kFrameHeaderLen;
  out.insert(out.end(), frame.begin(), frame.begin() + static_cast<ptrdiff_t>(head));
  append_le<uint64_t>(out, channel_hash);
  out.insert(out.end(), frame.begin() + static_cast<ptrdiff_t>(head), frame.end());
  return out;
}

namespace {

// One allocation for the bytes and their count.
wire::SharedBytes shared_block(size_t n, uint8_t*& data) {
  // The bytes start uninitialised, so a caller has to write all n of them before handing the block
  // on.
  std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(n);
  data = block.get();
  return wire::SharedBytes(std::move(block), 0, n);
}

}  // namespace

wire::SharedBytes shared_event(std::span<const uint8_t> frame, uint64_t channel_hash) {
  uint8_t* out = nullptr;
  wire::SharedBytes event = shared_block(frame.size() + 8, out);
  const size_t head = frame.size() < kFrameHeaderLen ? frame.size() : kFrameHeaderLen;
  std::memcpy(out, frame.data(), head);
  le::put64(out + head, channel_hash);
  if (frame.size() > head) std::memcpy(out + head + 8, frame.data() + head, frame.size() - head);
  return event;
}

wire::SharedBytes shared_event(std::span<const uint8_t> event) {
  if (event.empty()) return {};
  uint8_t* out = nullptr;
  wire::SharedBytes shared = shared_block(event.size(), out);
  std::memcpy(out, event.data(), event.size());
  return shared;
}

size_t CallKeyHash::operator()(const CallKey& k) const noexcept {
  // Unsigned arithmetic wraps by design. All four fields that equality compares are mixed in, each
  // step depending on the one before.
  uint64_t h = k.call_id * 0x9E3779B97F4A7C15ULL;
  h ^= k.origin + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
  h ^= k.session_id + 0x85EBCA77C2B2AE63ULL + (h << 6) + (h >> 2);
  h ^= k.peer_node + 0xC2B2AE3D27D4EB4FULL + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

}  // namespace orv::rpc
