#include "wire/send_pacer.h"

#include <gtest/gtest.h>

namespace orv::wire {
namespace {

constexpr uint64_t kWindow = 65536;  // a bucket of half of it
constexpr uint64_t kRtt = 100'000;   // 100 µs: 2 x 64 KiB per 100 µs is 1.31 bytes/ns

// Sends 1000-byte packets at `now` while the pacer lets them go.
uint64_t drain(SendPacer& p, uint64_t now) {
  uint64_t sent = 0;
  while (sent < 1'000'000 && p.allows(now, true)) {
    p.sent(1000);
    sent += 1000;
  }
  return sent;
}

TEST(SendPacer, NeverHoldsAStreamWithNothingInFlightOrNoRoundTripYet) {
  SendPacer p;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(p.allows(1000, true));  // nothing observed yet
    p.sent(kWindow);
  }
  p.observe(kRtt, kWindow);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(p.allows(2000, false));
    p.sent(kWindow);
  }
  for (auto [rtt, window] : {std::pair<std::optional<uint64_t>, uint64_t>{std::nullopt, kWindow},
                             {uint64_t{0}, kWindow},
                             {kRtt, 0}}) {
    p.observe(rtt, window);
    EXPECT_TRUE(p.allows(2000, true));
    p.sent(kWindow);
    EXPECT_TRUE(p.allows(2000, true));
  }
}

TEST(SendPacer, LetsHalfAWindowGoThenSpacesTheRestAtTwiceTheWindowRate) {
  SendPacer p;
  p.observe(kRtt, kWindow);
  ASSERT_TRUE(p.allows(0, false));  // nothing in flight: the bucket starts full
  // Half a window, and the packet that took the bucket below empty.
  EXPECT_EQ(drain(p, 0), 33000u);
  const uint64_t wait = p.wait_ns();
  // 232 bytes short at 1.31 bytes/ns.
  EXPECT_NEAR(double(wait), 232.0 / (2.0 * 65536.0 / 100000.0), 2.0);
  EXPECT_FALSE(p.allows(wait / 2, true));
  EXPECT_TRUE(p.allows(wait, true));
  EXPECT_EQ(p.wait_ns(), 0u);
  // A slower round trip paces slower: twice the time for the same bytes.
  p.observe(2 * kRtt, kWindow);
  p.sent(10000);
  EXPECT_NEAR(double(p.wait_ns()), 2.0 * 10000.0 / (2.0 * 65536.0 / 100000.0), 20.0);
}

TEST(SendPacer, AnIdleStreamSavesNoMoreThanHalfAWindow) {
  SendPacer p;
  p.observe(kRtt, kWindow);
  ASSERT_TRUE(p.allows(0, false));
  p.sent(kWindow / 2);
  // A second later, with packets out: half a window, not a second's worth.
  EXPECT_EQ(drain(p, 1'000'000'000), 33000u);
}

TEST(SendPacer, AStreamPacedFromItsFirstRoundTripStartsWithAFullBucket) {
  SendPacer p;
  ASSERT_TRUE(p.allows(0, true));  // no round trip yet
  p.observe(kRtt, kWindow);        // the burst that just left brought the first one
  p.sent(16384);
  EXPECT_EQ(drain(p, 0), 17000u);
}

TEST(SendPacer, AClockThatStepsBackDoesNotRefill) {
  SendPacer p;
  p.observe(kRtt, kWindow);
  ASSERT_TRUE(p.allows(1'000'000, false));
  p.sent(kWindow / 2 + 1);
  EXPECT_FALSE(p.allows(500'000, true));
  EXPECT_FALSE(p.allows(1'000'000, true));
}

}  // namespace
}  // namespace orv::wire
