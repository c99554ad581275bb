// The node tables under mesh RPC: the local channel handler table and the
// services table whose generation decides when an announcement is stale.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mesh/channel/channel_handlers.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/rpc/service_table.h"

namespace orv::mesh {
namespace {

TEST(ChannelHandlerTable, SharedLowBitsStaleIdsAndDelivery) {
  ChannelHandlerTable t;
  int first = 0, second = 0;
  auto h1 = std::make_shared<const ChannelHandler>([&](const ChannelDelivery&) { ++first; });
  auto h2 = std::make_shared<const ChannelHandler>([&](const ChannelDelivery&) { ++second; });
  const uint64_t a = 0x1111'0000'0000'ABCD, b = 0x2222'0000'0000'ABCD;  // same low 16 bits
  auto added_a = t.add(a, h1);
  auto added_b = t.add(b, h2);
  ASSERT_TRUE(added_a.added && added_b.added);
  EXPECT_GT(added_b.handler_id, added_a.handler_id);
  EXPECT_FALSE(t.add(a, h2).added);  // one handler per channel hash
  EXPECT_EQ(t.key_count(), 1u);

  const ChannelDelivery d{7, 9, {}, false};
  EXPECT_TRUE(t.deliver(publish_stream_id(b), d));
  EXPECT_FALSE(t.deliver(publish_stream_id(0x3333'0000'0000'ABCD), d));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  EXPECT_FALSE(t.remove(a, added_b.handler_id));  // stale id: nothing
  EXPECT_EQ(t.remove(a, added_a.handler_id), h1);
  EXPECT_TRUE(t.contains(b));
  EXPECT_EQ(t.key_count(), 1u);
  EXPECT_EQ(t.remove(b, added_b.handler_id), h2);
  EXPECT_EQ(t.key_count(), 0u);
  EXPECT_FALSE(t.deliver(publish_stream_id(b), d));
}

// A replacement never leaves the channel without a handler: a delivery racing
// it reaches the old handler or the new one, never the caller's fallback.
TEST(ChannelHandlerTable, ReplaceSwapsInOneStep) {
  ChannelHandlerTable t;
  std::atomic<int> old_calls{0}, new_calls{0};
  auto h_old = std::make_shared<const ChannelHandler>([&](const ChannelDelivery&) { ++old_calls; });
  auto h_new = std::make_shared<const ChannelHandler>([&](const ChannelDelivery&) { ++new_calls; });
  const uint64_t ch = 0x4444'0000'0000'1234;
  auto added = t.add(ch, h_old);
  ASSERT_TRUE(added.added);
  EXPECT_FALSE(t.replace(ch, added.handler_id + 100, h_new).added);  // stale id: nothing
  EXPECT_FALSE(t.replace(0x5555'0000'0000'1234, added.handler_id, h_new).added);

  const ChannelDelivery d{7, 9, {}, false};
  std::atomic<bool> stop{false};
  std::atomic<int> missed{0};
  std::thread deliverer([&] {
    while (!stop.load()) {
      if (!t.deliver(publish_stream_id(ch), d)) ++missed;
    }
  });
  uint64_t id = added.handler_id;
  for (int i = 0; i < 2000; ++i) {
    auto r = t.replace(ch, id, i % 2 == 0 ? h_new : h_old);
    ASSERT_TRUE(r.added);
    EXPECT_NE(r.handler_id, id);  // the old id no longer names the entry
    id = r.handler_id;
  }
  stop = true;
  deliverer.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_FALSE(t.remove(ch, added.handler_id));
  EXPECT_TRUE(t.remove(ch, id));
  EXPECT_EQ(t.key_count(), 0u);
}

TEST(ServiceTable, OnlyRemovalsAndNarrowingMoveTheGeneration) {
  ServiceTable t;
  struct Step {
    const char* what;
    std::function<void()> run;
    uint64_t generation;
    uint64_t changes;
  };
  const Step steps[] = {
      {"new service", [&] { t.register_service("echo", 1, 0); }, 0, 1},
      {"same class again", [&] { t.register_service("echo", 2, 0); }, 0, 1},
      {"0 to 1", [&] { t.register_service("echo", 3, 1); }, 1, 2},
      {"1 to 2", [&] { t.register_service("echo", 4, 2); }, 2, 3},
      {"2 to 0", [&] { t.register_service("echo", 5, 0); }, 2, 4},
      {"stale id", [&] { EXPECT_FALSE(t.unregister_service("echo", 4)); }, 2, 4},
      {"removal", [&] { EXPECT_TRUE(t.unregister_service("echo", 5)); }, 3, 5},
      {"absent", [&] { EXPECT_FALSE(t.unregister_service("echo", 5)); }, 3, 5},
  };
  for (const Step& s : steps) {
    s.run();
    EXPECT_EQ(t.generation(), s.generation) << s.what;
    EXPECT_EQ(t.change_version(), s.changes) << s.what;
  }
  EXPECT_FALSE(t.get("echo"));
}

}  // namespace
}  // namespace orv::mesh
