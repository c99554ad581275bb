// Mirrored session keys for tests: what two ends of one session hold.
#pragma once

#include "common/random.h"
#include "wire/noise_handshake.h"

namespace orv::wire::testing {

inline SecretKey32 random_key() {
  SecretKey32 k;
  random::fill(k.span());
  return k;
}

struct KeyPair {
  SessionKeys a, b;
};

inline KeyPair mirrored_keys(uint64_t session_id) {
  KeyPair p;
  p.a.send_key = p.b.receive_key = random_key();
  p.a.receive_key = p.b.send_key = random_key();
  p.a.route_hop_send_key = p.b.route_hop_receive_key = random_key();
  p.a.route_hop_receive_key = p.b.route_hop_send_key = random_key();
  p.a.session_id = p.b.session_id = session_id;
  return p;
}

}  // namespace orv::wire::testing
