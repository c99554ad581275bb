/*
 * Checks the encoders, decoders, signatures and error texts of the enrollment records against
 * fixed hex and text vectors. Small helpers rebuild the root, nonce, device key and invite that
 * the vectors hold, so the layout tests compare the library's output with bytes it did not make,
 * then decode them again. The edge tests cut a good record or patch a length at a fixed offset and
 * expect one exact detail in the message. A change to a field's place or width therefore needs new
 * vectors and new offsets here. Only the into_chain test draws random keys and reads the clock.
 */
#include "sdk/enrollment_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex.h"
#include "common/le.h"
#include "identity/entity_keypair.h"

namespace orv::sdk {
namespace {

using identity::DelegationChain;
using identity::EntityKeypair;

// Written independently with Python's struct and base64 modules from the
// record layouts (root 00..1f, nonce 64..73, expiry 0x0102030405060708,
// device key from seed 07 x 32, signatures by the cryptography package).
constexpr std::string_view kInviteEmpty =
    "4f4d4931000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f6465666768696a6b6c6d6e6f7071"
    "7273080706050403020100000000";
// The 64 record bytes give 86 base64 characters: 21 groups of three make 84, and the one byte left
// over makes two more. With the 11-character prefix the text is 97 long.
constexpr std::string_view kInviteEmptyText =
    "orv-invite:T01JMQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fZGVmZ2hpamtsbW5vcHFycwgHBgUEAwIBAAAAAA";
// The rendezvous is 82 bytes (15 for the address and its bar, 64 hex digits, 3 for the ending), so
// its length field reads 52 00 00 00.
constexpr std::string_view kInviteRv =
    "4f4d4931000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f6465666768696a6b6c6d6e6f7071"
    "72730807060504030201520000003132372e302e302e313a343030307c616261626162616261626162616261626162616261"
    "626162616261626162616261626162616261626162616261626162616261626162616261626162616261627c3432";
constexpr std::string_view kInviteRvText =
    "orv-invite:T01JMQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fZGVmZ2hpamtsbW5vcHFycwgHBgUEAwIBUgAAADEyN"
    "y4wLjAuMTo0MDAwfGFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiYWJhYmFiY"
    "WJ8NDI";
constexpr std::string_view kJoinEmpty =
    "4f4d4a31ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c6465666768696a6b6c6d6e6f7071"
    "7273000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f198a5f96f6100540411e313a3ef78961"
    "b35be3b4eb61db708257bf263a5a48b031e46e6ec3872bcc72f3a4b0845db87f0c17fd1a0cf2b909065a45e69928970b0000"
    "000000000000";
constexpr std::string_view kJoinPayloadTags =
    "6f72762d6d6573682d656e726f6c6c6d656e742d6a6f696e2d726571756573742d763120000000ea4a6c63e29c520abef550"
    "7b132ec5f9954776aebebe7b92421eea691446d22c0a0000006b69746368656e2d7069020000000500000061726d36340500"
    "0000636166c3a96465666768696a6b6c6d6e6f7071727320000000000102030405060708090a0b0c0d0e0f10111213141516"
    "1718191a1b1c1d1e1f";
// Also the base record of AnyChangedSignedFieldFailsVerify, whose edits need a non-empty name and
// two different tags.
constexpr std::string_view kJoinTags =
    "4f4d4a31ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c6465666768696a6b6c6d6e6f7071"
    "7273000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1fd37190c802cd6f07245cd9f1e8fd1551"
    "7e190209d9716b6648cbd9630cbb1dcbcc7ee9fdbd668ca892d3e6b0a34c58a155179123ee02ba62489d7772b16f68090a00"
    "00006b69746368656e2d7069020000000500000061726d363405000000636166c3a9";
// The same 170 bytes are repeated inside kRenewal and kOutcomeAdmitted behind a length of aa 00 00
// 00, so the three must change together.
constexpr std::string_view kChain =
    "0105121f2c394653606d7a8794a1aebbc8d5e2effc091623303d4a5764717e8b98a5b2bfccd9e6f3000d1a2734414e5b6875"
    "828f9ca9b6c3d0ddeaf704111e2b3845525f6c798693a0adbac7d4e1eefb0815222f3c495663707d8a97a4b1becbd8e5f2ff"
    "0c192633404d5a6774818e9ba8b5c2cfdce9f603101d2a3744515e6b7885929facb9c6d3e0edfa0714212e3b4855626f7c89"
    "96a3b0bdcad7e4f1fe0b1825323f4c596673808d";
constexpr std::string_view kRenewal =
    "4f4d5231ea4a6c63e29c520abef5507b132ec5f9954776aebebe7b92421eea691446d22c000102030405060708090a0b0c0d"
    "0e0f101112131415161718191a1b1c1d1e1f00f1536500000000e7cac80d4efb296bdcb66e431b96f8a1a3aecec356b721be"
    "6c60dc9995e7df7f5c400abfe417744c881dfe4b2333ff008e647a1ceeb821219fc707d332f81800aa0000000105121f2c39"
    "4653606d7a8794a1aebbc8d5e2effc091623303d4a5764717e8b98a5b2bfccd9e6f3000d1a2734414e5b6875828f9ca9b6c3"
    "d0ddeaf704111e2b3845525f6c798693a0adbac7d4e1eefb0815222f3c495663707d8a97a4b1becbd8e5f2ff0c192633404d"
    "5a6774818e9ba8b5c2cfdce9f603101d2a3744515e6b7885929facb9c6d3e0edfa0714212e3b4855626f7c8996a3b0bdcad7"
    "e4f1fe0b1825323f4c596673808d";
constexpr std::string_view kOutcomeRejected =
    "4f4d4f310102002a0000006e6f206f75747374616e64696e6720696e76697465206d61746368657320746869732072657175"
    "657374";
constexpr std::string_view kOutcomeAdmitted =
    "4f4d4f3100aa0000000105121f2c394653606d7a8794a1aebbc8d5e2effc091623303d4a5764717e8b98a5b2bfccd9e6f300"
    "0d1a2734414e5b6875828f9ca9b6c3d0ddeaf704111e2b3845525f6c798693a0adbac7d4e1eefb0815222f3c495663707d8a"
    "97a4b1becbd8e5f2ff0c192633404d5a6774818e9ba8b5c2cfdce9f603101d2a3744515e6b7885929facb9c6d3e0edfa0714"
    "212e3b4855626f7c8996a3b0bdcad7e4f1fe0b1825323f4c596673808d";

std::vector<uint8_t> unhex(std::string_view s) { return *hex::decode(s); }

// The bytes count from 0 to 31 and no two are equal, so a shifted or reversed root cannot match a
// vector.
EntityId test_root() {
  EntityId r;
  for (size_t i = 0; i < 32; ++i) r.bytes[i] = static_cast<uint8_t>(i);
  return r;
}
// Bytes 100 to 115 (0x64 to 0x73) share no value with the root's 0 to 31, so swapped or
// overlapping fields show up at once.
InviteNonce test_nonce() {
  InviteNonce n;
  for (size_t i = 0; i < 16; ++i) n[i] = static_cast<uint8_t>(100 + i);
  return n;
}
// A fixed seed gives the same key on each run, and ed25519 signing is deterministic, so whole
// signed records can be compared byte for byte.
EntityKeypair test_device() {
  std::array<uint8_t, 32> seed;
  seed.fill(7);
  return EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
}
// The expiry has eight different bytes and so exposes the byte order: 0x0102030405060708 is stored
// as 08 07 06 05 04 03 02 01. The tests here do not compare it with the clock.
InviteToken test_invite(std::string rendezvous) {
  return InviteToken{test_root(), test_nonce(), 0x0102030405060708ULL, std::move(rendezvous)};
}

TEST(EnrollmentInvite, MatchesIndependentBytesAndText) {
  const InviteToken empty = test_invite("");
  EXPECT_EQ(empty.to_bytes(), unhex(kInviteEmpty));
  EXPECT_EQ(empty.to_bytes().size(), 64u);
  EXPECT_EQ(empty.encode(), kInviteEmptyText);
  std::string key_hex;
  for (int i = 0; i < 32; ++i) key_hex += "ab";
  const InviteToken rv = test_invite("127.0.0.1:4000|" + key_hex + "|42");
  EXPECT_EQ(rv.to_bytes(), unhex(kInviteRv));
  EXPECT_EQ(rv.encode(), kInviteRvText);
  for (const InviteToken& t : {empty, rv}) {
    EXPECT_EQ(*InviteToken::from_bytes(t.to_bytes()), t);
    EXPECT_EQ(*InviteToken::decode(t.encode()), t);
  }
  // The text is the prefix and the base64 alone: white space around it,
  // ASCII or Unicode, is no part of it.
  for (std::string pad : {" ", "\n", "\t\r\n", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x83"}) {
    // The prefix must start at the first character, so leading space fails before any base64 is
    // looked at. Trailing space gets past the prefix and fails as a symbol outside the alphabet,
    // hence the two different messages.
    auto before = InviteToken::decode(pad + std::string(kInviteEmptyText));
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().message, "malformed invite token: missing orv-invite: prefix");
    auto after = InviteToken::decode(std::string(kInviteEmptyText) + pad);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "malformed invite token: invalid base64");
  }
}

// The cuts follow the field offsets: root at 4, nonce at 36, expiry at 52, rendezvous length at
// 60, its text at 64. Each field is tried with none of its bytes and with all but the last.
TEST(EnrollmentInvite, DecoderDetailsAtTheirEdges) {
  const std::vector<uint8_t> good = unhex(kInviteEmpty);
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  // Overwrites the rendezvous length at offset 60 and appends `extra` bytes, so the declared and
  // the real size can differ. with_len(2, 3) leaves one x unread and gives trailing bytes;
  // with_len(1, 0) asks for a byte that is not there.
  auto with_len = [&](uint32_t len, size_t extra) {
    auto b = good;
    le::put32(b.data() + 60, len);
    b.resize(b.size() + extra, 'x');
    return b;
  };
  auto bad_magic = good;
  bad_magic[3] = '2';
  // One byte is declared and one is present, so only the content can fail: 0xFF occurs in no valid
  // UTF-8.
  auto bad_utf8 = with_len(1, 1);
  bad_utf8.back() = 0xFF;
  struct Case {
    std::vector<uint8_t> bytes;
    std::string detail;
  };
  // The detail names the first field that cannot be read. The length 0xFFFFFFFF guards the bounds
  // check against wrapping: added to offset 64 in 32 bits it would give 63, which looks as if it
  // fits.
  const std::vector<Case> cases = {
      {{}, "truncated"},
      {cut(3), "truncated"},
      {bad_magic, "bad magic or version"},
      {cut(4), "truncated root"},
      {cut(35), "truncated root"},
      {cut(36), "truncated nonce"},
      {cut(51), "truncated nonce"},
      {cut(52), "truncated expiry"},
      {cut(59), "truncated expiry"},
      {cut(60), "bad rendezvous"},
      {cut(63), "bad rendezvous"},
      {with_len(1, 0), "bad rendezvous"},
      {with_len(0xFFFFFFFF, 3), "bad rendezvous"},
      {bad_utf8, "bad rendezvous"},
      {with_len(0, 1), "trailing bytes"},
      {with_len(2, 3), "trailing bytes"},
  };
  for (const Case& c : cases) {
    auto r = InviteToken::from_bytes(c.bytes);
    ASSERT_FALSE(r) << c.detail << " at " << c.bytes.size();
    EXPECT_EQ(r.error().kind, EnrollmentErrorKind::MalformedInvite);
    EXPECT_EQ(r.error().message, "malformed invite token: " + c.detail) << c.bytes.size();
  }
}

TEST(EnrollmentInvite, TextDecoderDetails) {
  const std::string text(kInviteEmptyText);
  struct Case {
    std::string text;
    std::string detail;
  };
  // The prefix is case-sensitive and includes the colon. Nothing after it is valid base64 for zero
  // bytes, so that case fails only in the record decoder, as does T01JMQ, which is the magic
  // alone. A single T carries 6 bits, too few for a byte. In T01JMQ the last symbol is 16, or
  // 010000, whose low four bits are unused; R is 17, or 010001, and sets one of them.
  const std::vector<Case> cases = {
      {"", "missing orv-invite: prefix"},
      {"orv-invite", "missing orv-invite: prefix"},
      {"ORV-INVITE:" + text.substr(11), "missing orv-invite: prefix"},
      {"orv-invite:", "truncated"},
      {text + "=", "invalid base64"},
      {text.substr(0, text.size() - 2) + "A=", "invalid base64"},
      {"orv-invite:T01JMQ+/", "invalid base64"},
      {"orv-invite:T01JMQ A", "invalid base64"},
      {"orv-invite:T", "invalid base64"},
      // "T01JMR" leaves non-zero bits past the last whole byte.
      {"orv-invite:T01JMR", "invalid base64"},
      {"orv-invite:T01JMQ", "truncated root"},
  };
  for (const Case& c : cases) {
    auto r = InviteToken::decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, "malformed invite token: " + c.detail) << c.text;
  }
}

