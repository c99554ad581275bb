/*
 * Checks the grant index from outside: which grants a floor update revokes, how the generations
 * and change logs follow, and which holders a lookup returns. Small helpers turn single bytes and
 * counters into orgs, members, capabilities and keys, so each case reads as short numbers. The
 * cases compare the grant count with the schedule and the per-member keys as well, to catch one
 * view falling behind another.
 */
#include "sensing/grant_index.h"

#include <gtest/gtest.h>

#include <limits>

#include "org/revocation_state_file.h"
#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

identity::OrgId org_of(uint8_t b) { return identity::OrgId(filled(b)); }
identity::EntityId member_of(uint8_t b) { return identity::EntityId(filled(b)); }

// The counter goes into the first two bytes, low byte first, so ids stay distinct past 255: cap(0)
// and cap(256) differ only in d[1]. The log bound case needs 257 distinct ids.
Digest32 cap(size_t i) {
  Digest32 d = filled(0xC0);
  d[0] = static_cast<uint8_t>(i);
  d[1] = static_cast<uint8_t>(i >> 8);
  return d;
}

std::vector<Digest32> caps(size_t from, size_t n) {
  std::vector<Digest32> out;
  for (size_t i = from; i < from + n; ++i) out.push_back(cap(i));
  return out;
}

GrantKey grant_key(uint8_t kind, uint8_t scope, uint8_t holder) {
  std::array<uint8_t, 64> s;
  s.fill(scope);
  return GrantKey::of(kind, s, member_of(holder));
}

// The steps run against one index, so each expected row includes what earlier steps removed.
// Member 2 is never named in an update and must keep its grant at generation 1 throughout.
TEST(CapabilityGrantIndex, RevokesOnlyOwnOrgBelowTheFloor) {
  CapabilityGrantIndex index;
  index.insert(grant_key(0, 0, 1), {org_of(0xA), 3, 100, caps(0, 2)});
  index.insert(grant_key(1, 5, 1), {org_of(0xA), 2, 100, caps(2, 1)});
  index.insert(grant_key(0, 0, 2), {org_of(0xA), 1, 100, caps(3, 1)});
  // Kind 0 ignores its scope bytes.
  EXPECT_EQ(grant_key(0, 7, 1), grant_key(0, 0, 1));
  // For any other kind the scope is part of the key, so 7 and 5 name two grants.
  EXPECT_NE(grant_key(1, 7, 1), grant_key(1, 5, 1));

  struct Step {
    org::FloorRaise update;
    size_t grants_left;
    uint64_t generation, kind1_generation;
  };
  const Step steps[] = {
      {{org_of(0xB), member_of(1), 9}, 3, 0, 0},  // another org revokes nothing
      {{org_of(0xA), member_of(1), 2}, 3, 0, 0},  // generation equal to the floor survives
      {{org_of(0xA), member_of(1), 3}, 2, 1, 1},  // the kind-1 grant at 2 goes
      {{org_of(0xA), member_of(9), 9}, 2, 1, 1},  // unknown member
      {{org_of(0xA), member_of(1), 4}, 1, 2, 1},
  };
  for (const auto& s : steps) {
    const org::FloorRaise one[] = {s.update};
    index.apply_floor_updates(one);
    EXPECT_EQ(index.size(), s.grants_left);
    EXPECT_EQ(index.scheduled(), s.grants_left);
    EXPECT_EQ(index.capability_generation(), s.generation);
    EXPECT_EQ(index.kind1_generation(), s.kind1_generation);
  }
  EXPECT_EQ(index.member_keys(member_of(1)), 0u);
  EXPECT_TRUE(index.contains(grant_key(0, 0, 2)));
  // The log lists ids in the order they were revoked: cap(2) fell at floor 3, then cap(0) and
  // cap(1) at floor 4. Only the first came from a kind-1 grant, so the kind-1 log holds that one
  // alone.
  EXPECT_EQ(index.changes().ids(), (std::vector<Digest32>{cap(2), cap(0), cap(1)}));
  EXPECT_EQ(index.kind1_changes().ids(), std::vector<Digest32>{cap(2)});
}

