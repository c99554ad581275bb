/*
 * Authenticates and decrypts the packets of one session, then admits each nonce counter once. Both
 * receive paths check kind, session id and length first, verify the tag next, consult the replay
 * window after that, and refresh the activity stamps last. Data packets can go through in one call
 * or in two halves, of which only the second changes session state. Heartbeats and data packets
 * share one replay window.
 */
#include "wire/peer_session.h"

#include <algorithm>
#include <cstring>

#include "common/le.h"
#include "wire/cached_clock.h"
#include "wire/packet_blocks.h"

namespace orv::wire {

std::shared_ptr<MeshPeerSession> MeshPeerSession::make(const SessionKeys& keys, PeerEndpoint endpoint,
                                                       uint64_t pool_capacity, bool reliable,
                                                       std::shared_ptr<const Clock> clock) {
  return std::shared_ptr<MeshPeerSession>(
      new MeshPeerSession(keys, std::move(endpoint), pool_capacity, reliable, std::move(clock)));
}

// Members initialize in declaration order, and `session_id_` comes after the stream table and the
// pool, so their initializers read the id from `keys` instead.
MeshPeerSession::MeshPeerSession(const SessionKeys& keys, PeerEndpoint endpoint, uint64_t pool_capacity,
                                 bool reliable, std::shared_ptr<const Clock> clock)
    : receive_cipher_(keys.receive_key),
      nonce_prefix_(nonce_prefix_of(keys.session_id)),
      streams_(StreamTable::make(keys.session_id, reliable, std::move(clock))),
      pool_(PacketPool::make(pool_capacity, keys.send_key, keys.session_id,
                             std::make_shared<std::atomic<uint64_t>>(0))),
      session_id_(keys.session_id),
      rh_send_(keys.route_hop_send_key),
      rh_receive_(keys.route_hop_receive_key),
      endpoint_(std::move(endpoint)),
      reliable_(reliable) {
  // Starting both stamps at the current time keeps a new session from looking idle since the
  // epoch.
  const uint64_t now = cached_unix_nanos();
  last_activity.store(now);
  last_received.store(now);
}

void MeshPeerSession::touch(std::optional<uint64_t> unix_now) {
  const uint64_t now = unix_now ? *unix_now : cached_unix_nanos();
  // A batch's packets all carry its one reading: after the first, the
  // stamps already hold it, and the stores (full barriers each) are skipped.
  if (last_activity.load(std::memory_order_relaxed) != now) last_activity.store(now);
  if (last_received.load(std::memory_order_relaxed) != now) last_received.store(now);
  if (!received_authenticated.load(std::memory_order_relaxed)) received_authenticated.store(true, std::memory_order_release);
}

// Callers must have checked the length: a payload shorter than the tag would wrap `n`, and `plain`
// must be exactly as long as the ciphertext. The nonce joins the session's prefix with the
// packet's counter.
bool MeshPeerSession::decrypt_to(const ParsedPacket& p, std::span<uint8_t> plain) {
  const auto& tag_bytes = p.payload;
  const size_t n = tag_bytes.size() - kTagLen;
  // Decrypted straight from the datagram into `plain` (its first
  // plain.size() bytes are the ciphertext): no copy of the ciphertext first.
  return receive_cipher_.open_to(packet_nonce(nonce_prefix_, p.header.nonce_counter),
                                 associated_data_of(p.datagram.data()), tag_bytes.span().first(plain.size()), plain,
                                 std::span<const uint8_t, 16>(tag_bytes.data() + n, 16));
}

bool MeshPeerSession::check_replay(uint64_t nonce_counter) {
  // Check and set happen under one lock, so of two copies decrypted at the same time on different
  // threads only one is accepted.
  std::lock_guard lock(replay_mu_);
  return replay_.check_and_set(nonce_counter);
}

bool MeshPeerSession::open_and_check(const ParsedPacket& p, std::span<uint8_t> plain) {
  // The tag must pass first: otherwise a forged packet could use up a counter and make the genuine
  // packet with that counter look like a replay.
  return decrypt_to(p, plain) && check_replay(p.header.nonce_counter);
}

bool MeshPeerSession::verify_heartbeat(const ParsedPacket& p, std::optional<uint64_t> unix_now) {
  if (!p.header.is_heartbeat() || p.header.session_id != session_id_) return false;
  if (p.payload.size() != kTagLen) return false;
  // A heartbeat has no ciphertext, so the plaintext span is empty and only the tag is verified.
  if (!open_and_check(p, {})) return false;
  touch(unix_now);
  return true;
}

std::optional<SharedBytes> MeshPeerSession::open_data_packet(const ParsedPacket& p, std::optional<uint64_t> unix_now) {
  auto plain = decrypt_data_packet(p);
  if (!plain || !accept_decrypted(p, unix_now)) return std::nullopt;
  return plain;
}

std::optional<SharedBytes> MeshPeerSession::decrypt_data_packet(const ParsedPacket& p) {
  if (!p.header.is_data() || p.header.session_id != session_id_) return std::nullopt;
  if (!data_length_matches(p)) return std::nullopt;
  const size_t n = p.header.payload_len;
  SharedBytes plain;
  // An empty payload needs no block, but its tag is still verified below.
  if (n > 0) plain = SharedBytes(packet_blocks::block(n), 0, n);
  if (!decrypt_to(p, {plain.unique_data(), n})) return std::nullopt;
  return plain;
}

// Call this only after decryption passed, and before using the plaintext, since it marks the
// counter as seen.
bool MeshPeerSession::accept_decrypted(const ParsedPacket& p, std::optional<uint64_t> unix_now) {
  if (!check_replay(p.header.nonce_counter)) return false;
  touch(unix_now);
  return true;
}

std::optional<size_t> MeshPeerSession::open_data_packet_into(const ParsedPacket& p, std::span<uint8_t> out) {
  if (!p.header.is_data() || p.header.session_id != session_id_) return std::nullopt;
  if (!data_length_matches(p)) return std::nullopt;
  const size_t n = p.header.payload_len;
  if (out.size() < n) return std::nullopt;
  // Decryption writes to `out` before the replay check, so after a refusal its contents must be
  // ignored. Bytes past `n` are not handed to the cipher.
  if (!open_and_check(p, out.first(n))) return std::nullopt;
  touch();
  return n;
}

void MeshPeerSession::register_stream_id(uint64_t id) {
  std::lock_guard lock(ids_mu_);
  if (std::find(stream_ids_.begin(), stream_ids_.end(), id) == stream_ids_.end()) stream_ids_.push_back(id);
}

std::vector<uint64_t> MeshPeerSession::stream_ids() const {
  // Returns a copy, so the caller can walk the ids without holding the lock.
  std::lock_guard lock(ids_mu_);
  return stream_ids_;
}

std::optional<std::vector<SharedBytes>> split_events(const SharedBytes& plain, uint16_t event_count) {
  std::vector<SharedBytes> out;
  out.reserve(event_count);
  size_t pos = 0;
  for (uint16_t i = 0; i < event_count; ++i) {
    // `pos` never passes the end, so these subtractions cannot wrap. Events of 3 and 0 bytes take
    // 4 + 3 + 4 + 0 = 11 bytes; a twelfth byte would fail the final check.
    if (plain.size() - pos < 4) return std::nullopt;
    const uint32_t len = le::u32(plain.data() + pos);
    pos += 4;
    if (plain.size() - pos < len) return std::nullopt;
    out.push_back(plain.slice(pos, len));
    pos += len;
  }
  if (pos != plain.size()) return std::nullopt;
  return out;
}

}  // namespace orv::wire
