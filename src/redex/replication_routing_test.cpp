/*
 * Checks routing from the node's slot down to the queues, using handles with no runtime behind
 * them, so what was queued stays there until a test drains it. The tests cover which registry
 * receives, how the two queues fill independently, and what dropping a handle does to them.
 */
#include "redex/replication_routing.h"

#include <gtest/gtest.h>

namespace orv::redex {
namespace {

ChannelId id_of(std::string_view name) { return derive_redex_channel_id(name); }

// The sender, 7 here, plays no part in routing: only the channel and the kind of message choose
// the queue.
ReplicationMessage heartbeat(const ChannelId& id, uint64_t tail = 0) {
  return ReplicationMessage{7, Heartbeat{id, tail, ChainState::Leader, 0, {}}};
}
ReplicationMessage response(const ChannelId& id) {
  return ReplicationMessage{7, SyncResponse{id, 0, 0, 1, {}, {}}};
}

// Empties the queue as it counts, so a later count sees only what arrived since.
size_t drain_count(const Channel<ReplicationMessage>& q) {
  size_t n = 0;
  while (q.try_receive()) ++n;
  return n;
}

TEST(ReplicationRouting, TheLaterManagerOnANodeReplacesTheEarlier) {
  ReplicationReceivers node;
  auto first = std::make_shared<ReplicationRuntimeRegistry>();
  auto second = std::make_shared<ReplicationRuntimeRegistry>();
  auto a = std::make_shared<ReplicationRuntimeHandle>(RedexReplicationConfig{}, nullptr);
  auto a2 = std::make_shared<ReplicationRuntimeHandle>(RedexReplicationConfig{}, nullptr);
  auto b = std::make_shared<ReplicationRuntimeHandle>(RedexReplicationConfig{}, nullptr);
  ASSERT_TRUE(first->insert(id_of("a"), a));
  ASSERT_TRUE(second->insert(id_of("a"), a2));
  ASSERT_TRUE(second->insert(id_of("b"), b));
  EXPECT_FALSE(first->insert(id_of("a"), b)) << "one runtime per channel id";
  EXPECT_FALSE(node.route(heartbeat(id_of("a")))) << "nothing installed";
  node.install(first);
  EXPECT_TRUE(node.route(heartbeat(id_of("a"))));
  // Also shows that the refused insert above left the first handle in place.
  EXPECT_EQ(drain_count(a->requests), 1u);

  node.install(second);
  EXPECT_TRUE(node.route(response(id_of("a"))));
  EXPECT_TRUE(node.route(heartbeat(id_of("b"))));
  EXPECT_FALSE(node.route(heartbeat(id_of("nobody"))));
  EXPECT_EQ(drain_count(a->answers), 0u) << "the earlier manager hears nothing more";
  EXPECT_EQ(drain_count(a2->answers), 1u);
  EXPECT_EQ(drain_count(b->requests), 1u);

  // A manager that went away stops receiving without unregistering.
  second.reset();
  // The handles are still held here, so the refusal comes from the expired registry alone.
  EXPECT_FALSE(node.installed());
  EXPECT_FALSE(node.route(heartbeat(id_of("b"))));
}

TEST(ReplicationRouting, FullRequestQueueLeavesAnswersFlowing) {
  ReplicationRuntimeRegistry registry;
  auto h = std::make_shared<ReplicationRuntimeHandle>(RedexReplicationConfig{}, nullptr);
  registry.insert(id_of("c"), h);
  size_t queued = 0;
  // Nothing drains the queue meanwhile: the first 1024 of 1200 fit and the other 176 are refused
  // at once.
  for (int i = 0; i < 1200; ++i) queued += registry.route(heartbeat(id_of("c"), uint64_t(i)));
  EXPECT_EQ(queued, 1024u);
  EXPECT_TRUE(registry.route(response(id_of("c"))));
  EXPECT_EQ(drain_count(h->requests), 1024u);
  EXPECT_EQ(drain_count(h->answers), 1u);
  size_t answers = 0;
  // The drain above left this queue empty, so it takes 128 of the 200 and refuses 72.
  for (int i = 0; i < 200; ++i) answers += registry.route(response(id_of("c")));
  EXPECT_EQ(answers, 128u);
}

TEST(ReplicationRouting, DroppingTheHandleClosesTheQueues) {
  auto h = std::make_shared<ReplicationRuntimeHandle>(RedexReplicationConfig{}, nullptr);
  // Copies of a channel share its state, so these see the close after the handle that owned the
  // originals is gone.
  Channel<ReplicationMessage> requests = h->requests;
  Channel<ReplicationMessage> answers = h->answers;
  // This is the last reference, so the destructor runs here, before the checks.
  h.reset();
  EXPECT_TRUE(requests.is_closed());
  EXPECT_TRUE(answers.is_closed());
}

}  // namespace
}  // namespace orv::redex
