/*
 * Pins the sensing wire format to bytes written out by hand and checks how registrations are
 * verified. Two builders produce a Register and a Routed message; the codec tests decode them,
 * encode the result again, and break single elements to see which refusal comes back. The
 * registration tests start from one sample interest, build messages from it, alter fields and
 * check the error code together with the two counters. The hand-made messages carry filler
 * digests, which decode() accepts, so verification has to be tested on messages built from an
 * interest.
 */
#include "sensing/control_message.h"

#include <gtest/gtest.h>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::cat;
using testing::filled;
using testing::repeat;
using testing::unhex;

// A 32-byte value travels as a length byte, 0x20, and then the bytes themselves, 33 in all. The
// offset sums in RefusesMalformedElements rely on that 33.
std::vector<uint8_t> key32(uint8_t v) { return cat({{0x20}, repeat(v, 32)}); }

// A Routed message written out by hand, field by field.
std::vector<uint8_t> routed_bytes(std::string_view name = "t") {
  std::vector<uint8_t> name_field;
  if (name.size() < 128) {
    name_field.push_back(static_cast<uint8_t>(name.size()));
  } else {
    // Two-byte varint: the low seven bits with the continuation bit set, then the rest. A name of
    // 200 bytes gives 0xC8 0x01, one of 3975 gives 0x87 0x1F. Two bytes reach up to 16383, above
    // any name used here.
    name_field.push_back(static_cast<uint8_t>(name.size() | 0x80));
    name_field.push_back(static_cast<uint8_t>(name.size() >> 7));
  }
  name_field.insert(name_field.end(), name.begin(), name.end());
  return cat({
      {0x01},                    // kind: Routed
      {0x05},                    // target 5
      name_field,                // name
      unhex("04 00000000"),      // constraints: the empty map
      key32(0xAA),               // constraints digest
      unhex("01 02 00"),         // window_a: 2 s
      unhex("00"),               // window_b: absent
      unhex("01 07"),            // selector: Node 7
      unhex("01 03"),            // qualifier: Prefer 3
      unhex("00"),               // route marker
      key32(0x11),               // owner root
      key32(0xBB),               // interest digest
      unhex("01 00"),            // interval 1 s
      unhex("1e 00"),            // ttl 30 s
  });
}

// The order differs from Routed: no node comes up front, there is no route marker, the owner root
// moves behind the two durations, and the origin closes the message.
std::vector<uint8_t> register_bytes() {
  return cat({
      {0x00},                // kind: Register
      unhex("01 74"),        // name "t"
      unhex("04 00000000"),  // constraints
      key32(0xAA),           // constraints digest
      unhex("00 00"),        // window_a, window_b absent
      unhex("00"),           // selector: Any
      unhex("00"),           // qualifier: Default
      key32(0xBB),           // interest digest
      unhex("02 00"),        // interval 2 s
      unhex("0a 00"),        // ttl 10 s
      key32(0x11),           // owner root
      unhex("09"),           // origin 9
  });
}

TEST(SensingControlMessage, DecodesHandWrittenRegisterAndRouted) {
  auto reg = SensingControlMessage::decode(register_bytes());
  ASSERT_TRUE(reg.has_value()) << wire_refusal_text(reg.error());
  EXPECT_EQ(reg->kind, SensingControlMessage::Kind::kRegister);
  EXPECT_EQ(reg->fields.name, "t");
  EXPECT_EQ(reg->fields.interval, (Duration{2, 0}));
  EXPECT_EQ(reg->fields.ttl, (Duration{10, 0}));
  EXPECT_EQ(reg->fields.owner_root, filled(0x11));
  EXPECT_EQ(reg->fields.interest_digest, filled(0xBB));
  EXPECT_EQ(reg->origin, 9u);
  // Comparing with the hand-written bytes, not just decoding the encoder's own output, catches an
  // encoder and a decoder that share the same mistake.
  EXPECT_EQ(reg->encode(), register_bytes());

  auto routed = SensingControlMessage::decode(routed_bytes());
  ASSERT_TRUE(routed.has_value()) << wire_refusal_text(routed.error());
  EXPECT_EQ(routed->kind, SensingControlMessage::Kind::kRouted);
  EXPECT_EQ(routed->target, 5u);
  EXPECT_EQ(routed->fields.window_a, (Duration{2, 0}));
  EXPECT_FALSE(routed->fields.window_b.has_value());
  EXPECT_EQ(routed->fields.selector, TargetSelector::single(7));
  EXPECT_EQ(routed->fields.qualifier, TargetCount::prefer(3));
  EXPECT_EQ(routed->fields.ttl, (Duration{30, 0}));
  EXPECT_EQ(routed->encode(), routed_bytes());
}

