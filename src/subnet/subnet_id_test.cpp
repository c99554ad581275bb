/*
 * Checks the text forms, ancestor walk, containment and errors of SubnetId, mostly on ids built
 * from four explicit levels.
 */
#include "subnet/subnet_id.h"

#include <gtest/gtest.h>

namespace orv::subnet {
namespace {

// Four levels are within the limit, so from_levels cannot fail and its result is used directly.
SubnetId of(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t l[4] = {a, b, c, d};
  return *SubnetId::from_levels(l);
}

TEST(SubnetId, TextForms) {
  struct Case {
    SubnetId id;
    const char* text;
  } cases[] = {
      {SubnetId(0), "global"},       {of(10, 20, 0, 0), "10.20"},   {of(1, 0, 3, 0), "1.0.3"},
      {of(0, 0, 0, 5), "0.0.0.5"},   {of(255, 0, 0, 0), "255"},     {of(1, 2, 3, 4), "1.2.3.4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.id.to_string(), c.text);
    auto back = SubnetId::parse(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.id);
  }
  EXPECT_EQ(SubnetId(0x01020304).debug(), "SubnetId(16909060)");
}

TEST(SubnetId, ParentWalkVisitsEveryAncestor) {
  std::vector<std::string> walk;
  for (std::optional<SubnetId> s = of(1, 2, 3, 0); s; s = s->parent()) walk.push_back(s->to_string());
  EXPECT_EQ(walk, (std::vector<std::string>{"1.2.3", "1.2", "1", "global"}));
  // Clearing the 7 leaves nothing set, so the parent is global at once, with no stop at the unset
  // levels above it.
  EXPECT_EQ(of(0, 0, 7, 0).parent()->to_string(), "global");
  EXPECT_EQ(of(1, 0, 3, 4).parent()->to_string(), "1.0.3");
  EXPECT_FALSE(SubnetId::global().parent());
}

TEST(SubnetId, Within) {
  EXPECT_TRUE(of(1, 2, 0, 0).contains(of(1, 2, 7, 0)));
  EXPECT_TRUE(of(1, 2, 0, 0).contains(of(1, 2, 0, 0)));
  EXPECT_FALSE(of(1, 2, 0, 0).contains(of(1, 3, 0, 0)));
  // An ancestor is not within its descendant: the second level is 2 on one side and unset on the
  // other.
  EXPECT_FALSE(of(1, 2, 0, 0).contains(of(1, 0, 0, 0)));
  EXPECT_TRUE(SubnetId::global().contains(of(9, 9, 9, 9)));
}

TEST(SubnetId, Errors) {
  uint8_t five[5] = {1, 2, 3, 4, 5};
  auto e = SubnetId::from_levels(five);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().debug(), "TooManyLevels { got: 5, max: 4 }");
  // Covers empty text, empty levels ("1..2", "1."), a value over 255, a fifth level, and
  // characters that are not digits, among them a sign and a space.
  for (const char* bad : {"", "1..2", "256", "1.2.3.4.5", "a", "-1", "1.", " 1"}) {
    auto p = SubnetId::parse(bad);
    ASSERT_FALSE(p) << bad;
    ASSERT_TRUE(std::holds_alternative<ParseFailed>(p.error().v)) << bad;
    EXPECT_EQ(std::get<ParseFailed>(p.error().v).input, bad);
  }
  EXPECT_EQ((SubnetIdError{LevelOutOfRange{4}}).debug(), "LevelOutOfRange { got: 4 }");
  EXPECT_EQ((SubnetIdError{LevelValueReserved{}}).debug(), "LevelValueReserved");
}

}  // namespace
}  // namespace orv::subnet
