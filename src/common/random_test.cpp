/*
 * Checks that fills vary and cover the whole buffer, that a forced failure ends the process or is
 * returned as an errno, and that secure_wipe clears memory. Failures come from fail_next_fill,
 * which has to be called right before the fill meant to fail.
 */
#include "common/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <set>
#include <vector>

#include "common/secret.h"

namespace orv::random {
namespace {

TEST(RandomTest, FillsDifferEachTime) {
  std::array<uint8_t, 32> a{}, b{};
  fill(a);
  fill(b);
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 32>{}));
}

TEST(RandomTest, LargeFillIsCompleteAndU64Varies) {
  // Larger than one getrandom(2) call may return: every part gets written.
  std::vector<uint8_t> big(1 << 20, 0);
  fill(big);
  size_t zero_run = 0, longest = 0;
  for (uint8_t x : big) {
    zero_run = x == 0 ? zero_run + 1 : 0;
    longest = std::max(longest, zero_run);
  }
  // An unwritten part would show up as a long run of zeros. Sixteen random zero bytes in a row are
  // practically impossible in 1 MiB.
  EXPECT_LT(longest, 16u);
  fill(std::span<uint8_t>());  // nothing to do, no failure

  std::set<uint64_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(u64());
  EXPECT_EQ(seen.size(), 64u);
}

TEST(RandomDeathTest, FailedSourceWritesTheCallersFatalLine) {
  std::array<uint8_t, 16> buf{};
  EXPECT_DEATH(
      {
        testing::fail_next_fill();
        fill(buf, "FATAL: could not create node key: random source failed");
      },
      "^FATAL: could not create node key: random source failed\n$");
  // u64 without an argument must end with the default line.
  EXPECT_DEATH(
      {
        testing::fail_next_fill();
        (void)u64();
      },
      "^FATAL: operating system random source failed\n$");
  // The "{}" becomes the system's text for EIO, which is error 5 on Linux.
  EXPECT_DEATH(
      {
        testing::fail_next_fill();
        fill(buf, "FATAL: key getrandom failure ({}); aborting");
      },
      "^FATAL: key getrandom failure \\(Input/output error \\(os error 5\\)\\); aborting\n$");
  // The seam is one-shot and in the child only: this process still works.
  fill(buf);
}

TEST(RandomTest, TryFillReportsInsteadOfEnding) {
  std::array<uint8_t, 32> buf{};
  EXPECT_EQ(try_fill(buf), 0);
  EXPECT_NE(buf, (std::array<uint8_t, 32>{}));
  testing::fail_next_fill();
  EXPECT_EQ(try_fill(buf), EIO);
  // The forced failure was used up by the call before.
  EXPECT_EQ(try_fill(buf), 0);
}

TEST(RandomTest, SecureWipeZeroes) {
  std::array<uint8_t, 8> b;
  b.fill(0xab);
  secure_wipe(b.data(), b.size());
  EXPECT_EQ(b, (std::array<uint8_t, 8>{}));
  // A null pointer with length 0 must be accepted.
  secure_wipe(nullptr, 0);
  SecretKey32 k;
  k[0] = 7;
  SecretKey32 copy = k;
  EXPECT_EQ(copy[0], 7);
}

}  // namespace
}  // namespace orv::random