TEST(EnrollmentJoinRequest, MatchesIndependentBytesAndSignature) {
  // A join record has no rendezvous field, so the "x" leaves no trace in the vectors; the nonce
  // and root are what the request takes from the invite.
  const InviteToken invite = test_invite("x");
  auto empty = JoinRequest::create(test_device(), invite, "", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->to_bytes(), unhex(kJoinEmpty));
  EXPECT_EQ(empty->to_bytes().size(), 156u);
  std::vector<std::string> tags = {"arm64", "caf\xC3\xA9"};
  // The payload is compared on its own because a changed payload would otherwise show only as a
  // different signature, with no hint of which field moved.
  EXPECT_EQ(enrollment_signing_payload(test_device().entity_id(), "kitchen-pi", tags, invite.nonce, invite.root),
            unhex(kJoinPayloadTags));
  auto tagged = JoinRequest::create(test_device(), invite, "kitchen-pi", tags);
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->to_bytes(), unhex(kJoinTags));
  for (const JoinRequest* r : {&*empty, &*tagged}) {
    auto back = JoinRequest::from_bytes(r->to_bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *r);
    EXPECT_TRUE(back->verify());
  }
  // A public-only key cannot sign.
  auto ro = JoinRequest::create(EntityKeypair::from_public(test_device().entity_id()), invite, "", {});
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().kind, identity::TokenErrorKind::ReadOnly);
}

