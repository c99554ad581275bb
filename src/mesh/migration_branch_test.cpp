#include <gtest/gtest.h>

#include <atomic>

#include "mesh/migration_slot.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace orv::mesh::testing;

// Answers every message from this node itself with one more to itself and
// one to a peer that has no session here.
class SelfTalker final : public MigrationMessageHandler {
 public:
  SelfTalker(uint64_t self, uint64_t stranger) : self_(self), stranger_(stranger) {}
  MigrationOutgoing on_message(std::span<const uint8_t>, uint64_t from) override {
    if (from == self_) ++from_self;
    return {{self_, {1}}, {stranger_, {2}}};
  }
  std::atomic<int> from_self{0};

 private:
  uint64_t self_, stranger_;
};

TEST(MigrationDispatch, AHandlerTalkingToItselfIsCutOffWithoutDroppingWhatItQueuedForPeers) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  const uint64_t stranger = node->node_id() ^ 0x5a5a;
  auto talker = std::make_shared<SelfTalker>(node->node_id(), stranger);
  node->migration().install_migration_handler(talker);

  EXPECT_FALSE(node->migration().dispatch_migration_messages({{node->node_id(), {1}}}));
  // Every message to itself up to the bound reached the handler, and each
  // of those answers' messages to the stranger was handled (here: dropped
  // for want of a session, and counted), as is each message to itself past
  // the bound: nothing is left unaccounted in the queue.
  EXPECT_EQ(talker->from_self.load(), kMaxLocalMigrationRedeliveries);
  EXPECT_EQ(node->migration().migration_messages_dropped(), uint64_t(kMaxLocalMigrationRedeliveries) + 1);
  rt.block_on(node->shutdown());
}

}  // namespace
}  // namespace orv::mesh
