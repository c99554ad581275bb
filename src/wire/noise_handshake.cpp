/*
 * Runs a two-message Noise handshake in which the initiator already knows the responder's static
 * key and both sides share a pre-shared key. Message one carries psk, e, es and message two e, ee.
 * Each side mixes the same values in the same order into a chaining key, a cipher key with its
 * nonce, and a running hash, so a differing key, prologue or byte makes the next decryption fail.
 * The order of calls is build, initiator writes, responder reads, responder writes, initiator
 * reads, then finish on both sides. The public read and write calls wrap inner ones and restore
 * the state when those fail.
 */
#include "wire/noise_handshake.h"

#include <cstring>

#include "common/hash.h"
#include "common/le.h"

namespace orv::wire {

namespace {
// Labels fixed across every node of the mesh.
constexpr std::string_view kKdfLabel = "orv-kdf-v1";             // 10 bytes
// The labels below name a direction, not a role, so both ends derive the same key under the same
// label.
constexpr std::string_view kI2R = "orv-wire-i2r";                // 12 bytes
constexpr std::string_view kR2I = "orv-wire-r2i";                // 12 bytes
constexpr std::string_view kRouteHopI = "orv-route-hop-i";       // 15 bytes
constexpr std::string_view kRouteHopR = "orv-route-hop-r";       // 15 bytes
// A node with a different label derives keys its peers do not have; this stops an edit that
// changes a label's length.
static_assert(kKdfLabel.size() == 10 && kI2R.size() == 12 && kR2I.size() == 12 && kRouteHopI.size() == 15 &&
              kRouteHopR.size() == 15);

// The size of an X25519 public key, which is also how many bytes the ephemeral takes at the start
// of each message.
constexpr size_t kDhLen = 32;
constexpr size_t kNoiseTagLen = 16;

std::span<const uint8_t> bytes_of(std::string_view s) { return hash::as_bytes(s); }

// Four zero bytes, then the counter in little-endian, as Noise lays it out for ChaChaPoly: n = 1
// gives 0, 0, 0, 0, 1 and seven more zeros.
std::array<uint8_t, 12> noise_nonce(uint64_t n) {
  std::array<uint8_t, 12> out{};
  le::put64(out.data() + 4, n);
  return out;
}

// HKDF of the Noise framework over HMAC-BLAKE2s, with 2 or 3 outputs.
void hkdf(const SecretKey32& ck, std::span<const uint8_t> ikm, SecretKey32* o1, SecretKey32* o2, SecretKey32* o3) {
  auto temp = hash::hmac_blake2s(ck.span(), ikm);
  uint8_t one = 1;
  auto a = hash::hmac_blake2s(temp, {&one, 1});
  // Holds the previous output followed by a counter byte: output 2 is the HMAC over output 1 and
  // 0x02, output 3 over output 2 and 0x03.
  uint8_t buf[33];
  std::memcpy(buf, a.data(), 32);
  buf[32] = 2;
  auto b = hash::hmac_blake2s(temp, {buf, 33});
  *o1 = SecretKey32(std::span<const uint8_t, 32>(a));
  *o2 = SecretKey32(std::span<const uint8_t, 32>(b));
  if (o3) {
    std::memcpy(buf, b.data(), 32);
    buf[32] = 3;
    auto c = hash::hmac_blake2s(temp, {buf, 33});
    *o3 = SecretKey32(std::span<const uint8_t, 32>(c));
    secure_wipe(c.data(), c.size());
  }
  // The intermediates are key material and would otherwise stay behind on the stack.
  secure_wipe(temp.data(), temp.size());
  secure_wipe(a.data(), a.size());
  secure_wipe(b.data(), b.size());
  secure_wipe(buf, sizeof buf);
}

Result<NoiseHandshake, CryptoError> build_error(bool initiator, const char* what) {
  return fail(CryptoError::handshake(std::string(initiator ? "failed to build initiator: " : "failed to build responder: ") + what));
}
}  // namespace

StaticKeypair generate_static_keypair() {
  auto kp = crypto::x25519_generate();
  return StaticKeypair{kp.secret, kp.public_key};
}

// Derives in two steps: the fixed KDF label turns key into an intermediate key, and the caller's
// label turns that into the result. Different labels thus give separate keys from one input.
SecretKey32 session_kdf(std::span<const uint8_t, 32> key, std::string_view label) {
  auto k1 = hash::blake2s_keyed(key, bytes_of(kKdfLabel));
  auto out = hash::blake2s_keyed(k1, bytes_of(label));
  SecretKey32 r{std::span<const uint8_t, 32>(out)};
  secure_wipe(k1.data(), k1.size());
  secure_wipe(out.data(), out.size());
  return r;
}

// Both sides must arrive at the same h and ck before the first message. The initiator passes the
// key it expects, the responder its own public key; if these or the prologues differ, the
// responder fails to decrypt message one.
void NoiseHandshake::init(std::span<const uint8_t> prologue, const crypto::Key32& responder_static) {
  // A protocol name longer than the hash is hashed to form h.
  static_assert(kNoiseProtocolName.size() > 32);
  sym_.h = hash::blake2s(bytes_of(kNoiseProtocolName));
  sym_.ck = SecretKey32(std::span<const uint8_t, 32>(sym_.h));
  mix_hash(prologue);
  mix_hash(responder_static);  // the pre-message "<- s"
}

Result<NoiseHandshake, CryptoError> NoiseHandshake::build_initiator(std::span<const uint8_t> psk,
                                                                    std::span<const uint8_t> rs,
                                                                    std::span<const uint8_t> prologue) {
  // The lengths are checked first because first<32>() and the 32-byte copy need that many bytes to
  // be there.
  if (psk.size() != 32) return build_error(true, "pre-shared key must be 32 bytes");
  if (rs.size() != 32) return build_error(true, "remote static key must be 32 bytes");
  NoiseHandshake hs;
  hs.initiator_ = true;
  hs.psk_ = SecretKey32(psk.first<32>());
  std::memcpy(hs.rs_.data(), rs.data(), 32);
  hs.init(prologue, hs.rs_);
  return hs;
}

Result<NoiseHandshake, CryptoError> NoiseHandshake::build_responder(std::span<const uint8_t> psk,
                                                                    std::span<const uint8_t> local_private,
                                                                    std::span<const uint8_t> prologue) {
  if (psk.size() != 32) return build_error(false, "pre-shared key must be 32 bytes");
  if (local_private.size() != 32) return build_error(false, "local private key must be 32 bytes");
  const auto local_public = crypto::x25519_public_from_secret(SecretKey32(local_private.first<32>()));
  return build_responder(psk, local_private, std::span<const uint8_t, 32>(local_public), prologue);
}

// The caller must pass the public half that belongs to local_private. It is not derived or
// compared here, and a mismatch shows only later, as a failed handshake.
Result<NoiseHandshake, CryptoError> NoiseHandshake::build_responder(std::span<const uint8_t> psk,
                                                                    std::span<const uint8_t> local_private,
                                                                    std::span<const uint8_t, 32> local_public,
                                                                    std::span<const uint8_t> prologue) {
  if (psk.size() != 32) return build_error(false, "pre-shared key must be 32 bytes");
  if (local_private.size() != 32) return build_error(false, "local private key must be 32 bytes");
  NoiseHandshake hs;
  hs.initiator_ = false;
  hs.psk_ = SecretKey32(psk.first<32>());
  hs.s_ = SecretKey32(local_private.first<32>());
  // On the responder rs_ holds its own static public key, not one of the peer. It is needed for
  // the pre-message hash.
  std::copy(local_public.begin(), local_public.end(), hs.rs_.begin());
  hs.init(prologue, hs.rs_);
  return hs;
}

// Replaces h with the hash of the old h followed by data, so h depends on every item mixed so far
// and on their order.
void NoiseHandshake::mix_hash(std::span<const uint8_t> data) {
  hash::Blake2sHasher hh;
  hh.update(sym_.h);
  hh.update(data);
  sym_.h = hh.finalize();
}

void NoiseHandshake::mix_key(std::span<const uint8_t> ikm) {
  SecretKey32 ck, k;
  hkdf(sym_.ck, ikm, &ck, &k, nullptr);
  sym_.ck = ck;
  sym_.k = k;
  // The counter restarts with each new key; both sides reset it at the same point, which keeps
  // their nonces in step.
  sym_.n = 0;
}

void NoiseHandshake::mix_key_and_hash(std::span<const uint8_t> ikm) {
  SecretKey32 ck, th, k;
  hkdf(sym_.ck, ikm, &ck, &th, &k);
  sym_.ck = ck;
  // The second output goes into the hash and the third becomes the cipher key, so the pre-shared
  // key influences h as well as ck.
  mix_hash(th.span());
  sym_.k = k;
  sym_.n = 0;
}

void NoiseHandshake::encrypt_and_hash(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
  // The message is appended behind what out already holds, here the ephemeral key; at marks where
  // it starts.
  size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  if (sym_.k) {
    out.resize(out.size() + kNoiseTagLen);
    crypto::ChaChaPoly c(*sym_.k);
    // The current h is the associated data, which ties the ciphertext to everything mixed before
    // it. The pointers are taken after the resize, which may move the buffer.
    c.seal_in_place(noise_nonce(sym_.n++), sym_.h, {out.data() + at, plain.size()},
                    std::span<uint8_t, 16>(out.data() + at + plain.size(), 16));
  }
  // Covers ciphertext and tag, the same bytes the reader hashes. It has to follow the sealing,
  // which still needs the old h.
  mix_hash({out.data() + at, out.size() - at});
}

bool NoiseHandshake::decrypt_and_hash(std::span<const uint8_t> cipher, std::vector<uint8_t>& plain) {
  if (!sym_.k) {
    plain.assign(cipher.begin(), cipher.end());
  } else {
    // Without this check the subtraction below would step in front of the start of the input.
    if (cipher.size() < kNoiseTagLen) return false;
    plain.assign(cipher.begin(), cipher.end() - kNoiseTagLen);
    crypto::ChaChaPoly c(*sym_.k);
    if (!c.open_in_place(noise_nonce(sym_.n), sym_.h, plain,
                         std::span<const uint8_t, 16>(cipher.data() + plain.size(), 16)))
      return false;
    // Advances only after a successful open, matching the increment the writer made when sealing.
    ++sym_.n;
  }
  mix_hash(cipher);
  return true;
}

crypto::X25519Keypair NoiseHandshake::make_ephemeral() {
  if (fixed_e_) return crypto::X25519Keypair{*fixed_e_, crypto::x25519_public_from_secret(*fixed_e_)};
  return crypto::x25519_generate();
}

Result<std::vector<uint8_t>, std::string> NoiseHandshake::write_impl(std::span<const uint8_t> payload) {
  // step_ counts the messages already handled, written or read: the initiator writes at 0 and
  // reads at 1, the responder the other way round.
  const bool my_turn = initiator_ ? step_ == 0 : step_ == 1;
  if (!my_turn) return fail(std::string(step_ == 2 ? "handshake already finished" : "not this side's turn to write"));
  std::vector<uint8_t> out;
  // An empty payload gives 32 + 0 + 16 = 48 bytes, the same minimum that read_impl demands.
  out.reserve(kDhLen + payload.size() + kNoiseTagLen);
  // Only message one starts with the psk. The responder has mixed it while reading that message,
  // so it must not do so again when writing.
  if (initiator_) mix_key_and_hash(psk_.span());  // psk
  auto e = make_ephemeral();                        // e
  e_ = e.secret;
  e_pub_ = e.public_key;
  out.insert(out.end(), e_pub_.begin(), e_pub_.end());
  mix_hash(e_pub_);
  mix_key(e_pub_);  // psk handshakes also mix the ephemeral into the key
  // es (initiator) or ee (responder)
  auto dh = crypto::x25519(e_, initiator_ ? rs_ : re_);
  // No shared secret comes back for an unusable remote key. The state is already changed by then,
  // and write_message rolls it back.
  if (!dh) return fail(std::string("invalid remote public key"));
  mix_key(dh->span());
  encrypt_and_hash(payload, out);
  if (out.size() > kMaxHandshakeMessageLen) return fail(std::string("message too long"));
  ++step_;
  return out;
}

Result<std::vector<uint8_t>, std::string> NoiseHandshake::read_impl(std::span<const uint8_t> msg) {
  const bool my_turn = initiator_ ? step_ == 1 : step_ == 0;
  if (!my_turn) return fail(std::string(step_ == 2 ? "handshake already finished" : "not this side's turn to read"));
  if (msg.size() > kMaxHandshakeMessageLen) return fail(std::string("message too long"));
  if (msg.size() < kDhLen + kNoiseTagLen) return fail(std::string("message too short"));
  if (!initiator_) mix_key_and_hash(psk_.span());  // psk
  // The key is stored before anything is authenticated, which is why read_message keeps the old
  // re_ to put back.
  std::memcpy(re_.data(), msg.data(), kDhLen);      // e
  mix_hash(re_);
  mix_key(re_);
  // es (responder: s with re) or ee (initiator: e with re)
  auto dh = crypto::x25519(initiator_ ? e_ : s_, re_);
  if (!dh) return fail(std::string("invalid remote public key"));
  mix_key(dh->span());
  std::vector<uint8_t> payload;
  if (!decrypt_and_hash(msg.subspan(kDhLen), payload)) return fail(std::string("decrypt error"));
  ++step_;
  return payload;
}

Result<std::vector<uint8_t>, CryptoError> NoiseHandshake::write_message(std::span<const uint8_t> payload) {
  // A write that fails half-way has already mixed its ephemeral and payload
  // into the state; a retry on that state would make a message the peer
  // cannot decrypt.
  const Symmetric saved_sym = sym_;
  const SecretKey32 saved_e = e_;
  const crypto::Key32 saved_e_pub = e_pub_;
  // step_ needs no saving: write_impl raises it only after its last possible failure.
  auto r = write_impl(payload);
  if (!r) {
    sym_ = saved_sym;
    e_ = saved_e;
    e_pub_ = saved_e_pub;
    return fail(CryptoError::handshake("write_message failed: " + r.error()));
  }
  return std::move(*r);
}

// A message that fails to decrypt leaves the handshake where it was, so the genuine one can still
// be read afterwards.
Result<std::vector<uint8_t>, CryptoError> NoiseHandshake::read_message(std::span<const uint8_t> message) {
  const Symmetric saved_sym = sym_;
  const crypto::Key32 saved_re = re_;
  auto r = read_impl(message);
  if (!r) {
    sym_ = saved_sym;
    re_ = saved_re;
    return fail(CryptoError::handshake("read_message failed: " + r.error()));
  }
  return std::move(*r);
}

// Runs the HKDF over the final chaining key with empty input. It changes no state, does not look
// at step_, and finish does not call it.
std::pair<SecretKey32, SecretKey32> NoiseHandshake::split() const {
  SecretKey32 k1, k2;
  hkdf(sym_.ck, {}, &k1, &k2, nullptr);
  return {k1, k2};
}

Result<SessionKeys, CryptoError> NoiseHandshake::finish() {
  if (!is_finished()) return fail(CryptoError::handshake("handshake not finished"));
  const auto& h = sym_.h;
  std::span<const uint8_t, 32> hs(h);
  SessionKeys keys;
  const auto i2r = session_kdf(hs, kI2R), r2i = session_kdf(hs, kR2I);
  const auto rhi = session_kdf(hs, kRouteHopI), rhr = session_kdf(hs, kRouteHopR);
  // The roles swap the two directions, so that what one side sends with is what the other receives
  // with. The route-hop pair follows the same rule.
  keys.send_key = initiator_ ? i2r : r2i;
  keys.receive_key = initiator_ ? r2i : i2r;
  keys.route_hop_send_key = initiator_ ? rhi : rhr;
  keys.route_hop_receive_key = initiator_ ? rhr : rhi;
  // The responder leaves this field at its default, since neither message carries a static key of
  // the initiator.
  if (initiator_) keys.remote_static = rs_;
  // Both ends take the id from the first 8 bytes of the shared hash, so it need not be exchanged.
  keys.session_id = le::u64(h.data());
  keys.handshake_hash = h;
  // Matches neither side's turn, so later reads and writes fail.
  step_ = 3;  // consumed
  return keys;
}

}  // namespace orv::wire
