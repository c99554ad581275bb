#include "rpc/cancel_registry.h"

#include <gtest/gtest.h>

namespace orv::rpc {
namespace {

TEST(RpcCancelRegistry, LatchedTokenWakesTheLaterWatcher) {
  auto clock = std::make_shared<ManualClock>();
  CancelRegistry reg(clock);
  reg.cancel(7);
  auto n = reg.watch(7);
  EXPECT_TRUE(n->try_take());
  EXPECT_FALSE(n->try_take());  // one wake-up per cancel
  reg.cancel(7);
  EXPECT_TRUE(n->try_take());
  reg.unwatch(7);
  EXPECT_EQ(reg.size(), 0u);
}

TEST(RpcCancelRegistry, TokenZeroAndNoTokenDoNothing) {
  CancelRegistry reg;
  reg.cancel(0);
  EXPECT_EQ(reg.size(), 0u);
  auto never = reg.watch(std::nullopt);
  EXPECT_FALSE(never->try_take());
  EXPECT_EQ(reg.watch(std::nullopt), never);
  reg.unwatch(std::nullopt);
}

TEST(RpcCancelRegistry, UnclaimedLatchesAreForgottenAfterTwoMinutes) {
  auto clock = std::make_shared<ManualClock>();
  CancelRegistry reg(clock);
  reg.cancel(1);  // sweeps (nothing) and stamps
  clock->advance_ns(119'500'000'000);
  reg.cancel(2);  // sweeps: token 1 is 119.5 s old and stays
  EXPECT_EQ(reg.size(), 2u);
  clock->advance_ns(600'000'000);
  reg.cancel(3);  // 120.1 s, but the last sweep was only 0.6 s ago
  EXPECT_EQ(reg.size(), 3u);
  clock->advance_ns(500'000'000);
  reg.cancel(4);
  EXPECT_EQ(reg.size(), 3u);  // 1 went; 2, 3 and 4 stay

  // A watched token is never swept.
  auto n = reg.watch(5);
  clock->advance_ns(300'000'000'000);
  reg.cancel(6);
  EXPECT_EQ(reg.size(), 2u);  // 5 (watched) and 6
}

}  // namespace
}  // namespace orv::rpc
