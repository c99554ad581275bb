/*
 * Checks the RPC service metrics: how latencies map to buckets, what an InFlightGuard adds to the
 * counters over its lifetime, and how the registry shares and lists entries. The guards run on a
 * ManualClock where durations are asserted, so the sums are exact.
 */
#include "rpc/service_metrics.h"

#include <gtest/gtest.h>

namespace orv::rpc {
namespace {

TEST(RpcServiceMetrics, LatencyBuckets) {
  EXPECT_EQ(latency_bucket(0), 0u);
  // Upper edges are inclusive: exactly 5 ms stays in bucket 0, and one nanosecond more moves to
  // bucket 1.
  EXPECT_EQ(latency_bucket(5'000'000), 0u);
  EXPECT_EQ(latency_bucket(5'000'001), 1u);
  EXPECT_EQ(latency_bucket(10'000'000'000), 10u);
  EXPECT_EQ(latency_bucket(10'500'000'000), 11u);
}

TEST(RpcServiceMetrics, GuardCountsByOutcome) {
  auto clock = std::make_shared<ManualClock>();
  auto m = std::make_shared<ServiceMetrics>();
  { InFlightGuard g(m, *clock); EXPECT_EQ(m->in_flight.load(), 1); }
  EXPECT_EQ(m->in_flight.load(), 0);
  EXPECT_EQ(m->calls_total.load(), 0u);
  EXPECT_EQ(m->latency_count.load(), 0u);

  // Each pass makes two calls, an outer one of 20 ms and an inner Ok one of 0 ms, so five passes
  // give 10 calls, 5 errors and a sum of 100 ms.
  for (uint8_t outcome : {2, 1, 3, 4, 7}) {
    InFlightGuard g(m, *clock);
    clock->advance_ns(20'000'000);
    g.set_outcome(static_cast<CallOutcome>(outcome));
    {
      InFlightGuard inner(m, *clock);
      inner.set_outcome(CallOutcome::Ok);
    }
  }
  EXPECT_EQ(m->calls_total.load(), 10u);
  EXPECT_EQ(m->errors_timeout.load(), 1u);
  EXPECT_EQ(m->errors_no_route.load(), 1u);
  EXPECT_EQ(m->errors_server.load(), 1u);
  EXPECT_EQ(m->errors_transport.load(), 2u);
  EXPECT_EQ(m->latency_buckets[2].load(), 5u);  // 20 ms
  EXPECT_EQ(m->latency_buckets[0].load(), 5u);  // 0 ms
  EXPECT_EQ(m->latency_sum_ns.load(), 5u * 20'000'000);
  EXPECT_EQ(m->in_flight.load(), 0);
}

TEST(RpcServiceMetrics, RegistrySharesAnOverflowEntry) {
  ServiceMetricsRegistry reg;
  auto a = reg.get_or_create("a");
  EXPECT_EQ(reg.get_or_create("a"), a);
  // Starts at 1 because "a" already holds one entry.
  for (size_t i = 1; i < ServiceMetricsRegistry::kMaxEntries; ++i) reg.get_or_create("s" + std::to_string(i));
  EXPECT_EQ(reg.size(), ServiceMetricsRegistry::kMaxEntries);
  auto x = reg.get_or_create("x");
  EXPECT_EQ(reg.get_or_create("y"), x);
  EXPECT_NE(x, a);
  EXPECT_EQ(reg.get_or_create("a"), a);
}

TEST(RpcServiceMetrics, EntriesListOnlyServicesCalled) {
  ServiceMetricsRegistry reg;
  auto served = reg.get_or_create("served");
  auto called = reg.get_or_create("called");
  EXPECT_TRUE(reg.entries().empty());
  { InFlightGuard g(called, *Clock::system()); }
  served->note_called();
  auto listed = reg.entries();
  ASSERT_EQ(listed.size(), 2u);
  // "served" was created first yet comes second, so the order is not that of creation.
  EXPECT_EQ(listed[0].first, "called");
  EXPECT_EQ(listed[1].first, "served");
}

}  // namespace
}  // namespace orv::rpc
