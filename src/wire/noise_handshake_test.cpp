/*
 * Runs an initiator and a responder in one process and passes messages between them directly, with
 * no network in between. One test replays published vectors with fixed ephemeral keys and compares
 * the bytes; the others use fresh static keys and check how the two sides relate. The order is the
 * same wherever a handshake completes: the initiator writes, the responder reads and writes, the
 * initiator reads, then both finish. The failure tests inject a bad input at one step, and two of
 * them then carry the same pair to completion to show that its state survived.
 */
#include "wire/noise_handshake.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "common/crypto.h"
#include "common/hex.h"
#include "wire/noise_handshake_testing.h"

namespace orv::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Test vectors published with the Noise framework's Go implementation
// (Debian's golang-github-flynn-noise-dev), read as data.
constexpr const char* kVectors = "/usr/share/gocode/src/github.com/flynn/noise/vectors.txt";

// Collects `key=value` lines into one map per record, a blank line ending the record, and keeps
// those whose `handshake` value equals `protocol`. A file that can't be opened yields no lines and
// so an empty list, which the caller has to check for.
std::vector<std::map<std::string, std::string>> load_vectors(const std::string& protocol) {
  std::ifstream in(kVectors);
  std::vector<std::map<std::string, std::string>> out;
  std::map<std::string, std::string> cur;
  std::string line;
  auto flush = [&] {
    // The emptiness test comes first so that several blank lines in a row add no records. A record
    // without a `handshake` key compares as an empty string and is dropped.
    if (!cur.empty() && cur["handshake"] == protocol) out.push_back(cur);
    cur.clear();
  };
  while (std::getline(in, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    auto eq = line.find('=');
    // Splits at the first '=' only, so a later one stays in the value; a line without one is
    // ignored.
    if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 1);
  }
  // The last record may end at the end of the file with no blank line after it, and would
  // otherwise be lost.
  flush();
  return out;
}

Bytes unhex(const std::string& s) { return *hex::decode(s); }
// The hex must decode to at least 32 bytes, since the span is taken over exactly that many without
// a check.
SecretKey32 key(const std::string& s) {
  auto b = unhex(s);
  return SecretKey32(std::span<const uint8_t, 32>(b.data(), 32));
}

