// Keyed hashing of socket addresses for tables fed by outside traffic: the
// keys come from the random source so senders cannot aim at one bucket.
#pragma once

#include <cstdint>
#include <cstring>

#include "common/hash.h"
#include "common/random.h"
#include "common/socket_addr.h"

namespace orv::wire {

struct KeyedAddrHash {
  uint64_t k0 = random::u64();
  uint64_t k1 = random::u64();
  size_t operator()(const SocketAddr& a) const noexcept {
    uint8_t buf[16 + 2 + 4 + 1] = {};
    auto ip = a.ip_bytes();
    std::memcpy(buf, ip.data(), ip.size());
    buf[16] = uint8_t(a.port());
    buf[17] = uint8_t(a.port() >> 8);
    uint32_t scope = a.scope_id();
    std::memcpy(buf + 18, &scope, 4);
    buf[22] = a.is_v6() ? 6 : 4;
    return size_t(hash::siphash13(k0, k1, {buf, sizeof buf}));
  }
};

}  // namespace orv::wire
