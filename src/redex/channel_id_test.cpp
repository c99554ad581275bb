/*
 * Pins the derivation to known digests, the empty name included, so a changed label or digest size
 * fails here, and checks the debug text.
 */
#include "redex/channel_id.h"

#include <gtest/gtest.h>

#include "common/hex.h"

namespace orv::redex {
namespace {

// Vectors from Python: hashlib.blake2s(name, key=b"orv.redex.channel@1", digest_size=32).
TEST(ChannelId, KeyedBlake2sOfTheName) {
  struct Case {
    const char* name;
    const char* hex;
  } cases[] = {
      {"daduzo/tasks", "25f3d406f8a4649e37ebe03657f4b3b7699db27d0caf8fb681cfa224a97d0f11"},
      {"", "dc82673ccfbee49612cb4c8823baa4b6f2ee3621faf52c6e413e16084d268dc2"},
      {"a", "b5658b15b01f24a6cf02762ebdc3159326965e9b71df9c0b4ecfacb0905b9ebf"},
  };
  for (const auto& c : cases) {
    auto id = derive_redex_channel_id(c.name);
    EXPECT_EQ(hex::encode(id), c.hex) << c.name;
  }
}

TEST(ChannelId, DebugFormListsTheBytes) {
  ChannelId zero{};
  std::string expected = "ChannelId([0";
  // The prefix already holds the first 0, so the loop adds the other 31, each with its separator.
  for (int i = 1; i < 32; ++i) expected += ", 0";
  EXPECT_EQ(channel_id_debug(zero), expected + "])");
}

}  // namespace
}  // namespace orv::redex
