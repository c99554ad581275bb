/*
 * Pins the byte layouts of the membership codec and the errors of its reader. Expected messages
 * are written out as literal bytes and compared in both directions, so matching mistakes in writer
 * and reader cannot cancel out. Small helpers build a valid start of a message, and the cases
 * append the bytes under test. Rejections are table-driven: each row names the error kind, and
 * only the fields that belong to that kind are compared.
 */
#include "wire/membership.h"

#include <gtest/gtest.h>

#include "common/le.h"

namespace orv::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Dereferences the parse result unchecked, so it takes valid names only; invalid ones are spelled
// out as raw bytes in the decode table.
ChannelName name(std::string_view s) { return *ChannelName::parse(s); }

Bytes with_nonce(uint8_t type, uint64_t nonce) {
  Bytes b{type};
  // Nine bytes are the type and the 8-byte nonce; byte 9 is therefore the first one a case
  // appends.
  b.resize(9);
  le::put64(b.data() + 1, nonce);
  return b;
}

// Ends right after the name. With type 1 that is a complete Unsubscribe, with type 0 the shortest
// Subscribe the reader accepts.
Bytes sub_prefix(std::string_view ch, uint8_t type = 0) {
  Bytes b = with_nonce(type, 0x1122334455667788ULL);
  // The length must fit one byte, so ch may have at most 255 characters.
  b.push_back(uint8_t(ch.size()));
  b.insert(b.end(), ch.begin(), ch.end());
  return b;
}

TEST(WireMembershipCodec, SubscribeLayout) {
  SubscribeMsg s{0x0102030405060708ULL, name("chat"), Bytes{0xAA, 0xBB}, std::string("g1")};
  // The nonce has eight different bytes, so a wrong byte order shows up: 0x01..08 is written as 8
  // down to 1. The token length 2 likewise becomes 2, 0.
  Bytes want = {0, 8, 7, 6, 5, 4, 3, 2, 1, 4, 'c', 'h', 'a', 't', 2, 0, 0xAA, 0xBB, 2, 'g', '1'};
  EXPECT_EQ(encode_membership(s), want);
  auto d = decode_membership(want);
  // Two levels are checked: d says that decoding succeeded, *d that a message came out. **d is
  // then the variant.
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(std::get<SubscribeMsg>(**d), s);

  SubscribeMsg plain{1, name("a"), std::nullopt, std::nullopt};
  // An absent token still costs its two length bytes, while an absent group writes nothing, not
  // even a length.
  Bytes want_plain = {0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0};
  EXPECT_EQ(encode_membership(plain), want_plain);
}

TEST(WireMembershipCodec, UnsubscribeAndAckLayouts) {
  UnsubscribeMsg u{0x0102030405060708ULL, name("chat")};
  Bytes want = {1, 8, 7, 6, 5, 4, 3, 2, 1, 4, 'c', 'h', 'a', 't'};
  EXPECT_EQ(encode_membership(u), want);
  EXPECT_EQ(std::get<UnsubscribeMsg>(**decode_membership(want)), u);

  AckMsg a{0x0102030405060708ULL, false, AckReason::RateLimited};
  Bytes want_ack = {2, 8, 7, 6, 5, 4, 3, 2, 1, 0, 3};
  EXPECT_EQ(encode_membership(a), want_ack);
  EXPECT_EQ(std::get<AckMsg>(**decode_membership(want_ack)), a);
  EXPECT_EQ(encode_membership(AckMsg{0, true, std::nullopt}), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));
}

TEST(WireMembershipCodec, LongQueueGroupIsCappedAt255) {
  SubscribeMsg s{7, name("q"), std::nullopt, std::string(300, 'x')};
  Bytes b = encode_membership(s);
  // The 10 bytes are type, nonce and name length; then come the name "q", the token length, the
  // group length and 255 group bytes, 269 in all. That puts the group length at index 9 + 1 + 1 +
  // 2 = 13.
  ASSERT_EQ(b.size(), 10u + 1 + 2 + 1 + 255);
  EXPECT_EQ(b[13], 255);
  auto d = decode_membership(b);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(std::get<SubscribeMsg>(**d).queue_group, std::string(255, 'x'));
}

