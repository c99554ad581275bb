/*
 * Checks owner resolution over a table of senders, claims, configured roots and verified orgs, and
 * pins the org digest to a fixed hex value.
 */
#include "sensing/owner.h"

#include <gtest/gtest.h>

#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

// Wraps the digest `filled` gives for the same byte, so key(0xA0) carries the same bytes as the
// root below.
identity::EntityId key(uint8_t v) { return identity::EntityId(filled(v)); }

TEST(SensingOwner, FleetRootOnlyForTheRootOrNodesItOwns) {
  const Digest32 root = filled(0xA0);
  struct Case {
    std::string name;
    identity::EntityId sender;
    Digest32 claimed;
    std::optional<Digest32> configured;
    std::optional<identity::EntityId> owner_org;
    // The expected result: the root in the first two cases, the sender's own bytes in the other
    // four.
    Digest32 owner;
  } cases[] = {
      {"the root itself", key(0xA0), root, root, std::nullopt, root},
      {"owned by the root", key(0xB1), root, root, key(0xA0), root},
      {"a stranger naming the root", key(0xB2), root, root, std::nullopt, filled(0xB2)},
      {"owned by another org", key(0xB3), root, root, key(0xC0), filled(0xB3)},
      {"no root configured", key(0xB4), root, std::nullopt, key(0xA0), filled(0xB4)},
      {"naming someone else", key(0xB5), filled(0xD0), root, key(0xA0), filled(0xB5)},
  };
  for (const auto& tc : cases) {
    // All rows share this assertion, so the name tells which one failed.
    EXPECT_EQ(resolve_registration_owner(tc.sender, tc.claimed, tc.configured, tc.owner_org), tc.owner) << tc.name;
  }
}

TEST(SensingOwner, OrgCommitmentMatchesIndependentVector) {
  // b3sum --derive-key over the 32-byte org id.
  EXPECT_EQ(testing::hex_of(org_audience_digest(filled(0x77))),
            "e35f5f9ab6b7c44a567509bcb4a3cc96dccffc1ef81e27f7fc5d54f3f2213014");
}

}  // namespace
}  // namespace orv::sensing
