#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "mesh/migration_slot.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace orv::mesh::testing;

// Answers every message from this node itself with one more to itself and
// one to a peer.
class SelfTalker final : public MigrationMessageHandler {
 public:
  SelfTalker(uint64_t self, uint64_t peer) : self_(self), peer_(peer) {}
  MigrationOutgoing on_message(std::span<const uint8_t>, uint64_t from) override {
    if (from == self_) ++from_self;
    return {{self_, {1}}, {peer_, {2}}};
  }
  std::atomic<int> from_self{0};

 private:
  uint64_t self_, peer_;
};

TEST(MigrationDispatch, AHandlerTalkingToItselfIsCutOffWithWhatItStillQueued) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto node = build(rt, test_config(psk));
  TestPeer peer;
  accept_test_peer(rt, node, peer, psk);
  node->start(rt.runtime());
  auto talker = std::make_shared<SelfTalker>(node->node_id(), peer.node_id());
  node->migration().install_migration_handler(talker);

  EXPECT_TRUE(node->migration().dispatch_migration_messages({{node->node_id(), {1}}}));
  // Every message to itself up to the bound reached the handler; the one
  // past it ended the dispatch with the peer's message still queued behind
  // it. Each earlier answer's message to the peer went out: one fewer than
  // the re-deliveries.
  EXPECT_EQ(talker->from_self.load(), kMaxLocalMigrationRedeliveries);
  std::set<uint64_t> sequences;
  auto take = [&](std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      auto got = peer.socket().recv(20ms);
      if (!got) continue;
      auto opened = peer.open(got->first);
      if (opened && opened->first.stream_id == kMigrationStreamId) sequences.insert(opened->first.sequence);
      if (sequences.size() >= size_t(kMaxLocalMigrationRedeliveries)) return;
    }
  };
  take(10000ms);
  ASSERT_GE(sequences.size(), size_t(kMaxLocalMigrationRedeliveries - 1));
  take(500ms);
  EXPECT_EQ(sequences.size(), size_t(kMaxLocalMigrationRedeliveries - 1));
  EXPECT_EQ(node->migration().migration_messages_dropped(), 0u);
  rt.block_on(node->shutdown());
}

}  // namespace
}  // namespace orv::mesh
