#include "query/sentinel.h"

#include <gtest/gtest.h>

namespace orv::query {
namespace {

using B = std::vector<uint8_t>;

TEST(Sentinel, EncodesTheHandWrittenVectors) {
  EXPECT_EQ(encode(AggregateRowPayload{std::nullopt, {AggregateValue::Kind::Count, 3, std::nullopt}}), (B{0, 0, 3}));
  EXPECT_EQ(encode(AggregateRowPayload{std::nullopt, {AggregateValue::Kind::Sum, 0, 1.5}}),
            (B{0, 1, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
  // An absent average ends with the variant index and the byte 0.
  EXPECT_EQ(encode(AggregateRowPayload{std::nullopt, {AggregateValue::Kind::Avg, 0, std::nullopt}}), (B{0, 2, 0}));
  EXPECT_EQ(encode(AggregateRowPayload{GroupKey{GroupKey::Kind::OriginSeq, 42, 7},
                                       {AggregateValue::Kind::Avg, 0, std::nullopt}}),
            (B{1, 2, 0x2A, 7, 2, 0}));
  EXPECT_EQ(encode(JoinedRowPayload{ResultRow{42, 7, {'h', 'i'}}, std::nullopt}), (B{1, 0x2A, 7, 2, 'h', 'i', 0}));
  EXPECT_EQ(encode(JoinedRowPayload{std::nullopt, ResultRow{1, 2, {}}}), (B{0, 1, 1, 2, 0}));
  EXPECT_EQ(encode(WindowBoundary{10, 20, {}}), (B{0x0A, 0x14, 0}));
}

TEST(Sentinel, DecodesWhatItEncodesAndIgnoresTrailingBytes) {
  auto j = decode_joined(B{1, 0x2A, 7, 2, 'h', 'i', 0, 0xFF});
  ASSERT_TRUE(j);
  EXPECT_EQ(j->left, (ResultRow{42, 7, {'h', 'i'}}));
  EXPECT_FALSE(j->right);
  auto w = decode_window(B{0x0A, 0x14, 0});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->start, 10u);
  EXPECT_EQ(w->end, 20u);
  EXPECT_TRUE(w->rows.empty());
  auto a = decode_aggregate(B{0, 0, 5, 0xFF});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value.count, 5u);
  // Over-long integers are accepted.
  auto longer = decode_aggregate(B{0, 0, 0x85, 0x00});
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->value.count, 5u);
}

TEST(Sentinel, MalformedBytesDecodeToNothing) {
  const B cases[] = {
      {},                                   // empty
      {'{', '"', 'a', '"', ':', '1', '}'},  // JSON text
      {0, 1, 0, 0, 0, 0, 0, 0, 0xF8},       // seven bytes of a double
      {1, 3, 1, 0},                         // group variant 3
      {0, 7},                               // aggregate variant 7
      {2},                                  // optional tag 2
      {0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},  // tenth byte 2
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode_aggregate(c));
  }
  EXPECT_FALSE(decode_joined(B{}));
  EXPECT_FALSE(decode_window(B{}));
  EXPECT_FALSE(decode_window(B{'{', '"', 'a', '"', ':', '1', '}'}));
  EXPECT_FALSE(decode_joined(B{2, 0}));
}

TEST(Sentinel, AHugeClaimedCountFailsWithoutReserving) {
  // start 0, end 0, then a row count of 2^60 with three bytes left.
  B bytes = {0, 0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10, 1, 2, 3};
  EXPECT_FALSE(decode_window(bytes));
  // A payload length far past the end.
  EXPECT_FALSE(decode_joined(B{1, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 'x'}));
}

}  // namespace
}  // namespace orv::query