TEST(SensingControlMessage, WithdrawAndOrgFormsAreByteExact) {
  // The bare form is 1 kind byte, 33 for the subject and 1 option tag, so 35. Naming producer 5
  // sets the tag to 1 and adds one varint byte, which makes 36.
  auto bare = SensingControlMessage::withdraw(filled(0x42), std::nullopt).encode();
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, cat({{0x02}, key32(0x42), {0x00}}));
  EXPECT_EQ(bare->size(), 35u);
  auto named = SensingControlMessage::withdraw(filled(0x42), 5).encode();
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, cat({{0x02}, key32(0x42), {0x01, 0x05}}));
  EXPECT_EQ(named->size(), 36u);

  auto cert = repeat(0xC5, 156);
  for (auto [base, kind] : {std::pair{register_bytes(), SensingControlMessage::Kind::kOrgRegister},
                            std::pair{routed_bytes(), SensingControlMessage::Kind::kOrgRouted}}) {
    // The org kinds reuse the plain layouts: the kind byte changes and the certificate goes behind
    // the last field. Its length 156 is the varint 0x9C 0x01, that is 28 + 1 * 128.
    base[0] = static_cast<uint8_t>(kind);
    auto bytes = cat({base, {0x9C, 0x01}, cert});
    auto m = SensingControlMessage::decode(bytes);
    ASSERT_TRUE(m.has_value()) << wire_refusal_text(m.error());
    EXPECT_EQ(m->kind, kind);
    EXPECT_EQ(m->owner_cert[0], 0xC5);
    EXPECT_EQ(m->encode(), bytes);
  }
}

TEST(SensingControlMessage, RefusesMalformedElements) {
  auto base = routed_bytes();
  // Offsets into the hand-written Routed message.
  const size_t kDigestLen = 1 + 1 + 2 + 5;    // constraints digest length byte
  // For the name "t" the digest length byte is at 9, so window_a is at 42, the selector at 46
  // (three bytes of window_a and one for the absent window_b), the qualifier at 48 and the marker
  // at 50.
  const size_t kWindowA = kDigestLen + 33;    // window_a tag
  const size_t kSelector = kWindowA + 3 + 1;  // selector index
  const size_t kQualifier = kSelector + 2;    // qualifier index
  const size_t kMarker = kQualifier + 2;      // route marker
  // Checks the marker and the owner root's length byte behind it before anything is patched. If
  // the layout in routed_bytes() changes, the test stops here instead of altering the wrong bytes.
  ASSERT_EQ(base[kMarker], 0x00);
  ASSERT_EQ(base[kMarker + 1], 0x20);

  auto patched = [&](size_t at, uint8_t v) {
    auto b = base;
    b[at] = v;
    return b;
  };
  // Swaps the 33-byte digest field for one whose length byte and content agree on n. The rest of
  // the message follows intact, so the refusal comes from the length itself and not from missing
  // bytes.
  auto digest_len = [&](size_t n) {
    std::vector<uint8_t> b(base.begin(), base.begin() + kDigestLen);
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), n, 0xAA);
    b.insert(b.end(), base.begin() + kDigestLen + 33, base.end());
    return b;
  };
  // Turns the base into an OrgRouted message with a certificate of n bytes. The two-byte length
  // needs n of at least 128; 155 becomes 0x9B 0x01.
  auto with_cert = [&](size_t n) {
    auto b = base;
    b[0] = 4;
    b.push_back(static_cast<uint8_t>(n | 0x80));
    b.push_back(static_cast<uint8_t>(n >> 7));
    b.insert(b.end(), n, 0xC5);
    return b;
  };
  // Cutting two bytes works because ttl is the last field of a Routed message and takes exactly
  // two bytes in the base, 1e 00.
  auto with_ttl = [&](std::vector<uint8_t> ttl) {
    auto b = base;
    b.resize(b.size() - 2);
    b.insert(b.end(), ttl.begin(), ttl.end());
    return b;
  };
  // The overflow case holds the largest 64-bit number of seconds and 1,000,000,000 nanoseconds.
  // Those nanoseconds carry one more second, which no longer fits.
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    WireRefusal why;
  } cases[] = {
      {"key32 of 31", digest_len(31), WireRefusal::kBadLength},
      {"key32 of 33", digest_len(33), WireRefusal::kBadLength},
      {"option tag 2", patched(kWindowA, 2), WireRefusal::kBadOption},
      {"selector 5", patched(kSelector, 5), WireRefusal::kBadVariant},
      {"qualifier 4", patched(kQualifier, 4), WireRefusal::kBadVariant},
      {"route marker 1", patched(kMarker, 1), WireRefusal::kBadVariant},
      {"kind 5", patched(0, 5), WireRefusal::kBadVariant},
      {"owner cert 155", with_cert(155), WireRefusal::kBadLength},
      {"owner cert 157", with_cert(157), WireRefusal::kBadLength},
      {"trailing byte", cat({base, {0}}), WireRefusal::kTrailingBytes},
      {"ends early", std::vector<uint8_t>(base.begin(), base.end() - 1), WireRefusal::kTruncated},
      {"duration overflow", with_ttl(unhex("ffffffffffffffffff01 8094ebdc03")), WireRefusal::kBadDuration},
  };
  for (const auto& tc : cases) {
    auto r = SensingControlMessage::decode(tc.bytes);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error(), tc.why) << tc.name;
  }

  // A nanosecond part above one second is accepted as long as the sum fits: 5 s and 2,500,000,000
  // ns are carried to 7 s and 500,000,000 ns.
  auto carried = SensingControlMessage::decode(with_ttl(unhex("05 80f28ba809")));
  ASSERT_TRUE(carried.has_value());
  EXPECT_EQ(carried->fields.ttl, (Duration{7, 500'000'000}));
}

