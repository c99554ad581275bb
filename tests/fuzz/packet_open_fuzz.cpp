// The receive path of a session over arbitrary datagrams: parse, then
// heartbeat check or open (length, tag, replay) and event split. Forged input
// must never open; nothing may crash. A valid packet sealed by the matching
// sender is mixed in so the fuzzer also walks the accepting paths.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_target.h"
#include "wire/packet_pool.h"
#include "wire/peer_session.h"

namespace {
using namespace orv::wire;

struct Fixture {
  Fixture() {
    SessionKeys a, b;
    for (size_t i = 0; i < 32; ++i) {
      a.send_key[i] = b.receive_key[i] = uint8_t(i);
      a.receive_key[i] = b.send_key[i] = uint8_t(100 + i);
    }
    a.session_id = b.session_id = 0x1122334455667788ULL;
    from = PeerEndpoint::direct(orv::SocketAddr::v4({127, 0, 0, 1}, 9));
    sender = MeshPeerSession::make(a, from, 1, false);
    receiver_keys = b;
  }
  PeerEndpoint from;
  std::shared_ptr<MeshPeerSession> sender;
  SessionKeys receiver_keys;
};
}  // namespace

ORV_FUZZ_TARGET(packet_open_fuzz, data, size) {
  static Fixture fx;
  auto receiver = MeshPeerSession::make(fx.receiver_keys, fx.from, 1, false);
  // First byte picks a mode: mutate a genuine packet, or take the input as is.
  SharedBytes datagram;
  if (size > 2 && data[0] == 0xA5) {
    std::vector<std::vector<uint8_t>> events(data[1] % 4, std::vector<uint8_t>(data + 2, data + size));
    auto b = fx.sender->pool().acquire();
    auto pkt = b.build(data[1], 0, events, 0);
    std::vector<uint8_t> bytes(pkt.data(), pkt.data() + pkt.size());
    if (size > 3) bytes[data[2] % bytes.size()] ^= data[3];
    datagram = SharedBytes::copy_of(bytes);
  } else {
    datagram = SharedBytes::copy_of(std::span<const uint8_t>(data, size));
  }
  auto p = parse_packet(datagram, fx.from);
  if (!p) return 0;
  if (p->header.is_heartbeat()) {
    (void)receiver->verify_heartbeat(*p);
    return 0;
  }
  auto plain = receiver->open_data_packet(*p);
  if (!plain) return 0;
  if (data[0] != 0xA5) std::abort();  // forged input opened
  auto events = split_events(*plain, p->header.event_count);
  (void)events;
  return 0;
}