// Seals as a Noise transport message: the nonce is four zero bytes followed by `n` in
// little-endian order, there is no associated data, and the 16-byte tag follows the ciphertext.
// For n = 258, nonce[4] is 2, nonce[5] is 1 and the rest are zero.
Bytes transport_seal(const SecretKey32& k, uint64_t n, const Bytes& plain) {
  Bytes out = plain;
  std::array<uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = uint8_t(n >> (8 * i));
  std::array<uint8_t, 16> tag;
  crypto::ChaChaPoly(k).seal_in_place(nonce, {}, out, tag);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

TEST(WireNoise, PublishedVectorsByteForByte) {
  auto vectors = load_vectors(std::string(kNoiseProtocolName));
  ASSERT_GE(vectors.size(), 1u) << "no vectors for the protocol in " << kVectors;
  for (auto& v : vectors) {
    const Bytes psk = unhex(v["preshared_key"]);
    const Bytes prologue = v.count("prologue") ? unhex(v["prologue"]) : Bytes{};
    const auto resp_static = key(v["resp_static"]);
    const auto resp_public = crypto::x25519_public_from_secret(resp_static);

    auto init = NoiseHandshake::build_initiator(psk, resp_public, prologue);
    auto resp = NoiseHandshake::build_responder(psk, resp_static.span(), prologue);
    ASSERT_TRUE(init && resp);
    // Both ephemeral keys have to be set before the first write, because random ones would change
    // every ciphertext compared below.
    NoiseHandshakeTesting::set_ephemeral(*init, key(v["gen_init_ephemeral"]));
    NoiseHandshakeTesting::set_ephemeral(*resp, key(v["gen_resp_ephemeral"]));

    auto m0 = init->write_message(unhex(v["msg_0_payload"]));
    ASSERT_TRUE(m0);
    EXPECT_EQ(hex::encode(*m0), v["msg_0_ciphertext"]);
    auto p0 = resp->read_message(*m0);
    ASSERT_TRUE(p0) << p0.error().message;
    EXPECT_EQ(hex::encode(*p0), v["msg_0_payload"]);

    auto m1 = resp->write_message(unhex(v["msg_1_payload"]));
    ASSERT_TRUE(m1);
    EXPECT_EQ(hex::encode(*m1), v["msg_1_ciphertext"]);
    auto p1 = init->read_message(*m1);
    ASSERT_TRUE(p1) << p1.error().message;
    EXPECT_EQ(hex::encode(*p1), v["msg_1_payload"]);
    EXPECT_EQ(init->handshake_hash(), resp->handshake_hash());

    // Transport messages of the vectors use the framework's own split keys:
    // they check the chaining key both sides ended with.
    auto [k1, k2] = NoiseHandshakeTesting::split(*init);
    // Each direction counts its own nonces from zero. Message 2 uses k1 with nonce 0, message 3
    // uses k2 with nonce 0, and message 4 uses k1 with nonce 1.
    uint64_t n_i = 0, n_r = 0;
    for (int i = 2; v.count("msg_" + std::to_string(i) + "_payload"); ++i) {
      const Bytes plain = unhex(v["msg_" + std::to_string(i) + "_payload"]);
      const bool from_initiator = i % 2 == 0;
      Bytes ct = from_initiator ? transport_seal(k1, n_i++, plain) : transport_seal(k2, n_r++, plain);
      EXPECT_EQ(hex::encode(ct), v["msg_" + std::to_string(i) + "_ciphertext"]) << i;
    }
  }
}

struct Pair {
  NoiseHandshake init, resp;
};

// Takes a separate pre-shared key for each side so that a test can make them differ. The build
// results are dereferenced unchecked, so the inputs must be valid.
Pair make_pair(const Bytes& psk_i, const Bytes& psk_r, const StaticKeypair& kp, const Bytes& prologue = {}) {
  return Pair{*NoiseHandshake::build_initiator(psk_i, kp.public_key, prologue),
              *NoiseHandshake::build_responder(psk_r, kp.private_key.span(), prologue)};
}

TEST(WireNoise, BothSidesDeriveOneSessionWithSwappedKeys) {
  auto kp = generate_static_keypair();
  Bytes psk(32, 7), prologue(32, 1);
  auto p = make_pair(psk, psk, kp, prologue);
  auto m1 = p.init.write_message({});
  ASSERT_TRUE(m1);
  // An empty payload still costs 32 bytes of ephemeral public key and a 16-byte tag.
  EXPECT_EQ(m1->size(), 48u);
  ASSERT_TRUE(p.resp.read_message(*m1));
  auto m2 = p.resp.write_message({});
  ASSERT_TRUE(m2);
  ASSERT_TRUE(p.init.read_message(*m2));
  auto a = p.init.finish();
  auto b = p.resp.finish();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->session_id, b->session_id);
  EXPECT_EQ(a->handshake_hash, b->handshake_hash);
  uint64_t sid = 0;
  // The id is the first eight hash bytes read as little-endian. Going from byte 7 down leaves byte
  // 0 lowest: bytes 1, 2 and then six zeros give 0x0201, or 513.
  for (int i = 7; i >= 0; --i) sid = sid << 8 | a->handshake_hash[size_t(i)];
  EXPECT_EQ(a->session_id, sid);
  EXPECT_EQ(a->send_key.array(), b->receive_key.array());
  EXPECT_EQ(a->receive_key.array(), b->send_key.array());
  EXPECT_NE(a->send_key.array(), a->receive_key.array());
  EXPECT_EQ(a->route_hop_send_key.array(), b->route_hop_receive_key.array());
  EXPECT_EQ(a->route_hop_receive_key.array(), b->route_hop_send_key.array());
  EXPECT_EQ(a->remote_static, kp.public_key);
  EXPECT_EQ(b->remote_static, crypto::Key32{});
  EXPECT_FALSE(p.init.finish());  // consumed
}

TEST(WireNoise, FailedReadLeavesStateUsable) {
  auto kp = generate_static_keypair();
  Bytes psk(32, 9);
  auto p = make_pair(psk, psk, kp);
  auto m1 = p.init.write_message({});
  ASSERT_TRUE(m1);
  // As long as the genuine message, so its length alone does not give it away.
  Bytes junk(m1->size(), 0x5A);
  auto bad = p.resp.read_message(junk);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, CryptoErrorKind::Handshake);
  // Searching backwards from position 0 can match only there, which makes this a "starts with"
  // check.
  EXPECT_EQ(bad.error().message.rfind("handshake error: read_message failed: ", 0), 0u) << bad.error().message;
  EXPECT_FALSE(p.resp.read_message(Bytes(3, 1)));
  // Succeeds only if the two failed reads above left the hash, keys and step count untouched.
  ASSERT_TRUE(p.resp.read_message(*m1));
  auto m2 = p.resp.write_message({});
  ASSERT_TRUE(m2);
  // Junk reply first, then the genuine one.
  Bytes junk2 = *m2;
  // Flips one bit in the last byte of the authentication tag; the ephemeral key and ciphertext
  // stay genuine.
  junk2.back() ^= 1;
  EXPECT_FALSE(p.init.read_message(junk2));
  ASSERT_TRUE(p.init.read_message(*m2));
  auto a = p.init.finish();
  auto b = p.resp.finish();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->session_id, b->session_id);
}

