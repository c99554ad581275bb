/*
 * Runs the discarding adapter through its whole life, from init() to shutdown(), checking the
 * counters after concurrent and empty batches. It also pins the display texts of the bus's two
 * error types and which adapter errors may be retried.
 */
#include "bus/noop_adapter.h"

#include <gtest/gtest.h>

#include "bus/test_support.h"

namespace orv::bus {
namespace {

using testing::TestRuntime;

// An n of 0 gives a batch with no events, not a null pointer.
std::shared_ptr<const Batch> batch_of(size_t n) {
  auto b = std::make_shared<Batch>();
  for (size_t i = 0; i < n; ++i) b->events.push_back(QueuedEvent{SharedBytes::copy_of("e"), i + 1, 0});
  return b;
}

TEST(BusNoopAdapter, LifecycleAndCounts) {
  TestRuntime rt(2);
  auto a = std::make_shared<NoopAdapter>();
  EXPECT_EQ(a->name(), "noop");
  EXPECT_FALSE(rt.block_on(a->is_healthy()));
  EXPECT_TRUE(rt.block_on(a->init()));
  EXPECT_TRUE(rt.block_on(a->is_healthy()));

  // Concurrent batches of 3 and 5, and an empty one.
  rt.block_on([](std::shared_ptr<NoopAdapter> a) -> asio::awaitable<void> {
    // The adapter is passed as a parameter, not captured: a coroutine keeps its parameters in its
    // own frame, while captures would die with the temporary lambda before the task has finished.
    auto t1 = spawn([](auto a) -> asio::awaitable<void> { (void)co_await a->on_batch(batch_of(3)); }(a));
    auto t2 = spawn([](auto a) -> asio::awaitable<void> { (void)co_await a->on_batch(batch_of(5)); }(a));
    (void)co_await t1.join();
    (void)co_await t2.join();
  }(a));
  // Both tasks have been joined, so the counts are final: 2 batches and 3 + 5 = 8 events.
  EXPECT_EQ(a->batches_received(), 2u);
  EXPECT_EQ(a->events_received(), 8u);
  // An empty batch raises the batch count to 3 and leaves the event count at 8.
  EXPECT_TRUE(rt.block_on(a->on_batch(batch_of(0))));
  EXPECT_EQ(a->batches_received(), 3u);
  EXPECT_EQ(a->events_received(), 8u);

  auto polled = rt.block_on(a->poll_shard(7, std::string("1-0"), 100));
  ASSERT_TRUE(polled);
  EXPECT_TRUE(polled->events.empty());
  EXPECT_FALSE(polled->next_id.has_value());
  EXPECT_FALSE(polled->has_more);

  EXPECT_TRUE(rt.block_on(a->flush()));
  EXPECT_TRUE(rt.block_on(a->shutdown()));
  // Health follows init() alone, so it still holds after shutdown.
  EXPECT_TRUE(rt.block_on(a->is_healthy()));
}

TEST(BusAdapterError, DisplayTexts) {
  EXPECT_EQ(AdapterError::transient("x").to_string(), "transient error: x");
  EXPECT_EQ(AdapterError::fatal("adapter init timed out").to_string(), "fatal error: adapter init timed out");
  EXPECT_EQ(AdapterError::backpressure().to_string(), "backend backpressure");
  EXPECT_EQ(AdapterError::connection("refused").to_string(), "connection error: refused");
  EXPECT_EQ(AdapterError::shutdown().to_string(), "adapter is shut down");
  EXPECT_EQ(AdapterError::serialization("EOF while parsing a value at line 1 column 0").to_string(),
            "serialization error: EOF while parsing a value at line 1 column 0");
  // Retrying is offered for transient errors and backpressure only; a connection error is not
  // retryable.
  EXPECT_TRUE(AdapterError::transient("").is_retryable());
  EXPECT_TRUE(AdapterError::backpressure().is_retryable());
  EXPECT_FALSE(AdapterError::fatal("").is_retryable());
  EXPECT_FALSE(AdapterError::connection("").is_retryable());
  EXPECT_FALSE(AdapterError::shutdown().is_retryable());
  EXPECT_FALSE(AdapterError::serialization("").is_retryable());
}

TEST(BusIngestError, DisplayTexts) {
  using K = IngestError::Kind;
  EXPECT_EQ(IngestError::of(K::Backpressure).to_string(), "backpressure: ring buffer full");
  EXPECT_EQ(IngestError::of(K::Sampled).to_string(), "event dropped due to sampling");
  EXPECT_EQ(IngestError::of(K::Unroutable).to_string(), "event has no routable shard");
  EXPECT_EQ(IngestError::of(K::ShuttingDown).to_string(), "event bus is shutting down");
  // This kind carries its own message, so the error is built with one instead of through of(),
  // which is given just a kind.
  EXPECT_EQ((IngestError{K::Serialization, "x"}).to_string(), "serialization error: x");
}

}  // namespace
}  // namespace orv::bus
