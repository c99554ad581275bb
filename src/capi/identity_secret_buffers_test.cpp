// Secrets the identity exports build on the heap must not outlive the call in
// freed memory. While a check is running on this thread, every block handed
// back is looked at before it is freed (support/freed_block_hook.h).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "orv/orv.h"
#include "support/freed_block_hook.h"

ORV_WATCH_FREED_BLOCKS()

namespace {

using orv::testing::FreedBlockWatch;

TEST(CapiIdentitySecrets, TheWatchSeesAnUnwipedBlock) {
  static const char kMarker[] = "an unwiped secret";
  int leaked = 0;
  {
    FreedBlockWatch watch(kMarker);
    { auto copy = std::make_unique<std::string>(std::string(kMarker) + std::string(64, 'x')); }
    leaked = watch.leaked();
  }
  EXPECT_GE(leaked, 1);
}

TEST(CapiIdentitySecrets, TransportKeypairTextLeavesNoSecretInFreedMemory) {
  // The secret's key name followed by its opening quote: once the text is
  // built, any freed block still holding it held the secret digits too.
  static const char kNeedle[] = "\"secret_key\":\"";
  for (int round = 0; round < 8; ++round) {
    char* text = nullptr;
    int leaked = 0;
    {
      FreedBlockWatch watch(kNeedle);
      text = orv_generate_keypair();
      leaked = watch.leaked();
    }
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::strstr(text, kNeedle), nullptr);
    EXPECT_EQ(leaked, 0) << "round " << round;
    orv_free_string(text);
  }
}

TEST(CapiIdentitySecrets, IdentityCallsLeaveNoSeedInFreedMemory) {
  // A seed without zero bytes, so that a wiped block cannot match it.
  uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(0xA0 + i);
  std::string_view needle(reinterpret_cast<const char*>(seed), sizeof seed);
  int leaked = 0;
  {
    FreedBlockWatch watch(needle);
    OrvIdentityHandle* id = nullptr;
    ASSERT_EQ(orv_identity_from_seed(seed, sizeof seed, &id), 0);
    uint8_t state[37];
    ASSERT_EQ(orv_identity_to_state(id, state), 0);
    OrvIdentityHandle* restored = nullptr;
    ASSERT_EQ(orv_identity_from_state(state, sizeof state, &restored), 0);
    uint8_t back[32];
    ASSERT_EQ(orv_identity_to_seed(restored, back), 0);
    OrvIdentityHandle* next = nullptr;
    ASSERT_EQ(orv_identity_at_generation(restored, 4, &next), 0);
    uint8_t sig[64];
    ASSERT_EQ(orv_identity_sign(next, reinterpret_cast<const uint8_t*>("m"), 1, sig), 0);
    uint8_t subject[32] = {7};
    uint8_t* token = nullptr;
    size_t token_len = 0;
    ASSERT_EQ(orv_identity_issue_token(next, subject, 32, "[\"publish\"]", "a/b", 60, 1, &token, &token_len), 0);
    orv_free_bytes(token, static_cast<ptrdiff_t>(token_len));
    orv_identity_free(id);
    orv_identity_free(next);
    orv_identity_free(restored);
    leaked = watch.leaked();
  }
  EXPECT_EQ(leaked, 0);
}

}  // namespace
