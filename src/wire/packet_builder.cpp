/*
 * Assembles outgoing packets in one reusable buffer: header, length-prefixed events, then the
 * authentication tag. Event packets and heartbeats are sealed and draw their nonce from the same
 * send counter, while handshake packets go out unsealed and leave it alone. Fragment fields and
 * the one-time reserved words wait in members until the next event packet takes them.
 */
#include "wire/packet_builder.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <string>

#include "common/error.h"
#include "common/le.h"

namespace orv::wire {

namespace {
// Sixteen zero-padded digits plus the terminator fill the buffer exactly; 255 becomes
// 00000000000000ff.
std::string hex16(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016" PRIx64, v);
  return buf;
}
}  // namespace

PacketBuilder::PacketBuilder(const SecretKey32& key)
    : cipher_(key), counter_(std::make_shared<std::atomic<uint64_t>>(0)) {}

// Replaces the private counter made by the constructor with the caller's, so builders holding the
// same one draw distinct nonces.
PacketBuilder PacketBuilder::new_pooled(const SecretKey32& key, uint64_t session_id, uint64_t reserved_word,
                                        SendCounter counter) {
  PacketBuilder b(key);
  b.counter_ = std::move(counter);
  b.session_id_ = session_id;
  b.nonce_prefix_ = nonce_prefix_of(session_id);
  b.reserved_word_ = reserved_word;
  return b;
}

// Key and counter change together because a nonce must not repeat under one key. The reserved
// words and any pending fragment fields are kept.
void PacketBuilder::rebind(const SecretKey32& key, uint64_t session_id, SendCounter counter) {
  cipher_ = SessionCipher(key);
  counter_ = std::move(counter);
  session_id_ = session_id;
  nonce_prefix_ = nonce_prefix_of(session_id);
}

SharedBytes PacketBuilder::build_impl(bool sub, uint64_t stream_id, uint64_t sequence, uint8_t flags,
                                      uint16_t subprotocol, size_t count, EventAt at, const void* events) {
  if (count > MAX_EVENTS_PER_PACKET) {
    if (sub)
      fatal("PacketBuilder::build_subprotocol called with " + std::to_string(count) +
            " events; MAX_EVENTS_PER_PACKET is " + std::to_string(MAX_EVENTS_PER_PACKET));
    fatal("PacketBuilder::build called with " + std::to_string(count) + " events; MAX_EVENTS_PER_PACKET is " +
          std::to_string(MAX_EVENTS_PER_PACKET) + ". The batching layer must split before calling build().");
  }
  buf_.clear();
  (void)buf_.extend(kHeaderLen);  // written once the payload is in

  PacketHeader h;
  // Taking each value also resets it, so the fragment fields and one-time words mark this packet
  // only and the next starts clear.
  h.fragment_message_id = std::exchange(frag_id_, 0);
  h.fragment_offset = std::exchange(frag_offset_, 0);
  h.fragment_mark = std::exchange(frag_mark_, 0);
  const bool once_words = std::exchange(once_words_, false);

  for (size_t i = 0; i < count; ++i) {
    auto ev = at(events, i);
    if (ev.size() > std::numeric_limits<uint32_t>::max())
      fatal("event length exceeds u32::MAX \xE2\x80\x94 cannot encode in 4-byte length prefix");
    // A three-byte event takes seven bytes: 03 00 00 00, then its data. An empty event still takes
    // its four-byte prefix, so the reader can count it.
    uint8_t* p = buf_.extend(4 + ev.size());
    le::put32(p, uint32_t(ev.size()));
    if (!ev.empty()) std::memcpy(p + 4, ev.data(), ev.size());
  }
  const size_t payload_len = buf_.size() - kHeaderLen;

  h.flags = flags;
  h.subprotocol = sub ? subprotocol : 0;
  h.reserved_10 = once_words ? once_half_ : reserved_half_;
  h.nonce_prefix = nonce_prefix_;
  h.session_id = session_id_;
  h.stream_id = stream_id;
  h.sequence = sequence;
  h.reserved_48 = once_words ? once_word_ : reserved_word_;
  h.payload_len = uint16_t(payload_len);
  h.event_count = uint16_t(count);
  // Yields the value before the increment, so a fresh counter starts at 0. The atomic step keeps
  // concurrent builders on one counter from getting the same nonce.
  h.nonce_counter = counter_->fetch_add(1);

  // The header goes in place first: sealing leaves it as it is, and the
  // associated data is read from it there.
  h.write(buf_.data());
  const AssociatedData ad = associated_data_of(buf_.data());
  auto tag = cipher_.seal(packet_nonce(nonce_prefix_, h.nonce_counter), ad,
                          {buf_.data() + kHeaderLen, payload_len});
  if (!tag) {
    if (sub) bug("ChaCha20-Poly1305 encryption failed (session=" + hex16(session_id_) + "): " + tag.error().message);
    bug("ChaCha20-Poly1305 encryption failed (session=" + hex16(session_id_) +
        ", payload_len=" + std::to_string(payload_len) + "): " + tag.error().message);
  }
  // The tag follows the encrypted payload and is not counted in the header's payload length.
  buf_.append(*tag);
  return buf_.split();
}

// Just a header and a tag: the seal covers an empty payload and authenticates the header. Pending
// fragment fields are not consumed here and stay for the next event packet.
SharedBytes PacketBuilder::build_heartbeat() {
  buf_.clear();
  PacketHeader h;
  h.flags = FLAG_HEARTBEAT;
  h.nonce_prefix = nonce_prefix_;
  h.session_id = session_id_;
  h.nonce_counter = counter_->fetch_add(1);
  uint8_t* p = buf_.extend(kHeaderLen);
  h.write(p);
  auto tag = cipher_.seal(packet_nonce(nonce_prefix_, h.nonce_counter), h.associated_data(), {});
  if (!tag) bug("heartbeat AEAD encryption failed (session=" + hex16(session_id_) + "): " + tag.error().message);
  buf_.append(*tag);
  return buf_.split();
}

// The message is copied as it is, since the handshake does its own encryption. Session id and
// counter keep their header defaults.
SharedBytes PacketBuilder::write_handshake(std::span<const uint8_t> message) {
  buf_.clear();
  PacketHeader h;
  h.flags = FLAG_HANDSHAKE;
  h.payload_len = uint16_t(message.size());
  h.write(buf_.extend(kHeaderLen));
  buf_.append(message);
  return buf_.split();
}

}  // namespace orv::wire
