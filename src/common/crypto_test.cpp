/*
 * Exercises the crypto primitives against published test vectors, against OpenSSL used directly
 * and against their own inverses. The helpers turn hex or text into the vectors, arrays and secret
 * keys that the tests pass in. Positive cases compare exact bytes. Negative cases change one input
 * at a time and expect a refusal, and the in-place ChaCha20-Poly1305 ones often also check that
 * the output was zeroed. Many of those tests finish by sealing and opening the RFC vector again,
 * which shows that the reused context still holds the right key after failures, many packets or a
 * move.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace orv::crypto {
namespace {

// Reads two digits at a time, so "72" becomes the single byte 0x72 and a lone trailing digit is
// dropped. A pair that does not start with a hex digit makes std::stoi throw, which fails the
// running test.
std::vector<uint8_t> from_hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A hex string of the wrong length records a failure but does not stop the test. The copy is
// therefore capped at the shorter of the two sizes, and the rest of the array stays zero.
template <size_t N>
std::array<uint8_t, N> arr(std::string_view h) {
  auto v = from_hex(h);
  EXPECT_EQ(v.size(), N);
  std::array<uint8_t, N> a{};
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

// The array behind the span is a temporary that lives only until the return expression has been
// evaluated.
SecretKey32 secret(std::string_view h) { return SecretKey32(std::span<const uint8_t, 32>(arr<32>(h))); }

// Takes the length from the view, so the terminating NUL of a literal is not included; kSunscreen
// gives 114 bytes, as many as its ciphertext has.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// ---- constant-time compare ----

TEST(CryptoCtEqual, ComparesContentAndLength) {
  // c differs from a only in its last byte, and d is a prefix of a. A comparison that stopped
  // early, or looked only at the common length, would wrongly accept one of them.
  std::vector<uint8_t> a = {1, 2, 3, 4}, b = {1, 2, 3, 4}, c = {1, 2, 3, 5}, d = {1, 2, 3};
  EXPECT_TRUE(ct_equal(a, b));
  EXPECT_FALSE(ct_equal(a, c));
  EXPECT_FALSE(ct_equal(a, d));
  EXPECT_TRUE(ct_equal({}, {}));
  EXPECT_FALSE(ct_equal(a, {}));
}

// ---- X25519: RFC 7748 section 6.1 ----

constexpr std::string_view kAliceSecret = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
constexpr std::string_view kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr std::string_view kBobSecret = "5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6";
constexpr std::string_view kBobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr std::string_view kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(CryptoX25519, Rfc7748Vectors) {
  EXPECT_EQ(x25519_public_from_secret(secret(kAliceSecret)), arr<32>(kAlicePublic));
  EXPECT_EQ(x25519_public_from_secret(secret(kBobSecret)), arr<32>(kBobPublic));
  auto ab = x25519(secret(kAliceSecret), arr<32>(kBobPublic));
  auto ba = x25519(secret(kBobSecret), arr<32>(kAlicePublic));
  // Fatal checks, because the lines below dereference the optionals.
  ASSERT_TRUE(ab.has_value());
  ASSERT_TRUE(ba.has_value());
  EXPECT_EQ(ab->array(), arr<32>(kShared));
  EXPECT_EQ(ba->array(), arr<32>(kShared));
}

TEST(CryptoX25519, LowOrderPeerGivesNoSecret) {
  // Points of small order: zero, one, an order-8 point, p - 1. Each makes the
  // shared value all zero.
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  for (const char* p : points) EXPECT_FALSE(x25519(secret(kAliceSecret), arr<32>(p)).has_value()) << p;
  // A refused exchange leaves nothing behind that breaks the next one.
  EXPECT_TRUE(x25519(secret(kAliceSecret), arr<32>(kBobPublic)).has_value());
}

// Random keys have no known answer, so this checks relations instead: the public key follows from
// the secret, and both sides arrive at the same shared value.
TEST(CryptoX25519, GeneratedKeypairsAgree) {
  auto a = x25519_generate();
  auto b = x25519_generate();
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_EQ(a.public_key, x25519_public_from_secret(a.secret));
  auto ab = x25519(a.secret, b.public_key);
  auto ba = x25519(b.secret, a.public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->array(), ba->array());
}

// ---- Ed25519: RFC 8032 section 7.1, TEST 1 and TEST 2 ----

struct EdCase {
  // The fields are hex, not text. The signature is R in bytes 0 to 31 followed by S in bytes 32 to
  // 63; the tests that tamper with it rely on this layout.
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};
const EdCase kEdCases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(CryptoEd25519, Rfc8032Vectors) {
  for (const auto& c : kEdCases) {
    auto kp = ed25519_from_seed(secret(c.seed));
    EXPECT_EQ(kp.public_key, arr<32>(c.pub)) << c.seed;
    EXPECT_EQ(kp.seed.array(), arr<32>(c.seed));
    auto msg = from_hex(c.msg);
    // Ed25519 signing is deterministic, so the result can be compared byte for byte with the
    // vector instead of only being verified.
    auto sig = ed25519_sign(kp.seed, msg);
    EXPECT_EQ(sig, arr<64>(c.sig)) << c.seed;
    // The faster overload gets the public key derived from this same seed, as it requires, and
    // must produce the identical signature.
    EXPECT_EQ(ed25519_sign(kp.seed, kp.public_key, msg), arr<64>(c.sig)) << c.seed;
    EXPECT_TRUE(ed25519_verify(kp.public_key, msg, sig)) << c.seed;
  }
}

TEST(CryptoEd25519, AnyFlippedSignatureBitFails) {
  const auto& c = kEdCases[1];
  auto pub = arr<32>(c.pub);
  auto msg = from_hex(c.msg);
  auto good = arr<64>(c.sig);
  // R and S halves, low and high bits.
  for (size_t bit : {0u, 7u, 255u, 256u, 300u, 511u}) {
    auto sig = good;
    // Bit 300 is byte 37, mask 0x10, which lies in S; bits 255 and 256 are the last of R and the
    // first of S. Each round starts from a new copy of the good signature, so flips do not add up.
    sig[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(ed25519_verify(pub, msg, sig)) << bit;
  }
  // The unmodified signature still verifies, so the refusals above come from the flipped bits and
  // not from a bad key or message.
  EXPECT_TRUE(ed25519_verify(pub, msg, good));
}

TEST(CryptoEd25519, WrongMessageOrKeyFails) {
  const auto& c = kEdCases[1];
  auto sig = arr<64>(c.sig);
  // "s" is the byte 0x73, one bit away from the signed message 0x72.
  EXPECT_FALSE(ed25519_verify(arr<32>(c.pub), bytes("s"), sig));
  EXPECT_FALSE(ed25519_verify(arr<32>(kEdCases[0].pub), from_hex(c.msg), sig));
  // Not a point encoding at all: refused, not a crash.
  Key32 junk;
  junk.fill(0xff);
  EXPECT_FALSE(ed25519_verify(junk, from_hex(c.msg), sig));
}

TEST(CryptoEd25519, StrictFormRefusesMalleableAndSmallOrder) {
  for (const auto& c : kEdCases) {
    auto pub = arr<32>(c.pub);
    auto sig = arr<64>(c.sig);
    EXPECT_TRUE(ed25519_verify_strict(pub, from_hex(c.msg), sig));
    EXPECT_TRUE(ed25519_public_key_valid(pub));
    // S + L: the same signature under the lenient equation, not canonical.
    static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Little-endian addition, one byte at a time. For the first case, 0x5f + 0xed = 0x14c stores
    // 0x4c and carries 1, then 0xb8 + 0xd3 + 1 = 0x18c stores 0x8c and carries 1. A canonical S is
    // below L, so the sum stays under 2^253 and nothing is carried out of the last byte.
    unsigned carry = 0;
    for (size_t i = 0; i < 32; ++i) {
      unsigned v = sig[32 + i] + kL[i] + carry;
      sig[32 + i] = static_cast<uint8_t>(v);
      carry = v >> 8;
    }
    EXPECT_FALSE(ed25519_verify_strict(pub, from_hex(c.msg), sig));
  }
  // The neutral point as key, R neutral and S = 0 satisfies the lenient
  // equation for every message.
  Key32 neutral{};
  // The neutral point is (0, 1), and a point is encoded as its y in little-endian order, hence a
  // first byte of 1 and zeros after it. R in the forged signature uses the same encoding, and its
  // S half stays zero.
  neutral[0] = 1;
  Signature forged{};
  forged[0] = 1;
  EXPECT_FALSE(ed25519_verify_strict(neutral, bytes("anything"), forged));
  EXPECT_FALSE(ed25519_public_key_valid(neutral));
  Key32 no_point{};
  no_point[0] = 2;  // y = 2 has no x on the curve
  EXPECT_FALSE(ed25519_public_key_valid(no_point));
  EXPECT_FALSE(ed25519_verify_strict(no_point, bytes("m"), forged));
}

TEST(CryptoEd25519, GeneratedKeySignsAndVerifies) {
  auto kp = ed25519_generate();
  // The returned seed alone must be enough to rebuild the public key, since a seed is all that
  // ed25519_from_seed takes.
  EXPECT_EQ(ed25519_from_seed(kp.seed).public_key, kp.public_key);
  auto msg = bytes("a message of some length");
  auto sig = ed25519_sign(kp.seed, msg);
  EXPECT_TRUE(ed25519_verify(kp.public_key, msg, sig));
  EXPECT_NE(ed25519_generate().public_key, kp.public_key);
}

// ---- ChaCha20-Poly1305: RFC 8439 section 2.8.2 ----

constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";
// The key, the additional data and the plaintext are shared with the XChaCha20 tests further down;
// only the nonce differs there, and with it the output.
constexpr std::string_view kAeadKey = "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f";
constexpr std::string_view kAad = "50515253c0c1c2c3c4c5c6c7";
constexpr std::string_view kRfc8439Nonce = "070000004041424344454647";
constexpr std::string_view kRfc8439Cipher =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
    "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
    "6116";
constexpr std::string_view kRfc8439Tag = "1ae10b594f09e26a7e902ecbd0600691";

// GoogleTest builds a new fixture for each TEST_F, so a test may use up, or even move from, aead
// without affecting the others.
class CryptoChachaPoly : public ::testing::Test {
 protected:
  ChaChaPoly aead{secret(kAeadKey)};
  std::array<uint8_t, 12> nonce = arr<12>(kRfc8439Nonce);
  std::vector<uint8_t> aad = from_hex(kAad);

  // Seals the RFC plaintext and checks the RFC ciphertext and tag.
  void expect_rfc_vector(ChaChaPoly& c) {
    auto data = bytes(kSunscreen);
    std::array<uint8_t, 16> tag{};
    c.seal_in_place(nonce, aad, data, tag);
    EXPECT_EQ(data, from_hex(kRfc8439Cipher));
    EXPECT_EQ(tag, arr<16>(kRfc8439Tag));
    // A fatal failure here returns from this helper only; the calling test carries on.
    ASSERT_TRUE(c.open_in_place(nonce, aad, data, tag));
    EXPECT_EQ(data, bytes(kSunscreen));
  }
};

TEST_F(CryptoChachaPoly, Rfc8439Vector) { expect_rfc_vector(aead); }

TEST_F(CryptoChachaPoly, TamperedCiphertextTagOrAadFails) {
  const auto cipher = from_hex(kRfc8439Cipher);
  const auto tag = arr<16>(kRfc8439Tag);
  const std::vector<uint8_t> zeros(cipher.size(), 0);
  // The first byte, one in the middle and the last. With 114 bytes, the last falls in the second,
  // partly filled 64-byte ChaCha20 block.
  for (size_t i : {size_t{0}, size_t{57}, cipher.size() - 1}) {
    auto data = cipher;
    data[i] ^= 0x01;
    EXPECT_FALSE(aead.open_in_place(nonce, aad, data, tag)) << "cipher byte " << i;
    EXPECT_EQ(data, zeros) << "unauthenticated plaintext left behind";
  }
  for (size_t i : {size_t{0}, size_t{15}}) {
    auto data = cipher;
    auto bad = tag;
    bad[i] ^= 0x80;
    EXPECT_FALSE(aead.open_in_place(nonce, aad, data, bad)) << "tag byte " << i;
  }
  for (size_t i : {size_t{0}, aad.size() - 1}) {
    auto data = cipher;
    auto bad = aad;
    bad[i] ^= 0x01;
    EXPECT_FALSE(aead.open_in_place(nonce, bad, data, tag)) << "aad byte " << i;
  }
  {
    auto data = cipher;
    auto other = nonce;
    other[11] ^= 1;
    EXPECT_FALSE(aead.open_in_place(other, aad, data, tag)) << "nonce";
    // The failed open above zeroed data, so the ciphertext has to be restored before the next
    // attempt.
    data = cipher;
    EXPECT_FALSE(aead.open_in_place(nonce, {}, data, tag)) << "aad dropped";
  }
  // Failures leave the context usable.
  expect_rfc_vector(aead);
}

// Opening into another buffer gives the plaintext there and leaves the
// ciphertext as it was; a forged tag leaves only zeros in the output.
TEST_F(CryptoChachaPoly, OpenToAnotherBuffer) {
  const auto cipher = from_hex(kRfc8439Cipher);
  auto tag = arr<16>(kRfc8439Tag);
  // The filler 0xEE does not occur in the ASCII plaintext, so a byte that open_to left unwritten
  // would show up. It is filled in again before the forged attempt, so that the zeros found there
  // must come from the failure itself.
  std::vector<uint8_t> out(cipher.size(), 0xEE);
  ASSERT_TRUE(aead.open_to(nonce, aad, cipher, out, tag));
  EXPECT_EQ(out, bytes(kSunscreen));
  EXPECT_EQ(cipher, from_hex(kRfc8439Cipher));
  tag[3] ^= 0x01;
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_FALSE(aead.open_to(nonce, aad, cipher, out, tag));
  EXPECT_EQ(out, std::vector<uint8_t>(cipher.size(), 0));
  expect_rfc_vector(aead);
}

TEST_F(CryptoChachaPoly, ContextReusedForManyPackets) {
  ChaChaPoly other(secret(kAeadKey));
  for (uint32_t i = 0; i < 500; ++i) {
    std::array<uint8_t, 12> n{};
    // Puts the counter into nonce bytes 4 to 7 in little-endian order, so 300 gives 0x2c, 0x01, 0,
    // 0. No two packets in the loop share a nonce, which sealing under one key requires.
    for (int b = 0; b < 4; ++b) n[4 + b] = static_cast<uint8_t>(i >> (8 * b));
    // Lengths climb by 7 and wrap below 1500: packet 214 has 1498 bytes and packet 215 has 5.
    // Short and long packets thus alternate on one context, and only packet 0 is empty.
    std::vector<uint8_t> plain(i * 7 % 1500);
    for (size_t j = 0; j < plain.size(); ++j) plain[j] = static_cast<uint8_t>(j * 31 + i);
    std::vector<uint8_t> pkt_aad(i % 3 == 0 ? 0 : 12, static_cast<uint8_t>(i));
    auto data = plain;
    std::array<uint8_t, 16> tag{};
    aead.seal_in_place(n, pkt_aad, data, tag);
    // An empty payload equals its own ciphertext, so the inequality holds only when there are
    // bytes to encrypt.
    if (!plain.empty()) {
      EXPECT_NE(data, plain) << i;
    }
    // The peer's long-lived context opens it, and so does ours.
    auto copy = data;
    ASSERT_TRUE(other.open_in_place(n, pkt_aad, copy, tag)) << i;
    EXPECT_EQ(copy, plain) << i;
    ASSERT_TRUE(aead.open_in_place(n, pkt_aad, data, tag)) << i;
    EXPECT_EQ(data, plain) << i;
  }
  // After hundreds of packets in both directions, still the exact RFC output.
  expect_rfc_vector(aead);
  // Until this call other has only opened packets; the helper makes it seal for the first time.
  expect_rfc_vector(other);
}

// Short and long payloads take different code paths inside; every length
// on both sides of the switch seals to exactly what a fresh OpenSSL context
// given the key and nonce afresh produces, opens again, and refuses a
// flipped tag bit leaving only zeros.
TEST_F(CryptoChachaPoly, EveryLengthMatchesAFreshOpenSslContext) {
  const auto key = secret(kAeadKey);
  EVP_CIPHER_CTX* ref = EVP_CIPHER_CTX_new();
  ASSERT_NE(ref, nullptr);
  auto reference = [&](const std::array<uint8_t, 12>& n, const std::vector<uint8_t>& ad, std::vector<uint8_t> data,
                       std::array<uint8_t, 16>& tag) {
    // The order is fixed: key and nonce, then additional data (a null output pointer marks it as
    // such), then the payload, then Final, after which the tag can be read. Passing the cipher,
    // key and nonce on each call restarts the context, so nothing carries over from the previous
    // length. Empty parts are skipped, as an empty vector's data pointer may be null.
    int outl = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ref, EVP_chacha20_poly1305(), nullptr, key.data(), n.data()), 1);
    if (!ad.empty()) {
      EXPECT_EQ(EVP_EncryptUpdate(ref, nullptr, &outl, ad.data(), int(ad.size())), 1);
    }
    if (!data.empty()) {
      EXPECT_EQ(EVP_EncryptUpdate(ref, data.data(), &outl, data.data(), int(data.size())), 1);
    }
    uint8_t none[16];
    EXPECT_EQ(EVP_EncryptFinal_ex(ref, none, &outl), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ref, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()), 1);
    return data;
  };
  // Takes every length from 0 to 700, then steps of 37: 737, 774 and so on up to 1070.
  for (size_t len = 0; len <= 1100; len += (len < 700 ? 1 : 37)) {
    std::array<uint8_t, 12> n{};
    for (int b = 0; b < 4; ++b) n[4 + b] = static_cast<uint8_t>(len >> (8 * b));
    std::vector<uint8_t> plain(len);
    for (size_t j = 0; j < len; ++j) plain[j] = static_cast<uint8_t>(j * 131 + len);
    // Additional data runs from 0 to 69 bytes, independent enough of the payload to end at many
    // offsets within a 16-byte Poly1305 block: length 69 gets 69 bytes, 70 gets none, 71 gets one.
    const std::vector<uint8_t> ad(len % 5 == 0 ? 0 : len % 70, static_cast<uint8_t>(len));
    std::array<uint8_t, 16> want_tag{};
    const auto want = reference(n, ad, plain, want_tag);
    auto data = plain;
    std::array<uint8_t, 16> tag{};
    aead.seal_in_place(n, ad, data, tag);
    ASSERT_EQ(data, want) << len;
    ASSERT_EQ(tag, want_tag) << len;
    std::vector<uint8_t> out(len, 0xEE);
    ASSERT_TRUE(aead.open_to(n, ad, data, out, tag)) << len;
    ASSERT_EQ(out, plain) << len;
    ASSERT_TRUE(aead.open_in_place(n, ad, data, tag)) << len;
    ASSERT_EQ(data, plain) << len;
    // data holds plaintext again after the open above, so the forged attempt starts from the
    // reference ciphertext.
    auto sealed = want;
    // The flipped byte moves with the length, so the loop reaches all 16 bytes of the tag.
    tag[len % 16] ^= 0x04;
    ASSERT_FALSE(aead.open_in_place(n, ad, sealed, tag)) << len;
    ASSERT_EQ(sealed, std::vector<uint8_t>(len, 0)) << len;
  }
  EVP_CIPHER_CTX_free(ref);
}

TEST_F(CryptoChachaPoly, EmptyPayloadAndMovedContext) {
  std::vector<uint8_t> empty;
  std::array<uint8_t, 16> tag{};
  // With no payload the tag still authenticates the additional data, and a changed tag must be
  // refused even though there is nothing to decrypt.
  aead.seal_in_place(nonce, aad, empty, tag);
  EXPECT_TRUE(aead.open_in_place(nonce, aad, empty, tag));
  tag[0] ^= 1;
  EXPECT_FALSE(aead.open_in_place(nonce, aad, empty, tag));

  // From here on aead is moved-from and is only destroyed, along with the fixture.
  ChaChaPoly moved(std::move(aead));
  expect_rfc_vector(moved);
  // assigned already owns a context under another key, so the move assignment has to replace it
  // rather than fill an empty object.
  ChaChaPoly assigned(secret("0000000000000000000000000000000000000000000000000000000000000000"));
  assigned = std::move(moved);
  expect_rfc_vector(assigned);
}

// ---- XChaCha20-Poly1305: draft-irtf-cfrg-xchacha section A.3.1 ----

constexpr std::string_view kXNonce = "404142434445464748494a4b4c4d4e4f5051525354555657";
// The last piece is the 16-byte tag; the 114 bytes before it are the encrypted text, 130 in all.
constexpr std::string_view kXCipher =
    "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216"
    "cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c68b13"
    "b52e"
    "c0875924c1c7987947deafd8780acf49";

TEST(CryptoXChacha, DraftVector) {
  auto key = secret(kAeadKey);
  auto nonce = arr<24>(kXNonce);
  auto aad = from_hex(kAad);
  auto plain = bytes(kSunscreen);
  std::vector<uint8_t> out(plain.size() + 16);
  xchacha_seal(key, nonce, aad, plain, out);
  EXPECT_EQ(out, from_hex(kXCipher));

  std::vector<uint8_t> back(plain.size());
  ASSERT_TRUE(xchacha_open(key, nonce, aad, out, back));
  EXPECT_EQ(back, plain);
}

TEST(CryptoXChacha, TamperedOrShortInputFails) {
  auto key = secret(kAeadKey);
  auto nonce = arr<24>(kXNonce);
  auto aad = from_hex(kAad);
  const auto cipher = from_hex(kXCipher);
  std::vector<uint8_t> back(cipher.size() - 16);
  // For these 130 bytes the indexes are 0, 113 and 129: the first and last bytes of the data and
  // the last byte of the tag.
  for (size_t i : {size_t{0}, cipher.size() - 17, cipher.size() - 1}) {
    auto bad = cipher;
    bad[i] ^= 0x01;
    EXPECT_FALSE(xchacha_open(key, nonce, aad, bad, back)) << i;
  }
  auto bad_aad = aad;
  bad_aad[3] ^= 1;
  EXPECT_FALSE(xchacha_open(key, nonce, bad_aad, cipher, back));
  // Fifteen bytes cannot hold a tag, so no plaintext length exists and the call has to refuse
  // before working one out.
  EXPECT_FALSE(xchacha_open(key, nonce, aad, std::span(cipher).first(15), back));
  // Just a tag: the empty plaintext.
  std::vector<uint8_t> tag_only(16);
  xchacha_seal(key, nonce, {}, {}, tag_only);
  // An empty output span is large enough here, since 16 - 16 leaves no plaintext bytes to write.
  EXPECT_TRUE(xchacha_open(key, nonce, {}, tag_only, std::span<uint8_t>()));
}

}  // namespace
}  // namespace orv::crypto
