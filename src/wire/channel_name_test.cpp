/*
 * Checks name validation through a table of inputs and exact error texts, then the stored hash,
 * equality and one error that validation does not produce. Because whole messages are compared,
 * rewording an error in the implementation means updating the table too.
 */
#include "wire/channel_name.h"

#include <gtest/gtest.h>

namespace orv::wire {
namespace {

struct NameCase {
  std::string text;
  std::string error;  // empty: valid
};

class WireChannelNameValidate : public ::testing::TestWithParam<NameCase> {};

// An empty expected error marks a valid name, whose returned copy must equal the input; otherwise
// validation must fail with exactly the given text.
TEST_P(WireChannelNameValidate, Table) {
  const auto& c = GetParam();
  auto r = ChannelName::validate(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(**r, c.text);
  } else {
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// Several inputs break more than one rule to pin down which is reported. In "x/.. /B" the second
// segment is ".. " with a trailing space, so it is not reserved, and the space is met before the
// 'B'. The pairs of 255 and 256 bytes fix the length limit on both sides.
INSTANTIATE_TEST_SUITE_P(
    Cases, WireChannelNameValidate,
    ::testing::Values(
        NameCase{"a", ""}, NameCase{std::string(255, 'a'), ""}, NameCase{"sensor.temp/room-1_a", ""},
        NameCase{"a..b", ""}, NameCase{"a/.x", ""}, NameCase{"...", ""},
        NameCase{"", "channel name is empty"},
        NameCase{std::string(256, 'a'), "channel name too long (256 > 255)"},
        NameCase{std::string(300, 'A'), "channel name too long (300 > 255)"},
        NameCase{"/a", "invalid channel name format: must not start or end with '/'"},
        NameCase{"a/", "invalid channel name format: must not start or end with '/'"},
        NameCase{"/", "invalid channel name format: must not start or end with '/'"},
        NameCase{"a//b", "invalid channel name format: must not contain '//'"},
        NameCase{"Chat",
                 "invalid channel name format: uppercase character 'C' not allowed \xE2\x80\x94 channel names are "
                 "lowercase only"},
        NameCase{"a b", "invalid character ' ' in channel name"},
        NameCase{"caf\xC3\xA9", "invalid character '\xC3\xA9' in channel name"},
        NameCase{"a/../b", "invalid channel name format: segment \"..\" is reserved"},
        NameCase{"a/./b", "invalid channel name format: segment \".\" is reserved"},
        NameCase{"..", "invalid channel name format: segment \"..\" is reserved"},
        NameCase{"a/..", "invalid channel name format: segment \"..\" is reserved"},
        // Order: the uppercase rule comes before a later invalid character.
        NameCase{"aB c", "invalid channel name format: uppercase character 'B' not allowed \xE2\x80\x94 channel "
                         "names are lowercase only"},
        NameCase{"a c/B", "invalid character ' ' in channel name"},
        NameCase{"x/.. /B", "invalid character ' ' in channel name"}));

TEST(WireChannelName, HashIsXxh3Seed0) {
  auto n = ChannelName::parse("sensor.temp/room-1_a");
  ASSERT_TRUE(n);
  // xxhsum -H3 of the same bytes.
  EXPECT_EQ(n->hash(), 0x7e7b5dc99d5ec1d7ULL);
  EXPECT_EQ(n->size(), 20u);
  // The string_view constructor skips validation but computes the hash the same way, so it
  // compares equal to the parsed name. Equality looks at the text as well as the hash.
  EXPECT_EQ(*n, ChannelName(std::string_view("sensor.temp/room-1_a")));
  EXPECT_FALSE(*n == ChannelName(std::string_view("sensor.temp/room-1_b")));
}

// validate never returns this kind, so the error is built directly from its factory function.
TEST(WireChannelName, OtherErrorTexts) {
  EXPECT_EQ(ChannelNameError::already_exists("chat").to_string(), "channel 'chat' already exists");
}

}  // namespace
}  // namespace orv::wire
