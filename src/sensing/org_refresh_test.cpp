/*
 * Drives a saturating generation counter, a cache of verified entries stamped with generations,
 * and a change log that gives up listing ids past a limit. The cache tests feed hand-built bumps
 * into refresh, so each case chooses its generation directly. An entry moves from verified to
 * pending when its stamp falls behind, and leaves the pending set when it is taken or when the
 * generation is exhausted. Wake counts show whether a refresh left work for a waiting thread.
 */
#include "sensing/org_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

// Starting one below the top leaves a single successful bump, so exhaustion is reached without
// counting up to it.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

MembershipKey membership_key_of(uint8_t b) {
  MembershipKey k;
  k.fill(b);
  return k;
}

std::shared_ptr<const VerifiedMembership> stamped(uint64_t g) {
  return std::make_shared<const VerifiedMembership>(VerifiedMembership{g});
}

// The step from kMax - 1 to kMax still counts as an advance. The next bump cannot move and reports
// exhaustion once; after that the value stays at kMax instead of wrapping to 0, which would make
// old stamps look new.
TEST(AuthorityGeneration, AdvancesThenExhaustsOnce) {
  AuthorityGeneration g(kMax - 1);
  auto a = g.bump();
  EXPECT_EQ(a.kind, GenerationBump::Kind::kAdvanced);
  EXPECT_EQ(a.generation, kMax);
  EXPECT_EQ(g.bump().kind, GenerationBump::Kind::kJustExhausted);
  EXPECT_EQ(g.bump().kind, GenerationBump::Kind::kAlreadyExhausted);
  EXPECT_TRUE(g.exhausted());
  EXPECT_EQ(g.value(), kMax);
}

TEST(VerifiedCache, AdvanceEvictsOnlyOlderStamps) {
  VerifiedCache cache;
  cache.put(membership_key_of(1), stamped(3), std::make_shared<int>(1));
  cache.put(membership_key_of(2), stamped(5));
  cache.put(membership_key_of(3), nullptr);  // empty slot: left alone
  // The comparison is strict, so stamp 3 survives generation 3, and a refresh that evicts nothing
  // wakes nobody.
  cache.refresh({GenerationBump::Kind::kAdvanced, 3});  // nothing below 3
  EXPECT_EQ(cache.evictions(), 0u);
  EXPECT_EQ(cache.wakes(), 0u);
  cache.refresh({GenerationBump::Kind::kAdvanced, 5});
  EXPECT_EQ(cache.evictions(), 1u);
  EXPECT_EQ(cache.wakes(), 1u);
  EXPECT_FALSE(cache.verified(membership_key_of(1)));
  EXPECT_TRUE(cache.verified(membership_key_of(2)));
  auto pending = cache.take_pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(*pending.begin(), membership_key_of(1));
  // Re-verified under the new generation: not pending any more.
  cache.put(membership_key_of(1), stamped(5));
  EXPECT_EQ(cache.pending_size(), 0u);
}

TEST(VerifiedCache, ExhaustionEmptiesEverythingOnce) {
  auto evictions = std::make_shared<std::atomic<uint64_t>>(10);
  VerifiedCache cache(evictions);
  cache.put(membership_key_of(1), stamped(1));
  cache.put(membership_key_of(2), stamped(kMax));
  cache.put(membership_key_of(3), nullptr);
  cache.refresh({GenerationBump::Kind::kAdvanced, 2});  // key 1 pending
  EXPECT_EQ(evictions->load(), 11u);
  EXPECT_EQ(cache.wakes(), 1u);
  // Exhaustion ignores stamps: key 2 goes although it carries kMax. The pending key 1 is forgotten
  // too, as no later generation could verify it.
  cache.refresh({GenerationBump::Kind::kJustExhausted, 0});
  EXPECT_EQ(cache.wakes(), 1u);  // nothing waits for re-verification
  EXPECT_EQ(evictions->load(), 12u);  // only key 2 was still occupied
  EXPECT_EQ(cache.pending_size(), 0u);
  EXPECT_FALSE(cache.verified(membership_key_of(2)));
  cache.put(membership_key_of(2), stamped(1));
  // Only the first exhausted bump clears the cache. A repeat leaves an entry put since then in
  // place, even with the old stamp 1.
  cache.refresh({GenerationBump::Kind::kAlreadyExhausted, 0});
  EXPECT_TRUE(cache.verified(membership_key_of(2)));
  EXPECT_EQ(evictions->load(), 12u);
}

