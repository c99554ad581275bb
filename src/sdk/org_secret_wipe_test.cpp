// An org credential set's audience secrets never outlive their holders in
// freed memory: the secret bytes read zero in every block given back, after
// a failed set, a dropped set, a refused install and a closed client. While a
// check runs on this thread, every block handed back is looked at first
// (support/freed_block_hook.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "org/owner_state.h"
#include "org/test_support.h"
#include "sdk/org_client.h"
#include "sdk/org_credentials.h"
#include "support/freed_block_hook.h"
#include "support/temp_dir.h"

ORV_WATCH_FREED_BLOCKS()

namespace orv::sdk {
namespace {

using org::testing::filled;
using org::testing::TestMember;
using org::testing::TestOrg;

using orv::testing::FreedBlockWatch;

// Binding as a node with a loaded authority sees it; the registry takes the
// secret it is given and can refuse.
class Node final : public OrgBindNode, public OrgPlanningNode {
 public:
  std::shared_ptr<const identity::EntityKeypair> key;
  std::shared_ptr<const org::OrgOwnerState> installed;
  std::shared_ptr<ConsumerGrantTable> table = std::make_shared<ConsumerGrantTable>();
  bool refuse = false;

  bool has_durable_identity() const override { return true; }
  std::shared_ptr<const identity::EntityKeypair> keypair() const override { return key; }
  std::shared_ptr<const org::OrgOwnerState> authority() const override { return installed; }
  std::shared_ptr<ConsumerGrantTable> consumer_grants() override { return table; }
  Result<void, org::OrgAudienceError> register_grant_audience(const org::OrgCapabilityGrant&, org::GrantAudienceSecret,
                                                              uint64_t) override {
    if (refuse) return fail(org::OrgAudienceError(org::OrgAudienceErrorKind::RegistryFull));
    return {};
  }
  void unregister_grant_audience(const org::Digest32&) override {}
  Result<OrgDiscoveryView, DiscoveryFailure> discover(const org::Digest32&, const std::vector<org::Digest32>&) override {
    return fail(DiscoveryFailure::Other);
  }
  bool has_direct_session(const org::EntityId&) override { return false; }
};

class OrgSecretWipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // A key without zero bytes, so that a wiped block cannot match it.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    needle = std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
    const org::DiscoveryBinding binding{filled(0x44), org::audience_commitment(std::span<const uint8_t, 32>(key))};
    grant = issuer.grant(org.id(), "svc", org::DISCOVER | org::INVOKE, std::nullopt, binding);
    grant.grant_id.fill(0x61);
    grant = issuer.resign(grant);
    std::string file(1, '\x01');
    file.append(grant.grant_id.begin(), grant.grant_id.end());
    file.append(binding.discovery_id.begin(), binding.discovery_id.end());
    file.append(key.begin(), key.end());
    secret_path = (dir.path() / "grant.secret").string();
    org::testing::write_file(secret_path, file);
    // The test's own copy goes wiped, or a later block could hold its bytes.
    std::fill(file.begin(), file.end(), '\0');
    org::testing::provision_authority(dir.path() / "authority", org, member.id());
    auto loaded = org::OrgOwnerState::load((dir.path() / "authority").string(), member.id());
    ASSERT_TRUE(loaded) << loaded.error().message;
    node->key = member.key;
    node->installed = *loaded;
  }

  Result<OrgCredentials, OrgError> from_files(std::vector<org::OrgCapabilityGrant> grants) {
    std::vector<std::vector<uint8_t>> wires;
    for (const auto& g : grants) {
      const auto w = g.encode();
      wires.emplace_back(w.begin(), w.end());
    }
    const auto m = org.cert(member.id()).encode();
    const auto d = org.dispatcher(member.id()).encode();
    return OrgCredentials::from_wire(m, d, wires, {secret_path});
  }

  ::orv::testing::TempDir dir;
  TestOrg org, issuer;
  TestMember member;
  std::array<uint8_t, 32> key{};
  std::string_view needle;
  org::OrgCapabilityGrant grant;
  std::string secret_path;
  std::shared_ptr<Node> node = std::make_shared<Node>();
};

TEST_F(OrgSecretWipe, TheWatchSeesAnUnwipedBlock) {
  FreedBlockWatch watch(needle);
  { auto copy = std::make_unique<std::string>(std::string(needle) + std::string(64, 'x')); }
  EXPECT_GE(watch.stop(), 1);
}

TEST_F(OrgSecretWipe, AFailedSetLeavesNoSecretBehind) {
  FreedBlockWatch watch(needle);
  // The secret is read, then matches no held grant.
  auto r = from_files({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind_name(), "audience_secret_mismatch");
  EXPECT_EQ(watch.stop(), 0);
}

TEST_F(OrgSecretWipe, ADroppedSetLeavesNoSecretBehind) {
  FreedBlockWatch watch(needle);
  {
    auto r = from_files({grant});
    ASSERT_TRUE(r) << r.error().message;
  }
  EXPECT_EQ(watch.stop(), 0);
}

TEST_F(OrgSecretWipe, ARefusedInstallLeavesNoSecretBehind) {
  auto creds = from_files({grant});
  ASSERT_TRUE(creds) << creds.error().message;
  node->refuse = true;
  FreedBlockWatch watch(needle);
  auto bound = OrgClient::bind(node, node, std::move(*creds));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().kind_name(), "audience_install_refused");
  EXPECT_EQ(watch.stop(), 0);
}

TEST_F(OrgSecretWipe, AClosedClientLeavesNoSecretBehind) {
  auto creds = from_files({grant});
  ASSERT_TRUE(creds) << creds.error().message;
  FreedBlockWatch watch(needle);
  {
    auto bound = OrgClient::bind(node, node, std::move(*creds));
    ASSERT_TRUE(bound) << bound.error().message;
    EXPECT_EQ(node->table->use_count(grant.grant_id), 1u);
    (*bound)->close();
  }
  EXPECT_EQ(watch.stop(), 0);
}

// The owner audience key: nothing it was read through keeps its sealing key,
// whether the load succeeds or fails after the key was read.
TEST_F(OrgSecretWipe, LoadingTheOwnerAudienceKeyLeavesNoKeyBehind) {
  const auto authority = dir.path() / "keyed";
  org::testing::provision_authority(authority, org, member.id());
  std::string file = org::testing::audience_key_file();
  std::copy(key.begin(), key.end(), file.begin() + 65);
  org::testing::write_file(authority / "owner-audience.key", file);
  std::fill(file.begin(), file.end(), '\0');
  // The sealing key's first 30 bytes: a short read leaves them in a block
  // without the rest of the file.
  const std::string_view sealing = needle.substr(0, 30);
  TestMember other;
  for (const auto& [name, node_id] : {std::pair{"loaded", member.id()}, std::pair{"not this node", other.id()}}) {
    FreedBlockWatch watch(sealing);
    {
      auto loaded = org::OrgOwnerState::load(authority.string(), node_id);
      EXPECT_EQ(loaded.has_value(), node_id == member.id()) << name;
    }
    EXPECT_EQ(watch.stop(), 0) << name;
  }
}

}  // namespace
}  // namespace orv::sdk
