// Packet header parsing of arbitrary datagrams: never crashes, and whatever
// parses re-encodes to the same 68 header bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_target.h"
#include "wire/packet_header.h"

ORV_FUZZ_TARGET(packet_header_fuzz, data, size) {
  using namespace orv::wire;
  auto datagram = SharedBytes::copy_of(std::span<const uint8_t>(data, size));
  auto from = PeerEndpoint::direct(orv::SocketAddr::v4({127, 0, 0, 1}, 9));
  auto p = parse_packet(datagram, from);
  if (!p) return 0;
  if (size < kHeaderLen || p->header.payload_len > kMaxPayloadLen || p->header.event_count > MAX_EVENTS_PER_PACKET)
    std::abort();
  uint8_t again[kHeaderLen];
  p->header.write(again);
  if (std::memcmp(again, data, kHeaderLen) != 0) std::abort();
  if (p->payload.size() != size - kHeaderLen) std::abort();
  (void)data_length_matches(*p);
  (void)p->header.associated_data();
  return 0;
}