// Each case edits one field and keeps the old signature, so verify() has to rebuild the payload
// from the fields as they now stand and find that it no longer matches.
TEST(EnrollmentJoinRequest, AnyChangedSignedFieldFailsVerify) {
  auto base = *JoinRequest::from_bytes(unhex(kJoinTags));
  ASSERT_TRUE(base.verify());
  std::vector<std::pair<std::string, JoinRequest>> changed;
  // Every edit starts from a fresh copy of `base`, so changes do not add up and a failure points
  // to one field.
  auto add = [&](std::string what, auto&& edit) {
    JoinRequest r = base;
    edit(r);
    changed.emplace_back(std::move(what), std::move(r));
  };
  add("name", [](JoinRequest& r) { r.name[0] ^= 1; });
  add("tag 0", [](JoinRequest& r) { r.tags[0][2] ^= 1; });
  add("tag 1", [](JoinRequest& r) { r.tags[1][0] ^= 1; });
  // The swap keeps the same tags and the same total size, so this catches a payload that ignores
  // tag order.
  add("tag order", [](JoinRequest& r) { std::swap(r.tags[0], r.tags[1]); });
  add("nonce", [](JoinRequest& r) { r.nonce[15] ^= 1; });
  add("root", [](JoinRequest& r) { r.root.bytes[0] ^= 1; });
  add("device", [](JoinRequest& r) { r.device.bytes[5] ^= 1; });
  add("signature", [](JoinRequest& r) { r.signature[63] ^= 1; });
  // An empty tag adds no text, only a higher count and a zero length, so it is caught only if the
  // signed bytes include these.
  add("extra tag", [](JoinRequest& r) { r.tags.push_back(""); });
  for (const auto& [what, r] : changed) {
    auto v = r.verify();
    ASSERT_FALSE(v) << what;
    EXPECT_EQ(v.error().message, "join request signature invalid: the device does not hold the presented key");
    EXPECT_EQ(rejection_code(v.error().kind), 4);
  }
}