// A payload too long for one message: 32 + 65488 + 16 bytes is one over.
const Bytes kTooLong(65488, 0xAB);

TEST(WireNoise, FailedWriteLeavesStateUsable) {
  auto kp = generate_static_keypair();
  Bytes psk(32, 4);
  auto p = make_pair(psk, psk, kp);
  auto long1 = p.init.write_message(kTooLong);
  ASSERT_FALSE(long1);
  EXPECT_EQ(long1.error().message, "handshake error: write_message failed: message too long");
  auto m1 = p.init.write_message({});
  ASSERT_TRUE(m1);
  ASSERT_TRUE(p.resp.read_message(*m1)) << "a retried message 1 must decrypt";

  // Repeats the failure on the responder, whose state by now also includes what it took from
  // message 1.
  auto long2 = p.resp.write_message(kTooLong);
  ASSERT_FALSE(long2);
  EXPECT_EQ(long2.error().message, "handshake error: write_message failed: message too long");
  auto m2 = p.resp.write_message({});
  ASSERT_TRUE(m2);
  ASSERT_TRUE(p.init.read_message(*m2)) << "a retried message 2 must decrypt";
  auto a = p.init.finish();
  auto b = p.resp.finish();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->session_id, b->session_id);
  EXPECT_EQ(a->send_key.array(), b->receive_key.array());
}

// The pre-shared key is mixed in before the first payload is encrypted, so a mismatch already
// shows as a failed tag on message 1.
TEST(WireNoise, WrongPskFails) {
  auto kp = generate_static_keypair();
  auto p = make_pair(Bytes(32, 1), Bytes(32, 2), kp);
  auto m1 = p.init.write_message({});
  auto r = p.resp.read_message(*m1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "handshake error: read_message failed: decrypt error");
}

// The prologue is not sent. Each side mixes its own copy into the handshake hash, which
// authenticates the payload, so differing copies make the first read fail.
TEST(WireNoise, PrologueMustMatch) {
  auto kp = generate_static_keypair();
  Bytes psk(32, 1);
  auto init = *NoiseHandshake::build_initiator(psk, kp.public_key, Bytes{1});
  auto resp = *NoiseHandshake::build_responder(psk, kp.private_key.span(), Bytes{2});
  EXPECT_FALSE(resp.read_message(*init.write_message({})));
}

TEST(WireNoise, FinishTooEarlyAndBuildErrors) {
  auto kp = generate_static_keypair();
  Bytes psk(32, 1);
  auto p = make_pair(psk, psk, kp);
  ASSERT_TRUE(p.resp.read_message(*p.init.write_message({})));
  // The responder has done one of the two messages here.
  auto early = p.resp.finish();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "handshake error: handshake not finished");
  EXPECT_FALSE(p.init.write_message({}));  // not its turn

  auto bad_psk = NoiseHandshake::build_initiator(Bytes(31, 0), kp.public_key, {});
  ASSERT_FALSE(bad_psk);
  EXPECT_EQ(bad_psk.error().message.rfind("handshake error: failed to build initiator: ", 0), 0u);
  auto bad_key = NoiseHandshake::build_responder(psk, Bytes(5, 0), {});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message.rfind("handshake error: failed to build responder: ", 0), 0u);
}

TEST(WireNoise, PayloadsTravelEncrypted) {
  auto kp = generate_static_keypair();
  Bytes psk(32, 3);
  auto p = make_pair(psk, psk, kp);
  Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  auto m1 = p.init.write_message(hello);
  // 53 bytes: the ephemeral key, the five payload bytes and the tag.
  ASSERT_EQ(m1->size(), 32u + 5 + 16);
  EXPECT_EQ(std::search(m1->begin(), m1->end(), hello.begin(), hello.end()), m1->end());
  EXPECT_EQ(*p.resp.read_message(*m1), hello);
  // One byte over kMaxHandshakeMessageLen, offered when the initiator is due to read, so the
  // refusal is not about whose turn it is.
  auto big = p.init.read_message(Bytes(65536, 0));
  ASSERT_FALSE(big);
}

TEST(WireNoise, ErrorTexts) {
  EXPECT_EQ(CryptoError::encryption("encryption failed").message, "encryption error: encryption failed");
  EXPECT_EQ(CryptoError::decryption("x").message, "decryption error: x");
  EXPECT_EQ(CryptoError::invalid_key("x").message, "invalid key: x");
  EXPECT_EQ(CryptoError::invalid_nonce().message, "invalid nonce");
}

}  // namespace
}  // namespace orv::wire
