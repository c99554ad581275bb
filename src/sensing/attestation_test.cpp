/*
 * Pins the signing digest, signature and wire bytes of sensing attestations to fixed vectors, then
 * probes the edges of encoding and decoding. A fixed key pair and one sample attestation feed the
 * tests, which sign it, encode it and decode it again or expect a refusal. The hand-written wire
 * bytes serve twice: as the expected encoding and as the good message that the refusal cases
 * damage at known offsets. A changed sample value therefore needs new vectors and may shift those
 * offsets.
 */
#include "sensing/attestation.h"

#include <gtest/gtest.h>

#include "identity/entity_keypair.h"
#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::cat;
using testing::filled;
using testing::hex_of;
using testing::repeat;
using testing::unhex;

// The seed is the bytes 1 to 32, so the same keys come out in each run. The public key, node id
// and signature constants below hold for this seed alone.
identity::EntityKeypair fixed_keypair() {
  std::array<uint8_t, 32> seed;
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i + 1);
  return identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
}

SensingAttestation vector_attestation(uint64_t producer) {
  SensingAttestation a;
  a.interest_digest = filled(0x22);
  a.producer = producer;
  a.epoch = 7;
  a.name = "t";
  a.generation = 3;
  a.verdict = Verdict::kNegative;
  // Detail 300 needs two varint bytes, ac 02 (0x2c + 2 * 128), so the vector also covers a
  // multi-byte detail. Validity stays unset and shows on the wire as a single 0.
  a.status = {1, 300};
  a.sequence = 9;
  a.interval = Duration{1, 500'000'000};
  a.owner_root = filled(0x33);
  return a;
}

// The digest, node id and signature were computed apart from this code:
// the signed bytes written out by hand, `b3sum --derive-key` over them, the
// node id with Python's BLAKE2s and the signature with another Ed25519
// library from the same seed.
constexpr std::string_view kPublicKey = "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664";
constexpr uint64_t kNodeId = 15875711535468063570ull;
constexpr std::string_view kDigest = "48444076f3ed832a583afbe2cac6917b6c70cd922213993264a17f3216ecf43e";
constexpr std::string_view kSignature =
    "6c80c7afa56a606d3d4ffea80984381d85c5db9b7396e28435cd3e92221b41b0"
    "902dee9b20a08f010d31fee955e86ba72a8911c95c05a0744d8a386edfdc1a0d";

// Fixed-size fields carry their length first: 0x20 for 32 bytes, 0x40 for the 64-byte signature.
// The node id fills ten varint bytes, and the period is 1 second followed by 500,000,000
// nanoseconds.
std::vector<uint8_t> vector_wire() {
  return cat({
      cat({{0x20}, repeat(0x22, 32)}),     // subject
      unhex("d2d694a1f4f0f6a8dc01"),       // origin
      unhex("07"),                         // origin epoch
      unhex("01 74"),                      // name "t"
      unhex("03"),                         // origin counter
      unhex("01"),                         // class: negative
      unhex("01 ac02"),                    // state 1, detail 300
      unhex("00"),                         // window absent
      unhex("09"),                         // sequence
      unhex("01 80cab5ee01"),              // period 1.5 s
      cat({{0x20}, repeat(0x33, 32)}),     // owner root
      cat({{0x40}, unhex(kSignature)}),    // signature
  });
}

TEST(SensingAttestation, SigningDigestAndSignatureMatchIndependentVectors) {
  auto kp = fixed_keypair();
  ASSERT_EQ(hex_of(kp.entity_id().bytes), kPublicKey);
  ASSERT_EQ(kp.node_id(), kNodeId);
  auto a = vector_attestation(kNodeId);
  EXPECT_EQ(hex_of(a.signing_digest()), kDigest);
  auto signed_a = sign_attestation(a, kNodeId, kp);
  ASSERT_TRUE(signed_a.has_value());
  EXPECT_EQ(hex_of(signed_a->signature), kSignature);
  EXPECT_TRUE(signed_a->verify(kp.entity_id()));

  auto wire = signed_a->encode();
  ASSERT_TRUE(wire.has_value());
  EXPECT_EQ(*wire, vector_wire());
  auto back = SignedSensingAttestation::decode(vector_wire());
  ASSERT_TRUE(back.has_value()) << wire_refusal_text(back.error());
  EXPECT_EQ(*back, *signed_a);

  auto tampered = *back;
  // The sequence is part of the signed bytes, so moving it from 9 to 10 must void the signature.
  tampered.attestation.sequence += 1;
  EXPECT_FALSE(tampered.verify(kp.entity_id()));
}