TEST(WireMembershipCodec, CappedQueueGroupIsNotCutInsideACharacter) {
  // 254 ASCII bytes then a two-byte character: a cut at 255 bytes would
  // leave half a character, which every reader refuses as non-UTF-8.
  const std::string group = std::string(254, 'x') + "\xC3\xA9" + "tail";
  SubscribeMsg s{7, name("q"), std::nullopt, group};
  auto b = encode_membership(s);
  auto d = decode_membership(b);
  ASSERT_TRUE(d) << d.error().to_string();
  // The two-byte character would fill group bytes 255 and 256, so it is dropped whole and 254
  // bytes remain.
  EXPECT_EQ(std::get<SubscribeMsg>(**d).queue_group, std::string(254, 'x'));
}

TEST(WireMembershipCodec, ReaderAcceptsShortForms) {
  // Ends right after the name: no token, no group.
  auto d = decode_membership(sub_prefix("abc"));
  ASSERT_TRUE(d && *d);
  auto s = std::get<SubscribeMsg>(**d);
  EXPECT_FALSE(s.token);
  EXPECT_FALSE(s.queue_group);
  // Token length 0 and group length 0: neither.
  Bytes b = sub_prefix("abc");
  // Two bytes of token length and one of group length, all zero, must read as absent values and
  // not as an empty token or group.
  b.insert(b.end(), {0, 0, 0});
  d = decode_membership(b);
  ASSERT_TRUE(d && *d);
  s = std::get<SubscribeMsg>(**d);
  EXPECT_FALSE(s.token);
  EXPECT_FALSE(s.queue_group);
  // Empty payload: nothing, no error.
  d = decode_membership(Bytes{});
  ASSERT_TRUE(d);
  EXPECT_FALSE(*d);
}

TEST(WireMembershipCodec, AckReasonEdgeCases) {
  Bytes b = with_nonce(2, 9);
  b.insert(b.end(), {0, 9});  // refused, unknown reason byte: no reason
  auto d = decode_membership(b);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(std::get<AckMsg>(**d), (AckMsg{9, false, std::nullopt}));
  // Index 9 is the ack byte and index 10 still holds the 9, so the error below must report the
  // reason byte and not the ack byte.
  b[9] = 1;  // accepted with an unknown reason byte: refused
  EXPECT_FALSE(decode_membership(b));
  EXPECT_EQ(decode_membership(b).error().kind, MembershipDecodeErrorKind::BadByte);
  EXPECT_EQ(decode_membership(b).error().byte, 9);
  // The enumerators equal their wire bytes, which is why a plain cast gives the expected value.
  for (uint8_t r = 1; r <= 5; ++r) {
    Bytes c = with_nonce(2, 1);
    c.insert(c.end(), {0, r});
    EXPECT_EQ(std::get<AckMsg>(**decode_membership(c)).reason, AckReason(r));
  }
  EXPECT_EQ(ack_reason_debug(AckReason::Unauthorized), "Some(Unauthorized)");
  EXPECT_EQ(ack_reason_debug(AckReason::IdentityNotEstablished), "Some(IdentityNotEstablished)");
  EXPECT_EQ(ack_reason_debug(std::nullopt), "None");
}

// One rejected payload. The numeric fields have defaults so that rows can leave out what their
// kind does not use.
struct DecodeCase {
  const char* what;
  Bytes bytes;
  MembershipDecodeErrorKind kind;
  std::string text;  // Malformed text, or InvalidName display
  size_t needed = 0, available = 0;
  uint8_t byte = 0;
};

