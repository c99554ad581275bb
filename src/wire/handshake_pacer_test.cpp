#include "wire/handshake_pacer.h"

#include <gtest/gtest.h>

namespace orv::wire {
namespace {

SocketAddr addr(int i) { return SocketAddr::v4({10, 0, uint8_t(i >> 8), uint8_t(i)}, uint16_t(1000 + i)); }

TEST(WireHandshakePacer, PerSourceAllowanceThenSharedOverflow) {
  auto clock = std::make_shared<ManualClock>();
  HandshakePacer p({}, clock);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(p.allow(addr(1)));
  // Over its own allowance the source draws on the 32 shared overflow slots.
  int allowed = 0;
  for (int i = 0; i < 40; ++i) allowed += p.allow(addr(1));
  EXPECT_EQ(allowed, 32);
  // Another source still has its own allowance.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(p.allow(addr(2)));
  EXPECT_FALSE(p.allow(addr(2)));  // overflow exhausted
  // A new window restores everything.
  clock->advance_ns(1'000'000'001);
  EXPECT_TRUE(p.allow(addr(1)));
  EXPECT_TRUE(p.allow(addr(2)));
}

TEST(WireHandshakePacer, GlobalCeiling) {
  auto clock = std::make_shared<ManualClock>();
  HandshakePacer p({}, clock);
  int allowed = 0;
  for (int i = 0; i < 300; ++i) allowed += p.allow(addr(i));
  EXPECT_EQ(allowed, 256);
}

TEST(WireHandshakePacer, TableIsBoundedAndPruned) {
  auto clock = std::make_shared<ManualClock>();
  HandshakePacer::Config cfg;
  cfg.table_capacity = 16;
  HandshakePacer p(cfg, clock);
  for (int i = 0; i < 16; ++i) p.allow(addr(i));
  EXPECT_EQ(p.table_size(), 16u);
  uint64_t gen = p.prune_generation();
  p.allow(addr(100));  // full: entries are all fresh, so the table is cleared
  EXPECT_EQ(p.table_size(), 1u);
  EXPECT_EQ(p.prune_generation(), gen + 1);
  clock->advance_ns(2'000'000'000);
  p.allow(addr(101));  // a window passed: the old entry (two windows old) goes
  EXPECT_EQ(p.table_size(), 1u);
}

}  // namespace
}  // namespace orv::wire