TEST(SensingAttestation, DigestSeparatesEveryForm) {
  auto base = vector_attestation(1);
  auto with = [&](auto&& change) {
    auto a = base;
    change(a);
    return a.signing_digest();
  };
  EXPECT_NE(with([](auto& a) { a.status = {2, 0}; }), with([](auto& a) { a.status = {3, 0}; }));
  EXPECT_NE(with([](auto& a) { a.status = {1, 0}; }), with([](auto& a) { a.status = {0, 0}; }));
  // A validity of zero length is present and one left out is absent; the digest must tell them
  // apart.
  EXPECT_NE(with([](auto& a) { a.validity = Duration{}; }), with([](auto& a) { a.validity = std::nullopt; }));
  // A detail outside kind 1 is not part of what is signed, and kinds above 5 are 4.
  EXPECT_EQ(with([](auto& a) { a.status = {2, 77}; }), with([](auto& a) { a.status = {2, 0}; }));
  EXPECT_EQ(with([](auto& a) { a.status = {9, 0}; }), with([](auto& a) { a.status = {4, 0}; }));
  auto zero = base;
  zero.interval = {};
  auto input = zero.signing_input();
  // interval: 16 zero bytes before the 32-byte owner root.
  EXPECT_EQ(std::vector<uint8_t>(input.end() - 48, input.end() - 32), repeat(0, 16));
}

TEST(SensingAttestation, HighStatusCodesAreWrittenAsFour) {
  auto kp = fixed_keypair();
  auto a = vector_attestation(kp.node_id());
  // Kind 9 is folded to 4, and detail 5 is dropped because only kind 1 carries one. The signature
  // still holds after decoding because the digest folds the status in the same way.
  a.status = {9, 5};
  auto s = sign_attestation(a, kp.node_id(), kp);
  ASSERT_TRUE(s);
  auto wire = s->encode();
  ASSERT_TRUE(wire);
  auto back = SignedSensingAttestation::decode(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->attestation.status, (AttestationStatus{4, 0}));
  // What was signed is what arrives.
  EXPECT_TRUE(back->verify(kp.entity_id()));
}

TEST(SensingAttestation, SigningRefusals) {
  auto kp = fixed_keypair();
  auto other = vector_attestation(kp.node_id() + 1);
  auto r = sign_attestation(other, kp.node_id(), kp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AttestationSignError{AttestationSignError::Kind::kNotOwnProducer, kp.node_id() + 1,
                                             kp.node_id()}));
  auto public_only = identity::EntityKeypair::from_public(kp.entity_id());
  auto mine = vector_attestation(kp.node_id());
  auto r2 = sign_attestation(mine, kp.node_id(), public_only);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, AttestationSignError::Kind::kNoSigningKey);
}

TEST(SensingAttestation, DecodeRefusals) {
  auto good = vector_wire();
  // The subject ends at byte 33 (length byte plus 32), so the rest of the message stays intact
  // behind the shortened one.
  auto subject31 = cat({{0x1F}, repeat(0x22, 31), std::vector<uint8_t>(good.begin() + 33, good.end())});
  auto sig63 = cat({std::vector<uint8_t>(good.begin(), good.end() - 65), {0x3F}, repeat(1, 63)});
  auto class3 = good;
  // Subject 33, origin 10, epoch 1, name 2 and counter 1 put the class byte at offset 47. The
  // state follows at 48, its two detail bytes at 49 and 50, and the window tag at 51, which is
  // class_at + 4.
  size_t class_at = 33 + 10 + 1 + 2 + 1;
  ASSERT_EQ(class3[class_at], 0x01);
  class3[class_at] = 3;
  auto state6 = good;
  state6[class_at + 1] = 6;
  auto window2 = good;
  window2[class_at + 4] = 2;
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    WireRefusal why;
  } cases[] = {
      {"subject 31", subject31, WireRefusal::kBadLength},
      {"signature 63", sig63, WireRefusal::kBadLength},
      {"class 3", class3, WireRefusal::kBadVariant},
      {"state 6", state6, WireRefusal::kBadVariant},
      {"window tag 2", window2, WireRefusal::kBadOption},
      {"trailing", cat({good, {0}}), WireRefusal::kTrailingBytes},
      {"short", std::vector<uint8_t>(good.begin(), good.end() - 1), WireRefusal::kTruncated},
      {"4097 bytes", repeat(0, 4097), WireRefusal::kTooLong},
  };
  for (const auto& tc : cases) {
    auto r = SignedSensingAttestation::decode(tc.bytes);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error(), tc.why) << tc.name;
  }
}

TEST(SensingAttestation, SizeLimit) {
  auto kp = fixed_keypair();
  auto a = vector_attestation(kp.node_id());
  a.name.clear();
  auto empty = sign_attestation(a, kp.node_id(), kp)->encode();
  ASSERT_TRUE(empty);
  size_t fixed = empty->size() - 1;  // one length byte for the empty name
  // The other fields take 155 bytes, so the name gets 4096 - 155 - 2 = 3939 characters. A length
  // from 128 to 16383 takes two varint bytes, hence the 2.
  a.name.assign(4096 - fixed - 2, 'n');  // two length bytes from here on
  auto at_limit = sign_attestation(a, kp.node_id(), kp)->encode();
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 4096u);
  EXPECT_TRUE(SignedSensingAttestation::decode(*at_limit).has_value());
  a.name.push_back('n');
  auto over = sign_attestation(a, kp.node_id(), kp)->encode();
  ASSERT_FALSE(over);
  // The refusal carries the size the message would have had.
  EXPECT_EQ(over.error(), 4097u);
}

}  // namespace
}  // namespace orv::sensing
