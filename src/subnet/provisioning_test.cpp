/*
 * Tests the conversion of host input into boundary inventories and gateway state, with attention
 * to which error wins when an input is wrong in two ways. The credential fixture builds encoded
 * sets that are valid by default, and a test changes one property to provoke one refusal. A fixed
 * time and a floor state without facts keep expiry and revocation out of the results.
 */
#include "subnet/provisioning.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "subnet/test_support.h"

namespace orv::subnet {
namespace {

using testing::TestKey;

SubnetId provisioned_path(std::string_view text) { return *SubnetId::parse(text); }
// Decodes to 32 bytes of 0xAA, which the inventory test compares with key_of(0xAA).
const std::string kAuthorityHex(64, 'a');

// nullopt means the declaration succeeded.
std::optional<SubnetError> declare_error(std::vector<std::vector<int64_t>> boundaries,
                                         std::string_view hex = kAuthorityHex) {
  auto r = declare_boundaries(hex, 1, boundaries);
  return r ? std::nullopt : std::optional(r.error());
}

TEST(SubnetProvisioning, BoundaryInventory) {
  auto none = declare_boundaries(kAuthorityHex, 7, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->paths.empty());
  EXPECT_EQ(none->topology_epoch, 7u);
  EXPECT_EQ(none->authority, testing::key_of(0xAA));
  // A boundary with no levels is the global path, whose packed value is 0.
  std::vector<std::vector<int64_t>> global{{}};
  EXPECT_EQ(declare_boundaries(kAuthorityHex, 1, global)->paths, std::vector<SubnetId>{SubnetId(0)});
  std::vector<std::vector<int64_t>> dups{{2}, {1}, {2}};
  EXPECT_EQ(declare_boundaries(kAuthorityHex, 1, dups)->paths,
            (std::vector<SubnetId>{provisioned_path("1"), provisioned_path("2")}));
  EXPECT_EQ(declare_error({{1, 2, 3, 4, 5}}), SubnetError::path_too_deep);
  EXPECT_EQ(declare_error({{256}}), SubnetError::invalid_path_level);
  EXPECT_EQ(declare_error({{-1}}), SubnetError::invalid_path_level);
  // Levels are converted before the authority is decoded.
  EXPECT_EQ(declare_error({{256}}, "zz"), SubnetError::invalid_path_level);
  // Five levels would be too deep, but packing comes after the authority is decoded, so the bad
  // hex is reported.
  EXPECT_EQ(declare_error({{1, 2, 3, 4, 5}}, "zz"), SubnetError::invalid_id_hex);
  EXPECT_EQ(declare_error({}, std::string(63, 'a')), SubnetError::invalid_id_hex);
  EXPECT_EQ(declare_error({}, std::string(64, 'A')), std::nullopt);
  EXPECT_EQ(to_string(SubnetError::path_too_deep), "subnet:path_too_deep");
}

class GatewayCredentials : public ::testing::Test {
 protected:
  TestKey root, node;
  Key32 id = testing::key_of(0x61);
  std::vector<SubnetAuthority> authorities{testing::authority_of(id, {&root})};
  SubnetFloorState floors;
  static constexpr uint64_t kNow = 1'000'000;

