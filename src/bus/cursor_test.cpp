/*
 * Tests cursors against fixed texts and exact error messages. Inputs are mostly written as plain
 * JSON and wrapped by b64, so a case shows the JSON being tested; cases about base64 itself give
 * the encoded text directly. The round trip is compared by position texts.
 */
#include "bus/cursor.h"

#include <gtest/gtest.h>

#include "common/base64.h"

namespace orv::bus {
namespace {

std::string b64(std::string_view json) {
  return base64::encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
}

// A PositionMap holds shared pointers, which compare by address, so a map and its decoded copy
// would differ even with equal texts. Copying the texts out compares contents.
std::map<uint16_t, std::string> plain(const PositionMap& m) {
  std::map<uint16_t, std::string> out;
  for (const auto& [k, v] : m) out[k] = *v;
  return out;
}

TEST(BusCursor, EmptyObjectRoundTrip) {
  auto m = CompositeCursor::decode("e30=");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
  EXPECT_EQ(*CompositeCursor::encode({}), "e30=");
}

TEST(BusCursor, PositionsSurviveEncodeAndDecode) {
  PositionMap m;
  m[0] = std::make_shared<const std::string>("1700-0");
  m[65535] = std::make_shared<const std::string>("");
  // Covers what JSON must escape (quote, backslash, line break, control character) and non-ASCII
  // text; the entries above cover the highest shard id and an empty position.
  m[7] = std::make_shared<const std::string>("quote\" back\\slash \n\x01 ünï");
  auto text = CompositeCursor::encode(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size() % 4, 0u);
  auto back = CompositeCursor::decode(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(plain(*back), plain(m));
}

TEST(BusCursor, CanonicalFormIsCompactJsonInPaddedBase64) {
  // One member only, because the order of several is not stable and the exact text could not be
  // compared.
  PositionMap m;
  m[3] = std::make_shared<const std::string>("9-1");
  EXPECT_EQ(*CompositeCursor::encode(m), b64(R"({"3":"9-1"})"));
}

TEST(BusCursor, ShardKeys) {
  struct Case {
    const char* key;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"7", nullptr},
      {"0", nullptr},
      {"65535", nullptr},
      {"07", "non-canonical shard key \"07\" (parses to 7, canonical form is 7)"},
      {"+7", "non-canonical shard key \"+7\" (parses to 7, canonical form is 7)"},
      {"00", "non-canonical shard key \"00\" (parses to 0, canonical form is 0)"},
      {"-7", "shard key \"-7\" is not a valid u16"},
      {"65536", "shard key \"65536\" is not a valid u16"},
      {"x", "shard key \"x\" is not a valid u16"},
      {"", "shard key \"\" is not a valid u16"},
      {"+", "shard key \"+\" is not a valid u16"},
      {"99999999999999999999", "shard key \"99999999999999999999\" is not a valid u16"},
  };
  for (const auto& c : cases) {
    // The key is pasted in unescaped, so keys in the table must be valid inside a JSON string as
    // they stand.
    auto r = CompositeCursor::decode(b64(std::string(R"({")") + c.key + R"(":"1-0"})"));
    if (!c.error) {
      ASSERT_TRUE(r) << c.key;
      EXPECT_EQ(r->size(), 1u);
    } else {
      ASSERT_FALSE(r) << c.key;
      EXPECT_EQ(r.error().kind, BusError::Kind::InvalidCursor);
      EXPECT_EQ(r.error().detail, c.error);
      EXPECT_EQ(r.error().to_string(), std::string("invalid cursor: ") + c.error);
    }
  }
}

TEST(BusCursor, KeyWithSpecialCharactersIsEscapedInTheMessage) {
  // The parsed key is a"b without the backslash; the message quotes it again, so the escape
  // reappears.
  auto r = CompositeCursor::decode(b64(R"({"a\"b":"1"})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, R"(shard key "a\"b" is not a valid u16)");
}

TEST(BusCursor, LaterDuplicateKeyWins) {
  auto r = CompositeCursor::decode(b64(R"({"1":"a","1":"b"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->at(1), "b");
}

TEST(BusCursor, MalformedTextsAreRefused) {
  struct Case {
    std::string text;
    const char* error;  // exact detail, or nullptr to only require a refusal
  };
  // In e31= three symbols carry 18 bits for 16 bits of data. The last symbol, 1, has value 53,
  // binary 110101, whose two spare low bits are 01 and not 00, so it is refused; 49 is its
  // character code. The 0 of e30= has value 52 and ends in 00.
  const Case cases[] = {
      {"e30", "Invalid padding"},                     // no padding
      {"e30=\n", nullptr},                            // trailing line break
      {"e3\n0=", nullptr},                            // line break inside
      {"e31=", "Invalid last symbol 49, offset 2."},  // non-zero unused bits
      {"e30-", nullptr},                              // URL-safe alphabet
      {"", "EOF while parsing a value at line 1 column 0"},
      {b64(R"({"1":5})"), "invalid type: integer `5`, expected a string at line 1 column 6"},
      {b64(R"({"1":null})"), nullptr},
      {b64(R"(["1"])"), nullptr},
      {b64(R"({"1":"a"} x)"), nullptr},
      {b64(R"({"1":"a")"), nullptr},
      {b64(R"(  {"1" : "a"}  )"), "ok"},
  };
  for (const auto& c : cases) {
    auto r = CompositeCursor::decode(c.text);
    // The marker ok stands for acceptance, since a null error already means a refusal with any
    // text.
    if (c.error && std::string(c.error) == "ok") {
      EXPECT_TRUE(r) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, BusError::Kind::InvalidCursor);
    if (c.error) {
      EXPECT_EQ(r.error().detail, c.error) << c.text;
    }
  }
}

TEST(BusCursor, HostileInputNeverCrashes) {
  std::string deep(10000, '[');
  EXPECT_FALSE(CompositeCursor::decode(b64(deep)));
  // All 256 byte values, tried both as the decoded content and as the cursor text itself.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  EXPECT_FALSE(CompositeCursor::decode(b64(binary)));
  EXPECT_FALSE(CompositeCursor::decode(binary));
}

}  // namespace
}  // namespace orv::bus
