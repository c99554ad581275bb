/*
 * Tests the Reed-Solomon coder against an independent encoder, by rebuilding from loss patterns,
 * and by the text of its refusals. The comparisons with the other encoder run when ORV_RS_ORACLE
 * names its program and are skipped otherwise; the remaining tests need just this library. Shards
 * come from random_bytes with fixed seeds, so a failure can be repeated. Loss patterns are bit
 * masks in which bit i set means that stripe position i is lost, with data positions before
 * parity.
 */
#include "blob/reed_solomon.h"

#include <gtest/gtest.h>

#include <thread>

#include "blob/test_support.h"

namespace orv::blob {
namespace {

#ifdef ORV_RS_ORACLE
// Parity from klauspost/reedsolomon's New(k, m), an independent encoder.
std::vector<std::vector<uint8_t>> oracle_parity(unsigned k, unsigned m, const std::vector<std::vector<uint8_t>>& data) {
  // The program gets k, m and the shard length as arguments and the data shards end to end on its
  // input. Its output is read as m parity shards of that length, one after another, so the data
  // shards must be equally long.
  orv::testing::TempDir dir;
  std::vector<uint8_t> all;
  for (const auto& s : data) all.insert(all.end(), s.begin(), s.end());
  testing::write_file(dir / "in", all);
  size_t len = data[0].size();
  std::string out = testing::run(std::string(ORV_RS_ORACLE) + " " + std::to_string(k) + " " + std::to_string(m) +
                                 " " + std::to_string(len) + " < '" + (dir / "in").string() + "'");
  std::vector<std::vector<uint8_t>> parity;
  for (size_t i = 0; i < m; ++i) {
    parity.emplace_back(out.begin() + static_cast<ptrdiff_t>(i * len),
                        out.begin() + static_cast<ptrdiff_t>((i + 1) * len));
  }
  return parity;
}
#define NEED_ORACLE() (void)0
#else
// Keeps the tests compiling without the program. NEED_ORACLE leaves the test before the empty
// result could be indexed.
std::vector<std::vector<uint8_t>> oracle_parity(unsigned, unsigned, const std::vector<std::vector<uint8_t>>&) {
  return {};
}
#define NEED_ORACLE() GTEST_SKIP() << "the Go Reed-Solomon oracle was not built (golang-go missing)"
#endif

// The spans point into v, which must outlive them.
std::vector<std::span<const uint8_t>> spans(const std::vector<std::vector<uint8_t>>& v) {
  return {v.begin(), v.end()};
}

TEST(ReedSolomon, ParityRowsAreTheSystematicVandermondeMatrix) {
  NEED_ORACLE();
  // Encoding a unit vector through the oracle reads one column of its matrix.
  for (auto [k, m] : {std::pair{10, 4}, std::pair{3, 2}}) {
    auto enc = *RsEncoder::create(static_cast<uint8_t>(k), static_cast<uint8_t>(m));
    for (int c = 0; c < k; ++c) {
      // With a single 1 at position c, parity byte i equals the coefficient in row k + i, column
      // c, so k runs read the whole parity part.
      std::vector<std::vector<uint8_t>> data(k, std::vector<uint8_t>(1, 0));
      data[c][0] = 1;
      auto parity = oracle_parity(k, m, data);
      for (int i = 0; i < m; ++i) EXPECT_EQ(enc->matrix()[(k + i) * k + c], parity[i][0]) << k << "," << m;
    }
    // The top rows must be the identity, or the data shards would not appear unchanged in the
    // stripe.
    for (int r = 0; r < k; ++r) {
      for (int c = 0; c < k; ++c) EXPECT_EQ(enc->matrix()[r * k + c], r == c ? 1 : 0);
    }
  }
}

TEST(ReedSolomon, ParityEqualsTheIndependentEncoder) {
  NEED_ORACLE();
  const size_t lens[] = {1, 17, 4096, 4 << 20};
  uint64_t seed = 1;
  // The last shape has k + m = 255, the largest that create accepts.
  for (auto [k, m] : {std::pair{3, 2}, std::pair{4, 2}, std::pair{10, 4}, std::pair{200, 55}}) {
    auto enc = *RsEncoder::create(static_cast<uint8_t>(k), static_cast<uint8_t>(m));
    for (size_t len : lens) {
      // Keep the widest shape to modest shard lengths.
      if (k == 200 && len > 4096) len = 65537;
      std::vector<std::vector<uint8_t>> data;
      for (int i = 0; i < k; ++i) data.push_back(testing::random_bytes(len, seed++));
      auto ours = rs_encode(*enc, spans(data));
      ASSERT_TRUE(ours);
      EXPECT_EQ(*ours, oracle_parity(k, m, data)) << k << "," << m << " len " << len;
    }
  }
}

// Every pattern of up to m lost shards restores the data; m + 1 cannot.
void all_erasure_patterns(unsigned k, unsigned m, size_t expected_patterns) {
  auto enc = *RsEncoder::create(static_cast<uint8_t>(k), static_cast<uint8_t>(m));
  std::vector<std::vector<uint8_t>> data;
  // An odd length, so the coder also has to handle a tail shorter than its vector width.
  for (unsigned i = 0; i < k; ++i) data.push_back(testing::random_bytes(257, 100 + i));
  auto parity = *rs_encode(*enc, spans(data));
  const unsigned total = k + m;
  size_t patterns = 0;
  for (uint32_t mask = 0; mask < (1u << total); ++mask) {
    unsigned lost = static_cast<unsigned>(__builtin_popcount(mask));
    // Losses of m + 1 are kept in to see the refusal; larger ones are skipped.
    if (lost > m + 1) continue;
    std::vector<std::optional<std::vector<uint8_t>>> slots;
    for (unsigned i = 0; i < total; ++i) {
      if (mask & (1u << i)) {
        slots.emplace_back();
      } else {
        slots.emplace_back(i < k ? data[i] : parity[i - k]);
      }
    }
    auto r = rs_reconstruct_data(*enc, slots);
    // With m + 1 shards gone, k - 1 remain, one too few to solve for the data.
    if (lost == m + 1) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with("blob backend error: RS reconstruct_data failed: ")) << r.error().message;
      continue;
    }
    ++patterns;
    ASSERT_TRUE(r) << mask;
    for (unsigned i = 0; i < k; ++i) ASSERT_EQ(*slots[i], data[i]) << mask;
    // Lost parity is not rebuilt, so a parity slot is filled exactly when its bit is clear.
    for (unsigned i = k; i < total; ++i) EXPECT_EQ(slots[i].has_value(), !(mask & (1u << i)));
  }
  EXPECT_EQ(patterns, expected_patterns);
}