// Offsets used below: device 4, nonce 36, root 52, signature 84, name length 148, and with an
// empty name the tag count at 152 and the first tag at 156.
TEST(EnrollmentJoinRequest, DecoderDetailsAtTheirEdges) {
  const auto good = unhex(kJoinEmpty);
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  // Empty name, then `count` tags declared, each "t" when `fill`.
  auto with_tags = [&](uint32_t count, uint32_t present) {
    // The first 152 bytes end with the zero name length, so the tag count comes next. `present`
    // tags are written whatever `count` says, which lets the two disagree.
    auto b = cut(152);
    uint8_t w[4];
    le::put32(w, count);
    b.insert(b.end(), w, w + 4);
    for (uint32_t i = 0; i < present; ++i) {
      le::put32(w, 1);
      b.insert(b.end(), w, w + 4);
      b.push_back('t');
    }
    return b;
  };
  // Four bytes follow the name length in the good record, those of the tag count, so 5 is the
  // smallest length that runs past the end.
  auto name_len = [&](uint32_t len) {
    auto b = good;
    le::put32(b.data() + 148, len);
    return b;
  };
  auto bad_magic = good;
  bad_magic[0] = 'X';
  // 0xC3 opens a two-byte UTF-8 sequence, and the record ends before its second byte.
  auto bad_tag_utf8 = with_tags(1, 1);
  bad_tag_utf8.back() = 0xC3;
  // The tag's length at offset 156 is raised to 2 while a single byte follows it.
  auto long_tag = with_tags(1, 1);
  le::put32(long_tag.data() + 156, 2);
  struct Case {
    std::vector<uint8_t> bytes;
    std::string detail;
  };
  // With 65 tags all present, it is the limit and not missing data that refuses the record. A
  // count of 0xFFFFFFFF with no tags gives the same detail, so the limit is applied before any tag
  // is read.
  const std::vector<Case> cases = {
      {{}, "truncated"},
      {bad_magic, "bad magic or version"},
      {cut(35), "truncated device"},
      {cut(51), "truncated nonce"},
      {cut(83), "truncated root"},
      {cut(147), "truncated signature"},
      {cut(148), "bad name"},
      {cut(151), "bad name"},
      {name_len(5), "bad name"},
      {name_len(0xFFFFFFFF), "bad name"},
      {cut(152), "truncated tag count"},
      {cut(155), "truncated tag count"},
      {with_tags(65, 65), "too many tags"},
      {with_tags(0xFFFFFFFF, 0), "too many tags"},
      {with_tags(2, 1), "bad tag"},
      {bad_tag_utf8, "bad tag"},
      {long_tag, "bad tag"},
      {[&] { auto b = good; b.push_back(0); return b; }(), "trailing bytes"},
  };
  for (const Case& c : cases) {
    auto r = JoinRequest::from_bytes(c.bytes);
    ASSERT_FALSE(r) << c.detail << " at " << c.bytes.size();
    EXPECT_EQ(r.error().message, "malformed join request: " + c.detail) << c.bytes.size();
    EXPECT_EQ(rejection_code(r.error().kind), 1);
  }
  // The limit itself is accepted. The signature copied from the good record was made for an empty
  // tag list, so this also shows that from_bytes() does not check it: callers must run verify()
  // themselves.
  auto sixty_four = JoinRequest::from_bytes(with_tags(64, 64));
  ASSERT_TRUE(sixty_four);
  EXPECT_EQ(sixty_four->tags.size(), 64u);
}

