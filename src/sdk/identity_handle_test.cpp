// The identity handle's two constructors.
#include "sdk/identity_handle.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace orv::sdk {
namespace {

// Two handles built from one seed must agree on the entity id yet share no cache, and a wrong
// length must give no handle.
TEST(IdentityHandle, FromASeedOfExactly32Bytes) {
  std::vector<uint8_t> seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i);
  auto a = identity_from_seed(seed);
  auto b = identity_from_seed(seed);
  ASSERT_TRUE(a && b);
  // The seed decides the keypair; each handle has its own cache.
  EXPECT_EQ((*a)->keypair().entity_id(), (*b)->keypair().entity_id());
  EXPECT_EQ((*a)->keypair().entity_id(),
            identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed.data(), 32)).entity_id());
  // Compares addresses, not contents: two empty caches would look equal even when separate.
  EXPECT_NE(&(*a)->token_cache(), &(*b)->token_cache());
  EXPECT_EQ((*a)->issuer_generation(), 0u);
  EXPECT_FALSE((*a)->keypair().is_read_only());
  // Covers empty, one byte short, one byte long and double length, so neither padding nor cutting
  // to 32 goes unnoticed.
  for (size_t n : {0, 31, 33, 64}) EXPECT_FALSE(identity_from_seed(std::vector<uint8_t>(n, 1))) << n;
}

TEST(IdentityHandle, IntoSharedTakesTheKeypairWithAnEmptyCache) {
  auto keypair = identity::EntityKeypair::generate();
  // Copied out first, because the keypair is moved from on the next line.
  const auto id = keypair.entity_id();
  auto handle = identity_into_shared(std::move(keypair));
  EXPECT_EQ(handle->keypair().entity_id(), id);
  EXPECT_EQ(handle->issuer_generation(), 0u);
  EXPECT_EQ(handle->token_cache_len(), 0u);
}

}  // namespace
}  // namespace orv::sdk
