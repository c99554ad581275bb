/*
 * Pins down which texts count as which kind, when a shard's position may be replaced, and how two
 * positions compare. The kind cases sit at the edges of the two number ranges, because
 * classification decides both of the other behaviours.
 */
#include "bus/position.h"

#include <gtest/gtest.h>

namespace orv::bus {
namespace {

TEST(BusPosition, Kinds) {
  struct Case {
    const char* text;
    PositionKind kind;
  };
  // The largest 64-bit and 128-bit values are each paired with the value one above, which must
  // drop to Opaque instead of wrapping to a small number.
  const Case cases[] = {
      {"1700-0", PositionKind::StreamId},
      {"+1-+2", PositionKind::StreamId},
      {"18446744073709551615-18446744073709551615", PositionKind::StreamId},
      {"18446744073709551616-0", PositionKind::Opaque},
      {"1-", PositionKind::Opaque},
      {"-1", PositionKind::Opaque},
      {"1-2-3", PositionKind::Opaque},
      {"++1-2", PositionKind::Opaque},
      {"42", PositionKind::Decimal},
      {"+42", PositionKind::Decimal},
      {"007", PositionKind::Decimal},
      {"340282366920938463463374607431768211455", PositionKind::Decimal},
      {"340282366920938463463374607431768211456", PositionKind::Opaque},
      {"+", PositionKind::Opaque},
      {"-", PositionKind::Opaque},
      {"", PositionKind::Opaque},
      {"abc", PositionKind::Opaque},
      {"5:10", PositionKind::Opaque},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_position(c.text), c.kind) << c.text;
}

// A refusal must leave the stored text as it was, so the map is read again after both refused
// calls.
TEST(BusPosition, AdvanceRefusesAnotherKind) {
  PositionMap m;
  EXPECT_TRUE(advance_position(m, 1, "1700-0"));
  EXPECT_TRUE(advance_position(m, 1, "1700-1"));
  EXPECT_EQ(*m[1], "1700-1");
  EXPECT_FALSE(advance_position(m, 1, "42"));
  EXPECT_FALSE(advance_position(m, 1, "abc"));
  EXPECT_EQ(*m[1], "1700-1");
  EXPECT_TRUE(advance_position(m, 2, "42"));
  EXPECT_TRUE(advance_position(m, 2, "7"));  // no order check
  EXPECT_EQ(*m[2], "7");
  // The empty text is a stored position like any other: it is Opaque, so another opaque text may
  // follow it.
  EXPECT_TRUE(advance_position(m, 3, ""));
  EXPECT_TRUE(advance_position(m, 3, "5:2"));
}

// Pairs such as 9 and 10 are chosen because byte order would put them the other way round, which
// shows that the numbers are compared by value.
TEST(BusPosition, Ordering) {
  EXPECT_TRUE(compare_positions("9-5", "10-0") < 0);
  EXPECT_TRUE(compare_positions("9-0", "10-0") < 0);
  EXPECT_TRUE(compare_positions("10-1", "10-2") < 0);
  EXPECT_TRUE(compare_positions("9", "10") < 0);
  EXPECT_TRUE(compare_positions("+9", "9") == 0);
  EXPECT_TRUE(compare_positions("5:10", "5:2") < 0);  // opaque: bytewise
  EXPECT_TRUE(compare_positions("10-0", "9") < 0);    // mixed kinds: bytewise
  EXPECT_TRUE(compare_positions("ab", "abc") < 0);    // a proper prefix first
  EXPECT_TRUE(compare_positions("x", "x") == 0);
}

}  // namespace
}  // namespace orv::bus
