/*
 * Checks canonical output, float refusals and tag errors by comparing whole strings. The canon
 * helper turns a refusal into text starting with "ERR ", so that success and failure go through
 * the same comparison.
 */
#include "payments/canonical_json.h"

#include <gtest/gtest.h>

namespace orv::payments {
namespace {

std::string canon(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  auto c = canonical_json(*v);
  return c ? *c : "ERR " + c.error().to_string();
}

TEST(CanonicalJson, SortsKeysByBytesAndDropsWhitespace) {
  EXPECT_EQ(canon(R"({"b":1,"a":[true,null,"x"],"B":-5})"), R"({"B":-5,"a":[true,null,"x"],"b":1})");
  // The two bytes c3 a9 sort after the ASCII letters, so keys compare as unsigned bytes; "a"
  // precedes "ab" as its prefix.
  EXPECT_EQ(canon("{\"a\":1,\"\xc3\xa9\":2,\"ab\":3,\"B\":4}"), "{\"B\":4,\"a\":1,\"ab\":3,\"\xc3\xa9\":2}");
  EXPECT_EQ(canon("[ ]"), "[]");
  EXPECT_EQ(canon("{ }"), "{}");
  // The largest unsigned and the smallest signed 64-bit integers still count as integers. One more
  // than the first is a float in the refusal cases below.
  EXPECT_EQ(canon("[18446744073709551615,-9223372036854775808]"), "[18446744073709551615,-9223372036854775808]");
}

TEST(CanonicalJson, EscapesOnlyWhatMustBe) {
  // The slash, the 0x7f byte and the two-byte character go out unescaped; the tab, the control
  // character, the quote and the backslash keep their escapes.
  EXPECT_EQ(canon("\"\\t\\u0001/\x7f\xc3\xa9\\\"\\\\\""), "\"\\t\\u0001/\x7f\xc3\xa9\\\"\\\\\"");
}

TEST(CanonicalJson, RefusesEveryFloatWithItsShortestPlainForm) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {{"1.0", "1"},   {"1e3", "1000"}, {"-0", "-0"}, {"1.5", "1.5"},
               {"18446744073709551616", "18446744073709552000"}, {"{\"x\":[0.25]}", "0.25"},
               // The write meets members in key order, so the float it names
               // is the first in that order, not in the document's.
               {"{\"b\":1.5,\"a\":2.5}", "2.5"}, {"{\"z\":[0.5],\"m\":{\"y\":7.5,\"x\":6.5}}", "6.5"}};
  for (const auto& c : cases) {
    EXPECT_EQ(canon(c.text), std::string("ERR floats are not representable in payment envelopes (got ") + c.shown + ")")
        << c.text;
  }
}

TEST(SchemaId, ChecksTagsInOrder) {
  auto check = [](std::string_view actual) {
    auto r = check_envelope_object_tag("orv.billing.event@1", actual);
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(check("orv.billing.event@1"), "ok");
  EXPECT_EQ(check("orv.billing.event@01"), "ok");
  EXPECT_EQ(check("orv.billing.event@+1"), "ok");
  EXPECT_EQ(check("orv.billing.event@2"), "unsupported_version: orv.billing.event got @2, this build speaks @1");
  EXPECT_EQ(check("orv.payment.quote@1"), "wrong_object: expected `orv.billing.event@1`, got `orv.payment.quote@1`");
  // In turn: no '@', an empty name, no version, a sign without digits, 2^32 (one past the largest
  // version), and a minus sign.
  for (const char* bad : {"billing", "@1", "x@", "x@+", "x@4294967296", "x@-1"}) {
    EXPECT_EQ(check(bad), std::string("malformed_tag: `") + bad + "`");
  }
  EXPECT_EQ(check("x@1@2"), "wrong_object: expected `orv.billing.event@1`, got `x@1@2`");
}

}  // namespace
}  // namespace orv::payments
