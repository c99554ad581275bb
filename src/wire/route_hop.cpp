/*
 * Wraps routed datagrams in tagged hop envelopes and opens the ones a neighbour sends. Wrapping
 * takes a counter from the session and verifying checks the received counter against the session's
 * hop window; both compute the tag with the same function, so its input must change on both sides
 * together. Verifying goes from shape to tag to window, and that order must stay: a datagram with
 * a bad tag must never move the window.
 */
#include "wire/route_hop.h"

#include "common/crypto.h"
#include "common/hash.h"
#include "common/le.h"

namespace orv::wire {

namespace {
constexpr std::string_view kHopLabel = "orv-route-hop-envelope1";
static_assert(kHopLabel.size() == 23);

// Shifts the 128-bit bitmap up by s (< 128) bits.
void shift128(uint64_t b[2], uint64_t s) {
  // A shift by 0 must leave here, because the general case would shift b[0] right by 64, which is
  // undefined. From 64 up the low word lands wholly in the high one: s = 70 gives b[1] = b[0] <<
  // 6.
  if (s == 0) return;
  if (s >= 64) {
    b[1] = b[0] << (s - 64);
    b[0] = 0;
    return;
  }
  b[1] = b[1] << s | b[0] >> (64 - s);
  b[0] <<= s;
}
bool test_bit(const uint64_t b[2], uint64_t i) { return b[i / 64] >> (i % 64) & 1; }
void set_bit(uint64_t b[2], uint64_t i) { b[i / 64] |= uint64_t{1} << (i % 64); }

// Bit i of the bitmap stands for counter highest - 1 - i, so the window reaches 128 below the
// highest. The highest itself has no bit and is caught by d == 0. The caller must hold the
// window's lock.
bool accept_counter(HopWindow& w, uint64_t c) {
  if (!w.initialized) {
    w.highest = c;
    w.bits[0] = w.bits[1] = 0;
    w.initialized = true;
    return true;
  }
  if (c <= w.highest) {
    const uint64_t d = w.highest - c;
    // The range tests come first because they keep the index d - 1 within 0 to 127.
    if (d == 0 || d > 128 || test_bit(w.bits, d - 1)) return false;
    set_bit(w.bits, d - 1);
    return true;
  }
  const uint64_t s = c - w.highest;
  if (s > 128) {
    w.bits[0] = w.bits[1] = 0;
  } else {
    // shift128 takes less than 128, so this jump clears the bitmap itself. The old highest still
    // fits, at bit 127: from 200 to 328, s - 1 = 127.
    if (s == 128) {
      w.bits[0] = w.bits[1] = 0;
    } else {
      shift128(w.bits, s);
    }
    set_bit(w.bits, s - 1);
  }
  w.highest = c;
  return true;
}
}  // namespace

HopTag compute_route_hop_tag(const SecretKey32& key, uint64_t session_id, uint64_t counter,
                             std::span<const uint8_t, kRouteHeaderLen> route_header, std::span<const uint8_t> payload) {
  // All that precedes the payload has a fixed length (23, 16 and 18 bytes), so the fields cannot
  // run into one another and need no length prefixes.
  hash::Blake2sHasher h(key.span());
  h.update(hash::as_bytes(kHopLabel));
  uint8_t buf[16];
  le::put64(buf, session_id);
  le::put64(buf + 8, counter);
  h.update({buf, 16});
  h.update(route_header);
  h.update(payload);
  auto d = h.finalize();
  HopTag tag;
  std::copy_n(d.begin(), 16, tag.begin());
  return tag;
}

std::variant<VerifiedHop, HopRefusal> verify_route_hop_tag(MeshPeerSession& s, std::span<const uint8_t> d) {
  if (d.size() < kHopEnvelopeOverhead || d[0] != 0x48 || d[1] != 0x52) return HopRefusal::NotEnvelope;
  if (d[18] != 0x52 || d[19] != 0x54) return HopRefusal::NotRouted;
  const uint64_t sid = le::u64(d.data() + 2);
  const uint64_t counter = le::u64(d.data() + 10);
  auto header = d.subspan<18, kRouteHeaderLen>();
  // The size check above keeps this subtraction from wrapping; a 52-byte datagram gives an empty
  // payload.
  auto payload = d.subspan(36, d.size() - 36 - 16);
  auto tag = compute_route_hop_tag(s.route_hop_receive_key(), sid, counter, header, payload);
  if (!crypto::ct_equal(tag, d.subspan(d.size() - 16))) return HopRefusal::BadTag;
  // A single try, with no spinning: if another thread holds the window, the datagram is refused
  // without its counter being recorded, so the same bytes can still be accepted later.
  if (s.hop_window.lock.test_and_set(std::memory_order_acquire)) return HopRefusal::Busy;
  const bool fresh = accept_counter(s.hop_window, counter);
  s.hop_window.lock.clear(std::memory_order_release);
  if (!fresh) return HopRefusal::Replayed;
  VerifiedHop v;
  // A view into the caller's datagram, which must outlive the result.
  v.payload = payload;
  v.session_id = sid;
  v.counter = counter;
  v.route.byte2 = header[2];
  v.route.byte3 = header[3];
  v.route.nibble4 = header[4] & 0x0F;
  v.route.byte5 = header[5];
  v.route.word6 = le::u32(header.data() + 6);
  v.route.destination = le::u64(header.data() + 10);
  return v;
}

std::vector<uint8_t> wrap_route_hop(MeshPeerSession& s, std::span<const uint8_t> routed) {
  // Routed datagrams come off the network: one too short to hold its route
  // header has nothing to wrap, and must not be read past its end.
  if (routed.size() < kRouteHeaderLen) return {};
  // The atomic step gives concurrent callers different counters; a repeated one would be refused
  // as replayed by the receiver.
  const uint64_t counter = s.hop_send_counter.fetch_add(1);
  std::vector<uint8_t> out(2 + 16 + routed.size() + 16);
  out[0] = 0x48;
  out[1] = 0x52;
  le::put64(out.data() + 2, s.session_id());
  le::put64(out.data() + 10, counter);
  std::copy(routed.begin(), routed.end(), out.begin() + 18);
  auto tag = compute_route_hop_tag(s.route_hop_send_key(), s.session_id(), counter,
                                   routed.first<kRouteHeaderLen>(), routed.subspan(kRouteHeaderLen));
  std::copy(tag.begin(), tag.end(), out.end() - 16);
  return out;
}

}  // namespace orv::wire
