/*
 * Checks siphash13 against hash::siphash13 and the byte order of the integer load and store
 * helpers.
 */
#include "subnet/bytes.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/hash.h"

namespace orv::subnet {
namespace {

TEST(SubnetBytes, SipHashMatchesTheLibrary) {
  std::vector<uint8_t> data;
  // Lengths 0 to 69 give each remainder modulo 8, both with and without whole 8-byte words before
  // it.
  for (size_t n = 0; n < 70; ++n) {
    EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, data),
              hash::siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, data))
        << n;
    data.push_back(static_cast<uint8_t>(n * 31 + 7));
  }
}

TEST(SubnetBytes, LittleEndianRoundTrip) {
  uint8_t b[8];
  store_le<uint64_t>(b, 0x0102030405060708ULL);
  EXPECT_EQ(b[0], 0x08);
  EXPECT_EQ(load_le<uint64_t>(b), 0x0102030405060708ULL);
  store_le<uint16_t>(b, 0xABCD);
  EXPECT_EQ(load_le<uint16_t>(b), 0xABCD);
}

}  // namespace
}  // namespace orv::subnet