  // The grant goes without the set's optional first part and is signed by the root, after the
  // fields are filled in. Passing no subject means the fixture's own node.
  std::vector<uint8_t> set(std::string_view scope, uint8_t rights = 2, uint64_t not_after = kNow + 100,
                           uint32_t epoch = 1, const Key32* subject = nullptr) {
    SubnetGrant g;
    g.authority = id;
    g.scope = provisioned_path(scope);
    g.topology_epoch = epoch;
    g.subject = subject ? *subject : node.pub();
    g.rights = rights;
    g.serial = 1;
    g.not_before = kNow - 10;
    g.not_after = not_after;
    return SubnetCredentialSet{std::nullopt, testing::signed_grant(g, root)}.encode();
  }
  // The node's epoch is fixed at 1, so a set made for epoch 2 is refused.
  Result<std::optional<GatewayCredentialState>, SubnetError> install(std::vector<std::vector<uint8_t>> sets,
                                                                     std::string_view node_path = "1.2") {
    return install_gateway_credentials(sets, authorities, node.pub(), 1, provisioned_path(node_path), floors, kNow);
  }
};

// The two sets for 1.2 merge: rights 2 and 1 become 3, and of the expiries +50 and +80 the earlier
// is kept. Path 1 comes first in the result though it was given second.
TEST_F(GatewayCredentials, MergesContextsByPath) {
  auto r = install({set("1.2", 2, kNow + 50), set("1", 4, kNow + 90), set("1.2", 1, kNow + 80)}, "1.2");
  ASSERT_TRUE(r) << kind_name(r.error());
  ASSERT_TRUE(*r);
  const auto& state = **r;
  ASSERT_EQ(state.contexts.size(), 2u);
  EXPECT_EQ(state.contexts[0].path, provisioned_path("1"));
  EXPECT_EQ(state.contexts[0].rights, 4);
  EXPECT_EQ(state.contexts[1].path, provisioned_path("1.2"));
  EXPECT_EQ(state.contexts[1].rights, 3);
  EXPECT_EQ(state.contexts[1].expires_at, kNow + 50);
  EXPECT_EQ(state.earliest_expiry, kNow + 50);
  EXPECT_EQ(state.authority, id);
}

TEST_F(GatewayCredentials, EmptyListClearsAndOneBadSetRefusesAll) {
  // Success holding an empty optional: the call worked and there is no state, which differs from
  // an error.
  auto cleared = install({});
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
  EXPECT_EQ(install({set("1.2"), {}}).error(), SubnetError::invalid_format);
  Key32 other = testing::key_of(3);
  EXPECT_EQ(install({set("1.2", 2, kNow + 100, 1, &other)}).error(), SubnetError::wrong_subject);
  EXPECT_EQ(install({set("1.2", 2, kNow + 100, 2)}).error(), SubnetError::wrong_topology_epoch);
  // Renames the only known authority while the sets still name the old one. This changes the
  // fixture, so it has to stay the last step.
  authorities[0].id = testing::key_of(0x62);
  EXPECT_EQ(install({set("1.2")}).error(), SubnetError::unknown_authority);
}

// Right 1 demands a scope at or above the node; other rights also accept one below it. 1.3 fails
// for node 1.2 in either case, as neither path contains the other, and a global node takes it only
// without right 1.
TEST_F(GatewayCredentials, ScopeMustFitTheNodesPath) {
  EXPECT_TRUE(install({set("1", 1)}, "1.2"));
  EXPECT_EQ(install({set("1.2.3", 1)}, "1.2").error(), SubnetError::scope_not_ancestor);
  EXPECT_TRUE(install({set("1.2.3", 2)}, "1.2"));  // without right 1 either direction fits
  EXPECT_EQ(install({set("1.3", 2)}, "1.2").error(), SubnetError::scope_not_ancestor);
  EXPECT_TRUE(install({set("1.3", 2)}, "global"));
  EXPECT_EQ(install({set("1.3", 1)}, "global").error(), SubnetError::scope_not_ancestor);
  EXPECT_TRUE(install({set("global", 1)}, "4.4"));
}

// The paths are distinct so that nothing merges, and the node is global so that they fit with
// right 2. The 33rd path, not the 33rd set as such, exceeds the limit.
TEST_F(GatewayCredentials, AtMost32Contexts) {
  std::vector<std::vector<uint8_t>> sets;
  for (int i = 1; i <= 32; ++i) sets.push_back(set("1.2." + std::to_string(i), 2));
  EXPECT_TRUE(install(sets, "global"));
  sets.push_back(set("1.2.33", 2));
  EXPECT_EQ(install(sets, "global").error(), SubnetError::too_many_gateway_contexts);
}

}  // namespace
}  // namespace orv::subnet