// A re-verifier waiting on the cache wakes when a bump leaves keys pending,
// also keys an earlier bump left that nobody has taken yet, and not for a
// bump that leaves none.
TEST(VerifiedCache, ABumpThatLeavesKeysPendingWakesTheReVerifier) {
  VerifiedCache cache;
  cache.put(membership_key_of(1), stamped(1));
  std::atomic<uint64_t> seen{0};
  // The waiter passes the wake count it has already seen, 0. The refresh may run before or after
  // the wait begins, and both orders must answer 1.
  std::thread waiter([&] { seen = cache.wait_woken(0, std::chrono::seconds(20)); });
  cache.refresh({GenerationBump::Kind::kAdvanced, 2});
  waiter.join();
  EXPECT_EQ(seen.load(), 1u);
  cache.refresh({GenerationBump::Kind::kAdvanced, 3});  // key 1 still pending
  EXPECT_EQ(cache.wakes(), 2u);
  EXPECT_EQ(cache.take_pending().size(), 1u);
  cache.refresh({GenerationBump::Kind::kAdvanced, 4});
  EXPECT_EQ(cache.wakes(), 2u);
  // No third wake comes, so the wait times out and answers the unchanged count.
  EXPECT_EQ(cache.wait_woken(2, std::chrono::milliseconds(1)), 2u);
}

// The family's cache refreshes under the family's own mutex.
TEST(VerifiedCache, TheFamilysCacheTakesTheFamilysMutex) {
  std::mutex family;
  VerifiedCache cache(std::make_shared<std::atomic<uint64_t>>(0), &family);
  EXPECT_EQ(&cache.mutex(), &family);
  cache.put(membership_key_of(1), stamped(1));
  std::atomic<bool> done{false};
  std::unique_lock held(family);
  std::thread refresher([&] {
    cache.refresh({GenerationBump::Kind::kAdvanced, 2});
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  // The refresher is blocked on this mutex, so joining it before the unlock would deadlock.
  held.unlock();
  refresher.join();
  EXPECT_FALSE(cache.verified(membership_key_of(1)));
}

TEST(CapabilityChangeLog, BoundedListThenEverything) {
  auto ids = [](size_t n, uint8_t salt) {
    std::vector<Digest32> out;
    for (size_t i = 0; i < n; ++i) {
      Digest32 d = testing::filled(salt);
      // The index fills two bytes, so id 256 becomes 0, 1 and differs from id 0. The salt in the
      // other bytes keeps batches apart.
      d[0] = static_cast<uint8_t>(i);
      d[1] = static_cast<uint8_t>(i >> 8);
      out.push_back(d);
    }
    return out;
  };
  CapabilityChangeLog exact;
  exact.merge(ids(256, 1));
  EXPECT_FALSE(exact.all_changed());
  EXPECT_EQ(exact.ids().size(), 256u);
  exact.merge(ids(10, 1));  // repeats add nothing
  EXPECT_EQ(exact.ids().size(), 256u);
  // This is the 257th distinct id, one more than the log lists. From here on the log answers that
  // everything changed, and later merges do not undo that.
  exact.merge(ids(1, 2));
  EXPECT_TRUE(exact.all_changed());
  exact.merge(ids(3, 3));
  EXPECT_TRUE(exact.all_changed());

  CapabilityChangeLog over;
  over.merge(ids(257, 1));
  EXPECT_TRUE(over.all_changed());
  EXPECT_TRUE(over.ids().empty());
}

// Unlike AuthorityGeneration::bump, the flag is already set by the step that reaches kMax.
TEST(AdvanceGeneration, PinsAtTheTop) {
  struct Case {
    uint64_t before, after;
    bool exhausted;
  };
  for (const Case c : {Case{0, 1, false}, Case{kMax - 2, kMax - 1, false}, Case{kMax - 1, kMax, true},
                       Case{kMax, kMax, true}}) {
    uint64_t g = c.before;
    bool ex = false;
    advance_generation(g, ex);
    EXPECT_EQ(g, c.after);
    EXPECT_EQ(ex, c.exhausted);
  }
}

}  // namespace
}  // namespace orv::sensing
