// The bounded send queue without its worker: a full queue drops its oldest
// jobs and gives their sequence numbers back, a closed one refuses, and a
// stop drops and counts what is left.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "wire/stream_table.h"
#include "wire/transport.h"

namespace orv::wire {
namespace {

TEST(WireSendQueue, EvictsOldestRefusesAfterCloseDropsOnStop) {
  asio::io_context io;
  auto queue = std::make_shared<SendQueue>(io);
  auto table = StreamTable::make(1, false);
  const auto to = PeerEndpoint::direct(*SocketAddr::parse("127.0.0.1:9"));
  for (uint8_t i = 0; i < 200; ++i)
    ASSERT_TRUE(queue->push(SendJob{to, SharedBytes::copy_of(std::vector<uint8_t>{i}), table->commit(7, 0)}));
  EXPECT_EQ(queue->size(), SendQueue::kCapacity);
  EXPECT_EQ(queue->tally()->evicted.load(), 72u);
  EXPECT_EQ(table->get(7)->send_sequence.load(), 200u);  // the evicted ones were not the latest

  queue->close();
  auto late = table->commit(7, 0);
  EXPECT_EQ(late.sequence(), 200u);
  EXPECT_FALSE(queue->push(SendJob{to, SharedBytes::copy_of(std::vector<uint8_t>{1}), std::move(late)}));
  EXPECT_EQ(queue->tally()->refused.load(), 1u);
  EXPECT_EQ(table->get(7)->send_sequence.load(), 200u);  // the refused sequence came back

  queue->discard();
  EXPECT_EQ(queue->size(), 0u);
  EXPECT_EQ(queue->tally()->dropped.load(), 128u);
  EXPECT_TRUE(queue->tally()->stopped.load());
}

}  // namespace
}  // namespace orv::wire