// Buffers handed back after one stripe come out of the next coding step
// holding that step's result alone, whatever they held before; loss
// patterns that alternate read the decode tables of their own pattern. The
// last length is one whose new buffers are brought in whole before coding,
// with pages of both sizes and a ragged end.
TEST(ReedSolomon, ReusedBuffersAndRepeatedPatternsGiveTheSameShards) {
  auto enc = *RsEncoder::create(4, 2);
  RsBuffers buffers(8);
  // The non-zero fill would show up in a result if the coder left old bytes in place.
  for (int i = 0; i < 8; ++i) buffers.give_back(std::vector<uint8_t>(600, uint8_t(0xA5)));
  // Positions 0 and 1, then 2 and 5, then 0 and 3. Position 5 is parity, so the second mask
  // rebuilds a single data shard. The repeats come back after other patterns and so read cached
  // tables.
  const std::vector<uint32_t> masks = {0b000011, 0b100100, 0b000011, 0b001001, 0b100100, 0b000011};
  // 512 and 100 fit in the 600-byte buffers, while 700 outgrows them.
  for (size_t len : {size_t(512), size_t(100), size_t(700), (size_t(5) << 20) + 4099}) {
    std::vector<std::vector<uint8_t>> data;
    for (int i = 0; i < 4; ++i) data.push_back(testing::random_bytes(len, 300 + len + i));
    auto fresh = *rs_encode(*enc, spans(data));
    auto reused = *rs_encode(*enc, spans(data), &buffers);
    EXPECT_EQ(reused, fresh) << len;
    for (uint32_t mask : masks) {
      std::vector<std::optional<std::vector<uint8_t>>> slots;
      for (unsigned i = 0; i < 6; ++i) {
        if (mask & (1u << i)) {
          slots.emplace_back();
        } else {
          slots.emplace_back(i < 4 ? data[i] : fresh[i - 4]);
        }
      }
      // The same losses are rebuilt with and without recycled buffers, and both results must equal
      // the data.
      auto fresh_slots = slots;
      ASSERT_TRUE(rs_reconstruct_data(*enc, slots, &buffers)) << mask;
      ASSERT_TRUE(rs_reconstruct_data(*enc, fresh_slots)) << mask;
      for (unsigned i = 0; i < 4; ++i) {
        ASSERT_EQ(*slots[i], data[i]) << mask << " len " << len;
        ASSERT_EQ(*fresh_slots[i], data[i]) << mask << " len " << len;
      }
      for (unsigned i = 0; i < 4; ++i) {
        // The rebuilt shards go back for the next mask, so later rounds write over real shard
        // contents.
        if (mask & (1u << i)) buffers.give_back(std::move(*slots[i]));
      }
    }
    for (auto& p : reused) buffers.give_back(std::move(p));
  }
  // More buffers are offered than may be kept, and the surplus must be dropped.
  EXPECT_LE(buffers.spare.size(), 8u);
}