TEST(SensingControlMessage, SizeLimitIsFourKibibytes) {
  // Measured with a 200-letter name so that the length prefix already takes two bytes, as it does
  // for the long name. That gives 121 fixed bytes and a name of 3975. Measuring with "t" would
  // count one prefix byte and end at 4097.
  size_t fixed = routed_bytes(std::string(200, 'n')).size() - 200;
  std::string fits(4096 - fixed, 'n');
  auto at_limit = routed_bytes(fits);
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_TRUE(SensingControlMessage::decode(at_limit).has_value());
  auto over = routed_bytes(fits + "n");
  ASSERT_EQ(over.size(), 4097u);
  EXPECT_EQ(SensingControlMessage::decode(over).error(), WireRefusal::kTooLong);

  // The encoder refuses what the decoder would.
  auto m = *SensingControlMessage::decode(at_limit);
  EXPECT_TRUE(m.encode().has_value());
  m.fields.name.push_back('n');
  EXPECT_FALSE(m.encode().has_value());
}

// The selector names node 9, which the tests also pass as the target, because the routed org form
// is refused when the two do not fit together.
SensingInterest sample_interest() {
  SensingInterest i;
  i.name = "t";
  i.constraints.entries = {{"room", "kitchen"}};
  i.interval = Duration{2, 0};
  i.selector = TargetSelector::single(9);
  i.owner_root = filled(0x11);
  return i;
}

// The plain form goes through encode and decode before verification, so a field lost on the wire
// would show up as an unequal interest. Both forms share one set of counters, and the zeros at the
// end show that success counts nothing.
TEST(SensingRegistration, BuiltFormsVerifyBackToTheInterest) {
  SensingDecodeCounters counters;
  auto interest = sample_interest();
  auto plain = new_plain_registration(9, interest, Duration{1, 0}, Duration{30, 0});
  EXPECT_EQ(plain.kind, SensingControlMessage::Kind::kRouted);
  auto bytes = plain.encode();
  ASSERT_TRUE(bytes);
  auto decoded = SensingControlMessage::decode(*bytes);
  ASSERT_TRUE(decoded);
  auto back = verified_interest(*decoded, counters);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, interest);

  auto org = new_org_registration(9, interest, Duration{1, 0}, Duration{30, 0}, OwnerCertBytes{});
  auto vorg = verified_org_interest(org, counters);
  ASSERT_TRUE(vorg.has_value());
  EXPECT_TRUE(vorg->form_b);
  EXPECT_EQ(vorg->target_node_id, 9u);
  EXPECT_EQ(vorg->interest, interest);
  EXPECT_EQ(counters.constraints_rejected.load(), 0u);
  EXPECT_EQ(counters.digest_mismatches.load(), 0u);
}

