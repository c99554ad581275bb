// Writes sealed packets: the 68-byte header, the events as u32-length-
// prefixed records, the payload sealed in place with the session's send key
// and the 16-byte tag; also heartbeat and handshake packets.
//
// A builder is used by one thread at a time. Builders of one session share
// one atomic send counter, so no two packets of a session and direction ever
// carry the same counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/secret.h"
#include "wire/packet_header.h"
#include "wire/session_cipher.h"
#include "wire/shared_bytes.h"

namespace orv::wire {

using SendCounter = std::shared_ptr<std::atomic<uint64_t>>;

class PacketBuilder {
 public:
  // Stand-alone: session id 0, nonce prefix 0, a fresh counter at 0.
  explicit PacketBuilder(const SecretKey32& key);
  // Bound to a session and its shared send counter.
  static PacketBuilder new_pooled(const SecretKey32& key, uint64_t session_id, uint64_t reserved_word,
                                  SendCounter counter);

  template <class Events>
  SharedBytes build(uint64_t stream_id, uint64_t sequence, const Events& events, uint8_t flags) {
    return build_impl(false, stream_id, sequence, flags, 0, std::size(events), &event_at<Events>, &events);
  }
  template <class Events>
  SharedBytes build_subprotocol(uint64_t stream_id, uint64_t sequence, const Events& events, uint8_t flags,
                                uint16_t subprotocol) {
    return build_impl(true, stream_id, sequence, flags, subprotocol, std::size(events), &event_at<Events>, &events);
  }
  // The 84-byte heartbeat of this builder's session.
  SharedBytes build_heartbeat();
  // Header with flags 0x10 followed by the message in clear.
  SharedBytes write_handshake(std::span<const uint8_t> message);

  // One-shot fragment fields for the next build only.
  void set_fragment(uint16_t message_id, uint16_t offset, uint8_t mark) {
    frag_id_ = message_id;
    frag_offset_ = offset;
    frag_mark_ = mark;
  }

  // One-shot values of the 16-bit field at offset 10 and the 64-bit field at
  // offset 48, for the next build only.
  void set_header_words(uint16_t half, uint64_t word) {
    once_half_ = half;
    once_word_ = word;
    once_words_ = true;
  }

  // Packets are split off blocks of this many bytes (8192 by default): a
  // sender that keeps several packets alive at once and then drops them all
  // (a batch sent together) reuses one block instead of allocating one per
  // packet.
  void set_block_size(size_t bytes) { buf_.set_block_size(std::max(bytes, kMaxPacketLen)); }

  uint64_t session_id() const { return session_id_; }
  uint32_t nonce_prefix() const { return nonce_prefix_; }
  const SendCounter& counter() const { return counter_; }

 private:
  friend class PacketPool;
  using EventAt = std::span<const uint8_t> (*)(const void* events, size_t i);
  template <class Events>
  static std::span<const uint8_t> event_at(const void* events, size_t i) {
    const auto& ev = *static_cast<const Events*>(events);
    auto it = std::begin(ev);
    std::advance(it, ptrdiff_t(i));
    return std::span<const uint8_t>(*it);
  }

  SharedBytes build_impl(bool subprotocol_form, uint64_t stream_id, uint64_t sequence, uint8_t flags,
                         uint16_t subprotocol, size_t count, EventAt at, const void* events);
  void rebind(const SecretKey32& key, uint64_t session_id, SendCounter counter);

  SessionCipher cipher_;
  SendCounter counter_;
  SplitBuffer buf_{kMaxPacketLen};
  uint32_t nonce_prefix_ = 0;
  uint64_t session_id_ = 0;
  uint64_t reserved_word_ = 0;
  uint16_t reserved_half_ = 0;
  uint16_t frag_id_ = 0;
  uint16_t frag_offset_ = 0;
  uint8_t frag_mark_ = 0;
  bool once_words_ = false;
  uint16_t once_half_ = 0;
  uint64_t once_word_ = 0;
};

// How many packets a batch of events takes: events share packets up to the
// 8108-byte payload; with fragmenting on, an event over 8104 bytes closes the
// packet being filled and takes ceil(len / 8104) packets of its own.
template <class Events>
size_t packets_needed_for_batch(const Events& events, bool fragmenting) {
  size_t used = 0, packets = 0;
  for (const auto& e : events) {
    const size_t len = std::span<const uint8_t>(e).size();
    if (fragmenting && len > kMaxChunkLen) {
      if (used > 0) ++packets;
      packets += (len + kMaxChunkLen - 1) / kMaxChunkLen;
      used = 0;
      continue;
    }
    if (used + len + 4 > kMaxPayloadLen && used > 0) {
      ++packets;
      used = 0;
    }
    used += len + 4;
  }
  if (used > 0) ++packets;
  return packets;
}

}  // namespace orv::wire
