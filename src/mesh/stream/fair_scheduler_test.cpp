#include "mesh/stream/fair_scheduler.h"

#include <gtest/gtest.h>

#include <map>

namespace orv::mesh {
namespace {

FairRecord fair_record(uint64_t stream, size_t bytes) {
  FairRecord r;
  r.stream_id = stream;
  r.packet = wire::SharedBytes::copy_of(std::vector<uint8_t>(bytes, uint8_t(stream)));
  return r;
}

TEST(FairSendScheduler, QueuesAreBoundedAndMustBeOpened) {
  FairSendScheduler s(2);
  EXPECT_FALSE(s.enqueue(fair_record(1, 10)));  // no queue yet
  s.open_queue(1, 0);
  EXPECT_EQ(s.weight_of(1), 1);
  EXPECT_TRUE(s.enqueue(fair_record(1, 10)));
  EXPECT_TRUE(s.enqueue(fair_record(1, 10)));
  EXPECT_FALSE(s.enqueue(fair_record(1, 10)));
  EXPECT_EQ(s.queued(), 2u);
  s.open_queue(1, 4);  // reweights, keeps what is queued
  EXPECT_EQ(s.weight_of(1), 4);
  EXPECT_EQ(s.take(10).size(), 2u);
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_TRUE(s.enqueue(fair_record(1, 10)));
}

// Streams of weights 1, 3 and 1 (the last with packets of half the size):
// taken in turns, each gets its weight's share of bytes, and one stream's
// packets keep their order.
TEST(FairSendScheduler, WeightedTurnsShareBytes) {
  FairSendScheduler s(1000);
  s.open_queue(1, 1);
  s.open_queue(2, 3);
  s.open_queue(3, 1);
  for (int i = 0; i < 300; ++i) {
    auto a = fair_record(1, 4000), b = fair_record(2, 4000), c = fair_record(3, 2000);
    a.enqueued_ns = b.enqueued_ns = c.enqueued_ns = uint64_t(i);
    ASSERT_TRUE(s.enqueue(std::move(a)));
    ASSERT_TRUE(s.enqueue(std::move(b)));
    ASSERT_TRUE(s.enqueue(std::move(c)));
  }
  std::map<uint64_t, size_t> bytes;
  std::map<uint64_t, uint64_t> next;
  for (auto& r : s.take(200)) {
    bytes[r.stream_id] += r.packet.size();
    EXPECT_EQ(r.enqueued_ns, next[r.stream_id]++);
  }
  const double one = double(bytes[1]);
  EXPECT_NEAR(double(bytes[2]) / one, 3.0, 0.35);
  EXPECT_NEAR(double(bytes[3]) / one, 1.0, 0.2);
}

TEST(FairSendScheduler, APacketLargerThanATurnWaitsForItsDeficit) {
  FairSendScheduler s(10);
  s.open_queue(1, 1);
  s.open_queue(2, 1);
  ASSERT_TRUE(s.enqueue(fair_record(1, size_t(FairSendScheduler::kQuantumBytes) + 100)));
  ASSERT_TRUE(s.enqueue(fair_record(2, 100)));
  ASSERT_TRUE(s.enqueue(fair_record(2, 100)));
  auto first = s.take(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].stream_id, 2u);  // stream 1 could not send in its first turn
  auto rest = s.take(10);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(s.queued(), 0u);
}

}  // namespace
}  // namespace orv::mesh
