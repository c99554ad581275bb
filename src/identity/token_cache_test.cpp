/*
 * Checks the cache's replacement, bound and validity rules through install, lookup and entries,
 * then the same rules behind Identity. entries shows what is stored and lookup what is usable; the
 * two differ on purpose, because install accepts tokens that lookup will refuse. Time comes from a
 * manual clock, so a window opens and closes exactly when a test moves that clock.
 */
#include "identity/token_cache.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "identity/identity.h"

namespace orv::identity {
namespace {

constexpr uint64_t kCacheNow = 1'700'000'000;

class IdentityTokenCache : public ::testing::Test {
 protected:
  // The cache is built from this clock, so the clock has to be declared first. Wall time is in
  // nanoseconds: 1,700,000,000 s becomes 1.7e18, which still fits 64 bits.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1, kCacheNow * 1'000'000'000ULL);
  TokenCache cache{clock};
  EntityKeypair issuer = EntityKeypair::generate();
  EntityId subject = EntityKeypair::generate().entity_id();

  // With the defaults the window opens five seconds before the clock's time and lasts 60, so the
  // token is usable now.
  PermissionToken token(uint32_t scope, uint64_t channel, uint64_t nb = kCacheNow - 5, uint64_t ttl = 60) {
    return issue_token(issuer, 0, subject, scope, channel, ttl, 0, nb).value();
  }
};

TEST_F(IdentityTokenCache, SameScopeReplacesDifferentScopesAppendInOrder) {
  auto a = token(scope::kPublish, 9);
  auto b = token(scope::kPublish, 9);
  auto c = token(scope::kSubscribe, 9);
  // c goes in between a and b: a cache that removed a and appended b would list c, b and fail the
  // position checks.
  cache.install(a);
  cache.install(c);
  cache.install(b);
  auto list = cache.entries(subject, 9);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], b);  // replaced in place, keeps its position
  EXPECT_EQ(list[1], c);
  EXPECT_EQ(cache.len(), 2u);
  EXPECT_EQ(cache.lookup(subject, 9), b);
}

TEST_F(IdentityTokenCache, PerKeyBoundDropsSilently) {
  // The shift gives 33 distinct scope values: 0, 32, 64 up to 1024. The first 32 fill the key and
  // 1024 is dropped; equal values would replace each other and never reach the bound.
  for (uint32_t s = 0; s < 33; ++s) cache.install(token(s << 5, 9));
  EXPECT_EQ(cache.entries(subject, 9).size(), 32u);
  EXPECT_EQ(cache.len(), 32u);
  // A token for one of the 32 scopes still replaces.
  auto again = token(0, 9);
  cache.install(again);
  EXPECT_EQ(cache.entries(subject, 9)[0], again);
  EXPECT_EQ(cache.len(), 32u);
}

TEST_F(IdentityTokenCache, WildcardLivesUnderChannelZero) {
  EXPECT_FALSE(cache.has_wildcard());
  auto w = token(scope::kWildcard | scope::kPublish, 1234);
  cache.install(w);
  EXPECT_TRUE(cache.has_wildcard());
  EXPECT_EQ(cache.entries(subject, 0).size(), 1u);
  EXPECT_TRUE(cache.entries(subject, 1234).empty());
  // Asking for the channel the token was issued with does not fall back to channel 0; a caller
  // that wants wildcards has to look there itself.
  EXPECT_FALSE(cache.lookup(subject, 1234));
  EXPECT_EQ(cache.lookup(subject, 0), w);
}

