// A node's call registry is found through a process-wide table keyed by the
// node; the table keeps no entry for a node that has shut down, even while
// the node object itself is still held.
#include <gtest/gtest.h>

#include "mesh/mesh_node.h"
#include "mesh/test_support.h"
#include "org/call_registry.h"

namespace orv::mesh {
namespace {

using namespace testing;

TEST(NodeCallRegistry, ShutdownDropsTheNodesTableEntry) {
  TestRuntime rt;
  const size_t before = org::call_registry_count();
  auto first = build(rt, test_config(random_psk()));
  auto second = build(rt, test_config(random_psk()));
  EXPECT_EQ(org::call_registry_count(), before + 2);
  first->start(rt.runtime());
  rt.block_on(first->shutdown());
  EXPECT_EQ(org::call_registry_count(), before + 1);
  rt.block_on(second->shutdown());  // never started
  EXPECT_EQ(org::call_registry_count(), before);
  // Shutting down twice, or dropping the node afterwards, changes nothing.
  rt.block_on(first->shutdown());
  first.reset();
  second.reset();
  EXPECT_EQ(org::call_registry_count(), before);
}

}  // namespace
}  // namespace orv::mesh