TEST(EnrollmentOutcome, MatchesIndependentBytesAndRoundTrips) {
  const auto rejected = JoinOutcome::rejected(2, "no outstanding invite matches this request");
  EXPECT_EQ(rejected.to_bytes(), unhex(kOutcomeRejected));
  const auto admitted = JoinOutcome::admitted(unhex(kChain));
  EXPECT_EQ(admitted.to_bytes(), unhex(kOutcomeAdmitted));
  // An empty message and an empty chain both survive the round trip, as the record sets no
  // minimum. The empty chain is refused later, by into_chain().
  for (const JoinOutcome& o : {rejected, admitted, JoinOutcome::rejected(7, ""), JoinOutcome::admitted({})}) {
    EXPECT_EQ(*JoinOutcome::from_bytes(o.to_bytes()), o);
  }
  auto r = rejected.into_chain(test_device().entity_id(), test_root());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DelegationErrorKind::Rejected);
  EXPECT_EQ(r.error().code, 2);
  EXPECT_EQ(r.error().operator_message, "no outstanding invite matches this request");
  // The display text wraps the operator's words and the code, while `code` and `operator_message`
  // hold them separately, so a caller need not parse the message.
  EXPECT_EQ(r.error().message, "enrollment rejected (code 2): no outstanding invite matches this request");
}

