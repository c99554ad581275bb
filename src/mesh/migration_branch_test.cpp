#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "mesh/migration_slot.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace orv::mesh::testing;

std::vector<uint8_t> take_snapshot(uint8_t origin) {
  std::vector<uint8_t> m(17, 0);
  m[1] = origin;
  return m;
}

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

// Counts what it is handed; on a peer's message it hands its place in the
// node to `successor` and answers with one message to this node itself.
class Handover final : public MigrationMessageHandler {
 public:
  Handover(NodeMigration& migration, uint64_t self) : migration_(migration), self_(self) {}
  MigrationOutgoing on_message(std::span<const uint8_t>, uint64_t from) override {
    ++seen;
    if (from == self_ || !successor) return {};
    migration_.install_migration_handler(std::exchange(successor, nullptr));
    return {{self_, {5}}};
  }
  std::shared_ptr<MigrationMessageHandler> successor;
  std::atomic<int> seen{0};

 private:
  NodeMigration& migration_;
  uint64_t self_;
};

TEST(MigrationDispatch, WhatAReceivedMessageMakesTheNodeSendItselfGoesToTheHandlerThatGotIt) {
  TestRuntime rt;
  auto node = build(rt, test_config(random_psk()));
  auto first = std::make_shared<Handover>(node->migration(), node->node_id());
  auto second = std::make_shared<Handover>(node->migration(), node->node_id());
  first->successor = second;
  node->migration().install_migration_handler(first);

  const uint64_t peer = node->node_id() ^ 0x77;
  rt.block_on([](std::shared_ptr<MeshNode> n, uint64_t from) -> asio::awaitable<void> {
    n->migration().receive_migration_messages({wire::SharedBytes::copy_of(std::span<const uint8_t>(take_snapshot(3)))},
                                              from);
    co_return;
  }(node, peer));
  // The handler swapped in while the packet was handled sees none of it.
  EXPECT_EQ(first->seen.load(), 2);
  EXPECT_EQ(second->seen.load(), 0);
  EXPECT_EQ(node->migration().migration_handler(), second);
  rt.block_on(node->shutdown());
}

// Keeps the refusals it is handed, by their daemon origin.
class RefusalRecorder final : public MigrationMessageHandler {
 public:
  MigrationOutgoing on_message(std::span<const uint8_t> m, uint64_t) override {
    if (m.size() == 11 && m[0] == 6) {
      std::lock_guard lock(mu);
      origins.push_back(m[1]);
    }
    return {};
  }
  std::vector<uint8_t> seen() {
    std::lock_guard lock(mu);
    return origins;
  }
  std::mutex mu;
  std::vector<uint8_t> origins;
};

TEST(MigrationDispatch, ANodeWithoutAHandlerRefusesNoPeerItSendsNothingTo) {
  TestRuntime rt;
  auto [a, b] = started_pair(rt, test_config(random_psk()));
  auto recorder = std::make_shared<RefusalRecorder>();
  a->migration().install_migration_handler(recorder);
  auto to_a = b->sessions().outbound_for(a->node_id());
  ASSERT_TRUE(to_a);

  // As the receive path does, on the node's runtime.
  auto receive = [&](uint8_t origin) {
    rt.block_on([](std::shared_ptr<MeshNode> node, uint64_t from, uint8_t origin) -> asio::awaitable<void> {
      node->migration().receive_migration_messages(
          {wire::SharedBytes::copy_of(std::span<const uint8_t>(take_snapshot(origin)))}, from);
      co_return;
    }(b, a->node_id(), origin));
  };
  b->sessions().block_endpoint(to_a->destination);
  receive(1);
  b->sessions().unblock_endpoint(to_a->destination);
  receive(2);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (recorder->seen().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(recorder->seen(), std::vector<uint8_t>{2});
  rt.block_on(a->shutdown());
  rt.block_on(b->shutdown());
}

}  // namespace
}  // namespace orv::mesh
