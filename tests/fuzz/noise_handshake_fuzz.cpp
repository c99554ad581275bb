// Both handshake messages read from arbitrary bytes (wrong sizes, garbage,
// a genuine message with bytes flipped). A refused message must leave the
// reader's state as it was: the genuine message read right after it still
// completes the handshake, with both sides agreeing on the keys. Forged
// bytes must never be accepted.
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>
#include <vector>

#include "common/crypto.h"
#include "fuzz_target.h"
#include "wire/noise_handshake_testing.h"

namespace {
using namespace orv::wire;

struct Fixture {
  Fixture() : psk(32, 7) {
    auto kp = orv::crypto::x25519_generate();
    secret.assign(kp.secret.span().begin(), kp.secret.span().end());
    pub.assign(kp.public_key.begin(), kp.public_key.end());
    e_ini = orv::crypto::x25519_generate().secret;
    e_res = orv::crypto::x25519_generate().secret;
  }
  std::vector<uint8_t> psk, secret, pub;
  orv::SecretKey32 e_ini, e_res;
};

std::vector<uint8_t> mutate(std::span<const uint8_t> genuine, const uint8_t* data, size_t size) {
  // First byte: 0 = the input as is, otherwise flip input bytes into the genuine message.
  if (size == 0 || data[0] == 0) return std::vector<uint8_t>(data + (size ? 1 : 0), data + size);
  std::vector<uint8_t> out(genuine.begin(), genuine.end());
  for (size_t i = 1; i + 1 < size; i += 2) out[data[i] % out.size()] ^= data[i + 1] | 1;
  if (data[0] & 0x80) out.resize(out.size() - std::min<size_t>(out.size(), data[0] & 0x3F));
  if (data[0] & 0x40) out.insert(out.end(), data + 1, data + size);
  return out;
}
}  // namespace

ORV_FUZZ_TARGET(noise_handshake_fuzz, data, size) {
  static Fixture fx;
  auto ini = NoiseHandshake::build_initiator(fx.psk, fx.pub, {});
  auto res = NoiseHandshake::build_responder(fx.psk, fx.secret, {});
  if (!ini || !res) std::abort();
  // Fixed ephemerals make both genuine messages the same in every run: a
  // message 1 or 2 of an earlier run is a valid one (the handshake cannot
  // tell a replay), so only bytes that differ from them are forgeries.
  NoiseHandshakeTesting::set_ephemeral(*ini, fx.e_ini);
  NoiseHandshakeTesting::set_ephemeral(*res, fx.e_res);
  auto m1 = ini->write_message({});
  if (!m1) std::abort();

  const bool second = size > 0 && (data[0] & 0x20);
  if (!second) {
    auto forged = mutate(*m1, data, size);
    if (forged != *m1 && res->read_message(forged)) std::abort();
  }
  if (!res->read_message(*m1)) std::abort();
  auto m2 = res->write_message({});
  if (!m2) std::abort();
  if (second) {
    auto forged = mutate(*m2, data, size);
    if (forged != *m2 && ini->read_message(forged)) std::abort();
  }
  if (!ini->read_message(*m2)) std::abort();
  auto a = ini->finish();
  auto b = res->finish();
  if (!a || !b || a->session_id != b->session_id || !std::ranges::equal(a->send_key.span(), b->receive_key.span())) std::abort();
  return 0;
}