// Counts the patterns of 0, 1 and 2 losses among 6 shards: 1 + 6 + 15 = 22.
TEST(ReedSolomon, EveryErasurePatternRestores_4_2) { all_erasure_patterns(4, 2, 22); }
// Up to 4 losses among 14 shards: 1 + 14 + 91 + 364 + 1001 = 1471.
TEST(ReedSolomon, EveryErasurePatternRestores_10_4) { all_erasure_patterns(10, 4, 1471); }

TEST(ReedSolomon, Refusals) {
  EXPECT_EQ(RsEncoder::create(0, 4).error().message,
            "blob backend error: RS params: k must be >= 1; zero-data stripe is invalid");
  EXPECT_EQ(RsEncoder::create(10, 0).error().message,
            "blob backend error: RS params: m must be >= 1; zero-parity stripe cannot reconstruct losses");
  // A total of 255 is accepted and 256 refused, which pins the limit from both sides.
  EXPECT_TRUE(RsEncoder::create(200, 55));
  EXPECT_EQ(RsEncoder::create(200, 56).error().message,
            "blob backend error: RS params: k + m = 256 exceeds the wire-format maximum 255");
  auto enc = *RsEncoder::create(3, 2);
  std::vector<std::vector<uint8_t>> two(2, std::vector<uint8_t>(4));
  EXPECT_EQ(rs_encode(*enc, spans(two)).error().message, "blob backend error: RS encode: expected 3 data shards, got 2");
  std::vector<std::vector<uint8_t>> empty(3);
  EXPECT_EQ(rs_encode(*enc, spans(empty)).error().message, "blob backend error: RS encode: data shards must be non-empty");
  std::vector<std::vector<uint8_t>> uneven = {std::vector<uint8_t>(4), std::vector<uint8_t>(4), std::vector<uint8_t>(3)};
  EXPECT_EQ(rs_encode(*enc, spans(uneven)).error().message,
            "blob backend error: RS encode: all data shards must be the same length (caller is responsible for "
            "zero-padding short chunks)");
  // The slot count is checked before the shards are looked at, so empty slots are enough here.
  std::vector<std::optional<std::vector<uint8_t>>> four(4);
  EXPECT_EQ(rs_reconstruct_data(*enc, four).error().message,
            "blob backend error: RS reconstruct_data: expected 5 shard slots (k=3 + m=2), got 4");
}

// Both threads may build a coder at the same time, yet they must end up with the same object, and
// a later call must return it again.
TEST(ReedSolomon, CoderTableSharesOneCoderAcrossThreads) {
  RsCoderTable table;
  std::shared_ptr<const RsEncoder> a, b;
  std::thread t1([&] { a = *table.coder(10, 4); });
  std::thread t2([&] { b = *table.coder(10, 4); });
  t1.join();
  t2.join();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(table.coder(10, 4)->get(), a.get());
  // A refusal from RsEncoder::create reaches the caller through the table.
  EXPECT_FALSE(table.coder(0, 1));
}

}  // namespace
}  // namespace orv::blob

#undef NEED_ORACLE
