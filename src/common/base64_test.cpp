/*
 * Checks the base64 encoder and decoder against fixed tables. One test runs each pair both ways,
 * so text and bytes must match exactly in either direction, and adds a run over all 256 byte
 * values. The other feeds malformed text to the decoder and compares the whole error message,
 * which pins both the offset and which fault is reported first.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <numeric>

namespace orv::base64 {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Python: base64.b64encode(bytes(range(256)))
constexpr std::string_view kAllBytes =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZH"
    "SElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6P"
    "kJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX"
    "2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";

TEST(Base64, Vectors) {
  struct Case {
    std::vector<uint8_t> data;
    std::string text;
  };
  // RFC 4648 section 10, then edge values checked against Python's base64.
  const std::vector<Case> cases = {
      {bytes_of(""), ""},
      {bytes_of("f"), "Zg=="},
      {bytes_of("fo"), "Zm8="},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg=="},
      {bytes_of("fooba"), "Zm9vYmE="},
      {bytes_of("foobar"), "Zm9vYmFy"},
      {{0xFF}, "/w=="},
      {{0xFB, 0xFF}, "+/8="},
      {{0xFB, 0xEF, 0xBE}, "++++"},
      {{0x00, 0x00, 0x00}, "AAAA"},
      {{0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF}, "+vv8/f7/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.data), c.text);
    auto back = decode(c.text);
    // A failed ASSERT leaves the test at once, so *back is read only when it holds a value; the
    // error is streamed only on failure.
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.data);
  }
  // 256 bytes are 85 groups of three and one left over, so this also covers an ending with two
  // pads after a long body.
  std::vector<uint8_t> all(256);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(encode(all), kAllBytes);
  EXPECT_EQ(decode(kAllBytes).value(), all);
}

TEST(Base64, StrictErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Offsets depend on how the text splits into quads. In "Zg===" the first four characters are no
  // longer the last quad, so the '=' at offset 2 is refused as a symbol; "Zg=" is itself the last
  // quad and fails on its count.
  const std::vector<Case> cases = {
      // Unpadded input.
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm8==", "Invalid symbol 61, offset 3."},
      {"Zg===", "Invalid symbol 61, offset 2."},
      // Excess or misplaced padding.
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      // One symbol alone in the last quad.
      {"Z", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
      // URL-safe symbols and whitespace.
      {"-_8=", "Invalid symbol 45, offset 0."},
      {"+_8=", "Invalid symbol 95, offset 1."},
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm9v\nZm9v", "Invalid symbol 10, offset 4."},
      {" Zm9v", "Invalid symbol 32, offset 0."},
      {"Zm9vYmFy\xff\xff\xff\xff", "Invalid symbol 255, offset 8."},
      // Nonzero unused bits in the last symbol.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"AAAAQR==", "Invalid last symbol 82, offset 5."},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace orv::base64
