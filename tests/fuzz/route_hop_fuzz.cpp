// Hop envelopes from arbitrary bytes, or genuine ones with bytes flipped,
// cut or extended. Nothing may crash or read past the datagram; only the
// untouched genuine envelope verifies, and only once.
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "fuzz_target.h"
#include "wire/route_hop.h"

namespace {
using namespace orv::wire;

SessionKeys keys(bool a) {
  SessionKeys k;
  for (size_t i = 0; i < 32; ++i) {
    (a ? k.route_hop_send_key : k.route_hop_receive_key)[i] = uint8_t(i);
    (a ? k.route_hop_receive_key : k.route_hop_send_key)[i] = uint8_t(200 - i);
  }
  k.session_id = 0x0102030405060708ULL;
  return k;
}
}  // namespace

ORV_FUZZ_TARGET(route_hop_fuzz, data, size) {
  const auto ep = PeerEndpoint::direct(orv::SocketAddr::v4({127, 0, 0, 1}, 9));
  auto sender = MeshPeerSession::make(keys(true), ep, 1, false);
  auto receiver = MeshPeerSession::make(keys(false), ep, 1, false);
  std::vector<uint8_t> d;
  bool genuine = false;
  if (size > 0 && data[0] == 0x5A) {
    // Route header "RT" + 16 bytes, then the rest of the input as payload.
    std::vector<uint8_t> routed{'R', 'T'};
    routed.resize(kRouteHeaderLen);
    routed.insert(routed.end(), data + 1, data + size);
    if (routed.size() - kRouteHeaderLen > kMaxHopPayload) routed.resize(kRouteHeaderLen + kMaxHopPayload);
    d = wrap_route_hop(*sender, routed);
    genuine = true;
    if (size > 2 && data[1] < 0x40) {
      d[data[2] % d.size()] ^= uint8_t(data[1] | 1);
      genuine = false;
    } else if (size > 2 && data[1] < 0x80) {
      d.resize(d.size() - std::min<size_t>(d.size(), data[2] % 64 + 1));
      genuine = false;
    }
  } else {
    d.assign(data, data + size);
  }
  auto r = verify_route_hop_tag(*receiver, d);
  const bool ok = std::holds_alternative<VerifiedHop>(r);
  if (ok != genuine) std::abort();
  if (ok) {
    const auto& v = std::get<VerifiedHop>(r);
    if (v.payload.data() < d.data() || v.payload.data() + v.payload.size() > d.data() + d.size()) std::abort();
    if (std::holds_alternative<VerifiedHop>(verify_route_hop_tag(*receiver, d))) std::abort();  // replay
  }
  return 0;
}
