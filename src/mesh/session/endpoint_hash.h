// Keyed hashing of peer endpoints for tables fed by outside traffic.
#pragma once

#include <cstddef>

#include "wire/addr_hash.h"
#include "wire/peer_endpoint.h"

namespace orv::mesh {

struct EndpointHash {
  wire::KeyedAddrHash addr;
  size_t operator()(const wire::PeerEndpoint& e) const noexcept {
    if (e.is_direct()) return addr(e.direct_addr());
    return addr(e.relay().relay) ^ (size_t(e.relay().relay_peer_id) * 0x9E3779B97F4A7C15ULL) ^ 1;
  }
};

}  // namespace orv::mesh