// Takes the first part by value, so the caller's bytes stay unchanged.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class WireMembershipDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(WireMembershipDecode, Table) {
  const auto& c = GetParam();
  auto d = decode_membership(c.bytes);
  // Has to be an ASSERT: reading the error below makes sense only when decoding failed.
  ASSERT_FALSE(d) << c.what;
  const auto& e = d.error();
  EXPECT_EQ(e.kind, c.kind) << c.what;
  switch (c.kind) {
    case MembershipDecodeErrorKind::Malformed:
      EXPECT_EQ(e.text, c.text) << c.what;
      break;
    case MembershipDecodeErrorKind::InvalidName:
      EXPECT_EQ(e.name.to_string(), c.text) << c.what;
      // For a bad name the decode error adds no prefix of its own; its text is exactly that of the
      // name error.
      EXPECT_EQ(e.to_string(), c.text);
      break;
    case MembershipDecodeErrorKind::Truncated:
      EXPECT_EQ(e.needed, c.needed) << c.what;
      EXPECT_EQ(e.available, c.available) << c.what;
      break;
    case MembershipDecodeErrorKind::BadByte:
      EXPECT_EQ(e.byte, c.byte) << c.what;
      break;
  }
}

using K = MembershipDecodeErrorKind;
// The trailing numbers are needed, available and byte. In "name truncated" the length says 5 and
// two bytes follow, giving 5 and 2; "group truncated" announces 4 and has 1. "short subscribe"
// holds type and nonce but no name length. In "non-utf8 name" 0xC3 opens a two-byte character that
// 0x28 cannot continue.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireMembershipDecode,
    ::testing::Values(
        DecodeCase{"unknown type", Bytes{7, 0, 0}, K::BadByte, "", 0, 0, 7},
        DecodeCase{"short subscribe", Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8}, K::Malformed, "subscribe header"},
        DecodeCase{"short unsubscribe", Bytes{1, 1}, K::Malformed, "subscribe header"},
        DecodeCase{"empty name", cat(with_nonce(0, 1), {0}), K::Malformed, "empty channel name"},
        DecodeCase{"name truncated", cat(with_nonce(0, 1), {5, 'a', 'b'}), K::Truncated, "", 5, 2},
        DecodeCase{"non-utf8 name", cat(with_nonce(0, 1), {2, 0xC3, 0x28}), K::Malformed, "non-utf8 channel name"},
        DecodeCase{"bad name", cat(with_nonce(1, 1), {2, 'A', 'b'}), K::InvalidName,
                   "invalid channel name format: uppercase character 'A' not allowed \xE2\x80\x94 channel names are "
                   "lowercase only"},
        DecodeCase{"bad name char", cat(with_nonce(0, 1), {2, 'a', '!'}), K::InvalidName,
                   "invalid character '!' in channel name"},
        DecodeCase{"unsubscribe trailing", cat(sub_prefix("ab", 1), {0}), K::Malformed,
                   "trailing bytes after unsubscribe"},
        DecodeCase{"token prefix", cat(sub_prefix("ab"), {0}), K::Malformed, "subscribe token length prefix"},
        DecodeCase{"token truncated", cat(sub_prefix("ab"), {5, 0, 1, 2}), K::Truncated, "", 5, 2},
        DecodeCase{"group truncated", cat(sub_prefix("ab"), {0, 0, 4, 'g'}), K::Truncated, "", 4, 1},
        DecodeCase{"group non-utf8", cat(sub_prefix("ab"), {0, 0, 1, 0xFF}), K::Malformed,
                   "non-utf8 subscribe queue-group name"},
        DecodeCase{"subscribe trailing", cat(sub_prefix("ab"), {0, 0, 1, 'g', 9}), K::Malformed,
                   "trailing bytes after subscribe queue-group"},
        DecodeCase{"short ack", cat(with_nonce(2, 1), {1}), K::Malformed, "ack"},
        DecodeCase{"ack byte", cat(with_nonce(2, 1), {2, 0}), K::BadByte, "", 0, 0, 2},
        DecodeCase{"12-byte ack", cat(with_nonce(2, 1), {1, 0, 0}), K::Malformed, "trailing bytes after ack"}));

}  // namespace
}  // namespace orv::wire
