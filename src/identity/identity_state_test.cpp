/*
 * Pins the saved identity format byte by byte and the exact error kinds and texts of the decoder.
 * Blobs already stored depend on this layout, so a failure here means they may no longer load.
 */
#include "identity/identity_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv::identity {
namespace {

TEST(IdentityState, LayoutIsVersionSeedAndLittleEndianGeneration) {
  std::array<uint8_t, 32> seed{};
  // The seed bytes run from 0xA0 to 0xBF, all different, so a shifted or reordered copy cannot
  // compare equal.
  for (size_t i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(0xA0 + i);
  auto blob = encode_identity_state(seed, 0x01020304);
  EXPECT_EQ(blob[0], 1);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), blob.begin() + 1));
  // The lowest byte of 0x01020304 comes first, at 33, and the highest comes last, at 36.
  EXPECT_EQ(blob[33], 0x04);
  EXPECT_EQ(blob[36], 0x01);

  auto back = decode_identity_state(blob);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->generation, 0x01020304u);
  EXPECT_EQ(back->seed.array(), seed);
}

TEST(IdentityState, RefusesOtherLengthsThenOtherVersions) {
  struct Case {
    std::vector<uint8_t> bytes;
    IdentityStateDecodeErrorKind kind;
    std::string text;
  };
  // The base blob is valid, and each copy changes only byte 0, so the version is the sole cause of
  // its refusal.
  std::vector<uint8_t> good(37, 0);
  good[0] = 1;
  auto v0 = good, v2 = good, v255 = good;
  v0[0] = 0;
  v2[0] = 2;
  v255[0] = 255;
  // The short blob starts with the valid version 1, so only its length can fail.
  std::vector<uint8_t> short36(36, 1), long38(38, 2);
  const Case cases[] = {
      {{}, IdentityStateDecodeErrorKind::InvalidLength, "identity state must be 37 bytes, got 0"},
      {short36, IdentityStateDecodeErrorKind::InvalidLength, "identity state must be 37 bytes, got 36"},
      // A bad version in a blob of the wrong size reports the size.
      {long38, IdentityStateDecodeErrorKind::InvalidLength, "identity state must be 37 bytes, got 38"},
      {v0, IdentityStateDecodeErrorKind::UnsupportedVersion,
       "identity state version 0 is newer than this library understands (expected 1)"},
      {v2, IdentityStateDecodeErrorKind::UnsupportedVersion,
       "identity state version 2 is newer than this library understands (expected 1)"},
      {v255, IdentityStateDecodeErrorKind::UnsupportedVersion,
       "identity state version 255 is newer than this library understands (expected 1)"},
  };
  for (const auto& c : cases) {
    auto r = decode_identity_state(c.bytes);
    // Streaming the expected text identifies the failing case, since the loop shares one
    // assertion.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.text);
  }
  EXPECT_EQ(identity_state_decode_error_kind_name(IdentityStateDecodeErrorKind::InvalidLength), "invalid_state_length");
  EXPECT_EQ(identity_state_decode_error_kind_name(IdentityStateDecodeErrorKind::UnsupportedVersion),
            "unsupported_state_version");
}

}  // namespace
}  // namespace orv::identity