TEST(EnrollmentOutcome, DecoderDetailsAtTheirEdges) {
  // `head` is the magic as text. Zero bytes have to go into `tail`, because a string_view made
  // from a literal stops at the first zero.
  auto bytes = [](std::string_view head, std::vector<uint8_t> tail = {}) {
    std::vector<uint8_t> b(head.begin(), head.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    std::string detail;
  };
  // Tag 0 leads to a u32 length and the chain, tag 1 to a u16 code and the message. So {0, 2, 0,
  // 0, 0, 9} promises two chain bytes and has one, {0, 0, 0, 0, 0, 9} is a complete empty chain
  // with one byte over, and {1, 2, 0} is code 2 without a message length.
  const std::vector<Case> cases = {
      {bytes("OMO"), "truncated"},
      {bytes("OMO2", {0, 0, 0, 0, 0}), "bad magic or version"},
      {bytes("OMO1"), "truncated tag"},
      {bytes("OMO1", {2}), "unknown outcome tag"},
      {bytes("OMO1", {0}), "bad chain"},
      {bytes("OMO1", {0, 0, 0, 0}), "bad chain"},
      {bytes("OMO1", {0, 2, 0, 0, 0, 9}), "bad chain"},
      {bytes("OMO1", {0, 0xFF, 0xFF, 0xFF, 0xFF}), "bad chain"},
      {bytes("OMO1", {0, 0, 0, 0, 0, 9}), "trailing bytes"},
      {bytes("OMO1", {1}), "truncated code"},
      {bytes("OMO1", {1, 2}), "truncated code"},
      {bytes("OMO1", {1, 2, 0}), "bad message"},
      {bytes("OMO1", {1, 2, 0, 1, 0, 0, 0}), "bad message"},
      {bytes("OMO1", {1, 2, 0, 1, 0, 0, 0, 0xFF}), "bad message"},
      {bytes("OMO1", {1, 2, 0, 0, 0, 0, 0, 'x'}), "trailing bytes"},
  };
  for (const Case& c : cases) {
    auto r = JoinOutcome::from_bytes(c.bytes);
    ASSERT_FALSE(r) << c.detail << " at " << c.bytes.size();
    EXPECT_EQ(r.error().kind, DelegationErrorKind::MalformedOutcome);
    EXPECT_EQ(r.error().message, "malformed join outcome: " + c.detail) << c.bytes.size();
  }
}

TEST(EnrollmentOutcome, IntoChainDefendsTheDevice) {
  auto root = EntityKeypair::generate();
  auto other_root = EntityKeypair::generate();
  auto device = EntityKeypair::generate();
  auto other_device = EntityKeypair::generate();
  const uint64_t now = identity::unix_now_secs();
  auto grant = [&](const EntityKeypair& issuer, const EntityId& subject) {
    return DelegationChain::issue_gateway_grant(issuer, 0, subject, 3600, 4, now)->to_bytes();
  };
  // The good case comes first to show that `grant` makes chains the device accepts, so the
  // refusals below come from the input that was changed.
  auto ok = JoinOutcome::admitted(grant(root, device.entity_id())).into_chain(device.entity_id(), root.entity_id());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->leaf(), device.entity_id());
  EXPECT_EQ(ok->root(), root.entity_id());

  auto nine = grant(root, device.entity_id());
  // The first byte of a chain is its count, and 9 does not match the single grant behind it.
  nine[0] = 9;
  struct Case {
    std::string what;
    std::vector<uint8_t> chain;
    DelegationErrorKind kind;
  };
  // The first two cases get one end of the chain right and the other wrong, so checking only the
  // root or only the device would let one of them through. The last three do not decode, and
  // Malformed is reported in place of NotAnchored.
  const std::vector<Case> cases = {
      {"other root", grant(other_root, device.entity_id()), DelegationErrorKind::NotAnchored},
      {"other device", grant(root, other_device.entity_id()), DelegationErrorKind::NotAnchored},
      {"empty", {}, DelegationErrorKind::Malformed},
      {"count 0", {0}, DelegationErrorKind::Malformed},
      {"count 9", nine, DelegationErrorKind::Malformed},
  };
  for (const Case& c : cases) {
    auto r = JoinOutcome::admitted(c.chain).into_chain(device.entity_id(), root.entity_id());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, c.kind) << c.what;
    EXPECT_EQ(r.error().message, c.kind == DelegationErrorKind::Malformed
                                     ? "the admitted delegation is malformed: invalid token format"
                                     : "the admitted delegation does not anchor at the invited mesh root / this device")
        << c.what;
  }
}

