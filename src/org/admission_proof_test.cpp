/*
 * Tests the proof's byte layout, the decoders' refusals, the intent material and digests, and what
 * the signature covers. The fixture supplies an acting org, a provider org and a member, and its
 * proof helper builds an unsigned unary proof without a grant that each test then extends.
 * Expected layouts are written out by hand or computed by a separate Python script, so an error
 * made alike in encode and decode would still show.
 */
#include "org/admission_proof.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/hash.h"
#include "common/hex.h"
#include "identity/test_python.h"
#include "org/test_support.h"

namespace orv::org {
namespace {

class AdmissionProofs : public ::testing::Test {
 protected:
  testing::TestOrg org, provider_org;
  testing::TestMember member;
  OrgAdmissionProof proof() {
    OrgAdmissionProof p;
    p.membership = org.cert(member.id());
    p.dispatcher = org.dispatcher(member.id());
    // Needs 37 bits, so its LEB128 form takes six bytes; the offsets from 346 on in the encoding
    // test depend on that length.
    p.expires_at_ns = 0x1234567890ULL;
    // Filler, not a real signature: encoding and decoding do not verify it.
    p.signature.fill(0x5C);
    return p;
  }
};

TEST_F(AdmissionProofs, EncodingFollowsTheCompactForm) {
  OrgAdmissionProof p = proof();
  auto value = *p.encode();
  // 9c 01 | 156 | b9 01 | 185 | 00 | leb128(expires, 6 bytes) | 40 | 64
  ASSERT_EQ(value.size(), 2 + 156 + 2 + 185 + 1 + 6 + 1 + 64);
  // 156 is 28 + 1 * 128, so LEB128 gives 0x1C with the continuation bit set, 0x9C, then 0x01.
  EXPECT_EQ(value[0], 0x9C);
  EXPECT_EQ(value[1], 0x01);
  // The second record's prefix sits at 2 + 156 = 158; 185 is 57 + 128, hence 0xB9 0x01.
  EXPECT_EQ(value[158], 0xB9);
  EXPECT_EQ(value[159], 0x01);
  // The option tag follows the dispatcher grant, at 158 + 2 + 185 = 345.
  EXPECT_EQ(value[345], 0x00);
  EXPECT_EQ(hex::encode(std::span(value).subspan(346, 6)), "90f1d9a2a302");
  EXPECT_EQ(value[352], 0x40);
  EXPECT_EQ(*OrgAdmissionProof::decode_unary(value), p);
  p.grant = provider_org.grant(org.id(), "svc");
  auto with_grant = *p.encode();
  EXPECT_EQ(with_grant[345], 0x01);
  // 318 is 62 + 2 * 128, hence 0xBE 0x02.
  EXPECT_EQ(with_grant[346], 0xBE);
  EXPECT_EQ(with_grant[347], 0x02);
  EXPECT_EQ(*OrgAdmissionProof::decode_unary(with_grant), p);
  p.stream = StreamBinding{3, {}};
  p.stream->session_binding.fill(0xEE);
  auto stream = *p.encode();
  // One shape byte and 32 binding bytes, with no length prefix for either.
  EXPECT_EQ(stream.size(), with_grant.size() + 33);
  EXPECT_EQ(*OrgAdmissionProof::decode_stream(stream), p);
}

TEST_F(AdmissionProofs, DecodersRefuseMalformedValues) {
  auto unary = *proof().encode();
  auto trailing = unary;
  trailing.push_back(0x77);
  auto u = OrgAdmissionProof::decode_unary(trailing);
  ASSERT_TRUE(u);  // the unary form ignores what follows
  EXPECT_FALSE(u->stream);
  EXPECT_FALSE(OrgAdmissionProof::decode_stream(unary));  // too short for shape and binding
  OrgAdmissionProof s = proof();
  s.stream = StreamBinding{1, {}};
  auto stream = *s.encode();
  stream.push_back(0);
  EXPECT_FALSE(OrgAdmissionProof::decode_stream(stream));
  // The value is 417 bytes, so this tries 60 prefixes, from empty up to 413 bytes. The cuts land
  // in records, prefixes and the signature alike.
  for (size_t cut = 0; cut < unary.size(); cut += 7) {
    EXPECT_FALSE(OrgAdmissionProof::decode_unary(std::span(unary).first(cut))) << cut;
  }
  auto bad_tag = unary;
  bad_tag[345] = 2;
  EXPECT_FALSE(OrgAdmissionProof::decode_unary(bad_tag));
  auto short_cert = unary;
  // Only the prefix changes: 0x9B 0x01 reads as 27 + 128 = 155, so the membership decoder gets one
  // byte too few.
  short_cert[0] = 0x9B;  // a 155-byte membership
  EXPECT_FALSE(OrgAdmissionProof::decode_unary(short_cert));
}

// The digest material against a layout written independently in Python,
// and the digest against b3sum's key-derivation mode.
TEST_F(AdmissionProofs, IntentMaterialAndDigests) {
  OrgAdmissionProof p = proof();
  Digest32 request_digest;
  request_digest.fill(0x0D);
  const EntityId provider = testing::TestMember().id();
  // The call id has eight different bytes, so a wrong byte order would show: little-endian puts 08
  // first, at offset 128.
  OrgCall call = intent_for(p, provider_org.id(), provider, 0x0102030405060708ULL, capability_id("svc"),
                            request_digest);
  EXPECT_EQ(call.grant_hash, Digest32{});
  EXPECT_EQ(call.acting_org, org.id());
  EXPECT_EQ(call.membership_hash, hash::blake3(p.membership.encode()));
  auto h = [](auto bytes) { return hex::encode(std::span<const uint8_t>(bytes.data(), bytes.size())); };
  // The script takes the ids and hashes from the call as inputs, so it checks order, offsets and
  // byte order, not how those hashes were made; the membership hash is compared separately above.
  // The bytes(32) term is the absent grant's hash. It needs b3sum to be runnable.
  std::string script =
      "import struct, subprocess, sys\n"
      "m = bytes.fromhex('" + h(call.acting_org.bytes) + "') + bytes.fromhex('" + h(call.entity.bytes) + "')"
      " + bytes.fromhex('" + h(call.provider_org.bytes) + "') + bytes.fromhex('" + h(call.provider.bytes) + "')"
      " + struct.pack('<Q', 0x0102030405060708) + bytes.fromhex('" + h(call.capability) + "')"
      " + struct.pack('<Q', " + std::to_string(p.expires_at_ns) + ") + bytes.fromhex('" + h(call.membership_hash) +
      "') + bytes.fromhex('" + h(call.dispatcher_hash) + "') + bytes(32) + bytes([0x0d]) * 32\n"
      "s = m + bytes([2]) + bytes([0xee]) * 32\n"
      "def d(ctx, x):\n"
      "  r = subprocess.run(['b3sum', '--derive-key', ctx, '--no-names'], input=x, capture_output=True, check=True)\n"
      "  return r.stdout.decode().split()[0]\n"
      "sys.stdout.write(m.hex() + ' ' + d('" + std::string(org_call_label()) + "', m) + ' ' + s.hex() + ' ' + d('" +
      std::string(org_stream_call_label()) + "', s))\n";
  std::istringstream out(identity::testing::run_python(script));
  std::string material, digest, stream_material, stream_digest;
  // The script prints four values separated by spaces, in this order.
  out >> material >> digest >> stream_material >> stream_digest;
  EXPECT_EQ(hex::encode(call.material()), material);
  EXPECT_EQ(call.material().size(), 304u);
  EXPECT_EQ(hex::encode(call.digest()), digest);
  Digest32 binding;
  binding.fill(0xEE);
  OrgStreamCall stream{call, StreamBinding{2, binding}};
  EXPECT_EQ(stream.material().size(), 337u);
  EXPECT_EQ(hex::encode(stream.material()), stream_material);
  EXPECT_EQ(hex::encode(stream.digest()), stream_digest);
}

TEST_F(AdmissionProofs, SignatureCoversTheGrantHash) {
  OrgAdmissionProof p = proof();
  Digest32 rd{};
  OrgCall without = intent_for(p, provider_org.id(), member.id(), 1, capability_id("svc"), rd);
  // Signed while the grant hash is still zero; the same signature is then checked against an
  // intent with a grant.
  p.signature = member.key->sign(without.digest());
  EXPECT_TRUE(verify_signature(member.id(), intent_digest(p, without), p.signature));
  p.grant = provider_org.grant(org.id(), "svc");
  OrgCall with = intent_for(p, provider_org.id(), member.id(), 1, capability_id("svc"), rd);
  EXPECT_NE(with.grant_hash, Digest32{});
  // Both intents differ only in the grant hash, so the failure can come from nothing else.
  EXPECT_FALSE(verify_signature(member.id(), intent_digest(p, with), p.signature));
  EntityId not_a_key;
  not_a_key.bytes.fill(0xFF);
  EXPECT_FALSE(verify_signature(not_a_key, without.digest(), p.signature));
}

}  // namespace
}  // namespace orv::org
