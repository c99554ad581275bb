// Byte forms and conversions: the handshake prologue and datagram, the route
// header, event framing, identity-proof messages and the configuration's
// subnet entries.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "mesh/proof/identity_messages.h"
#include "mesh/org/subnet_config.h"
#include "mesh/session/wire_forms.h"
#include "common/le.h"

namespace orv::mesh {
namespace {

// Each 64-bit id is cut to its low 32 bits, then stored little-endian in eight bytes after the
// 16-byte label. 0xAAAABBBB11223344 therefore reads back as 0x11223344, and the last check shows
// that ids differing only in their high halves give the same prologue.
TEST(WireForms, PrologueTakesLowThirtyTwoBits) {
  auto p = handshake_prologue(0xAAAA'BBBB'1122'3344ULL, 0x5566'7788ULL);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(p.data()), 16), kHandshakeLabel);
  EXPECT_EQ(le::u64(p.data() + 16), 0x1122'3344ULL);
  EXPECT_EQ(le::u64(p.data() + 24), 0x5566'7788ULL);
  EXPECT_EQ(p, handshake_prologue(0x1122'3344ULL, 0xFFFF'0000'5566'7788ULL));
}

// The 48-byte message sits on top of 68 bytes: 64 of header, zero after the first four, then a
// little-endian u16 length and a zero u16. That makes 116 in all.
TEST(WireForms, HandshakeDatagram) {
  std::vector<uint8_t> msg(48, 0xAB);
  auto d = handshake_datagram(msg);
  ASSERT_EQ(d.size(), 116u);
  EXPECT_EQ(d[0], 0x52);
  EXPECT_EQ(d[1], 0x4F);
  EXPECT_EQ(d[2], 0x01);
  EXPECT_EQ(d[3], 0x10);
  for (size_t i = 4; i < 64; ++i) EXPECT_EQ(d[i], 0) << i;
  EXPECT_EQ(le::u16(d.data() + 64), 48);
  EXPECT_EQ(le::u16(d.data() + 66), 0);
}

TEST(WireForms, RouteHeaderRoundTrip) {
  // The values differ from one another, so two fields swapped between write and read would show up
  // in the checks below.
  RouteHeader h{7, 3, 0xF3, 9, 0xDEADBEEF, 0x0102030405060708ULL};
  uint8_t b[kRouteHeaderLen];
  h.write(b);
  EXPECT_EQ(b[0], 'R');
  EXPECT_EQ(b[1], 'T');
  auto r = RouteHeader::read(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ttl, 7);
  EXPECT_EQ(r->hops, 3);
  EXPECT_EQ(r->flags, 0xF3);
  EXPECT_EQ(r->source, 0xDEADBEEFu);
  EXPECT_EQ(r->destination, 0x0102030405060708ULL);
  // A buffer of 17 bytes is too short for a header and gives an empty result.
  EXPECT_FALSE(RouteHeader::read(std::span<const uint8_t>(b, 17)));
}

TEST(WireForms, EventFraming) {
  // Builds a payload as the parser expects it: a four-byte little-endian length before each event,
  // then optional filler bytes that belong to no event.
  auto framed = [](std::vector<std::string> evs, size_t trailing = 0) {
    std::vector<uint8_t> out;
    for (auto& e : evs) {
      uint8_t len[4];
      le::put32(len, uint32_t(e.size()));
      out.insert(out.end(), len, len + 4);
      out.insert(out.end(), e.begin(), e.end());
    }
    out.resize(out.size() + trailing, 0xEE);
    return wire::SharedBytes::copy_of(std::span<const uint8_t>(out));
  };
  // The second argument caps the result: four events are framed, three are asked for and three
  // come back.
  EXPECT_EQ(packet_events(framed({"a", "bb", "ccc", "d"}), 3).size(), 3u);
  // Two filler bytes cannot hold a length, so parsing stops at the two real events although five
  // were asked for.
  EXPECT_EQ(packet_events(framed({"a", "bb"}, 2), 5).size(), 2u);
  // A length that runs past the payload ends the list.
  auto p = framed({"a"});
  std::vector<uint8_t> cut(p.data(), p.data() + p.size());
  // The length says 10 but one byte follows; the event parsed before it is kept.
  cut.insert(cut.end(), {10, 0, 0, 0, 'x'});
  EXPECT_EQ(packet_events(wire::SharedBytes::copy_of(std::span<const uint8_t>(cut)), 9).size(), 1u);
  EXPECT_TRUE(packet_events(framed({}), 4).empty());
}

// Every message has one exact encoded length, and the decoder refuses a byte more or a byte less.
TEST(IdentityMessages, LengthsAndRefusals) {
  IdentityChallenge c{5, {}, {}};
  c.verifier[0] = 1;
  // The last byte of the array is set, as in the signature below, so a copy that stops short fails
  // the equality check after decoding.
  c.challenge[31] = 2;
  IdentityProof p{6, {}, {}, {}};
  p.signature[63] = 3;
  const std::vector<IdentityMessage> all{ChallengeRequest{4}, c, p, IdentityVerdict{7, 1, 0}};
  const size_t lengths[] = {9, 73, 137, 11};
  for (size_t i = 0; i < all.size(); ++i) {
    auto bytes = encode_identity_message(all[i]);
    EXPECT_EQ(bytes.size(), lengths[i]);
    EXPECT_EQ(decode_identity_message(bytes), all[i]);
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(decode_identity_message(longer));
    bytes.pop_back();
    EXPECT_FALSE(decode_identity_message(bytes));
  }
  // The encoder writes the reason 7 as given and the decoder refuses it. Byte 10 holds the reason,
  // with 6 still accepted; byte 9 holds the verdict flag, where 2 is refused.
  auto verdict = encode_identity_message(IdentityVerdict{1, 0, 7});
  EXPECT_FALSE(decode_identity_message(verdict));
  verdict[10] = 6;
  EXPECT_TRUE(decode_identity_message(verdict));
  verdict[9] = 2;
  EXPECT_FALSE(decode_identity_message(verdict));
  // Nine bytes is the right length for a ChallengeRequest, so it is the leading 4 that gets this
  // refused, not the size.
  std::vector<uint8_t> unknown(9, 0);
  unknown[0] = 4;
  EXPECT_FALSE(decode_identity_message(unknown));
  EXPECT_EQ(refusal_text(0), "no reason given");
  EXPECT_EQ(refusal_text(6), "a different entity is already pinned to this routing id");
}

// 64 digits spell a 32-byte id. One constant is lower case and the other upper case, so both
// spellings go through the parser.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'B');

TEST(SubnetConfig, AuthorityEntries) {
  struct Case {
    std::vector<SubnetAuthorityEntry> entries;
    std::optional<SubnetError> expected;
  };
  // A row without an error must be accepted. The last one shows that an authority's id may also be
  // its own root, and that two authorities may share a root.
  const std::vector<Case> cases{
      {{{kHexA, {kHexB}, 10}}, std::nullopt},
      {{{kHexA.substr(1), {kHexB}, 10}}, SubnetError::invalid_id_hex},
      {{{kHexA, {kHexB + "b"}, 10}}, SubnetError::invalid_id_hex},
      {{{kHexA, {"g" + kHexB.substr(1)}, 10}}, SubnetError::invalid_id_hex},
      {{{kHexA, {}, 10}}, SubnetError::empty_authority_roots},
      {{{kHexA, {kHexB, kHexB}, 10}}, SubnetError::duplicate_authority_root},
      {{{kHexA, {kHexB}, 0}}, SubnetError::zero_grant_lifetime},
      // The id is checked before the second entry's empty root list.
      {{{kHexA, {kHexB}, 10}, {std::string(64, 'A'), {}, 10}}, SubnetError::duplicate_authority},
      {{{kHexA, {kHexB}, 10}, {kHexB, {kHexB}, 10}}, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<subnet::SubnetAuthority> parsed;
    std::optional<SubnetError> got;
    for (const auto& e : cases[i].entries) {
      // Parsing passes an empty root list on to validation; otherwise the row with a repeated id
      // would stop here with empty_authority_roots. That row also needs 'a' and 'A' digits to
      // parse to the same id.
      auto a = parse_subnet_authority(e);
      if (!a) {
        got = a.error();
        break;
      }
      parsed.push_back(*a);
    }
    if (!got) {
      if (auto v = validate_subnet_authorities(parsed); !v) got = v.error();
    }
    EXPECT_EQ(got, cases[i].expected) << "case " << i;
  }
}

TEST(SubnetConfig, ExportsAndTheirMap) {
  auto entry = [](std::string name, std::string access, std::vector<uint8_t> levels = {10, 2}) {
    return SubnetExportEntry{std::move(name), std::move(access), kHexA, std::move(levels), 3};
  };
  auto same = parse_subnet_export(entry("x", "sameOrg"));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->access, SubnetExportAccess::SameOrg);
  // Levels fill the value from the top byte down: 10 is 0x0A, 2 is 0x02, and the unused two bytes
  // stay zero.
  EXPECT_EQ(same->subnet.value(), 0x0A020000u);
  EXPECT_EQ(parse_subnet_export(entry("x", "same_org"))->access, SubnetExportAccess::SameOrg);
  EXPECT_EQ(parse_subnet_export(entry("x", "granted"))->access, SubnetExportAccess::Granted);
  // Only the exact spellings count: neither a capital first letter nor a hyphen is accepted.
  EXPECT_EQ(parse_subnet_export(entry("x", "SameOrg")).error(), SubnetError::invalid_access);
  EXPECT_EQ(parse_subnet_export(entry("x", "same-org")).error(), SubnetError::invalid_access);
  // One byte per level leaves room for four in 32 bits, so a fifth is refused, while an empty path
  // gives 0.
  EXPECT_EQ(parse_subnet_export(entry("x", "granted", {1, 2, 3, 4, 5})).error(), SubnetError::path_too_deep);
  EXPECT_EQ(parse_subnet_export(entry("x", "granted", {}))->subnet.value(), 0u);
  auto bad = entry("x", "granted");
  bad.authority_hex = "00";
  EXPECT_EQ(parse_subnet_export(bad).error(), SubnetError::invalid_id_hex);

  std::vector<SubnetExport> list{*parse_subnet_export(entry("b", "granted")), *parse_subnet_export(entry("a", "granted"))};
  auto map = build_export_map(list);
  ASSERT_TRUE(map);
  // The map is ordered by name, not by position in the list: "b" went in first, yet "a" leads.
  EXPECT_EQ(map->begin()->first, "a");
  list.push_back(list[0]);
  EXPECT_EQ(build_export_map(list).error(), SubnetError::duplicate_export_name);
  // Renaming the repeated "b" removes the duplicate, so the empty name is the only error left to
  // report.
  list.back().name = "";
  EXPECT_EQ(build_export_map(list).error(), SubnetError::empty_export_name);
}

}  // namespace
}  // namespace orv::mesh