TEST(EnrollmentRenewal, MatchesIndependentBytes) {
  auto chain = DelegationChain::from_bytes(unhex(kChain));
  ASSERT_TRUE(chain);
  // The filler chain names whatever issuer its bytes hold; the vector used root 00..1f.
  RenewalRequest r;
  r.device = test_device().entity_id();
  r.root = test_root();
  r.issued_at = 1'700'000'000;
  r.chain = unhex(kChain);
  // Signed last, since the payload is built from the four fields set above, and by hand, since
  // create() would take the root from the chain and miss the vector.
  r.signature = test_device().sign(renewal_signing_payload(r.device, r.chain, r.root, r.issued_at));
  const auto bytes = r.to_bytes();
  EXPECT_EQ(bytes, unhex(kRenewal));
  ASSERT_EQ(bytes.size(), 314u);
  // The chain length sits at 4 + 32 + 32 + 8 + 64 = 140; its 4 bytes and the 170 of the chain
  // bring the record to 314.
  EXPECT_EQ(le::u32(bytes.data() + 140), 170u);
  auto back = RenewalRequest::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->signature_valid());
  EXPECT_EQ(back->to_bytes(), bytes);
  // One second's change without signing again must break the signature, or an old request could be
  // given a newer time.
  auto flipped = *back;
  flipped.issued_at += 1;
  EXPECT_FALSE(flipped.signature_valid());

  // create() takes the root from the chain's first issuer.
  auto made = RenewalRequest::create(test_device(), *chain, 5);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->root, chain->root());
  EXPECT_TRUE(made->signature_valid());
}

