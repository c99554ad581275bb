/*
 * Exercises AdmissionReplayGuard and AdmissionClock with hand-made times, so nothing here reads a
 * real clock. Guard tests build a guard from a config, feed it calls through check_and_record, and
 * compare the verdict, the refusal counters and the entry counts. The four config numbers are, in
 * order, the total cap, the per-caller cap, the share reserved for the owner org and the cap per
 * external org. Expiry is driven by the last argument, the current time, which each test advances
 * itself.
 */
#include "org/replay_guard.h"

#include <gtest/gtest.h>

namespace orv::org {
namespace {

constexpr uint64_t kSec = 1'000'000'000ULL;

EntityId entity(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return EntityId(a);
}
OrgId org(uint8_t b) {
  std::array<uint8_t, 32> a;
  a.fill(b);
  return OrgId(a);
}
Digest32 key(uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}

// Returns an empty string when the config is accepted, so an expected "" means valid.
std::string config_error(AdmissionReplayConfig c) {
  auto g = AdmissionReplayGuard::create(c);
  return g ? std::string() : g.error();
}

TEST(AdmissionReplayConfigs, ValidationMessages) {
  EXPECT_EQ(config_error({}), "");
  EXPECT_EQ(config_error({0, 1, 0, 1}), "invalid AdmissionReplayConfig: replay max_entries must be > 0");
  EXPECT_EQ(config_error({10, 0, 0, 1}), "invalid AdmissionReplayConfig: replay max_entries_per_caller must be > 0");
  // Equality is already refused: a single caller must not be able to fill the whole guard.
  EXPECT_EQ(config_error({65536, 65536, 16384, 4096}),
            "invalid AdmissionReplayConfig: replay max_entries_per_caller (65536) must be < max_entries (65536)");
  EXPECT_EQ(config_error({10, 5, 0, 0}),
            "invalid AdmissionReplayConfig: replay max_entries_per_external_org must be > 0");
  EXPECT_EQ(config_error({10, 5, 10, 1}),
            "invalid AdmissionReplayConfig: replay owner_reserved_entries (10) must be < max_entries (10); a reserve "
            "at or above the global cap leaves external callers nothing");
  // The external pool is 10 - 8 = 2, so a per-org cap of 3 could never be reached.
  EXPECT_EQ(config_error({10, 5, 8, 3}),
            "invalid AdmissionReplayConfig: replay max_entries_per_external_org (3) must be <= the external pool (2 "
            "= max_entries - owner_reserved_entries)");
}

class AdmissionReplayGuards : public ::testing::Test {
 protected:
  // Dereferences the result unchecked, so pass only configs that create accepts.
  std::unique_ptr<AdmissionReplayGuard> make(AdmissionReplayConfig c) { return std::move(*AdmissionReplayGuard::create(c)); }
  OrgId owner = org(1);
  uint64_t now = 1000 * kSec;
};

TEST_F(AdmissionReplayGuards, ReplayedAndReusedIds) {
  auto g = make({});
  EXPECT_EQ(g->check_and_record(entity(1), owner, owner, 7, key(1), now + 10 * kSec, now), ReplayCheck::Fresh);
  EXPECT_EQ(g->check_and_record(entity(1), owner, owner, 7, key(1), now + 10 * kSec, now), ReplayCheck::Replayed);
  // Same caller and call id but another key: a reused id, not a replay.
  EXPECT_EQ(g->check_and_record(entity(1), owner, owner, 7, key(2), now + 10 * kSec, now), ReplayCheck::CallIdReused);
  // Call ids are scoped by caller, so entity(2) may use id 7 as well.
  EXPECT_EQ(g->check_and_record(entity(2), owner, owner, 7, key(1), now + 10 * kSec, now), ReplayCheck::Fresh);
  // Once expired, the same call id is fresh again.
  EXPECT_EQ(g->check_and_record(entity(1), owner, owner, 7, key(1), now + 50 * kSec, now + 10 * kSec),
            ReplayCheck::Fresh);
  // The entry of entity(2) has reached its deadline too but still counts: a call purges its own
  // caller's expired entries, not necessarily everyone's.
  EXPECT_EQ(g->entries(), 2u);
  EXPECT_EQ(g->check_and_record(entity(1), owner, owner, 7, key(1), now + 50 * kSec, now + 20 * kSec),
            ReplayCheck::Replayed);
}

TEST_F(AdmissionReplayGuards, PerCallerLimitPurgesExpiredFirst) {
  auto g = make({100, 4, 0, 50});
  for (uint64_t id = 0; id < 4; ++id) {
    ASSERT_EQ(g->check_and_record(entity(1), owner, owner, id, key(1), now + kSec, now), ReplayCheck::Fresh);
  }
  EXPECT_EQ(g->check_and_record(entity(1), owner, owner, 9, key(1), now + kSec, now), ReplayCheck::PerCallerFull);
  EXPECT_EQ(g->per_caller_refusals(), 1u);
  // The time now equals the deadline of the four old entries, which counts as expired. All four go
  // and one is inserted, hence one entry below.
  EXPECT_EQ(g->check_and_record(entity(1), owner, owner, 9, key(1), now + 5 * kSec, now + kSec), ReplayCheck::Fresh);
  EXPECT_EQ(g->entries(), 1u);
}

TEST_F(AdmissionReplayGuards, OwnCallersNeverMeetExternalLimits) {
  // External callers share 10 - 8 = 2 entries, and one external org may hold both of them.
  auto g = make({10, 9, 8, 2});
  OrgId foreign = org(9);
  EXPECT_EQ(g->check_and_record(entity(1), foreign, owner, 1, key(1), now + kSec, now), ReplayCheck::Fresh);
  EXPECT_EQ(g->check_and_record(entity(2), foreign, owner, 1, key(1), now + kSec, now), ReplayCheck::Fresh);
  // Both the org cap and the pool are full here; the org cap is the one reported. The next call
  // comes from an org with no entries, so it meets the pool limit instead.
  EXPECT_EQ(g->check_and_record(entity(3), foreign, owner, 1, key(1), now + kSec, now), ReplayCheck::PerOrgFull);
  EXPECT_EQ(g->check_and_record(entity(3), org(8), owner, 1, key(1), now + kSec, now), ReplayCheck::ExternalPoolFull);
  EXPECT_EQ(g->per_org_refusals(), 1u);
  EXPECT_EQ(g->external_pool_refusals(), 1u);
  // Eight owner entries on top of the two external ones reach the total cap of 10.
  for (uint8_t i = 10; i < 18; ++i) {
    EXPECT_EQ(g->check_and_record(entity(i), owner, owner, 1, key(1), now + kSec, now), ReplayCheck::Fresh) << int(i);
  }
  EXPECT_EQ(g->check_and_record(entity(30), owner, owner, 1, key(1), now + kSec, now), ReplayCheck::GlobalFull);
  EXPECT_EQ(g->global_refusals(), 1u);
  // After expiry the caps free up for everyone.
  EXPECT_EQ(g->check_and_record(entity(3), foreign, owner, 1, key(1), now + 9 * kSec, now + 2 * kSec),
            ReplayCheck::Fresh);
  EXPECT_EQ(g->external_entries(), 1u);
}

TEST_F(AdmissionReplayGuards, DefaultsCapForeignCallersTogether) {
  auto g = make({});
  uint64_t fresh = 0;
  for (uint32_t i = 0; i < 60'000; ++i) {
    std::array<uint8_t, 32> caller{};
    // Copying the counter into the id makes every caller distinct, so the per-caller cap plays no
    // part.
    std::memcpy(caller.data(), &i, 4);
    // Spreads the calls over orgs 2 to 21, never the owner, org 1. Each org makes 60,000 / 20 =
    // 3,000 calls.
    OrgId acting = org(static_cast<uint8_t>(2 + i % 20));
    if (g->check_and_record(EntityId(caller), acting, owner, i, key(1), now + kSec, now) == ReplayCheck::Fresh) ++fresh;
  }
  EXPECT_EQ(fresh, 49'152u);
}

TEST_F(AdmissionReplayGuards, RewritesDoNotGrowTheQueueWithoutBound) {
  auto g = make({});
  for (uint64_t round = 0; round < 20'000; ++round) {
    // Rounds are two seconds apart and an entry lives for one, so each round finds the previous
    // entry expired and rewrites the same call id.
    uint64_t t = now + round * 2 * kSec;
    ASSERT_EQ(g->check_and_record(entity(1), owner, owner, 1, key(static_cast<uint8_t>(round)), t + kSec, t),
              ReplayCheck::Fresh);
  }
  EXPECT_EQ(g->entries(), 1u);
  // With one entry left, the queue may hold at most 2 * 1 + 65 = 67 items after 20,000 rewrites.
  EXPECT_LE(g->queued(), 2 * g->entries() + 65);
}

TEST_F(AdmissionReplayGuards, ACallerHeldAtItsLimitDoesNotGrowTheQueueWithoutBound) {
  // Two live entries at a time: each new call id finds the caller full,
  // purges the caller's expired entries and inserts; only the global purge,
  // which never runs here, would pop what the caller purge left queued.
  auto g = make({65'536, 2, 16'384, 4'096});
  for (uint64_t call = 0; call < 20'000; ++call) {
    uint64_t t = now + call * kSec;
    // Call n finds call n-2 just expired and call n-1 still live, so purging one entry makes room
    // under the cap of 2.
    ASSERT_EQ(g->check_and_record(entity(1), owner, owner, call, key(static_cast<uint8_t>(call)), t + 2 * kSec, t),
              ReplayCheck::Fresh);
  }
  EXPECT_LE(g->entries(), 2u);
  EXPECT_LE(g->queued(), 2 * g->entries() + 65);
}

TEST(AdmissionClocks, MapsWallToMonotonic) {
  AdmissionClock c(1'000 * kSec, 50 * kSec);
  EXPECT_EQ(c.deadline(1'000 * kSec), 50 * kSec);
  // A wall time before the clock's starting point maps to the start, not to an earlier monotonic
  // time.
  EXPECT_EQ(c.deadline(999 * kSec), 50 * kSec);
  EXPECT_EQ(c.deadline(1'002 * kSec + 5), 52 * kSec + 5);
  // The offset is 50 s - 1,000 s, so the largest input comes out 950 s lower.
  EXPECT_EQ(c.deadline(UINT64_MAX), UINT64_MAX - 950 * kSec);
  // Here adding 50 s would overflow, so the result stays at the maximum instead of wrapping to a
  // time in the past.
  EXPECT_EQ(AdmissionClock(0, 50 * kSec).deadline(UINT64_MAX), UINT64_MAX);
}

}  // namespace
}  // namespace orv::org