// Each case fixes the code and both counters, because the counters do not exclude each other: a
// wrong constraints digest adds to both, a wrong interest digest to one, and a withdrawal, which
// carries no interest, to neither.
TEST(SensingRegistration, VerificationRefusalsAndCounters) {
  auto interest = sample_interest();
  auto good = new_plain_registration(9, interest, Duration{1, 0}, Duration{30, 0});
  struct Case {
    std::string name;
    SensingControlMessage message;
    uint8_t code;
    uint64_t constraints_rejected;
    uint64_t digest_mismatches;
  };
  std::vector<Case> cases;
  {
    auto m = good;
    m.fields.owner_root = filled(0x12);  // digest made over another owner
    cases.push_back({"other owner", m, 10, 0, 1});
    SensingDecodeCounters c;
    EXPECT_EQ(verified_interest(m, c).error().to_string(), "sensing decode error 10: interest digest does not match (0)");
  }
  {
    auto m = good;
    // One byte above the largest size that is still parsed. The size is checked before the
    // content: the same zero bytes, 1024 of them, give a different code in the last block.
    m.fields.constraints.assign(1025, 0);
    cases.push_back({"1025 bytes", m, 0, 1, 0});
  }
  {
    auto m = good;
    m.fields.constraints_digest[0] ^= 1;
    cases.push_back({"constraints digest", m, 6, 1, 1});
  }
  {
    auto m = good;
    // Two entries, each text behind a four-byte little-endian length: a = 1, then a = 2. The
    // stored digest does not fit these bytes either, yet code 4 and a mismatch count of 0 show
    // that the repeated key is refused before digests are compared.
    m.fields.constraints = unhex("02000000 01000000 61 01000000 31 01000000 61 01000000 32");
    cases.push_back({"a, a", m, 4, 1, 0});
  }
  cases.push_back({"withdraw", SensingControlMessage::withdraw(filled(1), std::nullopt), 7, 0, 0});
  for (auto& tc : cases) {
    // Fresh counters for each case keep the expected numbers to what one call adds.
    SensingDecodeCounters counters;
    auto r = verified_interest(tc.message, counters);
    ASSERT_FALSE(r.has_value()) << tc.name;
    EXPECT_EQ(r.error().code, tc.code) << tc.name;
    EXPECT_EQ(counters.constraints_rejected.load(), tc.constraints_rejected) << tc.name;
    EXPECT_EQ(counters.digest_mismatches.load(), tc.digest_mismatches) << tc.name;
  }
  {
    // Exactly 1024 bytes get parsed (and refused here only for their content).
    SensingDecodeCounters counters;
    auto m = good;
    // The first four zero bytes read as an entry count of 0, which leaves 1020 bytes belonging to
    // no entry, hence the trailing error.
    m.fields.constraints.assign(1024, 0);
    EXPECT_EQ(verified_interest(m, counters).error().code, SensingDecodeError::kConstraintsTrailing);
  }
}

TEST(SensingRegistration, OrgFormChecksSelectorAgainstTarget) {
  SensingDecodeCounters counters;
  auto interest = sample_interest();
  auto nodes = interest;
  // A set holding only the target is not accepted in place of a single-node selector in the routed
  // org form, although it names the same node.
  nodes.selector = TargetSelector::node_set({9});
  auto form_b = new_org_registration(9, nodes, Duration{1, 0}, Duration{30, 0}, OwnerCertBytes{});
  EXPECT_EQ(verified_org_interest(form_b, counters).error().code, SensingDecodeError::kOrgSelectorNotTarget);

  // The same set passes once the message is an OrgRegister. Only kind and origin change and
  // verification still succeeds, so the interest digest does not cover them.
  auto form_a = form_b;
  form_a.kind = SensingControlMessage::Kind::kOrgRegister;
  form_a.origin = 9;
  auto a = verified_org_interest(form_a, counters);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->form_b);
  EXPECT_EQ(a->target_node_id, 9u);

  auto plain = new_plain_registration(9, interest, Duration{1, 0}, Duration{30, 0});
  EXPECT_EQ(verified_org_interest(plain, counters).error().code, SensingDecodeError::kNotOrgRegistration);
}

// 300 is 44 + 2 * 128, hence ac 02 behind the case byte, and 65535 needs three varint bytes, ff ff
// 03. Default and All are the case byte alone.
TEST(SensingRegistration, WriteOptionFourCases) {
  struct Case {
    TargetCount count;
    std::string_view hex;
  } cases[] = {
      {TargetCount::defaults(), "00"},
      {TargetCount::prefer(300), "01ac02"},
      {TargetCount::all(), "02"},
      {TargetCount::require(65535), "03ffff03"},
  };
  for (const auto& tc : cases) {
    std::vector<uint8_t> out;
    write_option(out, tc.count);
    EXPECT_EQ(testing::hex_of(out), tc.hex);
  }
}

}  // namespace
}  // namespace orv::sensing