TEST(EnrollmentRenewal, DecoderDetailsAtTheirEdges) {
  const auto good = unhex(kRenewal);
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  // Patches the chain length at offset 140. The record holds 170 chain bytes, so 171 asks for one
  // too many and 169 leaves one over.
  auto len = [&](uint32_t n) {
    auto b = good;
    le::put32(b.data() + 140, n);
    return b;
  };
  auto bad_magic = good;
  bad_magic[3] = '0';
  struct Case {
    std::vector<uint8_t> bytes;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {cut(0), "truncated"},          {bad_magic, "bad magic or version"}, {cut(35), "truncated device"},
      {cut(67), "truncated root"},    {cut(75), "truncated issued_at"},    {cut(139), "truncated signature"},
      {cut(140), "bad chain"},        {cut(143), "bad chain"},             {len(171), "bad chain"},
      {len(0xFFFFFFFF), "bad chain"}, {len(169), "trailing bytes"},
  };
  for (const Case& c : cases) {
    auto r = RenewalRequest::from_bytes(c.bytes);
    ASSERT_FALSE(r) << c.detail;
    // A malformed renewal is reported with the same text as a malformed join request, so the
    // message alone does not tell the two apart.
    EXPECT_EQ(r.error().message, "malformed join request: " + c.detail);
  }
  // A zero length with nothing after it, 144 bytes in all, is a complete record. from_bytes() does
  // not ask for a usable chain, so that has to be checked by whoever reads the request.
  auto no_chain = len(0);
  no_chain.resize(144);
  EXPECT_TRUE(RenewalRequest::from_bytes(no_chain));
}

TEST(EnrollmentErrors, CodesFollowTheRejectionTable) {
  struct Case {
    EnrollmentErrorKind kind;
    uint16_t code;
    std::string text;
  };
  // Several kinds share a code: WrongNonce, WrongRoot and StaleRenewal all answer 4, so a device
  // can tell them apart only by the text.
  const std::vector<Case> cases = {
      {EnrollmentErrorKind::InviteExpired, 3, "invite has expired"},
      {EnrollmentErrorKind::WrongNonce, 4, "join request presents the wrong invite nonce"},
      {EnrollmentErrorKind::WrongRoot, 4, "invite/request targets a different mesh root"},
      {EnrollmentErrorKind::InviteAlreadyUsed, 5, "invite already used (single-use)"},
      {EnrollmentErrorKind::LedgerSaturated, 6, "invite ledger saturated; retry after outstanding invites expire"},
      {EnrollmentErrorKind::NotRenewable, 8, "the presented grant is not renewable (revoked, expired, or wrong mesh)"},
      {EnrollmentErrorKind::StaleRenewal, 4, "renewal request is stale or future-dated; retry with a fresh request"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(make_enrollment_error(c.kind).message, c.text);
    EXPECT_EQ(rejection_code(c.kind), c.code) << c.text;
  }
  // A token error keeps its own text with nothing put before it, and answers 6, the code
  // LedgerSaturated also uses.
  auto token = enrollment_token_error(identity::make_token_error(identity::TokenErrorKind::ZeroTtl));
  EXPECT_EQ(token.message, "token TTL must be > 0 seconds");
  EXPECT_EQ(rejection_code(token.kind), 6);
}

}  // namespace
}  // namespace orv::sdk