TEST_F(IdentityTokenCache, LookupReturnsOnlyAUsableToken) {
  auto expired = token(scope::kPublish, 5, kCacheNow - 100, 10);
  auto valid = token(scope::kSubscribe, 5);
  cache.install(expired);
  EXPECT_FALSE(cache.lookup(subject, 5));  // never the expired one as a fallback
  cache.install(valid);
  EXPECT_EQ(cache.lookup(subject, 5), valid);

  auto forged = token(scope::kAdmin, 6);
  forged.signature[3] ^= 1;
  auto early = token(scope::kPublish, 6, kCacheNow + 10);
  cache.install(forged);
  cache.install(early);
  EXPECT_FALSE(cache.lookup(subject, 6));
  EXPECT_EQ(cache.entries(subject, 6).size(), 2u);
  // Exactly the early token's first second, which already counts as valid. The forged token is
  // still inside its window and was installed first, so its signature alone keeps it from being
  // returned.
  clock->set_wall_ns((kCacheNow + 10) * 1'000'000'000ULL);
  EXPECT_EQ(cache.lookup(subject, 6), early);
  EXPECT_FALSE(cache.lookup(subject, 7));
  EXPECT_FALSE(cache.lookup(EntityKeypair::generate().entity_id(), 5));
}

TEST_F(IdentityTokenCache, LookupSkipsATokenWhoseWindowIsOverAYear) {
  PermissionToken t = token(scope::kPublish, 8);
  t.not_after = t.not_before + kMaxTokenTtlSecs + 1;
  // Signed again after the change; with the old signature the lookup would fail for that reason
  // and say nothing about the window's length.
  t.signature = issuer.sign(t.signed_bytes());
  cache.install(t);
  EXPECT_EQ(cache.entries(subject, 8).size(), 1u);
  EXPECT_FALSE(cache.lookup(subject, 8));
}

TEST_F(IdentityTokenCache, KeyBoundRemovesTheNewKeyOnly) {
  PermissionToken t = token(scope::kPublish, 1);
  for (uint32_t i = 0; i < TokenCache::kMaxKeys; ++i) {
    // The two low bytes of i give 256 * 256 = 65,536 distinct subjects; i = 258 sets them to 2 and
    // 1. The signature no longer matches, which install does not look at.
    t.subject.bytes[0] = uint8_t(i);
    t.subject.bytes[1] = uint8_t(i >> 8);
    t.subject.bytes[2] = 0;
    cache.install(t);
  }
  EXPECT_EQ(cache.len(), TokenCache::kMaxKeys);
  t.subject.bytes[2] = 1;  // the 65,537th distinct key
  cache.install(t);
  EXPECT_EQ(cache.len(), TokenCache::kMaxKeys);
  EXPECT_TRUE(cache.entries(t.subject, 1).empty());
  t.subject.bytes[2] = 0;  // an existing key still takes tokens
  t.scope = scope::kSubscribe;
  cache.install(t);
  // The first two bytes still hold 255 and 255 from the loop, so this was its last key. len counts
  // tokens, not keys, and may exceed the key bound.
  EXPECT_EQ(cache.len(), TokenCache::kMaxKeys + 1);
  EXPECT_EQ(cache.entries(t.subject, 1).size(), 2u);
}

TEST_F(IdentityTokenCache, ConcurrentInstallAndLookupStayConsistent) {
  // A few real tokens over a handful of keys, so threads collide on shards and keys.
  std::vector<EntityId> subjects;
  std::vector<PermissionToken> tokens;
  for (int s = 0; s < 4; ++s) {
    EntityId sub = EntityKeypair::generate().entity_id();
    subjects.push_back(sub);
    for (uint32_t sc = 1; sc <= 3; ++sc) {
      for (uint64_t ch = 1; ch <= 3; ++ch) {
        tokens.push_back(issue_token(issuer, 0, sub, sc, ch, 60, 0, kCacheNow - 5).value());
      }
    }
  }
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937_64 rng(i);
      for (int n = 0; n < 3000; ++n) {
        const auto& t = tokens[rng() % tokens.size()];
        if (rng() % 2) {
          cache.install(t);
        } else if (auto got = cache.lookup(t.subject, t.channel_hash)) {
          // Another thread may have installed a different scope first, so the result need not
          // equal t; a torn copy would show in the subject, channel or signature.
          if (got->subject != t.subject || got->channel_hash != t.channel_hash || !got->verify_signature()) ++bad;
        }
        if (n % 500 == 0) (void)cache.len();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  // 4 subjects, 3 scopes and 3 channels make 36 tokens; repeated installs replace, so the total
  // stays there.
  EXPECT_EQ(cache.len(), tokens.size());
}

TEST(IdentityIssuer, InstallChecksAndGenerations) {
  auto clock = std::make_shared<ManualClock>(1, kCacheNow * 1'000'000'000ULL);
  Identity me(std::make_shared<const EntityKeypair>(EntityKeypair::generate()), 0, clock);
  Identity peer = Identity::generate();
  auto t = peer.issue_token(me.keypair().entity_id(), scope::kPublish, 3, 60, 0).value();
  auto bytes = t.to_bytes();
  std::vector<uint8_t> short_bytes(bytes.begin(), bytes.end() - 1);
  EXPECT_EQ(me.install_token(short_bytes).error().message, "invalid token format");
  auto forged = bytes;
  // Byte 168 is the last of the 169, so the length still fits and the refusal comes from the
  // signature check.
  forged[168] ^= 1;
  EXPECT_EQ(me.install_token(forged).error().message, "invalid token signature");
  EXPECT_EQ(me.token_cache_len(), 0u);
  // Installing does not look at the window; lookup does.
  ASSERT_TRUE(me.install_token(bytes));
  EXPECT_EQ(me.token_cache_len(), 1u);
  EXPECT_EQ(me.lookup_token(me.keypair().entity_id(), 3), std::nullopt);  // issued at real now, not yet valid here
  clock->set_wall_ns(t.not_before * 1'000'000'000ULL);
  EXPECT_EQ(me.lookup_token(me.keypair().entity_id(), 3), t);
  // The window is half open: the token is found at not_before and already gone at not_after.
  clock->set_wall_ns(t.not_after * 1'000'000'000ULL);
  EXPECT_EQ(me.lookup_token(me.keypair().entity_id(), 3), std::nullopt);

  auto g5 = me.at_generation(5).value();
  EXPECT_EQ(g5.issuer_generation(), 5u);
  EXPECT_EQ(me.issuer_generation(), 0u);
  EXPECT_EQ(g5.token_cache_len(), 0u);
  EXPECT_EQ(g5.shared_keypair(), me.shared_keypair());
  EXPECT_TRUE(g5.at_generation(5));
  auto back = g5.at_generation(4);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message, "issuer generation may only move forward: at 5, asked for 4");
  EXPECT_EQ(identity_state_error_kind_name(back.error().kind), "generation_went_backwards");
  auto past = g5.at_generation(uint64_t(1) << 32);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "issuer generation is exhausted at u32::MAX; rotate the identity key instead");
  clock->set_wall_ns(kCacheNow * 1'000'000'000ULL);
  // not_before shows that the derived identity runs on the same manual clock.
  auto issued = g5.issue_token(peer.keypair().entity_id(), 0, 1, 10, 0).value();
  EXPECT_EQ(issued.issuer_generation, 5u);
  EXPECT_EQ(issued.not_before, kCacheNow);
}

}  // namespace
}  // namespace orv::identity
