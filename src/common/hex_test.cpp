/*
 * Checks the hex encoder and both decoders, above all the exact error texts and which error wins
 * when several apply. Round trips use a table of all 256 byte values, and the failure cases are
 * rows of input and expected message. decode_into is also checked for leaving its output alone
 * when it fails.
 */
#include "common/hex.h"

#include <gtest/gtest.h>

#include <numeric>

namespace orv::hex {
namespace {

std::vector<uint8_t> all_bytes() {
  std::vector<uint8_t> v(256);
  // Ends at 255, so the byte-sized elements hold each value once without wrapping.
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Python: bytes(range(256)).hex()
constexpr std::string_view kAllBytesHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
    "303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
    "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f808182838485868788898a8b8c8d8e8f"
    "909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"
    "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
    "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(encode({}), "");
  EXPECT_EQ(encode(all_bytes()), kAllBytesHex);
}

TEST(Hex, DecodesEitherCase) {
  EXPECT_EQ(decode(kAllBytesHex).value(), all_bytes());
  std::string upper(kAllBytesHex);
  // toupper is undefined for negative values, hence the cast to unsigned char; digits pass through
  // unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decode(upper).value(), all_bytes());
  EXPECT_EQ(decode("aBcD").value(), (std::vector<uint8_t>{0xAB, 0xCD}));
  // Empty text is valid input and gives no bytes, not an error.
  EXPECT_TRUE(decode("").value().empty());
}

TEST(Hex, DecodeErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Rows that test a character have an even length, often padded with '0', or the odd-length error
  // would come first. Literals are split after \x escapes because an escape swallows every hex
  // digit that follows. The NUL row passes its length, since a plain literal would end at the NUL
  // and become empty, valid text.
  const std::vector<Case> cases = {
      {"abc", "Odd number of digits"},
      {"zzz", "Odd number of digits"},  // length is judged before characters
      {"00112g", "Invalid character 'g' at position 5"},
      {"zz", "Invalid character 'z' at position 0"},
      {"0G", "Invalid character 'G' at position 1"},
      {"0 ", "Invalid character ' ' at position 1"},
      {"0x12", "Invalid character 'x' at position 1"},
      {"\n0", "Invalid character '\\n' at position 0"},
      {"\t0", "Invalid character '\\t' at position 0"},
      {"\r0", "Invalid character '\\r' at position 0"},
      {std::string("\0" "0", 2), "Invalid character '\\0' at position 0"},
      {"'0", "Invalid character '\\'' at position 0"},
      {"\\0", "Invalid character '\\\\' at position 0"},
      {"\"0", "Invalid character '\"' at position 0"},
      {"\x01" "0", "Invalid character '\\u{1}' at position 0"},
      {"0\x7f", "Invalid character '\\u{7f}' at position 1"},
      {"\x9b" "0", "Invalid character '\\u{9b}' at position 0"},
      {"\xa0" "0", "Invalid character '\\u{a0}' at position 0"},
      {"\xad" "0", "Invalid character '\\u{ad}' at position 0"},
      // A non-ASCII character is reported by its first byte, shown as the
      // character with that code: 0xC3 is U+00C3.
      {"\xc3\xa9" "00", "Invalid character '\xc3\x83' at position 0"},
      {"00\xff" "0", "Invalid character '\xc3\xbf' at position 2"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    // Must be fatal: error() may be read only when there is no value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Hex, DecodeInto) {
  // The filler 0x55 differs from both expected bytes, so a byte that was not written shows.
  std::array<uint8_t, 2> out{0x55, 0x55};
  ASSERT_TRUE(decode_into("0aFf", out).has_value());
  EXPECT_EQ(out, (std::array<uint8_t, 2>{0x0A, 0xFF}));

  struct Case {
    std::string text;
    std::string error;
  };
  // The target holds two bytes, so only four digits fit: "abcdef" is too long, "zz" and the empty
  // text too short.
  const std::vector<Case> cases = {
      {"abc", "Odd number of digits"},
      {"abcdef", "Invalid string length"},
      {"zz", "Invalid string length"},  // length is judged before characters
      {"", "Invalid string length"},
      {"00zz", "Invalid character 'z' at position 2"},
  };
  for (const auto& c : cases) {
    // Filled anew for each case, so a partial write cannot hide behind an earlier one.
    std::array<uint8_t, 2> dst{0x55, 0x55};
    auto r = decode_into(c.text, dst);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error);
    // "00zz" is the telling row: its first pair is valid, so a decoder that wrote while checking
    // would have set the first byte to 0.
    EXPECT_EQ(dst, (std::array<uint8_t, 2>{0x55, 0x55})) << "left untouched";
  }
}

}  // namespace
}  // namespace orv::hex
