// The rebuild of the node's own capability entry when a service is served:
// what the entry holds, what it leaves out, and the version it takes.
#include <gtest/gtest.h>

#include <chrono>

#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace std::chrono_literals;
using namespace testing;

struct OwnEntry {
  behavior::CapabilityEntry entry;
  uint64_t generation = 0;
  uint64_t lifetime_ns = 0;
};

std::optional<OwnEntry> own_entry(MeshNode& node) {
  return node.islands().folds().capability.read([&](const behavior::FoldEntries& entries) {
    std::optional<OwnEntry> out;
    for (const auto& [key, e] : entries) {
      if (e.publisher != node.node_id()) continue;
      out = OwnEntry{std::get<behavior::CapabilityEntry>(e.payload), e.generation, e.expires_at_ns - e.applied_at_ns};
    }
    return out;
  });
}

// The node is never started, so no announcement replaces the entry.
TEST(ServedCapabilities, TheOwnEntryHoldsOnlyTheServiceTagsAndTakesOneVersionPerRebuild) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  auto& announcements = node->discovery().announcements();
  ASSERT_FALSE(own_entry(*node));

  node->rpc().services().register_service("echo", 1, 0);
  const uint64_t before = announcements.version();
  node->rpc().update_local_capabilities();
  auto first = own_entry(*node);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->entry.tags, (std::vector<std::string>{"orvrpc:echo"}));
  EXPECT_TRUE(first->entry.metadata.empty());
  EXPECT_FALSE(first->entry.reflex_addr);
  EXPECT_FALSE(first->entry.owner);
  EXPECT_EQ(first->generation, before + 1);
  EXPECT_EQ(first->lifetime_ns, uint64_t{std::chrono::nanoseconds(300s).count()});
  EXPECT_EQ(announcements.version(), before + 1);

  // Every audience class gets its tag here, and each rebuild one version.
  node->rpc().services().register_service("org_only", 2, 1);
  node->rpc().services().register_service("granted", 3, 2);
  node->rpc().update_local_capabilities();
  auto second = own_entry(*node);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->entry.tags, (std::vector<std::string>{"orvrpc:echo", "orvrpc:granted", "orvrpc:org_only"}));
  EXPECT_EQ(second->generation, before + 2);
  rt.block_on(node->shutdown());
}

}  // namespace
}  // namespace orv::mesh