TEST(CapabilityGrantIndex, ChangeLogBoundAndGenerationPin) {
  // The ids are split over two grants revoked by one update, 128 + 128 and then 128 + 129, so the
  // bound is tested on their sum. At 256 the log still lists ids; at 257 it reports that
  // everything changed. Kinds 0 and 2 must leave the kind-1 log empty.
  for (auto [n, all] : {std::pair{size_t{256}, false}, std::pair{size_t{257}, true}}) {
    CapabilityGrantIndex index;
    index.insert(grant_key(0, 0, 1), {org_of(0xA), 1, 5, caps(0, n / 2)});
    index.insert(grant_key(2, 1, 1), {org_of(0xA), 1, 5, caps(n / 2, n - n / 2)});
    const org::FloorRaise up[] = {{org_of(0xA), member_of(1), 2}};
    index.apply_floor_updates(up);
    EXPECT_EQ(index.changes().all_changed(), all) << n;
    EXPECT_EQ(index.kind1_changes().empty(), true);
    EXPECT_EQ(index.size(), 0u);
  }
  CapabilityGrantIndex pinned;
  // Starting one below the maximum, a single revocation reaches it and must raise the exhausted
  // flag, while the kind-1 counter moves normally from 0 to 1.
  pinned.set_generations(std::numeric_limits<uint64_t>::max() - 1, 0);
  pinned.insert(grant_key(1, 1, 1), {org_of(0xA), 1, 5, caps(0, 1)});
  const org::FloorRaise up[] = {{org_of(0xA), member_of(1), 2}};
  pinned.apply_floor_updates(up);
  EXPECT_EQ(pinned.capability_generation(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(pinned.kind1_generation(), 1u);
  EXPECT_TRUE(pinned.exhausted());
}

TEST(CapabilityGrantIndex, HoldersAreTheValidUnrevokedGrantsOfOneCapability) {
  CapabilityGrantIndex index;
  index.insert(grant_key(0, 0, 3), {org_of(0xA), 2, 100, caps(0, 2)});
  index.insert(grant_key(1, 5, 3), {org_of(0xA), 2, 100, caps(0, 1)});  // the same holder twice
  index.insert(grant_key(0, 0, 1), {org_of(0xA), 1, 100, caps(0, 1)});
  index.insert(grant_key(0, 0, 2), {org_of(0xA), 5, 100, caps(1, 1)});  // another capability
  index.insert(grant_key(0, 0, 4), {org_of(0xA), 5, 50, caps(0, 1)});   // expires first
  EXPECT_EQ(index.holders(cap(0), 49, nullptr), (std::vector{member_of(1), member_of(3), member_of(4)}));
  // Valid until its expiry second, not at it.
  EXPECT_EQ(index.holders(cap(0), 50, nullptr), (std::vector{member_of(1), member_of(3)}));
  org::FloorsMap floors;
  floors[org::floor_key(org_of(0xA), member_of(1))] = 2;
  floors[org::floor_key(org_of(0xB), member_of(3))] = 9;  // another org's floor
  // Member 1's generation 1 is below its floor of 2 and drops out. Member 4 is back because the
  // time is now 0, before its expiry at 50.
  EXPECT_EQ(index.holders(cap(0), 0, &floors), (std::vector{member_of(3), member_of(4)}));
  // This lookup ignores expiry and floors and returns keys, so member 3 counts twice: 2 + 1 + 1 =
  // 4.
  EXPECT_EQ(index.keys_covering(cap(0)).size(), 4u);
  EXPECT_TRUE(index.erase(grant_key(0, 0, 4)));
  EXPECT_FALSE(index.erase(grant_key(0, 0, 4)));
  EXPECT_EQ(index.member_keys(member_of(4)), 0u);
  EXPECT_EQ(index.scheduled(), 4u);
  EXPECT_EQ(index.holders(cap(0), 0, nullptr), (std::vector{member_of(1), member_of(3)}));
}

}  // namespace
}  // namespace orv::sensing
